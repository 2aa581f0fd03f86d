#!/usr/bin/env bash
# Runs every test: the C++ core tests (CTest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

echo "== C++ core tests"
cmake -S . -B build/core-tests -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/core-tests -j "$jobs"
ctest --test-dir build/core-tests --output-on-failure -j "$jobs"

echo "== Python tests ($(.venv/bin/python --version))"
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python -m pytest -q tests/python
