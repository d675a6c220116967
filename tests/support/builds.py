"""What differs between the two builds of CPython 3.14 that the suites run
on: the default one and the free-threaded one (Py_GIL_DISABLED)."""

import importlib
import re
import sys
import sysconfig

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# The free-threaded interpreter started with PYTHON_GIL=0 (or -X gil=0):
# importing modules that need the GIL leaves it off.
GIL_FORCED_OFF = FREE_THREADED and sys.flags.gil == 0


def compiled_library(name):
    """Imports `name`, a library with compiled parts (NumPy, SciPy, igraph,
    graph-tool).  None of them exists for the free-threaded interpreter:
    there the calling test module is skipped for that reason.  On the
    default build the import is not guarded."""
    if not FREE_THREADED:
        return importlib.import_module(name)
    try:
        return importlib.import_module(name)
    except ImportError:
        pytest.skip(f"{name} is not built for the free-threaded interpreter",
                    allow_module_level=True)

# Importing a module that needs the GIL switches it on, with a warning,
# on the free-threaded build unless PYTHON_GIL=0 keeps it off.
IMPORT_ENABLES_GIL = FREE_THREADED and not GIL_FORCED_OFF


def gil_warning(module):
    """The interpreter's RuntimeWarning text when importing `module`
    switches the GIL on."""
    return (f"The global interpreter lock (GIL) has been enabled to load module '{module}', "
            "which has not declared that it can run safely without the GIL. To override "
            "this behavior and keep the GIL disabled (at your own risk), run with "
            "PYTHON_GIL=0 or -Xgil=0.")


def import_warnings(module):
    """The warnings that the first import of the compiled `module` gives in a
    fresh interpreter of this build and mode, before any of its own."""
    return [gil_warning(module)] if IMPORT_ENABLES_GIL else []


def without_import_warning(stderr, module):
    """The standard error of a fresh child interpreter (default warning
    filters) whose first compiled import was `module`, less the GIL warning
    that this build and mode give for it; asserts that warning is there
    exactly when expected."""
    pattern = "".join(r"<frozen importlib\._bootstrap>:\d+: RuntimeWarning: %s\n" % re.escape(text)
                      for text in import_warnings(module))
    match = re.match(pattern, stderr)
    assert match is not None and "global interpreter lock" not in stderr[match.end():], stderr
    return stderr[match.end():]


def networkx_pagerank(nx):
    """nx.pagerank, which needs SciPy; on the free-threaded build, where
    SciPy does not exist, NetworkX's own pure-Python power iteration."""
    if not FREE_THREADED:
        return nx.pagerank
    try:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python
    except ImportError:
        compiled_library("scipy")
    return _pagerank_python
