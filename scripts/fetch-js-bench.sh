#!/usr/bin/env bash
# Fetches what the JavaScript and TypeScript reference benchmark compares
# the reference layer with, at pinned versions with npm, each tarball checked
# against the recorded checksum: typescript-language-server with the
# typescript it drives, laid out as npm installs them (node_modules/<name>),
# and the code it is measured on, as published on npm: express (JavaScript),
# mobx and rxjs (their TypeScript sources), each unpacked in corpora/<name>;
# and date-fns, some five thousand JavaScript and TypeScript files that only
# the build's speed is measured on, in corpora/date-fns.
# Without the registry it says so and leaves them out: the benchmark skips.
# A checksum mismatch is an error. Prints the directory it fills.
set -euo pipefail

source "$(dirname "$0")/npm-packs.sh"
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/js-bench
# name@version, tarball as npm pack writes it, folder below $dest
packages=(
  "typescript-language-server@5.3.0 typescript-language-server-5.3.0.tgz node_modules/typescript-language-server"
  "typescript@5.9.3 typescript-5.9.3.tgz node_modules/typescript"
  "express@4.21.2 express-4.21.2.tgz corpora/express"
  "mobx@6.13.7 mobx-6.13.7.tgz corpora/mobx"
  "rxjs@7.8.2 rxjs-7.8.2.tgz corpora/rxjs"
  "date-fns@4.1.0 date-fns-4.1.0.tgz corpora/date-fns"
)
marker="$dest/.verified-$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-16)"
if [ -f "$marker" ]; then
  echo "$dest"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wanted=()
tarballs=()
for p in "${packages[@]}"; do
  read -r name_at_version tarball _ <<<"$p"
  wanted+=("$name_at_version")
  tarballs+=("$tarball")
done
if ! npm_pack "$work" "${wanted[@]}"; then
  npm_pack_failed "$work" "fetch-js-bench: npm pack failed (no registry?); the JavaScript reference benchmark will skip"
  exit 0
fi
verify_tarballs "$work" "${tarballs[@]}"
rm -rf "$dest"
for p in "${packages[@]}"; do
  read -r _ tarball dir <<<"$p"
  unpack_tarball "$work/$tarball" "$dest/$dir"
done
touch "$marker"
echo "$dest"
