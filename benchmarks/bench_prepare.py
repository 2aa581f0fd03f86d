"""Preparation (validation, normalisation, class encoding, identity check) on its own.

Preparation cannot be called by itself from Python, so its time is measured as the difference
of two calls on the same arrays that both fail with ValueError:
  - "full": the last row repeats the first row under another label, so every check passes
    until the identity check fails on that very last row (the whole preparation runs);
  - "entry": y holds one label too many, so the call stops at the length check, right after
    the argument and label conversion both calls share.
preparation = full - entry (medians). The share is preparation over the time of a dense
256-point call on the unaltered data.

Memory: the peak resident memory one call adds, measured in a fresh process per shape, next
to the float32 copy of the data and the budget (float32 copy + result + 64 MiB): for a dense
and a sparse call, and for preparation alone (the failing call above). The calls run one
batch of 256 points with a few iterations, since the engine's work does not change its
memory.

Run:  python benchmarks/bench_prepare.py [--quick] [--repeats N] [--shapes 100000x2,...]
It prints figures only; it checks nothing.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings

import numpy as np

from bench_dense import MIB, SEED, added_by, child_bytes, make_data, result_bytes

TIME_SHAPES = [(1_000_000, 8), (1_000_000, 2), (100_000, 128), (100_000, 8), (100_000, 3),
               (100_000, 2)]
QUICK_TIME_SHAPES = [(200_000, 8), (20_000, 128)]
MEMORY_SHAPES = [(n, d, dt) for n in (1_000_000, 4_194_304, 10_000_000) for d in (2, 8)
                 for dt in ("float32", "float64")]
QUICK_MEMORY_SHAPES = [(1_000_000, 2, "float32"), (1_000_000, 8, "float64")]
POINTS = 256


def call(data, y, **kwargs):
    import vantrel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return vantrel.ridgewalk(data, y, seed=SEED, **kwargs)


def failing_time(data, y) -> float:
    start = time.perf_counter()
    try:
        call(data, y, n_points=POINTS, sparse=False)
    except ValueError:
        pass
    else:
        raise RuntimeError("the call was meant to fail")
    return time.perf_counter() - start


def median_time(fn, repeats: int) -> float:
    return statistics.median(fn() for _ in range(repeats))


def preparation_figures(n: int, d: int, repeats: int) -> tuple[float, float]:
    data, y = make_data(n, d)
    call(data[:50], y[:50], n_points=4, sparse=False)  # load the module and warm the pool
    bad_data = data.copy()
    bad_data[-1] = bad_data[0]
    bad_y = y.copy()
    bad_y[-1] = y[0] + 1
    long_y = np.append(y, 0)
    full = median_time(lambda: failing_time(bad_data, bad_y), repeats)
    entry = median_time(lambda: failing_time(data, long_y), repeats)

    def dense():
        start = time.perf_counter()
        call(data, y, n_points=POINTS, sparse=False)
        return time.perf_counter() - start

    return full - entry, median_time(dense, max(1, repeats // 3))


def memory_child(mode: str, n: int, d: int, dtype: str) -> None:
    data, y = make_data(n, d)
    data = data.astype(dtype)
    call(data[:50], y[:50], n_points=4, sparse=False)
    kwargs = dict(n_points=POINTS, max_iter=3)
    if mode == "sparse":
        kwargs.update(max_batches=1)
    else:
        kwargs.update(sparse=False)
    if mode == "prepare":  # the whole preparation, then the identity check fails on the last row
        data[-1] = data[0]
        y[-1] = y[0] + 1

        def run():
            try:
                call(data, y, **kwargs)
            except ValueError:
                return None
            raise RuntimeError("the call was meant to fail")

        print(added_by(run))
        return
    print(added_by(lambda: call(data, y, **kwargs)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller shapes")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--part", choices=["all", "time", "memory"], default="all")
    parser.add_argument("--shapes", help="time shapes instead of the default, as NxD,NxD,...")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        mode, n, d, dtype = args.memory_child
        memory_child(mode, int(n), int(d), dtype)
        return

    print(f"cores: {os.cpu_count()}  repeats: {args.repeats} (medians)")
    if args.part != "memory":
        shapes = QUICK_TIME_SHAPES if args.quick else TIME_SHAPES
        if args.shapes:
            shapes = [tuple(int(v) for v in shape.split("x")) for shape in args.shapes.split(",")]
        time_table(shapes, args.repeats)
    if args.part != "time":
        memory_table(QUICK_MEMORY_SHAPES if args.quick else MEMORY_SHAPES)


def time_table(shapes, repeats: int) -> None:
    print(f"{'n':>9} {'d':>4} | {'prepare ms':>10} {'dense call ms':>13} {'share':>6}")
    for n, d in shapes:
        prep, dense = preparation_figures(n, d, repeats)
        print(f"{n:9d} {d:4d} | {prep * 1e3:10.1f} {dense * 1e3:13.1f} {prep / dense:6.0%}",
              flush=True)


def memory_table(shapes) -> None:
    print()
    print("memory in MiB added to peak RSS by one call in a fresh process")
    print("prepare: a call that fails on the last row of the identity check (preparation alone)")
    print(f"{'n':>9} {'d':>4} {'dtype':>8} | {'f32 copy':>8} {'budget':>8} | "
          f"{'prepare':>8} {'dense':>8} {'sparse':>8}")
    for n, d, dtype in shapes:
        copy = n * d * 4
        budget = (copy + result_bytes(POINTS, d)) / MIB + 64
        added = {mode: child_bytes(__file__, mode, n, d, dtype)
                 for mode in ("prepare", "dense", "sparse")}
        cells = " ".join(f"{v / MIB:8.1f}" if v is not None else f"{'-':>8}"
                         for v in added.values())
        print(f"{n:9d} {d:4d} {dtype:>8} | {copy / MIB:8.1f} {budget:8.1f} | {cells}",
              flush=True)


if __name__ == "__main__":
    main()
