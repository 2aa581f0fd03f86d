"""The driver of a call over a Dask cluster. It keeps everything random or stateful (start
points, iterations, batches, the mapping back) in the same sampler code as the local call;
the workers hold the rows in parts, prepared once, and answer one search round per iteration.
The driver holds the points and one answer per part and point, never the rows; labels given
as a dask array of integers are encoded on the workers too."""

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


def _encodable_on_workers(y):
    """Labels that the local call converts without any error: one-dimensional integers that
    all fit a signed 64-bit integer."""
    return (y.ndim == 1 and y.dtype.kind in "iu"
            and not (y.dtype.kind == "u" and y.dtype.itemsize == 8))


def _split_labels(args, kwargs):
    """(args, kwargs, labels): a dask array of labels that the workers encode, replaced in the
    arguments by an empty list for parsing (it raises nothing there), or None; any other dask
    array is computed on the driver, so that it meets the local call's conversion and its
    errors."""
    if len(args) > 1:
        y, put = args[1], lambda value: ((args[0], value, *args[2:]), kwargs)
    elif "y" in kwargs:
        y, put = kwargs["y"], lambda value: (args, {**kwargs, "y": value})
    else:
        return args, kwargs, None
    if not _is_dask_array(y):
        return args, kwargs, None
    if not _encodable_on_workers(y):
        return (*put(y.compute()), None)
    if any(np.isnan(size) for size in y.chunks[0]):
        y = y.compute_chunk_sizes()
    return (*put([]), y)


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
    args, kwargs, labels = _split_labels(args, kwargs)
    call = _shard.parse(args, kwargs or None)
    _shard.check_counts(call)
    data = _dask_data(args[0] if args else kwargs["data"])
    sizes = [int(s) for s in data.chunks[0]]
    n, d = int(data.shape[0]), int(data.shape[1])
    if labels is not None:
        _shard.set_labels(call, int(labels.shape[0]), b"")
    _shard.check_shape(call, n, d, max(sizes, default=0))
    if labels is None:
        _shard.check_classes(call)
    if client is None:
        from distributed import default_client

        client = default_client()
    return _Run(client, call, data, sizes, n, d, labels).sample()


ridgewalk.__signature__ = _signature()
ridgewalk.__doc__ = (vantrel.ridgewalk.__doc__ or "") + (
    "\n\nclient : distributed.Client or None, keyword-only\n"
    "    The cluster that holds the rows; the current client when None."
)


def _clash(values, classes):
    """Whether two of the rows (one per line of values) are equal and of different classes."""
    for i in range(len(values)):
        if (np.all(values == values[i], axis=1) & (classes != classes[i])).any():
            return True
    return False


