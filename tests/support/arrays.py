"""NumPy where it is built, for the tests that pass arrays: the
free-threaded interpreter has no build of it."""

import pytest

from support.builds import FREE_THREADED

try:
    import numpy
except ImportError:
    if not FREE_THREADED:
        raise
    numpy = None


def needs_numpy(test):
    """Skips `test` where NumPy has no build (the free-threaded interpreter)."""
    return pytest.mark.skipif(
        numpy is None, reason="numpy is not built for the free-threaded interpreter")(test)
