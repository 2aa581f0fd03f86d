"""The installed stub package gives type checkers the signature of ridgewalk."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    import numpy as np
    import vantrel

    data = np.zeros((4, 2), dtype=np.float32)
    points: list[list[float]] = vantrel.ridgewalk(data, [0, 1, 0, 1])
    more = vantrel.ridgewalk(data.astype(np.float64), np.array([0, 1, 0, 1]), 10, 50, 1e-4,
                             False, True, 3, batch_size=8, max_batches=2)
    first: float = more[0][0]
    vantrel.ridgewalk(data, range(4), tol=0, sparse=np.bool_(True), seed=None)
"""

# Each line misuses the function in one way; every one must be reported.
BAD = [
    "vantrel.ridgewalk(data)",
    "vantrel.ridgewalk(data, 'abcd')",
    "vantrel.ridgewalk(data, [0, 1], n_points=5.0)",
    "vantrel.ridgewalk(data, [0, 1], sparse='yes')",
    "vantrel.ridgewalk(data, [0, 1], 1, 2, 3.0, True, True, None, 256)",
    "vantrel.ridgewalk(data, [0, 1], batchsize=8)",
    "text: str = vantrel.ridgewalk(data, [0, 1])",
]


def run_mypy(tmp_path, source):
    path = tmp_path / "snippet.py"
    path.write_text(textwrap.dedent(source))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(path)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    return proc.returncode, proc.stdout + proc.stderr


def test_correct_use_type_checks(tmp_path):
    code, out = run_mypy(tmp_path, GOOD)
    assert code == 0, out


def test_every_misuse_is_reported(tmp_path):
    header = "import numpy as np\nimport vantrel\ndata = np.zeros((4, 2))\n"
    body = "\n".join(BAD)
    code, out = run_mypy(tmp_path, header + body + "\n")
    assert code == 1, out
    first_bad_line = header.count("\n") + 1
    reported = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    assert reported == set(range(first_bad_line, first_bad_line + len(BAD))), out
