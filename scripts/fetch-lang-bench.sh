#!/usr/bin/env bash
# Fetches what the reference benchmark of Go, C, C++, PHP, Java, Ruby and C#
# (bench/other_langs_refs.bench.sh) compares the reference layer with, and
# the code it is measured on, each at a pinned version:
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
#       (scripts/install-deps.sh --tests), with a compile_commands.json;
#   php intelephense from npm (a language server bundled in one script that
#       node runs, printed as "intelephense <its folder>"), and as code
#       Monolog and Symfony's Console component, from Debian's php-monolog
#       and php-symfony-console;
#   java the JDK's own java.util and its subpackages, from Debian's
#       openjdk-17-source (its src.zip);
#   ruby Rack and Thor, from Debian's ruby-rack and ruby-thor;
#   csharp the C# of Edge.js (its CLR bindings, tools and tests), as npm's
#       edge package ships it.
# Debian's packages of code are downloaded and unpacked here, not
# installed; the .deb files and npm's tarballs are checked against
# scripts/checksums.sha256. Each corpus is made a git repository of one
# commit in ~/.cache/quorvel-code-build/lang-bench/<name>. What cannot be had
# (no archive, no registry) is said on stderr and left out: the benchmark
# skips that language. A checksum mismatch is an error.
# Prints "<name> <path>" per corpus made (all when none is named).
#   usage: scripts/fetch-lang-bench.sh [go|c|cpp|php|java|ruby|csharp ...]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/npm-packs.sh"
source "$here/scripts/deb-packs.sh"
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/lang-bench

go_packages=(golang-go=2:1.19~1 gopls=1:0.5.0+ds-1)
go_root=/usr/lib/go-1.19/src
go_paths=(net/url sort strings path path/filepath)
c_package="tree-sitter@0.21.1 tree-sitter-0.21.1.tgz"
cpp_package=googletest=1.12.1-0.2
cpp_root=/usr/src/googletest/googletest
php_server="intelephense@1.18.5 intelephense-1.18.5.tgz"
php_packages=(php-monolog=2.9.1-1 php-symfony-console=5.4.53+dfsg-0+deb12u1)
php_paths=(usr/share/php/Monolog usr/share/php/Symfony/Component/Console)
java_package=openjdk-17-source=17.0.21.1+2-1~deb12u1
java_paths='java.base/java/util/*'
ruby_packages=(ruby-rack=2.2.22-0+deb12u2 ruby-thor=1.2.1-2)
ruby_paths=(usr/share/rubygems-integration/all/gems/rack-2.2.22 usr/share/rubygems-integration/all/gems/thor-1.2.1)
csharp_package="edge@7.10.1 edge-7.10.1.tgz"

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
  npm_unpacked "$work" "$name_at_version" "$tarball" C "$work/package" || { rm -rf "$work"; return 0; }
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

# npm_unpacked <work> <name@version> <tarball> <what> <to>: the npm package
# packed into <work>, checked against its checksum and unpacked into <to>;
# 1, with npm's messages on stderr, when it cannot be packed (the <what>
# comparison then skips).
npm_unpacked() {
  local work=$1 name_at_version=$2 tarball=$3 what=$4 to=$5
  if ! npm_pack "$work" "$name_at_version"; then
    npm_pack_failed "$work" "fetch-lang-bench: npm pack $name_at_version failed (no registry?); the $what comparison will skip"
    return 1
  fi
  (verify_tarballs "$work" "$tarball") || { rm -rf "$work"; exit 1; }
  rm -rf "$to"
  unpack_tarball "$work/$tarball" "$to"
}

# debs_unpacked <work> <what> <package=version>...: the packages downloaded
# and unpacked into <work>/tree; 1, with apt-get's messages on stderr, when
# one cannot be had.
debs_unpacked() {
  local work=$1 what=$2
  shift 2
  deb_dir "$work/debs"
  if ! deb_download "$work/debs" "$work/apt.log" "$@"; then
    echo "fetch-lang-bench: could not download $* from Debian's archive (a version it no longer has needs a new pin here and in scripts/checksums.sha256); the $what comparison will skip:" >&2
    tail -3 "$work/apt.log" | sed 's/^/  /' >&2
    return 1
  fi
  (verify_debs "$work/debs") || { rm -rf "$work"; exit 1; }
  unpack_debs "$work/debs" "$work/tree"
}

