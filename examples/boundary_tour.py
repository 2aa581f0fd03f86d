"""Sample the 1-nearest-neighbour decision boundary of three datasets and plot one of them.

For each dataset: its size, the boundary points and distinct pairs that ridgewalk finds in
sparse and dense mode, the time each call took, and an independent NumPy check that the
points are equidistant from their nearest row and their nearest row of another class.
The iris petal plot shades the 1-NN regions computed by scikit-learn and overlays the points.
"""

from __future__ import annotations

import argparse
import time
import warnings
from dataclasses import dataclass

import numpy as np

import vantrel

# A point counts as on the boundary when its distances to its nearest row and to its nearest
# row of another class differ by at most this fraction of the data's largest column range.
# ridgewalk stores the scaled data and the points in single precision, so each coordinate
# carries a rounding error of a few 1e-8 of the range, and mapping a point back rounds once
# more; over both distances that stays at a few 1e-7. 1e-6 leaves a margin above that and is
# still four orders of magnitude below the spacing of the iris rows (0.1 cm in 5.9 cm).
ON_BOUNDARY = 1e-6

# Iris runs with a tolerance near single precision: the default (1e-6 on the squared move in
# scaled units) lets a point stop once its move is below 1e-3 of the range, which near a
# corner where three rows meet leaves it up to 1e-4 of the range off the edge.
IRIS_TOL = 1e-12

# Rows of query points per block in the NumPy check: bounds its distance matrix to
# CHECK_BLOCK x n doubles (80 MB at n = 100,000).
CHECK_BLOCK = 100


@dataclass
class Run:
    """One ridgewalk call: points (m x d float64, row-major), seconds, shortfall warning."""

    points: np.ndarray
    seconds: float
    shortfall: str | None


@dataclass
class Check:
    """The NumPy view of a set of points against the data they were sampled from.

    nearest, other: m row indices, each point's nearest row and nearest row of another class.
    gap: m values, (distance to other - distance to nearest) / largest column range, >= 0.
    """

    nearest: np.ndarray
    other: np.ndarray
    gap: np.ndarray

    def pairs(self):
        """Distinct unordered (nearest, other) pairs."""
        lo = np.minimum(self.nearest, self.other)
        hi = np.maximum(self.nearest, self.other)
        return set(zip(lo.tolist(), hi.tolist()))

    def on_boundary(self):
        return int(np.count_nonzero(self.gap <= ON_BOUNDARY))


def sample(data, y, n_points, sparse, seed, repeats=1, **options):
    """Calls ridgewalk and keeps its shortfall RuntimeWarning instead of letting it print.

    With a seed every call returns the same points, so `repeats` calls only steady the time:
    the median is kept.
    """
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            points = vantrel.ridgewalk(data, y, n_points=n_points, sparse=sparse, seed=seed,
                                       **options)
        times.append(time.perf_counter() - start)
    shortfall = None
    for w in caught:
        if issubclass(w.category, RuntimeWarning) and str(w.message).startswith("requested "):
            shortfall = str(w.message)
        else:  # anything else is news: show it as Python would
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    points = np.asarray(points, dtype=np.float64).reshape(-1, data.shape[1])
    return Run(points=points, seconds=float(np.median(times)), shortfall=shortfall)


def check_points(data, y, points):
    """Finds each point's nearest row and nearest row of another class, in float64."""
    data = np.asarray(data, dtype=np.float64)
    y = np.asarray(y)
    scale = float((data.max(axis=0) - data.min(axis=0)).max())
    row_norms = np.einsum("ij,ij->i", data, data)
    nearest, other = [], []
    for lo in range(0, len(points), CHECK_BLOCK):
        block = points[lo:lo + CHECK_BLOCK]
        # Only ranks rows; the distances that matter are recomputed directly below.
        dist = row_norms[None, :] - 2.0 * block @ data.T
        best = dist.argmin(axis=1)
        dist[y[None, :] == y[best][:, None]] = np.inf
        nearest.append(best)
        other.append(dist.argmin(axis=1))
    nearest = np.concatenate(nearest) if nearest else np.zeros(0, dtype=np.intp)
    other = np.concatenate(other) if other else np.zeros(0, dtype=np.intp)
    d_near = np.linalg.norm(points - data[nearest], axis=1)
    d_other = np.linalg.norm(points - data[other], axis=1)
    return Check(nearest=nearest, other=other, gap=(d_other - d_near) / scale)


