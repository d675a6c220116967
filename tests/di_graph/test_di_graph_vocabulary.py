"""DiGraph speaks NetworkX's common words: callable node and edge lists,
iteration, g[u], add_nodes_from, add_weighted_edges_from, is_directed,
is_multigraph, reverse, subgraph, and DiGraph(G) pointing to from_networkx.

Each word is checked against NetworkX's own answer on the same graphs, then
on its own for what NetworkX does not decide (errors, copies, names whose
__eq__ runs code, other threads)."""

import copy
import pickle
import threading

import pytest

from varkel.di_graph import DiGraph, EdgeList, NodeList

from support.records import check_invariants

REFUSED = "cannot be changed by code that runs while"


# --- the same graphs built in both libraries -------------------------------------------

# Each graph is a list of steps, applied alike to a DiGraph and to a
# networkx.DiGraph through the words they share.
GRAPHS = {
    "path": [("edges", [(0, 1, 1.0), (1, 2, 2.5), (2, 3, 0.5)])],
    "loops and isolated nodes": [
        ("nodes", ["z", "a"]),
        ("edges", [("a", "a", 2.0), ("a", "b", 1.0), ("b", "a", 3.0), ("b", "c", 0.25)]),
        ("nodes", ["y"]),
    ],
    "mixed names": [
        ("edges", [(("t", 1), "s", 1.0), ("s", 2, 4.0), (2.5, ("t", 1), 1.0),
                   (frozenset({1}), "s", 7.0), ("s", frozenset({1}), 0.5)]),
    ],
    "removed node and re-weighted edge": [
        ("edges", [("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 3.0), ("a", "d", 4.0),
                   ("d", "b", 5.0)]),
        ("remove", "c"),
        ("edges", [("a", "b", 9.0), ("b", "a", 1.5)]),
    ],
}


def build(graph, steps):
    for step, arg in steps:
        if step == "nodes":
            graph.add_nodes_from(arg)
        elif step == "edges":
            graph.add_weighted_edges_from(arg)
        else:
            graph.remove_node(arg)
    return graph


def both(name):
    nx = pytest.importorskip("networkx")
    return build(DiGraph(), GRAPHS[name]), build(nx.DiGraph(), GRAPHS[name])


def shape(graph):
    """Nodes and weighted edges in order, of either library."""
    return list(graph.nodes()), list(graph.edges(data="weight"))


@pytest.mark.parametrize("name", GRAPHS)
def test_views_iteration_and_adjacency_match_networkx(name):
    g, G = both(name)
    assert list(g) == list(G) == list(g.nodes) == list(g.nodes())
    assert g.nodes(data=True) == list(G.nodes(data=True))
    assert g.nodes(data="colour", default=0) == list(G.nodes(data="colour", default=0))
    assert g.edges() == list(G.edges())
    assert g.edges(data=True) == list(G.edges(data=True))
    assert g.edges(data="weight") == list(G.edges(data="weight"))
    assert g.edges(data="cost", default=-1) == list(G.edges(data="cost", default=-1))
    for u in G:
        assert list(g[u].items()) == list(G[u].items())
    assert (len(g), g.is_directed(), g.is_multigraph()) == \
        (len(G), G.is_directed(), G.is_multigraph())
    for n in [*G, "absent", 99]:
        assert (n in g, n in g.nodes) == (n in G, n in G.nodes)
    for u, v in [*G.edges(), ("absent", 0), (0, "absent")]:
        assert ((u, v) in g.edges) == ((u, v) in G.edges)


@pytest.mark.parametrize("name", GRAPHS)
def test_reverse_matches_networkx(name):
    g, G = both(name)
    r = g.reverse()
    assert type(r) is DiGraph and r is not g
    assert shape(r) == shape(G.reverse())
    assert shape(r.reverse()) == shape(g)
    check_invariants(r)


@pytest.mark.parametrize("name", GRAPHS)
@pytest.mark.parametrize("pick", [
    lambda nodes: nodes[::2],
    lambda nodes: [*reversed(nodes[1:]), "absent"],       # order given does not count
    lambda nodes: set(nodes[:2]) | {"absent", 12345},
    lambda nodes: (n for n in nodes if n != nodes[0]),    # any iterable, read once
    lambda nodes: [],
], ids=["every-other", "reversed-with-unknown", "set-with-unknown", "generator", "none"])
def test_subgraph_matches_networkx(name, pick):
    g, G = both(name)
    nodes = list(G)
    s, S = g.subgraph(pick(nodes)), G.subgraph(pick(nodes))
    # NetworkX lists a small subgraph's nodes in the order they were given;
    # a DiGraph keeps its own node order.
    keep = set(S)
    assert s.nodes == [n for n in g.nodes if n in keep]
    assert s.edges == [(u, v, w) for u, v, w in g.edges if u in keep and v in keep]
    assert {(u, v): w for u, v, w in s.edges} == {(u, v): w for u, v, w in S.edges(data="weight")}
    check_invariants(s)


def test_subgraph_of_a_single_node_as_networkx_takes_it():
    nx = pytest.importorskip("networkx")
    edges = [("ab", "ab", 1.0), ("a", "b", 1.0)]
    g, G = build(DiGraph(), [("edges", edges)]), build(nx.DiGraph(), [("edges", edges)])
    assert shape(g.subgraph("ab")) == shape(G.subgraph("ab")) == (["ab"], [("ab", "ab", 1.0)])
    assert shape(g.subgraph("ba")) == shape(G.subgraph("ba")) == (["a", "b"], [("a", "b", 1.0)])


# --- the lists stay lists ---------------------------------------------------------------

def test_nodes_and_edges_are_new_lists_as_before():
    g = DiGraph([("x", "y", 2.0), ("y", "z")])
    nodes, edges = g.nodes, g.edges
    assert type(nodes) is NodeList and type(edges) is EdgeList
    assert isinstance(nodes, list) and isinstance(edges, list)
    assert nodes == ["x", "y", "z"] and nodes[0] == "x" and tuple(nodes) == ("x", "y", "z")
    assert edges == [("x", "y", 2.0), ("y", "z", 1.0)] and edges[1] == ("y", "z", 1.0)
    assert nodes() is nodes
    g.add_edge("z", "x")               # a copy: what was read stays as it was
    assert nodes == ["x", "y", "z"] and len(edges) == 2
    assert g.nodes is not g.nodes
    # Each call gives dicts of its own.
    data = g.edges(data=True)
    data[0][2]["weight"] = 0.0
    assert g.edges(data=True)[0] == ("x", "y", {"weight": 2.0})
    # They pickle and copy as the lists they are.
    for read in (g.nodes, g.edges):
        for twin in (pickle.loads(pickle.dumps(read)), copy.copy(read)):
            assert type(twin) is type(read) and twin == read


def test_edges_refuses_an_nbunch():
    with pytest.raises(TypeError, match="takes no nbunch: use graph.subgraph"):
        DiGraph([(1, 2)]).edges([1])


def test_edge_membership_takes_pairs_and_rows():
    g = DiGraph([("a", "b", 2.0)])
    assert ("a", "b") in g.edges and ("b", "a") not in g.edges
    assert ("a", "b", 2.0) in g.edges and ("a", "b", 1.0) not in g.edges
    assert "a" not in g.edges and ["a", "b"] not in g.edges


# --- iteration and g[u] -------------------------------------------------------------------

def test_iteration_follows_node_order_over_a_removal():
    g = DiGraph([(3, 1), (1, 2)])
    g.remove_node(1)
    g.add_node(1)
    assert list(g) == [3, 2, 1] == g.nodes
    it = iter(g)
    g.add_node(4)                       # the iterator reads the names of its start
    assert list(it) == [3, 2, 1]


def test_getitem_is_a_read_only_map_of_successors_oldest_first():
    g = DiGraph([("a", "c", 2.0), ("a", "b", 0.5), ("a", "a", 1.0), ("b", "a", 3.0)])
    adj = g["a"]
    assert list(adj.items()) == [("c", {"weight": 2.0}), ("b", {"weight": 0.5}),
                                 ("a", {"weight": 1.0})]
    with pytest.raises(TypeError):
        adj["d"] = {"weight": 1.0}
    adj["c"]["weight"] = 7.0            # a fresh dict per access: the graph keeps its own
    assert g["a"]["c"] == {"weight": 2.0} and g.edge("a", "c").weight == 2.0
    g.add_edge("a", "d")
    assert "d" not in adj and list(g["a"]) == ["c", "b", "a", "d"]
    assert dict(g["d"]) == {}


@pytest.mark.parametrize("key", ["missing", 0, ("a",)])
def test_getitem_of_an_unknown_node_names_it(key):
    g = DiGraph([("a", "b")])
    with pytest.raises(KeyError, match=repr(key).replace("(", r"\(").replace(")", r"\)")):
        g[key]


def test_getitem_of_an_unhashable_key():
    with pytest.raises(TypeError, match="unhashable"):
        DiGraph([("a", "b")])[["a"]]


# --- adding -------------------------------------------------------------------------------

def test_add_nodes_from_takes_names_and_empty_attribute_pairs():
    g = DiGraph([("b", "c")])
    g.add_nodes_from(iter(["a", ("p", {}), ["q", {}], ("t", "u"), "b", 7]))
    assert g.nodes == ["b", "c", "a", "p", "q", ("t", "u"), 7]
    check_invariants(g)


def test_add_nodes_from_refuses_attributes_keeping_the_names_before():
    g = DiGraph()
    with pytest.raises(TypeError, match=r"nodes have no attributes: .* \{'size': 3\} for node 'y'"):
        g.add_nodes_from(["x", ("y", {"size": 3}), "z"])
    assert g.nodes == ["x"]
    with pytest.raises(TypeError, match="unhashable"):
        g.add_nodes_from([["w"]])
    with pytest.raises(TypeError, match="not iterable"):
        g.add_nodes_from(5)
    check_invariants(g)


def test_add_weighted_edges_from():
    g = DiGraph()
    g.add_weighted_edges_from(iter([("a", "b", 2), ["b", "c", 0.5], ("a", "b", 3.0)]))
    assert g.edges == [("a", "b", 3.0), ("b", "c", 0.5)]
    g.add_weighted_edges_from([("c", "a", 1.0)], weight="weight")
    assert g.number_of_edges() == 3


@pytest.mark.parametrize("rows, kwargs, exc, message", [
    ([("x", "y", 1.0), ("x", "y")], {}, ValueError, r"takes \(u, v, weight\) triples, not 2 items"),
    ([("x", "y", 1.0, 2.0)], {}, ValueError, "not 4 items"),
    ([("x", "y", 1.0), "abc"], {}, TypeError, "triples, not str"),
    ([("x", "y", 1.0), {"u": 1}], {}, TypeError, "triples, not dict"),
    ([("x", "y", 1.0)], {"weight": "capacity"}, ValueError,
     "cannot store it as 'capacity'"),
    ([("x", "y", "heavy")], {}, TypeError, "must be a real number, not str"),
    (7, {}, TypeError, "not iterable"),
])
def test_add_weighted_edges_from_checks_every_row_first(rows, kwargs, exc, message):
    g = DiGraph([("a", "b")])
    with pytest.raises(exc, match=message):
        g.add_weighted_edges_from(rows, **kwargs)
    assert g.edges == [("a", "b", 1.0)] and g.nodes == ["a", "b"]


# --- is_directed, reverse, subgraph as copies ---------------------------------------------

class Tagged(DiGraph):
    pass


def test_reverse_and_subgraph_are_new_graphs_of_the_same_type():
    g = Tagged([("a", "b", 2.0), ("b", "c", 3.0)])
    g.label = "mine"
    for h in (g.reverse(), g.reverse(copy=True), g.subgraph(["a", "b"])):
        assert type(h) is Tagged and h.label == "mine"
        h.add_edge("new", "a")          # a copy, not a view
    assert g.nodes == ["a", "b", "c"] and g.number_of_edges() == 2
    assert (g.is_directed(), g.is_multigraph()) == (True, False)


def test_reverse_without_a_copy_is_refused():
    with pytest.raises(TypeError, match=r"reverse\(copy=False\) is not supported: .* no views"):
        DiGraph([(1, 2)]).reverse(copy=False)


def test_reverse_and_subgraph_keep_self_loops_and_isolated_nodes():
    g = DiGraph([(1, 1, 2.0), (1, 2, 3.0)])
    g.add_node(0)
    assert (g.reverse().nodes, g.reverse().edges) == ([1, 2, 0], [(1, 1, 2.0), (2, 1, 3.0)])
    assert (g.subgraph([0, 1]).nodes, g.subgraph([0, 1]).edges) == ([1, 0], [(1, 1, 2.0)])


def test_subgraph_refuses_an_unhashable_name():
    with pytest.raises(TypeError, match="unhashable"):
        DiGraph([(1, 2)]).subgraph([1, [2]])


# --- DiGraph(G) ---------------------------------------------------------------------------

class LooksLikeNetworkX:
    adj = {}

    def is_directed(self):
        return True

    def __iter__(self):
        return iter([])


@pytest.mark.parametrize("kind", ["DiGraph", "Graph", "MultiDiGraph", "duck"])
def test_a_networkx_graph_points_to_from_networkx(kind):
    if kind == "duck":
        graph = LooksLikeNetworkX()
    else:
        nx = pytest.importorskip("networkx")
        graph = getattr(nx, kind)([(1, 2)])
    with pytest.raises(TypeError, match=r"not a NetworkX \w+: use varkel.from_networkx\(G\)"):
        DiGraph(graph)


def test_a_digraph_points_to_copy():
    # Iterating a DiGraph gives its names: a name (u, v) would become an edge.
    with pytest.raises(TypeError, match=r"not a varkel.di_graph.DiGraph: use graph.copy\(\)"):
        DiGraph(DiGraph([((1, 2), 3)]))


@pytest.mark.parametrize("edges", [
    None, [], [(1, 2)], [(1, 2, 3.0)], iter([(1, 2)]), ((u, u + 1) for u in range(3)),
    {(1, 2): "ignored"},                # iterating a dict gives its keys, as before
])
def test_the_constructor_takes_what_it_took(edges):
    g = DiGraph(edges) if edges is not None else DiGraph()
    assert g.is_directed() and len(g) == len({n for e in g.edges for n in e[:2]})


# --- names whose __eq__ runs code ---------------------------------------------------------

class Meddler:
    """Hashes to 7 (so that two of them collide); once armed, its next
    comparison runs `action`."""

    def __init__(self, label):
        self.label, self.action = label, None

    def arm(self, action):
        self.action = action

    def __hash__(self):
        return 7

    def __eq__(self, other):
        action, self.action = self.action, None
        if action is not None:
            action()
        return self is other

    def __repr__(self):
        return f"Meddler({self.label!r})"


@pytest.fixture
def meddled():
    """m -> a -> b, m2 -> a, with m and m2 colliding."""
    m, m2 = Meddler("m"), Meddler("m2")
    g = DiGraph([(m, "a", 1.0), ("a", "b", 2.0), (m2, "a", 3.0)])
    return g, m, m2


def test_adds_whose_name_changes_the_graph_are_refused(meddled):
    g, m, _ = meddled
    before = (g.nodes, g.edges)
    for add in (lambda n: g.add_nodes_from(["x", n]),
                lambda n: g.add_weighted_edges_from([("y", n, 1.0)])):
        newcomer = Meddler("new")
        m.arm(lambda: g.add_node("meddled"))
        with pytest.raises(RuntimeError, match=REFUSED):
            add(newcomer)
        check_invariants(g)
    # add_nodes_from added "x" before the refused name; the edges checked
    # every row first but added "y" in the row that was refused.
    assert g.nodes[:len(before[0])] == before[0] and "meddled" not in g
    assert g.edges == before[1]


@pytest.mark.parametrize("read", ["getitem", "reverse", "subgraph"])
def test_reads_see_one_state_when_a_name_changes_the_graph(meddled, read):
    g, m, m2 = meddled
    calls = {
        "getitem": lambda: dict(g[m2]),
        "reverse": lambda: g.reverse(),
        "subgraph": lambda: g.subgraph([m2, "a", "b"]),
    }
    before = (g.nodes, g.edges)

    def meddle():
        meddled.append(read)
        if "b" in g:
            g.remove_node("b")
            g.add_edge(m2, "c", 5.0)
    meddled = []
    m.arm(meddle)
    m2.arm(meddle)
    result = calls[read]()
    m.arm(None), m2.arm(None)
    assert meddled                      # the read did compare the names
    after = (g.nodes, g.edges)
    check_invariants(g)
    states = [before, after]
    if read == "getitem":
        # The lookup compares m2 with m first: the change is made before the
        # successors are read.
        assert result == {"a": {"weight": 3.0}, "c": {"weight": 5.0}}
    else:
        check_invariants(result)
        expected = []
        for nodes, edges in states:
            keep = set(nodes) if read == "reverse" else {m2, "a", "b"} & set(nodes)
            kept = [(u, v, w) for u, v, w in edges if u in keep and v in keep]
            if read == "reverse":       # by new source in node order, stable within one
                kept = sorted(((v, u, w) for u, v, w in kept), key=lambda e: nodes.index(e[0]))
            expected.append(([n for n in nodes if n in keep], kept))
        assert (result.nodes, result.edges) in expected


# --- other threads ------------------------------------------------------------------------

def test_readers_see_whole_graphs_while_another_thread_edits():
    g = DiGraph([(i, i + 1, float(i)) for i in range(50)])
    stop = threading.Event()
    problems = []

    def edit():
        k = 0
        while not stop.is_set() and k < 2000:
            g.add_edge(1000 + k, k % 50, 0.5)
            if k % 3 == 0:
                g.remove_node(1000 + k)
            k += 1

    def read():
        for _ in range(200):
            r, s = g.reverse(), g.subgraph(range(0, 2000, 2))
            for h in (r, s):
                check_invariants(h)
            if any(r.edge(v, u).weight != w for u, v, w in r.reverse().edges):
                problems.append("reverse lost a weight")
            adj = g[0]
            if adj.get(1) != {"weight": 0.0}:
                problems.append(f"g[0] is {dict(adj)}")
            names = list(g)
            if len(names) != len(set(names)):
                problems.append("a name twice")

    editor = threading.Thread(target=edit)
    readers = [threading.Thread(target=read) for _ in range(2)]
    editor.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    editor.join()
    assert problems == []
    check_invariants(g)
