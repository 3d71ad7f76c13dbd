#!/usr/bin/env bash
# Makes the large corpus: the standard-library corpus copied eight times
# under distinct top directories (copy0 ... copy7), one git repository of
# about 250 MB of Python. Usage: bench/make_large_corpus.sh <stdlib-corpus> <dest>
# (prints the repository path)
set -euo pipefail
src=${1:?usage: make_large_corpus.sh <stdlib-corpus> <dest>}
dest=${2:?usage: make_large_corpus.sh <stdlib-corpus> <dest>}
if [ -f "$dest/.corpus-ready" ]; then
  echo "$dest"
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
for i in 0 1 2 3 4 5 6 7; do
  mkdir -p "$dest/copy$i"
  (cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$dest/copy$i"
done
git -C "$dest" -c init.defaultBranch=main init -q
git -C "$dest" add -A
git -C "$dest" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false \
  commit -q -m "large corpus"
touch "$dest/.corpus-ready"
echo "$dest"
