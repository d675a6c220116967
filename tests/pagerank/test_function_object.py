"""The run_pagerank function object: its attributes and their setters, the
assignment warnings, signature inspection, pickling, method binding, repr,
weak references, the instance __dict__, and garbage-collector support.

run_pagerank is one object per process, shared with every other test: the
`func` fixture restores whatever a test assigns.
"""

import copy
import gc
import inspect
import pickle
import pydoc
import re
import sys
import types
import warnings
import weakref

import pytest

import varkel.pagerank
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank
from support.graphs import chain
from support.names import DictSub, StrSub

DOC = (
    "\n"
    "    运行PageRank算法\n"
    "    :param graph: 有向图\n"
    "    :param init_score: 初始分数\n"
    "    :param personalization: 节点的个性化向量\n"
    "    :param dangling_weight: 悬空节点的权重\n"
    "    :param alpha: 阻尼系数\n"
    "    :param max_iter: 最大迭代次数\n"
    "    :param tol: 收敛阈值\n"
    "    :return: PageRank值列表\n"
    "    "
)

PARAMS = ("graph", "init_score", "personalization", "dangling_weight", "alpha", "max_iter", "tol")
DICT_ANNOTATION = "None | dict[str, float]"
ANNOTATIONS = [
    ("graph", "DiGraph"),
    ("init_score", DICT_ANNOTATION),
    ("personalization", DICT_ANNOTATION),
    ("dangling_weight", DICT_ANNOTATION),
    ("alpha", "float"),
    ("max_iter", "int"),
    ("tol", "float"),
]
DEFAULTS = (None, None, None, 0.85, 100, 1e-06)
STORED = ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__")


@pytest.fixture
def func():
    saved = {name: getattr(run_pagerank, name) for name in STORED}
    saved_defaults = run_pagerank.__defaults__, run_pagerank.__kwdefaults__
    saved_dict = run_pagerank.__dict__
    saved_items = dict(saved_dict)
    yield run_pagerank
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        run_pagerank.__defaults__, run_pagerank.__kwdefaults__ = saved_defaults
    for name, value in saved.items():
        setattr(run_pagerank, name, value)
    run_pagerank.__dict__ = saved_dict
    saved_dict.clear()
    saved_dict.update(saved_items)


class TupleSub(tuple):
    pass


# --- values ------------------------------------------------------------------------


@pytest.mark.parametrize("attr, expected", [
    ("__name__", "run_pagerank"),
    ("func_name", "run_pagerank"),
    ("__qualname__", "run_pagerank"),
    ("__module__", "varkel.pagerank"),
    ("__doc__", DOC),
    ("func_doc", DOC),
    ("__defaults__", DEFAULTS),
    ("func_defaults", DEFAULTS),
    ("__kwdefaults__", None),
    ("__closure__", None),
    ("func_closure", None),
    ("_is_coroutine", False),
    ("__dict__", {}),
    ("func_dict", {}),
])
def test_attribute_value(func, attr, expected):
    value = getattr(func, attr)
    assert type(value) is type(expected)
    assert value == expected


def test_defaults_hold_the_exact_objects(func):
    assert [type(v) for v in func.__defaults__] == [type(None)] * 3 + [float, int, float]
    assert func.__defaults__ is func.func_defaults


def test_name_is_interned_and_kept(func):
    assert func.__name__ is sys.intern("run_pagerank")
    assert func.__name__ is func.__name__


def test_doc_text_and_length(func):
    assert func.__doc__ == DOC
    assert len(func.__doc__) == 242
    assert len(func.__doc__.encode("utf-8")) == 328
    assert func.__doc__.split("\n")[0] == "" and func.__doc__.split("\n")[-1] == "    "
    # Decoded once, then kept.
    assert func.__doc__ is func.__doc__ is func.func_doc
    assert inspect.getdoc(func).startswith("运行PageRank算法\n:param graph: 有向图")


def test_annotations(func):
    assert list(func.__annotations__.items()) == ANNOTATIONS
    assert func.__annotations__ is func.__annotations__


