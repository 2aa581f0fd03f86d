"""Conversion of y: any sequence of integers except a string."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vantrel
from helpers import IndexRaises, full_match, index_error_text, interrupt_when_ready

ridgewalk = vantrel.ridgewalk

# Row 0 is closest to row 1 and both are far from row 2, so which rows share a class decides
# where the boundary lies.
DATA = np.array([[0.0, 0.0], [0.5, 0.1], [3.0, 2.0]])


class StrLabels(str):
    pass


class LenRaises:
    """A sequence by the old protocol whose __len__ fails; only iteration gives labels."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        return self.items[index]


class LenLies:
    """A sequence by the old protocol whose __len__ claims far more, or fewer, items."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


class IterRaises:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def __getitem__(self, index):
        raise self.error


class Seven:
    def __index__(self):
        return 7


class IterReversed(np.ndarray):
    """An array subclass whose iteration, the only way labels are read from it, runs backwards."""

    def __iter__(self):
        return iter(np.asarray(self)[::-1].tolist())


# Rows for the array layouts below: past two chunks of labels read at once, in two columns.
MANY = np.random.default_rng(5).normal(size=(4101, 2))

INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64,
                  np.uint8, np.uint16, np.uint32, np.uint64]


def label_values(dtype):
    """Labels of the dtype within the signed 64-bit range: its extremes, zero, and a value
    whose low bytes are zero, so that a misread width or byte order merges classes."""
    info = np.iinfo(dtype)
    high_bit_only = 1 << (8 * np.dtype(dtype).itemsize - 2)
    return sorted({info.min, min(info.max, 2**63 - 1), 0, high_bit_only})


def unaligned(labels, dtype):
    """The labels one byte into a buffer, so that no item of more than a byte is aligned."""
    dtype = np.dtype(dtype)
    buffer = np.zeros(len(labels) * dtype.itemsize + 1, dtype=np.uint8)
    array = buffer[1:].view(dtype)
    array[:] = labels
    assert dtype.itemsize == 1 or not array.flags.aligned
    return array


# Each makes an array of the dtype whose item i is labels[i].
LAYOUTS = {
    "contiguous": lambda labels, dtype: np.array(labels, dtype=dtype),
    "strided": lambda labels, dtype: np.repeat(np.array(labels, dtype=dtype), 2)[::2],
    "reversed": lambda labels, dtype: np.array(labels[::-1], dtype=dtype)[::-1],
    "unaligned": unaligned,
    "swapped": lambda labels, dtype: np.array(labels, dtype=np.dtype(dtype).newbyteorder()),
}


@pytest.mark.parametrize(
    "y",
    [
        [0, 1, 2],
        (0, 1, 2),
        range(3),
        np.array([0, 1, 2], dtype=np.int64),
        np.array([0, 1, 2], dtype=np.uint8),
        np.ma.masked_array(np.array([0, 1, 2])),
        b"\x00\x01\x02",
        bytearray(b"\x00\x01\x02"),
        [np.int16(0), np.uint64(1), 2],
        LenRaises([0, 1, 2]),
        LenLies([0, 1, 2], 2**59),
        LenLies([0, 1, 2], 1),
    ],
    ids=lambda y: f"{type(y).__name__}-{getattr(y, 'length', '')}",
)
def test_accepted_forms_give_the_same_labels(dense_run, y):
    assert dense_run(DATA, y) == dense_run(DATA, [0, 1, 2])


def test_labelling_changes_the_result(dense_run):
    # Makes the comparisons above meaningful.
    assert dense_run(DATA, [0, 0, 1]) != dense_run(DATA, [0, 1, 1])


@pytest.mark.parametrize(
    "y, same_as",
    [
        ([True, False, True], [1, 0, 1]),
        ([Seven(), 0, 0], [7, 0, 0]),
        ([2**63 - 1, -(2**63), -(2**63)], [1, 0, 0]),
        ([-5, -5, 9], [0, 0, 1]),
        (np.array([0, 0, 1]).view(IterReversed), [1, 0, 0]),
    ],
    ids=["bools", "index", "extremes", "negative", "subclass-iterates"],
)
def test_label_values(dense_run, y, same_as):
    assert dense_run(DATA, y) == dense_run(DATA, same_as)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=lambda dtype: np.dtype(dtype).name)
def test_integer_arrays_give_the_labels_of_a_list(dense_run, dtype, layout):
    labels = np.random.default_rng(6).choice(label_values(dtype), size=len(MANY)).tolist()
    array = LAYOUTS[layout](labels, dtype)
    assert array.tolist() == labels
    assert dense_run(MANY, array) == dense_run(MANY, labels)


def test_bool_labels_are_one_and_zero():
    # Equal rows with equal labels pass; labels True and 1 are the same class.
    data = np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 1.0]])
    assert len(ridgewalk(data, [True, 1, False], n_points=2, sparse=False, seed=1)) == 2
    with pytest.raises(ValueError, match="^points from different classes are identical"):
        ridgewalk(data, [True, 2, False], n_points=2, sparse=False, seed=1)


@pytest.mark.parametrize(
    "y, message",
    [
        ("abc", "argument 'y': a string cannot be used as a sequence of labels"),
        ("", "argument 'y': a string cannot be used as a sequence of labels"),
        (StrLabels("012"), "argument 'y': a string cannot be used as a sequence of labels"),
        (None, "argument 'y': 'None' is not an instance of 'Sequence'"),
        (3, "argument 'y': 'int' object is not an instance of 'Sequence'"),
        ({0: 0, 1: 1, 2: 2}, "argument 'y': 'dict' object is not an instance of 'Sequence'"),
        ({0, 1, 2}, "argument 'y': 'set' object is not an instance of 'Sequence'"),
        (iter([0, 1, 2]), "argument 'y': 'list_iterator' object is not an instance of 'Sequence'"),
        (np.float64(1.0), "argument 'y': 'float64' object is not an instance of 'Sequence'"),
        (np.array([0.0, 1.0, 2.0]),
         "argument 'y': " + index_error_text(np.float64(0.0))),
        ([0, 1.0, 2], "argument 'y': " + index_error_text(1.0)),
        (["0", "1", "2"], "argument 'y': " + index_error_text("0")),
        (np.array([[0, 1], [1, 0], [0, 0]]),
         "argument 'y': " + index_error_text(np.array([0, 1]))),
        (np.array([True, False, True]), "argument 'y': " + index_error_text(np.True_)),
        (np.array(2), "argument 'y': iteration over a 0-d array"),
        (np.ma.masked_array([0, 1, 2], mask=[False, True, False]),
         "argument 'y': " + index_error_text(np.ma.masked)),
    ],
    ids=repr,
)
def test_refused_forms(y, message):
    with pytest.raises(TypeError, match=full_match(message)):
        ridgewalk(DATA, y)


def test_label_out_of_int64_range_is_overflow_without_prefix():
    with pytest.raises(OverflowError) as info:
        ridgewalk(DATA, [0, 2**63, 1])
    assert "argument" not in str(info.value)
    with pytest.raises(OverflowError):
        ridgewalk(DATA, [0, -(2**63) - 1, 1])


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize(
    "labels",
    [[0, 2**63, 1], [0, 1] * 3000 + [2**64 - 1]],
    ids=["first-chunk", "later-chunk"],
)
def test_uint64_array_beyond_int64_fails_as_a_list_does(labels, layout):
    with pytest.raises(OverflowError) as from_list:
        ridgewalk(DATA, labels)
    with pytest.raises(OverflowError) as from_array:
        ridgewalk(DATA, LAYOUTS[layout](labels, np.uint64))
    assert str(from_array.value) == str(from_list.value)


def test_item_index_type_error_is_prefixed_and_keeps_cause():
    cause = LookupError("why")
    error = TypeError("not a label")
    error.__cause__ = cause
    with pytest.raises(TypeError, match="^argument 'y': not a label$") as info:
        ridgewalk(DATA, [0, IndexRaises(error), 1])
    assert info.value.__cause__ is cause


def test_item_index_other_error_propagates():
    error = ArithmeticError("bad label")
    with pytest.raises(ArithmeticError) as info:
        ridgewalk(DATA, [0, IndexRaises(error), 1])
    assert info.value is error


@pytest.mark.parametrize(
    "error, expected_type, message",
    [
        (KeyError("lost"), KeyError, "'lost'"),
        (TypeError("cannot fetch"), TypeError, "argument 'y': cannot fetch"),
    ],
)
def test_iteration_errors_end_the_conversion(error, expected_type, message):
    with pytest.raises(expected_type) as info:
        ridgewalk(DATA, IterRaises(error))
    assert type(info.value) is expected_type
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y, message",
    [
        ([0, 1], "y has length 2 but data has 3 rows"),
        ([0, 1, 0, 1], "y has length 4 but data has 3 rows"),
        ([], "y has length 0 but data has 3 rows"),
        (np.zeros(0, dtype=np.int64), "y has length 0 but data has 3 rows"),
    ],
)
def test_length_is_checked_after_conversion(y, message):
    with pytest.raises(ValueError, match=full_match(message)):
        ridgewalk(DATA, y)


def test_ctrl_c_stops_a_long_conversion():
    # 2**62 labels would take hours; SIGINT from outside, as a terminal sends it, must end
    # the call promptly with KeyboardInterrupt.
    # The child takes SIGINT as an interactive Python does, even when this run was started in
    # the background, where it arrives ignored.
    source = """
    import signal, sys, time
    import numpy as np
    import vantrel
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        vantrel.ridgewalk(np.zeros((2, 2)), range(2**62))
    except KeyboardInterrupt:
        print("interrupted after", round(time.perf_counter() - start))
    """
    out, _ = interrupt_when_ready(textwrap.dedent(source), timeout=60)
    words = out.split()
    assert words[:2] == ["interrupted", "after"]
    assert int(words[2]) < 10


def test_ctrl_c_stops_reading_a_long_array():
    # A broadcast array claims 2**62 labels without their memory. Read from memory, labels
    # come fast and each costs four bytes of classes: the interrupt comes early, and the
    # address space is capped so that a missed one fails instead of filling the machine.
    source = """
    import resource, signal, time
    import numpy as np
    import vantrel
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    y = np.broadcast_to(np.int8(3), (2**62,))
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    start = time.perf_counter()
    try:
        vantrel.ridgewalk(np.zeros((2, 2)), y)
    except KeyboardInterrupt:
        print("interrupted after", round(time.perf_counter() - start))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    words = proc.stdout.split()
    assert words[:2] == ["interrupted", "after"]
    assert int(words[2]) < 10
