"""Sparse mode against a plain vectorised NumPy version of uniform batches.

For each case (n rows, d columns, n_points distinct pairs wanted) it prints, side by side on
the same data: the time vantrel.ridgewalk(...) (the default sparse mode) takes to collect
n_points distinct boundary pairs, and the time a NumPy version takes that runs only uniform
batches and keeps one point per new pair; their ratio; the pairs each found; the batches the
NumPy version ran (vantrel does not report its batch count); and the peak resident memory each
call adds, measured in a fresh subprocess per implementation.

The NumPy version: the data normalised as vantrel does it (midrange centre, one common scale
= the largest column range, float32 points); each batch draws R = min(batch_size, n_points -
found) uniform start points in the bounding box and projects them iteratively onto the
bisector of their nearest row and nearest other-class row (argmax of Q @ X.T - |X|^2/2, ties
to the lower row; the step in float64; converged when the pair repeats or the squared move is
at most tol / scale^2; at most max_iter iterations); converged points whose pair is new are
kept in start order, until n_points pairs are found or max_batches batches have run. It has
no adaptive starts, so it shows what vantrel's engine and its batch strategy buy together.

Data: uniform random points with three random labels (default), or four Gaussian blobs
(--data blobs); both have many boundary pairs. Every seed is fixed, so runs repeat.

Run:  python benchmarks/bench_sparse.py [--quick] [--repeat K] [--data uniform|blobs] [--check]
--repeat K reports the best of K runs per side. --check adds, per case, a look at the points
each side returned: their distance to the bisector of their pair and whether that pair is
still the point's nearest pair when recomputed in float64. It prints figures only; it checks
nothing.
"""

from __future__ import annotations

import argparse
import os
import warnings

import numpy as np

from bench_dense import (BLOCK_ELEMENTS, MAX_ITER, TOL, added_by, child_bytes, normalise,
                         project_batch, timed)

SEED = 12345
DATA_SEED = 0
BATCH_SIZE = 256
MAX_BATCHES = 50
MIB = 1 << 20
GAP = 1e-6  # distance to a bisector, normalised units, that counts as on it


# --- data -----------------------------------------------------------------------------------


def make_data(kind: str, n: int, d: int, seed: int = DATA_SEED) -> tuple[np.ndarray, np.ndarray]:
    """float64 data and int64 labels. 'uniform': points uniform in the unit cube, each with
    one of three labels at random. 'blobs': four overlapping Gaussian classes."""
    rng = np.random.default_rng([seed, n, d])
    if kind == "uniform":
        return rng.uniform(size=(n, d)), rng.integers(0, 3, n)
    centers = rng.normal(size=(4, d)) * 1.5
    y = rng.integers(0, 4, n)
    return centers[y] + rng.normal(size=(n, d)), y


# --- the NumPy version ----------------------------------------------------------------------
# The data preparation and the projection iteration are the dense benchmark's.


def numpy_sparse(data, y, n_points, seed, batch_size=BATCH_SIZE, max_batches=MAX_BATCHES):
    """Uniform batches, one point per new pair. Returns (points in input coordinates,
    their pairs, batches run)."""
    x, classes, center, scale, scaled_tol = normalise(data, y)
    n, d = x.shape
    half = 0.5 * np.einsum("ij,ij->i", x, x)
    mins, maxs = x.min(axis=0), x.max(axis=0)
    rng = np.random.default_rng(seed)
    seen: set[tuple[int, int]] = set()
    kept = np.empty((n_points, d), dtype=np.float32)
    kept_pairs = np.empty((n_points, 2), dtype=np.int64)
    count = batches = 0
    while count < n_points and batches < max_batches:
        r = min(batch_size, n_points - count)
        points = rng.uniform(mins, maxs, size=(r, d)).astype(np.float32)
        pairs, converged, _ = project_batch(x, classes, half, points, scaled_tol)
        batches += 1
        for i in np.flatnonzero(converged):  # start order
            pair = (int(pairs[i, 0]), int(pairs[i, 1]))
            if pair not in seen:
                seen.add(pair)
                kept[count] = points[i]
                kept_pairs[count] = pair
                count += 1
    out = kept[:count].astype(np.float64) * scale + center
    return out, kept_pairs[:count], batches


def vantrel_sparse(data, y, n_points, seed, batch_size=BATCH_SIZE, max_batches=MAX_BATCHES):
    import vantrel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the shortfall warning
        return vantrel.ridgewalk(data, y, n_points=n_points, seed=seed,
                                 batch_size=batch_size, max_batches=max_batches)


def warm_up(impl: str) -> None:
    """One tiny call: loads the module, starts the thread pools, touches the BLAS buffers."""
    data, y = make_data("uniform", 64, 2, seed=1)
    if impl == "vantrel":
        vantrel_sparse(data, y, 4, SEED)
    else:
        numpy_sparse(data, y, 4, SEED)


# --- a look at the returned points ----------------------------------------------------------


