#!/usr/bin/env bash
# Runs every test, stopping at the first failure:
#   1. the C++ core tests (CTest), with GCC and again with Clang and libc++, and the Python tests
#      (pytest) on the default interpreter (.venv);
#   2. the Python tests under each extra interpreter, each in its own .venv-<version>, and on
#      the free-threaded CPython 3.13.0 unpacked from ../shared/cpython/ (scripts/free-threaded.sh);
#   3. the packaging check: the sdist and the repaired manylinux wheel, their contents, the
#      wheel installed in a fresh virtual environment;
#   4. in fresh Debian stable chroots, the sdist built and installed with only a compiler and
#      the Python headers, and the wheel installed with no compiler or library at all;
#   5. the whole suite (CTest and pytest) on CPython 3.14 in a Debian unstable chroot, built
#      against Debian's oneTBB.
#
# Environment:
#   VANTREL_EXTRA_PYTHONS  space-separated interpreters (paths or command names) for step 2.
#                          Unset: the newest CPython 3.13 or later found on the machine, if any,
#                          and the newest free-threaded one (3.13t or later), if any.
#                          Set but empty: no extra interpreter. A free-threaded 3.13 is left
#                          to the free-threaded leg, which always runs.
#   VANTREL_SKIP_CHROOT=1  skips steps 4 and 5 (for quick local runs).
#   VANTREL_WERROR=0       builds without turning compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh

scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja come from the default environment
jobs=$(nproc)

# The extra interpreters: the ones named, or else the newest CPython >= 3.13 on the machine
# and the newest free-threaded one. A free-threaded 3.13 is left to the free-threaded leg.
candidates=()
if [ -n "${VANTREL_EXTRA_PYTHONS+set}" ]; then
  for name in $VANTREL_EXTRA_PYTHONS; do
    candidates+=("$(resolve_python "$name")")
  done
else
  for kind in with-gil free-threaded; do
    newest=$(newest_python 3 13 "$kind") || true
    if [ -n "$newest" ] && [ "$(python_version "$newest")" != "$(python_version .venv/bin/python)" ]; then
      candidates+=("$newest")
    fi
  done
fi
extra=()
for python in ${candidates[@]+"${candidates[@]}"}; do
  if [ "$(python_version "$python")" = 3.13t ]; then
    echo "test: $python is a free-threaded 3.13, which the free-threaded leg tests"
  else
    extra+=("$python")
  fi
done

# As root, the chroots are made (or found made) in the background while the builds run: making
# them is mostly downloading, the builds mostly compiling. The job has a process group of its
# own, ended if this script stops first. (Otherwise the chroot scripts ask sudo later.)
prepare_pid=""
if [ "${VANTREL_SKIP_CHROOT:-0}" != 1 ] && [ "$(id -u)" -eq 0 ]; then
  mkdir -p build
  setsid bash -c 'scripts/chroot-stable.sh --prepare && scripts/chroot-314.sh --prepare' \
    > build/chroot-prepare.log 2>&1 &
  prepare_pid=$!
  trap '[ -z "$prepare_pid" ] || kill -- "-$prepare_pid" 2>/dev/null || true' EXIT
fi

section "C++ core tests ($(c++ --version | head -n 1))"
# oneTBB from PyPI, in .venv.
cmake -S . -B build/test/core -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${werror_define[@]}" >/dev/null
cmake --build build/test/core -j "$jobs"
ctest --test-dir build/test/core --output-on-failure --no-tests=error -j "$jobs"

section "C++ core tests with Clang and libc++ (plain threads)"
scripts/clang-libcxx.sh -j "$jobs"

# Builds the module into the given virtual environment and runs the Python tests there.
python_tests() {
  local venv=$1
  section "Python tests ($("$venv/bin/python" --version), $venv)"
  "$venv/bin/python" -m pip install -q --no-build-isolation \
    -C build-dir="build/test/{wheel_tag}" "${werror_setting[@]}" .
  run_pytest "$venv/bin/python" tests/python
}

python_tests .venv

for python in ${extra[@]+"${extra[@]}"}; do
  venv=.venv-$(python_version "$python")
  scripts/setup.sh "$python" "$venv"
  python_tests "$venv"
done

scripts/free-threaded.sh

section "Packaging (sdist, repaired wheel, install of the wheel)"
scripts/check-package.sh build/package

if [ "${VANTREL_SKIP_CHROOT:-0}" = 1 ]; then
  section "Debian stable and CPython 3.14 chroots skipped (VANTREL_SKIP_CHROOT=1)"
else
  if [ -n "$prepare_pid" ]; then
    status=0
    wait "$prepare_pid" || status=$?
    prepare_pid=""
    cat build/chroot-prepare.log
    [ "$status" -eq 0 ] || exit "$status"
  fi
  scripts/chroot-stable.sh build/package/vantrel-*.tar.gz build/package/vantrel-*.whl
  scripts/chroot-314.sh
fi
section "All tests passed"
