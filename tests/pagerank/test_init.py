"""Initialisation of varkel.pagerank: create, exec and the sibling's types.

The module keeps per-process state and can be initialised once per process,
so every scenario runs in a fresh interpreter (``sys.executable -c``, with
PYTHONPATH inherited).  The child prints one JSON report on a line of its
own; the assertions are made here.

A runtime other than 3.14 makes exec issue a version warning.  The module
only loads into the 3.14 runtime it was built for, so the child patches the
runtime's exported Py_Version (through ctypes, its page made writable for
the moment) before it imports the module, and puts it back afterwards.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from support.builds import import_warnings

REPORT_MARK = "@@report "

PRELUDE = r'''
import ctypes, importlib, importlib.util, json, sys, traceback, types, warnings

def frame_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]

def init_entries(exc):
    return [[frame.filename, frame.lineno, frame.line]
            for frame in traceback.extract_tb(exc.__traceback__)
            if frame.name == "init varkel.pagerank"]

def failure(exc):
    return {"type": type(exc).__name__, "message": str(exc), "frames": frame_names(exc),
            "init_entries": init_entries(exc)}

def attempt(action):
    """Runs action(); returns None, or the failure it raised."""
    try:
        action()
    except BaseException as exc:
        return failure(exc)
    return None

def report(**values):
    print("@@report " + json.dumps(values, default=repr), flush=True)

def import_pagerank():
    return importlib.import_module("varkel.pagerank")

def module_definition():
    """The module definition, fetched through the export, and the module spec."""
    module_spec = importlib.util.find_spec("varkel.pagerank")
    library = ctypes.PyDLL(module_spec.origin)
    library.PyInit_pagerank.restype = ctypes.c_void_p
    return library.PyInit_pagerank(), module_spec

capi = ctypes.pythonapi
capi.PyModule_FromDefAndSpec2.restype = ctypes.py_object
capi.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
capi.PyModule_ExecDef.restype = ctypes.c_int
capi.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
'''

INIT_FRAME = "init varkel.pagerank"
MODULE_NAME = "varkel.pagerank"
STUB_FILE = "varkel/pagerank.pyi"


def assert_init_entry(failure):
    """A failed exec has one entry naming the initialisation, at the stub's
    first line, its module docstring, which the traceback module shows."""
    assert INIT_FRAME in failure["frames"]
    [(filename, line, text)] = failure["init_entries"]
    assert (filename, line) == (STUB_FILE, 1)
    assert text.startswith('"""'), text


def run_child(*parts):
    """Runs the prelude and the parts (each dedented) in a fresh interpreter."""
    code = PRELUDE + "".join(textwrap.dedent(part) for part in parts)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=120)
    assert proc.returncode == 0, f"child failed:\n{proc.stdout}\n{proc.stderr}"
    reports = [line[len(REPORT_MARK):] for line in proc.stdout.splitlines()
               if line.startswith(REPORT_MARK)]
    assert len(reports) == 1, proc.stdout
    return json.loads(reports[0])


# --- the namespace -----------------------------------------------------------

def test_namespace_after_import():
    r = run_child("""
        import builtins
        m = import_pagerank()
        report(doc=m.__doc__, keys=sorted(m.__dict__),
               builtins_ok=m.__builtins__ is builtins,
               all=m.__all__, all_type=type(m.__all__).__name__, test=m.__test__,
               callable=callable(m.run_pagerank), module=m.run_pagerank.__module__,
               registered=sys.modules["varkel.pagerank"] is m,
               name=m.__name__, package=m.__package__,
               file_ok=m.__file__ == m.__spec__.origin,
               loader_ok=m.__loader__ is m.__spec__.loader)
    """)
    assert r["doc"] is None
    assert r["keys"] == sorted(["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                                "__file__", "__builtins__", "__all__", "run_pagerank",
                                "__test__"])
    assert r["builtins_ok"]
    assert r["all"] == ["run_pagerank"] and r["all_type"] == "list"
    assert r["test"] == {}
    assert r["callable"] and r["module"] == MODULE_NAME
    assert r["registered"]
    assert (r["name"], r["package"]) == (MODULE_NAME, "varkel")
    assert r["file_ok"] and r["loader_ok"]


