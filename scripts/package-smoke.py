"""Smoke test of an installed vantrel: samples a small dataset in both modes and checks that
the module runs on its own copies of OpenBLAS and oneTBB, from the vantrel.libs folder beside
it, whether a source build put them there or auditwheel did. Run from outside the source tree.
"""

import pathlib
import re
import sys

import numpy as np
import vantrel

rng = np.random.default_rng(1)
data = rng.normal(size=(2000, 3))
y = (data[:, 0] * data[:, 1] > 0).astype(int)
sparse = vantrel.ridgewalk(data, y, n_points=40, seed=2)
dense = vantrel.ridgewalk(data.astype(np.float32), y, n_points=100, sparse=False, seed=2)
assert len(sparse) == 40 and len(dense) == 100, (len(sparse), len(dense))
assert all(len(point) == 3 for point in sparse + dense)

# The module's OpenBLAS and oneTBB (NumPy's OpenBLAS is libscipy_openblas64_): each loaded,
# and only from the module's own folder.
own = pathlib.Path(vantrel.__file__).with_name("vantrel.libs")
loaded = {pathlib.Path(line.split()[-1]) for line in open("/proc/self/maps")
          if line.split()[-1].startswith("/")}
for pattern in (r"libscipy_openblas(-\w+)?\.so", r"libtbb(-\w+)?\.so\.12"):
    paths = [path for path in loaded if re.fullmatch(pattern, path.name)]
    assert paths and all(path.parent == own for path in paths), (pattern, sorted(loaded))
print(f"{sys.version.split()[0]}: {len(sparse)} sparse and {len(dense)} dense points;",
      "libraries:", ", ".join(sorted(path.name for path in loaded if path.parent == own)))
