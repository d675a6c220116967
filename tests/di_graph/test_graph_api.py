"""The table of functions varkel.di_graph offers other native modules
(src/capi/graph_api.h), read through ctypes: the slot -> name array of a
graph, one entry per slot, null for an empty one."""

import ctypes
from array import array

import pytest

from varkel import di_graph
from varkel.di_graph import DiGraph

CAPSULE = b"varkel.di_graph._graph_api"


class GraphApi(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint),
        ("reserved", ctypes.c_uint),
        ("graph_type", ctypes.c_void_p),
        ("slot_names_lock_held", ctypes.c_void_p),
    ]


SLOT_NAMES = ctypes.PYFUNCTYPE(ctypes.POINTER(ctypes.c_void_p), ctypes.py_object,
                               ctypes.POINTER(ctypes.c_int64))


def api():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return GraphApi.from_address(get(di_graph._graph_api, CAPSULE))


def slot_names(g):
    """The array as the function gives it: names, None for null entries.
    (Called with nobody else using the graph, so without its lock.)"""
    count = ctypes.c_int64(-1)
    entries = SLOT_NAMES(api().slot_names_lock_held)(g, ctypes.byref(count))
    return [None if entries[i] is None else ctypes.cast(entries[i], ctypes.py_object).value
            for i in range(count.value)]


def test_the_table():
    table = api()
    assert table.version >= 1
    assert table.graph_type == id(DiGraph)


@pytest.mark.parametrize("edit, expected", [
    (lambda g: None, ["a", "b", "c"]),
    (lambda g: g.remove_node("b"), ["a", None, "c"]),
    (lambda g: (g.remove_node("a"), g.add_node("a")), [None, "b", "c", "a"]),
    (lambda g: g.add_edges_from([("c", 5), (5, (1, 2))]), ["a", "b", "c", 5, (1, 2)]),
    (lambda g: g.add_edges_from_arrays(array("q", [0, 7]), array("q", [7, 7])),
     ["a", "b", "c", 0, 7]),
    (lambda g: g._add_indexed_edges(["c", "d"], array("q", [0]), array("q", [1])),
     ["a", "b", "c", "d"]),
], ids=["built", "removed", "re-added", "added", "arrays", "indexed"])
def test_one_name_per_slot_kept_in_step(edit, expected):
    g = DiGraph([("a", "b"), ("b", "c")])
    edit(g)
    assert slot_names(g) == expected
    # The very objects the map holds.
    stored = {id(k) for k in g._node_map}
    assert all(id(n) in stored for n in slot_names(g) if n is not None)


def test_a_copy_and_a_pickle_have_their_names():
    import pickle
    g = DiGraph([("a", "b"), ("b", "c")])
    g.remove_node("a")
    for h in (g.copy(), pickle.loads(pickle.dumps(g))):
        assert slot_names(h) == ["b", "c"]


def test_empty_graph():
    assert slot_names(DiGraph()) == []
