# npm packages fetched as tarballs at pinned versions, each checked against
# scripts/checksums.sha256 before it is unpacked. Sourced by the fetch
# scripts; npm's cache goes with the caller's work directory, so nothing is
# left in ~/.npm.

npm_packs_checksums="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/checksums.sha256"

# npm_pack <work> <name@version>...: the tarballs, as npm pack names them,
# in <work>. On failure npm's messages are in <work>/npm.err.
npm_pack() {
  local work=$1
  shift
  (cd "$work" && npm pack --loglevel=error --cache "$work/npm-cache" "$@" >/dev/null 2>"$work/npm.err")
}

# npm_pack_failed <work> <message>: says why nothing was fetched, with the
# start of npm's messages.
npm_pack_failed() {
  echo "$2:" >&2
  sed 's/^/  /' "$1/npm.err" | head -3 >&2
}

# verify_tarballs <work> <tarball>...: exits 1 at the first tarball whose
# checksum is not the one recorded.
verify_tarballs() {
  local work=$1 tarball expected actual
  shift
  for tarball in "$@"; do
    expected=$(awk -v name="$tarball" '$2 == name {print $1}' "$npm_packs_checksums")
    actual=$(sha256sum "$work/$tarball" | awk '{print $1}')
    if [ -z "$expected" ] || [ "$actual" != "$expected" ]; then
      echo "$tarball: checksum mismatch (got $actual, want ${expected:-nothing recorded})" >&2
      exit 1
    fi
  done
}

# unpack_tarball <tarball> <dir>: the package's files in <dir>, without
# npm's top folder.
unpack_tarball() {
  mkdir -p "$2"
  tar -xzf "$1" -C "$2" --strip-components=1 --no-same-owner
}
