#!/usr/bin/env bash
# Builds the interop fixtures, their reference decodes, the damaged files and
# the demo samples with independent PCX tools (netpbm, ImageMagick,
# GraphicsMagick, Pillow).  Re-running gives the same bytes.
#
#   scripts/make-fixtures.sh            rebuild everything
#   scripts/make-fixtures.sh dcx        rebuild only dcx/ and notpcx/ (from interop/)
#
# Needs: netpbm imagemagick graphicsmagick python3-pil (Debian packages).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
IM=/usr/bin/convert
TOOL="$PY $ROOT/scripts/fixture_tool.py"
INTEROP=$ROOT/Tests/fixtures/interop
DAMAGED=$ROOT/Tests/fixtures/damaged
SAMPLES=$ROOT/samples

for cmd in ppmtopcx pcxtoppm pamditherbw pbmtext gm "$IM" "$PY"; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd" >&2; exit 1; }
done

# ---- DCX files and images of other types, made from the interop fixtures
make_dcx() {
  local D=$ROOT/Tests/fixtures/dcx N=$ROOT/Tests/fixtures/notpcx R=$INTEROP/ref
  rm -rf "$D" "$N"
  mkdir -p "$D" "$N"
  "$IM" "$R/src-rgb-17x5.ppm" "$R/src-c16-33x7.ppm" "$R/src-gray-33x7.ppm" "$D/im-pages3.dcx"
  gm convert "$R/src-c8-17x5.ppm" "$D/gm-page1.dcx"
  $TOOL dcx-pack "$D/tool-pages3.dcx" "$INTEROP/netpbm-idx8-17x5.pcx" "$INTEROP/netpbm-planar4-17x5.pcx" \
    "$INTEROP/netpbm-mono-33x7.pcx"
  local how
  for how in outside backwards into-table empty cut-table no-end; do
    $TOOL dcx-damage "$how" "$D/im-pages3.dcx" "$D/table-$how.dcx"
  done
  $TOOL dcx-damage page-cut "$D/im-pages3.dcx" "$D/page-cut.dcx"
  $TOOL dcx-damage page-not-pcx "$D/tool-pages3.dcx" "$D/page-not-pcx.dcx"
  local src=$R/src-c16-17x5.ppm
  "$IM" "$src" -strip "$N/image.png"
  "$IM" "$src" -quality 90 "$N/image.jpg"
  "$IM" "$src" "$N/image.gif"
  "$IM" "$src" "$N/image.bmp"
  "$IM" "$src" -endian LSB "$N/image-le.tif"
  "$IM" "$src" -endian MSB "$N/image-be.tif"
  cp "$src" "$N/image.ppm"
  ppmtopgm "$src" >"$N/image.pgm"
  ppmtopgm "$src" | pamditherbw -threshold | pamtopnm >"$N/image.pbm"
  pamtopam <"$src" >"$N/image.pam"
}

if [[ ${1:-} == dcx ]]; then
  make_dcx
  exit 0
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/src
JOBS=$WORK/jobs.tsv
: >"$JOBS"

