#!/usr/bin/env bash
# The callers and tests that `context` gives for Python symbols, against
# jedi's answers, on projects fetched at pinned versions from Debian's
# archive: precision and recall by kind of symbol and overall, tests found
# and the direct test listed first, each beside its goal. jedi's answers are
# kept in ~/.cache/quorvel-code-build/python-refs (the first run resolves
# them and says how long that took); every disagreement, with its call lines,
# is written to $QUORVEL_BUILD/python_refs/disagreements.txt.
#   QUORVEL_REFBENCH_PER_KIND  targets per kind and corpus (default 40)
#   QUORVEL_REFBENCH_CORPORA   the corpora (default: all six)
set -euo pipefail
: "${QUORVEL_BUILD:?set by bench/run.sh}"
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}

if ! /usr/bin/python3 -c 'import jedi' 2>/dev/null; then
  echo "  python refs: skipped: Debian's python3-jedi is not installed (scripts/install-deps.sh --tests installs it)"
  exit 0
fi
# shellcheck disable=SC2086
if ! listing=$(QUORVEL_THIRD_PARTY_DIR=$cache "$here/scripts/fetch-python-corpora.sh" ${QUORVEL_REFBENCH_CORPORA:-}); then
  echo "  python refs: skipped: the corpora could not be fetched"
  exit 0
fi
args=()
while read -r name path; do args+=(--corpus "$name=$path"); done <<<"$listing"

# refbench.py runs the program with a HOME and a cache of its own.
mkdir -p "$QUORVEL_BUILD/python_refs"
/usr/bin/python3 "$here/bench/python_refs/refbench.py" --bin "$QUORVEL_BUILD/quorvel-code" "${args[@]}" \
  --cache "$cache/python-refs" --per-kind "${QUORVEL_REFBENCH_PER_KIND:-40}" \
  --disagreements "$QUORVEL_BUILD/python_refs/disagreements.txt" ||
  echo "  python refs: failed (exit $?)"
