#!/usr/bin/env bash
# Builds the C++ core and its tests for 64-bit Windows with MinGW-w64's UCRT toolchain and
# runs them under Wine: operating-system entropy from BCryptGenRandom (and its fallback), the
# module's own thread pool on Windows threads, and every kernel variant this processor runs,
# held to the same committed table of results as on Linux. The extension module is not built
# (no Windows CPython here); see docs/windows.md.
#
# Runs in the Debian unstable chroot of scripts/chroot-314.sh (made or completed by it), whose
# packages include the cross compiler, Wine and GoogleTest's sources; GoogleTest is built from
# them with the cross compiler. The Wine prefix and the build are kept in the chroot under
# /root/vantrel-windows, so that later runs skip Wine's first start and build incrementally.
# Needs root (it re-runs itself with sudo).
#
#   scripts/windows-wine.sh [CTEST ARGUMENTS...]
#
# Environment:
#   VANTREL_CHROOT_DIR     the chroot (default ~/.cache/vantrel/chroot/sid), as for chroot-314.sh
#   VANTREL_WERROR=0       builds without turning compiler warnings into errors
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh
source scripts/chroot-lib.sh

work=/root/vantrel-windows  # inside the chroot: src/ (a fresh copy each run), build/, wine/

# The part that runs inside the chroot, from the copied source.
run_inside() {
  cd "$work/src"
  section "C++ core tests for Windows under Wine ($(x86_64-w64-mingw32ucrt-g++ --version |
    head -n 1), $(wine --version))"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # One Wine server for the whole run: each test program then starts in a fraction of the
  # time. Wine's first start in a new prefix makes the prefix (some seconds).
  [ -e "$WINEPREFIX/system.reg" ] || echo "windows-wine: making the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"  # the server starts in it
  server=$(command -v wineserver || echo /usr/lib/x86_64-linux-gnu/wine/wineserver)
  "$server" --kill 2>/dev/null || true  # left over from a run that was killed
  "$server" --persistent
  trap '"$server" --kill' EXIT
  wineboot --init >/dev/null 2>&1

  cmake -S . -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/x86_64-w64-mingw32.cmake" \
    -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF -DVANTREL_THREADS=own \
    -DVANTREL_GTEST_SOURCE=/usr/src/googletest "${werror_define[@]}" >/dev/null
  cmake --build "$work/build"
  echo "windows-wine: test programs in the $(x86_64-w64-mingw32ucrt-objdump -f \
    "$work/build/test_search.exe" | sed -n 's/.*file format //p') format"
  ctest --test-dir "$work/build" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
}

if [ "${1:-}" = --inside ]; then
  shift
  run_inside "$@"
  exit
fi

run_as_root "$0" "$@" -- VANTREL_CHROOT_DIR VANTREL_DEBIAN_MIRROR

root=$(realpath -m "${VANTREL_CHROOT_DIR:-$HOME/.cache/vantrel/chroot/sid}")
scripts/chroot-314.sh --prepare
trap unmount_chroots EXIT
unmount_chroots "$root"  # left over from a run that was killed

# A fresh copy of the source, with timestamps kept so that the kept build stays incremental.
rm -rf "$root$work/src"
mkdir -p "$root$work/src"
tar -cf - --exclude=./.git --exclude=./build --exclude='./.venv*' --exclude=./.chroot \
  --exclude=__pycache__ --exclude=.pytest_cache --exclude=.mypy_cache --exclude=.hypothesis . |
  tar -xf - -C "$root$work/src"

mount_proc "$root"
in_chroot "$root" WINEPREFIX="$work/wine" XDG_RUNTIME_DIR="$work/xdg" WINEDEBUG=-all \
  /bin/bash "$work/src/scripts/windows-wine.sh" --inside "$@"