def test_code_and_globals(func):
    code = func.__code__
    assert isinstance(code, types.CodeType)
    assert code is func.func_code
    assert code.co_argcount == 7 and code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames[:7] == PARAMS
    assert code.co_name == code.co_qualname == "run_pagerank"
    assert func.__globals__ is vars(varkel.pagerank) is func.func_globals


# --- assignment --------------------------------------------------------------------

DELETE = object()     # the case deletes the attribute
SAME = object()       # the value reads back as the very object assigned
NEW_DICT = object()   # the next read makes an empty dict and keeps it

NAME_ERROR = "__name__ must be set to a string object"
QUALNAME_ERROR = "__qualname__ must be set to a string object"
DEFAULTS_ERROR = "__defaults__ must be set to a tuple object"
KWDEFAULTS_ERROR = "__kwdefaults__ must be set to a dict object"
ANNOTATIONS_ERROR = "__annotations__ must be set to a dict object"


def setter_cases():
    # (attribute, value, what reads back or the TypeError message, warns)
    cases = []
    for attr in ("__name__", "func_name"):
        cases += [
            (attr, "renamed", SAME, False),
            (attr, StrSub("renamed"), SAME, False),
            (attr, 5, NAME_ERROR, False),
            (attr, None, NAME_ERROR, False),
            (attr, b"renamed", NAME_ERROR, False),
            (attr, DELETE, NAME_ERROR, False),
        ]
    cases += [
        ("__qualname__", "Outer.renamed", SAME, False),
        ("__qualname__", StrSub("renamed"), SAME, False),
        ("__qualname__", 5, QUALNAME_ERROR, False),
        ("__qualname__", None, QUALNAME_ERROR, False),
        ("__qualname__", DELETE, QUALNAME_ERROR, False),
        ("__module__", "elsewhere", SAME, False),
        ("__module__", 5, SAME, False),
        ("__module__", None, SAME, False),
        ("__module__", DELETE, None, False),
    ]
    for attr in ("__doc__", "func_doc"):
        cases += [
            (attr, "other text", SAME, False),
            (attr, 5, SAME, False),
            (attr, None, SAME, False),
            (attr, DELETE, None, False),
        ]
    for attr in ("__defaults__", "func_defaults"):
        cases += [
            (attr, (None, None, None, 0.5, 10, 1e-3), SAME, True),
            (attr, TupleSub((1, 2)), SAME, True),
            (attr, (), SAME, True),
            (attr, None, None, True),
            (attr, DELETE, None, True),
            (attr, 5, DEFAULTS_ERROR, False),
            (attr, [0.5], DEFAULTS_ERROR, False),
        ]
    cases += [
        ("__kwdefaults__", {"alpha": 0.5}, SAME, True),
        ("__kwdefaults__", DictSub(alpha=0.5), SAME, True),
        ("__kwdefaults__", None, None, True),
        ("__kwdefaults__", DELETE, None, True),
        ("__kwdefaults__", 5, KWDEFAULTS_ERROR, False),
        ("__kwdefaults__", [("alpha", 0.5)], KWDEFAULTS_ERROR, False),
        ("__annotations__", {"graph": int}, SAME, False),
        ("__annotations__", DictSub(), SAME, False),
        ("__annotations__", None, NEW_DICT, False),
        ("__annotations__", DELETE, NEW_DICT, False),
        ("__annotations__", 5, ANNOTATIONS_ERROR, False),
        ("__annotations__", [("graph", int)], ANNOTATIONS_ERROR, False),
    ]
    return [pytest.param(*case, id=f"{case[0]}-{'del' if case[1] is DELETE else repr(case[1])}")
            for case in cases]


