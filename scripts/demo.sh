#!/usr/bin/env bash
# Builds if needed and runs pcxhost on the bundled samples: opens every sample
# PCX file (one of each kind the reader handles) through the plug-in into a
# PNG under out/demo/, checking each PNG before saying it is there.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
pcx_ensure_packages

if [ ! -x build/default/bin/pcxhost ] || [ ! -f build/default/bin/PCX.so ]; then
  cmake --preset default >/dev/null
fi
cmake --build --preset default -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
host=build/default/bin/pcxhost

echo "== the module's own answers"
answer=$("$host" query)
echo "$answer"
if [ "$answer" != "property query 'frot': 4" ]; then
  echo "demo: unexpected property-query answer" >&2
  exit 1
fi
"$host" about

echo "== opening the sample PCX files into PNGs"
out=out/demo
mkdir -p "$out"

shopt -s nullglob
samples=(samples/*.pcx)
if [ ${#samples[@]} -eq 0 ]; then
  echo "demo: no sample PCX files in samples/" >&2
  exit 1
fi

failed=0
opened=0
for pcx in "${samples[@]}"; do
  name=$(basename "$pcx" .pcx)
  png="$out/$name.png"
  rm -f "$png"
  if ! info=$("$host" info "$pcx" 2>&1); then
    echo "demo: $info" >&2
    failed=$((failed + 1))
    continue
  fi
  size=$(sed -n 's/^size: \([0-9]*\) x \([0-9]*\)$/\1x\2/p' <<<"$info")
  mode=$(sed -n 's/^colour mode: //p' <<<"$info")
  layout=$(sed -n 's/^layout: \([a-z0-9]*\).*/\1/p' <<<"$info")
  if ! message=$("$host" open "$pcx" "$png" 2>&1); then
    echo "demo: $message" >&2
    failed=$((failed + 1))
    continue
  fi
  [ -n "$message" ] && echo "$message"
  # The PNG must open in an independent reader at the size the header gives.
  if ! seen=$(/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); print("%dx%d" % im.size)' "$png" 2>&1) ||
    [ "$seen" != "$size" ]; then
    echo "demo: $png does not hold a $size image ($seen)" >&2
    failed=$((failed + 1))
    continue
  fi
  printf '  %-26s %-8s %-10s %-9s -> %s\n' "$(basename "$pcx")" "$layout" "$mode" "$size" "$png"
  opened=$((opened + 1))
done

if [ "$failed" -ne 0 ]; then
  echo "demo: $failed of ${#samples[@]} samples did not open" >&2
  exit 1
fi
echo "demo: opened $opened sample PCX files into PNGs in $out/ (each PNG read back at its header's size)"

echo "== saving the sample images as PCX, read back by netpbm"
mkdir -p "$out/saved"
for png in samples/save-*.png; do
  name=$(basename "$png" .png)
  "$host" save "$png" "$out/saved/$name.pcx"
  if ! cmp -s <(pcxtoppm "$out/saved/$name.pcx") <(pngtopnm "$png" | ppmtoppm); then
    echo "demo: $out/saved/$name.pcx does not show the pixels of $png" >&2
    exit 1
  fi
  echo "  $png -> $out/saved/$name.pcx"
done
"$host" save samples/save-rgb.png "$out/saved/save-rgb-as-gray.pcx" --mode grayscale
echo "demo: every saved file reads back to its picture (pcxtoppm)"

echo "== round trip: each opened sample saved again and reopened"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for pcx in "${samples[@]}"; do
  name=$(basename "$pcx" .pcx)
  "$host" open "$pcx" "$work/$name.pam" 2>/dev/null
  "$host" save "$out/$name.png" "$work/$name.pcx" >/dev/null
  "$host" open "$work/$name.pcx" "$work/$name-again.pam"
  if ! cmp -s "$work/$name.pam" "$work/$name-again.pam"; then
    echo "demo: $name does not survive open and save" >&2
    exit 1
  fi
done
echo "demo: all ${#samples[@]} samples keep their pixels through open, save and open again"
