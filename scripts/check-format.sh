#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it.
#   scripts/check-format.sh              on a branch, the files it changed from origin/main; else every file
#   scripts/check-format.sh --all        every C++ file of the tree
#   scripts/check-format.sh FILE ...     these files
set -euo pipefail
cd "$(dirname "$0")/.."

files=()
if [ $# -gt 0 ] && [ "$1" != --all ]; then
  files=("$@")
elif [ $# -eq 0 ] && base=$(git merge-base HEAD origin/main 2>/dev/null) && [ "$base" != "$(git rev-parse HEAD)" ]; then
  # A branch: only what it changed.
  mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' ':!third_party')
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h' ':!third_party')
fi
[ ${#files[@]} -eq 0 ] && { echo "format: no C++ files to check"; exit 0; }
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'format: not formatted: %s\n' "${bad[@]}" >&2
  echo "format: clang-format -i the files above" >&2
  exit 1
fi
echo "format: ${#files[@]} C++ files formatted"
