#!/usr/bin/env bash
# The main job: installs everything, builds the module and samples the decision boundary of
# iris, digits and a generated dataset, printing what it found and writing the iris picture to
# build/example/iris_boundary.png (ignored by git, so a clone stays clean).
#
#   scripts/run-example.sh [ARGS]    ARGS go to examples/boundary_tour.py
#
# The README's picture is this job's picture, written in its place instead:
#
#   scripts/run-example.sh --output docs/iris_boundary.png
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation .
mkdir -p build/example
# A later --output among ARGS takes the place of this one.
.venv/bin/python examples/boundary_tour.py --output build/example/iris_boundary.png "$@"
