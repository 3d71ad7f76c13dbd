# >>> quorvel-code rg-shim v2 — auto-managed; do not edit >>>
# Routes rg/grep through quorvel-code's KG enrichment from any shell,
# including codex's `zsh -lc 'rg ...'` (which doesn't load .zshrc but
# DOES load .zshenv). Function lookup beats PATH lookup, so codex's
# vendor-bundled rg is intercepted naturally.
# Reentrancy-guarded; fail-open: any error → raw output, never blocks the agent.
# Only standard output is enriched: standard error, the exit status and every
# byte of the output pass unchanged, as the tool writes them (at a terminal,
# what it prints at a terminal). The block goes only where this shell's own
# output goes, to the person or agent reading it: a search whose output
# feeds another command (a pipe, $(…), a file), or that is fed by one, runs
# the plain tool. An interactive shell notes its output again before each
# command, once its start-up files and prompt hooks may have sent it
# elsewhere and back (exec > >(tee …) in ~/.zshrc, a theme's precmd).
# QUORVEL_SHIM=off runs the plain tools, for a command or a session.
# Written for any options and aliases the user has set before it is read
# (NO_UNSET, an alias named rg or grep): the `function name` form, and
# every parameter with a default.
function _quorvel_note_stdout { zstat -A _quorvel_shell_stdout -f 1 2>/dev/null; }
if zmodload -F zsh/stat b:zstat 2>/dev/null; then
  _quorvel_note_stdout
  if [[ -o interactive && -z "${preexec_functions[(r)_quorvel_note_stdout]-}" ]]; then
    preexec_functions+=(_quorvel_note_stdout)
  fi
fi
# The first file of the command path that zsh would run for the tool,
# passing over the bash shim's directory and its links (which would judge
# the search again by rules of their own); in REPLY.
function _quorvel_plain_tool {
  local shim="${${QUORVEL_CACHE_DIR:-$HOME/.cache/quorvel-code}:A}/shim/" d
  for d in $path; do
    REPLY="${d:-.}/$1"
    [[ -f "$REPLY" && -x "$REPLY" && "${REPLY:A}" != "$shim"* ]] && return 0
  done
  REPLY=""
  return 1
}
# The search itself runs as quorvel-code's child, in the shell's foreground:
# the shell's standard input, terminal, signals, jobs and traps stay as with
# the plain tool. $$ tells it whether this function runs in a subshell (a
# background job's, whose end is the job's), as $$ stays the main shell's.
function _quorvel_rg_shim {
  emulate -L zsh
  local tool="$1" REPLY; shift
  local -a out
  if [[ "${QUORVEL_SHIM:-}" == off || -n "${_QUORVEL_INSIDE_SHIM:-}" || -p /dev/stdin || -S /dev/stdin ]] ||
      ! zstat -A out -f 1 2>/dev/null ||
      [[ "$out[1]:$out[2]" != "${_quorvel_shell_stdout[1]-}:${_quorvel_shell_stdout[2]-}" ]] ||
      ! command -v quorvel-code >/dev/null 2>&1; then
    if _quorvel_plain_tool "$tool"; then
      ARGV0="$tool" "$REPLY" "$@"; return $?
    fi
    command "$tool" "$@"; return $?
  fi
  local real="" d
  for d in /opt/homebrew/bin /usr/local/bin /usr/bin /bin; do
    if [[ -f "$d/$tool" && -x "$d/$tool" ]]; then real="$d/$tool"; break; fi
  done
  [[ -z "$real" ]] && _quorvel_plain_tool "$tool" && real="$REPLY"
  if [[ -z "$real" ]]; then command "$tool" "$@"; return $?; fi
  quorvel-code rg-shim --run "$real" --shell $$ -- "$@"
}
function rg   { _quorvel_rg_shim rg   "$@"; }
function grep { _quorvel_rg_shim grep "$@"; }
# <<< quorvel-code rg-shim end <<<
