"""Helpers shared by the test modules that check exact exception texts."""

import operator
import re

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
