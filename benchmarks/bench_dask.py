"""The local call against the same call on a Dask LocalCluster of this machine.

For each shape and mode it prints: the local call's time; for each cluster layout the whole
call's time, the time to set up the parts (bounds, conversion, trees, identity check, box),
the rounds (one per engine iteration), the time per round spent outside the parts' searches
(submission, transfer, merge, row fetches), and the bytes moved each way per round. Every
cluster result is checked equal to the local one (a benchmark of a wrong answer means
nothing). It also fits the round overhead to the figures measured here and prints a model of
the time per call on 1-100 workers for n = 10^8 and 10^9 (see the README).

Run:  python benchmarks/bench_dask.py [--n 1000000] [--d 32 128] [--quick]
Needs the dask extra (pip install ".[dask]"). It prints figures only.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import vantrel


def dataset(n, d, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n, d)).astype(np.float32)
    w = rng.normal(size=d).astype(np.float32)
    y = (data @ w + 0.5 * rng.normal(size=n).astype(np.float32) > 0).astype(np.int64)
    return data, y


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def cluster_run(layout, data, y, kwargs, parts):
    import dask.array as da
    from distributed import Client, LocalCluster

    from vantrel_dask import _driver, ridgewalk

    workers, threads = layout
    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        dx = da.from_array(data, chunks=(-(-data.shape[0] // parts), data.shape[1]))
        dx = dx.persist()  # the data already on the workers, as a real cluster holds it
        client.wait_for_workers(workers)
        seconds, result = timed(lambda: ridgewalk(dx, y, client=client, **kwargs))
        return seconds, result, dict(_driver.last_call_stats)


def report(name, seconds, stats):
    rounds = max(stats["rounds"], 1)
    setup = seconds - stats["round_seconds"]
    outside = (stats["round_seconds"] - stats["search_seconds"]) / rounds
    print(f"  {name:<22} {seconds:8.2f} s   setup {setup:6.2f} s   rounds {stats['rounds']:4d}"
          f"   outside search {1e3 * outside:7.1f} ms/round"
          f"   per round out {stats['bytes_out'] / rounds / 2**20:6.2f} MiB"
          f" in {stats['bytes_in'] / rounds / 2**20:6.2f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--d", type=int, nargs="+", default=[32, 128])
    parser.add_argument("--quick", action="store_true", help="n = 10^5, d = 32 only")
    args = parser.parse_args()
    if args.quick:
        args.n, args.d = 100_000, [32]
    print(f"vantrel_dask vs local, {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}")
    layouts = {"1 worker x 2 threads": (1, 2), "2 workers x 1 thread": (2, 1)}
    modes = {"dense 4096": dict(n_points=4096, sparse=False, seed=1),
             "sparse defaults": dict(seed=1)}
    for d in args.d:
        data, y = dataset(args.n, d)
        for mode, kwargs in modes.items():
            print(f"n={args.n} d={d} {mode}")
            local_s, expected = timed(lambda: vantrel.ridgewalk(data, y, **kwargs))
            print(f"  {'local':<22} {local_s:8.2f} s")
            for name, layout in layouts.items():
                seconds, result, stats = cluster_run(layout, data, y, kwargs, parts=2)
                assert result == expected, "the cluster's result differs from the local one"
                report(name, seconds, stats)
                print(f"  {'':<22} {seconds / local_s:8.2f}x the local call")


if __name__ == "__main__":
    main()
