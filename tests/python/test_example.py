"""The example's own logic: its boundary check, its plain-words shortfall and its main job."""

import importlib.util
import pathlib
import sys
import warnings

import numpy as np
import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "boundary_tour.py"


@pytest.fixture(scope="module")
def tour():
    spec = importlib.util.spec_from_file_location("boundary_tour", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    # dataclasses resolve the module's annotations through sys.modules
    sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


@pytest.fixture(scope="module")
def petals(tour):
    pytest.importorskip("sklearn")
    data, y, *_ = tour.load_iris_petals()
    return data, y


@pytest.mark.parametrize(
    ("point", "nearest", "other", "gap"),
    [
        ((1.0, -5.0), 0, 1, 0.0),  # on the bisector of rows 0 and 1; a tie goes to row 0
        ((0.5, 0.0), 0, 1, 0.5),  # distances 0.5 and 1.5, over a range of 2
        ((2.0, 0.0), 1, 0, 1.0),  # on a row: distances 0 and 2
        # Row 1 is nearer than row 0 but shares row 2's class, so row 0 is the other.
        ((4.0, 1.0), 2, 0, (17**0.5 - 2.0) / 2.0),
    ],
)
def test_check_points_finds_nearest_row_of_another_class(tour, point, nearest, other, gap):
    data = np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 1.0]])  # largest column range: 2
    check = tour.check_points(data, np.array([0, 1, 1]), np.array([point]))
    assert (check.nearest[0], check.other[0]) == (nearest, other)
    assert check.gap[0] == pytest.approx(gap, abs=1e-12)


def test_check_points_counts_pairs_without_order(tour):
    data = np.array([[0.0, 0.0], [2.0, 0.0]])
    points = np.array([[1.0, 3.0], [1.0, -3.0], [0.5, 0.0]])
    check = tour.check_points(data, np.array([0, 1]), points)
    assert check.pairs() == {(0, 1)}
    assert check.on_boundary() == 2


def test_check_points_blocks_match_one_pass(tour, monkeypatch):
    rng = np.random.default_rng(3)
    data = rng.normal(size=(40, 3))
    y = rng.integers(0, 3, size=40)
    points = rng.normal(size=(25, 3))
    whole = tour.check_points(data, y, points)
    monkeypatch.setattr(tour, "CHECK_BLOCK", 7)
    blocked = tour.check_points(data, y, points)
    np.testing.assert_array_equal(whole.nearest, blocked.nearest)
    np.testing.assert_array_equal(whole.other, blocked.other)
    np.testing.assert_array_equal(whole.gap, blocked.gap)


@pytest.mark.parametrize("sparse", [True, False])
def test_iris_points_lie_on_the_edges_of_independent_1nn_regions(tour, petals, sparse):
    """Every sampled point is equidistant, to ON_BOUNDARY of the range, from its nearest row
    and its nearest row of another class, and scikit-learn's 1-NN classifier gives at least two
    labels on a circle of radius 1e-4 of the range around it. The radius is a hundred times
    ON_BOUNDARY, so a point that close to an edge reaches across it, and a hundred times below
    the spacing of the rows (0.1 cm in 5.9 cm), so a point away from every edge does not.
    """
    neighbors = pytest.importorskip("sklearn.neighbors")
    data, y = petals
    run = tour.sample(data, y, 60, sparse, 11, tol=tour.IRIS_TOL)
    check = tour.check_points(data, y, run.points)
    assert len(run.points) > 0
    assert check.gap.max() <= tour.ON_BOUNDARY

    classifier = neighbors.KNeighborsClassifier(n_neighbors=1).fit(data, y)
    scale = float((data.max(axis=0) - data.min(axis=0)).max())
    angles = np.linspace(0.0, 2.0 * np.pi, 24, endpoint=False)
    circle = 1e-4 * scale * np.c_[np.cos(angles), np.sin(angles)]

    def labels_around(points):
        around = (points[:, None, :] + circle[None, :, :]).reshape(-1, 2)
        predicted = classifier.predict(around).reshape(len(points), len(angles))
        return np.array([len(set(row)) for row in predicted])

    assert (labels_around(run.points) >= 2).all()

    # The same points moved 1e-3 of the range into their nearest row's cell: both checks
    # must now see them off the boundary.
    normal = data[check.nearest] - data[check.other]
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    moved = run.points + 1e-3 * scale * normal
    assert (tour.check_points(data, y, moved).gap > tour.ON_BOUNDARY).all()
    assert (labels_around(moved) == 1).all()


def test_sparse_pairs_are_distinct_in_numpy_too(tour, petals):
    data, y = petals
    run = tour.sample(data, y, 60, True, 11, tol=tour.IRIS_TOL)
    assert len(tour.check_points(data, y, run.points).pairs()) == len(run.points)


def test_sample_keeps_the_shortfall_warning_instead_of_printing_it(tour, petals):
    data, y = petals
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a warning that escaped would raise here
        run = tour.sample(data, y, 1000, True, 5, batch_size=16, max_batches=2)
    found = len(run.points)
    assert found < 1000
    assert run.shortfall == (f"requested 1000 distinct boundary points, but found {found} "
                             f"before reaching max_batches=2")
    assert tour.sample(data, y, 200, False, 5).shortfall is None


@pytest.mark.parametrize(
    ("found", "expected"),
    [
        (23, "The data has few neighbouring pairs of different classes: 20 batches of 256 "
             "start points found 23, fewer than the 5,000 asked for."),
        (2559, "The data has few neighbouring pairs of different classes: 20 batches of 256 "
               "start points found 2,559, fewer than the 5,000 asked for."),
        (2560, "20 batches of 256 start points found 2,560 of the 5,000 pairs asked for, and "
               "most start points still found a new pair: a larger max_batches or batch_size "
               "would find more."),
    ],
)
def test_shortfall_sentence_tells_data_limit_from_batch_limit(tour, found, expected):
    assert tour.shortfall_sentence("The data", 5000, found, 256, 20) == expected


def test_main_job_prints_no_raw_warning_and_writes_the_picture(tour, tmp_path, capsys):
    pytest.importorskip("sklearn")
    pytest.importorskip("matplotlib")
    output = tmp_path / "iris.png"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tour.main(["--rows", "3000", "--points", "40", "--iris-points", "50",
                   "--output", str(output)])
    printed = capsys.readouterr()
    assert "warning" not in (printed.out + printed.err).lower()
    assert "The petal data has few neighbouring pairs of different classes" in printed.out
    assert "3,000 rows, 32 dimensions, 4 classes" in printed.out
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
