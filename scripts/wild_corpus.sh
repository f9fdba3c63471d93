#!/usr/bin/env bash
# Gathers PCX files for scripts/wild_check.py, outside the tree: none of them
# is ours to commit.
#
#   scripts/wild_corpus.sh debian OUT    PCX files that Debian packages ship,
#                                        OUT/PACKAGE/NAME.pcx (downloads the
#                                        packages, installs nothing)
#   scripts/wild_corpus.sh peers OUT     the icons on this machine written by
#                                        the peers in every layout they write,
#                                        at their own sizes and at odd widths,
#                                        and a few DCX files
#
# Needs: apt-get, dpkg-deb, netpbm, imagemagick, graphicsmagick, python3-pil.
set -euo pipefail

PY=/usr/bin/python3
IM=/usr/bin/convert
# Packages that ship PCX files, loose or in the game's own container.
PACKAGES=(allegro5-doc cc65 libsdl2-image-tests heroes-data asc-data)

usage() { sed -n '2,13p' "$0" >&2; exit 2; }
[ $# -eq 2 ] || usage
what=$1 out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The container of the strategy game: a table at the offset in bytes 4..7
# (count, then flag, first and last offset and a name for each member); a
# member that starts "MBZLB2X!" is bzip2 data, every byte but the ninth
# xored with 'M'.
unpack_ascdat() {
  "$PY" - "$1" "$2" <<'EOF'
import bz2, os, struct, sys
data = open(sys.argv[1], 'rb').read()
at = struct.unpack_from('<I', data, 4)[0]
count = struct.unpack_from('<I', data, at)[0]
pos = at + 4
for _ in range(count):
    _flag, first, last = struct.unpack_from('<3I', data, pos)
    pos += 12
    end = data.index(b'\0', pos)
    name = data[pos:end].decode('latin-1')
    pos = end + 1
    if not name.lower().endswith(('.pcx', '.dcx')):
        continue
    blob = data[first:last + 1]
    if blob[:8] == b'MBZLB2X!':
        blob = bz2.BZ2Decompressor().decompress(bytes(b ^ 0x4D for b in blob[9:]))
    with open(os.path.join(sys.argv[2], os.path.basename(name)), 'wb') as f:
        f.write(blob)
EOF
}

debian() {
  (cd "$work" && apt-get download "${PACKAGES[@]}" >/dev/null)
  for deb in "$work"/*.deb; do
    pkg=$(dpkg-deb -f "$deb" Package)
    dpkg-deb -x "$deb" "$work/x-$pkg"
    mkdir -p "$out/$pkg"
    find "$work/x-$pkg" -type f \( -iname '*.pcx' -o -iname '*.dcx' \) -exec cp {} "$out/$pkg/" \;
    find "$work/x-$pkg" -type f -name '*.ascdat' | while read -r c; do unpack_ascdat "$c" "$out/$pkg"; done
    echo "$pkg $(dpkg-deb -f "$deb" Version): $(find "$out/$pkg" -type f | wc -l) files"
  done
}

# One icon in every layout: netpbm 24-bit, 8-bit, 16 colours in 4 planes and
# packed, 8 colours in 3 planes, 4 colours packed and in 2 planes, 1 bit;
# ImageMagick 24-bit, 16 colours and 1 bit; GraphicsMagick 8-bit; Pillow 1 bit,
# 8-bit, gray and 24-bit; every eighth icon also as DCX by both Magicks.
peer_files() {
  local n=$1 src=$2 t p w
  t=$(mktemp -d -p "$work")
  p="$out/$n-$(basename "$src" .png | tr -c 'A-Za-z0-9_\n-' _)"
  w=$(( (n % 37) + 3 ))
  pngtopnm -mix -background=white "$src" 2>/dev/null | ppmtoppm >"$t/a.ppm" 2>/dev/null || return 0
  if [ $((n % 2)) = 1 ]; then pnmscale -xsize $((w * 3 + 1)) "$t/a.ppm" >"$t/b.ppm" 2>/dev/null && mv "$t/b.ppm" "$t/a.ppm"; fi
  ppmtopcx -24bit "$t/a.ppm" >"$p-np24.pcx" 2>/dev/null
  pnmquant 256 "$t/a.ppm" 2>/dev/null | ppmtopcx -8bit >"$p-np8.pcx" 2>/dev/null
  pnmquant 16 "$t/a.ppm" >"$t/q16.ppm" 2>/dev/null
  ppmtopcx -planes=4 "$t/q16.ppm" >"$p-np16planar.pcx" 2>/dev/null
  ppmtopcx -packed "$t/q16.ppm" >"$p-np16packed.pcx" 2>/dev/null
  pnmquant 8 "$t/a.ppm" 2>/dev/null | ppmtopcx -planes=3 >"$p-np8planar.pcx" 2>/dev/null
  pnmquant 4 "$t/a.ppm" >"$t/q4.ppm" 2>/dev/null
  ppmtopcx -packed "$t/q4.ppm" >"$p-np4packed.pcx" 2>/dev/null
  ppmtopcx -planes=2 "$t/q4.ppm" >"$p-np4planar.pcx" 2>/dev/null
  ppmtopgm "$t/a.ppm" | pamditherbw -threshold | pamtopnm >"$t/bw.pbm" 2>/dev/null
  ppmtopcx "$t/bw.pbm" >"$p-np1.pcx" 2>/dev/null
  "$IM" "$t/a.ppm" "$p-im24.pcx" 2>/dev/null
  "$IM" "$t/a.ppm" -colors 16 "$p-im16.pcx" 2>/dev/null
  "$IM" "$t/bw.pbm" "$p-imbw.pcx" 2>/dev/null
  gm convert "$t/a.ppm" -colors 200 "$p-gm8.pcx" 2>/dev/null
  "$PY" - "$t/a.ppm" "$p" <<'EOF' 2>/dev/null
import sys
from PIL import Image
im, p = Image.open(sys.argv[1]), sys.argv[2]
im.convert('1').save(p + '-pil1.pcx')
im.convert('P', palette=Image.ADAPTIVE, colors=256).save(p + '-pil8.pcx')
im.convert('L').save(p + '-pilgray.pcx')
im.save(p + '-pil24.pcx')
EOF
  if [ $((n % 8)) = 0 ]; then
    "$IM" "$t/a.ppm" "$t/q16.ppm" "$t/bw.pbm" "$p-im.dcx" 2>/dev/null
    gm convert "$t/a.ppm" "$t/q16.ppm" "$p-gm.dcx" 2>/dev/null
  fi
  find "$out" -name "$n-*" -size 0 -delete
  rm -rf "$t"
}

peers() {
  export -f peer_files
  export out work PY IM
  # shellcheck disable=SC2016  # the child shell expands them
  find /usr/share/icons /usr/share/pixmaps -name '*.png' 2>/dev/null | sort | awk 'NR % 60 == 1' | head -80 |
    nl -v0 | xargs -P 8 -n 2 bash -c 'peer_files "$0" "$1"'
  echo "$(find "$out" -type f | wc -l) files"
}

case $what in
  debian) debian ;;
  peers) peers ;;
  *) usage ;;
esac
