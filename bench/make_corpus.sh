#!/usr/bin/env bash
# Makes a git repository of the Python standard library installed on this
# machine (without site-packages), the corpus of the benchmarks.
# Usage: bench/make_corpus.sh <dest>   (prints the repository path)
set -euo pipefail
dest=${1:?usage: make_corpus.sh <dest>}
stdlib=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
if [ -f "$dest/.corpus-ready" ]; then
  echo "$dest"
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
# Copy the library, leaving out third-party packages and byte-code caches.
(cd "$stdlib" && find . \( -name site-packages -o -name __pycache__ \) -prune -o -type f -print0 \
  | tar --null -T - -cf -) | tar -xf - -C "$dest"
git -C "$dest" -c init.defaultBranch=main init -q
git -C "$dest" add -A
git -C "$dest" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false \
  commit -q -m "standard library corpus"
touch "$dest/.corpus-ready"
echo "$dest"
