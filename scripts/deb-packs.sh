# Debian packages fetched as .deb files at pinned versions with apt-get
# download (nothing is installed), each checked against
# scripts/checksums.sha256 before it is unpacked. Sourced by the fetch
# scripts, as npm-packs.sh is for npm's tarballs.

deb_packs_checksums="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/checksums.sha256"

# deb_dir <dir>: makes <dir> a directory apt-get downloads into (as the _apt
# user where it can enter it).
deb_dir() {
  mkdir -p "$1"
  chmod 777 "$1"
  chmod 755 "$(dirname "$1")"
}

# deb_download <dir> <log> <package=version[:arch]>...: the packages' .deb
# files in <dir>, named as apt-get names them
# (<name>_<version without epoch>_<arch>.deb); 1 at the first that cannot be
# had, apt-get's messages in <log>.
deb_download() {
  local dir=$1 log=$2 package
  shift 2
  for package in "$@"; do
    (cd "$dir" && apt-get download "$package") >>"$log" 2>&1 && continue
    # The package lists may be older than the pinned version: read them again once.
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >>"$log" 2>&1 || true
    (cd "$dir" && apt-get download "$package") >>"$log" 2>&1 || return 1
  done
}

# verify_debs <dir>: exits 1 at the first .deb in <dir> whose checksum is
# not the one recorded.
verify_debs() {
  local deb expected actual
  for deb in "$1"/*.deb; do
    expected=$(awk -v f="$(basename "$deb")" '$2 == f {print $1}' "$deb_packs_checksums")
    actual=$(sha256sum "$deb" | awk '{print $1}')
    if [ -z "$expected" ] || [ "$actual" != "$expected" ]; then
      echo "$(basename "$deb"): checksum mismatch (got $actual, want ${expected:-nothing recorded})" >&2
      exit 1
    fi
  done
}

# unpack_debs <dir> <tree>: every .deb in <dir> unpacked into <tree>.
unpack_debs() {
  local deb
  mkdir -p "$2"
  for deb in "$1"/*.deb; do dpkg-deb -x "$deb" "$2"; done
}
