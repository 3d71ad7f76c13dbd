#!/usr/bin/env bash
# Fetches what the JavaScript and TypeScript reference benchmark compares
# the reference layer with, at pinned versions with npm, each tarball checked
# against the recorded checksum: typescript-language-server with the
# typescript it drives, laid out as npm installs them (node_modules/<name>),
# and the code it is measured on, as published on npm: express (JavaScript),
# mobx and rxjs (their TypeScript sources), each unpacked in corpora/<name>.
# Without the registry it says so and leaves them out: the benchmark skips.
# A checksum mismatch is an error. Prints the directory it fills.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/js-bench
# name@version, tarball as npm pack writes it, folder below $dest
packages=(
  "typescript-language-server@5.3.0 typescript-language-server-5.3.0.tgz node_modules/typescript-language-server"
  "typescript@5.9.3 typescript-5.9.3.tgz node_modules/typescript"
  "express@4.21.2 express-4.21.2.tgz corpora/express"
  "mobx@6.13.7 mobx-6.13.7.tgz corpora/mobx"
  "rxjs@7.8.2 rxjs-7.8.2.tgz corpora/rxjs"
)
marker="$dest/.verified-$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-16)"
if [ -f "$marker" ]; then
  echo "$dest"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wanted=()
for p in "${packages[@]}"; do
  read -r name_at_version _ _ <<<"$p"
  wanted+=("$name_at_version")
done
# npm's cache goes with the work directory: nothing is left in ~/.npm.
if ! (cd "$work" && npm pack --loglevel=error --cache "$work/npm-cache" "${wanted[@]}" >/dev/null 2>"$work/npm.err"); then
  echo "fetch-js-bench: npm pack failed (no registry?); the JavaScript reference benchmark will skip:" >&2
  sed 's/^/  /' "$work/npm.err" | head -3 >&2
  exit 0
fi
for p in "${packages[@]}"; do
  read -r _ tarball _ <<<"$p"
  expected=$(awk -v name="$tarball" '$2 == name {print $1}' "$here/scripts/checksums.sha256")
  actual=$(sha256sum "$work/$tarball" | awk '{print $1}')
  if [ -z "$expected" ] || [ "$actual" != "$expected" ]; then
    echo "$tarball: checksum mismatch (got $actual, want ${expected:-nothing recorded})" >&2
    exit 1
  fi
done
rm -rf "$dest"
for p in "${packages[@]}"; do
  read -r _ tarball dir <<<"$p"
  mkdir -p "$dest/$dir"
  tar -xzf "$work/$tarball" -C "$dest/$dir" --strip-components=1 --no-same-owner
done
touch "$marker"
echo "$dest"
