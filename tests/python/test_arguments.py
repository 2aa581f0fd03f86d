"""Argument binding, conversion and the entry's own checks, with their order."""

import fractions
import re

import numpy as np
import pytest

import vantrel
from helpers import IndexRaises, full_match, index_error_text

ridgewalk = vantrel.ridgewalk

DATA = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
Y = [0, 1, 0, 1]


# -- binding ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((DATA, Y, 1, 2, 3.0, True, True, None, 256), {},
         "ridgewalk() takes from 2 to 8 positional arguments but 9 were given"),
        ((DATA, Y, 1, 2, 3.0, True, True, None, 256, 20), {},
         "ridgewalk() takes from 2 to 8 positional arguments but 10 were given"),
        ((DATA, Y), {"data": DATA}, "ridgewalk() got multiple values for argument 'data'"),
        ((DATA, Y, 5), {"n_points": 5},
         "ridgewalk() got multiple values for argument 'n_points'"),
        ((DATA, Y, 5, 5, 0.1, True, True, 3), {"seed": 3},
         "ridgewalk() got multiple values for argument 'seed'"),
        ((DATA, Y), {"batchsize": 8}, "ridgewalk() got an unexpected keyword argument 'batchsize'"),
        ((), {"y": Y}, "ridgewalk() missing 1 required positional argument: 'data'"),
        ((), {"data": DATA}, "ridgewalk() missing 1 required positional argument: 'y'"),
        ((DATA,), {}, "ridgewalk() missing 1 required positional argument: 'y'"),
        ((), {}, "ridgewalk() missing 2 required positional arguments: 'data' and 'y'"),
        ((), {"n_points": 3},
         "ridgewalk() missing 2 required positional arguments: 'data' and 'y'"),
        # Binding fails before any conversion: the str given as y is never looked at.
        (("not data", "abc"), {"colour": 1},
         "ridgewalk() got an unexpected keyword argument 'colour'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=full_match(message)):
        ridgewalk(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"colour": 1, "data": DATA}, "ridgewalk() got an unexpected keyword argument 'colour'"),
        ({"data": DATA, "colour": 1}, "ridgewalk() got multiple values for argument 'data'"),
    ],
)
def test_first_failing_keyword_ends_binding(kwargs, message):
    with pytest.raises(TypeError, match=full_match(message)):
        ridgewalk(DATA, Y, **kwargs)


def test_every_parameter_can_be_given_by_keyword(dense_run):
    by_position = ridgewalk(DATA, Y, 6, 50, 1e-5, False, False, 11, batch_size=0, max_batches=0)
    by_keyword = ridgewalk(max_batches=0, batch_size=0, seed=11, parallel=False, sparse=False,
                           tol=1e-5, max_iter=50, n_points=6, y=Y, data=DATA)
    assert by_keyword == by_position
    assert len(by_position) == 6


def test_defaults_are_those_of_the_signature():
    with pytest.warns(RuntimeWarning) as implicit_warnings:
        implicit = ridgewalk(DATA, Y, seed=5)
    with pytest.warns(RuntimeWarning) as explicit_warnings:
        explicit = ridgewalk(DATA, Y, 1000, 100, 1e-6, True, True, 5,
                             batch_size=256, max_batches=20)
    assert implicit == explicit
    assert [str(w.message) for w in implicit_warnings] == [
        str(w.message) for w in explicit_warnings]
    # The sparse mode with n_points=1000 and max_batches=20 cannot fill the request here.
    assert str(implicit_warnings[0].message).startswith("requested 1000 distinct")
    assert str(implicit_warnings[0].message).endswith("max_batches=20")


# -- conversion ---------------------------------------------------------------------------

class Outer:
    class Inner:
        pass


@pytest.mark.parametrize("name", ["n_points", "max_iter", "seed", "batch_size", "max_batches"])
@pytest.mark.parametrize("value", [5.0, "5", np.float64(5.0), 1j], ids=repr)
def test_integer_parameter_refuses_non_integers(name, value):
    message = f"argument '{name}': {index_error_text(value)}"
    with pytest.raises(TypeError, match=full_match(message)):
        ridgewalk(DATA, Y, **{name: value})


@pytest.mark.parametrize("name", ["n_points", "max_iter", "batch_size", "max_batches"])
def test_integer_parameter_refuses_none(name):
    message = f"argument '{name}': {index_error_text(None)}"
    with pytest.raises(TypeError, match=full_match(message)):
        ridgewalk(DATA, Y, **{name: None})


@pytest.mark.parametrize("name", ["n_points", "max_iter", "seed", "batch_size", "max_batches"])
@pytest.mark.parametrize("value", [-1, 2**64, -(2**70), np.int64(-3)], ids=repr)
def test_integer_out_of_range_is_overflow_without_prefix(name, value):
    with pytest.raises(OverflowError) as info:
        ridgewalk(DATA, Y, **{name: value})
    assert type(info.value) is OverflowError
    assert "argument" not in str(info.value)


def test_type_error_from_index_keeps_its_cause():
    cause = KeyError("inner")
    error = TypeError("index refused")
    error.__cause__ = cause
    with pytest.raises(TypeError, match=full_match("argument 'max_iter': index refused")) as info:
        ridgewalk(DATA, Y, max_iter=IndexRaises(error))
    assert info.value is not error
    assert info.value.__cause__ is cause


def test_non_type_error_from_index_propagates_unchanged():
    error = ZeroDivisionError("no index today")
    with pytest.raises(ZeroDivisionError) as info:
        ridgewalk(DATA, Y, batch_size=IndexRaises(error))
    assert info.value is error