# keep_sources <from> <to> <pattern> <paths...>: the files named by the
# pattern (`*.php`) below each of the paths of <from>, at the same paths
# below <to>.
keep_sources() {
  local from=$1 to=$2 pattern=$3 p
  shift 3
  mkdir -p "$to"
  for p in "$@"; do
    if [ ! -d "$from/$p" ]; then
      echo "fetch-lang-bench: $p is not in the packages" >&2
      return 1
    fi
    (cd "$from" && find "$p" -name "$pattern" -type f -print0 | tar --null -T - -cf -) | tar -xf - -C "$to"
  done
}

make_php() {
  local name_at_version tarball
  read -r name_at_version tarball <<<"$php_server"
  local server=$dest/${tarball%.tgz} dir=$dest/php-monolog-2.9.1-symfony-console-5.4.53
  local work
  work=$(mktemp -d)
  if [ ! -f "$server/.verified" ]; then
    npm_unpacked "$work" "$name_at_version" "$tarball" PHP "$server" || { rm -rf "$work"; return 0; }
    touch "$server/.verified"
  fi
  if [ ! -f "$dir/.git/quorvel-corpus-ready" ]; then
    debs_unpacked "$work" PHP "${php_packages[@]}" || { rm -rf "$work"; return 0; }
    rm -rf "$dir"
    # The corpus keeps the namespaces' folders: Monolog/, Symfony/Component/Console/.
    keep_sources "$work/tree/usr/share/php" "$dir" '*.php' "${php_paths[@]#usr/share/php/}" || { rm -rf "$work" "$dir"; return 0; }
    commit_corpus "$dir" "Monolog and Symfony's Console from Debian's ${php_packages[*]}"
  fi
  rm -rf "$work"
  echo "php $dir"
  echo "intelephense $server"
}

make_java() {
  local version=${java_package#*=}
  local dir=$dest/java-openjdk-${version%%-*}
  if [ -f "$dir/.git/quorvel-corpus-ready" ]; then
    echo "java $dir"
    return 0
  fi
  local work
  work=$(mktemp -d)
  debs_unpacked "$work" Java "$java_package" || { rm -rf "$work"; return 0; }
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! unzip -q "$work/tree/usr/lib/jvm/openjdk-17/lib/src.zip" "$java_paths" -d "$work/src" 2>"$work/unzip.log"; then
    echo "fetch-lang-bench: java.util is not in openjdk-17-source's src.zip:" >&2
    sed 's/^/  /' "$work/unzip.log" | tail -3 >&2
    rm -rf "$work" "$dir"
    return 0
  fi
  mv "$work/src/java.base/java" "$dir/java"
  rm -rf "$work"
  commit_corpus "$dir" "java.util from Debian's $java_package"
  echo "java $dir"
}

make_ruby() {
  local dir=$dest/ruby-rack-2.2.22-thor-1.2.1
  if [ -f "$dir/.git/quorvel-corpus-ready" ]; then
    echo "ruby $dir"
    return 0
  fi
  local work
  work=$(mktemp -d)
  debs_unpacked "$work" Ruby "${ruby_packages[@]}" || { rm -rf "$work"; return 0; }
  local top=usr/share/rubygems-integration/all/gems
  rm -rf "$dir"
  keep_sources "$work/tree/$top" "$dir" '*.rb' "${ruby_paths[@]#"$top"/}" || { rm -rf "$work" "$dir"; return 0; }
  rm -rf "$work"
  commit_corpus "$dir" "Rack and Thor from Debian's ${ruby_packages[*]}"
  echo "ruby $dir"
}

make_csharp() {
  local name_at_version tarball
  read -r name_at_version tarball <<<"$csharp_package"
  local dir=$dest/csharp-${tarball%.tgz}
  if [ -f "$dir/.git/quorvel-corpus-ready" ]; then
    echo "csharp $dir"
    return 0
  fi
  local work
  work=$(mktemp -d)
  npm_unpacked "$work" "$name_at_version" "$tarball" 'C#' "$work/package" || { rm -rf "$work"; return 0; }
  rm -rf "$dir"
  keep_sources "$work/package" "$dir" '*.cs' . || { rm -rf "$work" "$dir"; return 0; }
  rm -rf "$work"
  commit_corpus "$dir" "Edge.js's C# from npm's $name_at_version"
  echo "csharp $dir"
}

mkdir -p "$dest"
want=("$@")
[ "${#want[@]}" -gt 0 ] || want=(go c cpp php java ruby csharp)
for w in "${want[@]}"; do
  case "$w" in
    go) make_go ;;
    c) make_c ;;
    cpp) make_cpp ;;
    php) make_php ;;
    java) make_java ;;
    ruby) make_ruby ;;
    csharp) make_csharp ;;
    *) echo "fetch-lang-bench: unknown corpus $w (known: go c cpp php java ruby csharp)" >&2; exit 2 ;;
  esac
done
