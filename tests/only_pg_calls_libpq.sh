#!/usr/bin/env bash
# Only the pg layer calls libpq: no other layer's library (nor the benchmark's sinks) has an undefined
# symbol of libpq (PQ...), not even one that an inline function of a header would bring in.
#   only_pg_calls_libpq.sh LIBRARY...
set -euo pipefail
status=0
for library in "$@"; do
  undefined=$(nm -u --format=just-symbols "$library")  # a library nm cannot read fails the test
  calls=$(grep -E '^PQ' <<<"$undefined" | sort -u | tr '\n' ' ' || true)
  if [ -n "$calls" ]; then
    echo "$(basename "$library") calls libpq: $calls"
    status=1
  fi
done
[ $status = 0 ] && echo "no library but importmivo_pg calls libpq: checked $#"
exit $status