def test_run_pagerank_code_defaults_and_annotations():
    r = run_child("""
        import ctypes, inspect
        m = import_pagerank()
        f = m.run_pagerank
        c = f.__code__

        def empty_code_of(c):
            new_empty = ctypes.pythonapi.PyCode_NewEmpty
            new_empty.restype = ctypes.py_object
            new_empty.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
            return new_empty(c.co_filename.encode(), c.co_name.encode(), c.co_firstlineno)
        report(code_type=type(c).__name__,
               counts=[c.co_argcount, c.co_posonlyargcount, c.co_kwonlyargcount, c.co_nlocals],
               varnames=c.co_varnames, flags=c.co_flags, firstlineno=c.co_firstlineno,
               names=[c.co_name, c.co_qualname], filename=c.co_filename,
               empties=[c.co_consts, c.co_names, c.co_freevars, c.co_cellvars],
               bytecode=c.co_code.hex(), linetable=c.co_linetable.hex(),
               stacksize=c.co_stacksize,
               empty_code=empty_code_of(c).co_code.hex(),
               empty_linetable=empty_code_of(c).co_linetable.hex(),
               defaults=repr(f.__defaults__),
               defaults_types=[type(v).__name__ for v in f.__defaults__],
               annotations=list(f.__annotations__.items()),
               globals_ok=f.__globals__ is m.__dict__,
               qualname=f.__qualname__, module=f.__module__,
               signature=str(inspect.signature(f)))
    """)
    assert r["code_type"] == "code"
    assert r["counts"] == [7, 0, 0, 20]
    assert r["varnames"] == [
        "graph", "init_score", "personalization", "dangling_weight", "alpha", "max_iter", "tol",
        "node_array_size", "num_nodes", "init_score_array", "personalization_array",
        "dangling_weight_array", "i", "sum_init_score", "sum_personalization",
        "sum_dangling_weight", "node_name", "idx", "rank_result", "result"]
    assert r["flags"] == 3
    assert r["firstlineno"] == 9
    assert r["names"] == ["run_pagerank", "run_pagerank"]
    assert r["filename"] == STUB_FILE
    assert r["empties"] == [[], [], [], []]
    # The bytecode of PyCode_NewEmpty(), which raises when run.
    assert r["bytecode"] == r["empty_code"] != ""
    assert r["linetable"] == r["empty_linetable"]
    assert r["stacksize"] == 1
    assert r["defaults"] == "(None, None, None, 0.85, 100, 1e-06)"
    assert r["defaults_types"] == ["NoneType"] * 3 + ["float", "int", "float"]
    dict_ann = "None | dict[str, float]"
    assert r["annotations"] == [["graph", "DiGraph"], ["init_score", dict_ann],
                                ["personalization", dict_ann], ["dangling_weight", dict_ann],
                                ["alpha", "float"], ["max_iter", "int"], ["tol", "float"]]
    assert r["globals_ok"]
    assert (r["qualname"], r["module"]) == ("run_pagerank", MODULE_NAME)
    assert r["signature"] == (
        "(graph: 'DiGraph', init_score: 'None | dict[str, float]' = None, "
        "personalization: 'None | dict[str, float]' = None, "
        "dangling_weight: 'None | dict[str, float]' = None, alpha: 'float' = 0.85, "
        "max_iter: 'int' = 100, tol: 'float' = 1e-06)")


# --- repeated imports and repeated exec -----------------------------------------

def test_reimport_after_deleting_from_sys_modules_gives_the_same_module():
    r = run_child("""
        first = import_pagerank()
        function, test_dict = first.run_pagerank, first.__test__
        first.marker = "kept"
        first.__all__.append("extra")
        del sys.modules["varkel.pagerank"]
        second = import_pagerank()
        report(same=second is first, function=second.run_pagerank is function,
               test_dict=second.__test__ is test_dict, marker=second.marker, all=second.__all__,
               registered=sys.modules["varkel.pagerank"] is first)
    """)
    assert r == {"same": True, "function": True, "test_dict": True, "marker": "kept",
                 "all": ["run_pagerank", "extra"], "registered": True}


