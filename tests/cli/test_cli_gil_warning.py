"""The free-threaded interpreter's warning that importing varkel.pagerank
switched the GIL on: the library gives it as the interpreter does, the
command line never shows it to its users.

On the default build there is no such warning at all; on the free-threaded
build the import gives it once, unless PYTHON_GIL=0 keeps the GIL off.
varkel.di_graph alone leaves the GIL off.
"""

import subprocess
import sys

import pytest

from support.builds import FREE_THREADED, GIL_FORCED_OFF, IMPORT_ENABLES_GIL, without_import_warning


@pytest.mark.parametrize("env", [{}, {"PYTHONWARNINGS": "error"}, {"PYTHONWARNINGS": "always"}],
                         ids=["default-filters", "warnings-are-errors", "always-show"])
def test_rank_shows_no_gil_warning(cli, env):
    edges = cli.file("edges.txt", "a b\nb c\nc a\n")
    proc = cli("rank", edges, "--format", "csv", env=env)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines()[0] == "rank,node,score"
    assert len(proc.stdout.splitlines()) == 4


# (modules imported in this order, the one whose import switches the GIL
# on where it is on by default: None when none does)
IMPORTS = [
    (["varkel.pagerank"], "varkel.pagerank"),
    (["varkel.di_graph"], None),
    (["varkel.di_graph", "varkel.pagerank"], "varkel.pagerank"),
]


@pytest.mark.parametrize("modules, enabler", IMPORTS, ids=lambda v: str(v))
def test_library_import_keeps_the_interpreters_warning(cli, modules, enabler):
    code = "import sys; %s; print(sys._is_gil_enabled())" % "; ".join(
        "import " + name for name in modules)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=cli.env(), cwd=cli.dir)
    assert proc.returncode == 0, proc.stderr
    # varkel.pagerank declares that it needs the GIL, varkel.di_graph that
    # it does not: on the free-threaded build importing the first switches
    # the GIL on and says so, unless PYTHON_GIL=0 keeps it off.
    if not FREE_THREADED:
        assert (proc.stdout, proc.stderr) == ("True\n", "")
    elif GIL_FORCED_OFF or enabler is None:
        assert (proc.stdout, proc.stderr) == ("False\n", "")
    else:
        assert proc.stdout == "True\n"
        assert IMPORT_ENABLES_GIL
        assert without_import_warning(proc.stderr, enabler) == ""
