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
# the plain tool, which streams and stops early as it always does. An
# interactive shell notes its output again at each prompt, once its start-up
# files may have sent it elsewhere (exec > >(tee …) in ~/.zshrc).
_quorvel_note_stdout() { zstat -A _quorvel_shell_stdout -f 1 2>/dev/null; }
if zmodload -F zsh/stat b:zstat 2>/dev/null; then
  _quorvel_note_stdout
  [[ -o interactive && -z "${precmd_functions[(r)_quorvel_note_stdout]}" ]] &&
    precmd_functions+=(_quorvel_note_stdout)
fi
# The tool the command path finds, passing over the links of the bash shim
# (which would judge the search again by rules of its own); in REPLY.
_quorvel_plain_tool() {
  local shim="${${QUORVEL_CACHE_DIR:-$HOME/.cache/quorvel-code}:A}/shim/" d
  REPLY="${commands[$1]:-}"
  [[ -n "$REPLY" && "${REPLY:A}" != "$shim"* ]] && return 0
  REPLY=""
  for d in $path; do
    [[ -n "$d" && -f "$d/$1" && -x "$d/$1" && "${${:-$d/$1}:A}" != "$shim"* ]] || continue
    REPLY="$d/$1"; return 0
  done
  return 1
}
_quorvel_rg_shim() {
  emulate -L zsh
  local tool="$1" REPLY; shift
  local -a out
  if [[ -n "${_QUORVEL_INSIDE_SHIM:-}" || -p /dev/stdin || -S /dev/stdin ]] ||
      ! zstat -A out -f 1 2>/dev/null ||
      [[ "$out[1]:$out[2]" != "$_quorvel_shell_stdout[1]:$_quorvel_shell_stdout[2]" ]] ||
      ! command -v quorvel-code >/dev/null 2>&1; then
    if _quorvel_plain_tool "$tool"; then
      ARGV0="$tool" "$REPLY" "$@"; return $?
    fi
    command "$tool" "$@"; return $?
  fi
  local real="" d
  for d in /opt/homebrew/bin /usr/local/bin /usr/bin /bin; do
    if [[ -x "$d/$tool" ]]; then real="$d/$tool"; break; fi
  done
  [[ -z "$real" ]] && _quorvel_plain_tool "$tool" && real="$REPLY"
  if [[ -z "$real" ]]; then command "$tool" "$@"; return $?; fi
  local rc=0 shim_rc=0 search=0 sig tmp="${TMPDIR:-/tmp}/quorvel-shim.$$.$RANDOM$RANDOM"
  local -a remove=(zf_rm -rf --)
  # zsh's own mkdir and rm spare two processes a search; mkdir fails on
  # anything already at the name, so the directory is always a fresh one.
  if ! { zmodload -F zsh/files b:zf_mkdir b:zf_rm 2>/dev/null && zf_mkdir -m 700 -- "$tmp" 2>/dev/null; }; then
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-shim.XXXXXX" 2>/dev/null)" || { command "$tool" "$@"; return $?; }
    remove=(command rm -rf --)
  fi
  # A signal (Ctrl-C, an agent's time-out) ends the search and takes its
  # directory with it, then ends the shell as it would have. A signal the
  # shell ignores (TERM when interactive, one it was started ignoring, as
  # nohup's HUP) stays ignored, by the shell and by its search.
  local -a sigs=() ignores=()
  local -i ignored=0
  local n line
  if [[ -r /proc/self/status ]]; then
    line=${(M)${(f)"$(</proc/self/status)"}:#SigIgn:*}
    ignored=$(( 16#${line[-4,-1]:-0} ))
  fi
  [[ -o interactive ]] && (( ignored |= 1 << 14 ))
  for sig n in INT 2 TERM 15 HUP 1; do
    if (( ignored & 1 << (n - 1) )); then ignores+=($sig); else sigs+=($sig); fi
  done
  for sig in $sigs; do
    trap "if (( search )); then kill -s $sig \$search; kill -s CONT \$search; wait \$search; fi 2>/dev/null
      \$remove \"\$tmp\"; trap - $sig; zmodload -F zsh/system p:sysparams 2>/dev/null; kill -s $sig \${sysparams[pid]:-\$\$}" $sig
  done
  # A shell runs a trap only once its foreground command has ended, so
  # where no terminal's job control needs the search in the foreground, it
  # runs in the background and the shell waits for it: a signal to the
  # shell alone then ends the search at once. It stays in the shell's
  # process group, at its priority, with its standard input, and with the
  # signals a background command ignores, or a subshell resets, as the
  # shell has them.
  {
    if [[ -o interactive ]]; then
      ARGV0="$tool" _QUORVEL_INSIDE_SHIM=1 "$real" "$@" >"$tmp/raw" || rc=$?
    else
      setopt no_monitor no_bg_nice
      {
        trap - QUIT $sigs
        (( $#ignores )) && trap '' $ignores
        ARGV0="$tool" _QUORVEL_INSIDE_SHIM=1 exec "$real" "$@"
      } <&0 >"$tmp/raw" &
      search=$!
      wait $search || rc=$?
      search=0
    fi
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
