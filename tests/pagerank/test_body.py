"""run_pagerank from the bound arguments to the dict of scores: the score
vectors, their normalisation, the node map passes and every error of the
computation.

The three vectors are observed through the result:
- max_iter=0 runs no iteration and returns the start vector;
- alpha=0 with one iteration gives new[i] = 1 * p[i] + 0, the teleport vector;
- on a graph without edges (every node dangling) alpha=1 and a start vector
  that puts 1.0 on one node give new[i] = (1 * 1) * d[i], the dangling vector.
"""

import gc
import math
import sys
import tracemalloc
from fractions import Fraction

import pytest

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.graphs import build


def graph(nodes="abc", edges=(), removed=()):
    return build(nodes, edges, removed)


def start_vector(g, **kwargs):
    return run_pagerank(g, max_iter=0, **kwargs)


def teleport_vector(g, **kwargs):
    return run_pagerank(g, alpha=0.0, max_iter=1, **kwargs)


def dangling_vector(g, **kwargs):
    first = next(iter(g._node_map))
    return run_pagerank(g, init_score={first: 1}, alpha=1.0, max_iter=1, **kwargs)


THIRD = 1.0 / 3


# --- normalisation ---------------------------------------------------------------


@pytest.mark.parametrize("init_score, expected", [
    ({"a": 2, "b": 6}, {"a": 0.25, "b": 0.75, "c": 0.0}),
    # Keys that name no node count in the sum.
    ({"a": 1.0, "x": 1.0}, {"a": 0.5, "b": 0.0, "c": 0.0}),
    # Ints divide exactly in the interpreter's arithmetic, never as doubles.
    # (Every node has a key: a missing one gets the float 0.0, and 0.0 / 10**400
    # overflows.)
    ({"a": 10**400, "b": 10**400, "c": 2 * 10**400}, {"a": 0.25, "b": 0.25, "c": 0.5}),
    ({"a": 10**400 + 1, "b": 2 * 10**400 - 1, "c": 0}, {"a": THIRD, "b": 2 * THIRD, "c": 0.0}),
    # Any value type whose quotient converts to a float.
    ({"a": Fraction(1, 3), "c": Fraction(2, 3)}, {"a": THIRD, "b": 0.0, "c": 2 * THIRD}),
    # The builtin sum (compensated for floats), not a running double total,
    # which would be 0 here.
    ({"a": 1e16, "b": 1.0, "c": -1e16}, {"a": 1e16, "b": 1.0, "c": -1e16}),
    # Negative and NaN weights pass through.
    ({"a": -1, "b": 2}, {"a": -1.0, "b": 2.0, "c": 0.0}),
    ({"a": math.inf, "b": 1.0}, {"a": math.nan, "b": 0.0, "c": 0.0}),
    (None, {"a": THIRD, "b": THIRD, "c": THIRD}),
])
def test_start_vector(init_score, expected):
    got = start_vector(graph(), init_score=init_score)
    assert list(got) == list(expected)
    for name, value in expected.items():
        assert type(got[name]) is float
        assert got[name] == value or (math.isnan(value) and math.isnan(got[name]))


def test_uniform_values_use_the_live_count():
    # Three live nodes in five slots: 1/3 everywhere, not 1/5.
    g = graph("abcde", removed="bd")
    assert start_vector(g) == {"a": THIRD, "c": THIRD, "e": THIRD}
    assert teleport_vector(g) == {"a": THIRD, "c": THIRD, "e": THIRD}
    assert dangling_vector(g) == {"a": THIRD, "c": THIRD, "e": THIRD}


@pytest.mark.parametrize("kwargs, expected", [
    ({"personalization": {"a": 1}}, {"a": 1.0, "b": 0.0, "c": 0.0}),
    ({"personalization": {"b": 3, "c": 1}}, {"a": 0.0, "b": 0.75, "c": 0.25}),
    ({"personalization": {"b": 1.0}, "dangling_weight": {"c": 4}}, {"a": 0.0, "b": 1.0, "c": 0.0}),
])
def test_teleport_vector(kwargs, expected):
    assert teleport_vector(graph(), **kwargs) == expected


