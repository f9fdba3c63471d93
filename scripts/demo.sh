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

echo "Reading and saving are not built yet; this runs the requests that exist, through the loaded module."
answer=$("$host" query)
echo "$answer"
if [ "$answer" != "property query 'frot': 4" ]; then
  echo "demo: unexpected property-query answer" >&2
  exit 1
fi
"$host" about
echo "demo: the module loaded and answered as expected"
