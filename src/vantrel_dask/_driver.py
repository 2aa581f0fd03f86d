"""The driver of a call over a Dask cluster. It keeps everything random or stateful (start
points, iterations, batches, the mapping back) in the same sampler code as the local call,
and every check, fold and count in the extension's stages; the workers hold the rows in one
part per worker, prepared once, and answer one search round per iteration, their answers
merged on the workers in a tree. The driver holds the points, one answer per point and the
rows those answers name, never the rows themselves; labels given as a dask array of integers
are encoded on the workers too."""

import inspect
import math
import secrets
import sys
import time
import warnings

import numpy as np

import vantrel
from vantrel_dask import _parts, _shard

# Values above this many bytes are sent in pieces of at most this size, each with a task of
# its own: the scheduler can make any of them again should a worker that holds it be lost,
# and no single graph grows large.
PIECE_BYTES = 4 << 20
# Rows per identity bucket beyond which the buckets outnumber the parts, and buckets at most.
BUCKET_ROWS = 1 << 23
MAX_BUCKETS = 64
# Seconds between looks at the cluster while waiting, and how long a cluster may stay
# without a worker, or a client unconnected, before the call gives up.
WAIT_STEP = 0.5
LOST_SECONDS = 60.0

# Figures of the last call in this process, for benchmarks and tests: rounds, seconds spent in
# them, the slowest part's search seconds summed over the rounds, bytes the driver sent and
# received, tasks submitted per phase and per round, parts and chunks.
last_call_stats = {}


def _signature():
    base = inspect.signature(vantrel.ridgewalk)
    extra = [inspect.Parameter("client", inspect.Parameter.KEYWORD_ONLY, default=None),
             inspect.Parameter("progress", inspect.Parameter.KEYWORD_ONLY, default=False)]
    return base.replace(parameters=[*base.parameters.values(), *extra])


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


def _rows_data(data):
    """The data as a dask array chunked by rows only, or as a NumPy array that the driver
    splits itself; otherwise the local call's TypeError."""
    if isinstance(data, np.ndarray):
        if data.ndim == 2 and data.dtype in (np.float32, np.float64):
            return data
        raise TypeError(_shard.DATA_TYPE_ERROR)
    if not _is_dask_array(data) or data.ndim != 2 or data.dtype not in (np.float32, np.float64):
        raise TypeError(_shard.DATA_TYPE_ERROR)
    if data.numblocks[1] > 1:
        data = data.rechunk({1: -1})
    if any(np.isnan(size) for size in data.chunks[0]):
        data = data.compute_chunk_sizes()
    return data


