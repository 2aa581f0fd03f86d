#!/usr/bin/env bash
# Runs the whole test suite (CTest and pytest) on CPython 3.14 with GCC 16, in a Debian
# unstable chroot made from Debian's packages alone: the build uses Debian's oneTBB
# (VANTREL_SYSTEM_LIBS=ON), the way a distribution would package the module. Debian's NumPy
# runs on Debian's OpenBLAS there (libopenblas0), the caller's BLAS whose thread setting the
# tests watch; the module itself uses no BLAS.
#
# The chroot is made once with debootstrap in ~/.cache/vantrel/chroot/sid (outside the
# clone, so that later runs and fresh clones on the same machine reuse it); a stamp
# file marks a finished package install. Each run copies the project's source in, mounts
# /proc while building and testing (always unmounted on exit), builds the C++ tests with
# CMake, installs the module with pip into a virtual environment that sees Debian's NumPy,
# pytest, hypothesis, threadpoolctl and mypy, and runs pytest. Needs root (it re-runs itself
# with sudo).
#
#   scripts/chroot-314.sh             makes the chroot if needed, and tests
#   scripts/chroot-314.sh --prepare   only makes the chroot
#
# Environment:
#   VANTREL_CHROOT_DIR     where the chroot lives (default ~/.cache/vantrel/chroot/sid)
#   VANTREL_DEBIAN_MIRROR  the Debian mirror (default http://deb.debian.org/debian)
#   VANTREL_WERROR=0       builds without turning compiler warnings into errors
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh
source scripts/chroot-lib.sh

# The last line is for the Windows leg (scripts/windows-wine.sh), which shares this chroot:
# the MinGW-w64 UCRT cross compiler, Wine, and GoogleTest's sources (libgtest-dev's googletest).
packages=(python3-dev python3-numpy python3-pytest python3-pip python3-venv python3-hypothesis
          python3-threadpoolctl mypy libopenblas0 libtbb-dev libgtest-dev cmake g++ make
          ninja-build python3-scikit-build-core
          g++-mingw-w64-ucrt64 wine wine64 googletest)
work=/root/vantrel  # inside the chroot: src/ (a fresh copy each run), build/ and venv/ (kept)

# The part that runs inside the chroot, from the copied source.
run_inside() {
  cd "$work/src"
  section "C++ core tests in the chroot ($(g++ --version | head -n 1))"
  cmake -S . -B "$work/build/core" -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF \
    -DVANTREL_SYSTEM_LIBS=ON "${werror_define[@]}" >/dev/null
  cmake --build "$work/build/core"
  ctest --test-dir "$work/build/core" --output-on-failure --no-tests=error -j "$(nproc)"

  # Debian's pip refuses to install into the system's site-packages (PEP 668): a virtual
  # environment that also sees the system's packages takes the module instead.
  [ -x "$work/venv/bin/python" ] || python3 -m venv --system-site-packages "$work/venv"
  section "Python tests in the chroot ($("$work/venv/bin/python" --version), NumPy $(
    "$work/venv/bin/python" -c 'import numpy; print(numpy.__version__)'))"
  # --no-index: everything comes from Debian's packages, nothing from elsewhere.
  "$work/venv/bin/python" -m pip install -q --no-index --no-build-isolation \
    -C build-dir="$work/build/{wheel_tag}" -C cmake.define.VANTREL_SYSTEM_LIBS=ON \
    "${werror_setting[@]}" .
  run_pytest "$work/venv/bin/python" tests/python
}

if [ "${1:-}" = --inside ]; then
  run_inside
  exit
fi

run_as_root "$0" "$@" -- VANTREL_CHROOT_DIR VANTREL_DEBIAN_MIRROR

root=$(realpath -m "${VANTREL_CHROOT_DIR:-$HOME/.cache/vantrel/chroot/sid}")
trap unmount_chroots EXIT
unmount_chroots "$root"  # left over from a run that was killed

make_chroot "$root" sid "${packages[@]}"
[ "${1:-}" != --prepare ] || exit 0

# A fresh copy of the source, with timestamps kept so that the kept builds stay incremental.
rm -rf "$root$work/src"
mkdir -p "$root$work/src"
tar -cf - --exclude=./.git --exclude=./build --exclude='./.venv*' --exclude=./.chroot \
  --exclude=__pycache__ --exclude=.pytest_cache --exclude=.mypy_cache --exclude=.hypothesis . |
  tar -xf - -C "$root$work/src"

mount_proc "$root"
in_chroot "$root" /bin/bash "$work/src/scripts/chroot-314.sh" --inside
