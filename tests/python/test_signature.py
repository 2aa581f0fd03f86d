"""The module's contents and the function's signature and docstring."""

import importlib.util
import inspect

import pytest

import vantrel

TEXT_SIGNATURE = (
    "(data, y, n_points=1000, max_iter=100, tol=1e-6, sparse=True, parallel=True, "
    "seed=None, *, batch_size=256, max_batches=20)"
)

DOC = """Decision Boundary Sampling.

Parameters
----------
data : np.ndarray, shape (n, d)
    The dataset, float32 or float64. Computed internally in float32.
y : list[int] or np.ndarray
    Class labels per data point, length n.
n_points : int, default 1000
    Number of boundary points to request.
max_iter : int, default 100
    Maximum number of iterations.
tol : float, default 1e-6
    Per-point convergence threshold on squared displacement.
sparse : bool, default True
    If True, sample in batches until n_points distinct neighboring data
    pairs are found or max_batches is reached.
parallel : bool, default True
    If True, run the per-point projection on the data-parallel thread pool.
seed : int or None, default None
    Random seed for reproducibility. If None, uses entropy.
batch_size : int, default 256
    Maximum number of query points in each sparse batch.
max_batches : int, default 20
    Hard limit on sparse batches.

Returns
-------
list[list[float]]
    Sampled boundary points, each of length d. With sparse=True, the
    result can be shorter than n_points when max_batches is reached."""

P = inspect.Parameter
PARAMETERS = [
    ("data", P.POSITIONAL_OR_KEYWORD, P.empty),
    ("y", P.POSITIONAL_OR_KEYWORD, P.empty),
    ("n_points", P.POSITIONAL_OR_KEYWORD, 1000),
    ("max_iter", P.POSITIONAL_OR_KEYWORD, 100),
    ("tol", P.POSITIONAL_OR_KEYWORD, 1e-6),
    ("sparse", P.POSITIONAL_OR_KEYWORD, True),
    ("parallel", P.POSITIONAL_OR_KEYWORD, True),
    ("seed", P.POSITIONAL_OR_KEYWORD, None),
    ("batch_size", P.KEYWORD_ONLY, 256),
    ("max_batches", P.KEYWORD_ONLY, 20),
]


def test_module_exposes_only_ridgewalk():
    assert vantrel.__all__ == ["ridgewalk"]
    assert type(vantrel.__all__) is list
    assert vantrel.__doc__ == ""
    public = [name for name in vars(vantrel) if not name.startswith("_")]
    assert public == ["ridgewalk"]


def test_function_is_bound_to_the_module():
    function = vantrel.ridgewalk
    assert function.__name__ == "ridgewalk"
    assert function.__qualname__ == "ridgewalk"
    assert function.__module__ == "vantrel"
    assert function.__self__ is vantrel


def test_text_signature_and_doc():
    assert vantrel.ridgewalk.__text_signature__ == TEXT_SIGNATURE
    assert vantrel.ridgewalk.__doc__ == DOC


def test_inspect_signature():
    signature = inspect.signature(vantrel.ridgewalk)
    actual = [(p.name, p.kind, p.default) for p in signature.parameters.values()]
    assert actual == PARAMETERS
    # inspect writes the float default in Python's own spelling.
    assert str(signature) == TEXT_SIGNATURE.replace("1e-6", "1e-06")


def fresh_module():
    """A second module object from the same extension, not yet executed."""
    spec = importlib.util.find_spec("vantrel")
    return spec, importlib.util.module_from_spec(spec)


def test_execution_slot_extends_an_existing_all():
    spec, module = fresh_module()
    assert module is not vantrel and not hasattr(module, "ridgewalk")
    module.__all__ = ["other"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["other", "ridgewalk"]
    assert module.ridgewalk.__self__ is module
    assert vantrel.__all__ == ["ridgewalk"]


def test_execution_slot_refuses_a_non_list_all():
    spec, module = fresh_module()
    module.__all__ = ("other",)
    with pytest.raises(TypeError):
        spec.loader.exec_module(module)
    assert not hasattr(module, "ridgewalk")


def test_execution_slot_passes_on_lookup_errors():
    spec, module = fresh_module()

    def module_getattr(name):
        raise KeyError(name)

    # Consulted only for names the module lacks, such as __all__ here.
    module.__getattr__ = module_getattr
    with pytest.raises(KeyError):
        spec.loader.exec_module(module)
