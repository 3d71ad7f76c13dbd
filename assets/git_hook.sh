#!/usr/bin/env bash
# quorvel-code-hook v1
# Managed by quorvel-code — do not edit manually.
# To remove:  quorvel-code disable

set -u

prev="$0.quorvel-previous"
quorvel=@PROGRAM@

@GUARD@# 1. Run quorvel-code index rebuild (non-fatal).
#    Default is non-blocking (background + disown) so git ops return
#    immediately. For deterministic benchmarks where the next command
#    must read a fresh kg.json, set QUORVEL_HOOK_BLOCKING=1 in the
#    environment running the git operation.
#    The repository is asked for when the hook runs, so one script serves
#    every worktree that shares the hooks directory. The rebuild never
#    reads standard input: a chained hook gets all of it.
if command -v "$quorvel" >/dev/null 2>&1; then
  top="$(git rev-parse --show-toplevel 2>/dev/null)" || top=""
  gitdir="$(git rev-parse --absolute-git-dir 2>/dev/null)" || gitdir=""
  if [ -n "$top" ] && [ -n "$gitdir" ]; then
    if [ "${QUORVEL_HOOK_BLOCKING:-0}" = "1" ]; then
      "$quorvel" build --repo-path "$top" --out-dir "$gitdir/quorvel-code" --quiet </dev/null || true
    else
      nohup "$quorvel" build --repo-path "$top" --out-dir "$gitdir/quorvel-code" --quiet </dev/null >/dev/null 2>&1 &
      disown 2>/dev/null || true
    fi
  fi
fi

# 2. Chain to any pre-existing hook the user had.
if [ -x "$prev" ]; then
  exec "$prev" "$@"
fi
exit 0
