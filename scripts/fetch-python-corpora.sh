#!/usr/bin/env bash
# Fetches the Python projects that the callers benchmark reads, at pinned
# versions, from Debian's archive: downloads each package with apt-get,
# checks it against scripts/checksums.sha256, unpacks it with dpkg-deb and
# makes the project's sources a git repository of one commit in
# ~/.cache/quorvel-code-build/<name>-<version>/. A corpus already made is only
# named again. Prints "<name> <path>" for each corpus asked for (all when none
# is named).
#   usage: scripts/fetch-python-corpora.sh [flask|requests|jinja2|click|networkx|stdlib ...]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/deb-packs.sh"
cache=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}

# name, version (Debian's, which names the directory), packages (name=version[:arch] as apt-get
# takes them), and what of the unpacked tree the corpus keeps: a directory
# and the paths under it (only their *.py files are kept).
site=usr/lib/python3/dist-packages
stdlib=usr/lib/python3.11
# A slice of the standard library: eight modules, some of their users, and
# their tests with the helpers the tests import.
stdlib_paths="textwrap.py shutil.py tarfile.py posixpath.py genericpath.py ntpath.py traceback.py
  json email unittest argparse.py optparse.py zipfile.py logging doctest.py
  test/__init__.py test/support test/test_textwrap.py test/test_shutil.py test/test_tarfile.py
  test/test_posixpath.py test/test_genericpath.py test/test_ntpath.py test/test_traceback.py
  test/test_json test/test_email test/test_unittest.py test/test_argparse.py test/test_optparse.py
  test/test_zipfile.py test/test_logging.py test/test_doctest.py"
corpora=(
  "flask|2.2.2-3|python3-flask=2.2.2-3|$site|flask"
  "requests|2.28.1+dfsg-1|python3-requests=2.28.1+dfsg-1|$site|requests"
  "jinja2|3.1.2-1+deb12u3|python3-jinja2=3.1.2-1+deb12u3|$site|jinja2"
  "click|8.1.3-2|python3-click=8.1.3-2|$site|click"
  "networkx|2.8.8-1|python3-networkx=2.8.8-1|$site|networkx"
  "stdlib|3.11.2-6+deb12u9|libpython3.11-minimal:amd64=3.11.2-6+deb12u9 libpython3.11-stdlib:amd64=3.11.2-6+deb12u9 libpython3.11-testsuite=3.11.2-6+deb12u9|$stdlib|${stdlib_paths//$'\n'/ }"
)

make_corpus() {
  local name=$1 version=$2 packages=$3 top=$4 paths=$5
  local dest=$cache/$name-$version
  if [ -f "$dest/.git/quorvel-corpus-ready" ]; then
    echo "$name $dest"
    return 0
  fi
  local work
  work=$(mktemp -d)
  deb_dir "$work/debs"
  if ! deb_download "$work/debs" "$work/apt.log" $packages; then
    echo "fetch-python-corpora: could not download $packages from Debian's archive:" >&2
    cat "$work/apt.log" >&2
    echo "(a version the archive no longer has needs a new pin here and in scripts/checksums.sha256)" >&2
    rm -rf "$work"
    return 1
  fi
  (verify_debs "$work/debs") || { rm -rf "$work"; return 1; }
  unpack_debs "$work/debs" "$work/tree"
  rm -rf "$dest"
  mkdir -p "$dest"
  local p
  for p in $paths; do
    if [ ! -e "$work/tree/$top/$p" ]; then
      echo "fetch-python-corpora: $name: $top/$p is not in the packages" >&2
      rm -rf "$work" "$dest"
      return 1
    fi
    (cd "$work/tree/$top" && find "$p" -name '*.py' -type f -print0 | tar --null -T - -cf -) | tar -xf - -C "$dest"
  done
  rm -rf "$work"
  git -C "$dest" -c init.defaultBranch=main init -q
  git -C "$dest" add -A
  git -C "$dest" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false \
    commit -q -m "$name $version from Debian's packages"
  touch "$dest/.git/quorvel-corpus-ready"
  echo "$name $dest"
}

want=("$@")
found=0
for entry in "${corpora[@]}"; do
  IFS='|' read -r name version packages top paths <<<"$entry"
  if [ "${#want[@]}" -gt 0 ]; then
    match=false
    for w in "${want[@]}"; do [ "$w" = "$name" ] && match=true; done
    $match || continue
  fi
  make_corpus "$name" "$version" "$packages" "$top" "$paths"
  found=$((found + 1))
done
if [ "$found" -ne "${#want[@]}" ] && [ "${#want[@]}" -gt 0 ]; then
  echo "fetch-python-corpora: unknown corpus in: ${want[*]} (known: flask requests jinja2 click networkx stdlib)" >&2
  exit 2
fi
