#!/usr/bin/env bash
# Installs what the tests, the packaging check and the example need beyond what `pip install .`
# needs (a C++ compiler and the Python headers): GoogleTest from Debian with apt-get (only
# when missing), and Python packages into the project's own .venv, among them the PyPI
# oneTBB that the build links.
#
#   scripts/setup.sh                 the default environment, .venv, from $VANTREL_PYTHON
#                                    (default python3) with every package of requirements-dev.txt
#   scripts/setup.sh PYTHON VENV     another interpreter's environment with only the packages
#                                    that building and testing need (used by scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/host-packages.sh setup g++ libgtest-dev

if [ $# -eq 2 ]; then
  python_bin=$1 venv=$2
  # The build and test requirements, with the versions that requirements-dev.txt asks for.
  mapfile -t requirements < <(grep -E \
    '^(scikit-build-core|cmake|ninja|numpy|tbb-devel|pytest|hypothesis|threadpoolctl|mypy)\b' \
    requirements-dev.txt)
elif [ $# -eq 0 ]; then
  python_bin=${VANTREL_PYTHON:-python3} venv=.venv
  requirements=(-r requirements-dev.txt)
else
  echo "usage: scripts/setup.sh [PYTHON VENV]" >&2
  exit 2
fi

if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating $venv with $("$python_bin" --version)"
  "$python_bin" -m venv "$venv"
fi
stamp=$venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "${requirements[@]}"
  touch "$stamp"
fi
