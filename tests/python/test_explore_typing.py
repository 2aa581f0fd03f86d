"""vantrel_explore is typed: mypy --strict accepts correct use and reports each misuse."""

import pytest

from test_typing import run_mypy

pytest.importorskip("mypy")

GOOD = """
    import numpy as np
    import numpy.typing as npt
    from vantrel_explore import Boundary, Complexity, Neighbours, boundary, complexity
    from vantrel_explore import neighbours, project

    data = np.zeros((4, 2), dtype=np.float32)
    found: Boundary = boundary(data, [0, 1, 0, 1], 10, 50, 1e-4, False, True, 3, batch_size=8,
                               max_batches=2, progress=None)
    points: npt.NDArray[np.float64] = found.points
    pairs: npt.NDArray[np.int64] = found.pairs
    flags: npt.NDArray[np.bool_] = found.converged
    steps: npt.NDArray[np.int32] = found.iterations
    batches: int | None = found.batches
    count: int = len(found)

    def show(done: int, total: int) -> None:
        print(done, total)

    moved = project(data.astype(np.float64), np.array([0, 1, 0, 1]), data[:1], max_iter=5,
                    tol=0, parallel=np.bool_(True), movable=[True, False], progress=show)
    again = project(data, range(4), data, movable=np.array([True, True]), progress=True)
    far: npt.NDArray[np.float64] = moved.distances

    near: Neighbours = neighbours(data, [0, 1, 0, 1], False, progress=show)
    rows: npt.NDArray[np.int64] = near.same
    other: npt.NDArray[np.int64] = near.other
    gaps: npt.NDArray[np.float64] = near.other_distance
    measures: Complexity = complexity(data.astype(np.float64), np.array([0, 1, 0, 1]),
                                      progress=True)
    n2: float = measures.n2
    per_class: npt.NDArray[np.float64] = measures.n3_per_class
"""

# Each line misuses the package in one way; every one must be reported.
BAD = [
    "boundary(data)",
    "boundary(data, 'abcd')",
    "boundary(data, [0, 1], n_points=5.0)",
    "boundary(data, [0, 1], progress='yes')",
    "boundary(data, [0, 1], 1, 2, 3.0, True, True, None, 256)",
    "project(data, [0, 1])",
    "project(data, [0, 1], data, movable=3)",
    "project(data, [0, 1], data, 1, 2.0, True, [True])",
    "text: str = boundary(data, [0, 1]).points",
    "boundary(data, [0, 1]).batches + 1",
    "neighbours(data)",
    "neighbours(data, [0, 1], progress=2)",
    "complexity(data, 'ab')",
    "text2: str = complexity(data, [0, 1]).n2",
]

def test_correct_use_type_checks(tmp_path):
    code, out = run_mypy(tmp_path, GOOD)
    assert code == 0, out

def test_every_misuse_is_reported(tmp_path):
    header = "import numpy as np\nfrom vantrel_explore import boundary, complexity, neighbours, project\ndata = np.zeros((4, 2))\n"
    code, out = run_mypy(tmp_path, header + "\n".join(BAD) + "\n")
    assert code == 1, out
    first_bad_line = header.count("\n") + 1
    reported = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    assert reported == set(range(first_bad_line, first_bad_line + len(BAD))), out
