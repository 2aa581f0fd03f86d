#!/usr/bin/env bash
# The main job: installs everything, builds the module and samples the decision boundary of
# iris, digits and a generated dataset, printing what it found and writing docs/iris_boundary.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation .
mkdir -p docs
.venv/bin/python examples/boundary_tour.py --output docs/iris_boundary.png "$@"
