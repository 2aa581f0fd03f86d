#!/usr/bin/env bash
# Builds the sdist and the wheel with `python -m build`, checks that the wheel holds only the
# module and its stubs, installs the sdist into a fresh virtual environment (a full build from
# source) and runs an import smoke test there.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m build --outdir "$work/dist" . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
wheel=$(ls "$work"/dist/*.whl)
sdist=$(ls "$work"/dist/*.tar.gz)

"$python" - "$wheel" <<'PY'
import re, sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
allowed = re.compile(r"vantrel\.[\w.-]+\.so|vantrel-stubs/__init__\.pyi|vantrel-[\d.]+\.dist-info/.+")
extra = [n for n in names if not allowed.fullmatch(n)]
assert not extra, f"unexpected files in the wheel: {extra}"
assert any(n.endswith(".so") for n in names) and "vantrel-stubs/__init__.pyi" in names, names
print("wheel contents:", ", ".join(sorted(names)))
PY

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$sdist"
(cd "$work" && "$work/venv/bin/python" - <<'PY'
import numpy as np
import vantrel
data = np.array([[0.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
points = vantrel.ridgewalk(data, [0, 1, 0], n_points=3, sparse=False, seed=1)
assert len(points) == 3 and all(len(p) == 2 for p in points)
print("sdist install smoke test passed:", vantrel.__all__, len(points), "points")
PY
)