@pytest.mark.parametrize("kwargs, expected", [
    # Without a dangling dict the dangling vector is the teleport vector.
    ({"personalization": {"a": 1}}, {"a": 1.0, "b": 0.0, "c": 0.0}),
    ({"personalization": {"b": 1, "c": 3}}, {"a": 0.0, "b": 0.25, "c": 0.75}),
    ({"dangling_weight": {"b": 3, "c": 1}}, {"a": 0.0, "b": 0.75, "c": 0.25}),
    ({"personalization": {"a": 1}, "dangling_weight": {"c": 2.0}}, {"a": 0.0, "b": 0.0, "c": 1.0}),
    ({}, {"a": THIRD, "b": THIRD, "c": THIRD}),
])
def test_dangling_vector(kwargs, expected):
    assert dangling_vector(graph(), **kwargs) == expected


@pytest.mark.parametrize("g", [
    pytest.param(DiGraph(), id="no slots"),
    pytest.param(graph("ab", [("a", "b", 1.0)], removed="ab"), id="only empty slots"),
])
@pytest.mark.parametrize("kwargs", [
    {}, {"init_score": {}, "personalization": {}, "dangling_weight": {}}, {"max_iter": 5},
])
def test_empty_node_map(g, kwargs):
    # No entry, so no division happens, not even by an empty dict's 0.
    assert run_pagerank(g, **kwargs) == {}


@pytest.mark.parametrize("max_iter", [0, -1, -2**31])
def test_no_iteration_returns_start_vector(max_iter):
    g = graph(edges=[("a", "b", 1.0), ("b", "c", 1.0)])
    assert run_pagerank(g, init_score={"c": 1}, max_iter=max_iter) == {
        "a": 0.0, "b": 0.0, "c": 1.0}


def test_max_iter_upper_limit_is_accepted():
    g = graph(edges=[("a", "b", 1.0), ("b", "a", 1.0)])
    assert run_pagerank(g, max_iter=2**31 - 1) == run_pagerank(g)


@pytest.mark.parametrize("max_iter", [2**31, -2**31 - 1, 10**30])
def test_max_iter_out_of_int32_range(max_iter):
    with pytest.raises(OverflowError, match="int32_t"):
        run_pagerank(graph(), max_iter=max_iter)


# --- the result --------------------------------------------------------------------


class Name:
    """A hashable node name that is not a str."""

    def __init__(self, label):
        self.label = label

    def __hash__(self):
        return hash(self.label)

    def __eq__(self, other):
        return isinstance(other, Name) and other.label == self.label

    def __repr__(self):
        return f"Name({self.label!r})"


@pytest.mark.parametrize("names", [
    [Name("z"), 7, ("t", 1), Name("a"), 2.5, frozenset({1}), "m"],
    # str and int names first, then names of other types.
    ["m", 7, 2.5, Name("z"), ("t", 1), frozenset({1}), Name("a")],
])
def test_result_order_and_key_identity(names):
    g = graph(names, [(names[0], names[1], 1.0), (names[1], names[3], 2.0),
                      (names[5], names[0], 1.0)])
    g.remove_node(2.5)
    result = run_pagerank(g)
    assert list(result) == list(g._node_map)
    for key, name in zip(result, [n for n in names if n != 2.5]):
        assert key is name
    assert all(type(v) is float for v in result.values())
    assert math.isclose(sum(result.values()), 1.0)


def test_result_follows_a_replaced_node_map():
    # The node map, not the graph's own bookkeeping, decides names and slots.
    g = graph()
    g._node_map = {"first": 2, "again": 2, "other": 0}
    assert start_vector(g, init_score={"first": 1, "other": 3}) == {
        "first": 0.0, "again": 0.0, "other": 0.75}


# --- errors ---------------------------------------------------------------------------

NOT_SUMMABLE = {"a": "x"}