def _row_sizes(data):
    if isinstance(data, np.ndarray):
        n, width = data.shape[0], max(1, data.shape[1] * data.itemsize)
        rows = max(1, PIECE_BYTES // width)
        return [min(rows, n - at) for at in range(0, n, rows)]
    return [int(s) for s in data.chunks[0]]


def ridgewalk(*args, client=None, progress=False, **kwargs):
    args, kwargs, labels = _split_labels(args, kwargs)
    call = _shard.parse(args, kwargs or None)
    _shard.check_counts(call)
    data = _rows_data(args[0] if args else kwargs["data"])
    report = _Progress(progress)
    sizes = _row_sizes(data)
    n, d = int(data.shape[0]), int(data.shape[1])
    if labels is not None:
        _shard.set_labels(call, int(labels.shape[0]), b"")
    _shard.check_shape(call, n, d, max(sizes, default=0))
    if labels is None:
        _shard.check_classes(call)
    if client is None:
        from distributed import default_client

        client = default_client()
    return _Run(client, call, data, sizes, n, d, labels, report).sample()


ridgewalk.__signature__ = _signature()
ridgewalk.__doc__ = (vantrel.ridgewalk.__doc__ or "") + (
    "\n\nclient : distributed.Client or None, keyword-only\n"
    "    The cluster that holds the rows; the current client when None.\n"
    "progress : bool or callable, keyword-only\n"
    "    True: a progress bar; a callable: called as progress(done, total) as the call goes\n"
    "    on, done of total = n_points (dense: points converged; sparse: distinct pairs found)."
)


def _chunks_of(sizes):
    """(first row, rows) of each non-empty chunk, with its index among all chunks."""
    starts = np.cumsum([0, *sizes])[:-1]
    return [(i, int(starts[i]), int(size)) for i, size in enumerate(sizes) if size > 0]


def _runs(chunks):
    """The runs of consecutive rows among chunks in row order: (first row, rows) each, and
    the chunks in each."""
    runs, counts = [], []
    for _, start, rows in chunks:
        if runs and runs[-1][0] + runs[-1][1] == start:
            runs[-1][1] += rows
            counts[-1] += 1
        else:
            runs.append([start, rows])
            counts.append(1)
    return [tuple(r) for r in runs], counts


def _balanced(chunks, holder, workers):
    """Each worker's chunks: those it holds, but chunks moved from workers that hold more than
    their share of the rows to those that hold less, so that every worker searches about as
    many rows (a part is made where it is searched)."""
    share = sum(rows for _, _, rows in chunks) / len(workers)
    owned = {w: [] for w in workers}
    for chunk in chunks:
        owned[holder.get(chunk[0]) if holder.get(chunk[0]) in owned else workers[0]].append(chunk)
    load = {w: sum(c[2] for c in owned[w]) for w in workers}
    for w in sorted(workers, key=lambda w: -load[w]):
        while owned[w] and load[w] - owned[w][-1][2] >= share * 1.1:
            lightest = min(workers, key=lambda v: load[v])
            if load[lightest] + owned[w][-1][2] > load[w]:
                break
            chunk = owned[w].pop()
            owned[lightest].append(chunk)
            load[w] -= chunk[2]
            load[lightest] += chunk[2]
    return {w: sorted(c) for w, c in owned.items() if c}


def _parts_of(owned, limit):
    """The parts: each worker's chunks in row order, split where a part would hold more rows
    than one part may. [(worker, chunks)]."""
    parts = []
    for worker, own in owned.items():
        rows = limit + 1
        for chunk in own:
            if rows + chunk[2] > limit:
                parts.append((worker, []))
                rows = 0
            parts[-1][1].append(chunk)
            rows += chunk[2]
    return parts


class _Bar:
    """A tqdm bar, or a line on stderr redrawn in place when tqdm is not installed."""

    def __init__(self, total):
        try:
            from tqdm.auto import tqdm
        except ImportError:
            tqdm = None
        self.total, self.shown = total, 0
        self.bar = tqdm(total=total, unit="point", desc="ridgewalk") if tqdm else None

    def __call__(self, done, total, rounds=0):
        if self.bar is not None:
            self.bar.set_postfix(rounds=rounds, refresh=False)
            self.bar.update(done - self.shown)
        else:
            sys.stderr.write(f"\rridgewalk: {done}/{total} points, {rounds} rounds")
            sys.stderr.flush()
        self.shown = done

    def close(self):
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")


class _Progress:
    """Progress of a call: done of total = n_points, done being the points converged (dense)
    or the distinct pairs found (sparse), shown by a bar (progress=True) or handed to a
    callable as progress(done, total)."""

    def __init__(self, progress):
        if not (progress is None or isinstance(progress, bool) or callable(progress)):
            raise TypeError("progress must be a bool or a callable")
        self.wanted = progress
        self.show = None
        self.total = self.done = self.rounds = 0
        self.sparse = False

    def start(self, total, sparse):
        if not self.wanted:
            return
        self.total, self.sparse = total, sparse
        self.show = _Bar(total) if self.wanted is True else self.wanted
        self._tell(0)

    def _tell(self, done):
        if self.show is not None and (done > self.done or done == 0):
            self.done = done
            if isinstance(self.show, _Bar):
                self.show(done, self.total, self.rounds)
            else:
                self.show(done, self.total)

    def round(self, active):
        """A dense round's queries are its points not yet converged."""
        self.rounds += 1
        if not self.sparse:
            self._tell(self.total - active)

    def batch(self, found):
        """A sparse batch ends with `found` pairs in all."""
        self._tell(found)

    def finish(self, done):
        self._tell(done)

    def close(self):
        if isinstance(self.show, _Bar):
            self.show.close()
        self.show = None


class _Run:
    """One call: the parts prepared on the workers, then the sampler's rounds."""

    def __init__(self, client, call, data, sizes, n, d, labels, report):
        self.client = client
        self.call = call
        self.n, self.d = n, d
        self.data, self.sizes, self.labels = data, sizes, labels
        self.report = report
        self.parallel = _shard.parallel(call)
        self.parts, self.workers = [], []
        self.cache_ids = np.empty(0, dtype=np.uint64)
        self.cache_rows = np.empty((0, d), dtype=np.float32)
        self.stats = {"rounds": 0, "round_seconds": 0.0, "search_seconds": 0.0,
                      "bytes_out": 0, "bytes_in": 0, "queries": 0, "setup_seconds": {},
                      "setup_tasks": {}, "round_tasks": 0, "chunks": len(sizes)}

    # Waiting on the cluster.

    def _wait(self, futures):
        """Until every future is done; its error as soon as one fails. Raises a clear error
        when the client closes or the cluster stays without workers."""
        from distributed import wait

        lost_since = None
        while True:
            try:
                wait(futures, timeout=WAIT_STEP)
            except TimeoutError:
                pass
            failed = [f for f in futures if f.status == "error"]
            if failed:
                self._gather(failed[:1])
            if all(f.done() for f in futures):
                return
            if self.client.status in ("closing", "closed"):
                raise RuntimeError("vantrel_dask: the client was closed during the call")
            alive = (self.client.status == "running"
                     and self.client.scheduler_info(n_workers=1).get("workers"))
            lost_since = None if alive else (lost_since or time.monotonic())
            if lost_since is not None and time.monotonic() - lost_since > LOST_SECONDS:
                raise RuntimeError("vantrel_dask: the cluster has had no workers, or the client "
                                   f"no scheduler, for {LOST_SECONDS:.0f} s")

    def _gather(self, futures):
        from distributed import KilledWorker

        self._wait_all(futures)
        try:
            return self.client.gather(futures)
        except KilledWorker as error:
            raise RuntimeError(
                "vantrel_dask: the cluster gave up on a part of the rows after losing the "
                f"workers that held it too often ({error})") from error
        except _parts.WorkerFault as fault:
            _shard.raise_fault(str(fault))

    def _wait_all(self, futures):
        if any(not f.done() for f in futures):
            self._wait(futures)

    # Tasks.

    def _on(self, worker, function, *args):
        """A task pinned to a worker; should it be lost, Dask runs it elsewhere."""
        return self.client.submit(function, *args, pure=False, workers=[worker],
                                  allow_other_workers=True)

    def _on_part(self, function, p, *args):
        return self._on(self.workers[p], function, self.parts[p], *args)

    def _pieces(self, value, worker=None):
        """A large value as tasks of at most PIECE_BYTES each (bytes or a NumPy array split
        by rows), which the scheduler can make again: their futures, in order."""
        if isinstance(value, np.ndarray):
            step = max(1, PIECE_BYTES // max(1, value[:1].nbytes))
            parts = [value[at:at + step] for at in range(0, value.shape[0], step)] or [value]
        else:
            parts = [value[at:at + PIECE_BYTES] for at in range(0, len(value), PIECE_BYTES)]
            parts = parts or [b""]
        kwargs = {} if worker is None else {"workers": [worker], "allow_other_workers": True}
        return [self.client.submit(_parts.piece, p, pure=False, **kwargs) for p in parts]

    def _timed(self, phase, started, tasks):
        phases = self.stats["setup_seconds"]
        phases[phase] = time.perf_counter() - started - sum(phases.values())
        self.stats["setup_tasks"][phase] = tasks

    # Setting up the parts.

    def _place(self):
        """The chunks' futures, and the chunks of each worker's part: {worker: [(index,
        first row, rows)]}, the workers in a fixed order."""
        client = self.client
        workers = sorted(client.scheduler_info()["workers"])
        if not workers:
            client.wait_for_workers(1, timeout=LOST_SECONDS)
            workers = sorted(client.scheduler_info()["workers"])
        chunks = _chunks_of(self.sizes)
        if isinstance(self.data, np.ndarray):
            # Split here: consecutive chunks to each worker, about as many rows each.
            total, futures, holder = max(1, self.n), {}, {}
            for i, start, rows in chunks:
                worker = workers[min(len(workers) - 1, start * len(workers) // total)]
                futures[i] = self._pieces(self.data[start:start + rows], worker)[0]
                holder[i] = worker
            return futures, _balanced(chunks, holder, workers)
        blocks = self._block_futures(self.data)
        futures = {i: blocks[i] for i, _, _ in chunks}
        self._wait(list(futures.values()))
        who = client.who_has(list(futures.values()))
        holder = {i: (who.get(f.key) or [None])[0] for i, f in futures.items()}
        return futures, _balanced(chunks, holder, workers)

    def _block_futures(self, array):
        """The futures of the array's blocks, in block order: those it is persisted in, or
        those of persisting it now."""
        from dask.core import flatten
        from distributed import futures_of

        keys = list(flatten(array.__dask_keys__()))
        held = {f.key: f for f in futures_of(array)}
        if not all(k in held for k in keys):
            held = {f.key: f for f in futures_of(self.client.persist(array))}
        return [held[k] for k in keys]

    def _classes(self, layout, runs, staged):
        """Each part's classes: classes held on the driver, sent in pieces; or labels encoded
        on the workers, numbered here in row order (the local call's class numbers), then the
        class check."""
        if self.labels is None:
            return [self._pieces(b"".join(
                        _shard.classes(self.call, start, start + rows) for _, start, rows in own),
                        worker)
                    for worker, own in layout]
        client = self.client
        found = self._gather([client.submit(_parts.label_summary, s, pure=False) for s in staged])
        # Runs in row order: their first appearances, in turn, are those of all rows.
        order = sorted((seg, p, k) for p, (segs, _) in enumerate(runs)
                       for k, seg in enumerate(segs))
        distinct = [found[p][0][k] for _, p, k in order]
        counts = [found[p][1][k] for _, p, k in order]
        mapping = np.frombuffer(_shard.number_labels(
            self.call, np.concatenate(distinct).astype(np.int64), np.concatenate(counts)),
            dtype=np.uint32)
        per_run = dict(zip(((p, k) for _, p, k in order),
                           np.split(mapping, np.cumsum([len(x) for x in distinct])[:-1])))
        _shard.check_classes(self.call)
        return [self._on(worker, _parts.part_classes, s,
                         [per_run[p, k] for k in range(len(runs[p][0]))])
                for p, (s, (worker, _)) in enumerate(zip(staged, layout))]

    def _prepare(self):
        """The parts made on the workers, checked as the local call checks its data; returns
        the box of the normalised rows."""
        started = time.perf_counter()
        futures, owned = self._place()
        layout = _parts_of(owned, _shard.PART_ROWS)
        self.workers = [worker for worker, _ in layout]
        runs = [_runs(own) for _, own in layout]
        self.segments = [segs for segs, _ in runs]
        self.stats["parts"] = len(layout)
        labels = (None if self.labels is None
                  else self._block_futures(self.labels.rechunk((tuple(self.sizes),))))
        self._timed("place", started, len(futures))
        staged = [
            self._on(worker, _parts.stage, (self.data.dtype == np.float64, self.d, self.n, self.n,
                                            [c[2] for c in own]), counts, len(own),
                     *[futures[i] for i, _, _ in own],
                     *([] if labels is None else [labels[i] for i, _, _ in own]))
            for (worker, own), (_, counts) in zip(layout, runs)]
        found = self._gather([self.client.submit(_parts.staged_bounds, s, pure=False)
                              for s in staged])
        self._timed("bounds", started, 2 * len(layout))
        classes = self._classes(layout, runs, staged)
        self._timed("classes", started, 2 * len(layout) if labels else 0)
        ordered = sorted((seg, b) for segs, got in zip(self.segments, found)
                         for seg, b in zip(segs, got))
        scale = _shard.set_scale(self.call, [b for _, b in ordered], self.d)
        self.parts = [
            self._on(worker, _parts.make_part, np.asarray(segs, dtype=np.uint64).tobytes(),
                     *scale, part_classes, self.parallel, s)
            for (worker, _), segs, part_classes, s in zip(layout, self.segments, classes, staged)]
        self._wait(self.parts)
        # The parts hold the rows now; their graph can make them again.
        del futures, labels, classes, staged
        self._timed("parts", started, len(self.parts))
        self._timed("identity", started, self._check_identity())
        box = self._box()
        self._timed("box", started, len(self.parts))
        return box

    def _box(self):
        """The parts' boxes of their runs, folded in row order."""
        width = 4 * self.d
        boxes = self._gather([self._on_part(_parts.box, p) for p in range(len(self.parts))])
        ordered = sorted((seg, lo[k * width:(k + 1) * width], hi[k * width:(k + 1) * width])
                         for segs, (lo, hi) in zip(self.segments, boxes)
                         for k, seg in enumerate(segs))
        return _shard.fold_boxes(b"".join(o[1] for o in ordered),
                                 b"".join(o[2] for o in ordered), self.d)

    def _check_identity(self):
        """No two rows of different classes equal: rows are sent to a fixed number of buckets
        by a keyed hash, each bucket names its groups of rows of one hash and several classes,
        and the extension's identity check compares those rows by value: first each group's
        first row of each class, then, only if they hold no clash, all of the groups' rows.
        Tasks: parts x buckets, buckets a bounded number."""
        client, parts = self.client, len(self.parts)
        buckets = min(MAX_BUCKETS, max(parts, math.ceil(self.n / BUCKET_ROWS)))
        k0, k1 = secrets.randbits(64), secrets.randbits(64)
        splits = [self._on_part(_parts.hash_split, p, k0, k1, buckets) for p in range(parts)]
        found = [client.submit(_parts.candidates,
                               *[client.submit(_parts.pick, s, b, pure=False) for s in splits],
                               pure=False)
                 for b in range(buckets)]
        tasks = parts + buckets * (parts + 1)
        for which in (_parts.first_candidates, _parts.all_candidates):
            got = self._gather([client.submit(which, f, pure=False) for f in found])
            tasks += buckets
            ids = np.concatenate([np.frombuffer(g[0], dtype=np.uint64) for g in got])
            if ids.size == 0:
                return tasks
            classes = np.concatenate([np.frombuffer(g[1], dtype=np.uint32) for g in got])
            order = np.argsort(ids, kind="stable")
            rows, fetched = self._fetch(ids[order])
            tasks += fetched
            _shard.check_identity(rows.tobytes(), classes[order].tobytes(), self.d)
        return tasks

    def _fetch(self, ids):
        """The normalised rows of the given indices (any order), from the parts that hold
        them; and the tasks that took."""
        starts, owners = [], []
        for p, segs in enumerate(self.segments):
            for start, _ in segs:
                starts.append(start)
                owners.append(p)
        by_start = np.argsort(starts)
        starts = np.asarray(starts, dtype=np.uint64)[by_start]
        owner = np.asarray(owners)[by_start][np.searchsorted(starts, ids, side="right") - 1]
        out = np.empty((ids.size, self.d), dtype=np.float32)
        wanted = [(p, np.flatnonzero(owner == p)) for p in np.unique(owner)]
        futures = [self._on_part(_parts.rows, int(p), ids[at]) for p, at in wanted]
        for (p, at), values in zip(wanted, self._gather(futures)):
            out[at] = np.frombuffer(values, dtype=np.float32).reshape(at.size, self.d)
            self.stats["bytes_in"] += len(values)
        return out, len(futures)

    # The rounds.

    def _merged(self, nodes):
        """The nodes' answers merged on the workers, two at a time: the root's future, and the
        merge tasks."""
        tasks = 0
        while len(nodes) > 1:
            pairs = [nodes[k:k + 2] for k in range(0, len(nodes), 2)]
            nodes = [self.client.submit(_parts.merge, *pair, pure=False) if len(pair) > 1
                     else pair[0] for pair in pairs]
            tasks += sum(len(pair) > 1 for pair in pairs)
        return nodes[0], tasks

    def _answer(self, queries, count):
        """One round: every part's answers to the queries, merged, and the rows they name
        (those the driver holds from the last round, and those the root sent along)."""
        started = time.perf_counter()
        self.report.round(count)
        cached = self.cache_ids.tobytes()
        query_pieces, cached_pieces = self._pieces(queries), self._pieces(cached)
        leaves = [self._on_part(_parts.search, p, cached_pieces, *query_pieces)
                  for p in range(len(self.parts))]
        root, merges = self._merged(leaves)
        merged, seconds, new_ids, new_rows = self._gather([root])[0]
        best, second = (np.frombuffer(b, dtype=np.uint64) for b in _shard.answer_rows(merged))
        needed = np.unique(np.concatenate([best[best != _parts.NO_ROW],
                                           second[second != _parts.NO_ROW]]))
        known_ids = np.concatenate([self.cache_ids, new_ids])
        known_rows = np.concatenate(
            [self.cache_rows, np.frombuffer(new_rows, dtype=np.float32).reshape(-1, self.d)])
        order = np.argsort(known_ids, kind="stable")
        known_ids, known_rows = known_ids[order], known_rows[order]
        at = np.searchsorted(known_ids, needed)
        if needed.size and not np.array_equal(known_ids[np.minimum(at, known_ids.size - 1)], needed):
            raise RuntimeError("vantrel_dask: a round's answers name a row no part sent")
        self.cache_ids, self.cache_rows = needed, known_rows[at]
        stats = self.stats
        stats["rounds"] += 1
        stats["queries"] += count
        stats["round_tasks"] += len(query_pieces) + len(cached_pieces) + len(leaves) + merges
        stats["bytes_out"] += len(queries) + len(cached)
        stats["bytes_in"] += len(merged) + len(new_rows) + new_ids.nbytes
        # The parts search side by side: the slowest one is the round's search time.
        stats["search_seconds"] += seconds
        stats["round_seconds"] += time.perf_counter() - started
        return merged, needed.tobytes(), self.cache_rows.tobytes()

    def sample(self):
        try:
            mins, maxs = self._prepare()
            total, sparse = _shard.options(self.call)
            self.report.start(total, sparse)
            batches = self.report.batch if sparse and self.report.wanted else None
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                points = _shard.sample(self.call, self.n, mins, maxs, self._answer, batches)
            self.report.finish(len(points) if sparse else total)
            for warning in caught:
                # At the caller's line, as the local call's warnings are.
                warnings.warn(warning.message, warning.category, stacklevel=3)
            return points
        finally:
            self.report.close()
            last_call_stats.clear()
            last_call_stats.update(self.stats, parts=len(self.parts))
            self.parts = []
            self.data = self.labels = None
