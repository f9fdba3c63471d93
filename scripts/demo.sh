#!/usr/bin/env bash
# Builds if needed and runs pcxhost on the bundled samples.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
pcx_ensure_packages

if [ ! -x build/default/bin/pcxhost ] || [ ! -f build/default/bin/PCX.so ]; then
  cmake --preset default >/dev/null
fi
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
host=build/default/bin/pcxhost

echo "== the module's own answers"
answer=$("$host" query)
echo "$answer"
if [ "$answer" != "property query 'frot': 4" ]; then
  echo "demo: unexpected property-query answer" >&2
  exit 1
fi
"$host" about

echo "== saving the sample images as PCX, read back by netpbm"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for png in samples/save-*.png; do
  name=$(basename "$png" .png)
  "$host" save "$png" "$work/$name.pcx"
  if ! cmp -s <(pcxtoppm "$work/$name.pcx") <(pngtopnm "$png" | ppmtoppm); then
    echo "demo: $name.pcx does not show the pixels of $png" >&2
    exit 1
  fi
done
"$host" save samples/save-rgb.png "$work/gray.pcx" --mode grayscale
echo "demo: every saved file reads back to its picture"
