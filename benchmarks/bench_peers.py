"""Dense mode against the same projection loop searched by NumPy, FAISS, three k-d trees and
scikit-learn.

In one process, on the same data (bench_dense.make_data: three overlapping Gaussian classes)
and, for the peers, the same start points, it times for each shape (n rows, d columns, m
start points):
  vantrel   vantrel.ridgewalk(..., sparse=False), the whole call;
  numpy     bench_dense's vectorised NumPy version (scores Q @ X.T - |X|^2/2, argmax);
and the same loop with each iteration's search done per class (the nearest row is the
nearest of the classes' nearest rows, the other row the nearest among the other classes) by
  faiss     one exact faiss.IndexFlatL2 per class;
  kdtree    one scipy.spatial.cKDTree per class, query(workers=cores);
  pykdtree  one pykdtree.kdtree.KDTree per class (threads from OMP_NUM_THREADS);
  sklearn   sklearn.metrics.pairwise_distances_argmin_min against each class's rows;
  napf      one napf.KDT (nanoflann) per class, knn_search(nthread=cores).
`cores` is the number of cores the process may run on: under `taskset -c 0,1`, two for
every peer and for vantrel (oneTBB, OpenBLAS and OpenMP follow the affinity too).
The peers share one loop and one set of start points; vantrel draws its own start points
from its seed in the same box. Every time includes the normalisation and the index builds.

The peers that search with a BLAS (numpy, faiss, sklearn) run in a process of their own per
shape, so that each can be given its own environment: OpenBLAS picks its kernel when it loads,
from OPENBLAS_CORETYPE (else from the processor) and sizes its blocks by OPENBLAS_L2_SIZE,
either of which this machine's environment may set. `--blas-env PEER:NAME=VALUE` sets NAME for
that peer (PEER `all`: for each), `--blas-env PEER:NAME=` unsets it; before the table the run
prints, per BLAS peer, the OPENBLAS_* variables it runs with and the kernel each BLAS library
it loaded took (from threadpoolctl). Such a peer warms up in its process on a small shape
before it is timed.

It prints each time (the median of the repeats), the fastest peer and vantrel's speed-up over
it, the search path and kernel variant vantrel's engine took (from engine_split, which runs the
engine alone on the same normalised data) and, at d >= 32, the share of the single-precision
fused multiply-add peak of all the cores (measured by peak_flops.cpp for that variant's vector
width) that the whole call reaches, counting 2 d flops for each score an exhaustive search of
the engine's point searches makes. A peer whose single run would take longer than --limit
seconds, judged by its time at a smaller shape of the same d scaled by n x m, is not run:
"skip" in the table, the reason below it.

Before the table, once, it checks that the peers agree: from the start points of vantrel's
engine (engine_split --dump), every peer's loop should end on the engine's projected points,
bit for bit in float32; it prints how many points each peer matched.

Run:  python benchmarks/bench_peers.py [--quick] [--repeat K] [--limit SECONDS]
                                       [--n N,..] [--d D,..] [--m M,..] [--peers P,..]
                                       [--blas-env PEER:NAME=VALUE ...]
Needs the packages of benchmarks/requirements.txt. It prints figures only.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_dense import (MAX_ITER, ROOT, SEED, build_engine_split, make_data, normalise,
                         numpy_dense, project_batch, step_points, usable_cores, vantrel_dense)


# --- the peers' loop ------------------------------------------------------------------------


# pykdtree refuses data of more columns than this.
PYKDTREE_MAX_D = 127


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
            d, i = tree.query(q, k=1, workers=usable_cores())
            dist[:, c] = d
            rows[:, c] = group[i]
        return combine(dist, rows)


class PyKdTreeSearch:
    def __init__(self, x: np.ndarray, classes: np.ndarray):
        from pykdtree.kdtree import KDTree

        self.groups = [np.flatnonzero(classes == c) for c in range(int(classes.max()) + 1)]
        self.trees = [KDTree(np.ascontiguousarray(x[group])) for group in self.groups]

    def __call__(self, q: np.ndarray):
        q = np.ascontiguousarray(q, dtype=np.float32)
        dist = np.empty((len(q), len(self.groups)), dtype=np.float32)
        rows = np.empty((len(q), len(self.groups)), dtype=np.int64)
        for c, (tree, group) in enumerate(zip(self.trees, self.groups)):
            d, i = tree.query(q, k=1, sqr_dists=True)
            dist[:, c] = d
            rows[:, c] = group[i]
        return combine(dist, rows)


class NapfSearch:
    def __init__(self, x: np.ndarray, classes: np.ndarray):
        import napf

        self.threads = usable_cores()
        self.groups = [np.flatnonzero(classes == c) for c in range(int(classes.max()) + 1)]
        self.trees = [napf.KDT(np.ascontiguousarray(x[group]), metric=2, nthread=self.threads)
                      for group in self.groups]

    def __call__(self, q: np.ndarray):
        q = np.ascontiguousarray(q, dtype=np.float32)
        dist = np.empty((len(q), len(self.groups)), dtype=np.float32)
        rows = np.empty((len(q), len(self.groups)), dtype=np.int64)
        for c, (tree, group) in enumerate(zip(self.trees, self.groups)):
            d, i = tree.knn_search(q, 1, nthread=self.threads)
            dist[:, c] = d[:, 0]
            rows[:, c] = group[i[:, 0]]
        return combine(dist, rows)


class SklearnSearch:
    def __init__(self, x: np.ndarray, classes: np.ndarray):
        from sklearn.metrics import pairwise_distances_argmin_min

        self.argmin = pairwise_distances_argmin_min
        self.groups = [np.flatnonzero(classes == c) for c in range(int(classes.max()) + 1)]
        self.rows = [np.ascontiguousarray(x[group]) for group in self.groups]

    def __call__(self, q: np.ndarray):
        q = np.ascontiguousarray(q, dtype=np.float32)
        dist = np.empty((len(q), len(self.groups)))
        rows = np.empty((len(q), len(self.groups)), dtype=np.int64)
        for c, (x, group) in enumerate(zip(self.rows, self.groups)):
            i, d = self.argmin(q, x)
            dist[:, c] = d
            rows[:, c] = group[i]
        return combine(dist, rows)


SEARCHES = {"faiss": FaissSearch, "kdtree": KdTreeSearch, "pykdtree": PyKdTreeSearch,
            "sklearn": SklearnSearch, "napf": NapfSearch}
PEERS = ["numpy", *SEARCHES]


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
    peer_loop(x, points, scaled_tol, SEARCHES[kind](x, classes))
    return points.astype(np.float64) * scale + center


def run_peer(kind: str, data: np.ndarray, y: np.ndarray, n_points: int, seed: int):
    if kind == "numpy":
        return numpy_dense(data, y, n_points, seed)
    return peer_dense(kind, data, y, n_points, seed)


# --- BLAS peers in processes of their own --------------------------------------------------

# The peers whose search runs on a BLAS, and the environment variables that steer OpenBLAS.
BLAS_PEERS = ("numpy", "faiss", "sklearn")


def peer_env(kind: str, settings: list[str]) -> dict:
    """This process's environment with the --blas-env settings for `all`, then for kind."""
    env = dict(os.environ)
    for target in ("all", kind):
        for setting in settings:
            peer, _, assignment = setting.partition(":")
            name, _, value = assignment.partition("=")
            if peer != target or not name:
                continue
            if value:
                env[name] = value
            else:
                env.pop(name, None)
    return env


