from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["ridgewalk"]

def ridgewalk(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    y: Sequence[SupportsIndex] | npt.NDArray[np.integer] | npt.NDArray[np.bool_],
    n_points: SupportsIndex = 1000,
    max_iter: SupportsIndex = 100,
    tol: SupportsFloat | SupportsIndex = 1e-6,
    sparse: bool | np.bool_ = True,
    parallel: bool | np.bool_ = True,
    seed: SupportsIndex | None = None,
    *,
    batch_size: SupportsIndex = 256,
    max_batches: SupportsIndex = 20,
) -> list[list[float]]:
    """Decision Boundary Sampling."""
