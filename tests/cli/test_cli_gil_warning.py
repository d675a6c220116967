"""The free-threaded interpreter's warning that importing the compiled
modules switched the GIL on: the library gives it as the interpreter does,
the command line never shows it to its users.

On the default build there is no such warning at all; on the free-threaded
build a plain import gives it once, unless PYTHON_GIL=0 keeps the GIL off.
"""

import subprocess
import sys

import pytest

from builds import GIL_FORCED_OFF, IMPORT_ENABLES_GIL, without_import_warning


@pytest.mark.parametrize("env", [{}, {"PYTHONWARNINGS": "error"}, {"PYTHONWARNINGS": "always"}],
                         ids=["default-filters", "warnings-are-errors", "always-show"])
def test_rank_shows_no_gil_warning(cli, env):
    edges = cli.file("edges.txt", "a b\nb c\nc a\n")
    proc = cli("rank", edges, "--format", "csv", env=env)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines()[0] == "rank,node,score"
    assert len(proc.stdout.splitlines()) == 4


def test_library_import_keeps_the_interpreters_warning(cli):
    proc = subprocess.run(
        [sys.executable, "-c", "import sys, varkel.pagerank; print(sys._is_gil_enabled())"],
        capture_output=True, text=True, timeout=120, env=cli.env(), cwd=cli.dir)
    assert proc.returncode == 0, proc.stderr
    # varkel.pagerank declares that it needs the GIL: on the free-threaded
    # build its import switches the GIL on and says so, unless PYTHON_GIL=0.
    assert proc.stdout == ("False\n" if GIL_FORCED_OFF else "True\n")
    assert IMPORT_ENABLES_GIL == ("global interpreter lock" in proc.stderr)
    assert without_import_warning(proc.stderr, "varkel.pagerank") == ""
