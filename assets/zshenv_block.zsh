# >>> quorvel-code rg-shim v2 — auto-managed; do not edit >>>
# Routes rg/grep through quorvel-code's KG enrichment from any shell,
# including codex's `zsh -lc 'rg ...'` (which doesn't load .zshrc but
# DOES load .zshenv). Function lookup beats PATH lookup, so codex's
# vendor-bundled rg is intercepted naturally.
# Reentrancy-guarded; fail-open: any error → raw output, never blocks the agent.
# Only standard output is enriched: standard error, the exit status and every
# byte of the output pass unchanged. The block goes only where this shell's
# own output goes, to the person or agent reading it: a search whose output
# feeds another command (a pipe, $(…), a file), or that is fed by one, runs
# the plain tool, which streams and stops early as it always does.
zmodload -F zsh/stat b:zstat 2>/dev/null && zstat -A _quorvel_shell_stdout -f 1 2>/dev/null
_quorvel_rg_shim() {
  emulate -L zsh
  local tool="$1"; shift
  local -a out
  if [[ -n "${_QUORVEL_INSIDE_SHIM:-}" || -p /dev/stdin || -S /dev/stdin ]] ||
      ! zstat -A out -f 1 2>/dev/null ||
      [[ "$out[1]:$out[2]" != "$_quorvel_shell_stdout[1]:$_quorvel_shell_stdout[2]" ]] ||
      ! command -v quorvel-code >/dev/null 2>&1; then
    command "$tool" "$@"; return $?
  fi
  local real="" d
  for d in /opt/homebrew/bin /usr/local/bin /usr/bin /bin; do
    if [[ -x "$d/$tool" ]]; then real="$d/$tool"; break; fi
  done
  [[ -z "$real" ]] && real="${commands[$tool]:-}"
  if [[ -z "$real" ]]; then command "$tool" "$@"; return $?; fi
  local rc=0 shim_rc=0 sig tmp="${TMPDIR:-/tmp}/quorvel-shim.$$.$RANDOM$RANDOM"
  local -a remove=(zf_rm -rf --)
  # zsh's own mkdir and rm spare two processes a search; mkdir fails on
  # anything already at the name, so the directory is always a fresh one.
  if ! { zmodload -F zsh/files b:zf_mkdir b:zf_rm 2>/dev/null && zf_mkdir -m 700 -- "$tmp" 2>/dev/null; }; then
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-shim.XXXXXX" 2>/dev/null)" || { command "$tool" "$@"; return $?; }
    remove=(command rm -rf --)
  fi
  # A search stopped by a signal (Ctrl-C, an agent's time-out) takes its
  # directory with it, then lets the signal end the shell as it would have;
  # an interactive shell goes on ignoring TERM.
  local -a sigs=(INT TERM HUP)
  [[ -o interactive ]] && sigs=(INT HUP)
  for sig in $sigs; do
    trap "\$remove \"\$tmp\"; trap - $sig; zmodload -F zsh/system p:sysparams 2>/dev/null; kill -s $sig \${sysparams[pid]:-\$\$}" $sig
  done
  {
    ARGV0="$tool" _QUORVEL_INSIDE_SHIM=1 "$real" "$@" >"$tmp/raw" || rc=$?
    QUORVEL_HOOK_TEST_MARKER= quorvel-code rg-shim \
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
    $remove "$tmp"
  }
  return $rc
}
rg()   { _quorvel_rg_shim rg   "$@"; }
grep() { _quorvel_rg_shim grep "$@"; }
# <<< quorvel-code rg-shim end <<<
