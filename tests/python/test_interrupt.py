"""Signals during a long call: a handler that raises (Ctrl-C's KeyboardInterrupt) stops the call
within a moment and leaves nothing behind; one that does not raise changes nothing.

Each case runs in a child process of its own, which takes SIGINT as an interactive Python
does, even when this run was started in the background, where SIGINT arrives ignored.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from helpers import interrupt_when_ready

# Three overlapping classes in a unit cube, made fast. 300,000 rows of 64 columns make a
# call of 131,072 dense points, or of 20 sparse batches of 4,096, last several seconds even
# on a fast machine.
CHILD_PRELUDE = """
import json, signal, sys, threading, time
import numpy as np
import vantrel

def make(n, d):
    rng = np.random.default_rng(5)
    y = rng.integers(0, 3, n)
    data = rng.random((n, d), dtype=np.float32)
    data[:, 0] += 0.5 * y
    return data, y
"""

LONG_CALLS = {
    "dense": dict(n_points=131_072, sparse=False, seed=1),
    "sparse": dict(n_points=100_000, batch_size=4096, max_batches=20, seed=1),
}
# Calls on the same data after the interrupted one: short, of the same kind.
FOLLOW_UPS = {
    "dense": dict(n_points=64, max_iter=10, sparse=False, seed=2),
    "sparse": dict(n_points=32, batch_size=64, max_batches=2, seed=2),
}


# The arm64 leg runs under qemu-user, where these children (a timer ticking every few
# milliseconds through long calls) overran two minutes, and where a block of work in flight
# when Ctrl-C comes takes a second to finish on a busy host; the native legs run them. The
# emulated leg keeps the C++ interruption tests.
NATIVE_ONLY = pytest.mark.skipif(os.environ.get("VANTREL_EMULATED") == "1",
                                 reason="timer-driven children overrun under emulation")


def run_child(body: str, timeout: float = 120) -> dict:
    """Runs CHILD_PRELUDE + body in a fresh interpreter; returns the JSON of its last line."""
    source = CHILD_PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@NATIVE_ONLY
@pytest.mark.parametrize("kind", ["dense", "sparse"])
def test_ctrl_c_stops_a_long_call_and_leaves_nothing_behind(kind):
    source = CHILD_PRELUDE + textwrap.dedent(f"""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    data, y = make(300_000, 64)
    print("ready", flush=True)
    start = time.monotonic()
    try:
        vantrel.ridgewalk(data, y, **{LONG_CALLS[kind]!r})
        print(json.dumps({{"finished_after": time.monotonic() - start}}))
    except KeyboardInterrupt:
        stopped = time.monotonic()
        after = vantrel.ridgewalk(data, y, **{FOLLOW_UPS[kind]!r})
        print(json.dumps({{"stopped": stopped, "after": after}}))
    """)
    out, sent = interrupt_when_ready(source)
    outcome = json.loads(out.splitlines()[-1])
    assert "stopped" in outcome, outcome
    assert outcome["stopped"] - sent < 1.0

    fresh = run_child(f"""
    data, y = make(300_000, 64)
    print(json.dumps(vantrel.ridgewalk(data, y, **{FOLLOW_UPS[kind]!r})))
    """)
    assert outcome["after"] == fresh


def test_a_handlers_own_exception_reaches_the_caller_unchanged():
    # The timer fires 0.3 s into the call; the handler's very object comes out of it.
    outcome = run_child(f"""
    raised = RuntimeError("from the handler")
    def handler(signum, frame):
        raise raised
    signal.signal(signal.SIGALRM, handler)
    data, y = make(300_000, 64)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    start = time.monotonic()
    try:
        vantrel.ridgewalk(data, y, **{LONG_CALLS["dense"]!r})
        print(json.dumps({{"finished_after": time.monotonic() - start}}))
    except RuntimeError as error:
        print(json.dumps({{"same": error is raised, "after": time.monotonic() - start}}))
    """)
    assert outcome.get("same") is True, outcome
    assert outcome["after"] < 0.3 + 1.0


@NATIVE_ONLY
def test_handlers_run_through_every_stage_of_a_call():
    # Millions of points from one iteration over few rows: mapping the points back (lock
    # released) and building the result list (lock held) take most of such a call. A timer
    # ticks every 10 ms; the handler runs at the call's polls, about every 50 ms, in every
    # stage: a stage without polls would leave a gap as long as itself (without them, a gap of
    # 45% of the call). The collector is off: from CPython 3.12 on, a poll also runs a
    # collection that millions of new objects have made due, the interpreter's own pause.
    outcome = run_child("""
    import gc
    gc.disable()
    data, y = make(1000, 2)
    kwargs = dict(n_points=1 << 22, max_iter=1, sparse=False, seed=6)
    vantrel.ridgewalk(data, y, **kwargs)
    ticks = []
    signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(time.monotonic()))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    start = time.monotonic()
    vantrel.ridgewalk(data, y, **kwargs)
    end = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0)
    during = [start] + [t for t in ticks if start < t < end] + [end]
    gaps = [b - a for a, b in zip(during, during[1:])]
    print(json.dumps({"took": end - start, "longest_gap": max(gaps)}))
    """)
    assert outcome["longest_gap"] < 0.25 * outcome["took"], outcome


@NATIVE_ONLY
def test_handlers_that_do_not_raise_change_nothing():
    # A timer ticks every 20 ms during each call (a few tenths of a second even on a fast
    # machine); its handler runs at the call's polls. Had the call not run them, the ticks
    # would have merged into one run after it.
    outcome = run_child("""
    data, y = make(100_000, 32)
    calls = {"dense": dict(n_points=65_536, sparse=False, seed=3),
             "sparse": dict(n_points=32_768, batch_size=4096, seed=3)}
    ticks = []
    signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(time.monotonic()))
    outcome = {}
    for kind, kwargs in calls.items():
        quiet = vantrel.ridgewalk(data, y, **kwargs)
        ticks.clear()
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        start = time.monotonic()
        noisy = vantrel.ridgewalk(data, y, **kwargs)
        end = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
        outcome[kind] = {"equal": noisy == quiet, "took": end - start,
                         "handled_during": sum(start < t < end for t in ticks)}
    print(json.dumps(outcome))
    """)
    for kind in ("dense", "sparse"):
        assert outcome[kind]["equal"], kind
        assert outcome[kind]["handled_during"] >= 2, outcome


@NATIVE_ONLY
def test_a_call_on_another_thread_runs_to_its_end():
    # Signals reach the main thread alone: KeyboardInterrupt raised there while another
    # thread's call runs leaves that call's result as it would be.
    outcome = run_child("""
    data, y = make(100_000, 32)
    kwargs = dict(n_points=65_536, sparse=False, seed=4)
    quiet = vantrel.ridgewalk(data, y, **kwargs)
    result = {}
    worker = threading.Thread(target=lambda: result.update(points=vantrel.ridgewalk(data, y, **kwargs)))
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    worker.start()
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    # Not in join(): an interrupted join() takes the thread for ended on some versions.
    during = False
    try:
        time.sleep(10)
    except KeyboardInterrupt:
        during = worker.is_alive()
    worker.join()
    print(json.dumps({"interrupted_during": during, "equal": result.get("points") == quiet}))
    """)
    assert outcome == {"interrupted_during": True, "equal": True}
