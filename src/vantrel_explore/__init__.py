"""The decision boundary as data: vantrel's engine with every point's record as arrays.

    from vantrel_explore import boundary, project
    found = boundary(data, y, n_points=500, seed=0)       # ridgewalk's call, as a Boundary
    moved = project(data, y, data[:10])                   # from start points of your own

``boundary`` is ``vantrel.ridgewalk``'s call, with the same points bit for bit; ``project``
runs the engine from the caller's own start points, optionally along some columns only.
Both return a ``Boundary``: the points, the pairs of rows they lie between, those rows'
labels, the distances to the nearest row, the converged flags and iteration counts.

``neighbours`` gives every row's leave-one-out nearest row of its class and of another
class, exactly, and ``complexity`` the neighbourhood measures N2 and N3 made of them.
"""

from vantrel_explore._boundary import boundary
from vantrel_explore._complexity import Complexity, complexity
from vantrel_explore._neighbours import Neighbours, neighbours
from vantrel_explore._project import project
from vantrel_explore._record import Boundary

__all__ = ["Boundary", "Complexity", "Neighbours", "boundary", "complexity", "neighbours",
           "project"]
