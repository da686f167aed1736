# Shared by ./scripts/run and ./scripts/test: installing what is needed and building.
# shellcheck shell=bash
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${NARV_BUILD_DIR:-$ROOT/build}"
CMAKE_EXTRA=()

# A fresh clone in another folder reuses the same compiler cache.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages of scripts/packages.txt that are missing; a no-op when all are there.
install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' "$ROOT/scripts/packages.txt" | awk 'NF {print $1}')
  for p in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  for step in "$ROOT"/scripts/setup.d/*.sh; do
    [ -e "$step" ] || continue
    bash "$step"
  done
}

build() {
  local jobs
  jobs="$(nproc)"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -Wno-dev "${CMAKE_EXTRA[@]}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$jobs" "$@"
}

# Builds fuzz targets linked with libFuzzer, clang instrumenting everything, in build-fuzz/; the
# arguments are the build's (--target fuzz_url, or fuzz-targets for all of them).
FUZZ_BUILD_DIR="$ROOT/build-fuzz"
build_fuzz() {
  local BUILD_DIR="$FUZZ_BUILD_DIR"
  local CMAKE_EXTRA=(-DNARV_FUZZ=ON -DNARV_WERROR=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  build "$@"
}
