"""Argument binding of run_pagerank: positional and keyword matching, the
defaults, the conversions of alpha, max_iter and tol, the type tests, which
error wins, the traceback entries, and the references the binder holds.
"""

import ctypes
import gc
import math
import sys
import traceback
from fractions import Fraction

import pytest

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank
from support.graphs import chain
from support.names import DictSub, StrSub

SOURCE_FILE = "varkel/pagerank.pyi"
ENTRY_NAME = "varkel.pagerank.run_pagerank"
DIGRAPH_NAME = f"{DiGraph.__module__}.{DiGraph.__qualname__}"

AT_LEAST = "run_pagerank() takes at least 1 positional argument (0 given)"


def at_most(n):
    return f"run_pagerank() takes at most 7 positional arguments ({n} given)"


def multiple(name):
    return f"run_pagerank() got multiple values for keyword argument '{name}'"


def unexpected(name):
    return f"run_pagerank() got an unexpected keyword argument '{name}'"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


class EqualsAnything(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class EqualsNothing(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class EqRaises(str):
    def __eq__(self, other):
        raise ZeroDivisionError("no comparing")

    __hash__ = str.__hash__


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """A number whose every conversion fails with its own error."""

    def __float__(self):
        raise LookupError("float conversion")

    def __int__(self):
        raise LookupError("int conversion")


def binder_entries(exc):
    return [(f.filename, f.lineno)
            for f in traceback.extract_tb(exc.__traceback__) if f.name == ENTRY_NAME]


def interpreter_error(operation, value):
    """The exception that the interpreter's own conversion raises."""
    try:
        operation(value)
    except Exception as e:  # noqa: BLE001 - the oracle may raise anything
        return type(e), str(e)
    raise AssertionError(f"{operation} accepted {value!r}")


def float_error(value):
    # math.fabs converts its argument with PyFloat_AsDouble, as the binder does.
    return interpreter_error(math.fabs, value)


def int_error(value):
    return interpreter_error(int, value)


G = object()  # stands for "the test graph" in the tables


def resolve(g, args, kwargs):
    args = tuple(g if a is G else a for a in args)
    kwargs = {k: g if v is G else v for k, v in kwargs.items()}
    return args, kwargs


# --- failures: message, precedence, traceback entry ----------------------------

# (args, kwargs, exception type, message, line of the traceback entry or None)
FAILURES = [
    pytest.param((), {}, TypeError, AT_LEAST, 9, id="no-arguments"),
    pytest.param((G,) * 8, {}, TypeError, at_most(8), 9, id="eight-positional"),
    pytest.param((G,) * 9, {"tol": 1e-3}, TypeError, at_most(9), 9,
                 id="too-many-positional-with-keyword"),
    # The positional count is tested before any keyword is looked at.
    pytest.param((G,) * 8, {"foo": 1}, TypeError, at_most(8), 9,
                 id="too-many-positional-beats-unknown-keyword"),
    pytest.param((), {"alpha": 0.5}, TypeError, AT_LEAST, 9, id="graph-missing"),
    pytest.param((), {"alpha": None, "max_iter": "x"}, TypeError, AT_LEAST, 9,
                 id="graph-missing-beats-conversions"),
    # Keywords are matched before the missing graph is noticed.
    pytest.param((), {"foo": 1}, TypeError, unexpected("foo"), 9,
                 id="unknown-keyword-beats-graph-missing"),
    pytest.param((G,), {"graph": G}, TypeError, multiple("graph"), 9, id="graph-twice"),
    pytest.param((G, None, None, None, 0.85, 100, 1e-6), {"tol": 1e-3}, TypeError,
                 multiple("tol"), 9, id="seven-positional-and-tol"),
    pytest.param((G,), {"foo": 1, "bar": 2}, TypeError, unexpected("foo"), 9,
                 id="first-unknown-keyword-in-call-order"),
    pytest.param((G,), {"foo": 1, "graph": G}, TypeError, unexpected("foo"), 9,
                 id="unknown-before-duplicate"),
    pytest.param((G,), {"graph": G, "foo": 1}, TypeError, multiple("graph"), 9,
                 id="duplicate-before-unknown"),
    pytest.param((G,), {"Graph": G}, TypeError, unexpected("Graph"), 9, id="case-matters"),
    pytest.param((G,), {"alpha": None}, *float_error(None), 14, id="alpha-None"),
    pytest.param((G,), {"alpha": "0.5"}, *float_error("0.5"), 14, id="alpha-str"),
    pytest.param((G,), {"alpha": Raising()}, LookupError, "float conversion", 14,
                 id="alpha-own-error"),
    pytest.param((G,), {"max_iter": "10"}, TypeError, wrong_type("max_iter", "int", "str"), 15,
                 id="max_iter-str"),
    pytest.param((G,), {"max_iter": None}, TypeError,
                 wrong_type("max_iter", "int", "NoneType"), 15, id="max_iter-None"),
    pytest.param((G,), {"max_iter": [1]}, TypeError, wrong_type("max_iter", "int", "list"), 15,
                 id="max_iter-list"),
    pytest.param((G,), {"max_iter": math.inf}, *int_error(math.inf), 15, id="max_iter-inf"),
    pytest.param((G,), {"max_iter": math.nan}, *int_error(math.nan), 15, id="max_iter-nan"),
    pytest.param((G,), {"max_iter": 1j}, *int_error(1j), 15, id="max_iter-complex"),
    pytest.param((G,), {"max_iter": Raising()}, LookupError, "int conversion", 15,
                 id="max_iter-own-error"),
    pytest.param((G,), {"tol": None}, *float_error(None), 16, id="tol-None"),
    pytest.param((G,), {"tol": b"1"}, *float_error(b"1"), 16, id="tol-bytes"),
    # Conversions come in parameter order, and all before the type tests.
    pytest.param((G,), {"tol": None, "alpha": "x"}, *float_error("x"), 14,
                 id="alpha-before-tol"),
    pytest.param((G,), {"tol": "x", "max_iter": "y"}, TypeError,
                 wrong_type("max_iter", "int", "str"), 15, id="max_iter-before-tol"),
    pytest.param((None,), {"alpha": None}, *float_error(None), 14, id="alpha-beats-graph"),
    pytest.param((None,), {"max_iter": "x"}, TypeError, wrong_type("max_iter", "int", "str"),
                 15, id="max_iter-beats-graph"),
    pytest.param((G, []), {"tol": "x"}, *float_error("x"), 16, id="tol-beats-dict"),
    # The type tests add no traceback entry.
    pytest.param((None,), {}, TypeError, wrong_type("graph", DIGRAPH_NAME, "NoneType"), None,
                 id="graph-None"),
    pytest.param(({},), {}, TypeError, wrong_type("graph", DIGRAPH_NAME, "dict"), None,
                 id="graph-dict"),
    pytest.param((DiGraph,), {}, TypeError, wrong_type("graph", DIGRAPH_NAME, "type"), None,
                 id="graph-the-type-itself"),
    pytest.param((None, []), {}, TypeError, wrong_type("graph", DIGRAPH_NAME, "NoneType"), None,
                 id="graph-before-dicts"),
    pytest.param((G, []), {}, TypeError, wrong_type("init_score", "dict", "list"), None,
                 id="init_score-list"),
    pytest.param((G,), {"personalization": 5}, TypeError,
                 wrong_type("personalization", "dict", "int"), None, id="personalization-int"),
    pytest.param((G,), {"dangling_weight": ()}, TypeError,
                 wrong_type("dangling_weight", "dict", "tuple"), None, id="dangling_weight-tuple"),
    pytest.param((G, [], []), {}, TypeError, wrong_type("init_score", "dict", "list"), None,
                 id="init_score-before-personalization"),
    pytest.param((G, {}, "x", 1), {}, TypeError, wrong_type("personalization", "dict", "str"),
                 None, id="personalization-before-dangling_weight"),
]


@pytest.mark.parametrize("args, kwargs, exc_type, message, line", FAILURES)
def test_failure(args, kwargs, exc_type, message, line):
    args, kwargs = resolve(chain(), args, kwargs)
    with pytest.raises(exc_type) as info:
        run_pagerank(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert binder_entries(info.value) == ([] if line is None else [(SOURCE_FILE, line)])
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("kwargs, line, text", [
    ({"bogus": 1}, 9, "def run_pagerank("),
    ({"alpha": "x"}, 14, "alpha: float = 0.85,"),
    ({"max_iter": "x"}, 15, "max_iter: int = 100,"),
    ({"tol": "x"}, 16, "tol: float = 1e-06,"),
])
def test_formatted_entry_shows_the_stub_line(kwargs, line, text):
    # The stub lies beside the module, in a sys.path entry's varkel/, where
    # linecache finds the relative file name of the entry.
    with pytest.raises(TypeError) as info:
        run_pagerank(chain(), **kwargs)
    formatted = "".join(traceback.format_exception(info.value))
    assert (f'  File "{SOURCE_FILE}", line {line}, in {ENTRY_NAME}\n'
            f"    {text}\n") in formatted


@pytest.mark.parametrize("args, kwargs, exc_type, message, line", FAILURES)
def test_failure_releases_the_arguments(args, kwargs, exc_type, message, line):
    args, kwargs = resolve(chain(), args, kwargs)
    objects = [*args, *kwargs.values(), *kwargs]
    # A collection first, as after the calls: on the free-threaded build it
    # is what merges the references to a type counted per thread.
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        try:
            run_pagerank(*args, **kwargs)
        except exc_type:
            pass
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


# --- dict subclasses -------------------------------------------------------------


@pytest.mark.parametrize("position, param", [
    (1, "init_score"), (2, "personalization"), (3, "dangling_weight"),
])
def test_dict_subclass_is_rejected_with_one_note(position, param):
    args = [chain(), None, None, None]
    args[position] = DictSub(a=1.0)
    with pytest.raises(TypeError) as info:
        run_pagerank(*args)
    assert str(info.value) == wrong_type(param, "dict", "DictSub")
    notes = info.value.__notes__
    assert len(notes) == 1
    assert isinstance(notes[0], str) and "ubclass" in notes[0]
    assert binder_entries(info.value) == []


def test_dict_subclass_note_is_the_same_on_every_call():
    notes = []
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            run_pagerank(chain(), init_score=DictSub())
        notes.append(info.value.__notes__)
    assert notes[0] == notes[1] == notes[2] and len(notes[0]) == 1


def test_exact_dicts_and_none_pass():
    g = chain()
    assert run_pagerank(g, {"b": 1}, None, {"a": 1.0}) == run_pagerank(
        g, {"b": 3}, dangling_weight={"a": 2})


class DiGraphSub(DiGraph):
    pass


def test_graph_subclass_passes():
    g = DiGraphSub()
    g.add_edge("a", "b", 1.0)
    g.add_edge("b", "c", 2.0)
    assert run_pagerank(g) == run_pagerank(chain())


def test_graph_class_attribute_does_not_count():
    class Impostor:
        __class__ = DiGraph

    assert isinstance(Impostor(), DiGraph)
    with pytest.raises(TypeError) as info:
        run_pagerank(Impostor())
    assert str(info.value) == wrong_type("graph", DIGRAPH_NAME, "Impostor")


# --- keyword matching --------------------------------------------------------------


def fresh(text):
    """The same text as a str that is not the interned one."""
    s = "".join(list(text))
    assert s == text and s is not sys.intern(text)
    return s


@pytest.fixture(scope="module")
def baseline():
    return run_pagerank(chain(), None, None, None, 0.5, 3, 1e-3)


@pytest.mark.parametrize("make_key", [str, fresh, StrSub], ids=["interned", "not-interned",
                                                                  "str-subclass"])
def test_every_parameter_binds_by_keyword(make_key, baseline):
    values = {"graph": chain(), "init_score": None, "personalization": None,
              "dangling_weight": None, "alpha": 0.5, "max_iter": 3, "tol": 1e-3}
    kwargs = {make_key(k): v for k, v in values.items()}
    assert run_pagerank(**kwargs) == baseline
    # Mixed with positional arguments, in any keyword order.
    items = list(kwargs.items())
    assert run_pagerank(values["graph"], **dict(reversed(items[1:]))) == baseline


@pytest.mark.parametrize("make_key", [fresh, StrSub], ids=["not-interned", "str-subclass"])
def test_keyword_errors_by_content(make_key):
    g = chain()
    with pytest.raises(TypeError) as info:
        run_pagerank(g, **{make_key("graph"): g})
    assert str(info.value) == multiple("graph")
    with pytest.raises(TypeError) as info:
        run_pagerank(g, **{make_key("tol"): 1e-3, make_key("tolerance"): 1})
    assert str(info.value) == unexpected("tolerance")


def test_str_subclass_equality_is_the_subclass_own():
    g = chain()
    # Compared with the unfilled parameters first, in order: with one
    # positional argument the first candidate is init_score.
    with pytest.raises(TypeError) as info:
        run_pagerank(g, **{EqualsAnything("zzz"): []})
    assert str(info.value) == wrong_type("init_score", "dict", "list")
    # With all seven filled, only the filled names are left: a duplicate.
    with pytest.raises(TypeError) as info:
        run_pagerank(g, None, None, None, 0.85, 100, 1e-6, **{EqualsAnything("zzz"): 1})
    assert str(info.value) == multiple("zzz")
    # A subclass that equals nothing never matches, whatever its text.
    with pytest.raises(TypeError) as info:
        run_pagerank(**{EqualsNothing("graph"): g})
    assert str(info.value) == unexpected("graph")


def test_str_subclass_comparison_error_ends_the_call():
    g = chain()
    with pytest.raises(ZeroDivisionError, match="no comparing") as info:
        run_pagerank(g, **{EqRaises("alpha"): 0.5})
    assert binder_entries(info.value) == [(SOURCE_FILE, 9)]


# Native calls through PyObject_Vectorcall reach the binder with keyword-name
# tuples that the interpreter never builds itself.
# A prototype of our own: ctypes.pythonapi hands every caller the same
# function object, whose argtypes other tests may set differently.
_vectorcall = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p,
                                ctypes.c_size_t, ctypes.py_object)(
    ("PyObject_Vectorcall", ctypes.pythonapi))
ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


def native_call(positional, kwnames=(), kwvalues=(), offset=False):
    # One spare element in front: with the offset flag the callee may use it.
    array = (ctypes.py_object * (1 + len(positional) + len(kwvalues)))(
        None, *positional, *kwvalues)
    nargsf = len(positional) | (ARGUMENTS_OFFSET if offset else 0)
    pointer = ctypes.addressof(array) + ctypes.sizeof(ctypes.py_object)
    return _vectorcall(run_pagerank, pointer, nargsf, tuple(kwnames))


@pytest.mark.parametrize("offset", [False, True])
def test_native_calls(offset, baseline):
    g = chain()
    args = (None, None, None, 0.5, 3, 1e-3)
    # An empty keyword-name tuple behaves as no keywords.
    assert native_call((g, *args), (), (), offset) == baseline
    assert native_call((g,), ("tol", "max_iter", "alpha"), (1e-3, 3, 0.5), offset) == baseline
    assert native_call((), ("graph", "alpha", "max_iter", "tol"), (g, 0.5, 3, 1e-3),
                       offset) == baseline
    for positional, message in [((), AT_LEAST), ((g,) * 8, at_most(8))]:
        with pytest.raises(TypeError) as info:
            native_call(positional, (), (), offset)
        assert str(info.value) == message


@pytest.mark.parametrize("name", [1, b"graph", None, ("graph",)])
def test_native_call_with_a_keyword_name_that_is_no_str(name):
    g = chain()
    with pytest.raises(TypeError) as info:
        native_call((g,), ("alpha", name), (0.5, 1))
    assert str(info.value) == "run_pagerank() keywords must be strings"
    assert binder_entries(info.value) == [(SOURCE_FILE, 9)]
    # Keyword errors come in the order of the names.
    with pytest.raises(TypeError) as info:
        native_call((g,), ("foo", name), (0.5, 1))
    assert str(info.value) == unexpected("foo")


def test_native_call_with_a_repeated_keyword_keeps_the_last_value():
    g = chain()
    first, last = {"a": 1.0}, {"b": 1.0}
    before = sys.getrefcount(first), sys.getrefcount(last)
    for _ in range(100):
        result = native_call((g,), ("init_score", "init_score", "max_iter"), (first, last, 0))
    assert result == run_pagerank(g, last, max_iter=0)
    assert (sys.getrefcount(first), sys.getrefcount(last)) == before


def test_keywords_from_a_dict(baseline):
    g = chain()
    options = {"alpha": 0.5, "max_iter": 3, "tol": 1e-3}
    assert run_pagerank(g, **options) == baseline
    assert run_pagerank(graph=g, **options) == baseline
    assert run_pagerank(**{"graph": g}) == run_pagerank(g)
    assert options == {"alpha": 0.5, "max_iter": 3, "tol": 1e-3}


# --- conversions -------------------------------------------------------------------


def iterations(g, max_iter):
    # tol=0 never converges, so exactly max(max_iter, 0) iterations run.
    return run_pagerank(g, max_iter=max_iter, tol=0.0)


@pytest.mark.parametrize("value, as_int", [
    (2.9, 2),
    (-0.5, 0),
    (-3.7, -3),
    (True, 1),
    (False, 0),
    (Fraction(7, 2), 3),
    (IntLike(2), 2),
    (IndexLike(1), 1),
])
def test_max_iter_conversion(value, as_int):
    g = chain()
    assert iterations(g, value) == iterations(g, as_int)
    # The iteration count shows: one more iteration gives other scores.
    assert iterations(g, max(as_int, 0) + 1) != iterations(g, as_int)


def test_max_iter_int_subclass_is_converted():
    class MyInt(int):
        pass

    g = chain()
    assert iterations(g, MyInt(2)) == iterations(g, 2)


def same_scores(a, b):
    return list(a) == list(b) and all(x.hex() == y.hex() for x, y in zip(a.values(), b.values()))


@pytest.mark.parametrize("param", ["alpha", "tol"])
@pytest.mark.parametrize("value, as_float", [
    (1, 1.0),
    (True, 1.0),
    (Fraction(1, 2), 0.5),
    (FloatLike(0.25), 0.25),
    # -1.0 is the conversion's error marker; a genuine -1.0 passes.
    (FloatLike(-1.0), -1.0),
    (IndexLike(2), 2.0),
    (-1.0, -1.0),
    (math.nan, math.nan),
    (math.inf, math.inf),
    (0.0, 0.0),
])
def test_alpha_and_tol_conversion(param, value, as_float):
    g = chain()
    expected = run_pagerank(g, max_iter=3, **{param: as_float})
    assert same_scores(run_pagerank(g, max_iter=3, **{param: value}), expected)


def test_alpha_shows_in_the_result():
    g = chain()
    assert run_pagerank(g, alpha=0.5, max_iter=3) != run_pagerank(g, alpha=0.85, max_iter=3)


def test_defaults_are_alpha_085_max_iter_100_tol_1e6():
    g = chain()
    explicit = run_pagerank(g, None, None, None, 0.85, 100, 1e-6)
    assert same_scores(run_pagerank(g), explicit)
    assert same_scores(run_pagerank(g, alpha=0.85), explicit)


# --- references held by a successful call ------------------------------------------


def test_successful_calls_release_the_arguments():
    g = chain()
    init, pers, dang = {"a": 1.0}, {"b": 2.0}, {"c": 3.0}
    alpha, max_iter, tol = FloatLike(0.5), float("2.9"), Fraction(1, 1000)
    objects = [g, init, pers, dang, alpha, max_iter, tol]
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        run_pagerank(g, init, pers, dang, alpha, max_iter, tol)
        run_pagerank(graph=g, tol=tol, max_iter=max_iter, alpha=alpha,
                     dangling_weight=dang, personalization=pers, init_score=init)
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before
