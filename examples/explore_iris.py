"""Counterfactual directions of a few iris flowers, drawn with vantrel_explore.

For eight flowers it asks project() for the nearest point where the 1-NN classifier's answer
changes, once moving freely and once with the petal width held, and draws an arrow from
each flower to its point over the boundary that boundary() samples. Prints each flower's
pair, its labels and how far it had to move.

Run:  python examples/explore_iris.py [--output docs/explore_iris.png]
"""

from __future__ import annotations

import argparse

import numpy as np

from vantrel_explore import boundary, project


def load_petals():
    """Iris petal length and width, each distinct measurement once (identical rows of
    different classes are refused)."""
    from sklearn.datasets import load_iris

    iris = load_iris()
    petal = iris.data[:, 2:4]
    _, keep = np.unique(petal, axis=0, return_index=True)
    keep = np.sort(keep)
    return petal[keep], iris.target[keep], iris.feature_names[2:4], list(iris.target_names)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="docs/explore_iris.png")
    args = parser.parse_args()

    data, y, axes, names = load_petals()
    rows = np.array([3, 20, 40, 55, 60, 75, 85, 95]) % len(data)
    edge = boundary(data, y, n_points=3000, sparse=False, seed=0)
    free = project(data, y, data[rows])
    held = project(data, y, data[rows], movable=[True, False])

    for label, moved in (("free", free), ("petal width held", held)):
        print(f"{label}:")
        for i, row in enumerate(rows):
            lo, hi = moved.labels[i]
            state = "converged" if moved.converged[i] else "not converged"
            print(f"  row {row:3d} ({names[y[row]]}) -> {moved.points[i].round(3)} between rows "
                  f"{moved.pairs[i].tolist()} ({names[lo]}, {names[hi]}), moved "
                  f"{np.linalg.norm(moved.points[i] - data[row]):.3f}, {state}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, panels = plt.subplots(1, 2, figsize=(11, 4.6), sharey=True)
    colours = ["tab:blue", "tab:orange", "tab:green"]
    for panel, (title, moved) in zip(panels, (("Moving freely", free),
                                              ("Petal width held", held))):
        ok = edge.converged
        panel.scatter(edge.points[ok, 0], edge.points[ok, 1], s=1, c="0.7", label="boundary")
        for c, name in enumerate(names):
            mine = y == c
            panel.scatter(data[mine, 0], data[mine, 1], s=14, c=colours[c], label=name)
        for i, row in enumerate(rows):
            start, end = data[row], moved.points[i]
            # A point whose pair differs in the held column alone stops unconverged there.
            style = (dict(color="black", linestyle="-") if moved.converged[i]
                     else dict(color="tab:red", linestyle="--"))
            panel.annotate("", xy=end, xytext=start,
                           arrowprops=dict(arrowstyle="->", lw=1.2, **style))
        panel.set_title(title)
        panel.set_xlabel(axes[0])
    panels[0].set_ylabel(axes[1])
    panels[0].legend(loc="upper left", fontsize=8, markerscale=2)
    fig.suptitle("Counterfactual directions of eight iris flowers (vantrel_explore.project); "
                 "red dashed: not converged")
    fig.tight_layout()
    fig.savefig(args.output, dpi=110)
    print("wrote", args.output)


if __name__ == "__main__":
    main()
