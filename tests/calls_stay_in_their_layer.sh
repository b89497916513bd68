#!/usr/bin/env bash
# Calls that belong to one layer stay there: no library given has an undefined symbol that matches
# PATTERN (an extended regular expression of whole names), not even one that an inline function of a
# header would bring in. OWNER names the layer they belong to, for the message.
#   calls_stay_in_their_layer.sh OWNER PATTERN LIBRARY...
# Only the pg layer calls libpq (PQ...); only util reaches a folder's entries (openat and its kin).
set -euo pipefail
owner=$1 pattern=$2
shift 2
status=0
for library in "$@"; do
  undefined=$(nm -u --format=just-symbols "$library")  # a library nm cannot read fails the test
  calls=$(grep -E "^($pattern)\$" <<<"$undefined" | sort -u | tr '\n' ' ' || true)
  if [ -n "$calls" ]; then
    echo "$(basename "$library") calls what only $owner may: $calls"
    status=1
  fi
done
[ $status = 0 ] && echo "no library but $owner calls $pattern: checked $#"
exit $status
