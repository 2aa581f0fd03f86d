"""The share of row scores the prescreen leaves to be made exactly, worked out offline.

For the dense mode's loop on bench_peers' data (three overlapping Gaussian classes), each
iteration's active points are searched as the avx512_vnni variant's prescreen searches them:
rows and queries rounded to one byte a value (the step of each vector's largest value), the
reach |q| |x - x'| + |q - q'| |x'| taken over tiles of 32 rows of a class, and a row kept
for an exact score where its integer score reaches the query's bar less the reach. The bar
here is the final one (the lower score of the query's pair), which the scan reaches only as
it goes: the pairs printed are a floor under the pairs the scan keeps. "pairs": (query, row)
pairs kept; "vectors": (row, vector of 16 queries) blocks with a pair kept, for queries
taken 16 at a time in the loop's order (the engine orders its points by place first, so
that a vector's queries lie close and its vectors keep far fewer). Prints a line per
iteration and the totals. NumPy only, in double precision.

    python benchmarks/prescreen_share.py --n 10000 --d 768 --m 1024
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_dense  # noqa: E402
import bench_peers  # noqa: E402

TILE = 32
LANES = 16


def rounded(values: np.ndarray):
    """Per row: the rounded values, |v - v'| and max(|v|, |v'|)."""
    step = np.abs(values).max(axis=1, keepdims=True) / 127.0
    safe = np.where(step > 0, step, 1.0)
    back = np.clip(np.rint(values / safe), -127, 127) * step
    miss = np.linalg.norm(values - back, axis=1)
    size = np.maximum(np.linalg.norm(values, axis=1), np.linalg.norm(back, axis=1))
    return back, miss, size


class Share:
    def __init__(self, x: np.ndarray, classes: np.ndarray):
        self.x = x.astype(np.float64)
        self.groups = [np.flatnonzero(classes == c) for c in range(int(classes.max()) + 1)]
        self.half = 0.5 * (self.x ** 2).sum(axis=1)
        back, miss, size = rounded(self.x)
        self.back = back
        # Tile maxima over runs of TILE rows of each class, in the scan's order.
        self.tile_miss = np.empty(len(x))
        self.tile_size = np.empty(len(x))
        for g in self.groups:
            for t in range(0, len(g), TILE):
                rows = g[t:t + TILE]
                self.tile_miss[rows] = miss[rows].max()
                self.tile_size[rows] = size[rows].max()
        self.lines = []

    def __call__(self, q: np.ndarray):
        q = q.astype(np.float64)
        q_back, q_miss, q_size = rounded(q)
        exact = q @ self.x.T - self.half
        coarse = q_back @ self.back.T - self.half
        reach = q_size[:, None] * self.tile_miss[None, :] + q_miss[:, None] * self.tile_size[None, :]
        dist = np.empty((len(q), len(self.groups)))
        rows = np.empty((len(q), len(self.groups)), dtype=np.int64)
        for c, g in enumerate(self.groups):
            j = exact[:, g].argmax(axis=1)
            rows[:, c] = g[j]
            dist[:, c] = -exact[np.arange(len(q)), g[j]]
        best, second, found = bench_peers.combine(dist, rows)
        at = np.arange(len(q))
        bar = np.minimum(exact[at, best], exact[at, second])[:, None]
        kept = coarse >= bar - reach
        blocks = -(-len(q) // LANES)
        padded = np.zeros((blocks * LANES, kept.shape[1]), dtype=bool)
        padded[:len(q)] = kept
        vectors = padded.reshape(blocks, LANES, -1).any(axis=1)
        self.lines.append((len(q), kept.mean(), vectors.mean()))
        return best, second, found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000)
    parser.add_argument("--d", type=int, default=128)
    parser.add_argument("--m", type=int, default=1024)
    args = parser.parse_args()
    data, y = bench_dense.make_data(args.n, args.d)
    x, classes, _, _, scaled_tol = bench_peers.normalise(data, y)
    share = Share(x, classes)
    rng = np.random.default_rng(bench_dense.SEED)
    points = rng.uniform(x.min(axis=0), x.max(axis=0), size=(args.m, args.d)).astype(np.float32)
    bench_peers.peer_loop(x, points, scaled_tol, share)
    print(f"{args.n} rows x {args.d} columns x {args.m} points")
    print(f"{'iteration':>9} {'queries':>8} {'pairs kept':>11} {'vectors kept':>13}")
    for i, (count, pairs, vectors) in enumerate(share.lines, 1):
        print(f"{i:>9} {count:>8} {100 * pairs:>10.3f}% {100 * vectors:>12.3f}%")
    total = sum(c for c, _, _ in share.lines)
    pairs = sum(c * p for c, p, _ in share.lines) / total
    vectors = sum(c * v for c, _, v in share.lines) / total
    print(f"{'all':>9} {total:>8} {100 * pairs:>10.3f}% {100 * vectors:>12.3f}%")


if __name__ == "__main__":
    main()
