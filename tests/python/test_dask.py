"""ridgewalk over a Dask cluster equals the local call bit for bit: results, warnings and
errors. The tests start their own LocalCluster of worker processes."""

import os
import signal
import time
import warnings

import numpy as np
import pytest

import vantrel
from helpers import interrupt_when_ready

if os.environ.get("VANTREL_EMULATED") == "1":
    # Worker processes under qemu-user take most of the arm64 leg; the extension these tests
    # drive is loaded by that leg's packaging smoke test.
    pytest.skip("cluster tests run on native legs", allow_module_level=True)
distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
vantrel_dask = pytest.importorskip("vantrel_dask")
from vantrel_dask import _shard  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # Two threads per worker: each part's work runs on the thread pool (the killed-worker
    # test's cluster has one thread per worker, whose parts run serially).
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def both(data, y, chunks, client, **kwargs):
    """(distributed result and warnings, local result and warnings) for the same call."""
    dx = da.from_array(data, chunks=chunks)
    outcomes = []
    for call in (lambda: vantrel_dask.ridgewalk(dx, y, client=client, **kwargs),
                 lambda: vantrel.ridgewalk(data, list(y), **kwargs)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = call()
        outcomes.append((result, [(w.category, str(w.message)) for w in caught]))
    return outcomes


def labelled(n, d, classes, seed, dtype=np.float64):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n, d)).astype(dtype)
    y = (np.floor((data[:, 0] + 3) * classes / 6).clip(0, classes - 1)).astype(np.int64)
    flip = rng.random(n) < 0.05
    y[flip] = rng.integers(0, classes, flip.sum())
    return data, y


def signed_zero_rows():
    """Columns of zeros of both signs whose first zero lies in a later chunk than the first
    row, with -0.0 first: the box and the centre keep that sign."""
    data = np.zeros((40, 2))
    data[:, 0] = np.linspace(-1.0, 1.0, 40)
    data[::2, 1] = -0.0
    return data, (np.arange(40) % 2).astype(np.int64)


def single_class_chunks():
    data, _ = labelled(60, 2, 2, 5)
    return data, np.repeat([0, 1, 0], 20)


CASES = [
    # (name, data and labels, row chunks)
    ("d1", labelled(300, 1, 2, 1), 70),
    ("d2 uneven", labelled(500, 2, 3, 2), (1, 120, 3, 300, 76)),
    ("d8 float32", labelled(400, 8, 4, 3, np.float32), 150),
    ("d32", labelled(300, 32, 3, 4), 100),
    ("d100 one-row chunks", labelled(40, 100, 2, 6), 1),
    ("single-class chunks", single_class_chunks(), 20),
    ("signed zeros", signed_zero_rows(), 7),
    ("many classes", labelled(400, 3, 60, 7), 90),
]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("name, rows, chunks", CASES, ids=[c[0] for c in CASES])
def test_equals_the_local_call(client, name, rows, chunks, sparse):
    data, y = rows
    for seed in (0, 11):
        remote, local = both(data, y, (chunks, data.shape[1]), client, n_points=120,
                             sparse=sparse, seed=seed, batch_size=40, max_batches=4)
        assert remote[0] == local[0]
        assert remote[1] == local[1]


def test_labels_as_a_dask_array_and_column_chunks(client):
    data, y = labelled(200, 6, 3, 9)
    dx = da.from_array(data, chunks=(45, 2))
    remote = vantrel_dask.ridgewalk(dx, da.from_array(y, chunks=33), n_points=50, sparse=False,
                                    seed=4, client=client)
    assert remote == vantrel.ridgewalk(data, list(y), n_points=50, sparse=False, seed=4)


def on_workers_only(block):
    """The block unchanged, computed on a worker; on the driver an error."""
    distributed.get_worker()  # raises ValueError outside a worker
    return block


