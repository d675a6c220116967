"""python/varkel/_engine.pyi describes what varkel._engine offers: the same
public names, the same members of PageRank (properties where the runtime
has attributes) and the same parameters, defaults and kinds."""

import ast
import inspect
import os

import varkel
from varkel import _engine

STUB = os.path.join(os.path.dirname(os.path.abspath(varkel.__file__)), "_engine.pyi")


def stub_class():
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert set(classes) == {n for n in vars(_engine) if not n.startswith("_")}
    return classes["PageRank"]


def stub_parameters(function):
    args = function.args
    params = [(a.arg, "POSITIONAL_ONLY") for a in args.posonlyargs]
    params += [(a.arg, "POSITIONAL_OR_KEYWORD") for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(params) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    out = [(n, k, d) for (n, k), d in zip(params, defaults)][1:]   # less self / cls
    empty = inspect.Parameter.empty
    out += [(a.arg, "KEYWORD_ONLY", empty if d is None else ast.literal_eval(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def test_members_and_parameters_match():
    stub = stub_class()
    members = {m.name: m for m in stub.body if isinstance(m, ast.FunctionDef)}
    runtime = _engine.PageRank
    assert {n for n in members if not n.startswith("_")} == {
        n for n in vars(runtime) if not n.startswith("_")}
    for name, function in members.items():
        if name.startswith("_"):
            continue
        attribute = inspect.getattr_static(runtime, name)
        is_property = any(isinstance(d, ast.Name) and d.id == "property"
                          for d in function.decorator_list)
        assert is_property == inspect.isgetsetdescriptor(attribute), name
        if is_property:
            continue
        signature = inspect.signature(getattr(runtime, name))
        got = [(p.name, p.kind.name, p.default) for p in signature.parameters.values()
               if p.name != "self"]
        assert got == stub_parameters(function), name