@pytest.mark.parametrize("how", [
    "_imp.exec_dynamic(m)",
    "m.__spec__.loader.exec_module(m)",
    "capi.PyModule_ExecDef(m, module_definition()[0])",
])
def test_exec_again_on_the_initialised_module_changes_nothing(how):
    r = run_child(f"""
        import _imp
        m = import_pagerank()
        before = dict(m.__dict__)
        result = {how}
        after = dict(m.__dict__)
        report(result=result, same_keys=list(before) == list(after),
               same_values=all(after[k] is v for k, v in before.items()))
    """)
    assert r["result"] in (0, None)
    assert r["same_keys"] and r["same_values"]


@pytest.mark.parametrize("how", [
    # Two modules made from the module spec before either is executed: the second
    # exec meets the first one's record.
    """
    module_spec = importlib.util.find_spec("varkel.pagerank")
    first = importlib.util.module_from_spec(module_spec)
    other = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(first)
    refused = attempt(lambda: module_spec.loader.exec_module(other))
    """,
    # Any module object handed to the definition's exec after an import.
    """
    first = import_pagerank()
    other = types.ModuleType("varkel.pagerank")
    refused = attempt(lambda: capi.PyModule_ExecDef(other, module_definition()[0]))
    """,
], ids=["second-module-of-one-import", "plain-module-object"])
def test_exec_on_another_module_object_is_refused(how):
    r = run_child(how, """
        again = importlib.util.module_from_spec(first.__spec__)
        report(refused=refused,
               other_keys=sorted(k for k in other.__dict__ if not k.startswith("__")),
               recorded=again is first, registered=sys.modules["varkel.pagerank"] is first,
               still_works=callable(first.run_pagerank))
    """)
    assert r["refused"]["type"] == "RuntimeError"
    assert r["refused"]["message"] == (
        "Module 'pagerank' has already been imported. Re-initialisation is not supported.")
    assert INIT_FRAME not in r["refused"]["frames"]
    assert r["other_keys"] == []
    assert r["recorded"] and r["registered"] and r["still_works"]


# --- the module spec --------------------------------------------------------------

@pytest.mark.parametrize("occupied", [False, True], ids=["key-free", "key-occupied"])
def test_loading_under_another_name_registers_the_full_name(occupied):
    r = run_child(f"""
        origin = importlib.util.find_spec("varkel.pagerank").origin
        occupant = object()
        if {occupied}:
            sys.modules["varkel.pagerank"] = occupant
        module_spec = importlib.util.spec_from_file_location("pagerank", origin)
        m = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(m)
        entry = sys.modules["varkel.pagerank"]
        report(name=m.__name__, package=m.__package__,
               entry="module" if entry is m else "occupant" if entry is occupant else repr(entry),
               short_name_registered="pagerank" in sys.modules,
               function_module=m.run_pagerank.__module__, qualname=m.run_pagerank.__qualname__)
    """)
    assert (r["name"], r["package"]) == ("pagerank", "")
    assert r["entry"] == ("occupant" if occupied else "module")
    assert not r["short_name_registered"]
    assert r["function_module"] == MODULE_NAME
    assert r["qualname"] == "run_pagerank"


# Attributes of the module spec -> (module attributes expected, module attributes absent).
# A module starts with __loader__ and __package__ set to None; __file__ and
# __path__ come only from the module spec.
SPEC_CASES = {
    "complete": (
        {"loader": "the-loader", "origin": "/x/pagerank.so", "parent": "varkel",
         "submodule_search_locations": ["/x/pagerank"]},
        {"__loader__": "the-loader", "__file__": "/x/pagerank.so", "__package__": "varkel",
         "__path__": ["/x/pagerank"]},
        []),
    "without-origin": (
        {"loader": "the-loader", "parent": "varkel"},
        {"__loader__": "the-loader", "__package__": "varkel"},
        ["__file__", "__path__"]),
    "search-locations-none": (
        {"loader": None, "origin": None, "parent": None, "submodule_search_locations": None},
        {"__loader__": None, "__file__": None, "__package__": None},
        ["__path__"]),
    "name-only": (
        {},
        {"__loader__": None, "__package__": None, "__name__": "varkel.pagerank"},
        ["__file__", "__path__"]),
}


