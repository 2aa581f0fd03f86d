#!/usr/bin/env bash
# Builds the C++ core and its tests with Debian's clang++ 16 and libc++ (warnings are errors) and
# runs them: the toolchain nearest to macOS's on this machine. oneTBB from PyPI is built
# against libstdc++, so this build runs on the module's own thread pool; GoogleTest is built from Debian's
# sources against libc++. Installs what it needs with apt-get when missing.
#
#   scripts/clang-libcxx.sh [CTEST ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian 12's default clang (14) ships a libc++ without <source_location>: LLVM 16.
scripts/host-packages.sh clang-libcxx clang-16 libc++-16-dev libc++abi-16-dev googletest cmake \
  ninja-build

build=build/test/clang-libcxx
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -Werror" -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++" \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF -DVANTREL_THREADS=own \
  -DVANTREL_GTEST_SOURCE=/usr/src/googletest >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
