"""Helpers shared by the test modules: exact exception texts, progress reports, Ctrl-C."""

import operator
import re
import signal
import subprocess
import sys
import threading
import time

import pytest


def full_match(text):
    """A pattern for pytest.raises(match=...) that matches the whole text and nothing else."""
    return "^" + re.escape(text) + "$"


def index_error_text(value):
    """The interpreter's own message for a value that is not an integer."""
    with pytest.raises(TypeError) as info:
        operator.index(value)
    return str(info.value)


class IndexRaises:
    """An object whose __index__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class ProgressRecorder:
    """A progress callable that records every (done, total) and the threads it ran on."""

    def __init__(self):
        self.calls = []
        self.threads = set()

    def __call__(self, done, total):
        self.calls.append((done, total))
        self.threads.add(threading.get_ident())


def interrupt_when_ready(source, wait=0.5, timeout=120):
    """Runs source in a child interpreter, which prints "ready" before its long call, and sends
    it SIGINT `wait` seconds after that line, as a terminal would. The child must exit cleanly;
    returns its output and when the signal was sent (time.monotonic, the same clock in every
    process)."""
    proc = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(wait)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    return out, sent
