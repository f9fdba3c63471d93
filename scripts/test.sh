#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds every preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
pcx_ensure_packages

echo "== format"
bash scripts/check-format.sh
jobs=$(nproc 2>/dev/null || echo 2)
# The default preset's tests also install the tree, make the .tar.gz and the
# .deb and (as root) install and remove the .deb; the windows preset's make
# the zip and run what it holds under Wine.
for preset in default asan; do
  echo "== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "== fuzz smoke"
bash scripts/fuzz.sh --smoke
# The Windows module, cross-built, its tests run under Wine (windows on Xvfb).
echo "== preset windows"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
echo "== all presets passed"
