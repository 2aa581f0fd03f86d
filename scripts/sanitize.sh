#!/usr/bin/env bash
# Builds the C++ core tests with sanitizers and runs them:
#   scripts/sanitize.sh thread              ThreadSanitizer
#   scripts/sanitize.sh address,undefined   AddressSanitizer and UndefinedBehaviorSanitizer
# Under ThreadSanitizer the work runs on the project's own thread pool, which the sanitizer
# can follow, instead of the (uninstrumented) oneTBB pool; see VANTREL_THREADS in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh thread|address,undefined}
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
dir=build/sanitize-${kind//,/-}
cmake -S . -B "$dir" -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DVANTREL_SANITIZE="$kind" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1 strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)"
