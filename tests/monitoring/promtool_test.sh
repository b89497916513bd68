#!/usr/bin/env bash
# The Prometheus rules and the dashboard's queries, checked by promtool as Prometheus reads them.
#   promtool_test.sh rules   SOURCE   promtool check rules: the rules file is valid
#   promtool_test.sh alerts  SOURCE   promtool test rules: each alert fires when it should and only then
#   promtool_test.sh queries SOURCE   every query of the dashboard parses (as a recording rule)
# Exit status 77 (a skip for ctest) where a tool is missing, with a message saying which.
set -euo pipefail
step=$1 source=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
command -v promtool >/dev/null || skip "promtool is not installed (scripts/install-deps installs prometheus)"
rules=$source/contrib/prometheus

case $step in
rules)
  promtool check rules "$rules/importmivo-rules.yml"
  ;;
alerts)
  # The unit test names the rules file relative to itself.
  cd "$rules" && promtool test rules importmivo-rules.test.yml
  ;;
queries)
  command -v jq >/dev/null || skip "jq is not installed"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Grafana's variables are filled in as Grafana would for "All".
  {
    echo "groups:"
    echo "  - name: dashboard"
    echo "    rules:"
    jq -r '[.. | objects | select(has("expr")) | .expr] | unique | .[]' \
      "$source/contrib/grafana/importmivo.json" | sed 's/\$instance/.*/g' | while IFS= read -r expr; do
      n=$((${n:-0} + 1))
      echo "      - record: dashboard:query_$n"
      echo "        expr: $(jq -Rn --arg e "$expr" '$e')"
    done
  } >"$work/queries.yml"
  grep -q 'expr:' "$work/queries.yml" || {
    echo "FAIL: no query found in the dashboard" >&2
    exit 1
  }
  promtool check rules "$work/queries.yml"
  ;;
*)
  echo "unknown step $step" >&2
  exit 2
  ;;
esac
