// The words DiGraph shares with NetworkX's DiGraph: the callable node and
// edge lists, add_nodes_from, add_weighted_edges_from, reverse, subgraph,
// is_directed and is_multigraph, iteration and g[name], and the refusal
// of a NetworkX graph as DiGraph's argument.
//
// The ones that only combine DiGraph's own methods are written in Python,
// run once when the module is executed (vocabulary_source): each of the
// calls they make takes the graph's locks itself, so they follow the
// locking design as any caller does, and reverse and subgraph read a
// copy() (one consistent state of the graph) rather than the graph twice.
#include "di_graph_internal.h"

#include <initializer_list>

#include "capi/owned_ref.h"

namespace varkel {

namespace {

// Turns a block of Python source into a dictionary of functions and classes, and routes DiGraph's
// methods to them. vocabulary_init has to succeed first, since it fills the module state from
// which the other functions fetch their helpers by name. The method wrappers at the end share
// call_vocabulary, which puts the graph before the caller's arguments. as_list_type and
// refuse_networkx_graph use the same dictionary, one to wrap a plain list and one to vet a
// constructor argument. Because helpers are found by string at call time, a name changed in the
// source must be changed in the C++ calls too.
const char vocabulary_source[] = R"py(
class NodeList(list):
    """The node names of a DiGraph in the order the nodes were added: a new
    list each time graph.nodes is read (a copy, not a view).  It may be
    called as NetworkX's node view is: nodes() is the list itself,
    nodes(data=True) pairs each name with an empty dict (a DiGraph's nodes
    have no attributes), nodes(data=key) with `default`.  `n in nodes`
    scans the list; `n in graph` looks the name up."""

    __slots__ = ()

    def __call__(self, data=False, default=None):
        if data is False:
            return self
        if data is True:
            return [(n, {}) for n in self]
        return [(n, default) for n in self]


class EdgeList(list):
    """The (u, v, weight) edges of a DiGraph, by source node in node order,
    then each source's edges in the order they were added: a new list each
    time graph.edges is read (a copy, not a view).  Called as NetworkX's
    edge view is: edges() gives (u, v) pairs, edges(data=True)
    (u, v, {"weight": w}), edges(data="weight") (u, v, w), edges(data=key)
    for any other key (u, v, default).  (u, v) in edges asks whether the
    edge u -> v is in the list."""

    __slots__ = ()

    def __call__(self, nbunch=None, data=False, default=None):
        if nbunch is not None:
            raise TypeError("DiGraph.edges() takes no nbunch: use graph.subgraph(nodes).edges, "
                            "or graph.successors(node)")
        if data is False:
            return [(u, v) for u, v, _ in self]
        if data is True:
            return [(u, v, {"weight": w}) for u, v, w in self]
        if data == "weight":
            return [(u, v, w) for u, v, w in self]
        return [(u, v, default) for u, v, _ in self]

