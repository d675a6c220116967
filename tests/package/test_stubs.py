"""The type stubs describe what the compiled modules really offer.

The stubs are read with ``ast`` (no type checker is needed) and held against
the imported modules: the same public names, the same members of each
class, properties where the runtime has attributes, and the same
parameters.
"""

import ast
import importlib
import inspect
import os

import pytest

import varkel

from support.builds import FREE_THREADED

PACKAGE_DIR = os.path.dirname(os.path.abspath(varkel.__file__))


def stub_tree(module):
    with open(os.path.join(PACKAGE_DIR, module + ".pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def public(name):
    return not name.startswith("_")


def stub_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                names[target.id] = node
    return names


def is_property(function):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in function.decorator_list)


def stub_parameters(function):
    """(name, kind, default) of each parameter after self."""
    args = function.args
    positional = [(a.arg, "positional-only") for a in args.posonlyargs]
    positional += [(a.arg, "positional-or-keyword") for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    params = [(name, kind, default) for (name, kind), default in zip(positional, defaults)]
    if params and params[0][0] in ("self", "cls"):
        params = params[1:]
    return params


@pytest.mark.parametrize("module", ["di_graph", "pagerank"])
def test_public_names_match(module):
    runtime = importlib.import_module("varkel." + module)
    assert {n for n in stub_names(stub_tree(module)) if public(n)} == {
        n for n in vars(runtime) if public(n)}


def test_pagerank_all_and_signature():
    from varkel.pagerank import run_pagerank
    names = stub_names(stub_tree("pagerank"))
    all_names = ast.literal_eval(names["__all__"].value)
    assert all_names == __import__("varkel.pagerank").pagerank.__all__
    signature = inspect.signature(run_pagerank)
    expected = [(p.name, "positional-or-keyword",
                 None if p.default is inspect.Parameter.empty else p.default)
                for p in signature.parameters.values()]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())
    assert stub_parameters(names["run_pagerank"]) == expected


CLASSES = ["DiGraph", "DiNode", "DiEdge"]


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_match(name):
    from varkel import di_graph
    runtime = getattr(di_graph, name)
    stub = stub_names(stub_tree("di_graph"))[name]
    members = {item.name: item for item in stub.body if isinstance(item, ast.FunctionDef)}
    assert {n for n in members if public(n)} == {n for n in vars(runtime) if public(n)}
    for member, function in members.items():
        if not public(member):
            continue
        attribute = inspect.getattr_static(runtime, member)
        assert is_property(function) == inspect.isgetsetdescriptor(attribute), member
    # Only DiGraph can be subclassed; the views are marked final.
    final = any(isinstance(d, ast.Name) and d.id == "final" for d in stub.decorator_list)
    assert final == (not runtime.__flags__ & (1 << 10))  # Py_TPFLAGS_BASETYPE


def graph_methods():
    stub = stub_names(stub_tree("di_graph"))["DiGraph"]
    return [item for item in stub.body
            if isinstance(item, ast.FunctionDef) and public(item.name) and not is_property(item)]


@pytest.mark.parametrize("function", graph_methods(), ids=lambda f: f.name)
def test_method_parameters_match(function):
    from varkel.di_graph import DiGraph
    params = stub_parameters(function)
    runtime = getattr(DiGraph, function.name)
    try:
        signature = inspect.signature(runtime)
    except ValueError:
        signature = None
    if signature is not None:
        names = [p for p in signature.parameters if p != "self"]
        assert [p[0] for p in params] == names
        defaults = [None if p.default is inspect.Parameter.empty else p.default
                    for p in signature.parameters.values() if p.name != "self"]
        assert [p[2] for p in params] == defaults
    # Positional-only in the stub means that the method refuses keywords;
    # a parameter the stub lets be passed by keyword must be accepted so.
    graph = DiGraph()
    graph.add_edge("x", "y")
    values = {"name": "x", "u": "x", "v": "y", "weight": 2.0, "edges": [("x", "y")],
              "sources": memoryview(b"\0" * 8).cast("q"),
              "targets": memoryview(b"\1" + b"\0" * 7).cast("q"), "weights": None,
              "nodes": ["x"], "copy": True}
    by_keyword = {name: values[name] for name, kind, _ in params}
    if not by_keyword:
        return
    if any(kind == "positional-only" for _, kind, _ in params):
        with pytest.raises(TypeError, match="keyword"):
            getattr(graph, function.name)(**by_keyword)
    else:
        getattr(graph, function.name)(**by_keyword)


MYPY_CALLER = '''
import collections

import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import varkel
from varkel.di_graph import DiGraph

g = DiGraph()
g.add_edge("a", "b")
counts: dict[str, int] = {"a": 1, "b": 2}
ranking = varkel.rank(g, personalization=counts, alpha=0.9, max_iter=50)
varkel.rank(g, init_score=collections.Counter(["a", "b", "a"]),
            dangling_weight=collections.defaultdict(float, {"b": 1.0}))
varkel.rank(g, personalization=pd.Series({"a": 1.0, "b": 3.0}), tol=1e-9)
varkel.rank((["a"], ["b"]), on_nonconvergence="warn")
score: float = ranking["a"]
g2: DiGraph = varkel.from_pandas_edgelist(pd.DataFrame({"source": [1], "target": [2]}))
'''


def test_rank_passes_mypy_strict(tmp_path):
    """A caller with the vectors users pass (dict[str, int], Counter,
    defaultdict, pandas Series) type-checks under mypy --strict; a wrong
    argument does not.  varkel's own modules are read as an installed
    package's are (their own errors silent)."""
    # Debian's mypy is compiled for the default build only.
    if FREE_THREADED:
        pytest.skip("mypy is not built for the free-threaded interpreter")
    from mypy import api
    package_root = os.path.dirname(PACKAGE_DIR)
    caller = tmp_path / "caller.py"
    caller.write_text(MYPY_CALLER)
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import varkel\nvarkel.rank(None, alpha='high', on_nonconvergence='skip')\n")
    env_path = os.environ.get("MYPYPATH")
    os.environ["MYPYPATH"] = package_root
    try:
        flags = ["--strict", "--no-incremental", "--cache-dir", os.devnull,
                 "--follow-imports", "silent", "--python-version", "3.14"]
        out, err, status = api.run(flags + [str(caller)])
        assert status == 0, out + err
        out, _, status = api.run(flags + [str(wrong)])
        assert status == 1 and "alpha" in out and "on_nonconvergence" in out, out
    finally:
        if env_path is None:
            del os.environ["MYPYPATH"]
        else:
            os.environ["MYPYPATH"] = env_path