@pytest.mark.parametrize("setup, kwargs, error, message", [
    # The sums come first, in argument order, before the node map is read.
    (None, {"init_score": NOT_SUMMABLE, "personalization": {}}, TypeError, "unsupported operand"),
    ("no map", {"personalization": NOT_SUMMABLE}, TypeError, "unsupported operand"),
    ("no map", {"init_score": {}, "dangling_weight": {}}, AttributeError,
     "^'NoneType' object has no attribute 'items'$"),
    ("no map", {"max_iter": 2**31}, AttributeError, "'items'"),
    # In the first pass: per node, the start value, then the teleport value,
    # then the dangling value; each before its slot is converted.
    (None, {"init_score": {"a": 1, "b": -1}, "personalization": {}}, ZeroDivisionError,
     "^division by zero$"),
    (None, {"personalization": {}}, ZeroDivisionError, "division by zero"),
    (None, {"dangling_weight": {"a": 0.0}}, ZeroDivisionError, "division by zero"),
    (None, {"init_score": {}, "max_iter": 2**31}, ZeroDivisionError, "division by zero"),
    ("bad slot", {"init_score": {}}, ZeroDivisionError, "division by zero"),
    ("bad slot", {}, TypeError, "cannot be interpreted as an integer"),
    # 1.0 / num_nodes with no live node, before the slot is looked at.
    ("no live node", {"init_score": {"a": 1}}, ZeroDivisionError, "^float division by zero$"),
    ("no slots", {}, ZeroDivisionError, "^float division by zero$"),
    ("no slots", {"init_score": {"a": 1}}, IndexError, "slot 0"),
    # Quotients that do not divide or convert.
    (None, {"init_score": {"a": 1j, "b": 1}}, TypeError, "complex"),
    (None, {"init_score": {"a": object()}}, TypeError, "unsupported operand"),
    (None, {"init_score": {"a": 10**400, "b": 1.0}}, OverflowError, "int too large"),
    # The default 0.0 of a node without a key, over a sum too large for a float.
    (None, {"init_score": {"a": 10**400, "b": 10**400}}, OverflowError, "int too large"),
    # max_iter is converted after the first pass.
    (None, {"max_iter": 2**31}, OverflowError, "int32_t"),
])
def test_error_precedence(setup, kwargs, error, message):
    g = graph()
    if setup == "no map":
        g._node_map = None
    elif setup == "bad slot":
        g._node_map = {"a": "0"}
    elif setup == "no live node":
        g = graph("a", removed="a")
        g._node_map = {"a": 0}
    elif setup == "no slots":
        g = DiGraph()
        g._node_map = {"a": 0}
    with pytest.raises(error, match=message):
        run_pagerank(g, **kwargs)