$TOOL sources "$SRC"
TEXT=$(basename "$(ls "$SRC"/text-*.pbm)" .pbm)   # size depends on the font
TEXT_SIZE=${TEXT#text-}

rm -rf "$INTEROP" "$DAMAGED"
mkdir -p "$INTEROP" "$DAMAGED"

job() { printf '%s\t%s\t%s\t%s\n' "$1.pcx" "$2" "$3" "${4:-}" >>"$JOBS"; }

# netpbm: NAME SOURCE [ppmtopcx options]
np() {
  local name=$1 src=$2; shift 2
  ppmtopcx -quiet "$@" "$SRC/$src" >"$INTEROP/$name.pcx"
  job "$name" "$src" "netpbm ppmtopcx${*:+ $*}"
}
# ImageMagick: NAME SOURCE [options after the input]
im() {
  local name=$1 src=$2; shift 2
  "$IM" "$SRC/$src" "$@" "$INTEROP/$name.pcx"
  job "$name" "$src" "ImageMagick convert${*:+ $*} (from ${src##*.})"
}
# GraphicsMagick: NAME SOURCE [options]
gmc() {
  local name=$1 src=$2; shift 2
  gm convert "$SRC/$src" "$@" "$INTEROP/$name.pcx"
  job "$name" "$src" "GraphicsMagick gm convert${*:+ $*} (from ${src##*.})"
}
# Pillow: NAME SOURCE MODE
pil() {
  $TOOL pillow-save "$3" "$SRC/$2" "$INTEROP/$1.pcx"
  job "$1" "$2" "Pillow save, mode $3"
}
# Patched copy of a peer file: NAME FROM-PATH HOW SOURCE DESCRIPTION
patch() {
  $TOOL patch "$3" "$2" "$INTEROP/$1.pcx"
  local from=""
  [[ $2 == "$INTEROP"/* ]] && from="made from $(basename "$2")"
  job "$1" "$4" "$5" "$from"
}

# ---- netpbm
np netpbm-rgb24-1x1 rgb-1x1.ppm -24bit
np netpbm-rgb24-3x2 rgb-3x2.ppm -24bit
np netpbm-rgb24-17x5 rgb-17x5.ppm -24bit
np netpbm-rgb24-100x60 bars-100x60.ppm -24bit
np netpbm-idx8-1x1 rgb-1x1.ppm -8bit
np netpbm-idx8-17x5 rgb-17x5.ppm -8bit
np netpbm-idx8-33x7 rgb-33x7.ppm -8bit
np netpbm-idx8-100x60 rings-100x60.ppm -8bit
np netpbm-idx8gray-33x7 gray-33x7.pgm -8bit
np netpbm-idx8org-33x7 rgb-33x7.ppm -8bit -xpos=-3 -ypos=7
np netpbm-planar2-3x2 c4-3x2.ppm -planes=2
np netpbm-planar2-17x5 c4-17x5.ppm -planes=2
np netpbm-planar3-17x5 c8-17x5.ppm -planes=3
np netpbm-planar3-33x7 c8-33x7.ppm -planes=3
np netpbm-planar4-1x1 rgb-1x1.ppm -planes=4
np netpbm-planar4-17x5 c4-17x5.ppm -planes=4
np netpbm-planar4-33x7 c16-33x7.ppm -planes=4
np netpbm-planar4-100x60 c16-100x60.ppm -planes=4
np netpbm-packed2-3x2 c4-3x2.ppm -packed
np netpbm-packed2-17x5 c4-17x5.ppm -packed
np netpbm-packed2-33x7 c4-33x7.ppm -packed
np netpbm-packed4-3x2 rgb-3x2.ppm -packed
np netpbm-packed4-17x5 c16-17x5.ppm -packed
np netpbm-packed4-33x7 c16-33x7.ppm -packed
np netpbm-packed4-100x60 c16-100x60.ppm -packed
np netpbm-mono-1x1 bw-1x1.pbm
np netpbm-mono-17x5 bw-17x5.pbm
np netpbm-mono-33x7 bw-33x7.pbm
np "netpbm-mono-text-$TEXT_SIZE" "$TEXT.pbm"
np netpbm-mono-100x60 dither-100x60.pbm
$TOOL zero-header "$INTEROP"/netpbm-*.pcx

# ---- ImageMagick (writes 1-bit and gray input as 24-bit)
im im-rgb24-1x1 rgb-1x1.png
im im-rgb24-3x2 rgb-3x2.png
im im-rgb24-17x5 rgb-17x5.png
im im-rgb24-33x7 rgb-33x7.png
im im-rgb24raw-3x2 rgb-3x2.png -compress None
im im-rgb24raw-17x5 rgb-17x5.png -compress None
im im-idx8-1x1 rgb-1x1.png -type Palette
im im-idx8-17x5 rgb-17x5.png -type Palette
im im-idx8-33x7 c16-33x7.png -type Palette
im im-idx8raw-33x7 rgb-33x7.png -type Palette -compress None
im im-rgb24mono-17x5 bw-17x5.pbm
im im-rgb24gray-33x7 gray-33x7.pgm

# ---- GraphicsMagick (Encoding 0 from PNG; palette block on every kind)
gmc gm-rgb24raw-1x1 rgb-1x1.png
gmc gm-rgb24raw-3x2 rgb-3x2.png
gmc gm-rgb24raw-17x5 rgb-17x5.png
gmc gm-rgb24-33x7 rgb-33x7.ppm
gmc gm-idx8raw-17x5 rgb-17x5-p.png
gmc gm-idx8raw-33x7 c16-33x7-p.png
gmc gm-idx8grayraw-33x7 gray-33x7.png
gmc gm-monoraw-17x5 bw-17x5.png
gmc "gm-monoraw-text-$TEXT_SIZE" "$TEXT.png"
gmc gm-mono-33x7 bw-33x7.pbm

# ---- Transparency: red, green, blue and alpha planes (GraphicsMagick writes
# Encoding 0 from PNG, run-length from PAM)
im im-rgba32-1x1 rgba-1x1.png
im im-rgba32-4x3 rgba-4x3.png
im im-rgba32-17x5 rgba-17x5.png
im im-rgba32-32x7 rgba-32x7.png
im im-rgba32raw-17x5 rgba-17x5.png -compress None
gmc gm-rgba32raw-4x3 rgba-4x3.png
gmc gm-rgba32raw-17x5 rgba-17x5.png
gmpam() {
  gm convert "$SRC/$2.pam" "$INTEROP/$1.pcx"
  job "$1" "$2.png" "GraphicsMagick gm convert (from pam)"
}
gmpam gm-rgba32-17x5 rgba-17x5
gmpam gm-rgba32-32x7 rgba-32x7
gmpam gm-rgba32-33x7 rgba-33x7

# ---- Pillow (its 1x1 24-bit file is short: kept among the damaged files)
pil pillow-rgb24-3x2 rgb-3x2.png RGB
pil pillow-rgb24-17x5 rgb-17x5.png RGB
pil pillow-rgb24-33x7 rgb-33x7.png RGB
pil pillow-idx8-17x5 rgb-17x5.png P
pil pillow-idx8-33x7 c16-33x7.png P
pil pillow-idx8gray-1x1 gray-1x1.png L
pil pillow-idx8gray-33x7 gray-33x7.png L
pil pillow-mono-1x1 bw-1x1.png 1
pil pillow-mono-17x5 bw-17x5.png 1
pil "pillow-mono-text-$TEXT_SIZE" "$TEXT.png" 1
$TOOL pillow-save RGB "$SRC/rgb-1x1.png" "$WORK/pillow-rgb24-1x1.pcx"

# ---- Layouts no peer writes: small edits of peer files
I=$INTEROP
patch patched-gray8-33x7 "$I/pillow-idx8gray-33x7.pcx" palinfo2 gray-33x7.png \
  "Pillow save, mode L, then PaletteInfo set to 2"
patch patched-gray8raw-33x7 "$I/gm-idx8grayraw-33x7.pcx" palinfo2 gray-33x7.png \
  "GraphicsMagick gm convert (from png, gray), then PaletteInfo set to 2"
ppmtopcx -quiet -8bit "$SRC/c16-33x7.ppm" >"$WORK/idx8-c16-33x7.pcx"
$TOOL zero-header "$WORK/idx8-c16-33x7.pcx"
patch patched-idx8v4-33x7 "$WORK/idx8-c16-33x7.pcx" version4-header-palette c16-33x7.ppm \
  "netpbm ppmtopcx -8bit (16 colours), then Version 4, colours in the header, palette block removed"
patch patched-packed4trail-33x7 "$I/netpbm-packed4-33x7.pcx" trailing-block c16-33x7.ppm \
  "netpbm ppmtopcx -packed, then the colours moved to a trailing block (header keeps them reversed)"
patch patched-planar4v3-33x7 "$I/netpbm-planar4-33x7.pcx" version3 c16-33x7.ppm \
  "netpbm ppmtopcx -planes=4, then Version 3"
patch patched-planar2v3-17x5 "$I/netpbm-planar2-17x5.pcx" version3 c4-17x5.ppm \
  "netpbm ppmtopcx -planes=2, then Version 3"
patch patched-packed4v3-17x5 "$I/netpbm-packed4-17x5.pcx" version3 c16-17x5.ppm \
  "netpbm ppmtopcx -packed, then Version 3"
patch patched-planar4bpl-33x7 "$I/netpbm-planar4-33x7.pcx" bpl-plus-one c16-33x7.ppm \
  "netpbm ppmtopcx -planes=4, then lines re-encoded with one filler byte per plane"
# Lines padded 1, 2 and many bytes a plane past the even width, in every
# layout: NAME FROM SOURCE BYTES
pad() {
  patch "$1" "$I/$2.pcx" "past-even-$4" "$3" "$2, then every plane padded to $4 bytes past the even width"
}
pad patched-monopad1-17x5 netpbm-mono-17x5 bw-17x5.pbm 1
pad patched-monopad61-33x7 netpbm-mono-33x7 bw-33x7.pbm 61
pad patched-planar2pad2-17x5 netpbm-planar2-17x5 c4-17x5.ppm 2
pad patched-planar3pad1-33x7 netpbm-planar3-33x7 c8-33x7.ppm 1
pad patched-planar4pad61-33x7 netpbm-planar4-33x7 c16-33x7.ppm 61
pad patched-packed2pad2-33x7 netpbm-packed2-33x7 c4-33x7.ppm 2
pad patched-packed4pad1-17x5 netpbm-packed4-17x5 c16-17x5.ppm 1
pad patched-packed4pad2trail-33x7 patched-packed4trail-33x7 c16-33x7.ppm 2
pad patched-idx8pad1-17x5 netpbm-idx8-17x5 rgb-17x5.ppm 1
pad patched-idx8pad61-100x60 netpbm-idx8-100x60 rings-100x60.ppm 61
pad patched-idx8rawpad2-33x7 gm-idx8raw-33x7 c16-33x7-p.png 2
pad patched-gray8pad2-33x7 patched-gray8-33x7 gray-33x7.png 2
pad patched-rgb24pad1-17x5 netpbm-rgb24-17x5 rgb-17x5.ppm 1
pad patched-rgb24pad2-33x7 im-rgb24-33x7 rgb-33x7.png 2
pad patched-rgb24pad61-100x60 netpbm-rgb24-100x60 bars-100x60.ppm 61
pad patched-rgba32pad1-17x5 im-rgba32-17x5 rgba-17x5.png 1
pad patched-rgba32pad61-32x7 gm-rgba32-32x7 rgba-32x7.png 61
pad patched-rgba32rawpad2-17x5 gm-rgba32raw-17x5 rgba-17x5.png 2

$TOOL references "$INTEROP" "$JOBS" "$SRC"
$TOOL damaged "$INTEROP" "$DAMAGED" "$WORK/pillow-rgb24-1x1.pcx"

# ---- Samples for the demo: one picture per kind the reader handles
S=$WORK/samples
$TOOL sample-sources "$S"
mkdir -p "$SAMPLES"
rm -f "$SAMPLES"/*.pcx "$SAMPLES"/*.png
LIST=$WORK/samples.tsv
: >"$LIST"
sample() { printf '%s\t%s\n' "$1" "$2" >>"$LIST"; }

ppmtopgm "$S/scene16.ppm" | pamditherbw -dither8 | pamtopnm >"$S/mono-scene.pbm"
pbmtext -builtin fixed -nomargins "PCX" | pnmenlarge 3 >"$S/label.pbm"
pnmpaste -or "$S/label.pbm" 6 12 "$S/mono-scene.pbm" >"$S/mono.pbm"
ppmtopcx -quiet "$S/mono.pbm" >"$SAMPLES/mono.pcx"; sample mono.pcx mono.pbm
ppmtopcx -quiet -planes=2 "$S/scene4.ppm" >"$SAMPLES/planar2.pcx"; sample planar2.pcx scene4.ppm
ppmtopcx -quiet -planes=3 "$S/scene8.ppm" >"$SAMPLES/planar3.pcx"; sample planar3.pcx scene8.ppm
ppmtopcx -quiet -planes=4 "$S/scene16.ppm" >"$SAMPLES/planar4.pcx"; sample planar4.pcx scene16.ppm
ppmtopcx -quiet -packed "$S/scene4.ppm" >"$SAMPLES/packed2.pcx"; sample packed2.pcx scene4.ppm
ppmtopcx -quiet -packed "$S/scene16.ppm" >"$SAMPLES/packed4.pcx"; sample packed4.pcx scene16.ppm
ppmtopcx -quiet -8bit "$S/scene16.ppm" >"$S/idx8-16.pcx"
$TOOL zero-header "$SAMPLES"/*.pcx "$S/idx8-16.pcx"
$TOOL patch trailing-block "$SAMPLES/packed4.pcx" "$SAMPLES/packed4-trailing.pcx"
sample packed4-trailing.pcx scene16.ppm
$TOOL patch version4-header-palette "$S/idx8-16.pcx" "$SAMPLES/idx8-v4.pcx"; sample idx8-v4.pcx scene16.ppm
"$IM" "$S/rings256.png" -type Palette "$SAMPLES/idx8.pcx"; sample idx8.pcx rings256.ppm
$TOOL pillow-save L "$S/gray.png" "$S/gray-pillow.pcx"
$TOOL patch palinfo2 "$S/gray-pillow.pcx" "$SAMPLES/gray8.pcx"; sample gray8.pcx gray.pgm
$TOOL pillow-save RGB "$S/rgb.png" "$SAMPLES/rgb24.pcx"; sample rgb24.pcx rgb.ppm
"$IM" "$S/rgb-odd.ppm" "$SAMPLES/rgb24-oddwidth.pcx"; sample rgb24-oddwidth.pcx rgb-odd.ppm
# GraphicsMagick writes Encoding 0 only from PNG input
gm convert "$S/rgb-80x60.png" "$SAMPLES/rgb24-uncompressed.pcx"; sample rgb24-uncompressed.pcx rgb-80x60.ppm
$TOOL check-samples "$SAMPLES" "$S" "$LIST"

# PNGs for saving: RGB, gray, 16-colour palette, 1-bit
cp "$S/rgb.png" "$SAMPLES/save-rgb.png"
cp "$S/gray.png" "$SAMPLES/save-gray.png"
cp "$S/palette16.png" "$SAMPLES/save-palette16.png"
$PY -c "
from PIL import Image; import sys
Image.open(sys.argv[1]).convert('1', dither=Image.NONE).save(sys.argv[2])" "$S/mono.pbm" "$SAMPLES/save-bitmap.png"

make_dcx

count() { find "$1" -maxdepth 1 -name "$2" | wc -l; }
echo "fixtures: $(count "$INTEROP" '*.pcx') interop, $(count "$DAMAGED" '*.pcx') damaged;" \
  "samples: $(count "$SAMPLES" '*.pcx') pcx, $(count "$SAMPLES" '*.png') png"
