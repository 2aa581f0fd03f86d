"""vantrel_explore.complexity against pymfe's and problexity's N2 and N3, then alone at scale.

Ours alone first, then the peers.

Part 1, side by side in one run on the same arrays: scikit-learn's iris, wine, breast cancer
and digits, and generated two-class data at 10^3, 10^4 and 2 * 10^4 rows. For each table it
prints our n2, n2_ratio and n3 with their time, pymfe's n2.mean and n3.mean with theirs, and
problexity's n2 and n3 with theirs; then which form of N2 each peer's value equals to 1e-9
(worked out from our neighbours or, for the second-nearest row, by brute force in float64),
so that where the definitions differ the printout shows how.

Part 2, ours alone: 10^5, 10^6 and 10^7 rows at d = 2, 8 and 32 (two classes), each call's
time and the peak resident memory it added to its process (the high-water mark reset just
before it), next to the data's single-precision copy. A size whose time, estimated from the
last measured size of its d (n^1.2 on the trees up to d = 8, n^2 beyond), exceeds --budget
seconds is skipped and its estimate printed.

The peers run in another interpreter (a virtual environment with
benchmarks/requirements-complexity.txt installed), never in the project's test environment;
each measurement runs in a fresh subprocess on arrays saved by this script.

Run:  python benchmarks/bench_complexity.py --peers-python PATH/TO/venv/bin/python
      [--quick] [--budget SECONDS]
It prints figures only; it checks nothing. Check the machine's load first (uptime, printed).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

MEMORY = textwrap.dedent("""
    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
    def reset_peak():
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return status("VmRSS:")
""")

OURS = MEMORY + textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from vantrel_explore import complexity
    data, y = np.load(sys.argv[1]), np.load(sys.argv[2])
    before = reset_peak()
    start = time.perf_counter()
    got = complexity(data, y)
    seconds = time.perf_counter() - start
    peak = status("VmHWM:") - before
    if sys.argv[3] != "-":  # the neighbours too, for the forms of N2
        from vantrel_explore import neighbours
        near = neighbours(data, y)
        np.savez(sys.argv[3], same=near.same_distance, other=near.other_distance, y=y)
    print(json.dumps({"n2": got.n2, "n2_ratio": got.n2_ratio, "n3": got.n3,
                      "seconds": seconds, "peak": peak}))
""")

PYMFE = textwrap.dedent("""
    import json, sys, time, warnings
    import numpy as np
    warnings.simplefilter("ignore")
    from pymfe.mfe import MFE
    data, y = np.load(sys.argv[1]).astype(np.float64), np.load(sys.argv[2])
    start = time.perf_counter()
    mfe = MFE(groups=["complexity"], features=["n2", "n3"], summary=["mean"])
    mfe.fit(data, y)
    names, values = mfe.extract()
    seconds = time.perf_counter() - start
    got = dict(zip(names, map(float, values)))
    print(json.dumps({"n2": got["n2.mean"], "n3": got["n3.mean"], "seconds": seconds}))
""")

PROBLEXITY = textwrap.dedent("""
    import json, sys, time, warnings
    import numpy as np
    warnings.simplefilter("ignore")
    import problexity as px
    data, y = np.load(sys.argv[1]).astype(np.float64), np.load(sys.argv[2])
    out = {}
    start = time.perf_counter()
    try:
        out["n2"] = float(px.n2(data, y))
    except Exception as error:
        out["n2_error"] = type(error).__name__
    middle = time.perf_counter()
    out["n3"] = float(px.n3(data, y))
    out["seconds"] = time.perf_counter() - start
    out["n2_seconds"], out["n3_seconds"] = middle - start, time.perf_counter() - middle
    print(json.dumps(out))
""")

LOADERS = textwrap.dedent("""
    import sys
    import numpy as np
    from sklearn import datasets
    for name in ("iris", "wine", "breast_cancer", "digits"):
        x, y = getattr(datasets, "load_" + name)(return_X_y=True)
        np.save(f"{sys.argv[1]}/{name}.x.npy", x.astype(np.float64))
        np.save(f"{sys.argv[1]}/{name}.y.npy", y.astype(np.int64))
""")


CORES: list[str] = []  # taskset's prefix for the children, or nothing


