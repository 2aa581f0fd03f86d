"""Smoke test of an installed vantrel: samples a small dataset in both modes and checks that
the module runs on its own copy of oneTBB, from the vantrel.libs folder beside it, whether a
source build put it there or auditwheel did, and that it loads no BLAS library of any kind
(NumPy's own BLAS is loaded before the module and left out). Run from outside the source tree.

On processors for which PyPI has no oneTBB (all but x86-64) the module uses its own thread
pool and must load no oneTBB at all; `--threads own` or `--threads tbb` states the
expectation instead.
"""

import argparse
import pathlib
import platform
import re
import sys

import numpy as np


def mapped_files() -> set[pathlib.Path]:
    return {pathlib.Path(line.split()[-1]) for line in open("/proc/self/maps")
            if line.split()[-1].startswith("/")}


parser = argparse.ArgumentParser()
parser.add_argument("--threads", choices=("tbb", "own"),
                    default="tbb" if platform.machine() in ("x86_64", "AMD64") else "own")
threads = parser.parse_args().threads

np.dot(np.ones((4, 4)), np.ones((4, 4)))  # NumPy loads its BLAS lazily in some builds
before = mapped_files()
import vantrel  # noqa: E402  (after the baseline)

rng = np.random.default_rng(1)
data = rng.normal(size=(2000, 3))
y = (data[:, 0] * data[:, 1] > 0).astype(int)
sparse = vantrel.ridgewalk(data, y, n_points=40, seed=2)
dense = vantrel.ridgewalk(data.astype(np.float32), y, n_points=100, sparse=False, seed=2)
assert len(sparse) == 40 and len(dense) == 100, (len(sparse), len(dense))
assert all(len(point) == 3 for point in sparse + dense)

own = pathlib.Path(vantrel.__file__).with_name("vantrel.libs")
loaded = mapped_files()
tbb = [path for path in loaded if re.fullmatch(r"libtbb(-\w+)?\.so\.12", path.name)]
if threads == "tbb":
    assert tbb and all(path.parent == own for path in tbb), sorted(loaded)
else:
    assert not tbb, tbb
added_blas = [path for path in loaded - before if re.search(r"blas|lapack|mkl", path.name)]
assert not added_blas, added_blas
print(f"{sys.version.split()[0]} on {platform.machine()}: {len(sparse)} sparse and",
      f"{len(dense)} dense points; thread pool: {threads}; libraries:",
      ", ".join(sorted(path.name for path in loaded if path.parent == own)) or "none")

# The private extension of vantrel_dask loads beside it and uses the same oneTBB copy.
from vantrel_dask import _shard  # noqa: E402

assert _shard.ANSWER_BYTES == 40
tbb_after = [path for path in mapped_files() if re.fullmatch(r"libtbb(-\w+)?\.so\.12", path.name)]
assert sorted(tbb_after) == sorted(tbb), (tbb_after, tbb)
print("vantrel_dask._shard loads:", pathlib.Path(_shard.__file__).name)

# vantrel_explore's extension loads beside them, with the same oneTBB copy, and gives
# ridgewalk's points.
from vantrel_explore import boundary  # noqa: E402
from vantrel_explore import _explore  # noqa: E402

rows = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
found = boundary(rows, [0, 1, 0, 1], n_points=3, sparse=False, seed=1)
assert found.points.tolist() == vantrel.ridgewalk(rows, [0, 1, 0, 1], n_points=3, sparse=False, seed=1)
tbb_explore = [path for path in mapped_files() if re.fullmatch(r"libtbb(-\w+)?\.so\.12", path.name)]
assert sorted(tbb_explore) == sorted(tbb), (tbb_explore, tbb)
print("vantrel_explore._explore loads:", pathlib.Path(_explore.__file__).name)
