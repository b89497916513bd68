#!/usr/bin/env bash
# The layers include one way: a source of a layer includes headers of its own layer and of the layers
# below it only. The build links each layer only with those below (CMakeLists.txt); this catches an
# include against the grain that links anyway (a header of inline code, a type only).
#   layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
layers=(util pg xml staging imports app/journal app/run app/report app/cli)
rank() {
  local i
  for i in "${!layers[@]}"; do
    case $1 in "${layers[i]}"/*) echo "$i"; return ;; esac
  done
  echo -1
}
status=0
for layer in "${layers[@]}"; do
  own=$(rank "$layer/x")
  while IFS= read -r line; do
    file=${line%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
    r=$(rank "$header")
    if [ "$r" -gt "$own" ]; then
      echo "$file includes $header, of a layer above its own ($layer)"
      status=1
    fi
  done < <(grep -rHE '^#include "' "$layer" --include='*.h' --include='*.cpp' | sed -E 's/:[0-9]+:/:/' || true)
done
[ $status = 0 ] && echo "every include goes down the layers: ${layers[*]}"
exit $status