@pytest.mark.parametrize(
    "kwargs, same_as",
    [
        ({"seed": True}, {"seed": 1}),
        ({"seed": np.uint64(2**64 - 1)}, {"seed": 2**64 - 1}),
        ({"n_points": np.int32(6)}, {"n_points": 6}),
        ({"max_iter": np.uint8(40)}, {"max_iter": 40}),
        ({"tol": 0}, {"tol": 0.0}),
        ({"tol": fractions.Fraction(1, 1000)}, {"tol": 0.001}),
        ({"tol": np.float32(0.5)}, {"tol": float(np.float32(0.5))}),
        ({"sparse": np.bool_(False)}, {"sparse": False}),
        ({"parallel": np.bool_(False)}, {"parallel": False}),
        ({"parallel": np.bool_(True)}, {"parallel": True}),
    ],
    ids=repr,
)
def test_accepted_conversions_match_plain_values(dense_run, kwargs, same_as):
    assert dense_run(DATA, Y, **kwargs) == dense_run(DATA, Y, **same_as)


def test_seeds_are_used():
    # Makes the equalities above meaningful: a different seed gives different points.
    first = ridgewalk(DATA, Y, n_points=8, sparse=False, seed=1)
    assert first == ridgewalk(DATA, Y, n_points=8, sparse=False, seed=True)
    assert first != ridgewalk(DATA, Y, n_points=8, sparse=False, seed=2)


@pytest.mark.parametrize("seed", [None, 0, 2**64 - 1])
def test_seed_range_and_none(seed):
    assert len(ridgewalk(DATA, Y, n_points=3, sparse=False, seed=seed)) == 3


def test_sparse_numpy_true_is_sparse():
    with pytest.warns(RuntimeWarning):
        plain = ridgewalk(DATA, Y, n_points=50, seed=3, batch_size=4, max_batches=2)
    with pytest.warns(RuntimeWarning):
        numpy_true = ridgewalk(DATA, Y, n_points=50, seed=3, batch_size=4,
                               max_batches=2, sparse=np.bool_(True))
    assert plain == numpy_true


@pytest.mark.parametrize("name", ["sparse", "parallel"])
@pytest.mark.parametrize(
    "value, type_text",
    [
        (1, "'int' object"),
        (0, "'int' object"),
        (np.int64(1), "'int64' object"),
        ("yes", "'str' object"),
        (1.0, "'float' object"),
        (np.array(True), "'ndarray' object"),
        (Outer.Inner(), "'Outer.Inner' object"),
        (None, "'None'"),
    ],
    ids=repr,
)
def test_flags_accept_only_bools(name, value, type_text):
    message = f"argument '{name}': {type_text} is not an instance of 'bool'"
    with pytest.raises(TypeError, match=full_match(message)):
        ridgewalk(DATA, Y, **{name: value})


@pytest.mark.parametrize("value", [None, "0.1", [0.1], 1j], ids=repr)
def test_tol_refuses_non_numbers(value):
    with pytest.raises(TypeError) as info:
        ridgewalk(DATA, Y, tol=value)
    assert str(info.value).startswith("argument 'tol': ")
    assert type(value).__name__ in str(info.value)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"y": "ab", "n_points": 5.0}, "argument 'y'"),
        ({"n_points": 5.0, "max_iter": 5.0}, "argument 'n_points'"),
        ({"max_iter": 5.0, "tol": None}, "argument 'max_iter'"),
        ({"tol": None, "sparse": 1}, "argument 'tol'"),
        ({"sparse": 1, "parallel": 1}, "argument 'sparse'"),
        ({"parallel": 1, "seed": 5.0}, "argument 'parallel'"),
        ({"seed": 5.0, "batch_size": 5.0}, "argument 'seed'"),
        ({"batch_size": 5.0, "max_batches": 5.0}, "argument 'batch_size'"),
    ],
)
def test_conversions_run_in_parameter_order(kwargs, expected):
    kwargs = {"y": Y, **kwargs}
    with pytest.raises(TypeError, match="^" + re.escape(expected + ": ")):
        ridgewalk(DATA, **kwargs)


# -- entry checks -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data, kwargs, message",
    [
        (DATA, {"n_points": 0}, "n_points must be greater than zero"),
        (DATA, {"n_points": 0, "sparse": False}, "n_points must be greater than zero"),
        # The entry's checks come before the array is looked at.
        ("not an array", {"n_points": 0}, "n_points must be greater than zero"),
        (None, {"batch_size": 0}, "batch_size must be greater than zero"),
        (None, {"max_batches": 0}, "max_batches must be greater than zero"),
        (DATA, {"n_points": 0, "batch_size": 0}, "n_points must be greater than zero"),
        (DATA, {"batch_size": 0, "max_batches": 0}, "batch_size must be greater than zero"),
    ],
)
def test_entry_checks(data, kwargs, message):
    with pytest.raises(ValueError, match=full_match(message)):
        ridgewalk(data, Y, **kwargs)


def test_conversion_errors_come_before_entry_checks():
    with pytest.raises(TypeError, match="^argument 'y': "):
        ridgewalk(None, "abc", n_points=0)
    with pytest.raises(TypeError, match="^argument 'max_batches': "):
        ridgewalk(DATA, Y, n_points=0, max_batches=1.5)


def test_dense_mode_ignores_batch_parameters():
    points = ridgewalk(DATA, Y, n_points=4, sparse=False, batch_size=0, max_batches=0, seed=2)
    assert len(points) == 4
    # ... but the entry still wants an array afterwards.
    with pytest.raises(TypeError, match="^data must be"):
        ridgewalk(None, Y, sparse=False, batch_size=0, max_batches=0)
