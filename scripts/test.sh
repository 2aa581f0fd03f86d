#!/usr/bin/env bash
# Runs every test, stopping at the first failure:
#   1. the C++ core tests (CTest) and the Python tests (pytest) on the default interpreter (.venv);
#   2. the Python tests under each extra interpreter, each in its own .venv-<version>;
#   3. the packaging check: sdist and wheel, the wheel's contents, the sdist installed in a
#      fresh virtual environment;
#   4. the whole suite (CTest and pytest) on CPython 3.14 in a Debian unstable chroot.
#
# Environment:
#   VANTREL_EXTRA_PYTHONS  space-separated interpreters (paths or command names) for step 2.
#                          Unset: the newest CPython 3.13 or later found on the machine, if any,
#                          and the newest free-threaded one (3.13t or later), if any.
#                          Set but empty: no extra interpreter.
#   VANTREL_SKIP_CHROOT=1  skips step 4 (for quick local runs).
#   VANTREL_WERROR=0       builds without turning compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh

scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja come from the default environment
jobs=$(nproc)

# The extra interpreters: the ones named, or else the newest CPython >= 3.13 on the machine
# and the newest free-threaded one.
extra=()
if [ -n "${VANTREL_EXTRA_PYTHONS+set}" ]; then
  for name in $VANTREL_EXTRA_PYTHONS; do
    extra+=("$(resolve_python "$name")")
  done
else
  for kind in with-gil free-threaded; do
    newest=$(newest_python 3 13 "$kind") || true
    if [ -n "$newest" ] && [ "$(python_version "$newest")" != "$(python_version .venv/bin/python)" ]; then
      extra+=("$newest")
    fi
  done
fi

section "C++ core tests ($(c++ --version | head -n 1))"
cmake -S . -B build/test/core -G Ninja -DVANTREL_BUILD_TESTS=ON \
  -DVANTREL_BUILD_PYTHON=OFF "${werror_define[@]}" >/dev/null
cmake --build build/test/core -j "$jobs"
ctest --test-dir build/test/core --output-on-failure --no-tests=error -j "$jobs"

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

section "Packaging (sdist, wheel, install from the sdist)"
scripts/check-package.sh .venv/bin/python

if [ "${VANTREL_SKIP_CHROOT:-0}" = 1 ]; then
  section "CPython 3.14 chroot skipped (VANTREL_SKIP_CHROOT=1)"
else
  scripts/chroot-314.sh
fi
section "All tests passed"
