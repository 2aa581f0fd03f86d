"""What the workers run: a part of the rows (the chunks one worker holds) prepared once and
kept for the whole call, its searches, the merge of their answers, and the pieces of the
identity check. Every function here is a task; an internal fault in one comes back to the
driver as WorkerFault, an ordinary exception that Dask carries."""

import functools
import time

import numpy as np

from vantrel_dask import _shard

NO_ROW = np.uint64(np.iinfo(np.uint64).max)


class WorkerFault(Exception):
    """An internal fault of the extension on a worker, with its message: the driver raises it
    as the fault type again. (The fault type derives from BaseException, which a worker
    does not carry back as a task's error.)"""


def task(function):
    @functools.wraps(function)
    def run(*args):
        try:
            return function(*args)
        except (Exception, KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:  # the extension's fault type
            raise WorkerFault(str(error)) from None

    return run


class Part:
    """A part's normalised rows, classes and search, kept in the worker's memory."""

    __slots__ = ("capsule", "nbytes", "parallel")

    def __init__(self, capsule, parallel):
        self.capsule = capsule
        self.parallel = parallel
        self.nbytes = _shard.part_info(capsule)[1]

    def __sizeof__(self):
        # The scheduler keeps tasks next to the parts they read by this size.
        return self.nbytes

    def __reduce__(self):
        # Moved or spilled: rebuilt from its rows, with the same search.
        points, d, classes, segments = _shard.part_rows_all(self.capsule)
        return (_rebuild, (points, d, classes, segments, self.parallel))


def _on_this_worker(parallel):
    """Whether a part's work runs on the thread pool here: as the call asks, unless the worker
    has a single thread, whose part then runs serially (the results are the same) rather than
    on a pool as wide as the machine beside the other workers' processes."""
    try:
        from distributed import get_worker

        threads = get_worker().state.nthreads
    except (ImportError, ValueError):  # not on a worker: a test of the part alone
        threads = 2
    return bool(parallel) and threads > 1


def _rebuild(points, d, classes, segments, parallel):
    return Part(_shard.part_from_rows(points, d, classes, segments, _on_this_worker(parallel)),
                parallel)


def _aligned(chunk):
    """The chunk as the extension reads it in place: a chunk that crossed the network may sit
    at any byte offset, and a misaligned one would be copied by every pass over it."""
    if isinstance(chunk, np.ndarray) and not chunk.flags.aligned:
        return np.require(chunk, requirements=["A"])
    return chunk


def _joined(pieces):
    return pieces if isinstance(pieces, (bytes, np.ndarray)) else b"".join(pieces)


@task
def piece(value):
    """A value sent with its task, so that the scheduler can make it again on another worker
    should its holder be lost."""
    return value


class Staged:
    """A part's chunks as they came, checked, with their runs' bounds and their labels
    encoded (when the labels are a dask array): what the part is then made from, in one task
    that reads the chunks' keys once."""

    __slots__ = ("chunks", "bounds", "encoded")

    def __init__(self, chunks, bounds, encoded):
        self.chunks, self.bounds, self.encoded = chunks, bounds, encoded

    def __sizeof__(self):
        # The scheduler keeps tasks next to the chunks they read by this size.
        return sum(getattr(c, "nbytes", 0) for c in self.chunks)


@task
def stage(shape, runs, count, *chunks):
    """The first `count` chunks (the part's rows, in row order) checked against the array's
    chunk sizes (shape: wide, d, n, labels, and the rows of each chunk), the bounds of each
    run of consecutive chunks (runs: chunks per run), and the labels' chunks that follow
    them, if any, encoded per run."""
    wide, d, n, labels, rows = shape
    row_chunks, label_chunks = [_aligned(c) for c in chunks[:count]], chunks[count:]
    for chunk, size in zip(row_chunks, rows):
        _shard.check_block(chunk, wide, size, d, n, labels)
    found, at = [], 0
    for run in runs:
        found.append(_shard.bounds(row_chunks[at:at + run]))
        at += run
    return Staged(row_chunks, found, _encode_labels(runs, label_chunks) if label_chunks else None)


@task
def staged_bounds(staged):
    return staged.bounds


@task
def make_part(segments, center, scale_range, scale_half_range, classes, parallel, staged):
    capsule = _shard.make_part(staged.chunks, segments, center, scale_range, scale_half_range,
                               _joined(classes), _on_this_worker(parallel))
    return Part(capsule, parallel)


def _encode_labels(runs, chunks):
    """Each run's labels (runs: chunks per run of consecutive rows, in order) numbered from 0
    by first appearance within the run: (codes, uint32 per row, per run; the distinct labels
    in order of first appearance, int64, per run; rows per label, per run)."""
    codes, distinct, counts, at = [], [], [], 0
    for count in runs:
        values = np.concatenate([np.asarray(c).astype(np.int64, copy=False)
                                 for c in chunks[at:at + count]])
        at += count
        unique, first, inverse, found = np.unique(values, return_index=True, return_inverse=True,
                                                  return_counts=True)
        order = np.argsort(first, kind="stable")
        number = np.empty(order.size, dtype=np.uint32)
        number[order] = np.arange(order.size, dtype=np.uint32)
        codes.append(number[inverse.ravel()])
        distinct.append(unique[order])
        counts.append(found[order].astype(np.uint64))
    return codes, distinct, counts


@task
def label_summary(staged):
    """What the driver numbers: each run's distinct labels and their row counts."""
    return staged.encoded[1], staged.encoded[2]


@task
def part_classes(staged, mappings):
    """The part's classes among all rows, from the driver's numbers of each run's labels."""
    codes = staged.encoded[0]
    return np.concatenate([m[c] for c, m in zip(codes, mappings)]).astype(np.uint32, copy=False)


@task
def box(part):
    return _shard.part_box(part.capsule)


@task
def hash_split(part, k0, k1, buckets):
    """The part's (hash, class, row) triples, split into `buckets` by hash."""
    hashes, classes, rows = (np.frombuffer(b, dtype=t) for b, t in zip(
        _shard.part_hashes(part.capsule, k0, k1), (np.uint64, np.uint32, np.uint64)))
    which = hashes % np.uint64(buckets)
    order = np.argsort(which, kind="stable")
    cuts = np.searchsorted(which[order], np.arange(1, buckets, dtype=np.uint64))
    return [(h, c, r) for h, c, r in zip(np.split(hashes[order], cuts),
                                         np.split(classes[order], cuts),
                                         np.split(rows[order], cuts))]


@task
def pick(split, bucket):
    return split[bucket]


@task
def candidates(*pieces):
    """One bucket's groups of rows that share a hash but not a class."""
    return _shard.identity_candidates(*(np.concatenate([p[k] for p in pieces])
                                        for k in range(3)))


@task
def first_candidates(found):
    return found[0], found[1]


@task
def all_candidates(found):
    return found[2], found[3]


@task
def rows(part, ids):
    return _shard.part_rows(part.capsule, np.ascontiguousarray(ids, dtype=np.uint64))


def _named(answers):
    named = np.concatenate([np.frombuffer(b, dtype=np.uint64) for b in _shard.answer_rows(answers)])
    return np.unique(named[named != NO_ROW])


@task
def search(part, cached, *queries):
    """The part's answers to the queries (PairAnswer bytes), the seconds the search took here,
    and the rows its answers name that the driver does not hold yet (`cached`: the sorted
    indices it holds): their indices, sorted, and their values."""
    started = time.perf_counter()
    answers = _shard.part_search(part.capsule, _joined(queries))
    seconds = time.perf_counter() - started
    named = _named(answers)
    new = named[~np.isin(named, np.frombuffer(_joined(cached), dtype=np.uint64))]
    return answers, seconds, new, _shard.part_rows(part.capsule, new)


@task
def merge(*nodes):
    """The answers of several groups of parts together, with only the rows they still name:
    one answer per query whatever the number of parts below."""
    answers = nodes[0][0]
    for node in nodes[1:]:
        answers = _shard.merge(answers, node[0])
    ids = np.concatenate([n[2] for n in nodes])
    kept = b""
    if ids.size:
        table = np.frombuffer(b"".join(n[3] for n in nodes), dtype=np.float32).reshape(ids.size, -1)
        keep = np.flatnonzero(np.isin(ids, _named(answers)))
        keep = keep[np.argsort(ids[keep], kind="stable")]
        ids, kept = ids[keep], table[keep].tobytes()
    return answers, max(n[1] for n in nodes), ids, kept