    def __contains__(self, edge):
        if type(edge) is tuple and len(edge) == 2:
            a, b = edge
            return any((u is a or u == a) and (v is b or v == b) for u, v, _ in self)
        return list.__contains__(self, edge)


def _empty_like(graph):
    # A new empty graph of the graph's type, with a shallow copy of a
    # subclass's attributes, as copy() makes it.
    cls = type(graph)
    out = cls.__new__(cls)
    attrs = getattr(graph, "__dict__", None)
    if attrs:
        out.__dict__.update(attrs)
    return out


def add_nodes_from(graph, nodes, /):
    for item in nodes:
        if type(item) in (tuple, list) and len(item) == 2 and isinstance(item[1], dict):
            name, attrs = item
            if attrs:
                raise TypeError(f"DiGraph nodes have no attributes: add_nodes_from() got "
                                f"{attrs!r} for node {name!r}")
            item = name
        graph.add_node(item)


def add_weighted_edges_from(graph, edges, /, weight="weight"):
    if type(weight) is not str or weight != "weight":
        raise ValueError(f"DiGraph edges have one weight, named 'weight': "
                         f"add_weighted_edges_from() cannot store it as {weight!r}")
    rows = []
    for row in edges:
        if isinstance(row, (str, bytes, dict)):
            raise TypeError(f"add_weighted_edges_from() takes (u, v, weight) triples, "
                            f"not {type(row).__name__}")
        row = tuple(row)
        if len(row) != 3:
            raise ValueError(f"add_weighted_edges_from() takes (u, v, weight) triples, "
                             f"not {len(row)} items: {row!r}")
        rows.append(row)
    graph.add_edges_from(rows)


def reverse(graph, /, copy=True):
    if not copy:
        raise TypeError("DiGraph.reverse(copy=False) is not supported: DiGraph has no "
                        "views; reverse() returns a new graph")
    state = graph.copy()
    out = _empty_like(graph)
    add_nodes_from(out, state.nodes)
    out.add_edges_from([(v, u, w) for u, v, w in state.edges])
    return out


def subgraph(graph, nodes, /):
    state = graph.copy()
    try:
        single = nodes in state
    except TypeError:
        single = False
    keep = set()
    if single:
        keep.add(nodes)
    else:
        for n in nodes:
            if n in state:
                keep.add(n)
    out = _empty_like(graph)
    add_nodes_from(out, [n for n in state.nodes if n in keep])
    out.add_edges_from([(u, v, w) for u, v, w in state.edges if u in keep and v in keep])
    return out


def networkx_refusal(graph):
    # A message when `graph` is a NetworkX graph, else None.
    module = getattr(type(graph), "__module__", None)
    from_networkx = isinstance(module, str) and module.split(".")[0] == "networkx"
    if not from_networkx and not (hasattr(graph, "adj") and hasattr(graph, "is_directed")):
        return None
    return (f"DiGraph() takes an iterable of edges, not a NetworkX "
            f"{type(graph).__name__}: use varkel.from_networkx(G)")
)py";

// The vocabulary's `name`: a new reference, or null with an exception set.
PyObject *
helper(PyObject *vocabulary, const char *name)
{
    PyObject *f = nullptr;
    // The lookup gives 1 when found, 0 when missing and -1 on error. Only 0 leaves no exception
    // set, so only that case raises one here; f is null in both failing cases.
    if (PyDict_GetItemStringRef(vocabulary, name, &f) == 0) {
        PyErr_Format(PyExc_SystemError, "varkel.di_graph lost its helper %s", name);
    }
    return f;
}

// The module's Python half, kept in its state.
PyObject *
vocabulary_of(PyObject *graph)
{
    ModuleState *st = state_of_graph(graph);
    // The reference is borrowed: the module state owns the dictionary, and callers must not
    // release it.
    return st == nullptr ? nullptr : st->vocabulary;
}

// Calls the vocabulary's function `name` with the graph first, then the
// method's own arguments.
PyObject *
call_vocabulary(PyObject *self, const char *name, PyObject *args, PyObject *kwds)
{
    PyObject *vocabulary = vocabulary_of(self);
    if (vocabulary == nullptr) {
        return nullptr;
    }
    capi::OwnedRef f(helper(vocabulary, name));
    if (!f) {
        return nullptr;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    // One place more than the caller passed: for g.subgraph(names), args holds 1 item and full
    // holds 2, the graph and names.
    capi::OwnedRef full(PyTuple_New(count + 1));
    if (!full) {
        return nullptr;
    }
    // PyTuple_SET_ITEM takes over a reference, while self and the items of args are only borrowed,
    // hence a new reference for each.
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < count; i++) {
        PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    // Keywords pass through unchanged, and kwds may be null. The Python function's own signature
    // checks the arguments, so reverse(copy=False) reaches its copy parameter without any parsing
    // here.
    return PyObject_Call(f.get(), full.get(), kwds);
}

}  // namespace

// Returns 0, or -1 with an exception set. The state is written only as the last step, so a failure
// on the way leaves st->vocabulary as it was.
int
vocabulary_init(PyObject *module, ModuleState *st)
{
    capi::OwnedRef globals(PyDict_New());
    capi::OwnedRef module_name(PyModule_GetNameObject(module));
    if (!globals || !module_name ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(globals.get(), "__name__", module_name.get()) < 0) {
        return -1;
    }
    // One dictionary serves as both globals and locals, so that the functions can find each other
    // when called later, as reverse finds _empty_like. The result object only tells success from
    // failure.
    capi::OwnedRef done(
        PyRun_String(vocabulary_source, Py_file_input, globals.get(), globals.get()));
    if (!done) {
        return -1;
    }
    // These two classes also become attributes of the module. They take their __module__ from the
    // __name__ set above, so that name leads back to where they can be found.
    for (const char *type_name : {"NodeList", "EdgeList"}) {
        capi::OwnedRef type(helper(globals.get(), type_name));
        if (!type || PyModule_AddObjectRef(module, type_name, type.get()) < 0) {
            return -1;
        }
    }
    // Ownership moves from the local holder to the module state, which keeps the dictionary alive
    // after this function returns.
    st->vocabulary = globals.release();
    return 0;
}

// `list` (taken over; null passes a failure on) as a NodeList or EdgeList.
PyObject *
as_list_type(PyObject *self, PyObject *list, const char *type_name)
{
    // Owning the list from the start releases it on every return path, including the failing ones.
    capi::OwnedRef owned(list);
    // For a null list the vocabulary is not even fetched, so the exception set by whoever failed
    // to build the list stays in place.
    PyObject *vocabulary = list == nullptr ? nullptr : vocabulary_of(self);
    if (vocabulary == nullptr) {
        return nullptr;
    }
    capi::OwnedRef type(helper(vocabulary, type_name));
    // Calling the class copies the items into a new list object, and the plain list is then
    // dropped with owned.
    return type ? PyObject_CallOneArg(type.get(), list) : nullptr;
}

// Returns 0 when the argument may be read as edges, or -1 with an exception set. DiGraph and its
// subclasses are turned away first. The Python check then refuses a type whose module starts with
// networkx, such as networkx.classes.digraph, and also an object having both adj and is_directed,
// which catches a subclass defined in another module.
int
refuse_networkx_graph(PyObject *self, PyObject *arg)
{
    ModuleState *st = state_of_graph(self);
    if (st == nullptr) {
        return -1;
    }
    // Iterating a DiGraph gives its names, which would be taken as rows.
    if (PyObject_TypeCheck(arg, st->graph_type)) {
        PyErr_Format(PyExc_TypeError,
                     "DiGraph() takes an iterable of edges, not a %.200s: use graph.copy()",
                     Py_TYPE(arg)->tp_name);
        return -1;
    }
    PyObject *vocabulary = st->vocabulary;
    capi::OwnedRef f(helper(vocabulary, "networkx_refusal"));
    if (!f) {
        return -1;
    }
    // Three outcomes: null means that the check itself raised, None lets the argument pass, and a
    // string is the text for the TypeError.
    capi::OwnedRef message(PyObject_CallOneArg(f.get(), arg));
    if (!message) {
        return -1;
    }
    if (message.get() == Py_None) {
        return 0;
    }
    PyErr_SetObject(PyExc_TypeError, message.get());
    return -1;
}

// Nodes go in one at a time, so an error part way leaves the earlier ones in the graph. A pair
// ending in a dict is unpacked: ("a", {}) adds "a" and ("a", {"x": 1}) raises TypeError, while
// ("a", "b") is itself a node name.
PyObject *
DiGraph_add_nodes_from(PyObject *self, PyObject *args, PyObject *kwds)
{
    return call_vocabulary(self, "add_nodes_from", args, kwds);
}

// The shape of all rows is checked before the single add_edges_from call, so a malformed third row
// leaves the graph untouched. Strings are refused because "abc" would otherwise pass as the edge a
// -> b with weight c.
PyObject *
DiGraph_add_weighted_edges_from(PyObject *self, PyObject *args, PyObject *kwds)
{
    return call_vocabulary(self, "add_weighted_edges_from", args, kwds);
}

// Nodes are added before edges, which keeps their order and also keeps nodes without edges; a -> b
// with weight 2 then becomes b -> a with weight 2. A subclass gets a shallow copy of its
// attributes, without its __init__ being run.
PyObject *
DiGraph_reverse(PyObject *self, PyObject *args, PyObject *kwds)
{
    return call_vocabulary(self, "reverse", args, kwds);
}

// The argument is first tried as a single node, and a TypeError from an unhashable one such as a
// list means a collection. So "ab" selects the node "ab" if there is one, else the nodes "a" and
// "b". Unknown names are skipped, and an edge stays only when both ends do.
PyObject *
DiGraph_subgraph(PyObject *self, PyObject *args, PyObject *kwds)
{
    return call_vocabulary(self, "subgraph", args, kwds);
}

}  // namespace varkel