class Slot:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("node_map, error, message", [
    ({"a": 3}, IndexError, "slot 3"),
    ({"a": 0, "b": -1}, IndexError, "slot -1"),
    ({"a": 2**63}, OverflowError, "ssize_t"),
    ({"a": 1.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"a": None}, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ({"a": Slot(7)}, IndexError, "slot 7"),
])
def test_bad_slots(node_map, error, message):
    g = graph()
    g._node_map = node_map
    for kwargs in ({}, {"init_score": {"a": 1}}, {"max_iter": 0}):
        with pytest.raises(error, match=message):
            run_pagerank(g, **kwargs)


def test_index_protocol_slots():
    g = graph()
    g._node_map = {"a": Slot(2), "b": True, "c": Slot(0)}
    assert start_vector(g, init_score={"a": 1, "b": 2, "c": 5}) == {
        "a": 0.125, "b": 0.25, "c": 0.625}


class Slots:
    """A slot that answers the given numbers in turn, one per conversion."""

    def __init__(self, *slots):
        self.slots = list(slots)

    def __index__(self):
        return self.slots.pop(0)


@pytest.mark.parametrize("observe, slots", [
    # "x" puts its start value in slot 1 and its teleport value in slot 2;
    # its result reads slot 2 (start vector) or 1 (teleport vector), where
    # only the other vector has a value.
    (start_vector, Slots(1, 2, 2, 2)),
    (teleport_vector, Slots(1, 2, 2, 1)),
    # Teleport value in slot 1, dangling value copied from slot 2: the
    # dangling vector holds nothing in slot 1.
    (dangling_vector, Slots(2, 1, 2, 1)),
])
def test_vectors_part_at_an_index_protocol_slot(observe, slots):
    # Behind plain slots the vectors without a dict are one block; a slot
    # that may name a new slot at each conversion must not write into the
    # others.
    g = graph()
    g._node_map = {"a": 0, "x": slots}
    assert observe(g) == {"a": THIRD, "x": 0.0}


def test_slot_is_converted_for_every_store():
    # __index__ answers differently each time it is asked: slot 0 for the
    # start value, 1 for the teleport value, 2 for the dangling value, then
    # 3 (out of range) for the result.
    class Drifting:
        def __init__(self):
            self.calls = 0

        def __index__(self):
            self.calls += 1
            return self.calls - 1

    g = graph()
    drifting = Drifting()
    g._node_map = {"a": drifting}
    with pytest.raises(IndexError, match="slot 3"):
        run_pagerank(g, max_iter=0)
    assert drifting.calls == 4


def test_negative_out_weight_total(capfd):
    g = graph("abcd", [("a", "b", 1.0), ("d", "a", 1.0), ("d", "b", -2.0), ("c", "d", -1.0)])
    with pytest.raises(RuntimeError, match="^Sum of out weights is negative$"):
        run_pagerank(g)
    # Slot 2 ("c") is the first negative one; slot 3 is never examined.
    assert capfd.readouterr().out == "[Err] Sum of out weights is negative for node 2\n"


# --- interpreter code that changes the graph during the call ----------------------


class Trigger:
    """A dict key that collides with the node name "a" and runs `action`
    when the dict lookup compares it with that name."""

    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        self.action()
        return False


def grow(g):
    return lambda: g.add_node(object())


def grow_and_shrink(g):
    def action():
        extra = object()
        g.add_node(extra)
        g.remove_node(extra)
    return action


@pytest.mark.parametrize("which", ["init_score", "personalization", "dangling_weight"])
def test_node_map_changed_size_in_first_pass(which):
    g = graph()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        run_pagerank(g, **{which: {Trigger(grow(g)): 1.0}})


def test_node_map_changed_size_at_last_entry():
    g = graph("ca")  # "a" is the last entry
    with pytest.raises(RuntimeError, match="dictionary changed size"):
        run_pagerank(g, init_score={Trigger(grow(g)): 1.0})


def test_graph_grew_behind_the_node_map():
    # The node map keeps its size, but the graph gains a slot: the kernel
    # must not run over vectors that are one slot short.
    g = graph()
    with pytest.raises(RuntimeError, match="graph changed size"):
        run_pagerank(g, init_score={Trigger(grow_and_shrink(g)): 1.0})


def test_graph_grew_during_the_sums():
    class GrowingWeight(float):
        def __radd__(self, other):
            grow_and_shrink(g)()
            return float(self) + other

    g = graph()
    with pytest.raises(RuntimeError, match="graph changed size"):
        run_pagerank(g, init_score={"a": GrowingWeight(1.0)})


class Colliding:
    """Node names with one hash; comparing two of them runs `action`."""

    action = None

    def __hash__(self):
        return 1

    def __eq__(self, other):
        if Colliding.action is not None:
            Colliding.action()
        return self is other


@pytest.fixture
def colliding():
    yield Colliding
    Colliding.action = None


@pytest.mark.parametrize("plain", [[], ["p", 5]])
def test_node_map_changed_size_in_second_pass(colliding, plain):
    # No dicts: the first pass makes no lookups; the result dict compares
    # the second name with the first, after any str and int names.
    names = [*plain, Colliding(), Colliding()]
    g = graph(names)
    colliding.action = grow(g)
    with pytest.raises(RuntimeError, match="dictionary changed size"):
        run_pagerank(g)


def test_slot_out_of_range_in_second_pass(colliding):
    names = [Colliding(), Colliding(), Colliding()]
    g = graph(names)
    node_map = g._node_map

    def action():
        colliding.action = None
        node_map[names[2]] = 3   # same size, slot past the end
    colliding.action = action
    with pytest.raises(IndexError, match="slot 3"):
        run_pagerank(g)


@pytest.mark.parametrize("replacement, outcome", [
    ({"q": 1}, {"q": 0.5}),
    (None, AttributeError),
])
def test_node_map_replaced_during_the_call(replacement, outcome):
    # The first pass walks the map it started with to the end (holding its
    # own reference, as the graph drops the old map); the second pass reads
    # the graph's map anew.
    g = graph()

    def action():
        g._node_map = replacement
    init_score = {Trigger(action): 1, "b": 1}
    if outcome is AttributeError:
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'items'$"):
            start_vector(g, init_score=init_score)
    else:
        assert start_vector(g, init_score=init_score) == outcome


# --- nothing changes, nothing leaks ---------------------------------------------------


def snapshot(*objects):
    return [dict(o) if isinstance(o, dict) else o for o in objects]


@pytest.mark.parametrize("kwargs", [
    {"init_score": {"a": 2, "b": 6}, "personalization": {"c": 1.0}, "dangling_weight": {"a": 5}},
    {"init_score": {}},
    {"personalization": NOT_SUMMABLE},
    {"max_iter": 2**31},
])
def test_inputs_unchanged(kwargs):
    g = graph(edges=[("a", "b", 1.0), ("b", "c", 0.5)])
    dicts = [kwargs.get(k) for k in ("init_score", "personalization", "dangling_weight")]
    before = snapshot(*dicts), dict(g._node_map), sorted(g.edges), list(g.nodes)
    try:
        run_pagerank(g, **kwargs)
    except Exception:
        pass
    assert (snapshot(*dicts), dict(g._node_map), sorted(g.edges), list(g.nodes)) == before


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def settle_the_collector():
    """Collects until the traced memory stays put.  The free-threaded
    collector keeps a few of its 2 KB work-stack chunks for the next
    collections, one more after each collection until it holds its fill,
    whether or not anything else ran in between."""
    size = None
    for _ in range(16):
        gc.collect()
        now, _ = tracemalloc.get_traced_memory()
        if now == size:
            return
        size = now


@pytest.mark.parametrize("setup, kwargs", [
    (None, {"init_score": {"a": 2, "b": 6.0}, "personalization": {"c": Fraction(1, 2)},
            "dangling_weight": {"a": 10**400}}),
    (None, {}),
    (None, {"init_score": {"a": 1, "b": -1}}),
    (None, {"personalization": NOT_SUMMABLE}),
    (None, {"max_iter": 2**31}),
    ("no map", {"init_score": {"a": 1}}),
    ("bad slot", {}),
    ("resized", {}),
    ("negative", {}),
])
def test_no_reference_leaks(setup, kwargs, capfd):
    g = graph(edges=[("a", "b", 1.0), ("b", "c", 0.5)])
    if setup == "no map":
        g._node_map = None
    elif setup == "bad slot":
        g._node_map = {"a": 0, "b": 9}
    elif setup == "resized":
        # Flips the node map's size on every call, so an even number of
        # calls leaves it as it was.
        node_map = g._node_map

        def toggle():
            if node_map.pop("zz", None) is None:
                node_map["zz"] = 0
        kwargs = {"init_score": {Trigger(toggle): 1.0}}
    elif setup == "negative":
        g.add_edge("c", "a", -1.0)
    node_map = g._node_map
    watched = [g, node_map, *kwargs.values()]
    for d in kwargs.values():
        if isinstance(d, dict):
            watched += [*d, *d.values()]
    if isinstance(node_map, dict):
        watched += [*node_map, *node_map.values()]

    def call():
        try:
            return run_pagerank(g, **kwargs)
        except Exception:
            return None

    call()
    gc.collect()
    before = refcounts(watched)
    for _ in range(4):
        result = call()
    del result
    gc.collect()
    assert refcounts(watched) == before

    # Many calls: memory the interpreter hands out must come back.
    tracemalloc.start()
    try:
        call()
        call()
        settle_the_collector()
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(2000):
            call()
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert end - start < 4096