def check_sentence(check):
    """Says how many points the NumPy check found on the boundary, and the largest gap."""
    total, good = len(check.gap), check.on_boundary()
    largest = float(check.gap.max()) if total else 0.0
    share = f"all {total:,}" if good == total else f"{good:,} of {total:,}"
    return f"on the boundary: {share} (largest gap {largest:.1e})"


def shortfall_sentence(name, asked, found, batch_size, max_batches):
    """Says in plain words why sparse mode returned fewer points than asked."""
    starts = batch_size * max_batches
    if found < starts // 2:
        return (f"{name} has few neighbouring pairs of different classes: {max_batches} batches "
                f"of {batch_size} start points found {found:,}, fewer than the {asked:,} asked for.")
    return (f"{max_batches} batches of {batch_size} start points found {found:,} of the "
            f"{asked:,} pairs asked for, and most start points still found a new pair: "
            f"a larger max_batches or batch_size would find more.")


def load_iris_petals():
    """Iris petal length and width (columns 2 and 3), each distinct measurement once.

    Repeated measurements are dropped (keeping the first) because ridgewalk refuses
    identical rows of different classes. Returns data, labels, axis names, class names, rows
    before dropping.
    """
    from sklearn.datasets import load_iris

    iris = load_iris()
    petal = iris.data[:, 2:4]
    _, keep = np.unique(petal, axis=0, return_index=True)
    keep = np.sort(keep)
    return (petal[keep], iris.target[keep], iris.feature_names[2:4],
            list(iris.target_names), len(petal))


def load_big(rows, seed):
    """The bundled handwritten digits and a generated set of `rows` rows in 32 dimensions."""
    from sklearn.datasets import load_digits, make_classification

    digits = load_digits()
    data, y = make_classification(n_samples=rows, n_features=32, n_informative=16,
                                  n_classes=4, n_clusters_per_class=2, random_state=seed)
    return [("handwritten digits (load_digits)", digits.data, digits.target),
            ("generated (make_classification)", data, y)]


def report(title, name, data, y, n_points, n_dense, seed, batch_size=256, max_batches=20,
           **options):
    """Prints the story of one dataset; returns the sparse and dense runs.

    name: how the shortfall sentence refers to the data ("The petal data").
    """
    print(title)
    runs = {}
    for mode, sparse, asked in (("sparse", True, n_points), ("dense", False, n_dense)):
        run = sample(data, y, asked, sparse, seed, repeats=3, batch_size=batch_size,
                     max_batches=max_batches, **options)
        check = check_points(data, y, run.points)
        what = "one per distinct pair" if sparse else f"on {len(check.pairs()):,} distinct pairs"
        print(f"  {mode + ':':8}{len(run.points):,} points, {what}, {run.seconds * 1000:,.1f} ms; "
              + check_sentence(check))
        if run.shortfall:
            print(f"  {'':8}" + shortfall_sentence(name, asked, len(run.points), batch_size,
                                                   max_batches))
        runs[mode] = run
    return runs


def region_mesh(classifier, x_range, y_range, steps):
    """The classifier's label on a steps x steps grid over the given ranges."""
    xs = np.linspace(*x_range, steps)
    ys = np.linspace(*y_range, steps)
    xx, yy = np.meshgrid(xs, ys)
    return xx, yy, classifier.predict(np.c_[xx.ravel(), yy.ravel()]).reshape(xx.shape)