@pytest.mark.parametrize("case", SPEC_CASES)
def test_create_copies_what_the_spec_has(case):
    attributes, present, absent = SPEC_CASES[case]
    r = run_child(f"""
        definition, _ = module_definition()
        module_spec = types.SimpleNamespace(name="varkel.pagerank", **{attributes!r})
        m = capi.PyModule_FromDefAndSpec2(definition, module_spec, sys.api_version)
        copied = {{k: m.__dict__.get(k, "<absent>") for k in {list(present)!r}}}
        absent = [k for k in {absent!r} if k not in m.__dict__]
        result = capi.PyModule_ExecDef(m, definition)
        report(copied=copied, absent=absent, result=result,
               published=callable(m.run_pagerank),
               registered=sys.modules["varkel.pagerank"] is m)
    """)
    assert r["copied"] == present
    assert r["absent"] == absent
    assert r["result"] == 0 and r["published"] and r["registered"]


def test_create_passes_on_an_error_other_than_attribute_error():
    r = run_child("""
        definition, _ = module_definition()
        class BrokenModuleSpec:
            name = "varkel.pagerank"
            loader = None
            @property
            def origin(self):
                raise ValueError("origin unreadable")
        broken = attempt(lambda: capi.PyModule_FromDefAndSpec2(definition, BrokenModuleSpec(),
                                                               sys.api_version))
        m = import_pagerank()
        report(broken=broken, recovered=callable(m.run_pagerank))
    """)
    assert r["broken"]["type"] == "ValueError"
    assert r["broken"]["message"] == "origin unreadable"
    assert r["recovered"]


# --- the builtins module ------------------------------------------------------------

def test_missing_builtin_sum_fails_with_name_error_then_recovers():
    r = run_child("""
        import builtins
        saved = builtins.sum
        del builtins.sum
        missing = attempt(import_pagerank)
        left_registered = "varkel.pagerank" in sys.modules
        builtins.sum = saved
        m = import_pagerank()
        report(missing=missing, left_registered=left_registered,
               recovered=callable(m.run_pagerank))
    """)
    assert r["missing"]["type"] == "NameError"
    assert r["missing"]["message"] == "name 'sum' is not defined"
    assert_init_entry(r["missing"])
    assert not r["left_registered"]
    assert r["recovered"]


def test_builtins_entry_that_is_not_a_module_is_used_as_it_is():
    r = run_child("""
        import builtins
        stand_in = types.SimpleNamespace(sum=builtins.sum)
        sys.modules["builtins"] = stand_in
        try:
            m = import_pagerank()
        finally:
            sys.modules["builtins"] = builtins
        report(used=m.__builtins__ is stand_in)
    """)
    assert r["used"]


def test_without_a_builtins_entry_an_empty_module_is_entered():
    # The new builtins module is empty, so there is no sum to take.
    r = run_child("""
        import builtins
        del sys.modules["builtins"]
        try:
            missing = attempt(import_pagerank)
            entered = sys.modules.get("builtins")
        finally:
            sys.modules["builtins"] = builtins
        report(missing=missing, entered_type=type(entered).__name__,
               entered_name=getattr(entered, "__name__", None),
               entered_is_real=entered is builtins, entered_has_sum=hasattr(entered, "sum"))
    """)
    assert r["missing"]["type"] == "NameError"
    assert r["missing"]["message"] == "name 'sum' is not defined"
    assert (r["entered_type"], r["entered_name"]) == ("module", "builtins")
    assert not r["entered_is_real"] and not r["entered_has_sum"]


def test_rebinding_builtin_sum_and_digraph_after_import_changes_nothing():
    r = run_child("""
        import builtins
        m = import_pagerank()
        import varkel.di_graph as dg
        g = dg.DiGraph()
        g.add_edge("a", "b", 1.0)
        g.add_edge("b", "c", 2.0)
        g.add_edge("c", "a", 0.5)
        g.add_edge("c", "b", 1.5)
        args = dict(init_score={"a": 1.0, "b": 3.0}, personalization={"a": 1, "b": 1, "c": 2},
                    dangling_weight={"c": 0.25})
        before = m.run_pagerank(g, **args)
        real_sum, real_graph = builtins.sum, dg.DiGraph
        def poisoned_sum(*a, **k):
            raise AssertionError("the rebound sum was called")
        builtins.sum = poisoned_sum
        class Impostor:
            pass
        dg.DiGraph = Impostor
        try:
            after = m.run_pagerank(g, **args)
            impostor = attempt(lambda: m.run_pagerank(Impostor()))
        finally:
            builtins.sum, dg.DiGraph = real_sum, real_graph
        report(before=[[k, v.hex()] for k, v in before.items()],
               after=[[k, v.hex()] for k, v in after.items()], impostor=impostor)
    """)
    assert r["after"] == r["before"]
    assert [k for k, _ in r["before"]] == ["a", "b", "c"]
    assert r["impostor"]["type"] == "TypeError"
    assert r["impostor"]["message"].startswith("Argument 'graph' has incorrect type (expected ")
    assert "DiGraph, got Impostor)" in r["impostor"]["message"]