def run(python: str, code: str, *args: str, timeout: float = 3600) -> dict:
    proc = subprocess.run([*CORES, python, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        last = proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "no message"
        return {"error": f"exit status {proc.returncode}: {last}"}
    return json.loads(proc.stdout.splitlines()[-1])


def generated(n: int, d: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Two overlapping Gaussian classes."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    data = rng.normal(size=(n, d)) + 1.0 * y[:, None]
    return data, y


def second_other(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Each row's distance to its second-nearest row of another class, in float64."""
    out = np.empty(len(x))
    for begin in range(0, len(x), 512):
        block = x[begin:begin + 512]
        squared = ((block[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
        squared[y[begin:begin + 512, None] == y[None, :]] = np.inf
        out[begin:begin + 512] = np.sqrt(np.partition(squared, 1, axis=1)[:, 1])
    return out


def l1_forms(x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
    """Mean per-row r/(1+r) and the 1-NN leave-one-out error with Manhattan distances on
    columns scaled to [0, 1], by brute force in float64 (ties to the lower index)."""
    span = np.ptp(x, axis=0)
    z = (x - x.min(axis=0)) / np.where(span > 0, span, 1.0)
    ratios, wrong = [], 0
    for begin in range(0, len(z), 256):
        block = np.abs(z[begin:begin + 256, None, :] - z[None, :, :]).sum(axis=2)
        block[np.arange(len(block)), begin + np.arange(len(block))] = np.inf
        alike = y[begin:begin + 256, None] == y[None, :]
        same = np.where(alike, block, np.inf).min(axis=1)
        other = np.where(alike, np.inf, block).min(axis=1)
        kept = np.isfinite(same)
        ratios.append(same[kept] / other[kept])
        wrong += int(np.count_nonzero(y[np.argmin(block, axis=1)] != y[begin:begin + 256]))
    r = np.concatenate(ratios)
    return float((r / (1 + r)).mean()), wrong / len(z)


def n2_forms(x: np.ndarray, y: np.ndarray, near: dict, python: str, folder: str) -> dict:
    """The forms of N2 a peer may return: ours on the data as given, and per-row means, and
    the same on columns scaled to [0, 1] and with the second-nearest other row."""
    same, other = near["same"], near["other"]
    kept = ~np.isnan(same)
    r = same[kept].sum() / other[kept].sum()
    per_row = same[kept] / other[kept]
    forms = {"sum/sum": r, "r/(1+r)": r / (1 + r), "mean(row ratio)": per_row.mean(),
             "mean(row r/(1+r))": (per_row / (1 + per_row)).mean()}
    if len(x) <= 20_000:
        span = np.ptp(x, axis=0)
        scaled = (x - x.min(axis=0)) / np.where(span > 0, span, 1.0)
        np.save(f"{folder}/scaled.npy", scaled)
        got = run(sys.executable, OURS, f"{folder}/scaled.npy", f"{folder}/y.npy",
                  f"{folder}/scaled_near.npz")
        if "error" not in got:
            near_s = np.load(f"{folder}/scaled_near.npz")
            s, o = near_s["same"], near_s["other"]
            k = ~np.isnan(s)
            rs = s[k].sum() / o[k].sum()
            forms["[0,1] columns: r/(1+r)"] = rs / (1 + rs)
            forms["[0,1] columns: mean(row r/(1+r))"] = (s[k] / o[k] / (1 + s[k] / o[k])).mean()
            second = second_other(scaled, y)
            r2 = s[k].sum() / second[k].sum()
            forms["[0,1] columns, 2nd other: r/(1+r)"] = r2 / (1 + r2)
            second_raw = second_other(x, y)
            r2 = same[kept].sum() / second_raw[kept].sum()
            forms["2nd other: r/(1+r)"] = r2 / (1 + r2)
    if len(x) <= 5_000:
        forms["L1 on [0,1] columns: mean(row r/(1+r))"], forms["L1 [0,1] n3"] = l1_forms(x, y)
    return forms


def matches(value: float | None, forms: dict, n3: bool = False) -> str:
    """The forms the value equals to 1e-9, or the nearest form and how far it is."""
    if value is None:
        return "-"
    forms = {k: v for k, v in forms.items() if ("n3" in k) == n3}
    if not forms:
        return "no form worked out"
    hits = [name for name, v in forms.items() if abs(v - value) <= 1e-9 * max(1.0, abs(v))]
    if hits:
        return ", ".join(hits)
    name, v = min(forms.items(), key=lambda item: abs(item[1] - value))
    return f"none; nearest {name} ({v:.12g}, off by {value - v:+.2g})"


def fmt(value) -> str:
    return "-" if value is None else f"{value:.12g}"


def part_one(tables: list[tuple[str, np.ndarray, np.ndarray]], peers: str, folder: str) -> None:
    print("== N2 and N3 side by side (seconds per call, fresh process each) ==")
    for name, x, y in tables:
        np.save(f"{folder}/x.npy", x)
        np.save(f"{folder}/y.npy", y)
        ours = run(sys.executable, OURS, f"{folder}/x.npy", f"{folder}/y.npy", f"{folder}/near.npz")
        pymfe = run(peers, PYMFE, f"{folder}/x.npy", f"{folder}/y.npy")
        plx = run(peers, PROBLEXITY, f"{folder}/x.npy", f"{folder}/y.npy")
        print(f"-- {name}: n={len(x)} d={x.shape[1]} classes={len(np.unique(y))}")
        if "error" in ours:
            print("   ours failed:", ours["error"])
            continue
        forms = n2_forms(x, y, dict(np.load(f"{folder}/near.npz")), peers, folder)
        print(f"   ours       n2={fmt(ours['n2'])} n2_ratio={fmt(ours['n2_ratio'])} "
              f"n3={fmt(ours['n3'])}  {ours['seconds']:.4f} s")
        for label, got in (("pymfe", pymfe), ("problexity", plx)):
            if "error" in got:
                print(f"   {label:<10} failed: {got['error']}")
                continue
            n2 = got.get("n2")
            extra = f" (n2: {got['n2_error']})" if "n2_error" in got else ""
            split = (f" [n2 {got['n2_seconds']:.4f} s, n3 {got['n3_seconds']:.4f} s]"
                     if "n2_seconds" in got else "")
            print(f"   {label:<10} n2={fmt(n2)} n3={fmt(got['n3'])}  {got['seconds']:.4f} s"
                  f"{split}{extra}  -> {got['seconds'] / ours['seconds']:.0f}x ours")
            print(f"   {'':<10} n2 equals: {matches(n2, forms)}")
            same = abs(got['n3'] - ours['n3']) <= 1e-9
            print(f"   {'':<10} n3 equals ours" if same else
                  f"   {'':<10} n3 differs from ours by {got['n3'] - ours['n3']:+.3g}; equals: "
                  f"{matches(got['n3'], forms, n3=True)}")


def part_two(sizes: list[int], dims: list[int], budget: float, folder: str) -> None:
    print("== ours alone: complexity() time and added peak memory ==")
    for d in dims:
        last = None
        for n in sizes:
            if last is not None:
                # The trees (d <= 8) grow about as n log n, the scans as n^2.
                estimate = last[1] * (n / last[0]) ** (1.2 if d <= 8 else 2.0)
                if estimate > budget:
                    print(f"   n={n:>9} d={d:>2}: skipped, estimated {estimate:.0f} s "
                          f"(over --budget {budget:.0f} s)")
                    continue
            x, y = generated(n, d, seed=1)
            np.save(f"{folder}/x.npy", x.astype(np.float32))
            np.save(f"{folder}/y.npy", y)
            del x
            got = run(sys.executable, OURS, f"{folder}/x.npy", f"{folder}/y.npy", "-")
            if "error" in got:
                print(f"   n={n:>9} d={d:>2}: failed: {got['error']}")
                continue
            copy = n * d * 4
            print(f"   n={n:>9} d={d:>2}: {got['seconds']:8.2f} s, peak +{got['peak'] / 2**20:8.1f} MiB "
                  f"(float32 copy {copy / 2**20:.1f} MiB, results {n * 34 / 2**20:.1f} MiB)")
            last = (n, got["seconds"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peers-python", default=sys.executable,
                        help="an interpreter with benchmarks/requirements-complexity.txt")
    parser.add_argument("--quick", action="store_true", help="fewer and smaller tables")
    parser.add_argument("--budget", type=float, default=120.0,
                        help="seconds a part-two call may be estimated to take")
    parser.add_argument("--part", choices=["both", "peers", "alone"], default="both",
                        help="only the peers' tables, or only ours at scale")
    parser.add_argument("--cores", default="",
                        help="run every measured process on these cores (taskset -c LIST)")
    args = parser.parse_args()
    if args.cores:
        CORES[:] = ["taskset", "-c", args.cores]
    print("load:", os.getloadavg(), "cpus:", os.cpu_count(), "cores:", args.cores or "all")
    with tempfile.TemporaryDirectory() as folder:
        if args.part != "peers":
            part_two([10**5] if args.quick else [10**5, 10**6, 10**7],
                     [2, 8] if args.quick else [2, 8, 32], args.budget, folder)
        if args.part == "alone":
            return
        loaded = run(args.peers_python, LOADERS + "\nprint('{}')", folder)
        tables = []
        if "error" not in loaded:
            for name in ("iris", "wine", "breast_cancer", "digits"):
                tables.append((name, np.load(f"{folder}/{name}.x.npy"),
                               np.load(f"{folder}/{name}.y.npy")))
        else:
            print("scikit-learn's loaders failed:", loaded["error"])
        for n in ((1000,) if args.quick else (1000, 10_000, 20_000)):
            tables.append((f"generated two classes", *generated(n, 8)))
        part_one(tables, args.peers_python, folder)
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
