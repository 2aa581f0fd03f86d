"""What the workers run: a part of the rows prepared once and kept for the whole call, its
searches, and the pieces of the identity check. Every function here is a task."""

import time

import numpy as np

from vantrel_dask import _shard

NO_ROW = np.uint64(np.iinfo(np.uint64).max)


class Part:
    """A part's normalised rows, classes and search, kept in the worker's memory."""

    __slots__ = ("capsule", "offset", "classes", "nbytes", "parallel")

    def __init__(self, capsule, offset, classes, parallel):
        self.capsule = capsule
        self.offset = offset
        self.classes = classes  # uint32, the part's rows' classes among all rows
        self.parallel = parallel
        self.nbytes = _shard.part_info(capsule)[1] + classes.nbytes

    def __sizeof__(self):
        # The scheduler keeps tasks next to the parts they read by this size.
        return self.nbytes

    def __reduce__(self):
        # Moved or spilled: rebuilt from its rows, with the same search.
        points, d, classes, offset = _shard.part_rows_all(self.capsule)
        return (_rebuild, (points, d, classes, offset, self.parallel))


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


def _rebuild(points, d, classes, offset, parallel):
    capsule = _shard.part_from_rows(points, d, classes, offset, _on_this_worker(parallel))
    return Part(capsule, offset, np.frombuffer(classes, dtype=np.uint32), parallel)


def aligned(block):
    """The block as the extension reads it in place: a block that crossed the network may sit
    at any byte offset, and a misaligned one would be copied by every pass over it."""
    if block.flags.aligned:
        return block
    return np.require(block, requirements=["A"])


def encode_labels(labels):
    """A chunk's labels numbered from 0 by first appearance within the chunk: (codes, uint32
    per row; the distinct labels in order of first appearance, int64; rows per label)."""
    values = np.asarray(labels).astype(np.int64, copy=False)
    distinct, first, inverse, counts = np.unique(values, return_index=True, return_inverse=True,
                                                 return_counts=True)
    order = np.argsort(first, kind="stable")
    number = np.empty(order.size, dtype=np.uint32)
    number[order] = np.arange(order.size, dtype=np.uint32)
    return number[inverse.ravel()], distinct[order], counts[order]


def label_summary(encoded):
    """What the driver merges: the chunk's distinct labels and their row counts."""
    return encoded[1], encoded[2]


def part_classes(encoded, mapping):
    """The chunk's classes among all rows, from the driver's numbers of its labels."""
    return mapping[encoded[0]]


def bounds(block):
    """(finite, mins, maxs) of a block's columns, float64 bytes."""
    return _shard.bounds(block)


def make_part(block, center, scale_range, scale_half, classes, offset, parallel):
    capsule = _shard.make_part(block, center, scale_range, scale_half, classes, offset,
                               _on_this_worker(parallel))
    return Part(capsule, offset, np.frombuffer(classes, dtype=np.uint32), parallel)


def box(part):
    return _shard.part_box(part.capsule)


def search(part, queries, cached):
    """The part's answers to the queries (PairAnswer bytes), the seconds the search took
    here, and the rows its answers name that the driver does not hold yet (`cached`: the
    sorted indices it holds): their indices, sorted, and their values. Whichever part's rows
    win the merge, the driver then has them without asking again."""
    started = time.perf_counter()
    answers = _shard.part_search(part.capsule, queries)
    seconds = time.perf_counter() - started
    named = np.concatenate([np.frombuffer(b, dtype=np.uint64) for b in _shard.answer_rows(answers)])
    named = np.unique(named[named != NO_ROW])
    new = named[~np.isin(named, np.frombuffer(cached, dtype=np.uint64))]
    return answers, seconds, new, rows(part, new - np.uint64(part.offset))


def rows(part, local_rows):
    return _shard.part_rows(part.capsule, np.ascontiguousarray(local_rows, dtype=np.uint64))


def hash_split(part, k0, k1, buckets):
    """The part's (hash, class, row) triples, split into `buckets` by hash."""
    hashes = np.frombuffer(_shard.part_hashes(part.capsule, k0, k1), dtype=np.uint64)
    ids = np.arange(part.offset, part.offset + hashes.size, dtype=np.uint64)
    which = hashes % np.uint64(buckets)
    return [
        (hashes[which == b], part.classes[which == b], ids[which == b]) for b in range(buckets)
    ]


def pick(split, bucket):
    return split[bucket]


def conflicts(*pieces):
    """Groups of rows of one bucket that share a hash but not a class: (rows, classes) each,
    rows in increasing order. Equal rows always share a hash, so every pair of equal rows of
    different classes is inside one group."""
    hashes = np.concatenate([p[0] for p in pieces])
    classes = np.concatenate([p[1] for p in pieces])
    ids = np.concatenate([p[2] for p in pieces])
    if hashes.size == 0:
        return []
    order = np.lexsort((ids, hashes))
    hashes, classes, ids = hashes[order], classes[order], ids[order]
    starts = np.flatnonzero(np.r_[True, hashes[1:] != hashes[:-1]])
    low = np.minimum.reduceat(classes, starts)
    high = np.maximum.reduceat(classes, starts)
    ends = np.r_[starts[1:], hashes.size]
    return [(ids[s:e], classes[s:e]) for s, e in zip(starts[low != high], ends[low != high])]
