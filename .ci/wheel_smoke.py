"""Smoke test of an installed varkel wheel.

Run by `make wheel-smoke` with the interpreter of a fresh virtual environment
that has only the wheel installed, from an empty directory, with -I so that
neither PYTHONPATH nor the checkout can supply the package.  With
--networkx, the environment also sees the system's NetworkX, which must
dispatch nx.pagerank to the installed backend.
"""

import importlib.metadata
import math
import os
import subprocess
import sys
import sysconfig
import tempfile

checks = 0


def check(condition, what):
    global checks
    if not condition:
        sys.exit("wheel-smoke: FAILED: %s" % what)
    checks += 1


import warnings  # noqa: E402

import varkel  # noqa: E402

# On the free-threaded interpreter the compiled modules switch the GIL on
# when imported, and the interpreter says so once; elsewhere nothing warns.
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from varkel.di_graph import DiGraph  # noqa: E402
    from varkel.pagerank import run_pagerank  # noqa: E402
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
gil_warnings = [w for w in caught if "global interpreter lock" in str(w.message)]
check(len(caught) == len(gil_warnings) == (1 if free_threaded and sys.flags.gil != 0 else 0),
      "import warnings %r" % [str(w.message) for w in caught])

package_dir = os.path.dirname(os.path.abspath(varkel.__file__))
site_packages = os.path.abspath(sysconfig.get_paths()["purelib"])
check(package_dir == os.path.join(site_packages, "varkel"),
      "varkel imported from %s, not from the virtual environment's %s"
      % (package_dir, site_packages))
check(varkel.__version__ == importlib.metadata.version("varkel"),
      "__version__ %s differs from the wheel's version %s"
      % (varkel.__version__, importlib.metadata.version("varkel")))

installed = {str(f) for f in importlib.metadata.files("varkel") if str(f).startswith("varkel/")}
suffix = sysconfig.get_config_var("EXT_SUFFIX")
for name in ("__init__.py", "__main__.py", "_networkx.py", "front.py", "convert.py",
             "backend/__init__.py", "backend/interface.py", "backend/graph.py",
             "backend/info.py", "pagerank.pyi",
             "di_graph.pyi", "_edgelist.pyi", "py.typed", "di_graph" + suffix,
             "pagerank" + suffix, "_edgelist" + suffix, "_engine" + suffix, "_blocks" + suffix):
    check("varkel/" + name in installed,
          "the wheel lacks varkel/%s (has %s)" % (name, sorted(installed)))
# The command line, as a module or as a package.
check("varkel/cli/__init__.py" in installed,
      "the wheel lacks varkel/cli (has %s)" % sorted(installed))

import varkel.cli.reading  # noqa: E402
check(varkel.cli.reading._read_rows is not None,
      "the ranker reads edge lists without varkel._edgelist")

# a -> b, and b has no out-edges: b's score is redistributed by the
# personalization (uniform), so a = 0.15/2 + 0.85 * b/2 and a + b = 1,
# which gives a = 0.5 / 1.425.
graph = DiGraph()
graph.add_edge("a", "b")
scores = run_pagerank(graph, tol=1e-15, max_iter=1000)
check(set(scores) == {"a", "b"}, "result keys %r" % sorted(scores))
check(math.isclose(scores["a"], 0.5 / 1.425, rel_tol=1e-12)
      and math.isclose(scores["b"], 1 - 0.5 / 1.425, rel_tol=1e-12),
      "scores %r" % scores)

# A failed conversion's traceback entry names varkel/pagerank.pyi, which
# linecache finds through sys.path: the installed stub, whose line 14 is
# alpha's.
import linecache  # noqa: E402
import traceback  # noqa: E402

stub_entry = "varkel/pagerank.pyi"
found = [os.path.join(d, stub_entry) for d in sys.path
         if isinstance(d, str) and os.path.isfile(os.path.join(d, stub_entry))]
check(found[:1] == [os.path.join(package_dir, "pagerank.pyi")],
      "%s resolves through sys.path to %r, not to the installed stub" % (stub_entry, found))
