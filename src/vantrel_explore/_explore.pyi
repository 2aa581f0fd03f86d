from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

_Parts = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.bool_],
               npt.NDArray[np.int32], npt.NDArray[np.float64], int | None]

def boundary(progress: Callable[[int, int], object] | None, data: Any, y: Any, n_points: Any,
             max_iter: Any, tol: Any, sparse: Any, parallel: Any, seed: Any, *,
             batch_size: Any, max_batches: Any) -> _Parts: ...
def project(progress: Callable[[int, int], object] | None, data: Any, y: Any, starts: Any,
            max_iter: Any, tol: Any, parallel: Any, movable: bytes | None) -> _Parts: ...
def neighbours(progress: Callable[[int, int], object] | None, data: Any, y: Any,
               parallel: Any) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                       npt.NDArray[np.float64], npt.NDArray[np.float64],
                                       npt.NDArray[np.bool_]]: ...