class _Run:
    """One call: the parts prepared on the workers, then the sampler's rounds."""

    def __init__(self, client, call, data, sizes, n, d, labels):
        self.client = client
        self.call = call
        self.n, self.d = n, d
        self.parallel = _shard.parallel(call)
        blocks = [b for b, size in zip(data.to_delayed().ravel(), sizes) if size > 0]
        self.sizes = [size for size in sizes if size > 0]
        self.offsets = np.cumsum([0, *self.sizes])[:-1].astype(np.uint64)
        self.blocks = [client.submit(_parts.aligned, b, pure=False)
                       for b in client.compute(list(blocks))]
        self.labels = None
        if labels is not None:
            # Each part's labels beside its rows, encoded there.
            chunks = labels.rechunk((tuple(self.sizes),)).to_delayed().ravel()
            self.labels = [client.submit(_parts.encode_labels, c, pure=False)
                           for c in client.compute(list(chunks))]
        self.parts = []
        self.holders = []
        self.cache_ids = np.empty(0, dtype=np.uint64)
        self.cache_rows = np.empty((0, d), dtype=np.float32)
        self.stats = {"rounds": 0, "round_seconds": 0.0, "search_seconds": 0.0,
                      "bytes_out": 0, "bytes_in": 0, "queries": 0, "setup_seconds": {}}

    def _gather(self, futures):
        from distributed import KilledWorker

        try:
            return self.client.gather(futures)
        except KilledWorker as error:
            raise RuntimeError(
                "vantrel_dask: the cluster gave up on a part of the rows after losing the "
                f"workers that held it too often ({error})") from error

    def _on_part(self, function, p, *args):
        """A task on part p, pinned to the worker that holds the part. Should that worker be
        lost, Dask makes the part again elsewhere and the task follows it."""
        holder = self.holders[p]
        return self.client.submit(function, self.parts[p], *args, pure=False,
                                  workers=None if holder is None else [holder],
                                  allow_other_workers=True)

    def _send(self, value):
        """A large argument scattered once; a small one sent with its tasks."""
        if len(value) <= SCATTER_BYTES:
            return value
        return self.client.scatter(value, hash=False)

    def _prepare(self):
        from distributed import wait

        client, phases = self.client, self.stats["setup_seconds"]
        started = time.perf_counter()
        bounds = [client.submit(_parts.bounds, b, pure=False) for b in self.blocks]
        classes = self._classes()
        found = self._gather(bounds)
        phases["bounds"] = time.perf_counter() - started
        if not all(finite for finite, _, _ in found):
            raise ValueError("data must contain only finite values")
        center, scale_range, scale_half = _shard.set_scale(
            self.call, b"".join(f[1] for f in found), b"".join(f[2] for f in found), self.d)
        for block, offset, part_classes in zip(self.blocks, self.offsets, classes):
            self.parts.append(client.submit(_parts.make_part, block, center, scale_range,
                                            scale_half, part_classes, int(offset), self.parallel,
                                            pure=False))
        wait(self.parts)
        self.labels = None
        holders = client.who_has(self.parts)
        self.holders = [(holders.get(p.key) or [None])[0] for p in self.parts]
        phases["parts"] = time.perf_counter() - started - phases["bounds"]
        self._check_identity()
        self.blocks = None  # the parts hold the rows now
        phases["identity"] = time.perf_counter() - started - phases["bounds"] - phases["parts"]
        boxes = self._gather([self._on_part(_parts.box, p) for p in range(len(self.parts))])
        phases["box"] = time.perf_counter() - started - sum(phases.values())
        return self._fold_boxes(boxes)

    def _classes(self):
        """Each part's classes, in the order of the local call's checks: classes held on the
        driver, sent to the parts; or labels encoded on the workers, their first appearances
        merged here in row order (the local call's class numbers), then the class check."""
        if self.labels is None:
            return [self._send(_shard.classes(self.call, int(offset), int(offset) + size))
                    for offset, size in zip(self.offsets, self.sizes)]
        client = self.client
        found = self._gather([client.submit(_parts.label_summary, e, pure=False)
                              for e in self.labels])
        numbers, sizes, mappings = {}, [], []
        for labels, counts in found:
            mapping = np.empty(len(labels), dtype=np.uint32)
            for i, (label, count) in enumerate(zip(labels.tolist(), counts.tolist())):
                number = numbers.setdefault(label, len(numbers))
                if number == len(sizes):
                    sizes.append(0)
                sizes[number] += count
                mapping[i] = number
            mappings.append(mapping)
        _shard.set_labels(self.call, self.n, np.asarray(sizes, dtype=np.uint64))
        _shard.check_classes(self.call)
        return [client.submit(_parts.part_classes, e, m, pure=False)
                for e, m in zip(self.labels, mappings)]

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
        splits = [self._on_part(_parts.hash_split, p, k0, k1, buckets) for p in range(buckets)]
        pieces = [[client.submit(_parts.pick, s, b, pure=False) for s in splits]
                  for b in range(buckets)]
        groups = self._gather([client.submit(_parts.conflicts, *ps, pure=False) for ps in pieces])
        for ids, classes in (g for bucket in groups for g in bucket):
            if self._identical(ids, classes):
                raise ValueError("points from different classes are identical after normalization")

    def _identical(self, ids, classes):
        # The first row of each class, then, only if none of those match (rows that merely
        # share a hash), the group's other rows beside them. ids are increasing.
        _, first = np.unique(classes, return_index=True)
        chosen = np.zeros(ids.size, dtype=bool)
        chosen[first] = True
        values = np.empty((ids.size, self.d), dtype=np.float32)
        values[chosen] = self._fetch(ids[chosen])
        if _clash(values[chosen], classes[chosen]):
            return True
        values[~chosen] = self._fetch(ids[~chosen])
        return _clash(values, classes)

    def _fetch(self, ids):
        """The normalised rows of the given indices (any order), from the parts that hold
        them."""
        ids = np.asarray(ids, dtype=np.uint64)
        owner = np.searchsorted(self.offsets, ids, side="right") - 1
        out = np.empty((ids.size, self.d), dtype=np.float32)
        wanted = [(p, np.flatnonzero(owner == p)) for p in np.unique(owner)]
        futures = [self._on_part(_parts.rows, p, ids[at] - self.offsets[p]) for p, at in wanted]
        for (p, at), values in zip(wanted, self._gather(futures)):
            out[at] = np.frombuffer(values, dtype=np.float32).reshape(at.size, self.d)
            self.stats["bytes_in"] += len(values)
        return out

    def _answer(self, queries, count):
        """One round: every part's answers to the queries, merged, and the rows they name
        (those the driver holds from the last round, and those the parts sent along)."""
        started = time.perf_counter()
        sent, cached = self._send(queries), self.cache_ids.tobytes()
        futures = [self._on_part(_parts.search, p, sent, cached) for p in range(len(self.parts))]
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
            return _shard.sample(self.call, self.n, mins.tobytes(), maxs.tobytes(),
                                 self._answer)
        finally:
            last_call_stats.clear()
            last_call_stats.update(self.stats, parts=len(self.parts))
            self.parts = []
            self.blocks = None
            self.labels = None