def blas_kernels() -> list[str]:
    """Each BLAS library loaded in this process: its kind, version, the kernel it took, and
    its file."""
    from threadpoolctl import threadpool_info

    return [f"{lib.get('internal_api')} {lib.get('version')} kernel "
            f"{lib.get('architecture', '?')} ({Path(lib['filepath']).parent.name}/"
            f"{Path(lib['filepath']).name})"
            for lib in threadpool_info() if lib.get("user_api") == "blas"]


def child_run(kind: str, n: int, d: int, m: int, repeats: int, limit: float) -> None:
    """In a peer's own process: warm up on a small shape, then time the peer at n x d x m
    (0: no timed run) and print the time and the BLAS libraries as JSON."""
    small, small_y = make_data(300, 2)
    run_peer(kind, small, small_y, 16, SEED)
    seconds = None
    if n:
        data, y = make_data(n, d)
        seconds = median_time(lambda: run_peer(kind, data, y, m, SEED), repeats, limit)
    print(json.dumps({"time": seconds, "blas": blas_kernels()}))


def in_own_process(kind: str, settings: list[str], n: int = 0, d: int = 0, m: int = 0,
                   repeats: int = 1, limit: float = 0.0) -> dict:
    """child_run in a fresh process with the peer's environment."""
    out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", kind,
                          str(n), str(d), str(m), str(repeats), str(limit)],
                         env=peer_env(kind, settings), check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.splitlines()[-1])