LABEL_ARRAYS = [
    # (name, labels from the shared rows' labels, label chunks): each encoded on the workers
    ("int64, other chunks", lambda y: y, 37),
    ("int8", lambda y: y.astype(np.int8), 200),
    ("uint16", lambda y: y.astype(np.uint16), (1, 299, 100)),
    ("uint32, late first appearance", lambda y: np.where(np.arange(y.size) > 350, 7, y).astype(np.uint32), 64),
    ("negative and wide labels", lambda y: (y.astype(np.int64) - 2) * (1 << 40), 90),
]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("name, make, chunks", LABEL_ARRAYS, ids=[c[0] for c in LABEL_ARRAYS])
def test_labels_encoded_on_the_workers_equal_the_local_call(client, name, make, chunks, sparse):
    data, y = labelled(400, 3, 4, 13)
    labels = make(y)
    dy = da.from_array(labels, chunks=chunks).map_blocks(on_workers_only, dtype=labels.dtype)
    kwargs = dict(n_points=80, sparse=sparse, seed=3, batch_size=40, max_batches=3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        remote = vantrel_dask.ridgewalk(da.from_array(data, chunks=(120, 3)), y=dy,
                                        client=client, **kwargs)
    with warnings.catch_warnings(record=True) as expected_warnings:
        warnings.simplefilter("always")
        local = vantrel.ridgewalk(data, list(labels), **kwargs)
    assert remote == local
    assert [str(w.message) for w in caught] == [str(w.message) for w in expected_warnings]


def test_parts_stay_on_the_workers_that_made_them(client):
    data, y = labelled(6000, 4, 3, 14, np.float32)
    kwargs = dict(n_points=400, sparse=True, seed=2, batch_size=50, max_batches=6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a shortfall, as locally
        remote = vantrel_dask.ridgewalk(da.from_array(data, chunks=(500, 4)), y, client=client,
                                        **kwargs)
        assert remote == vantrel.ridgewalk(data, list(y), **kwargs)
    assert vantrel_dask._driver.last_call_stats["rounds"] > 10

    def received(dask_worker):
        return [key for entry in dask_worker.transfer_incoming_log for key in entry["keys"]]

    moved = [key for keys in client.run(received).values() for key in keys]
    assert not [key for key in moved if str(key).startswith("make_part")], moved


def test_the_current_client_is_used_when_none_is_given(client):
    data, y = labelled(100, 2, 2, 10)
    with client.as_current():
        remote = vantrel_dask.ridgewalk(da.from_array(data, chunks=30), y, n_points=20,
                                        sparse=False, seed=1)
    assert remote == vantrel.ridgewalk(data, list(y), n_points=20, sparse=False, seed=1)


def error_of(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return type(error), str(error)
    return None


def identical_across_chunks():
    data, y = labelled(50, 2, 2, 12)
    data[45] = data[3]
    y[45] = 1 - y[3]
    return data, y


BAD_CALLS = [
    # (name, data, y, keyword arguments)
    ("n_points zero", *labelled(20, 2, 2, 1), {"n_points": 0}),
    ("batch_size zero", *labelled(20, 2, 2, 1), {"batch_size": 0}),
    ("tol negative", *labelled(20, 2, 2, 1), {"tol": -1.0}),
    ("max_iter zero", *labelled(20, 2, 2, 1), {"max_iter": 0}),
    ("n_points not an int", *labelled(20, 2, 2, 1), {"n_points": "many"}),
    ("seed negative", *labelled(20, 2, 2, 1), {"seed": -1}),
    ("unknown keyword", *labelled(20, 2, 2, 1), {"points": 3}),
    ("labels too short", labelled(20, 2, 2, 1)[0], np.arange(19) % 2, {}),
    ("one class", labelled(20, 2, 2, 1)[0], np.zeros(20, np.int64), {}),
    ("labels not integers", labelled(20, 2, 2, 1)[0], np.linspace(0, 1, 20), {}),
    ("labels a string", labelled(20, 2, 2, 1)[0], "ab" * 10, {}),
    ("NaN in a late chunk", np.where(np.arange(40)[:, None] == 33, np.nan, labelled(40, 2, 2, 1)[0]),
     labelled(40, 2, 2, 1)[1], {}),
    ("one distinct point", np.ones((20, 3)), labelled(20, 2, 2, 1)[1], {}),
    ("identical across chunks", *identical_across_chunks(), {}),
    ("integer data", np.arange(40).reshape(20, 2), labelled(20, 2, 2, 1)[1], {}),
    ("one-dimensional data", np.arange(20.0), labelled(20, 2, 2, 1)[1], {}),
    ("no columns", np.zeros((20, 0)), labelled(20, 2, 2, 1)[1], {}),
]


@pytest.mark.parametrize("name, data, y, kwargs", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_invalid_input_gets_the_local_error(client, name, data, y, kwargs):
    def local():
        return vantrel.ridgewalk(data, list(y) if not isinstance(y, str) else y, **kwargs)

    def remote():
        dx = da.from_array(data, chunks=(7,) + data.shape[1:]) if data.ndim == 2 else da.from_array(data)
        return vantrel_dask.ridgewalk(dx, y, client=client, **kwargs)

    expected = error_of(local)
    assert expected is not None
    assert error_of(remote) == expected


BAD_LABEL_ARRAYS = [
    # (name, data, labels as a dask array): errors of labels that reach the workers, and of
    # those the driver converts as the local call does
    ("too short", labelled(20, 2, 2, 1)[0], da.from_array(np.arange(19) % 2, chunks=5)),
    ("too long", labelled(20, 2, 2, 1)[0], da.from_array(np.arange(23) % 2, chunks=5)),
    ("one class", labelled(20, 2, 2, 1)[0], da.from_array(np.full(20, 3, np.int32), chunks=6)),
    ("one class and NaN data", np.full((20, 2), np.nan), da.from_array(np.zeros(20, np.int16), chunks=6)),
    ("floats", labelled(20, 2, 2, 1)[0], da.from_array(np.linspace(0, 1, 20), chunks=6)),
    ("uint64 beyond int64", labelled(20, 2, 2, 1)[0],
     da.from_array(np.array([0, 1] * 9 + [2**63, 1], np.uint64), chunks=6)),
    ("two-dimensional", labelled(20, 2, 2, 1)[0], da.from_array(np.zeros((20, 2), np.int64), chunks=6)),
    ("unknown chunk sizes", labelled(20, 2, 2, 1)[0],
     da.from_array(np.arange(22) % 2, chunks=6)[da.from_array(np.arange(22), chunks=6) != 4]),
]


@pytest.mark.parametrize("name, data, dy", BAD_LABEL_ARRAYS, ids=[c[0] for c in BAD_LABEL_ARRAYS])
def test_invalid_label_arrays_get_the_local_error(client, name, data, dy):
    expected = error_of(lambda: vantrel.ridgewalk(data, dy.compute()))
    assert expected is not None
    remote = error_of(lambda: vantrel_dask.ridgewalk(da.from_array(data, chunks=(7, 2)), dy,
                                                     client=client))
    assert remote == expected


@pytest.mark.parametrize("rows, classes, identical", [
    # a group of rows that share a hash: equal rows of different classes are found whether or
    # not they are their classes' first rows; rows that merely share the hash are not equal
    ([[1, 2], [1, 2]], [0, 1], True),
    ([[1, 2], [3, 4], [3, 4]], [0, 0, 1], True),
    ([[1, 2], [3, 4], [1, 2], [5, 6]], [0, 1, 1, 1], True),
    ([[1, 2], [3, 4], [3, 4]], [0, 1, 1], False),
    ([[0.0, 1], [-0.0, 1]], [0, 1], True),
    ([[1, 2], [1, 2]], [1, 1], False),
], ids=["first rows", "a later row", "later rows of one class", "equal within a class",
        "signed zeros", "one class"])
def test_the_identity_check_compares_the_rows_of_a_hash_group(rows, classes, identical):
    # Every row given one hash, as rows that merely collide share it, beside two rows of
    # other hashes; row indices in no order.
    values = np.asarray(rows, dtype=np.float32)
    k = len(rows)
    hashes = np.r_[np.full(k, 5), [9, 11]].astype(np.uint64)
    ids = (np.arange(k + 2, dtype=np.uint64) * np.uint64(7))[::-1].copy()
    every_class = np.r_[classes, [0, 1]].astype(np.uint32)
    first, first_classes, group, group_classes = (
        np.frombuffer(b, dtype=t) for b, t in zip(
            _shard.identity_candidates(hashes, every_class, ids),
            (np.uint64, np.uint32, np.uint64, np.uint32)))
    mixed = len(set(classes)) > 1
    assert group.tolist() == (sorted(ids[:k].tolist()) if mixed else [])
    firsts = {}
    for i, c in sorted(zip(ids[:k].tolist(), classes)):
        firsts.setdefault(c, i)
    assert first.tolist() == (sorted(firsts.values()) if mixed else [])
    assert first_classes.tolist() == [c for i, c in sorted(zip(first.tolist(), first_classes))]
    by_id = dict(zip(ids[:k].tolist(), values))
    rows_of = lambda which: np.array([by_id[i] for i in which.tolist()], np.float32).reshape(-1, 2)
    outcome = error_of(lambda: _shard.check_identity(rows_of(group).tobytes(),
                                                     group_classes.tobytes(), 2))
    assert outcome == ((ValueError, "points from different classes are identical after "
                        "normalization") if identical else None)


def test_missing_arguments_get_the_local_error(client):
    assert error_of(lambda: vantrel_dask.ridgewalk(client=client)) == error_of(vantrel.ridgewalk)


def test_signature_adds_the_client():
    import inspect

    local = inspect.signature(vantrel.ridgewalk)
    remote = inspect.signature(vantrel_dask.ridgewalk)
    assert list(remote.parameters)[:-2] == list(local.parameters)
    client, progress = remote.parameters["client"], remote.parameters["progress"]
    assert client.kind is inspect.Parameter.KEYWORD_ONLY and client.default is None
    assert progress.kind is inspect.Parameter.KEYWORD_ONLY and progress.default is False


def part_answers(data, classes, parts, queries):
    """Each part's answers (PairAnswer bytes) to the queries, the rows already normalised;
    parts: each part's runs of consecutive rows, (begin, end) in row order."""
    answers = []
    for runs in parts:
        blocks = [data[begin:end] for begin, end in runs]
        segments = np.array([(begin, end - begin) for begin, end in runs], np.uint64).tobytes()
        own = np.concatenate([classes[begin:end] for begin, end in runs]).astype(np.uint32)
        part = _shard.make_part(blocks, segments, np.zeros(data.shape[1]).tobytes(), 1.0, 0.5,
                                own.tobytes(), True)
        answers.append(_shard.part_search(part, queries.astype(np.float32).tobytes()))
    return answers


def test_merging_part_answers_in_any_order_gives_the_whole():
    # Rows on a coarse grid with repeats, so that exact ties are common; random cuts dealt
    # to parts that each hold runs from all over the rows, and random merge orders, all give
    # the unsplit answer.
    rng = np.random.default_rng(3)
    data = (rng.integers(-4, 5, size=(300, 2)) / 8.0).astype(np.float32)
    data[::7] = data[1::7][: data[::7].shape[0]]
    classes = rng.integers(0, 4, size=300)
    queries = (rng.random((200, 2)) - 0.5).astype(np.float32)
    whole = part_answers(data, classes, [[(0, 300)]], queries)[0]
    for _ in range(8):
        cuts = [0, *sorted(set(rng.integers(1, 300, size=rng.integers(1, 9)).tolist())), 300]
        runs = list(zip(cuts[:-1], cuts[1:]))
        owner = rng.integers(0, rng.integers(1, 4), size=len(runs))
        parts = [[r for r, o in zip(runs, owner) if o == p] for p in np.unique(owner)]
        answers = part_answers(data, classes, parts, queries)
        while len(answers) > 1:
            i, j = rng.choice(len(answers), size=2, replace=False)
            merged = _shard.merge(answers[i], answers[j])
            answers = [a for k, a in enumerate(answers) if k not in (i, j)] + [merged]
        assert answers[0] == whole


@pytest.fixture(scope="module")
def killing_client():
    # One thread per worker, three workers: one can be lost and the call go on.
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def kill(client, future):
    """Kills the worker process that holds the future's value."""
    distributed.wait([future])
    holder = next(iter(client.who_has([future]).values()))[0]
    os.kill(client.run(os.getpid, workers=[holder])[holder], signal.SIGKILL)


KILLS = [
    # (name, row chunks, labels as given, what the killed worker holds at the third round):
    # values are sent in small pieces here, so that classes and queries come in several
    ("a part's rows", 4000, "array", "part"),
    ("a part made of many chunks", 100, "array", "part"),
    ("a part whose classes came from a list", 4000, "list", "part"),
    ("a round's queries", 4000, "array", "queries"),
]


@pytest.mark.parametrize("name, chunks, labels, victim", KILLS, ids=[k[0] for k in KILLS])
def test_a_worker_killed_mid_call_changes_nothing(killing_client, monkeypatch, name, chunks,
                                                  labels, victim):
    # Dask makes whatever the lost worker held again from the graph on another worker, and
    # the round is answered as before.
    from vantrel_dask import _driver

    monkeypatch.setattr(_driver, "PIECE_BYTES", 16 << 10)
    data, y = labelled(20000, 8, 3, 13, np.float32)
    expected = vantrel.ridgewalk(data, list(y), n_points=1500, sparse=False, seed=5)
    pieces, killed = _driver._Run._pieces, []

    def pieces_killing(run, value, worker=None):
        made = pieces(run, value, worker)
        if run.stats["rounds"] == 2 and not killed and len(value) > 1 << 14:
            kill(run.client, made[0] if victim == "queries" else run.parts[0])
            killed.append(victim)
        return made

    monkeypatch.setattr(_driver._Run, "_pieces", pieces_killing)
    client = killing_client
    result = vantrel_dask.ridgewalk(da.from_array(data, chunks=(chunks, 8)),
                                    y if labels == "array" else list(y), n_points=1500,
                                    sparse=False, seed=5, client=client)
    assert killed and _driver.last_call_stats["rounds"] > 2
    assert result == expected
    client.wait_for_workers(3, timeout=60)


def placed(client, blocks):
    """A dask array of the blocks, block k made on worker k % workers."""
    workers = sorted(client.scheduler_info()["workers"])
    futures = [client.submit(np.array, b, workers=[workers[k % len(workers)]], pure=False)
               for k, b in enumerate(blocks)]
    return da.concatenate([da.from_delayed(f, b.shape, b.dtype) for f, b in zip(futures, blocks)])


def test_an_identity_error_across_parts_on_different_workers(client):
    from vantrel_dask import _driver

    data, y = labelled(400, 3, 2, 21)
    data[390], y[390] = data[5], 1 - y[5]
    dx = placed(client, np.array_split(data, 8))
    expected = error_of(lambda: vantrel.ridgewalk(data, list(y)))
    assert expected[0] is ValueError
    assert error_of(lambda: vantrel_dask.ridgewalk(dx, y, client=client)) == expected
    assert _driver.last_call_stats["parts"] == 2


def wrong_block(data, chunk, make):
    """The data as a dask array whose block number `chunk` is make(block), its declared
    dtype and chunks kept."""
    dx = da.from_array(data, chunks=(25, data.shape[1]))
    return dx.map_blocks(lambda b, block_info=None: make(b)
                         if block_info[0]["chunk-location"][0] == chunk else b, dtype=dx.dtype)


BAD_BLOCKS = [
    # (name, block made from the declared one, the rows it makes or None): the local call's
    # error, decided on the worker: its TypeError for data of another type, its length
    # error for the rows the blocks make
    ("integers", lambda b: b.astype(np.int32), None),
    ("float32 in a float64 array", lambda b: b.astype(np.float32), None),
    ("one-dimensional", lambda b: b[:, 0], None),
    ("one row short", lambda b: b[:-1], 99),
    ("two rows long", lambda b: np.concatenate([b, b[:2]]), 102),
]


@pytest.mark.parametrize("name, make, rows", BAD_BLOCKS, ids=[b[0] for b in BAD_BLOCKS])
def test_a_block_unlike_its_array_gets_the_local_error(client, name, make, rows):
    data, y = labelled(100, 2, 2, 22)
    dx = wrong_block(data, 2, make)
    if rows is None:
        expected = (TypeError, _shard.DATA_TYPE_ERROR)
    else:
        expected = error_of(lambda: vantrel.ridgewalk(np.resize(data, (rows, 2)), list(y)))
        assert expected[0] is ValueError
    started = time.monotonic()
    assert error_of(lambda: vantrel_dask.ridgewalk(dx, y, client=client)) == expected
    assert time.monotonic() - started < 30


def test_an_internal_fault_on_a_worker_reaches_the_caller(client, monkeypatch):
    # Queries cut short by one value make the parts' search fault; the call ends with the
    # fault type and its message rather than waiting on the cluster.
    from vantrel_dask import _driver

    answer = _driver._Run._answer
    monkeypatch.setattr(_driver._Run, "_answer",
                        lambda run, queries, count: answer(run, queries[:-4], count))
    data, y = labelled(200, 3, 2, 23)
    with pytest.raises(BaseException) as caught:
        vantrel_dask.ridgewalk(da.from_array(data, chunks=50), y, n_points=20, sparse=False,
                               client=client)
    assert type(caught.value).__name__ == "InternalFault"
    assert "queries of another width than the rows" in str(caught.value)


def test_a_cluster_without_workers_ends_the_call(monkeypatch):
    from vantrel_dask import _driver

    monkeypatch.setattr(_driver, "LOST_SECONDS", 2.0)
    answer = _driver._Run._answer
    data, y = labelled(2000, 3, 2, 24)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", worker_dashboard_address=None) as cluster:
        def answer_lost(run, queries, count):
            if run.stats["rounds"] == 1:
                cluster.scale(0)
                time.sleep(1.0)
            return answer(run, queries, count)

        monkeypatch.setattr(_driver._Run, "_answer", answer_lost)
        with distributed.Client(cluster) as client:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match="no workers"):
                vantrel_dask.ridgewalk(da.from_array(data, chunks=500), y, n_points=200,
                                       sparse=False, client=client)
            assert time.monotonic() - started < 30


MANY_CHUNKS = [
    # (name, rows, row chunks)
    ("1,000 one-row chunks", 1000, 1),
    ("2,000 chunks of three rows", 6000, 3),
    ("very uneven chunks", 5000, (1, 3000, 2, 1, 700, 1, 1, 1290, 3, 1)),
]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("name, n, chunks", MANY_CHUNKS, ids=[c[0] for c in MANY_CHUNKS])
def test_many_chunks_cost_rounds_by_the_parts(client, name, n, chunks, sparse):
    from vantrel_dask import _driver

    data, y = labelled(n, 4, 3, 25)
    started = time.monotonic()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a shortfall, as locally
        remote = vantrel_dask.ridgewalk(da.from_array(data, chunks=(chunks, 4)), y, n_points=100,
                                        sparse=sparse, seed=6, batch_size=50, max_batches=3,
                                        client=client)
        assert remote == vantrel.ridgewalk(data, list(y), n_points=100, sparse=sparse, seed=6,
                                           batch_size=50, max_batches=3)
    assert time.monotonic() - started < 60
    stats = _driver.last_call_stats
    # Per round: the queries and the held rows' list, a search per part, the merges.
    assert stats["round_tasks"] <= stats["rounds"] * (2 + 2 * stats["parts"])
    assert all(t <= 4 * stats["parts"] * 64 for t in stats["setup_tasks"].values()
               if t != stats["setup_tasks"]["place"])


def test_a_worker_holds_several_parts_beyond_the_rows_of_one(client, monkeypatch):
    # Parts of at most 300 rows: each worker's chunks split into several parts, in row order,
    # whose answers merge in a tree of more than one level.
    from vantrel_dask import _driver

    monkeypatch.setattr(_shard, "PART_ROWS", 300)
    data, y = labelled(2000, 3, 3, 30)
    for sparse in (False, True):
        kwargs = dict(n_points=150, sparse=sparse, seed=8, batch_size=50, max_batches=3)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            remote = vantrel_dask.ridgewalk(da.from_array(data, chunks=(70, 3)), y,
                                            client=client, **kwargs)
            assert remote == vantrel.ridgewalk(data, list(y), **kwargs)
        assert _driver.last_call_stats["parts"] >= 7


def test_a_numpy_array_is_split_without_a_large_graph(client):
    rng = np.random.default_rng(26)
    data = rng.normal(size=(1_500_000, 4))  # 48 MB
    y = (data[:, 0] > 0).astype(np.int64)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        remote = vantrel_dask.ridgewalk(data, y, n_points=30, sparse=False, seed=2,
                                        client=client)
    assert not [w for w in caught if "large graph" in str(w.message)], caught
    assert remote == vantrel.ridgewalk(data, y, n_points=30, sparse=False, seed=2)


def test_the_shortfall_warning_points_at_the_caller(client):
    data, y = labelled(30, 2, 2, 27)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vantrel_dask.ridgewalk(da.from_array(data, chunks=10), y, n_points=500, batch_size=20,
                               max_batches=2, client=client)
    (shortfall,) = [w for w in caught if w.category is RuntimeWarning]
    assert shortfall.filename == __file__


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_progress_counts_up_to_the_points(client, sparse):
    data, y = labelled(1500, 3, 3, 28)
    told = []
    kwargs = dict(n_points=300, sparse=sparse, seed=7, batch_size=60, max_batches=4, max_iter=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = vantrel_dask.ridgewalk(da.from_array(data, chunks=400), y, client=client,
                                        progress=lambda done, total: told.append((done, total)),
                                        **kwargs)
        assert result == vantrel.ridgewalk(data, list(y), **kwargs)
    dones = [done for done, _ in told]
    assert {total for _, total in told} == {300}
    assert dones == sorted(dones) and dones[0] == 0 and len(set(dones)) > 2
    assert dones[-1] == (len(result) if sparse else 300)


def test_progress_true_shows_a_bar_and_a_bad_progress_is_refused(client, capsys):
    data, y = labelled(500, 2, 2, 29)
    vantrel_dask.ridgewalk(da.from_array(data, chunks=100), y, n_points=40, sparse=False,
                           client=client, progress=True)
    assert "40/40" in capsys.readouterr().err
    assert error_of(lambda: vantrel_dask.ridgewalk(data, y, client=client, progress="yes")) == (
        TypeError, "progress must be a bool or a callable")


def test_ctrl_c_stops_a_cluster_call():
    # The driver's rounds run Python code with the lock held, where Ctrl-C's KeyboardInterrupt
    # arrives; the client goes on answering calls afterwards. In a child that takes SIGINT as
    # an interactive Python does.
    import json
    import textwrap

    source = textwrap.dedent("""
    import json, signal, time, warnings
    import numpy as np
    import dask.array as da
    import distributed, vantrel, vantrel_dask
    signal.signal(signal.SIGINT, signal.default_int_handler)
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(1)
    data = rng.random((200_000, 32), dtype=np.float32)
    y = rng.integers(0, 3, data.shape[0])
    data[:, 0] += 0.4 * y
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            dx = da.from_array(data, chunks=(50_000, 32)).persist()
            distributed.wait(dx)
            print("ready", flush=True)
            try:
                vantrel_dask.ridgewalk(dx, y, n_points=131072, sparse=False, seed=1, max_iter=300)
                outcome = {"finished": True}
            except KeyboardInterrupt:
                outcome = {"stopped": time.monotonic()}
            small = dict(n_points=32, max_iter=10, sparse=False, seed=2)
            outcome["same_after"] = (vantrel_dask.ridgewalk(dx, y, **small)
                                     == vantrel.ridgewalk(data, y, **small))
    print(json.dumps(outcome), flush=True)
    """)
    out, sent = interrupt_when_ready(source, wait=1.0, timeout=180)
    outcome = json.loads(out.splitlines()[-1])
    assert "stopped" in outcome, outcome
    assert outcome["stopped"] - sent < 1.0
    assert outcome["same_after"]