# --- the sibling module ---------------------------------------------------------------

SIBLING_SETUP = r'''
import varkel
HEADER = object.__basicsize__
EXTRA = {"DiNode": 16, "DiEdge": 24, "DiGraph": 32}

class LiesAboutItsClass:
    @property
    def __class__(self):
        return type

def make_sibling_type(name, how):
    words = EXTRA[name] // 8
    if how == "exact":
        return type(name, (), {"__slots__": tuple(f"w{i}" for i in range(words))})
    if how == "larger":
        return type(name, (), {"__slots__": tuple(f"w{i}" for i in range(words + 1))})
    if how == "smaller":
        return type(name, (), {"__slots__": tuple(f"w{i}" for i in range(words - 1))})
    if how in ("int", "tuple", "bytes"):
        return type(name, ({"int": int, "tuple": tuple, "bytes": bytes}[how],), {"__slots__": ()})
    if how == "number":
        return 42
    if how == "liar":
        return LiesAboutItsClass()
    raise ValueError(how)

def install_fake_sibling(kinds):
    fake = types.ModuleType("varkel.di_graph")
    sizes = {}
    for name, how in kinds.items():
        if how == "missing":
            continue
        value = make_sibling_type(name, how)
        setattr(fake, name, value)
        if isinstance(value, type) and type(value) is type:
            sizes[name] = [value.__basicsize__, value.__itemsize__]
    sys.modules["varkel.di_graph"] = fake
    return sizes
'''


def size_message(name, expected, got):
    return (f"varkel.di_graph.{name} size changed, may indicate binary incompatibility. "
            f"Expected {expected} from C header, got {got} from PyObject")


def expected_import(kinds, sizes, header):
    """What importing with these fake types gives: (kind, message, warnings).

    A nonzero item size counts as at least the alignment (the expected size
    modulo 8, or 8); smaller fails, a larger basic size warns.
    """
    warned = []
    for name, extra in (("DiNode", 16), ("DiEdge", 24), ("DiGraph", 32)):
        expected = header + extra
        how = kinds[name]
        if how == "missing":
            return "AttributeError", None, warned
        if how in ("number", "liar"):
            return "TypeError", f"varkel.di_graph.{name} is not a type object", warned
        basic, item = sizes[name]
        if item:
            item = max(item, expected % 8 or 8)
        if basic + item < expected:
            return "ValueError", size_message(name, expected, basic + item), warned
        if basic > expected:
            warned.append(size_message(name, expected, basic))
    return "ok", None, warned


EXACT = {"DiNode": "exact", "DiEdge": "exact", "DiGraph": "exact"}

# (changes to the exact fakes, what the rule must give for them)
SIBLING_CASES = {
    "exact": ({}, "ok"),
    "graph-larger": ({"DiGraph": "larger"}, "ok-warned"),
    "two-larger-warn-in-order": ({"DiNode": "larger", "DiGraph": "larger"}, "ok-warned"),
    "node-smaller": ({"DiNode": "smaller"}, "ValueError"),
    "graph-smaller": ({"DiGraph": "smaller"}, "ValueError"),
    # int: basic size 8 short of DiNode, item size 4, counted as 8.
    "node-int-item-counts-as-alignment": ({"DiNode": "int"}, "ok"),
    "edge-tuple-item-fills-the-gap": ({"DiEdge": "tuple"}, "ok"),
    "graph-int-still-too-small": ({"DiGraph": "int"}, "ValueError"),
    "node-bytes-basic-larger": ({"DiNode": "bytes"}, "ok-warned"),
    "edge-missing": ({"DiEdge": "missing"}, "AttributeError"),
    "graph-not-a-type": ({"DiGraph": "number"}, "TypeError"),
    "graph-claims-to-be-a-type": ({"DiGraph": "liar"}, "TypeError"),
    "first-failure-wins": ({"DiNode": "missing", "DiGraph": "number"}, "AttributeError"),
    "warning-then-failure": ({"DiNode": "larger", "DiEdge": "smaller"}, "ValueError"),
}


