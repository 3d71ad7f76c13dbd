# >>> quorvel-code rg-shim v2 — auto-managed; do not edit >>>
# Routes rg/grep through quorvel-code's KG enrichment from any shell,
# including codex's `zsh -lc 'rg ...'` (which doesn't load .zshrc but
# DOES load .zshenv). Function lookup beats PATH lookup, so codex's
# vendor-bundled rg is intercepted naturally.
# Reentrancy-guarded; fail-open: any error → raw output, never blocks the agent.
# Only standard output is enriched: standard error, the exit status and every
# byte of the output pass unchanged. A tool fed through a pipe runs plainly,
# so that `tail -f log | grep x` streams.
_quorvel_rg_shim() {
  emulate -L zsh
  local tool="$1"; shift
  if [[ -n "${_QUORVEL_INSIDE_SHIM:-}" || -p /dev/stdin || -S /dev/stdin ]] ||
      ! command -v quorvel-code >/dev/null 2>&1; then
    command "$tool" "$@"; return $?
  fi
  local real="" d
  for d in /opt/homebrew/bin /usr/local/bin /usr/bin /bin; do
    if [[ -x "$d/$tool" ]]; then real="$d/$tool"; break; fi
  done
  [[ -z "$real" ]] && real="${commands[$tool]:-}"
  if [[ -z "$real" ]]; then command "$tool" "$@"; return $?; fi
  local rc=0 shim_rc=0 tmp="${TMPDIR:-/tmp}/quorvel-shim.$$.$RANDOM$RANDOM"
  # zsh's own mkdir and rm spare two processes a search; mkdir fails on
  # anything already at the name, so the directory is always a fresh one.
  if ! { zmodload -F zsh/files b:zf_mkdir b:zf_rm 2>/dev/null && zf_mkdir -m 700 -- "$tmp" 2>/dev/null; }; then
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-shim.XXXXXX" 2>/dev/null)" || { command "$tool" "$@"; return $?; }
  fi
  {
    ARGV0="$tool" _QUORVEL_INSIDE_SHIM=1 "$real" "$@" >"$tmp/raw" || rc=$?
    env -u QUORVEL_HOOK_TEST_MARKER quorvel-code rg-shim \
      --pattern "${1:-}" --cwd "$PWD" --exit-code "$rc" <"$tmp/raw" >"$tmp/out" 2>/dev/null || shim_rc=$?
    # rg-shim says how it went: the search's own status once it has printed
    # its whole answer (the output less the lines of our own index files,
    # then any block), anything else when it failed.
    if (( shim_rc == rc )); then
      cat -- "$tmp/out"
    else
      cat -- "$tmp/raw"
    fi
  } always {
    if (( ${+builtins[zf_rm]} )); then zf_rm -rf -- "$tmp"; else command rm -rf -- "$tmp"; fi
  }
  return $rc
}
rg()   { _quorvel_rg_shim rg   "$@"; }
grep() { _quorvel_rg_shim grep "$@"; }
# <<< quorvel-code rg-shim end <<<
