"""Peak memory of a call, measured in a fresh process: the single-precision copy of the data,
the result and 64 MiB at most, on wide rows and on many rows."""

import os
import subprocess
import sys
import textwrap

import pytest

MIB = 1 << 20

CHILD = textwrap.dedent("""
    import os, sys, warnings
    # Under emulation (the arm64 leg's qemu-user) the emulator keeps buffers of translated
    # code per thread, some 1 MiB each, which count as the process's memory but are not the
    # module's: there the call runs on two of the cores (the module's own threads follow the
    # affinity), so that the budget measures the module; native legs use every core.
    if os.environ.get("VANTREL_EMULATED") == "1":
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import numpy as np
    import vantrel

    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    n, d, sparse, n_points = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
    rng = np.random.default_rng(0)
    data = rng.normal(size=(n, d)).astype(np.float32)
    y = rng.integers(0, 3, n)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from the current resident memory
    before = status_kib("VmRSS")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        points = vantrel.ridgewalk(data, y, n_points=n_points, max_iter=3, sparse=sparse,
                                   seed=1, batch_size=n_points, max_batches=1)
    print((status_kib("VmHWM") - before) * 1024)
""")


def added_peak(n, d, sparse, n_points):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(d), str(int(sparse)),
                          str(n_points)], check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1])


def budget(n, d, n_points):
    result = 56 + 8 * n_points + n_points * (56 + 8 * d + 24 * d)  # lists and float objects
    return n * d * 4 + result + 64 * MIB


@pytest.mark.parametrize("n, d, sparse, n_points", [
    pytest.param(4, 1_000_000, False, 1, id="4-rows-of-1e6-columns"),
    pytest.param(4_194_304, 2, True, 64, id="4194304x2-sparse"),
    # The largest size the budget covers, by the trees (narrow, and wide with their wider
    # leaves) and by the scan; the slowest cases here, a few seconds each.
    pytest.param(10_000_000, 2, False, 16, id="1e7x2-dense"),
    pytest.param(10_000_000, 8, False, 16, id="1e7x8-dense"),
    pytest.param(10_000_000, 9, False, 16, id="1e7x9-dense"),
    # Scanned rows put in class order where they are: a copy in that order would not fit.
    pytest.param(600_000, 32, False, 16, id="6e5x32-dense"),
    # Rows rounded to bytes for a prescreen, where the processor has one: as many as the
    # budget holds beside the rows.
    pytest.param(100_000, 768, False, 16, id="1e5x768-dense"),
    # The band where the trees' copy of the rows, their half norms and their nodes stop
    # fitting beside the rows, at each width: a row more or less, a column more or less.
    pytest.param(1_000_000, 8, False, 16, id="1e6x8-dense"),
    pytest.param(2_000_000, 4, False, 16, id="2e6x4-dense"),
    pytest.param(2_000_000, 6, False, 16, id="2e6x6-dense"),
    pytest.param(2_000_000, 8, False, 16, id="2e6x8-dense"),
    pytest.param(2_097_152, 8, False, 16, id="2097152x8-dense"),
    pytest.param(2_097_153, 8, False, 16, id="2097153x8-dense"),
    pytest.param(2_500_000, 8, False, 16, id="2.5e6x8-dense"),
    pytest.param(4_000_000, 9, False, 16, id="4e6x9-dense"),
])
def test_peak_memory_within_budget(n, d, sparse, n_points):
    try:
        open("/proc/self/clear_refs", "w").close()
    except OSError:
        pytest.skip("the peak resident memory cannot be reset here")
    added = added_peak(n, d, sparse, n_points)
    assert added <= budget(n, d, n_points), (added / MIB, budget(n, d, n_points) / MIB)


COMPLEXITY_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from vantrel_explore import complexity

    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    n, d, classes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(0)
    y = rng.integers(0, classes, n)
    data = rng.normal(size=(n, d)).astype(np.float32)
    data += y[:, None].astype(np.float32)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    complexity(data, y)
    print((status_kib("VmHWM") - before) * 1024)
""")


@pytest.mark.skipif(os.environ.get("VANTREL_EMULATED") == "1",
                    reason="minutes a shape under emulation; the native legs measure the same code")
@pytest.mark.parametrize("n, d, classes", [
    # The trees over rows put in their order in place: with their half norms, with larger
    # leaves, and without half norms where even those would not fit.
    pytest.param(1_000_000, 8, 2, id="1e6x8"),
    pytest.param(4_000_000, 4, 3, id="4e6x4"),
    pytest.param(8_000_000, 2, 2, id="8e6x2"),
    # The scan over rows put in class order in place, at many columns.
    pytest.param(8_000, 2_500, 2, id="8e3x2500"),
    # The scan with its rows rounded to bytes for a prescreen, where the processor has one.
    pytest.param(30_000, 1_000, 2, id="3e4x1000"),
])
def test_complexity_peak_memory_within_budget(n, d, classes):
    try:
        open("/proc/self/clear_refs", "w").close()
    except OSError:
        pytest.skip("the peak resident memory cannot be reset here")
    out = subprocess.run([sys.executable, "-c", COMPLEXITY_CHILD, str(n), str(d), str(classes)],
                         check=True, capture_output=True, text=True).stdout
    added = int(out.split()[-1])
    # The neighbours' five columns (33 bytes a row) are the result the call works from.
    allowed = n * d * 4 + n * 33 + 64 * MIB
    assert added <= allowed, (added / MIB, allowed / MIB)