@pytest.mark.parametrize("case", SIBLING_CASES)
def test_sibling_types_are_size_checked(case):
    changes, intended = SIBLING_CASES[case]
    kinds = {**EXACT, **changes}
    r = run_child(SIBLING_SETUP, f"""
        sizes = install_fake_sibling({kinds!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outcome = attempt(import_pagerank)
        report(outcome=outcome, sizes=sizes, header=HEADER,
               warnings=[[w.category.__name__, str(w.message)] for w in caught],
               registered="varkel.pagerank" in sys.modules)
    """)
    kind, message, warned = expected_import(kinds, r["sizes"], r["header"])
    # The fixture must exercise the path it is named after.
    assert (kind + "-warned" if kind == "ok" and warned else kind) == intended

    # The interpreter's own warning, if this build gives one, comes first:
    # the GIL is switched on when the module is created, before its exec.
    assert r["warnings"] == [["RuntimeWarning", text]
                             for text in import_warnings(MODULE_NAME) + warned]
    if kind == "ok":
        assert r["outcome"] is None
        assert r["registered"]
    else:
        assert r["outcome"]["type"] == kind
        if message is not None:
            assert r["outcome"]["message"] == message
        if kind == "AttributeError":
            assert "'varkel.di_graph'" in r["outcome"]["message"]
        assert_init_entry(r["outcome"])
        assert not r["registered"]


def test_size_warning_as_error_fails_the_import_then_recovers():
    r = run_child(SIBLING_SETUP, """
        kinds = {"DiNode": "exact", "DiEdge": "exact", "DiGraph": "larger"}
        sizes = install_fake_sibling(kinds)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            # The free-threaded build's warning that the GIL is switched on
            # would fail the import first; this is about the size warning.
            warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
            failed = attempt(import_pagerank)
        left_registered = "varkel.pagerank" in sys.modules
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m = import_pagerank()
        report(failed=failed, left_registered=left_registered, header=HEADER, sizes=sizes,
               recovered=callable(m.run_pagerank), warnings=[str(w.message) for w in caught])
    """)
    expected = r["header"] + 32
    message = size_message("DiGraph", expected, r["sizes"]["DiGraph"][0])
    assert r["failed"]["type"] == "RuntimeWarning"
    assert r["failed"]["message"] == message
    assert_init_entry(r["failed"])
    assert not r["left_registered"]
    assert r["recovered"] and r["warnings"] == [message]


def test_missing_sibling_fails_with_the_import_error_then_recovers():
    r = run_child("""
        import varkel
        sys.modules["varkel.di_graph"] = None      # blocks the import
        missing = attempt(import_pagerank)
        left_registered = "varkel.pagerank" in sys.modules
        del sys.modules["varkel.di_graph"]
        m = import_pagerank()
        sibling = sys.modules["varkel.di_graph"]
        report(missing=missing, left_registered=left_registered,
               recovered=callable(m.run_pagerank),
               real_sibling=isinstance(getattr(sibling, "DiGraph", None), type))
    """)
    assert r["missing"]["type"] == "ModuleNotFoundError"
    assert "varkel.di_graph" in r["missing"]["message"]
    assert_init_entry(r["missing"])
    assert not r["left_registered"]
    assert r["recovered"] and r["real_sibling"]


# --- interpreters -------------------------------------------------------------------

@pytest.mark.parametrize("main_import", ["succeeded", "failed"])
def test_second_interpreter_is_refused(main_import):
    r = run_child(f"""
        import _interpreters
        if {main_import == "failed"}:
            import varkel
            sys.modules["varkel.di_graph"] = None
            main_failure = attempt(import_pagerank)
            assert main_failure is not None
        else:
            import_pagerank()
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            raised = _interpreters.exec(interp, f"import sys; sys.path[:] = {{sys.path!r}}; "
                                                "import varkel.pagerank")
        finally:
            _interpreters.destroy(interp)
        report(type=raised.type.__name__ if raised else None,
               message=raised.msg if raised else None)
    """)
    assert r["type"] == "ImportError"
    assert r["message"] == ("Interpreter change detected - this module can only be loaded into "
                            "one interpreter per process.")