def nearest_pairs(x64: np.ndarray, classes: np.ndarray, q: np.ndarray) -> np.ndarray:
    """(lo, hi) of each query's nearest row and nearest other-class row, in float64."""
    out = np.empty((len(q), 2), dtype=np.int64)
    half = 0.5 * np.einsum("ij,ij->i", x64, x64)
    step = max(1, BLOCK_ELEMENTS // len(x64))
    for a in range(0, len(q), step):
        scores = q[a : a + step] @ x64.T - half
        best = scores.argmax(axis=1)
        scores[classes[None, :] == classes[best][:, None]] = -np.inf
        second = scores.argmax(axis=1)
        out[a : a + step] = np.stack([np.minimum(best, second), np.maximum(best, second)], 1)
    return out


def bisector_gap(x64: np.ndarray, q: np.ndarray, pairs: np.ndarray) -> np.ndarray:
    """Distance of each query to the bisector of its pair, in normalised units."""
    u, v = x64[pairs[:, 0]], x64[pairs[:, 1]]
    delta = v - u
    return np.abs(((q - (u + 0.5 * delta)) * delta).sum(axis=1)) / np.linalg.norm(delta, axis=1)


def check(data, y, result_v, result_np, pairs_np) -> str:
    """How the returned points sit on the boundary. A point converged by a small final move
    lies on the bisector of the pair it moved for, which need not be its nearest pair after
    the move; so the gap is given against the recomputed nearest pair for both sides, and for
    the NumPy side, whose pairs are known, against its own pair as well."""
    x, classes, center, scale, _ = normalise(data, y)
    x64 = x.astype(np.float64)
    parts = []
    for name, result, pairs in (("vantrel", result_v, None), ("numpy", result_np, pairs_np)):
        q = (np.asarray(result, dtype=np.float64).reshape(-1, x.shape[1]) - center) / scale
        if len(q) == 0:
            parts.append(f"{name}: no points")
            continue
        recomputed = nearest_pairs(x64, classes, q)
        gap = bisector_gap(x64, q, recomputed)
        text = (f"{name}: nearest-pair gap max {gap.max():.1e}, <= {GAP:.0e} "
                f"{int((gap <= GAP).sum())}/{len(q)}, distinct nearest pairs "
                f"{len({(int(a), int(b)) for a, b in recomputed})}")
        if pairs is not None:
            text += (f"; own-pair gap max {bisector_gap(x64, q, pairs).max():.1e}, own pair "
                     f"nearest {int((recomputed == pairs).all(axis=1).sum())}, distinct own "
                     f"pairs {len({(int(a), int(b)) for a, b in pairs})}")
        parts.append(text + f" (of {len(q)})")
    return "\n    ".join(parts)


# --- memory ---------------------------------------------------------------------------------


def memory_child(impl: str, kind: str, n: int, d: int, n_points: int) -> None:
    """Runs one call in this fresh process and prints the peak RSS it added, in bytes."""
    data, y = make_data(kind, n, d)
    warm_up(impl)
    run = vantrel_sparse if impl == "vantrel" else numpy_sparse
    print(added_by(lambda: run(data, y, n_points, SEED)))


def added_peak(impl: str, kind: str, n: int, d: int, n_points: int) -> int | None:
    return child_bytes(__file__, impl, kind, n, d, n_points)


# --- the run --------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small subset of the cases")
    parser.add_argument("--repeat", type=int, default=1, metavar="K",
                        help="report the best of K runs per side (default 1)")
    parser.add_argument("--data", choices=("uniform", "blobs"), default="uniform")
    parser.add_argument("--check", action="store_true",
                        help="also print how the returned points sit on their bisectors")
    parser.add_argument("--memory-child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        impl, kind, n, d, m = args.memory_child
        memory_child(impl, kind, int(n), int(d), int(m))
        return
    repeats = max(1, args.repeat)

    if args.quick:
        cases = [(n, d, m) for n in (1000, 10000) for d in (2, 32) for m in (256,)]
    else:
        cases = [(n, d, m) for n in (1000, 10000, 100000) for d in (2, 8, 32)
                 for m in (256, 2048)]
    print(f"cores: {os.cpu_count()}  load: {' '.join(f'{v:.2f}' for v in os.getloadavg())}  "
          f"data={args.data} max_iter={MAX_ITER} tol={TOL} batch_size={BATCH_SIZE} "
          f"max_batches={MAX_BATCHES} seed={SEED} best of {repeats}")
    print("times in ms; ratio = numpy / vantrel; memory in MiB added to peak RSS; "
          "vantrel's batch count is not observable")
    header = (f"{'n':>7} {'d':>3} {'pts':>5} | {'vantrel':>9} {'numpy':>9} {'ratio':>6} | "
              f"{'pairs v':>7} {'pairs np':>8} {'batch np':>8} | {'mem v':>7} {'mem np':>7}")
    print(header)
    print("-" * len(header))

    def mib(value):
        return f"{value / MIB:7.1f}" if value is not None else f"{'-':>7}"

    warm_up("vantrel")
    warm_up("numpy")
    for n, d, m in cases:
        data, y = make_data(args.data, n, d)
        t_v, result_v = timed(lambda: vantrel_sparse(data, y, m, SEED), repeats)
        mem_v = added_peak("vantrel", args.data, n, d, m)
        t_np, result_np = timed(lambda: numpy_sparse(data, y, m, SEED), repeats)
        mem_np = added_peak("numpy", args.data, n, d, m)
        print(f"{n:7d} {d:3d} {m:5d} | {t_v * 1e3:9.1f} {t_np * 1e3:9.1f} {t_np / t_v:6.1f} | "
              f"{len(result_v):7d} {len(result_np[0]):8d} {result_np[2]:8d} | "
              f"{mib(mem_v)} {mib(mem_np)}", flush=True)
        if args.check:
            print("    " + check(data, y, result_v, result_np[0], result_np[1]), flush=True)


if __name__ == "__main__":
    main()