@pytest.mark.parametrize("attr, value, expected, warns", setter_cases())
def test_setter(func, attr, value, expected, warns):
    before = getattr(func, attr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if isinstance(expected, str):
            with pytest.raises(TypeError) as info:
                if value is DELETE:
                    delattr(func, attr)
                else:
                    setattr(func, attr, value)
            assert str(info.value) == expected
            assert getattr(func, attr) is before
        else:
            if value is DELETE:
                delattr(func, attr)
            else:
                setattr(func, attr, value)
            got = getattr(func, attr)
            if expected is SAME:
                assert got is value
            elif expected is NEW_DICT:
                assert got == {} and type(got) is dict
                assert getattr(func, attr) is got
            else:
                assert got is expected
    assert [w.category for w in caught] == ([RuntimeWarning] if warns else [])
    if warns:
        name = "__kwdefaults__" if "kw" in attr else "__defaults__"
        message = str(caught[0].message)
        assert name in message and "function calls" in message
        # Reported at the assignment, not inside the interpreter.
        assert caught[0].filename == __file__


@pytest.mark.parametrize("attr, alias", [
    ("__name__", "func_name"),
    ("__doc__", "func_doc"),
    ("__defaults__", "func_defaults"),
    ("__dict__", "func_dict"),
])
def test_alias_sees_the_same_value(func, attr, alias):
    value = {"__name__": "x", "__doc__": "y", "__defaults__": (1,), "__dict__": {"k": 1}}[attr]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(func, alias, value)
    assert getattr(func, attr) is value


def test_replaced_values_are_released(func):
    values = [StrSub("n"), StrSub("q"), object(), object(), TupleSub(()), DictSub(), DictSub()]
    before = [sys.getrefcount(v) for v in values]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(100):
            (func.__name__, func.__qualname__, func.__module__, func.__doc__, func.__defaults__,
             func.__kwdefaults__, func.__annotations__) = values
            func.__name__ = func.__qualname__ = "x"
            func.__module__ = func.__doc__ = func.__defaults__ = None
            func.__kwdefaults__ = func.__annotations__ = None
    assert [sys.getrefcount(v) for v in values] == before


@pytest.mark.parametrize("attr", ["__defaults__", "__kwdefaults__"])
def test_assignment_warning_as_error_stores_nothing(func, attr):
    before = getattr(func, attr)
    value = (1,) if attr == "__defaults__" else {"alpha": 1}
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            setattr(func, attr, value)
    assert getattr(func, attr) is before


@pytest.mark.parametrize("attr", [
    "__code__", "func_code", "__globals__", "func_globals", "__closure__", "func_closure",
    "_is_coroutine",
])
def test_read_only(func, attr):
    before = getattr(func, attr)
    with pytest.raises(AttributeError):
        setattr(func, attr, None)
    with pytest.raises(AttributeError):
        delattr(func, attr)
    assert getattr(func, attr) is before


def test_calls_ignore_assigned_attributes(func):
    g = chain()
    baseline = func(g)
    assert func(g, max_iter=0) != baseline
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        func.__defaults__ = (None, None, None, 0.5, 10, 1e-3)
        func.__kwdefaults__ = {"alpha": 0.1, "max_iter": 0}
    func.__annotations__ = None
    func.__name__ = "renamed"
    func.__qualname__ = "renamed"
    func.__doc__ = None
    assert func.__defaults__ == (None, None, None, 0.5, 10, 1e-3)
    assert func(g) == baseline
    assert func(graph=g) == baseline
    # Error messages keep the function's own name.
    with pytest.raises(TypeError, match=r"^run_pagerank\(\) takes at least 1"):
        func()


# --- instance __dict__ ---------------------------------------------------------------


def test_instance_dict(func):
    func.marker = 1
    assert func.__dict__ == {"marker": 1}
    assert func.func_dict is func.__dict__
    del func.marker
    assert not hasattr(func, "marker")
    replacement = {"other": 2}
    func.__dict__ = replacement
    assert func.other == 2 and func.__dict__ is replacement
    with pytest.raises(TypeError):
        func.__dict__ = 5
    with pytest.raises(TypeError):
        del func.__dict__
    assert func.__dict__ is replacement


def test_module_attribute_is_not_in_the_instance_dict(func):
    func.__module__ = "elsewhere"
    assert "__module__" not in func.__dict__
    assert type(func).__module__ == "varkel"


# --- inspection, pickling, binding -----------------------------------------------------


def test_signature(func):
    sig = inspect.signature(func)
    assert str(sig) == (
        "(graph: 'DiGraph', init_score: 'None | dict[str, float]' = None, "
        "personalization: 'None | dict[str, float]' = None, "
        "dangling_weight: 'None | dict[str, float]' = None, alpha: 'float' = 0.85, "
        "max_iter: 'int' = 100, tol: 'float' = 1e-06)")
    params = list(sig.parameters.values())
    assert [p.name for p in params] == list(PARAMS)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert [(p.name, p.annotation) for p in params] == ANNOTATIONS
    assert params[0].default is inspect.Parameter.empty
    assert tuple(p.default for p in params[1:]) == DEFAULTS
    assert sig.return_annotation is inspect.Signature.empty
    assert not inspect.iscoroutinefunction(func)
    assert "运行PageRank算法" in pydoc.render_doc(func)


def test_signature_of_a_bound_method_drops_graph(func):
    class Holder:
        rank = func

    assert list(inspect.signature(Holder().rank).parameters) == list(PARAMS[1:])


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_reference(func, protocol):
    data = pickle.dumps(func, protocol)
    assert b"run_pagerank" in data and b"varkel.pagerank" in data
    assert pickle.loads(data) is func


def test_reduce_and_copy(func):
    assert func.__reduce__() == "run_pagerank"
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func
    func.__qualname__ = "no_such_function"
    assert func.__reduce__() == "no_such_function"
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(func)


class RankedGraph(DiGraph):
    rank = run_pagerank


def test_binds_as_a_method(func):
    g = RankedGraph()
    g.add_edge("a", "b", 1.0)
    g.add_edge("b", "c", 2.0)
    bound = g.rank
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is func and bound.__self__ is g
    assert RankedGraph.rank is func
    assert RankedGraph.__dict__["rank"].__get__(None, RankedGraph) is func
    expected = func(g, alpha=0.5)
    assert g.rank(alpha=0.5) == expected          # method call
    assert bound(alpha=0.5) == expected           # through the bound method
    assert bound(None, None, None, 0.5) == expected
    with pytest.raises(TypeError, match=r"takes at most 7 positional arguments \(8 given\)"):
        bound(None, None, None, 0.5, 100, 1e-6, 1)

    class NotAGraph:
        rank = func

    with pytest.raises(TypeError, match="got NotAGraph"):
        NotAGraph().rank()


def test_call_through_tp_call(func):
    g = chain()
    expected = func(g, alpha=0.5)
    assert type(func).__call__(func, g, alpha=0.5) == expected
    assert func.__call__(g, alpha=0.5) == expected
    assert (lambda *a, **k: func(*a, **k))(g, alpha=0.5) == expected


def test_repr(func):
    assert re.fullmatch(r"<compiled_function run_pagerank at 0x[0-9a-f]+>", repr(func))
    assert f"{id(func):#x}" in repr(func)
    func.__qualname__ = StrSub("Outer.inner")
    assert repr(func).startswith("<compiled_function Outer.inner at 0x")


def test_weak_reference(func):
    ref = weakref.ref(func)
    assert ref() is func
    cache = weakref.WeakValueDictionary({"f": func})
    assert cache["f"] is func
    assert weakref.getweakrefcount(func) >= 2


# --- the type ----------------------------------------------------------------------------


def test_type_cannot_be_instantiated_or_subclassed(func):
    tp = type(func)
    with pytest.raises(TypeError):
        tp()
    with pytest.raises(TypeError):
        class Sub(tp):
            pass
    with pytest.raises(TypeError):
        tp.__call__ = None
    have_vectorcall, method_descriptor = 1 << 11, 1 << 17
    assert tp.__flags__ & have_vectorcall and tp.__flags__ & method_descriptor


def test_garbage_collector_sees_the_references(func):
    assert gc.is_tracked(func)
    referents = gc.get_referents(func)
    for value in (func.__code__, func.__globals__, func.__defaults__, func.__annotations__,
                  func.__doc__, type(func)):
        assert any(r is value for r in referents)