# --- the runtime version ---------------------------------------------------------------

VERSION_SETUP = r'''
import mmap

def py_version_cell():
    """The runtime's Py_Version, a const word: its page is made writable."""
    cell = ctypes.c_ulong.in_dll(capi, "Py_Version")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = ctypes.addressof(cell) & ~(mmap.PAGESIZE - 1)
    if libc.mprotect(page, mmap.PAGESIZE, mmap.PROT_READ | mmap.PROT_WRITE) != 0:
        raise OSError(ctypes.get_errno(), "mprotect")
    return cell

def import_under(version, action=import_pagerank):
    """action() with the runtime claiming `version` (a Py_Version word)."""
    cell = py_version_cell()
    real = cell.value
    cell.value = version
    try:
        return attempt(action)
    finally:
        cell.value = real
'''

# (the runtime's Py_Version word, the version the warning names or None)
RUNTIMES = {
    "3.13": (0x030D05F0, "3.13"),
    "3.15 alpha": (0x030F00A1, "3.15"),
    "4.14": (0x040E00F0, "4.14"),
    "3.14, another micro": (0x030E63F0, None),
    "3.14 candidate": (0x030E00C1, None),
}


def version_message(runtime):
    return ("compile time Python version 3.14 of module 'varkel.pagerank' does not match "
            f"runtime version {runtime}")


@pytest.mark.parametrize("runtime", RUNTIMES)
def test_other_runtime_version_warns_and_the_module_still_loads(runtime):
    version, named = RUNTIMES[runtime]
    r = run_child(VERSION_SETUP, f"""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outcome = import_under({version})
        m = sys.modules.get("varkel.pagerank")
        report(outcome=outcome, version_now=sys.hexversion == capi_version(),
               warnings=[[w.category.__name__, str(w.message)] for w in caught],
               works=m is not None and m.run_pagerank(
                   sys.modules["varkel.di_graph"].DiGraph([("a", "b")]))["b"] > 0.5)
    """.replace("capi_version()", "ctypes.c_ulong.in_dll(capi, 'Py_Version').value"))
    own = [["RuntimeWarning", version_message(named)]] if named else []
    assert r["outcome"] is None
    assert r["warnings"] == [["RuntimeWarning", text]
                             for text in import_warnings(MODULE_NAME)] + own
    assert r["works"] and r["version_now"]


def test_runtime_version_warning_as_error_fails_the_import_then_recovers():
    r = run_child(VERSION_SETUP, """
        import varkel.di_graph  # its own GIL warning is not the one under test
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
            failed = import_under(0x030D05F0)
        left_registered = "varkel.pagerank" in sys.modules
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m = import_pagerank()
        report(failed=failed, left_registered=left_registered,
               recovered=callable(m.run_pagerank),
               warnings=[str(w.message) for w in caught if "interpreter lock" not in
                         str(w.message)])
    """)
    assert r["failed"]["type"] == "RuntimeWarning"
    assert r["failed"]["message"] == version_message("3.13")
    assert not r["left_registered"]
    assert r["recovered"] and r["warnings"] == []


# --- deferred reference counting --------------------------------------------------------

def test_run_pagerank_uses_deferred_reference_counting_where_the_build_has_it():
    # The free-threaded build counts references to run_pagerank without
    # touching its shared count from every thread that calls it; the
    # default build has no such mode and the request does nothing.
    r = run_child("""
        try:
            from _testinternalcapi import has_deferred_refcount
        except ImportError:
            has_deferred_refcount = None
        m = import_pagerank()
        f = m.run_pagerank
        def plain():
            pass
        report(free_threaded=bool(__import__("sysconfig").get_config_var("Py_GIL_DISABLED")),
               probe=has_deferred_refcount is not None,
               deferred=has_deferred_refcount(f) if has_deferred_refcount else None,
               plain=has_deferred_refcount(object()) if has_deferred_refcount else None,
               gc_tracked=__import__("gc").is_tracked(f))
    """)
    if not r["probe"]:
        pytest.skip("_testinternalcapi.has_deferred_refcount is not in this build")
    assert r["plain"] is False
    assert r["deferred"] is r["free_threaded"]
    assert r["gc_tracked"]
