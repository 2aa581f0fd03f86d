"""The local call against the same call on a Dask LocalCluster of this machine.

The cluster's workers make the rows and labels themselves, chunk by chunk, and hold them
before the calls (as a cluster that loads its data does); this process makes the same values
for the local call. Every cluster result is checked equal to the local one (a benchmark of a
wrong answer means nothing).

Chunks (the default): at n x d (10^6 x 32), dense 4096 and sparse defaults, on 2 workers of
one thread, with 2, 20, 200 and 2,000 row chunks, three calls each: the call's time, its
set-up, the rounds, the tasks per round, the bytes the driver sends and receives per round,
and the driver's peak memory above its level before the call (resident set, sampled; the
LocalCluster's scheduler runs in this process too).

Layouts (--layouts): for each shape and mode the local call and the cluster call on 1 worker
x 2 threads and 2 workers x 1 thread, a first call on fresh workers and the same call again.

Model: the round overhead outside the search fitted as a + b x workers on 1, 2 and 4 workers
(one part each), and a model of the time per call on 1-100 workers for n = 10^8 and 10^9.

Run:  python benchmarks/bench_dask.py [--n 1000000] [--d 32] [--chunks 2 20 200 2000]
      [--layouts] [--quick] [--no-model | --model-only]
Needs the dask extra (pip install ".[dask]"). It prints figures only.
"""

from __future__ import annotations

import argparse
import os
import threading
import time

import numpy as np

import vantrel


def row_chunks(n, parts):
    return [n // parts + (i < n % parts) for i in range(parts)]


def chunk(d, seed, index, rows):
    """Rows of one chunk and their labels: the same values wherever they are made."""
    w = np.random.default_rng(seed).normal(size=d).astype(np.float32)
    rng = np.random.default_rng([seed, index])
    data = rng.normal(size=(rows, d)).astype(np.float32)
    y = (data @ w + 0.5 * rng.normal(size=rows).astype(np.float32) > 0).astype(np.int64)
    return data, y


def dataset(n, d, seed=0, parts=2):
    """The whole data set in this process, chunk by chunk as the cluster makes it."""
    pieces = [chunk(d, seed, i, rows) for i, rows in enumerate(row_chunks(n, parts))]
    return np.concatenate([p[0] for p in pieces]), np.concatenate([p[1] for p in pieces])


def cluster_dataset(client, n, d, seed, parts, chunks=None):
    """The same data set made by the workers, each chunk where it is then held, as a real
    cluster loads its data: rows and labels as persisted dask arrays."""
    import dask
    import dask.array as da
    from distributed import wait

    pieces = [dask.delayed(chunk, nout=2)(d, seed, i, rows)
              for i, rows in enumerate(row_chunks(n, parts))]
    sizes = row_chunks(n, parts)
    dx = da.concatenate([da.from_delayed(p[0], (rows, d), np.float32)
                         for p, rows in zip(pieces, sizes)])
    dy = da.concatenate([da.from_delayed(p[1], (rows,), np.int64)
                         for p, rows in zip(pieces, sizes)])
    if chunks is not None:  # the same rows, in other chunks
        sizes = (tuple(row_chunks(n, chunks)),)
        dx, dy = dx.rechunk(sizes + (d,)), dy.rechunk(sizes)
    dx, dy = client.persist([dx, dy])
    wait([dx, dy])
    return dx, dy


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


class PeakMemory:
    """The peak resident set of this process above its level at the start, sampled."""

    def __init__(self):
        import psutil

        self.process = psutil.Process()

    def __enter__(self):
        self.base = self.peak = self.process.memory_info().rss
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, self.process.memory_info().rss)
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.grown = self.peak - self.base


def cluster_run(layout, shape, kwargs, parts, calls=2, chunks=None):
    from distributed import Client, LocalCluster

    from vantrel_dask import _driver, ridgewalk

    workers, threads = layout
    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        dx, dy = cluster_dataset(client, *shape, parts, chunks)
        runs = []
        for _ in range(calls):  # a first call on fresh workers, then the same call again
            with PeakMemory() as memory:
                seconds, result = timed(lambda: ridgewalk(dx, dy, client=client, **kwargs))
            runs.append((seconds, result, dict(_driver.last_call_stats, peak=memory.grown)))
        return runs


def report(name, seconds, stats):
    rounds = max(stats["rounds"], 1)
    setup = seconds - stats["round_seconds"]
    outside = (stats["round_seconds"] - stats["search_seconds"]) / rounds
    print(f"  {name:<34} {seconds:8.2f} s   setup {setup:6.2f} s   rounds {stats['rounds']:4d}"
          f"   outside search {1e3 * outside:7.1f} ms/round"
          f"   per round out {stats['bytes_out'] / rounds / 2**20:6.2f} MiB"
          f" in {stats['bytes_in'] / rounds / 2**20:6.2f} MiB")
    phases = ", ".join(f"{k} {v:.2f} s" for k, v in stats["setup_seconds"].items())
    print(f"  {'':<34} setup: {phases}")


def fit_overhead(n=200_000, d=32, workers=(1, 2, 4)):
    """Round overhead outside the search, a + b * workers (one part each), on workers of one
    thread; and the search's seconds per row x query x column of one part's worker."""
    kwargs = dict(n_points=4096, sparse=False, seed=1)
    xs, ys, rates = [], [], []
    expected = vantrel.ridgewalk(*dataset(n, d, seed=2, parts=8), **kwargs)
    for w in workers:
        seconds, result, stats = cluster_run((w, 1), (n, d, 2), kwargs, parts=8)[-1]
        assert result == expected
        p = stats["parts"]
        outside = (stats["round_seconds"] - stats["search_seconds"]) / stats["rounds"]
        xs.append(p)
        ys.append(outside)
        rates.append(stats["search_seconds"] / (n / p * stats["queries"] * d))
        print(f"  {w} workers, {p} parts: outside search {1e3 * outside:6.1f} ms/round, "
              f"search {1e12 * rates[-1]:.3f} s per 10^12 row-query-columns")
    b, a = np.polyfit(xs, ys, 1)
    return a, b, min(rates), stats


