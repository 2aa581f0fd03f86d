"""boundary(): ridgewalk's call, each point returned with its pair, distance and count."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from vantrel_explore import _explore
from vantrel_explore._progress import Progress, progress_callback
from vantrel_explore._record import Boundary, make_boundary

__all__ = ["boundary"]


def boundary(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    y: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]] | npt.NDArray[np.bool_],
    n_points: SupportsIndex = 1000,
    max_iter: SupportsIndex = 100,
    tol: SupportsFloat | SupportsIndex = 1e-6,
    sparse: bool | np.bool_ = True,
    parallel: bool | np.bool_ = True,
    seed: SupportsIndex | None = None,
    *,
    batch_size: SupportsIndex = 256,
    max_batches: SupportsIndex = 20,
    progress: Progress = None,
) -> Boundary:
    """Sample the decision boundary, every point with its pair, distance and iterations.

    The same call as ``vantrel.ridgewalk``: the same parameters, checks, messages and
    shortfall warning, and for a seeded call the same points bit for bit
    (``boundary(...).points`` equals ``numpy.array(vantrel.ridgewalk(...))``).

    Parameters
    ----------
    data : numpy.ndarray, shape (n, d)
        The dataset, float32 or float64, any strides. Computed internally in float32.
    y : sequence of int or numpy.ndarray
        Class labels per row, length n.
    n_points : int, default 1000
        Dense: the points returned. Sparse: the distinct pairs wanted.
    max_iter : int, default 100
        Maximum number of iterations of each point.
    tol : float, default 1e-6
        Per-point convergence threshold on the squared displacement, in data units.
    sparse : bool, default True
        If True, sample in batches until n_points distinct neighbouring pairs of rows are
        found or max_batches is reached, one point per pair; else project n_points
        uniform start points once and return every one of them.
    parallel : bool, default True
        If True, run the per-point work on the data-parallel thread pool (the same
        result either way).
    seed : int or None, default None
        Random seed for reproducibility. If None, uses entropy.
    batch_size : int, default 256
        Sparse: start points in each batch at most.
    max_batches : int, default 20
        Sparse: batches at most.
    progress : bool, callable or None, default None
        True shows a tqdm bar on stderr (the ``vantrel[progress]`` extra);
        a callable is called as ``progress(done, total)`` with the distinct pairs found of
        n_points (sparse) or the converged points of n_points (dense). It is called on the
        calling thread about every 50 ms while the call runs, never for a shorter call, and
        once more at the end with the final count if the count changed since. A callback
        that raises stops the call, which raises its exception.

    Returns
    -------
    Boundary
        The points with their pairs, labels, distances, flags and iterations. A sparse
        call's points all converged, one per distinct pair, and may be fewer than
        n_points when max_batches is reached (with a RuntimeWarning).

    Raises
    ------
    TypeError
        For arguments of the wrong type, as ridgewalk raises it, and for a progress that
        is neither callable nor a bool.
    ValueError
        For invalid data or parameters, with ridgewalk's messages.
    ImportError
        For progress=True without tqdm.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel_explore import boundary
    >>> rng = np.random.default_rng(0)
    >>> data = rng.normal(size=(200, 2))
    >>> y = (data[:, 0] + data[:, 1] > 0).astype(np.int64)
    >>> found = boundary(data, y, n_points=20, sparse=False, seed=1)
    >>> found.points.shape, found.pairs.dtype, found.labels.dtype
    ((20, 2), dtype('int64'), dtype('int64'))
    >>> ok = found.converged
    >>> bool(np.all(found.labels[ok, 0] != found.labels[ok, 1]))
    True
    """
    callback, close = progress_callback(progress, "boundary")
    try:
        parts = _explore.boundary(callback, data, y, n_points, max_iter, tol, sparse, parallel,
                                  seed, batch_size=batch_size, max_batches=max_batches)
    finally:
        close()
    return make_boundary(parts, y)
