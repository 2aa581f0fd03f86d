"""Dense mode against a plain vectorised NumPy version of the same algorithm.

For each shape (n rows, d columns, n_points start points) it prints, side by side on the same
data: the time of vantrel.ridgewalk(..., sparse=False) and of the NumPy version, their ratio,
the iterations each ran, the engine's own time, the search path it took and the scores per
second it reached (from engine_split, a small C++ program linked against the core that times
the engine run alone and counts the scores an exhaustive search would make for its point
searches), and the peak resident memory each call adds, measured in a fresh subprocess per
implementation.

Run:  python benchmarks/bench_dense.py [--quick]
It prints figures only; it checks nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BLOCK_ELEMENTS = 1 << 23
MAX_ITER = 100
TOL = 1e-6
SEED = 12345
MIB = 1 << 20


# --- data ---------------------------------------------------------------------------------


def usable_cores() -> int:
    """The cores this process may run on (under `taskset -c 0,1`, two), which every threaded
    search here is given: os.cpu_count() counts the machine's, whatever the affinity."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this system
        return os.cpu_count() or 1


def make_data(n: int, d: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Three overlapping Gaussian classes, float64, labels in random order."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(3, d)) * 1.5
    y = rng.integers(0, 3, n)
    return centers[y] + rng.normal(size=(n, d)), y


def normalise(data: np.ndarray, y: np.ndarray):
    """vantrel's preparation: midrange centre, one common scale, float32, class indices by
    first appearance, tolerance in normalised units."""
    lo, hi = data.min(axis=0), data.max(axis=0)
    center = 0.5 * lo + 0.5 * hi
    scale = float((hi - lo).max())
    points = ((data - center) / scale).astype(np.float32)
    _, first, inverse = np.unique(y, return_index=True, return_inverse=True)
    rank = np.argsort(np.argsort(first))
    classes = rank[inverse].astype(np.uint64)
    scaled_tol = np.float32((np.sqrt(TOL) / scale) ** 2)
    return points, classes, center, scale, scaled_tol


# --- the NumPy version ----------------------------------------------------------------------


def step_points(x, q, idx, best, second, found, points, pairs, converged, scaled_tol):
    """One projection step for the points idx (their values q), given each one's nearest row
    and nearest row of another class: moves them in place onto the bisector of that pair and
    updates their pairs and converged flags."""
    lo, hi = np.minimum(best, second), np.maximum(best, second)
    same = found & (lo == pairs[idx, 0]) & (hi == pairs[idx, 1])
    move = found & ~same
    u = x[best[move]].astype(np.float64)
    delta = x[second[move]].astype(np.float64) - u
    mid = u + 0.5 * delta
    old = q[move].astype(np.float64)
    num = ((old - mid) * delta).sum(axis=1)
    den = (delta * delta).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        lam = num / den
        moved = (den * (lam * lam)).astype(np.float32)
        new = (old - delta * lam[:, None]).astype(np.float32)
    coincide = den == 0
    moved[coincide] = np.inf
    new[coincide] = q[move][coincide]
    points[idx[move]] = new
    pairs[idx] = np.where(found[:, None], np.stack([lo, hi], axis=1), -1)
    now = same.copy()
    now[move] = moved <= scaled_tol
    converged[idx] = now


def project_batch(x, classes, half, points, scaled_tol, max_iter=MAX_ITER):
    """The projection iteration in plain vectorised NumPy: moves the float32 start points (in
    place) onto the boundary. Returns (pairs as (lo, hi) rows or -1, converged flags,
    iterations run)."""
    m, n = len(points), len(x)
    classes = classes.astype(np.int64)
    pairs = np.full((m, 2), -1, dtype=np.int64)
    converged = np.zeros(m, dtype=bool)
    iterations = max_iter
    per_block = max(1, BLOCK_ELEMENTS // n)  # the same bound on scores held at once
    for it in range(max_iter):
        active = np.flatnonzero(~converged)
        for a in range(0, len(active), per_block):
            idx = active[a : a + per_block]
            q = points[idx]
            scores = q @ x.T
            scores -= half
            best = scores.argmax(axis=1)  # first maximum: ties to the lower row
            scores[classes[None, :] == classes[best][:, None]] = -np.inf
            second = scores.argmax(axis=1)
            found = scores[np.arange(len(idx)), second] > -np.inf
            step_points(x, q, idx, best, second, found, points, pairs, converged, scaled_tol)
        if converged.all():
            iterations = it + 1
            break
    return pairs, converged, iterations


def numpy_dense(data: np.ndarray, y: np.ndarray, n_points: int, seed: int):
    """The dense algorithm in plain vectorised NumPy. Returns (points, iterations run)."""
    x, classes, center, scale, scaled_tol = normalise(data, y)
    n, d = x.shape
    half = 0.5 * np.einsum("ij,ij->i", x, x)
    rng = np.random.default_rng(seed)
    points = rng.uniform(x.min(axis=0), x.max(axis=0), size=(n_points, d)).astype(np.float32)
    _, _, iterations = project_batch(x, classes, half, points, scaled_tol)
    return points.astype(np.float64) * scale + center, iterations


def vantrel_dense(data: np.ndarray, y: np.ndarray, n_points: int, seed: int):
    import vantrel

    return vantrel.ridgewalk(data, y, n_points=n_points, sparse=False, seed=seed)


# --- engine split ---------------------------------------------------------------------------


def tbb_link(build: Path) -> list[str]:
    """The linker arguments for the oneTBB that the core was configured with: the library
    file CMake found (PyPI's, in the environment), with its folder on the run path, else the
    system's -ltbb."""
    cache = build / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.exists() else []:
        if line.startswith("_tbb_release_lib:FILEPATH="):
            lib = Path(line.split("=", 1)[1])
            if lib.exists():
                return [str(lib), f"-Wl,-rpath,{lib.parent}"]
    return ["-ltbb"]


def build_engine_split() -> Path | None:
    """Builds the core (Release) and engine_split under build/bench; None if that fails."""
    build = ROOT / "build" / "bench"
    exe = build / "engine_split"
    source = ROOT / "benchmarks" / "engine_split.cpp"
    include = Path(sys.prefix) / "include"
    try:
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DVANTREL_BUILD_TESTS=OFF", "-DVANTREL_BUILD_PYTHON=OFF",
             f"-DPython_EXECUTABLE={sys.executable}"],
            check=True, capture_output=True)
        # The core is one static library per floor; the top one's build makes them all, and
        # they link each before the floors it uses.
        subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "vantrel_floor_sampling"],
                       check=True, capture_output=True)
        floors = [str(build / f"libvantrel_floor_{floor}.a")
                  for floor in ("sampling", "projection", "preparation", "search", "core")]
        subprocess.run(
            ["g++", "-std=c++20", "-O2", f"-I{ROOT / 'src'}", f"-I{include}", str(source),
             *floors, *tbb_link(build), "-o", str(exe)],
            check=True, capture_output=True)
    except (subprocess.CalledProcessError, FileNotFoundError) as error:
        stderr = getattr(error, "stderr", b"") or b""
        print(f"engine_split not built: {error}\n{stderr.decode(errors='replace')[-2000:]}",
              file=sys.stderr)
        return None
    return exe


