#!/usr/bin/env bash
# Fetches what the Go and C reference benchmark (bench/other_langs_refs.bench.sh)
# compares the reference layer with, and the code it is measured on, each at a
# pinned version:
#   go  gopls and the Go toolchain it drives, from Debian's archive (apt-get
#       checks what it installs), and as code Go's own net/url, sort, strings,
#       path and path/filepath with their tests, from the golang-1.19-src
#       those bring: copied into one module, `corpus`, whose packages import
#       each other by their paths in it (`corpus/strings`), so that the calls
#       between them stay in the repository;
#   c   tree-sitter's own C runtime (lib/src and lib/include), as npm's
#       tree-sitter package vendors it, the tarball checked against
#       scripts/checksums.sha256, with a compile_commands.json for clangd
#       (Debian's, which scripts/install-deps.sh --tests installs);
#   cpp googletest's own C++ (include, src and the samples with their
#       tests), from Debian's googletest package that libgtest-dev brings
#       (scripts/install-deps.sh --tests), with a compile_commands.json.
# Each corpus is made a git repository of one commit in
# ~/.cache/quorvel-code-build/lang-bench/<name>. What cannot be had (no
# archive, no registry) is said on stderr and left out: the benchmark skips
# that language. A checksum mismatch is an error.
# Prints "<name> <path>" per corpus made (all when none is named).
#   usage: scripts/fetch-lang-bench.sh [go|c|cpp ...]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/npm-packs.sh"
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/lang-bench

go_packages=(golang-go=2:1.19~1 gopls=1:0.5.0+ds-1)
go_root=/usr/lib/go-1.19/src
go_paths=(net/url sort strings path path/filepath)
c_package="tree-sitter@0.21.1 tree-sitter-0.21.1.tgz"
cpp_package=googletest=1.12.1-0.2
cpp_root=/usr/src/googletest/googletest

compile_commands() {  # <dir> <compiler and flags> <sources...>: a compile_commands.json for them
  local dir=$1 flags=$2 sep="" f a
  shift 2
  {
    printf '['
    for f in "$@"; do
      a=""
      for w in $flags -c "$f"; do a+="${a:+, }\"$w\""; done
      printf '%s\n {"directory": "%s", "file": "%s", "arguments": [%s]}' "$sep" "$dir" "$f" "$a"
      sep=","
    done
    printf '\n]\n'
  } >"$dir/compile_commands.json"
}

commit_corpus() {  # <dir> <what>
  git -C "$1" -c init.defaultBranch=main init -q
  git -C "$1" add -A
  git -C "$1" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m "$2"
  touch "$1/.git/quorvel-corpus-ready"
}

installed() {  # <package=version>: whether that version is installed
  [ "$(dpkg-query -W -f='${Status} ${Version}' "${1%%=*}" 2>/dev/null)" = "install ok installed ${1#*=}" ]
}

make_go() {
  local dir=$dest/go-1.19
  local missing=() p
  for p in "${go_packages[@]}"; do installed "$p" || missing+=("$p"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
    echo "fetch-lang-bench: installing ${missing[*]}" >&2
    if ! { $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
      >"$dest.apt.log" 2>&1; then
      echo "fetch-lang-bench: could not install ${missing[*]} from Debian's archive:" >&2
      tail -3 "$dest.apt.log" | sed 's/^/  /' >&2
      return 0
    fi
  fi
  if [ -f "$dir/.git/quorvel-corpus-ready" ]; then
    echo "go $dir"
    return 0
  fi
  rm -rf "$dir"
  for p in "${go_paths[@]}"; do
    if [ ! -d "$go_root/$p" ]; then
      echo "fetch-lang-bench: $go_root/$p is missing (golang-1.19-src)" >&2
      rm -rf "$dir"
      return 0
    fi
    mkdir -p "$dir/$p"
    cp "$go_root/$p"/*.go "$dir/$p/"
  done
  printf 'module corpus\n\ngo 1.19\n' >"$dir/go.mod"
  # The corpus's packages import each other by their paths in the module.
  local alt
  alt=$(printf '%s|' "${go_paths[@]}")
  find "$dir" -name '*.go' -print0 |
    xargs -0 sed -i -E "s#^(\s*(import\s+)?([A-Za-z_.]+\s+)?)\"(${alt%|})\"#\1\"corpus/\4\"#"
  commit_corpus "$dir" "Go's ${go_paths[*]} from golang-1.19-src"
  echo "go $dir"
}

make_c() {
  local name_at_version tarball
  read -r name_at_version tarball <<<"$c_package"
  local dir=$dest/c-${tarball%.tgz}
  if [ -f "$dir/.git/quorvel-corpus-ready" ]; then
    echo "c $dir"
    return 0
  fi
  local work
  work=$(mktemp -d)
  if ! npm_pack "$work" "$name_at_version"; then
    npm_pack_failed "$work" "fetch-lang-bench: npm pack $name_at_version failed (no registry?); the C comparison will skip"
    rm -rf "$work"
    return 0
  fi
  (verify_tarballs "$work" "$tarball") || { rm -rf "$work"; exit 1; }
  unpack_tarball "$work/$tarball" "$work/package"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -r "$work/package/vendor/tree-sitter/lib" "$dir/lib"
  rm -rf "$work"
  # lib.c builds the library as one unit by including every other file;
  # wasm/ is built for a WebAssembly target only.
  rm -rf "$dir/lib/src/lib.c" "$dir/lib/src/wasm" "$dir/lib/binding_rust" "$dir/lib/binding_web"
  find "$dir/lib" -type f ! -name '*.c' ! -name '*.h' -delete
  compile_commands "$dir" "cc -std=c11 -D_POSIX_C_SOURCE=200112L -D_DEFAULT_SOURCE -Ilib/include -Ilib/src" \
    $(cd "$dir" && echo lib/src/*.c)
  commit_corpus "$dir" "tree-sitter's C runtime from npm's $name_at_version"
  echo "c $dir"
}

make_cpp() {
  local dir=$dest/cpp-${cpp_package//=/-}
  if ! installed "$cpp_package"; then
    echo "fetch-lang-bench: Debian's $cpp_package is not installed (scripts/install-deps.sh --tests installs libgtest-dev, which brings it): the C++ comparison will skip" >&2
    return 0
  fi
  if [ -f "$dir/.git/quorvel-corpus-ready" ]; then
    echo "cpp $dir"
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -r "$cpp_root/include" "$cpp_root/src" "$cpp_root/samples" "$dir/"
  # gtest-all.cc builds the library as one unit by including every other file.
  rm -f "$dir/src/gtest-all.cc"
  compile_commands "$dir" "c++ -std=c++14 -Iinclude -I." $(cd "$dir" && echo src/*.cc samples/*.cc)
  commit_corpus "$dir" "googletest's sources from Debian's $cpp_package"
  echo "cpp $dir"
}

mkdir -p "$dest"
want=("$@")
[ "${#want[@]}" -gt 0 ] || want=(go c cpp)
for w in "${want[@]}"; do
  case "$w" in
    go) make_go ;;
    c) make_c ;;
    cpp) make_cpp ;;
    *) echo "fetch-lang-bench: unknown corpus $w (known: go c cpp)" >&2; exit 2 ;;
  esac
done
