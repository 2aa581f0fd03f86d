#!/usr/bin/env bash
# Writes tests/cpp/sampling/expected_results.inc anew from this machine's results: after a
# change that is meant to change results, run it (on x86-64), check the diff and commit it.
# The C++ tests then hold every machine and every kernel variant to the new table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
build=build/test/core
cmake -S . -B "$build" -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$(nproc)" --target test_expected_results
table=$PWD/tests/cpp/sampling/expected_results.inc
VANTREL_WRITE_EXPECTED=$table "$build/test_expected_results"
cmake --build "$build" -j "$(nproc)" --target test_expected_results
"$build/test_expected_results"
git --no-pager diff --stat -- "$table"
