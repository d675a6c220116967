"""run_pagerank's parameters as every place states them: the stub
(varkel/pagerank.pyi, read with ast), inspect.signature, the function's
__defaults__, __kwdefaults__, __annotations__ and __code__, the stub lines
that the traceback entries point at, and the options of `varkel rank`.

The compiled module makes all of its own from one table; these tests hold
that table, the stub and the command line against each other.
"""

import ast
import inspect
import os
import sys
import traceback

import pytest

import varkel
from varkel.pagerank import run_pagerank
from support.graphs import chain

STUB_FILE = "varkel/pagerank.pyi"
ENTRY_NAME = "varkel.pagerank.run_pagerank"
EMPTY = inspect.Parameter.empty

# The weight dicts' runtime annotation keeps the text of earlier releases;
# the stub spells the same dicts with keys of any type.
RUNTIME_SPELLING = {"dict[Any, float] | None": "None | dict[str, float]"}


@pytest.fixture(scope="module")
def stub():
    """(the stub's lines, its module node, the run_pagerank definition)."""
    path = os.path.join(os.path.dirname(os.path.abspath(varkel.__file__)), "pagerank.pyi")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    tree = ast.parse(text)
    [function] = [node for node in tree.body
                  if isinstance(node, ast.FunctionDef) and node.name == "run_pagerank"]
    return text.splitlines(), tree, function


def stub_parameters(function):
    """(name, default or EMPTY, annotation text, line) of each parameter."""
    args = function.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg
    defaults = [EMPTY] * (len(args.args) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, default, ast.unparse(a.annotation), a.lineno)
            for a, default in zip(args.args, defaults)]


def same_value(a, b):
    return type(a) is type(b) and (a == b or a is b)


def test_stub_signature_and_attributes_agree(stub):
    _, _, function = stub
    params = stub_parameters(function)
    names = [name for name, *_ in params]
    stub_defaults = [default for _, default, *_ in params]
    trailing = [d for d in stub_defaults if d is not EMPTY]

    signature = inspect.signature(run_pagerank).parameters
    assert list(signature) == names
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.values())
    assert all(same_value(p.default, d) for p, d in zip(signature.values(), stub_defaults))

    code = run_pagerank.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        len(names), 0, 0)
    assert code.co_varnames[:code.co_argcount] == tuple(names)

    # Trailing defaults only: 100 stays an int, 1e-06 a float.
    assert stub_defaults[:len(names) - len(trailing)] == [EMPTY] * (len(names) - len(trailing))
    defaults = run_pagerank.__defaults__
    assert len(defaults) == len(trailing)
    assert all(same_value(a, b) for a, b in zip(defaults, trailing))
    assert run_pagerank.__kwdefaults__ is None

    assert list(run_pagerank.__annotations__.items()) == [
        (name, RUNTIME_SPELLING.get(annotation, annotation)) for name, _, annotation, _ in params]


def test_parameter_strings_are_shared():
    code = run_pagerank.__code__
    names = code.co_varnames[:code.co_argcount]
    annotations = run_pagerank.__annotations__
    # Interned, and the annotations' keys are the code object's names.
    assert all(name is sys.intern(name) for name in names)
    assert all(key is name for key, name in zip(annotations, names))
    dict_annotations = {id(a) for a in annotations.values() if a.startswith("None | dict")}
    assert len(dict_annotations) == 1


def entry_lines(call):
    with pytest.raises(Exception) as info:
        call()
    return [frame.lineno for frame in traceback.extract_tb(info.value.__traceback__)
            if frame.name == ENTRY_NAME and frame.filename == STUB_FILE]


def test_entries_point_at_the_definition_and_the_parameters(stub):
    lines, tree, function = stub
    params = {name: line for name, _, _, line in stub_parameters(function)}
    assert lines[function.lineno - 1].startswith("def run_pagerank(")
    for name, line in params.items():
        assert lines[line - 1].lstrip().startswith(name + ":"), (name, line)

    code = run_pagerank.__code__
    assert (code.co_filename, code.co_firstlineno) == (STUB_FILE, function.lineno)
    # Binding errors show the definition, a failed conversion its parameter.
    assert entry_lines(lambda: run_pagerank()) == [function.lineno]
    assert entry_lines(lambda: run_pagerank(chain(), bogus=1)) == [function.lineno]
    for name in ("alpha", "max_iter", "tol"):
        assert entry_lines(lambda: run_pagerank(chain(), **{name: "x"})) == [params[name]], name
    # The entry of a failed initialisation (tests/pagerank/test_init.py)
    # shows line 1: the module docstring.
    docstring = tree.body[0]
    assert isinstance(docstring, ast.Expr) and ast.get_docstring(tree) is not None
    assert docstring.lineno == 1


def test_cli_options_agree_with_run_pagerank():
    from varkel.cli.arguments import build_parser

    args = vars(build_parser().parse_args(["rank", "g.txt"]))
    signature = inspect.signature(run_pagerank).parameters
    # The options that pass a number to the parameter of the same name; the
    # weight dicts are read from the files that --init, --personalization
    # and --dangling name, with no default to compare.
    scalars = ["alpha", "max_iter", "tol"]
    assert [name for name in signature if name in scalars] == scalars
    assert [name for name in args if name in scalars] == scalars
    for name in ("alpha", "max_iter"):
        assert same_value(args[name], signature[name].default), name
    # Without --tol the tolerance is chosen per graph size, never the
    # function's fixed default.
    tol = args["tol"]
    assert tol is None or callable(tol)
    if callable(tol):
        assert tol(1) != tol(1000)
