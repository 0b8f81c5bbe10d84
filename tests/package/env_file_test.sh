#!/usr/bin/env bash
# The shipped environment file names every setting of README's settings table.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
env_file=${1:-$root/packaging/corvane-agent.env}
names=$(sed -n '/^| variable | default |$/,/^$/p' "$root/README.md" | sed -n 's/^| `\([A-Z_]*\)` |.*/\1/p')
[ -n "$names" ] || { echo "FAIL: no settings table in README.md" >&2; exit 1; }
failures=0
for name in $names; do
  grep -Eq "^(# )?$name=" "$env_file" || { echo "FAIL: $name is not in $env_file" >&2; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || exit 1
echo "$env_file names all $(echo "$names" | wc -w) settings"
