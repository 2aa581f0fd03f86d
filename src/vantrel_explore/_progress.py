"""The ``progress`` argument: nothing, a tqdm bar on stderr, or the caller's own callable."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any, Union

import numpy as np

__all__ = ["Progress", "progress_callback"]

# What ``progress`` accepts: a bool (True: a tqdm bar), None, or progress(done, total).
Progress = Union[bool, np.bool_, None, Callable[[int, int], object]]

MISSING_TQDM = ("progress=True needs tqdm, the 'progress' extra: "
                "pip install 'vantrel[progress]' (or pass a callable)")


class _Bar:
    """A tqdm bar made at the first report, so that a call too short to report shows none."""

    def __init__(self, tqdm: Any, description: str) -> None:
        self._tqdm = tqdm
        self._description = description
        self._bar: Any = None

    def update(self, done: int, total: int) -> None:
        if self._bar is None:
            self._bar = self._tqdm(total=total, desc=self._description, file=sys.stderr,
                                   mininterval=0, leave=True)
        if self._bar.total != total:
            self._bar.total = total
        self._bar.n = done
        self._bar.refresh()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _nothing() -> None:
    pass


def progress_callback(progress: Progress, description: str
                      ) -> tuple[Callable[[int, int], object] | None, Callable[[], None]]:
    """The callable the extension calls, or None, and what closes it after the call."""
    if isinstance(progress, (bool, np.bool_)):
        if not progress:
            return None, _nothing
        try:
            from tqdm import tqdm
        except ImportError as error:
            raise ImportError(MISSING_TQDM) from error
        bar = _Bar(tqdm, description)
        return bar.update, bar.close
    if progress is None:
        return None, _nothing
    if callable(progress):
        return progress, _nothing
    raise TypeError(f"argument 'progress': '{type(progress).__qualname__}' object is neither "
                    "callable nor a bool")