def print_blas(peers: list[str], settings: list[str]) -> None:
    """Per BLAS peer: the OPENBLAS_* variables it runs with and the kernels its libraries took."""
    for kind in (p for p in peers if p in BLAS_PEERS):
        env = peer_env(kind, settings)
        variables = " ".join(f"{k}={v}" for k, v in sorted(env.items())
                             if k.startswith("OPENBLAS_")) or "no OPENBLAS_* variable"
        try:
            kernels = "; ".join(in_own_process(kind, settings)["blas"]) or "no BLAS library found"
        except (subprocess.CalledProcessError, ValueError) as error:
            kernels = f"not known ({error})"
        print(f"{kind}: {variables}: {kernels}")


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


# --- the engine alone, agreement ------------------------------------------------------------


def engine(exe: Path | None, data, y, n_points: int, repeats: int, dump: bool = False):
    """engine_split's figures for this shape (path, kernel variant, searches, scores), with its
    start and projected points (normalised float32) when dump; None when it cannot run."""
    if exe is None:
        return None
    x, classes, _, _, scaled_tol = normalise(data, y)
    n, d = x.shape
    with tempfile.TemporaryDirectory() as tmp:
        name, out = Path(tmp) / "input.bin", Path(tmp) / "points.bin"
        with open(name, "wb") as f:
            f.write(struct.pack("<6Q", n, d, n_points, MAX_ITER, SEED, 1))
            f.write(struct.pack("<f", scaled_tol))
            f.write(np.ascontiguousarray(x, dtype=np.float32).tobytes())
            f.write(np.ascontiguousarray(classes.astype(np.uint32)).tobytes())
        try:
            # --owned: the search gets its own copy of the rows, as in a call.
            stdout = subprocess.run([str(exe), str(name), str(repeats), "--owned", "1",
                                     *(["--dump", str(out)] if dump else [])],
                                    check=True, capture_output=True, text=True).stdout
            result = json.loads(stdout)
        except (subprocess.CalledProcessError, ValueError) as error:
            print(f"engine_split failed: {error}", file=sys.stderr)
            return None
        if dump:
            values = np.fromfile(out, dtype=np.float32).reshape(2, n_points, d)
            result["starts"], result["projected"] = values[0].copy(), values[1].copy()
    return result


def check_agreement(exe: Path | None, peers: list[str], shapes) -> None:
    """From the engine's own start points, every peer's loop should end on the engine's
    projected points. Prints, per shape and peer, the points that match bit for bit and the
    largest difference among the others."""
    print("agreement: points on which each peer's loop, from the engine's start points, ends "
          "exactly where the engine does (float32, bit for bit)")
    for n, d, m in shapes:
        data, y = make_data(n, d)
        split = engine(exe, data, y, m, 1, dump=True)
        if split is None:
            print("  not checked: engine_split did not run")
            return
        x, classes, _, _, scaled_tol = normalise(data, y)
        cells = []
        for kind in peers:
            points = split["starts"].copy()
            if kind == "numpy":
                half = 0.5 * np.einsum("ij,ij->i", x, x)
                project_batch(x, classes, half, points, scaled_tol)
            else:
                peer_loop(x, points, scaled_tol, SEARCHES[kind](x, classes))
            same = np.all(points.view(np.uint32) == split["projected"].view(np.uint32), axis=1)
            cell = f"{kind} {int(same.sum())}/{m}"
            if not same.all():
                cell += f" (max diff {np.abs(points - split['projected']).max():.2e})"
            cells.append(cell)
        print(f"  n={n} d={d} m={m}: " + ", ".join(cells), flush=True)


# --- the run --------------------------------------------------------------------------------


