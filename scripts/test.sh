#!/usr/bin/env bash
# Runs every test, stopping at the first failure:
#   1. the C++ core tests (CTest), with GCC and oneTBB and again with Clang, libc++ and the
#      module's own thread pool, and the Python tests (pytest) on the default interpreter (.venv);
#   2. the Python tests under each extra interpreter, each in its own .venv-<version>, and on
#      the free-threaded CPython 3.13.0 unpacked from ../shared/cpython/ (scripts/free-threaded.sh);
#   3. the packaging check: the sdist and the repaired manylinux wheel, their contents, the
#      wheel installed in a fresh virtual environment;
#   4. in fresh Debian stable chroots, the sdist built and installed with only a compiler and
#      the Python headers, and the wheel installed with no compiler or library at all;
#   5. the whole suite (CTest and pytest) on CPython 3.14 in a Debian unstable chroot, built
#      against Debian's oneTBB; then, in the same chroot, the C++ core tests cross-built for
#      64-bit Windows and run under Wine (scripts/windows-wine.sh);
#   6. on aarch64 under emulation (scripts/chroot-arm64.sh): the C++ core tests cross-built on
#      the host, then in Debian 12 arm64 chroots the packaging check with the aarch64 wheel,
#      the Python tests against it, and the sdist installed with pip. As root this step runs
#      from the start, beside the others, and its output is shown after step 5.
#
# Environment:
#   VANTREL_EXTRA_PYTHONS  space-separated interpreters (paths or command names) for step 2.
#                          Unset: the newest CPython 3.13 or later found on the machine, if any,
#                          and the newest free-threaded one (3.13t or later), if any.
#                          Set but empty: no extra interpreter. A free-threaded 3.13 is left
#                          to the free-threaded leg, which always runs.
#   VANTREL_SKIP_CHROOT=1  skips steps 4, 5 and 6 (for quick local runs).
#   VANTREL_SKIP_ARM64=1   skips step 6 alone.
#   VANTREL_SKIP_WINDOWS=1 skips the Windows tests of step 5 alone.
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
# them is mostly downloading, the builds mostly compiling. The arm64 leg, emulated and the
# longest, runs whole in the background from the start (it makes its own chroots and needs
# nothing the other steps build); its output is shown when it has ended. Each job has a
# process group of its own, ended if this script stops first. (Otherwise the chroot scripts
# ask sudo later, and the arm64 leg runs last.)
prepare_pid="" arm64_pid=""
end_jobs() {
  for pid in $prepare_pid $arm64_pid; do kill -- "-$pid" 2>/dev/null || true; done
}
# Waits for a background job and returns its status. While it runs, prints a line at least
# once a minute: the time since the test command started and the last line of the job's log,
# so that a long leg shows that it is alive and where it is.
wait_job() {
  local pid=$1 log=$2 name=$3 polls=0 last
  while kill -0 "$pid" 2>/dev/null; do
    sleep 5
    polls=$((polls + 1))
    if [ $((polls % 12)) -eq 0 ] && kill -0 "$pid" 2>/dev/null; then
      last=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c 1-160) || last=""
      echo "test: $name still running [at $(($(date +%s) - VANTREL_TEST_START))s]: ${last:-(no output yet)}"
    fi
  done
  wait "$pid"
}
if [ "${VANTREL_SKIP_CHROOT:-0}" != 1 ] && [ "$(id -u)" -eq 0 ]; then
  mkdir -p build
  trap end_jobs EXIT
  setsid bash -c 'scripts/chroot-stable.sh --prepare && scripts/chroot-314.sh --prepare' \
    > build/chroot-prepare.log 2>&1 &
  prepare_pid=$!
  if [ "${VANTREL_SKIP_ARM64:-0}" != 1 ]; then
    setsid scripts/chroot-arm64.sh > build/arm64.log 2>&1 &
    arm64_pid=$!
  fi
fi

section "C++ core tests ($(c++ --version | head -n 1))"
# oneTBB from PyPI, in .venv.
cmake -S . -B build/test/core -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${werror_define[@]}" >/dev/null
cmake --build build/test/core -j "$jobs"
ctest --test-dir build/test/core --output-on-failure --no-tests=error -j "$jobs"

section "C++ core tests with Clang and libc++ (the own thread pool)"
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
  section "Debian stable, CPython 3.14 and arm64 chroots skipped (VANTREL_SKIP_CHROOT=1)"
else
  if [ -n "$prepare_pid" ]; then
    status=0
    wait_job "$prepare_pid" build/chroot-prepare.log "making the chroots" || status=$?
    prepare_pid=""
    cat build/chroot-prepare.log
    [ "$status" -eq 0 ] || exit "$status"
  fi
  scripts/chroot-stable.sh build/package/vantrel-*.tar.gz build/package/vantrel-*.whl
  scripts/chroot-314.sh
  if [ "${VANTREL_SKIP_WINDOWS:-0}" = 1 ]; then
    section "Windows tests under Wine skipped (VANTREL_SKIP_WINDOWS=1)"
  else
    scripts/windows-wine.sh
  fi
  if [ "${VANTREL_SKIP_ARM64:-0}" = 1 ]; then
    section "arm64 chroot skipped (VANTREL_SKIP_ARM64=1)"
  elif [ -n "$arm64_pid" ]; then
    status=0
    wait_job "$arm64_pid" build/arm64.log "the arm64 leg (build/arm64.log)" || status=$?
    arm64_pid=""
    cat build/arm64.log
    [ "$status" -eq 0 ] || { echo "error: the arm64 leg failed (its output above)" >&2; exit "$status"; }
  else
    scripts/chroot-arm64.sh
  fi
fi
section "All tests passed"