def engine_split(exe: Path | None, data, y, n_points: int, repeats: int,
                 path: str | None = None) -> dict | None:
    if exe is None:
        return None
    x, classes, _, _, scaled_tol = normalise(data, y)
    n, d = x.shape
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(struct.pack("<6Q", n, d, n_points, MAX_ITER, SEED, 1))
        f.write(struct.pack("<f", scaled_tol))
        f.write(np.ascontiguousarray(x).tobytes())
        f.write(np.ascontiguousarray(classes.astype(np.uint32)).tobytes())
        name = f.name
    try:
        # --owned: the search gets its own copy of the rows, as in a call, and arranges them
        # as a call's search does.
        out = subprocess.run([str(exe), name, str(repeats), "--owned", "1",
                              *(["--path", path] if path else [])],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(name)
    return json.loads(out)


# --- memory ---------------------------------------------------------------------------------


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def added_by(call) -> int:
    """The peak resident memory, in bytes, that call() adds to this process."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak (VmHWM) to the current RSS
        before = _status_kib("VmRSS")
        result = call()
        peak = _status_kib("VmHWM")
    except OSError:  # no clear_refs: the lifetime peak, which may predate the call
        before = _status_kib("VmRSS")
        result = call()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del result
    return max(0, peak - before) * 1024


def child_bytes(script: str, impl: str, *args) -> int | None:
    """Runs `script --memory-child impl args...` in a fresh process; the bytes it printed."""
    try:
        out = subprocess.run(
            [sys.executable, script, "--memory-child", impl, *map(str, args)],
            check=True, capture_output=True, text=True).stdout
        return int(out.split()[-1])
    except (subprocess.CalledProcessError, ValueError, IndexError) as error:
        print(f"memory of {impl} not measured: {error}", file=sys.stderr)
        return None


def memory_child(impl: str, n: int, d: int, n_points: int) -> None:
    """Runs one call in this fresh process and prints the peak RSS it added, in bytes."""
    data, y = make_data(n, d)
    if impl == "vantrel":
        import vantrel  # noqa: F401  (loaded before the baseline)
    run = vantrel_dense if impl == "vantrel" else numpy_dense
    print(added_by(lambda: run(data, y, n_points, SEED)))


def added_peak(impl: str, n: int, d: int, n_points: int) -> int | None:
    return child_bytes(__file__, impl, n, d, n_points)


def result_bytes(n_points: int, d: int) -> int:
    """The returned list of lists of floats: list headers, item pointers and float objects."""
    return 56 + 8 * n_points + n_points * (56 + 8 * d + 24 * d)


# --- the run --------------------------------------------------------------------------------


def timed(fn, repeats: int) -> tuple[float, object]:
    best, out = float("inf"), None
    for _ in range(repeats):
        out = None  # the last result is freed before the clock starts, not inside the run
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def target(d: int) -> float:
    return 10.0 if d <= 8 else 4.0 if d <= 32 else 1.5


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small subset of the shapes")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        impl, n, d, m = args.memory_child
        memory_child(impl, int(n), int(d), int(m))
        return

    if args.quick:
        shapes = [(n, d, m) for n in (1000, 10000) for d in (2, 32) for m in (256, 4096)]
    else:
        shapes = [(n, d, m) for n in (1000, 10000, 100000) for d in (2, 8, 32, 128)
                  for m in (256, 4096)]
    exe = build_engine_split()
    print(f"cores: {usable_cores()}  max_iter={MAX_ITER} tol={TOL} seed={SEED}")
    print("times in ms; memory in MiB added to peak RSS; budget = float32 data + result + 64 MiB")
    print("engine: the engine run alone; path: its search; Gsc/s: scores an exhaustive search "
          "would make for its point searches, per second of the engine run")
    header = (f"{'n':>7} {'d':>4} {'pts':>5} | {'vantrel':>9} {'numpy':>9} {'ratio':>6} "
              f"{'goal':>5} | {'it np':>5} {'it eng':>6} | {'engine':>8} {'path':>6} "
              f"{'Gsc/s':>7} | {'mem v':>7} {'mem np':>7} {'budget':>7}")
    print(header)
    print("-" * len(header))
    for n, d, m in shapes:
        data, y = make_data(n, d)
        vantrel_dense(data[:50], y[:50], 4, SEED)  # load the module and warm the pool
        repeats = 3 if n * d * m <= 10_000 * 8 * 4096 else 1
        t_v, _ = timed(lambda: vantrel_dense(data, y, m, SEED), repeats)
        t_np, (_, it_np) = timed(lambda: numpy_dense(data, y, m, SEED), repeats)
        split = engine_split(exe, data, y, m, repeats)
        mem_v = added_peak("vantrel", n, d, m)
        mem_np = added_peak("numpy", n, d, m)
        budget = (n * d * 4 + result_bytes(m, d)) / MIB + 64
        ratio = t_np / t_v

        def mib(value):
            return f"{value / MIB:7.1f}" if value is not None else f"{'-':>7}"

        if split:
            eng = (f"{split['total'] * 1e3:8.1f} {split['path']:>6} "
                   f"{split['scores'] / split['total'] / 1e9:7.2f}")
            it_eng = split["iterations"]
        else:
            eng, it_eng = f"{'-':>8} {'-':>6} {'-':>7}", "-"
        flag = "" if ratio >= target(d) else "  < goal"
        if mem_v is not None and mem_v / MIB > budget:
            flag += "  memory over budget"
        print(f"{n:7d} {d:4d} {m:5d} | {t_v * 1e3:9.1f} {t_np * 1e3:9.1f} {ratio:6.1f} "
              f"{target(d):5.1f} | {it_np:5d} {it_eng:>6} | {eng} | {mib(mem_v)} {mib(mem_np)} "
              f"{budget:7.1f}{flag}", flush=True)


if __name__ == "__main__":
    if shutil.which("cmake") is None:
        os.environ["PATH"] = str(Path(sys.executable).parent) + os.pathsep + os.environ["PATH"]
    main()
