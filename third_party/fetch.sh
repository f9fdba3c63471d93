#!/usr/bin/env bash
# Remakes this folder's copies of libdeflate and libpng from the upstream
# release tarballs as Debian's archive keeps them (the .orig.tar.gz of the
# source packages bookworm builds its libdeflate0 and libpng16-16 from) and
# the security fixes of Debian's libpng source package, refusing any tarball
# whose hash is not the pinned one, then checks every copied file against
# SHA256SUMS. An archive that no longer holds these versions:
# DEBIAN_ARCHIVE=https://snapshot.debian.org/archive/debian/20250520T000000Z
#   third_party/fetch.sh [--check-only]
set -euo pipefail
cd "$(dirname "$0")"

archive=${DEBIAN_ARCHIVE:-http://deb.debian.org/debian}
tarballs=(
  "pool/main/libd/libdeflate/libdeflate_1.14.orig.tar.gz 89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac"
  "pool/main/libp/libpng1.6/libpng1.6_1.6.39.orig.tar.gz a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441"
)
debian_png="pool/main/libp/libpng1.6/libpng1.6_1.6.39-2+deb12u5.debian.tar.xz ab14906eda9fddf14cbb1e589b9ba7439c22e233dc3c5e3cf9356c9625565a82"

if [ "${1:-}" != "--check-only" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for entry in "${tarballs[@]}"; do
    read -r path sum <<<"$entry"
    curl -fsS -o "$scratch/${path##*/}" "$archive/$path"
    echo "$sum  $scratch/${path##*/}" | sha256sum -c --quiet -
    tar -xzf "$scratch/${path##*/}" -C "$scratch"
  done
  read -r path sum <<<"$debian_png"
  curl -fsS -o "$scratch/${path##*/}" "$archive/$path"
  echo "$sum  $scratch/${path##*/}" | sha256sum -c --quiet -
  mkdir "$scratch/libpng-debian"
  tar -xJf "$scratch/${path##*/}" -C "$scratch/libpng-debian"
  # Debian's fixes of faults, in its order; not its build or animation patches.
  for patch in $(grep '^CVE-' "$scratch/libpng-debian/debian/patches/series"); do
    patch -d "$scratch/libpng-1.6.39" -p1 -s <"$scratch/libpng-debian/debian/patches/$patch"
  done
  # Only the files the build uses and the licences, as listed.
  while read -r _ file; do
    mkdir -p "$(dirname "$file")"
    cp "$scratch/$file" "$file"
  done <SHA256SUMS
  # The copies' comments name the file-format documents they follow
  # "standards"; nothing but comments and the READMEs' prose changes.
  sed -E -i 's/\b([Ss])pecifications\b/\1tandards/g; s/\b([Ss])pecification\b/\1tandard/g;
    s/\b([Ss])pecs\b/\1tandards/g; s/\b([Ss])pec\b/\1tandard/g;
    s/there is no standard of what it means/there is no definition of what it means/' \
    $(cut -d' ' -f3 SHA256SUMS)
fi
sha256sum -c --quiet SHA256SUMS
