"""Dense mode against the same projection loop searched by NumPy, FAISS and SciPy k-d trees.

In one process, on the same data (bench_dense.make_data: three overlapping Gaussian classes)
and, for the peers, the same start points, it times for each shape (n rows, d columns, m
start points):
  vantrel  vantrel.ridgewalk(..., sparse=False), the whole call;
  numpy    bench_dense's vectorised NumPy version (scores Q @ X.T - |X|^2/2, argmax);
  faiss    the same loop, each iteration's search done by one exact faiss.IndexFlatL2 per
           class (the nearest row is the nearest of the classes' nearest rows, the other row
           the nearest among the other classes);
  kdtree   the same loop with one scipy.spatial.cKDTree per class, query(workers=-1).
The peers share one loop and one set of start points; vantrel draws its own start points
from its seed in the same box. Every time includes the normalisation and the index builds.

It prints each time (the median of the repeats), vantrel's speed-up over every peer, the
fastest peer, the search path vantrel's engine took, the scores per second per core its
engine reached (the scores an exhaustive search makes for the engine's point searches, per
second of the engine run alone, from engine_split, divided by the cores; a tree search makes
far fewer, so there it is an equivalent rate) and, for the exhaustive path, the share of the
machine's single-precision peak that is (2 d flops per score), with the peak measured by
peak_flops.cpp. A peer whose run would take longer than --limit seconds, by its time on a
smaller shape, is left out and marked "skip".

Run:  python benchmarks/bench_peers.py [--quick] [--repeat K] [--limit SECONDS] [--n N,..] [--d D,..]
Needs faiss-cpu and scipy (benchmarks/requirements.txt). It prints figures only.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from bench_dense import (MAX_ITER, ROOT, SEED, build_engine_split, engine_split, make_data,
                         normalise, numpy_dense, step_points, vantrel_dense)


# --- the peers' loop ------------------------------------------------------------------------


def combine(dist: np.ndarray, rows: np.ndarray):
    """Per query, from each class's nearest squared distance and row (m x K): the nearest row,
    the nearest row of another class, and whether one exists."""
    m = len(dist)
    best_class = dist.argmin(axis=1)
    at = np.arange(m)
    best = rows[at, best_class]
    other = dist.copy()
    other[at, best_class] = np.inf
    second_class = other.argmin(axis=1)
    found = np.isfinite(other[at, second_class])
    return best, rows[at, second_class], found


class FaissSearch:
    def __init__(self, x: np.ndarray, classes: np.ndarray):
        import faiss

        self.groups = [np.flatnonzero(classes == c) for c in range(int(classes.max()) + 1)]
        self.indexes = []
        for group in self.groups:
            index = faiss.IndexFlatL2(x.shape[1])
            index.add(np.ascontiguousarray(x[group]))
            self.indexes.append(index)

    def __call__(self, q: np.ndarray):
        q = np.ascontiguousarray(q, dtype=np.float32)
        dist = np.empty((len(q), len(self.groups)), dtype=np.float32)
        rows = np.empty((len(q), len(self.groups)), dtype=np.int64)
        for c, (index, group) in enumerate(zip(self.indexes, self.groups)):
            d, i = index.search(q, 1)
            dist[:, c] = d[:, 0]
            rows[:, c] = group[i[:, 0]]
        return combine(dist, rows)


class KdTreeSearch:
    def __init__(self, x: np.ndarray, classes: np.ndarray):
        from scipy.spatial import cKDTree

        self.groups = [np.flatnonzero(classes == c) for c in range(int(classes.max()) + 1)]
        self.trees = [cKDTree(x[group]) for group in self.groups]

    def __call__(self, q: np.ndarray):
        dist = np.empty((len(q), len(self.groups)))
        rows = np.empty((len(q), len(self.groups)), dtype=np.int64)
        for c, (tree, group) in enumerate(zip(self.trees, self.groups)):
            d, i = tree.query(q, k=1, workers=-1)
            dist[:, c] = d
            rows[:, c] = group[i]
        return combine(dist, rows)


def peer_loop(x, points, scaled_tol, search, max_iter=MAX_ITER) -> int:
    """bench_dense.project_batch's iteration with the search replaced; moves the float32
    points in place. Returns the iterations run."""
    m = len(points)
    pairs = np.full((m, 2), -1, dtype=np.int64)
    converged = np.zeros(m, dtype=bool)
    for it in range(max_iter):
        idx = np.flatnonzero(~converged)
        q = points[idx]
        best, second, found = search(q)
        step_points(x, q, idx, best, second, found, points, pairs, converged, scaled_tol)
        if converged.all():
            return it + 1
    return max_iter


def peer_dense(kind: str, data: np.ndarray, y: np.ndarray, n_points: int, seed: int):
    x, classes, center, scale, scaled_tol = normalise(data, y)
    rng = np.random.default_rng(seed)
    points = rng.uniform(x.min(axis=0), x.max(axis=0), size=(n_points, x.shape[1]))
    points = points.astype(np.float32)
    search = FaissSearch(x, classes) if kind == "faiss" else KdTreeSearch(x, classes)
    peer_loop(x, points, scaled_tol, search)
    return points.astype(np.float64) * scale + center


# --- peak -----------------------------------------------------------------------------------


def measure_peak() -> dict | None:
    exe = ROOT / "build" / "bench" / "peak_flops"
    exe.parent.mkdir(parents=True, exist_ok=True)
    try:
        subprocess.run(["g++", "-std=c++20", "-O2", "-w", str(ROOT / "benchmarks" / "peak_flops.cpp"),
                        "-o", str(exe)], check=True, capture_output=True)
        return json.loads(subprocess.run([str(exe)], check=True, capture_output=True,
                                         text=True).stdout)
    except (subprocess.CalledProcessError, FileNotFoundError, ValueError) as error:
        print(f"peak not measured: {error}", file=sys.stderr)
        return None


# --- the run --------------------------------------------------------------------------------


def median_time(fn, repeats: int, single_run_limit: float) -> float:
    """Median over the repeats; one run only when a run takes longer than the limit."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
        if times[-1] > single_run_limit:
            break
    return statistics.median(times)


