#!/usr/bin/env bash
# Builds the C++ core and its tests for aarch64 Linux with Debian's cross toolchain and runs
# them under qemu-user: every kernel variant of an aarch64 build (portable and NEON) checked on
# this machine, results compared with the same committed table as on x86-64. Without oneTBB
# (PyPI has no aarch64 build): the module's own thread pool, as on aarch64 machines. GoogleTest is built from Debian's sources
# with the cross compiler. Installs what it needs with apt-get when missing.
#
#   scripts/cross-aarch64.sh [CTEST ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/host-packages.sh cross-aarch64 g++-aarch64-linux-gnu qemu-user googletest cmake ninja-build

export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
build=build/cross/aarch64
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF -DVANTREL_THREADS=own \
  -DVANTREL_GTEST_SOURCE=/usr/src/googletest -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "cross-aarch64: test programs for $(file -b "$build/test_search" | cut -d, -f2 | sed "s/^ //")"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
