"""vantrel.ridgewalk over a Dask cluster: rows held by the workers, the same points bit for bit.

    from vantrel_dask import ridgewalk
    points = ridgewalk(data, y, n_points=4096, sparse=False, seed=0)   # data: a dask array

The signature is vantrel.ridgewalk's plus the keyword-only ``client`` (the current
``distributed.Client`` when None) and ``progress`` (True for a progress bar, or a callable
called as progress(done, total)).
"""

from vantrel_dask._driver import ridgewalk

__all__ = ["ridgewalk"]
