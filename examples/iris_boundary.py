"""Sample the nearest-neighbour decision boundary of the iris data and plot it.

Prints how many boundary points and distinct neighbouring pairs were found and how long
sampling took, then writes a PNG with the data and the boundary points.
"""

import argparse
import time
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_iris

import vantrel


def nearest_pairs(data, y, points):
    """Each point's (nearest row, nearest row of another class), smaller index first."""
    dist = ((points[:, None, :] - data[None, :, :]) ** 2).sum(axis=2)
    best = dist.argmin(axis=1)
    other = np.where(y[None, :] != y[best][:, None], dist, np.inf)
    second = other.argmin(axis=1)
    return {(min(a, b), max(a, b)) for a, b in zip(best.tolist(), second.tolist())}


def sample(data, y, n_points, seed):
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        points = vantrel.ridgewalk(data, y, n_points=n_points, seed=seed)
    elapsed = time.perf_counter() - start
    for w in caught:
        print(f"  warning: {w.message}")
    return np.asarray(points, dtype=np.float64).reshape(-1, data.shape[1]), elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n-points", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--output", default="iris_boundary.png")
    args = parser.parse_args()

    iris = load_iris()
    y = iris.target.astype(np.int64)
    # Iris has a few duplicate rows; keep the first of each so that no two classes coincide.
    _, keep = np.unique(iris.data, axis=0, return_index=True)
    full = iris.data[np.sort(keep)]
    y_full = y[np.sort(keep)]

    print(f"iris: {full.shape[0]} rows, {full.shape[1]} features, {len(set(y_full))} classes")
    points, elapsed = sample(full, y_full, args.n_points, args.seed)
    print(f"all features, sparse mode: {len(points)} boundary points, one per distinct "
          f"neighbouring pair, "
          f"{elapsed * 1000:.1f} ms")

    petal = iris.data[:, 2:4]
    _, keep = np.unique(petal, axis=0, return_index=True)
    keep = np.sort(keep)
    petal, y_petal = petal[keep], y[keep]
    points2, elapsed2 = sample(petal, y_petal, args.n_points, args.seed)
    print(f"petal features, sparse mode: {len(points2)} boundary points, one per distinct "
          f"neighbouring pair, "
          f"{elapsed2 * 1000:.1f} ms")

    start = time.perf_counter()
    dense = np.asarray(vantrel.ridgewalk(petal, y_petal, n_points=args.n_points, sparse=False,
                                         seed=args.seed))
    elapsed3 = time.perf_counter() - start
    print(f"petal features, dense mode: {len(dense)} boundary points on "
          f"{len(nearest_pairs(petal, y_petal, dense))} distinct pairs, {elapsed3 * 1000:.1f} ms")

    fig, ax = plt.subplots(figsize=(7, 5.5), dpi=120)
    ax.scatter(dense[:, 0], dense[:, 1], s=2, c="0.75", label="dense mode boundary points")
    ax.scatter(points2[:, 0], points2[:, 1], s=10, c="black", marker="x",
               label="one point per neighbouring pair")
    for k, name in enumerate(iris.target_names):
        sel = y_petal == k
        ax.scatter(petal[sel, 0], petal[sel, 1], s=28, label=name, edgecolor="white", linewidth=0.5)
    ax.set_xlabel(iris.feature_names[2])
    ax.set_ylabel(iris.feature_names[3])
    ax.set_title("Iris petal features: sampled 1-NN decision boundary")
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(args.output)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()
