"""The progress argument of vantrel_explore's calls: a callable called at the call's polls,
on the calling thread, with counts that only grow and end at the call's own; a callable that
raises stops the call; True shows a tqdm bar, and says what is missing without tqdm."""

import sys
import threading
import types

import numpy as np
import pytest

from datagen import normal_classes
from helpers import ProgressRecorder, full_match
from vantrel_explore import boundary, project

# The sparse calls here ask for more pairs than their batches find.
pytestmark = pytest.mark.filterwarnings("ignore:requested .* distinct boundary points:RuntimeWarning")

DATA, Y = normal_classes(51, 50_000, 64, 2, np.float32)



# Each kind of call at a size; the size doubles until a call lasts several polls, so that
# the same test holds on a fast machine and on a slow one.
KINDS = {
    "sparse": lambda scale, progress: boundary(DATA, Y, n_points=256 * scale, batch_size=64 * scale,
                                               max_batches=4, seed=1, progress=progress),
    "dense": lambda scale, progress: boundary(DATA, Y, n_points=512 * scale, sparse=False,
                                              seed=1, progress=progress),
    "project": lambda scale, progress: project(DATA, Y, np.tile(DATA[:512], (scale, 1)) * 0.5,
                                               progress=progress),
}


def long_call(kind):
    """The call's result and its recorder, for a call long enough for three reports."""
    for scale in (1, 2, 4, 8, 16, 32, 64, 128, 256):
        recorder = ProgressRecorder()
        found = KINDS[kind](scale, recorder)
        if len(recorder.calls) >= 3:
            return found, recorder, scale
    pytest.fail("no call was long enough for three progress reports")


@pytest.mark.parametrize("kind", KINDS)
def test_counts_grow_to_the_calls_own(kind):
    found, recorder, scale = long_call(kind)
    done = [d for d, _ in recorder.calls]
    totals = {t for _, t in recorder.calls}
    assert done == sorted(done)
    wanted = {"sparse": 256 * scale, "dense": 512 * scale, "project": 512 * scale}[kind]
    assert totals == {wanted}
    final = len(found) if kind == "sparse" else int(found.converged.sum())
    assert done[-1] == final
    assert recorder.threads == {threading.get_ident()}


def test_a_short_call_reports_nothing():
    recorder = ProgressRecorder()
    found = boundary(DATA[:50], Y[:50], n_points=4, sparse=False, seed=1, progress=recorder)
    assert len(found) == 4 and recorder.calls == []
    project(DATA[:50], Y[:50], DATA[:2], progress=recorder)
    assert recorder.calls == []


class Stop(Exception):
    pass


@pytest.mark.parametrize("kind", KINDS)
def test_a_callback_that_raises_stops_the_call(kind):
    _, _, scale = long_call(kind)
    seen = []

    def stop(done, total):
        seen.append(done)
        raise Stop(f"stopped at {done} of {total}")

    before = sys.getrefcount(DATA)
    with pytest.raises(Stop, match="^stopped at "):
        KINDS[kind](scale * 4, stop)
    assert len(seen) == 1
    assert sys.getrefcount(DATA) == before
    # The next call is unaffected.
    again = KINDS[kind](1, ProgressRecorder())
    alone = KINDS[kind](1, None)
    assert again.points.tobytes() == alone.points.tobytes()


def test_false_and_none_report_nothing():
    for progress in (False, None, np.bool_(False)):
        found = boundary(DATA[:200], Y[:200], n_points=8, sparse=False, seed=2, progress=progress)
        assert len(found) == 8


@pytest.mark.parametrize("progress, name", [(5, "int"), ("yes", "str"), (1.0, "float"),
                                            ([], "list")])
def test_progress_must_be_callable_or_a_bool(progress, name):
    message = f"argument 'progress': '{name}' object is neither callable nor a bool"
    for call in (lambda: boundary(DATA, Y, progress=progress),
                 lambda: project(DATA, Y, DATA[:1], progress=progress)):
        with pytest.raises(TypeError, match=full_match(message)):
            call()


def test_true_without_tqdm_says_what_is_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    message = ("progress=True needs tqdm, the 'progress' extra: "
               "pip install 'vantrel[progress]' (or pass a callable)")
    with pytest.raises(ImportError, match=full_match(message)):
        boundary(DATA, Y, n_points=8, sparse=False, progress=True)
    with pytest.raises(ImportError, match=full_match(message)):
        project(DATA, Y, DATA[:1], progress=True)


class FakeBar:
    """tqdm's interface as the package uses it, recording what it was shown."""

    made = []

    def __init__(self, total, desc, file, mininterval, leave):
        self.total, self.desc, self.file = total, desc, file
        self.n = 0
        self.shown = []
        self.closed = False
        FakeBar.made.append(self)

    def refresh(self):
        self.shown.append((self.n, self.total))

    def close(self):
        self.closed = True


def test_true_shows_a_bar_on_stderr(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    FakeBar.made = []
    boundary(DATA[:50], Y[:50], n_points=4, sparse=False, seed=1, progress=True)
    assert FakeBar.made == []  # too short for a bar
    found, _, scale = long_call("dense")
    FakeBar.made = []
    found = KINDS["dense"](scale, True)
    (bar,) = FakeBar.made
    assert bar.desc == "boundary" and bar.file is sys.stderr and bar.closed
    assert bar.shown[-1] == (int(found.converged.sum()), 512 * scale)
    done = [d for d, _ in bar.shown]
    assert done == sorted(done)


def test_a_real_tqdm_bar(capsys):
    pytest.importorskip("tqdm")
    _, _, scale = long_call("project")
    found = KINDS["project"](scale, True)
    err = capsys.readouterr().err
    assert "project" in err and f"{int(found.converged.sum())}/{512 * scale}" in err