try:
    run_pagerank(graph, alpha="x")
except TypeError as exc:
    formatted = "".join(traceback.format_exception(exc))
else:
    formatted = "(no error)"
check(('  File "%s", line 14, in varkel.pagerank.run_pagerank\n'
       "    alpha: float = 0.85,\n" % stub_entry) in formatted,
      "the traceback of a bad alpha shows no stub line:\n%s" % formatted)
check(linecache.getline(stub_entry, 9).startswith("def run_pagerank("),
      "line 9 of the installed stub is %r" % linecache.getline(stub_entry, 9))

# The license and the NetworkX backend's entry points, from the metadata.
metadata = importlib.metadata.metadata("varkel")
check(metadata["License-Expression"] == "BSD-3-Clause",
      "License-Expression %r" % metadata["License-Expression"])
check(any(str(f).endswith(".dist-info/licenses/LICENSE")
          for f in importlib.metadata.files("varkel")),
      "the wheel carries no LICENSE")
backends = {ep.name: ep.value for ep in importlib.metadata.entry_points(group="networkx.backends")}
infos = {ep.name: ep.value for ep in importlib.metadata.entry_points(group="networkx.backend_info")}
check(backends.get("varkel") == "varkel.backend:backend_interface"
      and infos.get("varkel") == "varkel.backend.info:get_info",
      "entry points %r %r" % (backends, infos))
check(importlib.metadata.entry_points(group="networkx.backend_info")["varkel"].load()()
      ["backend_name"] == "varkel", "get_info()")

# The front door on the same graph: the same scores, converged.
ranking = varkel.rank(graph, tol=1e-15, max_iter=1000)
check(ranking.converged and math.isclose(ranking["a"], 0.5 / 1.425, rel_tol=1e-12),
      "varkel.rank gave %r" % dict(ranking))

if "--networkx" in sys.argv:
    import networkx as nx

    nx.config.warnings_to_ignore.add("cache")
    check("varkel" in nx.utils.backends.backends,
          "NetworkX sees the backends %r" % sorted(nx.utils.backends.backends))
    G = nx.les_miserables_graph()
    ours = nx.pagerank(G, backend="varkel")
    theirs = nx.pagerank(G)
    check(list(ours) == list(theirs) and sum(abs(ours[k] - theirs[k]) for k in theirs) < 1e-12,
          "nx.pagerank on the backend differs from NetworkX's")
    check(nx.pagerank(G, backend="varkel") == ours
          and "varkel" in G.__networkx_cache__["backends"], "the converted graph is not cached")
    with nx.config.backend_priority(algos=["varkel"]):
        G2 = nx.karate_club_graph()
        nx.pagerank(G2)
    check("varkel" in G2.__networkx_cache__.get("backends", {}),
          "backend_priority did not dispatch to varkel")

# The command line, through the console script and through -m.
with tempfile.TemporaryDirectory() as tmp:
    edges = os.path.join(tmp, "edges.txt")
    with open(edges, "w") as out:
        out.write("# a small cycle with a chord\nx y\ny z\nz x\nx z\n")
    script = os.path.join(os.path.dirname(sys.executable), "varkel")
    for command in ([script], [sys.executable, "-I", "-m", "varkel"]):
        # --quiet: without it a ranking closes with a summary line on stderr.
        proc = subprocess.run(command + ["rank", edges, "--format", "csv", "--top", "1",
                                         "--quiet"],
                              capture_output=True, text=True, cwd=tmp)
        check(proc.returncode == 0 and proc.stderr == "",
              "%s failed (%d): %s" % (command[-1], proc.returncode, proc.stderr))
        check(proc.stdout.splitlines()[:2][0] == "rank,node,score"
              and proc.stdout.splitlines()[1].startswith("1,z,"),
              "%s printed %r" % (command[-1], proc.stdout))

print("wheel-smoke: varkel %s from %s" % (varkel.__version__, package_dir))
print("wheel-smoke: %d passed, 0 failed" % checks)
