"""The driver of a call over a Dask cluster. It keeps everything random or stateful (start
points, iterations, batches, the mapping back) in the same sampler code as the local call;
the workers hold the rows in parts, prepared once, and answer one search round per iteration.
The driver holds the labels' classes, the points and one answer per part and point, never
the rows."""

import inspect
import secrets
import time
from functools import reduce

import numpy as np

import vantrel
from vantrel_dask import _parts, _shard

DATA_TYPE_ERROR = "data must be a two-dimensional NumPy array with dtype float32 or float64"
# Arguments above this many bytes are sent to the workers once, ahead of their tasks (a
# round trip of its own); smaller ones go with each task.
SCATTER_BYTES = 8 << 20

# Figures of the last call in this process, for benchmarks: rounds, seconds spent in them,
# the slowest part's search seconds summed over the rounds, and bytes moved each way.
last_call_stats = {}


def _signature():
    base = inspect.signature(vantrel.ridgewalk)
    client = inspect.Parameter("client", inspect.Parameter.KEYWORD_ONLY, default=None)
    return base.replace(parameters=[*base.parameters.values(), client])


def _is_dask_array(value):
    try:
        import dask.array as da
    except ImportError:  # pragma: no cover - the extra is installed with this package
        return False
    return isinstance(value, da.Array)


def _local_labels(args, kwargs):
    """The labels as a local call gets them: a dask array computed on the driver."""
    if len(args) > 1 and _is_dask_array(args[1]):
        args = (args[0], args[1].compute(), *args[2:])
    elif "y" in kwargs and _is_dask_array(kwargs["y"]):
        kwargs = {**kwargs, "y": kwargs["y"].compute()}
    return args, kwargs