def median_time(fn, repeats: int, single_run_limit: float) -> float:
    """Median over the repeats; fewer runs when a run takes longer than the limit."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result  # freeing the result is not part of the run
        if times[-1] > single_run_limit:
            break
    return statistics.median(times)


def estimate(done: dict, impl: str, n: int, d: int, m: int):
    """A run's time from the same implementation's smaller runs at this d, each assumed to grow
    with n x m: the largest of their estimates (the largest run alone misses how a run slows
    once its rows outgrow the caches), with the run it comes from; (0, None) when nothing smaller has run at
    this d (the first shape of each d always runs)."""
    smaller = [(t * (n * m) / (n2 * m2), (n2, d2, m2)) for (i, n2, d2, m2), t in done.items()
               if i == impl and d2 == d and n2 <= n and m2 <= m]
    if not smaller:
        return 0.0, None
    return max(smaller)


def versions(peers: list[str]) -> str:
    from importlib.metadata import PackageNotFoundError, version

    names = {"numpy": "numpy", "faiss": "faiss-cpu", "kdtree": "scipy", "pykdtree": "pykdtree",
             "sklearn": "scikit-learn", "napf": "napf"}
    out = []
    for package in ["vantrel", *(names[p] for p in peers)]:
        try:
            out.append(f"{package} {version(package)}")
        except PackageNotFoundError:
            out.append(f"{package} ?")
    return ", ".join(out)


def processor() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            info = f.read()
    except OSError:
        return "unknown processor"
    model = next((line.split(":", 1)[1].strip() for line in info.splitlines()
                  if line.startswith("model name")), "unknown processor")
    flags = next((line.split(":", 1)[1].split() for line in info.splitlines()
                  if line.startswith("flags")), [])
    isa = [f for f in ("avx2", "fma", "avx512f", "avx512_bf16", "amx_tile") if f in flags]
    return f"{model} ({' '.join(isa) or 'no AVX2'})"


def usable(peers: list[str]) -> list[str]:
    """The peers whose package imports; prints why the others are left out."""
    modules = {"numpy": "numpy", "faiss": "faiss", "kdtree": "scipy.spatial",
               "pykdtree": "pykdtree.kdtree", "sklearn": "sklearn.metrics", "napf": "napf"}
    kept = []
    for p in peers:
        try:
            __import__(modules[p])
            kept.append(p)
        except ImportError as error:
            print(f"{p}: not run ({error}); pip install -r benchmarks/requirements.txt")
    return kept


def peak_share(split: dict | None, peak: dict | None, seconds: float, d: int, cores: int):
    """The share of all cores' FMA peak, for the variant that ran, that 2 d flops per score of
    an exhaustive search over `seconds` make; None where it does not apply."""
    if not split or not peak or d < 32:
        return None
    per_core = {"avx512": peak["fma_gflops"] if peak["isa"] == "avx512" else 0.0,
                "avx2": peak["avx2_fma_gflops"]}.get(split.get("variant"), 0.0)
    if per_core <= 0:
        return None
    return 100 * split["scores"] * 2 * d / seconds / (per_core * 1e9 * cores)


def parse_list(text: str | None, default):
    return tuple(int(v) for v in text.split(",")) if text else default


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="n up to 10^5, d in {2, 32}")
    parser.add_argument("--repeat", type=int, default=3, help="runs per time (median)")
    parser.add_argument("--limit", type=float, default=60.0,
                        help="leave out a peer run expected to take longer (seconds)")
    parser.add_argument("--n", help="comma-separated row counts instead of the grid's")
    parser.add_argument("--d", help="comma-separated column counts instead of the grid's")
    parser.add_argument("--m", help="comma-separated start point counts instead of 256,4096")
    parser.add_argument("--peers", help=f"comma-separated subset of {','.join(PEERS)}")
    parser.add_argument("--no-check", action="store_true", help="skip the agreement check")
    parser.add_argument("--blas-env", action="append", default=[], metavar="PEER:NAME=VALUE",
                        help="set (or, with no value, unset) NAME for a BLAS peer's process "
                        "(PEER: numpy, faiss, sklearn or all); repeatable")
    args = parser.parse_args()

    ns = parse_list(args.n, (10_000, 100_000) if args.quick else (10_000, 100_000, 1_000_000))
    ds = parse_list(args.d, (2, 32) if args.quick else (2, 3, 8, 32, 128, 768))
    ms = parse_list(args.m, (256, 4096))
    shapes = [(n, d, m) for d in ds for n in ns for m in ms]
    peers = usable(args.peers.split(",") if args.peers else PEERS)
    cores = usable_cores()
    peak = measure_peak()
    exe = build_engine_split()

    print(f"{processor()}; {cores} cores; {versions(peers)}")
    print(f"max_iter={MAX_ITER} seed={SEED} repeats={args.repeat} (median); load average at "
          f"start: {os.getloadavg()[0]:.1f}")
    if peak:
        print(f"single-precision FMA peak per core: {peak['fma_gflops']:.1f} GFLOP/s "
              f"({peak['isa']}), {peak['avx2_fma_gflops']:.1f} with AVX2")
    print_blas(peers, args.blas_env)
    if not args.no_check:
        # In this process, with its own environment: the results, not the times.
        check_agreement(exe, peers, [(10_000, 2, 256), (10_000, 8, 256), (10_000, 32, 256)])
    print("times in ms; x fastest = fastest peer's time / vantrel's; path, variant: the engine's "
          "search; %peak (d >= 32): the whole call's 2 d flops per exhaustive score against "
          "the FMA peak of all cores for that variant (eng: the engine run alone)")
    header = (f"{'n':>8} {'d':>4} {'m':>5} | " + " ".join(f"{i:>9}" for i in ["vantrel", *peers])
              + f" | {'fastest':>8} {'x fastest':>9} | {'path':>5} {'variant':>8} {'%peak':>6} "
              f"{'eng':>5}")
    print(header)
    print("-" * len(header))
    # Imports, thread pools and first-call costs stay out of the timed runs.
    small, small_y = make_data(300, 2)
    vantrel_dense(small, small_y, 16, SEED)
    for p in peers:
        run_peer(p, small, small_y, 16, SEED)
    done: dict = {}
    skipped = []
    for n, d, m in shapes:
        data, y = make_data(n, d)
        vantrel_dense(data[:50], y[:50], 4, SEED)  # load the module, warm the pool
        times = {}
        for impl in ["vantrel", *peers]:
            if impl == "pykdtree" and d > PYKDTREE_MAX_D:
                skipped.append(f"pykdtree at n={n} d={d} m={m}: it takes at most "
                               f"{PYKDTREE_MAX_D} columns")
                continue
            guess, at = estimate(done, impl, n, d, m)
            if impl != "vantrel" and guess > args.limit:
                skipped.append(f"{impl} at n={n} d={d} m={m}: about {guess:.0f} s expected "
                               f"(from {done[(impl, *at)]:.1f} s at n={at[0]} d={at[1]} "
                               f"m={at[2]}), over the {args.limit:.0f} s limit")
                continue
            if impl in BLAS_PEERS:
                times[impl] = in_own_process(impl, args.blas_env, n, d, m, args.repeat,
                                             args.limit / 4)["time"]
            else:
                run = (lambda: vantrel_dense(data, y, m, SEED)) if impl == "vantrel" else \
                    (lambda impl=impl: run_peer(impl, data, y, m, SEED))
                times[impl] = median_time(run, args.repeat, single_run_limit=args.limit / 4)
            done[(impl, n, d, m)] = times[impl]
        split = engine(exe, data, y, m, args.repeat)
        t_v = times["vantrel"]
        cells = " ".join(f"{times[i] * 1e3:9.1f}" if i in times else f"{'skip':>9}"
                         for i in ["vantrel", *peers])
        ran = [p for p in peers if p in times]
        fastest = min(ran, key=lambda p: times[p]) if ran else None
        ratio = f"{times[fastest] / t_v:8.2f}x" if fastest else f"{'-':>9}"
        share = peak_share(split, peak, t_v, d, cores)
        share_eng = peak_share(split, peak, split["total"], d, cores) if split else None
        eng = (f"{split['path']:>5} {split['variant']:>8} " if split else f"{'-':>5} {'-':>8} ")
        eng += f"{share:5.0f}% " if share is not None else f"{'-':>6} "
        eng += f"{share_eng:4.0f}%" if share_eng is not None else f"{'-':>5}"
        print(f"{n:8d} {d:4d} {m:5d} | {cells} | {fastest or '-':>8} {ratio} | {eng}",
              flush=True)
    for line in skipped:
        print(f"skipped: {line}")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    if len(sys.argv) == 8 and sys.argv[1] == "--child":
        child_run(sys.argv[2], *map(int, sys.argv[3:7]), float(sys.argv[7]))
    else:
        main()
