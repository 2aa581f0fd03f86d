"""vantrel_explore against vantrel.ridgewalk, and project from rows of the data.

For each shape (n rows, d columns, n_points, mode) it prints, side by side on the same data
and seed: the time of ridgewalk and of boundary (the same points plus every point's record),
their ratio, the bytes of each result (ridgewalk's list of lists of floats; boundary's
arrays) and the peak resident memory the calls added to their process (its high-water mark
reset just before them), a fresh subprocess per implementation. Then project from 10^4 rows of a 10^5 x 32 dataset, next to boundary's
dense call of as many uniform start points, with and without a progress callback.

With --baseline FOLDER (a folder holding another build of the vantrel module, for instance
one installed with `pip install --target FOLDER .` from another commit), it also times that
build's ridgewalk against this one's, the calls alternating, for an A/B of the pipeline.

Run:  python benchmarks/bench_explore.py [--quick] [--repeat N] [--baseline FOLDER]
It prints figures only; it checks nothing. Check the machine's load first (uptime, printed).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, sys, time, warnings
    import numpy as np
    job = json.loads(sys.argv[1])
    if job.get("path"):
        sys.path.insert(0, job["path"])
    import vantrel
    rng = np.random.default_rng(0)
    n, d = job["n"], job["d"]
    centers = rng.normal(size=(3, d)) * 1.5
    y = rng.integers(0, 3, n)
    data = (centers[y] + rng.normal(size=(n, d))).astype(np.float32)
    kwargs = dict(n_points=job["m"], sparse=job["sparse"], seed=1)
    if job["call"] == "project":
        from vantrel_explore import project
        starts = data[rng.choice(n, job["m"], replace=False)]
        run = lambda progress: project(data, y, starts, progress=progress)
    elif job["call"] == "boundary":
        from vantrel_explore import boundary
        run = lambda progress: boundary(data, y, **kwargs, progress=progress)
    else:
        run = lambda progress: vantrel.ridgewalk(data, y, **kwargs)
    progress = (lambda done, total: None) if job.get("progress") else None

    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1])

    # The peak from here on: the kernel resets the high-water mark on request.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status("VmRSS:")
    times = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(job["repeat"]):
            result = None
            start = time.perf_counter()
            result = run(progress)
            times.append(time.perf_counter() - start)
    peak = status("VmHWM:") - before
    if isinstance(result, list):
        size = sys.getsizeof(result) + sum(sys.getsizeof(row) + sum(map(sys.getsizeof, row))
                                            for row in result)
        k = len(result)
    else:
        size = sum(a.nbytes for a in (result.points, result.pairs, result.labels,
                                      result.distances, result.converged, result.iterations))
        k = len(result)
    print(json.dumps(dict(best=min(times), median=sorted(times)[len(times) // 2], bytes=size,
                          peak_kib=peak, k=k)))
""")


def child(job: dict) -> dict:
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(job)], capture_output=True,
                          text=True, check=True)
    return json.loads(proc.stdout.splitlines()[-1])


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:,.1f}"


def mib(count: float) -> str:
    return f"{count / 2**20:,.1f}"


def compare(shapes, repeat: int) -> None:
    print("| rows | dims | points | mode | ridgewalk ms | boundary ms | ratio | "
          "ridgewalk result MiB | boundary result MiB | ridgewalk calls' peak MiB | boundary calls' peak MiB |")
    print("| ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for n, d, m, sparse in shapes:
        base = dict(n=n, d=d, m=m, sparse=sparse, repeat=repeat)
        ours = child(dict(base, call="ridgewalk"))
        theirs = child(dict(base, call="boundary"))
        print(f"| {n:,} | {d} | {m:,} | {'sparse' if sparse else 'dense'} | {ms(ours['best'])} | "
              f"{ms(theirs['best'])} | {theirs['best'] / ours['best']:.2f} | {mib(ours['bytes'])} | "
              f"{mib(theirs['bytes'])} | {mib(ours['peak_kib'] * 1024)} | "
              f"{mib(theirs['peak_kib'] * 1024)} |", flush=True)


def projection(repeat: int, quick: bool) -> None:
    n, d, m = (20_000, 32, 2_000) if quick else (100_000, 32, 10_000)
    print(f"\nproject from {m:,} rows of a {n:,} x {d} dataset (best of {repeat}):")
    print("| call | ms | converged of m |")
    print("| --- | ---: | ---: |")
    for label, job in [("project from rows", dict(call="project")),
                        ("project from rows, progress callback", dict(call="project", progress=1)),
                        ("boundary dense, uniform starts", dict(call="boundary", sparse=False)),
                        ("ridgewalk dense, uniform starts", dict(call="ridgewalk", sparse=False))]:
        result = child(dict(dict(n=n, d=d, m=m, sparse=False, repeat=repeat), **job))
        print(f"| {label} | {ms(result['best'])} | {result['k']:,} |", flush=True)


def baseline(shapes, repeat: int, folder: str) -> None:
    print(f"\nA/B of ridgewalk: this build against {folder} (best and median of {repeat}, "
          "the two builds' calls alternating, three rounds):")
    print("| rows | dims | points | mode | this best | other best | this median | other median |")
    print("| ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: |")
    for n, d, m, sparse in shapes:
        job = dict(n=n, d=d, m=m, sparse=sparse, repeat=repeat, call="ridgewalk")
        ours, theirs = [], []
        for _ in range(3):
            ours.append(child(job))
            theirs.append(child(dict(job, path=folder)))
        best = lambda rows: min(r["best"] for r in rows)
        median = lambda rows: sorted(r["median"] for r in rows)[1]
        print(f"| {n:,} | {d} | {m:,} | {'sparse' if sparse else 'dense'} | {ms(best(ours))} | "
              f"{ms(best(theirs))} | {ms(median(ours))} | {ms(median(theirs))} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small shapes only")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--baseline", help="a folder holding another build of vantrel")
    parser.add_argument("--no-large", action="store_true", help="skip 10^5 x 768 x 4,096")
    args = parser.parse_args()
    print("load:", open("/proc/loadavg").read().split()[:3], "cores:", os.cpu_count())
    if args.quick:
        shapes = [(10_000, 2, 256, False), (10_000, 32, 4_096, False), (10_000, 32, 256, True)]
    else:
        shapes = [(100_000, d, m, False) for d in (2, 32, 128) for m in (256, 4_096)]
        shapes += [(100_000, 32, 1_000, True), (100_000, 128, 1_000, True)]
        if not args.no_large:
            shapes.append((100_000, 768, 4_096, False))
    compare(shapes, args.repeat)
    projection(args.repeat, args.quick)
    if args.baseline:
        baseline([s for s in shapes if s[1] <= 128], args.repeat, args.baseline)
    print("load after:", open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()