def estimate(done: dict, impl: str, n: int, d: int, m: int) -> float:
    """A run's time from the same implementation's largest smaller run at this d, assumed to
    grow with n x m (0 when nothing smaller has run)."""
    smaller = [(n2 * m2, t) for (i, n2, d2, m2), t in done.items()
               if i == impl and d2 == d and n2 <= n and m2 <= m]
    if not smaller:
        return 0.0
    size, t = max(smaller)
    return t * (n * m) / size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="n up to 10^5, d in {2, 32}")
    parser.add_argument("--repeat", type=int, default=3, help="runs per time (median)")
    parser.add_argument("--limit", type=float, default=60.0,
                        help="leave out a peer run expected to take longer (seconds)")
    parser.add_argument("--n", help="comma-separated row counts instead of the grid's")
    parser.add_argument("--d", help="comma-separated column counts instead of the grid's")
    args = parser.parse_args()

    ns = (10_000, 100_000) if args.quick else (10_000, 100_000, 1_000_000)
    ds = (2, 32) if args.quick else (2, 3, 8, 32, 128)
    if args.n:
        ns = tuple(int(v) for v in args.n.split(","))
    if args.d:
        ds = tuple(int(v) for v in args.d.split(","))
    shapes = [(n, d, m) for d in ds for n in ns for m in (256, 4096)]
    cores = os.cpu_count() or 1
    peak = measure_peak()
    exe = build_engine_split()
    impls = ["vantrel", "numpy", "faiss", "kdtree"]
    peers = impls[1:]

    print(f"cores: {cores}  max_iter={MAX_ITER} seed={SEED}  repeats={args.repeat} (median)  "
          f"load average at start: {os.getloadavg()[0]:.1f}")
    if peak:
        print(f"single-precision peak per core ({peak['isa']}): {peak['fma_gflops']:.1f} GFLOP/s "
              f"with fused multiply-adds, {peak['mul_add_gflops']:.1f} with separate multiplies "
              f"and adds; AVX2 FMA {peak['avx2_fma_gflops']:.1f}")
    print("times in ms; x peer = peer time / vantrel time; Gsc/s/core: engine scores per second "
          "per core (tree: equivalent exhaustive rate); %peak: 2 d flops per score against "
          "the FMA peak (exhaustive path only)")
    header = (f"{'n':>8} {'d':>4} {'m':>5} | " + " ".join(f"{i:>9}" for i in impls) + " | "
              + " ".join(f"{'x ' + p:>8}" for p in peers) + f" | {'fastest':>7} | "
              f"{'path':>5} {'Gsc/s/core':>10} {'%peak':>6}")
    print(header)
    print("-" * len(header))
    # Imports, thread pools and first-call costs stay out of the timed runs.
    small, small_y = make_data(300, 2)
    vantrel_dense(small, small_y, 16, SEED)
    numpy_dense(small, small_y, 16, SEED)
    peer_dense("faiss", small, small_y, 16, SEED)
    peer_dense("kdtree", small, small_y, 16, SEED)
    done: dict = {}
    for n, d, m in shapes:
        data, y = make_data(n, d)
        vantrel_dense(data[:50], y[:50], 4, SEED)  # load the module, warm the pool
        times = {}
        for impl in impls:
            if impl != "vantrel" and estimate(done, impl, n, d, m) > args.limit:
                continue
            run = {
                "vantrel": lambda: vantrel_dense(data, y, m, SEED),
                "numpy": lambda: numpy_dense(data, y, m, SEED),
                "faiss": lambda: peer_dense("faiss", data, y, m, SEED),
                "kdtree": lambda: peer_dense("kdtree", data, y, m, SEED),
            }[impl]
            times[impl] = median_time(run, args.repeat, single_run_limit=args.limit / 4)
            done[(impl, n, d, m)] = times[impl]
        split = engine_split(exe, data, y, m, args.repeat)
        t_v = times["vantrel"]
        cells = " ".join(f"{times[i] * 1e3:9.1f}" if i in times else f"{'skip':>9}" for i in impls)
        ratios = " ".join(f"{times[p] / t_v:8.1f}" if p in times else f"{'-':>8}" for p in peers)
        ran = [p for p in peers if p in times]
        fastest = min(ran, key=lambda p: times[p]) if ran else "-"
        if split:
            rate = split["scores"] / split["total"] / cores
            share = (f"{100 * rate * 2 * d / (peak['fma_gflops'] * 1e9):5.0f}%"
                     if peak and split["path"] == "fused" else f"{'-':>6}")
            eng = f"{split['path']:>5} {rate / 1e9:10.2f} {share}"
        else:
            eng = f"{'-':>5} {'-':>10} {'-':>6}"
        print(f"{n:8d} {d:4d} {m:5d} | {cells} | {ratios} | {fastest:>7} | {eng}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    main()
