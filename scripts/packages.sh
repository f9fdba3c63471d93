# The Debian packages the build and the tests need; sourced by the scripts.
PCX_PACKAGES=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev libdeflate-dev libisal-dev
  netpbm imagemagick graphicsmagick python3-pil python3-numpy ffmpeg hyperfine
  binutils dpkg-dev groff man-db
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 xvfb xauth python3-pefile fonts-dejavu-core
  pngcheck clang-format
)

pcx_missing_packages() {
  local missing=()
  for p in "${PCX_PACKAGES[@]}"; do
    # A package whose triggers wait (another install is running) is installed.
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qE "install ok (installed|triggers-pending|triggers-awaited)" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

pcx_ensure_packages() {
  local missing
  missing=$(pcx_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y $missing" >&2
    exit 1
  fi
  echo "== installing: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 $missing
}