def draw(ax, mesh, data, y, class_names, sparse_points, dense_points, dot):
    """One panel: shaded regions, rows by class, dense dots and sparse rings; dot sets sizes."""
    from matplotlib.colors import ListedColormap

    strong = ["#1f77b4", "#ff7f0e", "#2ca02c"]
    light = ["#c6dbef", "#fdd0a2", "#c7e9c0"]
    ax.pcolormesh(*mesh, cmap=ListedColormap(light), vmin=-0.5, vmax=2.5, shading="auto",
                  rasterized=True)
    for k, name in enumerate(class_names):
        sel = y == k
        ax.scatter(data[sel, 0], data[sel, 1], s=4 * dot, c=strong[k], edgecolor="white",
                   linewidth=0.6, label=f"{name} rows", zorder=3)
    ax.scatter(dense_points[:, 0], dense_points[:, 1], s=dot / 4, c="0.15", linewidth=0,
               label="dense mode: boundary points", zorder=4)
    ax.scatter(sparse_points[:, 0], sparse_points[:, 1], s=8 * dot, facecolor="none",
               edgecolor="crimson", linewidth=1.4,
               label="sparse mode: one point per pair", zorder=5)
    ax.set_xlim(mesh[0][0, 0], mesh[0][0, -1])
    ax.set_ylim(mesh[1][0, 0], mesh[1][-1, 0])


def plot_iris(data, y, axis_names, class_names, sparse_points, dense_points, output):
    """Shades the 1-NN regions that scikit-learn computes and overlays the sampled points."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from sklearn.neighbors import KNeighborsClassifier

    classifier = KNeighborsClassifier(n_neighbors=1).fit(data, y)
    lo, hi = data.min(axis=0), data.max(axis=0)
    pad = 0.05 * (hi - lo)
    fig, (ax, zoom) = plt.subplots(1, 2, figsize=(12, 5.4), dpi=100,
                                   gridspec_kw={"width_ratios": [1.45, 1]})
    mesh = region_mesh(classifier, (lo[0] - pad[0], hi[0] + pad[0]),
                       (lo[1] - pad[1], hi[1] + pad[1]), 900)
    draw(ax, mesh, data, y, class_names, sparse_points, dense_points, dot=8)
    ax.set_title("1-NN regions (shaded, scikit-learn) and ridgewalk's points")
    ax.legend(loc="upper left", fontsize=10, framealpha=0.9)

    # Where versicolor and virginica interleave, magnified about seven times.
    draw(zoom, region_mesh(classifier, (4.75, 5.45), (1.45, 1.85), 700), data, y, class_names,
         sparse_points, dense_points, dot=20)
    zoom.set_title("magnified: where versicolor and virginica meet")
    ax.indicate_inset_zoom(zoom, edgecolor="0.2")
    for a in (ax, zoom):
        a.set_xlabel(axis_names[0], fontsize=11)
        a.set_ylabel(axis_names[1], fontsize=11)
    fig.suptitle("Iris petals: the sampled points sit on the edges of the 1-NN decision regions",
                 fontsize=13)
    fig.tight_layout()
    fig.savefig(output)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--iris-points", type=int, default=100,
                        help="pairs asked for on iris (dense mode draws 20 times as many)")
    parser.add_argument("--points", type=int, default=2000,
                        help="pairs and dense points asked for on the larger datasets")
    parser.add_argument("--rows", type=int, default=100_000,
                        help="rows of the generated dataset")
    parser.add_argument("--output", default="iris_boundary.png")
    args = parser.parse_args(argv)

    print(f"ridgewalk: points on the 1-nearest-neighbour decision boundary (seed {args.seed}; "
          f"times are medians of 3 calls)")
    print(f"A point is on the boundary when its distances to its nearest row and to its nearest "
          f"row of another class\ndiffer by at most {ON_BOUNDARY:g} of the data's range "
          f"(checked in NumPy, float64); the gap is that difference.")
    print()
    data, y, axis_names, class_names, total = load_iris_petals()
    title = (f"iris, petal length and width (columns 2 and 3): {len(data)} distinct rows of "
             f"{total}, 2 dimensions, {len(class_names)} classes, tol={IRIS_TOL:g}")
    runs = report(title, "The petal data", data, y, args.iris_points, 20 * args.iris_points,
                  args.seed, tol=IRIS_TOL)
    plot_iris(data, y, axis_names, class_names, runs["sparse"].points, runs["dense"].points,
              args.output)
    print(f"  {'plot:':8}{args.output}")

    for name, data, y in load_big(args.rows, args.seed):
        print()
        title = (f"{name}: {len(data):,} rows, {data.shape[1]} dimensions, "
                 f"{len(np.unique(y))} classes")
        report(title, "The data", data, y, args.points, args.points, args.seed)


if __name__ == "__main__":
    main()
