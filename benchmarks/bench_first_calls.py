"""The first calls of a process against its later ones.

For one shape (n rows, d columns, m start points; dense mode, bench_dense.make_data's data) it
starts --processes fresh interpreters; each makes its data, optionally warms up, then times
--calls calls in a row and counts the page faults each one takes (first writes to memory the
process had not touched: resource.getrusage's minor faults). Per call index it prints the
minimum and median time over the processes and the median faults, and each call's median
against the median of the last half of the calls.

Warm-ups (--warm, comma-separated; each its own set of processes):
  none   the calls come straight after the data is made, as in a script;
  tiny   one call on 50 rows first: the module's one-time set-up and the thread pool's first
         start are behind the timed calls, fresh memory for the full shape is not;
  same   one call at the same shape on other data first: memory the calls need is then
         already the process's.
What a first call costs beyond a later one, with `none` and not with `same`, is what runs or
is touched for the first time; `tiny` splits that into start-up and memory.

The interpreters run with one OpenBLAS thread: NumPy's OpenBLAS starts its threads when NumPy
is imported and they spin for a while on the cores they find before they sleep, so on few
cores the calls right after the import would share them with those spinning threads (the
module uses no BLAS). Set VANTREL_BENCH_BLAS_THREADS to keep OpenBLAS's own default.

Run:  taskset -c 0,1 python benchmarks/bench_first_calls.py [--n N] [--d D] [--m M]
                                                             [--calls K] [--processes P]
                                                             [--warm none,tiny,same]
It prints figures only; it checks nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

CHILD = """
import json, resource, sys, time
sys.path.insert(0, {bench!r})
import numpy as np
import vantrel
from bench_dense import make_data

n, d, m, calls, warm = {n}, {d}, {m}, {calls}, {warm!r}
data, y = make_data(n, d)
if warm == "tiny":
    vantrel.ridgewalk(data[:50], y[:50], n_points=4, sparse=False, seed=1)
elif warm == "same":
    other, other_y = make_data(n, d, seed=1)
    vantrel.ridgewalk(other, other_y, n_points=m, sparse=False, seed=1)
out = []
for _ in range(calls):
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    result = vantrel.ridgewalk(data, y, n_points=m, sparse=False, seed=12345)
    seconds = time.perf_counter() - start
    del result
    out.append((seconds, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults))
print(json.dumps(out))
"""


def run_processes(n: int, d: int, m: int, calls: int, processes: int, warm: str):
    """Per process, per call: (seconds, faults)."""
    source = CHILD.format(bench=str(Path(__file__).resolve().parent), n=n, d=d, m=m,
                          calls=calls, warm=warm)
    env = dict(os.environ)
    if not env.get("VANTREL_BENCH_BLAS_THREADS"):
        env["OPENBLAS_NUM_THREADS"] = "1"
    return [json.loads(subprocess.run([sys.executable, "-c", source], check=True, env=env,
                                      capture_output=True, text=True).stdout)
            for _ in range(processes)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--d", type=int, default=2)
    parser.add_argument("--m", type=int, default=4096)
    parser.add_argument("--calls", type=int, default=8)
    parser.add_argument("--processes", type=int, default=10)
    parser.add_argument("--warm", default="none,tiny,same")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"n={args.n} d={args.d} m={args.m}, dense; {cores} cores; {args.processes} processes "
          f"x {args.calls} calls; load average at start: {os.getloadavg()[0]:.1f}")
    for warm in args.warm.split(","):
        runs = run_processes(args.n, args.d, args.m, args.calls, args.processes, warm)
        per_call = list(zip(*runs))  # per call index: each process's (seconds, faults)
        later = statistics.median(s for call in per_call[args.calls // 2:] for s, _ in call)
        print(f"warm-up {warm}: call, min ms, median ms, median faults, median / later median")
        for i, call in enumerate(per_call):
            times = [s for s, _ in call]
            faults = statistics.median(f for _, f in call)
            print(f"  {i + 1:4d} {min(times) * 1e3:8.2f} {statistics.median(times) * 1e3:8.2f} "
                  f"{faults:8.0f} {statistics.median(times) / later:8.2f}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