def _dask_data(data):
    """The data as a dask array chunked by rows only, or the local call's TypeError."""
    import dask.array as da

    if isinstance(data, np.ndarray) and not _is_dask_array(data):
        if data.ndim == 2 and data.dtype in (np.float32, np.float64):
            data = da.from_array(data, chunks=(max(1, data.shape[0] // 4), -1))
    if not _is_dask_array(data) or data.ndim != 2 or data.dtype not in (np.float32, np.float64):
        raise TypeError(DATA_TYPE_ERROR)
    if data.numblocks[1] > 1:
        data = data.rechunk({1: -1})
    if any(np.isnan(size) for size in data.chunks[0]):
        data = data.compute_chunk_sizes()
    return data


def ridgewalk(*args, client=None, **kwargs):
    args, kwargs = _local_labels(args, kwargs)
    call = _shard.parse(args, kwargs or None)
    _shard.check_counts(call)
    data = _dask_data(args[0] if args else kwargs["data"])
    sizes = [int(s) for s in data.chunks[0]]
    n, d = int(data.shape[0]), int(data.shape[1])
    _shard.check_shape(call, n, d, max(sizes, default=0))
    if client is None:
        from distributed import default_client

        client = default_client()
    return _Run(client, call, data, sizes, n, d).sample()


ridgewalk.__signature__ = _signature()
ridgewalk.__doc__ = (vantrel.ridgewalk.__doc__ or "") + (
    "\n\nclient : distributed.Client or None, keyword-only\n"
    "    The cluster that holds the rows; the current client when None."
)


class _Run:
    """One call: the parts prepared on the workers, then the sampler's rounds."""

    def __init__(self, client, call, data, sizes, n, d):
        self.client = client
        self.call = call
        self.n, self.d = n, d
        self.parallel = _shard.parallel(call)
        blocks = [b for b, size in zip(data.to_delayed().ravel(), sizes) if size > 0]
        self.sizes = [size for size in sizes if size > 0]
        self.offsets = np.cumsum([0, *self.sizes])[:-1].astype(np.uint64)
        self.blocks = [client.submit(_parts.aligned, b, pure=False)
                       for b in client.compute(list(blocks))]
        self.parts = []
        self.cache_ids = np.empty(0, dtype=np.uint64)
        self.cache_rows = np.empty((0, d), dtype=np.float32)
        self.stats = {"rounds": 0, "round_seconds": 0.0, "search_seconds": 0.0,
                      "bytes_out": 0, "bytes_in": 0, "queries": 0}

    def _gather(self, futures):
        from distributed import KilledWorker

        try:
            return self.client.gather(futures)
        except KilledWorker as error:
            raise RuntimeError(
                "vantrel_dask: the cluster gave up on a part of the rows after losing the "
                f"workers that held it too often ({error})") from error

    def _send(self, value):
        """A large argument scattered once; a small one sent with its tasks."""
        if len(value) <= SCATTER_BYTES:
            return value
        return self.client.scatter(value, hash=False)

    def _prepare(self):
        client = self.client
        found = self._gather([client.submit(_parts.bounds, b, pure=False) for b in self.blocks])
        if not all(finite for finite, _, _ in found):
            raise ValueError("data must contain only finite values")
        center, scale_range, scale_half = _shard.set_scale(
            self.call, b"".join(f[1] for f in found), b"".join(f[2] for f in found), self.d)
        for block, offset, size in zip(self.blocks, self.offsets, self.sizes):
            classes = self._send(_shard.classes(self.call, int(offset), int(offset) + size))
            self.parts.append(client.submit(_parts.make_part, block, center, scale_range,
                                            scale_half, classes, int(offset), self.parallel,
                                            pure=False))
        self._check_identity()
        self.blocks = None  # the parts hold the rows now
        boxes = self._gather([client.submit(_parts.box, p, pure=False) for p in self.parts])
        return self._fold_boxes(boxes)

    def _fold_boxes(self, boxes):
        # In row order, the first of equal values kept: the local call's box, zeros' signs too.
        mins = np.frombuffer(boxes[0][0], dtype=np.float32).copy()
        maxs = np.frombuffer(boxes[0][1], dtype=np.float32).copy()
        for lo, hi in boxes[1:]:
            lo = np.frombuffer(lo, dtype=np.float32)
            hi = np.frombuffer(hi, dtype=np.float32)
            mins = np.where(lo < mins, lo, mins)
            maxs = np.where(hi > maxs, hi, maxs)
        return mins, maxs

    def _check_identity(self):
        """No two rows of different classes equal: rows are shuffled to buckets by a keyed
        hash, each bucket names its groups of one hash and several classes, and the driver
        compares the rows of those groups by value."""
        client, buckets = self.client, len(self.parts)
        k0, k1 = secrets.randbits(64), secrets.randbits(64)
        splits = [client.submit(_parts.hash_split, p, k0, k1, buckets, pure=False)
                  for p in self.parts]
        pieces = [[client.submit(_parts.pick, s, b, pure=False) for s in splits]
                  for b in range(buckets)]
        groups = self._gather([client.submit(_parts.conflicts, *ps, pure=False) for ps in pieces])
        for ids, classes in (g for bucket in groups for g in bucket):
            if self._identical(ids, classes):
                raise ValueError("points from different classes are identical after normalization")

    def _identical(self, ids, classes):
        # The first row of each class, then, only if none of those match (rows that merely
        # share a hash), every row of the group.
        _, first = np.unique(classes, return_index=True)
        for chosen in (ids[np.sort(first)], ids):
            values = self._fetch(chosen)
            kinds = classes[np.searchsorted(ids, chosen)]
            for i in range(len(chosen)):
                same = np.all(values == values[i], axis=1) & (kinds != kinds[i])
                if same.any():
                    return True
        return False

    def _fetch(self, ids):
        """The normalised rows of the given indices (any order), from the parts that hold
        them."""
        ids = np.asarray(ids, dtype=np.uint64)
        owner = np.searchsorted(self.offsets, ids, side="right") - 1
        out = np.empty((ids.size, self.d), dtype=np.float32)
        wanted = [(p, np.flatnonzero(owner == p)) for p in np.unique(owner)]
        futures = [self.client.submit(_parts.rows, self.parts[p], ids[at] - self.offsets[p],
                                      pure=False) for p, at in wanted]
        for (p, at), values in zip(wanted, self._gather(futures)):
            out[at] = np.frombuffer(values, dtype=np.float32).reshape(at.size, self.d)
            self.stats["bytes_in"] += len(values)
        return out

    def _answer(self, queries, count):
        """One round: every part's answers to the queries, merged, and the rows they name
        (those the driver holds from the last round, and those the parts sent along)."""
        started = time.perf_counter()
        sent, cached = self._send(queries), self.cache_ids.tobytes()
        futures = [self.client.submit(_parts.search, p, sent, cached, pure=False)
                   for p in self.parts]
        answered = self._gather(futures)
        merged = reduce(_shard.merge, [a[0] for a in answered])
        best, second = (np.frombuffer(b, dtype=np.uint64) for b in _shard.answer_rows(merged))
        needed = np.unique(np.concatenate([best[best != _parts.NO_ROW],
                                           second[second != _parts.NO_ROW]]))
        known_ids = np.concatenate([self.cache_ids, *(a[2] for a in answered)])
        known_rows = np.concatenate(
            [self.cache_rows,
             *(np.frombuffer(a[3], dtype=np.float32).reshape(-1, self.d) for a in answered)])
        order = np.argsort(known_ids, kind="stable")
        known_ids, known_rows = known_ids[order], known_rows[order]
        at = np.searchsorted(known_ids, needed)
        if needed.size and not np.array_equal(known_ids[np.minimum(at, known_ids.size - 1)], needed):
            raise RuntimeError("vantrel_dask: a round's answers name a row no part sent")
        self.cache_ids, self.cache_rows = needed, known_rows[at]
        stats = self.stats
        stats["rounds"] += 1
        stats["queries"] += count
        stats["bytes_out"] += (len(queries) + len(cached)) * len(self.parts)
        stats["bytes_in"] += sum(len(a[0]) + len(a[3]) for a in answered)
        # The parts search side by side: the slowest one is the round's search time.
        stats["search_seconds"] += max(a[1] for a in answered)
        stats["round_seconds"] += time.perf_counter() - started
        return merged, needed.tobytes(), self.cache_rows.tobytes()

    def sample(self):
        try:
            mins, maxs = self._prepare()
            return _shard.sample(self.call, self.n, max(self.sizes), mins.tobytes(),
                                 maxs.tobytes(), self._answer)
        finally:
            last_call_stats.clear()
            last_call_stats.update(self.stats, parts=len(self.parts))
            self.parts = []
            self.blocks = None