def model(a, b, rate, rounds, queries, d, setup_per_row):
    """Time per call on W workers: setup of n/W rows each, then `rounds` rounds of the
    slowest part's search plus the overhead a + b W."""
    print(f"model: round overhead {1e3 * a:.1f} ms + {1e3 * b:.2f} ms per worker; "
          f"{rounds} rounds of {queries / rounds:.0f} queries on average, d = {d}")
    workers = [1, 2, 5, 10, 20, 50, 100]
    print("  n        " + "".join(f"{w:>10d}" for w in workers) + "   workers (seconds)")
    for n in (10**8, 10**9):
        times = [setup_per_row * n / w + rate * n / w * queries * d + rounds * (a + b * w)
                 for w in workers]
        best = int(np.sqrt(rate * n * queries * d / (rounds * b))) if b > 0 else 0
        print(f"  {n:<9.0e}" + "".join(f"{t:10.1f}" for t in times)
              + f"   overhead equals the search at about {best} workers")


def chunk_scaling(n, d, chunk_counts):
    """The call on 2 workers x 1 thread with the rows in more and more chunks."""
    modes = {"dense 4096": dict(n_points=4096, sparse=False, seed=1),
             "sparse defaults": dict(seed=1)}
    print(f"chunks: n={n} d={d}, 2 workers x 1 thread; three calls on the same cluster: times"
          " are the faster of the second and third, the peak the largest of the three")
    print(f"  {'mode':<16}{'chunks':>7}{'parts':>6}{'call s':>9}{'setup s':>9}{'rounds':>7}"
          f"{'tasks/round':>12}{'out KiB/round':>14}{'in KiB/round':>13}{'peak MiB':>9}"
          f"{'vs fewest':>10}")
    for mode, kwargs in modes.items():
        expected = vantrel.ridgewalk(*dataset(n, d, seed=0, parts=2), **kwargs)
        first = None
        for chunks in chunk_counts:
            runs = cluster_run((2, 1), (n, d, 0), kwargs, parts=2, calls=3, chunks=chunks)
            for _, result, _ in runs:
                assert result == expected, "the cluster's result differs from the local one"
            seconds, _, stats = min(runs[1:], key=lambda run: run[0])
            peak = max(r[2]["peak"] for r in runs)
            first = first or seconds
            rounds = max(stats["rounds"], 1)
            setup = seconds - stats["round_seconds"]
            print(f"  {mode:<16}{chunks:>7}{stats['parts']:>6}{seconds:>9.2f}{setup:>9.2f}"
                  f"{stats['rounds']:>7}{stats['round_tasks'] / rounds:>12.1f}"
                  f"{stats['bytes_out'] / rounds / 1024:>14.1f}"
                  f"{stats['bytes_in'] / rounds / 1024:>13.1f}{peak / 2**20:>9.1f}"
                  f"{seconds / first:>9.2f}x")
            phases = ", ".join(f"{k} {v:.2f} s/{stats['setup_tasks'][k]} tasks"
                               for k, v in stats["setup_seconds"].items())
            print(f"  {'':<16}setup: {phases}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--d", type=int, nargs="+", default=[32])
    parser.add_argument("--chunks", type=int, nargs="+", default=[2, 20, 200, 2000])
    parser.add_argument("--layouts", action="store_true", help="local against 2 layouts too")
    parser.add_argument("--quick", action="store_true", help="n = 10^5, d = 32 only")
    parser.add_argument("--model-only", action="store_true", help="only the fit and the model")
    parser.add_argument("--no-model", action="store_true", help="no fit and no model")
    args = parser.parse_args()
    if args.quick:
        args.n, args.d = 100_000, [32]
    print(f"vantrel_dask vs local, {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}")
    if not args.model_only:
        for d in args.d:
            chunk_scaling(args.n, d, args.chunks)
    layouts = {"1 worker x 2 threads": (1, 2), "2 workers x 1 thread": (2, 1)}
    modes = {"dense 4096": dict(n_points=4096, sparse=False, seed=1),
             "sparse defaults": dict(seed=1)}
    if args.no_model:
        return
    print("round overhead against the workers, one part each (n = 2 x 10^5, d = 32, dense 4096)")
    a, b, rate, stats = fit_overhead()
    setup = None
    for d in args.d if args.layouts else []:
        data, y = dataset(args.n, d)
        for mode, kwargs in modes.items():
            print(f"n={args.n} d={d} {mode}")
            local_s, expected = timed(lambda: vantrel.ridgewalk(data, y, **kwargs))
            print(f"  {'local':<34} {local_s:8.2f} s")
            for name, layout in layouts.items():
                runs = cluster_run(layout, (args.n, d, 0), kwargs, parts=2)
                for (seconds, result, stats), when in zip(runs, ("first call", "again")):
                    assert result == expected, "the cluster's result differs from the local one"
                    report(f"{name}, {when}", seconds, stats)
                    print(f"  {'':<34} {seconds / local_s:8.2f}x the local call")
                if mode.startswith("dense") and layout == (2, 1):
                    setup = (seconds - stats["round_seconds"]) / (args.n / 2)
                    model(a, b, stats["search_seconds"] / (args.n / 2 * stats["queries"] * d),
                          stats["rounds"], stats["queries"], d, setup)
    if setup is None:
        model(a, b, rate, stats["rounds"], stats["queries"], 32, 0.0)


if __name__ == "__main__":
    main()
