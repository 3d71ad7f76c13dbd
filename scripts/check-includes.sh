#!/usr/bin/env bash
# Fails when a source file includes a header of an area it may not depend on.
# Areas depend only downwards; each line below lists what an area may include
# besides itself ("*": anything).
#   usage: scripts/check-includes.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root/src"

declare -A allowed=(
  [cli]="*"
  [mcp]="query support"
  [query]="hooks index graph python support"
  [hooks]="index graph python support"
  [wm]="account support"
  [account]="support"
  [index]="graph python support"
  [graph]="python support"
  [python]="support"
  [support]=""
)

status=0
for dir in */; do
  area=${dir%/}
  if [[ ! -v allowed[$area] ]]; then
    echo "src/$area: an area with no dependency rule; add it to scripts/check-includes.sh" >&2
    status=1
  fi
done

while IFS=: read -r file line target; do
  from=${file%%/*}
  to=${target%%/*}
  [[ $to == "$from" || ! -d $to ]] && continue
  rule=${allowed[$from]-}
  [[ $rule == "*" ]] && continue
  if [[ " $rule " != *" $to "* ]]; then
    echo "src/$file:$line: $from may not include $target (allowed: ${rule:-nothing of ours})" >&2
    status=1
  fi
done < <(grep -rnoE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' . |
         sed -E 's|^\./||; s|:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"$|:\1|')
exit $status
