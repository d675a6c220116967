// The DiGraph type: making, clearing and freeing a graph, its repr and
// length, and the tables of its slots, methods and attributes.  The methods
// that need the graph's lock held are named `..._lock_held` and reach the
// tables through capi::with_lock, or through with_map_lock when they change
// the node map or read names.
#include "di_graph_internal.h"

#include <cstddef>

#include "capi/with_lock.h"

namespace varkel {

namespace {

// The interpreter's allocator, so that tracemalloc follows the records.
const StoreMemory python_memory = {PyMem_Malloc, PyMem_Calloc, PyMem_Realloc, PyMem_Free};

// A new core with an empty store and no remembered names, or null when
// memory is exhausted (no exception set).
GraphCore *
core_new()
{
    // Zero-filled memory is part of the setup: names_capacity and indexed_size start at 0, so
    // DiGraph_traverse() finds no names to visit in a new core, and names_stale starts false.
    GraphCore *c = static_cast<GraphCore *>(PyMem_Calloc(1, sizeof(GraphCore)));
    if (c == nullptr) {
        return nullptr;
    }
    // A store that failed to start is not passed to store_destroy(); only the block around it is
    // freed here.
    if (!store_init(&c->store, python_memory)) {
        PyMem_Free(c);
        return nullptr;
    }
    // Overwrites the zero left by the allocation with the present value, so that the core starts
    // out level with foreign_map_edits().
    c->names_edits = foreign_map_edits();
    return c;
}

// Frees a core whose names have been released (null is accepted).
void
core_free(GraphCore *c)
{
    if (c == nullptr) {
        return;
    }
    // The store lies inside the core's own block, so what it holds has to be released before that
    // block is.
    store_destroy(&c->store);
    PyMem_Free(c);
}

// Builds the graph in stages, each of which DiGraph_dealloc() can take apart: tp_alloc zero-fills
// the object, so core and node_map are null until they are set. A failure therefore only has to
// drop the one reference to g.
PyObject *
DiGraph_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // Arguments are left to __init__, so that subclasses may take their own.
    DiGraphObject *g = reinterpret_cast<DiGraphObject *>(type->tp_alloc(type, 0));
    if (g == nullptr) {
        return nullptr;
    }
    GraphCore *c = core_new();
    // core_new() sets no exception, so it is set here. Dropping g first runs DiGraph_dealloc()
    // with a null core, which is why that function tests for one.
    if (c == nullptr) {
        Py_DECREF(g);
        return PyErr_NoMemory();
    }
    // The object keeps a pointer to the data part inside the core, not to the core itself, because
    // word 0 of the layout is a GraphData pointer. Code that needs the enclosing records goes
    // through store_of() or graph_core().
    g->core = &c->store.data;
    g->node_map = PyDict_New();
    // The map has to be watched from the start, before a name can go into it. By now g owns both
    // the core and the map, so on failure the one Py_DECREF releases them together.
    if (g->node_map == nullptr || watch_map(reinterpret_cast<PyObject *>(g), g->node_map) < 0) {
        Py_DECREF(g);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(g);
}

// DiGraph(edges=None, /): the edges, when given, go in as add_edges_from()
// would add them.
int
DiGraph_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    // An empty keyword dict is let through, so a call such as DiGraph(**{}) works like DiGraph().
    // The check belongs here because DiGraph_new() ignores its arguments.
    if (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0) {
        PyErr_SetString(PyExc_TypeError, "DiGraph() takes no keyword arguments");
        return -1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count > 1) {
        PyErr_Format(PyExc_TypeError, "DiGraph() takes at most 1 argument (%zd given)", count);
        return -1;
    }
    // A borrowed reference, kept alive by the args tuple for the length of the call. Nothing is
    // emptied first, so calling __init__ a second time adds the new edges to those the graph
    // already has, and calling it with None or no argument changes nothing.
    PyObject *edges = count == 1 ? PyTuple_GET_ITEM(args, 0) : Py_None;
    if (edges == Py_None) {
        return 0;
    }
    // Comes before any edge is added, so a refused argument leaves the graph as it was.
    if (refuse_networkx_graph(op, edges) < 0) {
        return -1;
    }
    PyObject *r = with_map_lock<add_edges_from_lock_held>(op, edges);
    if (r == nullptr) {
        return -1;
    }
    // The result only tells success from failure; tp_init reports that as 0 or -1, so the object
    // is dropped.
    Py_DECREF(r);
    return 0;
}

// Reports the references the graph owns to the cycle collector. One left out here would keep
// cycles through it from being found, for instance a node name that refers back to its graph. It
// must run no Python code and change no reference counts.
int
DiGraph_traverse(PyObject *op, visitproc visit, void *arg)
{
    // Instances of a type made from a spec own a reference to that type, matched by the
    // Py_DECREF(tp) in DiGraph_dealloc().
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_graph(op)->node_map);
    // The collector can run while DiGraph_new() is still at work, since tp_alloc already tracks
    // the object; the core may then be null and both loops are skipped.
    const GraphCore *c = as_graph(op)->core != nullptr ? graph_core(op) : nullptr;
    // Goes over the whole capacity, not the number of nodes, as removed nodes leave gaps between
    // the slots in use. Py_VISIT passes over null entries.
    for (std::int64_t i = 0; c != nullptr && i < c->names_capacity; i++) {
        Py_VISIT(c->names[i]);
    }
    for (Py_ssize_t i = 0; c != nullptr && i < c->indexed_size; i++) {
        Py_VISIT(c->indexed_names[i]);
    }
    return 0;
}

// Breaks reference cycles for the collector by letting go of the map and the remembered names. The
// core stays, with its counts unchanged, because a finalizer may still ask a cleared graph for its
// length or repr, and those read core without a null check.
int
DiGraph_clear(PyObject *op)
{
    // The ranking code reads node_map as a dict or None, never null.
    DiGraphObject *g = as_graph(op);
    PyObject *map = g->node_map;
    if (map != nullptr && map != Py_None) {
        // The field is changed before the old map is released: freeing a dict can run finalizers
        // of its keys, and these must find None here, not a dict that is being freed. None is
        // immortal, so no reference is taken for it.
        g->node_map = Py_None;
        // The swap counts as a change like any other, so code that compares version or name_epoch
        // with an earlier value sees that its slots or names may no longer hold.
        g->version++;
        if (g->core != nullptr) {
            store_of(g->core)->name_epoch++;
        }
        Py_DECREF(map);
    }
    if (g->core != nullptr) {
        names_clear(graph_core(op));
        indexed_names_clear(graph_core(op));
    }
    return 0;
}

// The order matters. The object leaves the collector's list before anything is torn down, so that
// no traversal meets it half freed, and weak references are cleared while its fields are still
// whole. The type is read first and released last, since tp_free is reached through it.
void
DiGraph_dealloc(PyObject *op)
{
    DiGraphObject *g = as_graph(op);
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    PyObject_ClearWeakRefs(op);
    Py_CLEAR(g->node_map);
    // Null only when DiGraph_new() failed before it had a core. The names go first, because
    // core_free() frees the records without releasing any names.
    if (g->core != nullptr) {
        names_clear(graph_core(op));
        indexed_names_clear(graph_core(op));
        core_free(graph_core(op));
    }
    g->core = nullptr;
    tp->tp_free(op);
    Py_DECREF(tp);
}

// Gives, for example, "<DiGraph with 1 node and 2 edges>": the plural s is left out only for a
// count of exactly 1, so an empty graph has "0 nodes and 0 edges". A subclass shows its own name.
PyObject *
DiGraph_repr(PyObject *op)
{
    long long nodes;
    long long edges;
    // Both counts are read under one hold of the lock, so they belong to the same state of the
    // graph. The macros open and close a block, which is why the variables are declared before it;
    // the text is built after the lock is released.
    Py_BEGIN_CRITICAL_SECTION(op);
    nodes = as_graph(op)->core->num_nodes;
    edges = as_graph(op)->core->num_edges;
    Py_END_CRITICAL_SECTION();
    PyObject *type_name = PyType_GetName(Py_TYPE(op));
    if (type_name == nullptr) {
        return nullptr;
    }
    PyObject *repr = PyUnicode_FromFormat("<%U with %lld node%s and %lld edge%s>", type_name, nodes,
                                          nodes == 1 ? "" : "s", edges, edges == 1 ? "" : "s");
    Py_DECREF(type_name);
    return repr;
}

// Serves len(g). The type defines no truth slot, so this also decides bool(g): a graph without
// nodes is false, and "if g" does not test for None alone.
Py_ssize_t
length_lock_held(PyObject *op)
{
    return static_cast<Py_ssize_t>(as_graph(op)->core->num_nodes);
}

PyObject *
number_of_nodes_lock_held(PyObject *op, PyObject *)
{
    return PyLong_FromLongLong(as_graph(op)->core->num_nodes);
}

PyObject *
number_of_edges_lock_held(PyObject *op, PyObject *)
{
    return PyLong_FromLongLong(as_graph(op)->core->num_edges);
}

PyObject *
DiGraph_has_node(PyObject *op, PyObject *name)
{
    // has_node_lock_held() answers 1, 0 or -1 with an exception set. The `in` operator takes that
    // int as it is, while a method has to turn it into a bool object or null.
    int r = capi::with_lock<has_node_lock_held>(op, name);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// successors, predecessors, out_degree and in_degree: a function that
// takes a name and a direction (in: the in list), for one direction.
template <PyObject *(*f)(PyObject *, PyObject *, bool), bool in>
PyObject *
one_way_lock_held(PyObject *op, PyObject *name)
{
    // Both the function and the direction are template arguments, so each instance has the plain
    // two-argument form a METH_O table entry needs. For example, in_degree is degree_lock_held
    // with in = true, and successors is neighbors_lock_held with in = false.
    return f(op, name, in);
}

PyObject *
DiGraph_get_nodes(PyObject *op, void *)
{
    // The list is filled with the locks held and turned into a NodeList after they are released. A
    // null from a failed call is handed to as_list_type() unchecked, so that function has to
    // accept it.
    return as_list_type(op, with_map_lock<nodes_lock_held>(op, nullptr), "NodeList");
}

PyObject *
DiGraph_get_edges(PyObject *op, void *)
{
    // Works as DiGraph_get_nodes() does. Each read of the attribute builds the whole list again,
    // so a loop that needs it more than once should keep the result.
    return as_list_type(op, with_map_lock<edges_lock_held>(op, nullptr), "EdgeList");
}

// iter(g): the node names in node order, from a list of them made at once.
PyObject *
DiGraph_iter(PyObject *op)
{
    // The loop runs over a snapshot: nodes added or removed while iterating neither disturb the
    // iterator nor show up in it.
    PyObject *nodes = with_map_lock<nodes_lock_held>(op, nullptr);
    if (nodes == nullptr) {
        return nullptr;
    }
    PyObject *it = PyObject_GetIter(nodes);
    // The iterator holds its own reference to the list, so this one is dropped whether or not
    // making the iterator succeeded; `it` is null with an exception set if it did not.
    Py_DECREF(nodes);
    return it;
}

PyObject *
DiGraph_is_directed(PyObject *, PyObject *)
{
    // A constant of the type, as is the answer of is_multigraph below, so neither the graph nor
    // its lock is touched.
    Py_RETURN_TRUE;
}

PyObject *
DiGraph_is_multigraph(PyObject *, PyObject *)
{
    Py_RETURN_FALSE;
}

PyObject *
node_map_lock_held(PyObject *op, void *)
{
    // The reference is taken while the lock is held; otherwise another thread could swap the map
    // in DiGraph_set_node_map() and free it between the read and the increment. The caller gets
    // the dict itself, not a copy, so its edits reach the graph.
    return Py_NewRef(as_graph(op)->node_map);
}

// Replaces the map without comparing its contents with the graph. The lock is taken here and not
// by a wrapper, because the watch comes before the locked part and the release of the old map
// after it.
int
DiGraph_set_node_map(PyObject *op, PyObject *value, void *)
{
    // A setter is called with a null value for `del g._node_map`; the field must never become
    // null, so that is refused.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete _node_map");
        return -1;
    }
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "_node_map must be a dict or None, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    // Done before the swap, so that a failure leaves the old map in place.
    if (watch_map(op, value) < 0) {
        return -1;
    }
    // The names are read from the new map when next needed.
    PyObject *old;
    Py_BEGIN_CRITICAL_SECTION(op);
    DiGraphObject *g = as_graph(op);
    old = g->node_map;
    // The new reference is taken before the old one is dropped, so assigning the graph's present
    // map to itself is harmless.
    g->node_map = Py_NewRef(value);
    // An add_edge_by_name() that is under way compares version with the value it saw before its
    // lookups; after this bump it looks an absent name up again instead of inserting it directly.
    g->version++;
    store_of(g->core)->name_epoch++;
    graph_core(op)->names_stale = true;
    Py_END_CRITICAL_SECTION();
    // Released only after the lock: if this was the last reference, freeing the dict can run
    // finalizers of its keys, and these may call back into the graph.
    Py_DECREF(old);
    return 0;
}

// A method table entry for a METH_VARARGS | METH_KEYWORDS function.
PyCFunction
as_method(PyObject *(*f)(PyObject *, PyObject *, PyObject *))
{
    // The table has one function type for all entries, so a three-argument function must be cast;
    // going through void (*)(void) keeps compilers from warning about the mismatch. METH_KEYWORDS
    // in the entry makes the interpreter call it with three arguments again, so the two must stay
    // together.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// In each entry the flags must match the function's real parameters, since the casts hide a
// mismatch from the compiler. The docstrings begin with a signature line and "--", which CPython
// splits off as __text_signature__ for inspect and help(); changing that form loses the signature.
// The null entry ends the table.
PyMethodDef DiGraph_methods[] = {
    {"add_node", with_map_lock<add_node_lock_held>, METH_O,
     PyDoc_STR("add_node($self, name, /)\n--\n\n"
               "Add a node named `name` (any hashable object) in the next free slot.\n"
               "Does nothing when the graph has the node already.")},
    {"add_edge", as_method(add_edge_method), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("add_edge($self, u, v, weight=1.0)\n--\n\n"
               "Add the edge u -> v with the given weight (converted to a float),\n"
               "adding u and v first if they are not nodes yet.  An existing edge\n"
               "u -> v keeps its place and gets the new weight.")},
    {"add_edges_from", with_map_lock<add_edges_from_lock_held>, METH_O,
     PyDoc_STR("add_edges_from($self, edges, /)\n--\n\n"
               "Add every edge of the iterable `edges`, each a (u, v) or (u, v, weight)\n"
               "tuple or list, as add_edge() would.  On an error the edges before the\n"
               "failing item stay added.")},
    {"add_edges_from_arrays", as_method(add_edges_from_arrays_method), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("add_edges_from_arrays($self, sources, targets, weights=None)\n--\n\n"
               "Add the edge sources[k] -> targets[k] with weight weights[k] for every k,\n"
               "as add_edges_from() adds rows of Python ints: sources and targets are\n"
               "1-D arrays of ints of any width, signed or unsigned (NumPy arrays,\n"
               "pandas Series, array.array, memoryview; uint64 items beyond int64 are\n"
               "refused), weights of float32, float64 or int items (converted as\n"
               "float() converts them), or None for 1.0.  An object with __array__ but\n"
               "no buffer is read once through it.  The lengths must agree; they are\n"
               "checked before anything changes.\n"
               "On an error the edges before the failing one stay added.")},
    {"_add_indexed_edges", as_method(add_indexed_edges_method), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("_add_indexed_edges($self, names, sources, targets, weights=None, known=None)"
               "\n--\n\n"
               "Add the rows (names[sources[k]], names[targets[k]], weights[k]) as\n"
               "add_edges_from() adds them; each name is looked up once per call.\n"
               "`known` is accepted for older callers and ignored; returns None.")},
    {"add_nodes_from", as_method(DiGraph_add_nodes_from), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("add_nodes_from($self, nodes, /)\n--\n\n"
               "Add every name of the iterable `nodes` as add_node() would.  NetworkX's\n"
               "(name, attrs) pairs are taken with an empty attrs dict; other attributes\n"
               "raise TypeError (DiGraph nodes have none).  On an error the names before\n"
               "the failing item stay added.")},
    {"add_weighted_edges_from", as_method(DiGraph_add_weighted_edges_from),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("add_weighted_edges_from($self, edges, /, weight='weight')\n--\n\n"
               "Add every (u, v, w) triple of `edges` as add_edges_from() would; every\n"
               "item is checked to be a triple before anything is added.  `weight` may\n"
               "only be 'weight', the one weight a DiGraph edge has.")},
    {"reverse", as_method(DiGraph_reverse), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("reverse($self, /, copy=True)\n--\n\n"
               "A new graph of the same type with every edge reversed, its weight kept:\n"
               "the nodes keep their order.  DiGraph has no views: copy=False raises\n"
               "TypeError.")},
    {"subgraph", as_method(DiGraph_subgraph), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("subgraph($self, nodes, /)\n--\n\n"
               "A new graph (a copy, not a view as in NetworkX) of the given nodes, in\n"
               "the graph's node order, with the edges between them and their weights.\n"
               "Names that are not nodes are ignored; `nodes` may be a single node.")},
    {"is_directed", DiGraph_is_directed, METH_NOARGS,
     PyDoc_STR("is_directed($self, /)\n--\n\nTrue: every DiGraph is directed.")},
    {"is_multigraph", DiGraph_is_multigraph, METH_NOARGS,
     PyDoc_STR("is_multigraph($self, /)\n--\n\n"
               "False: a DiGraph has at most one edge u -> v.")},
    {"remove_node", with_map_lock<remove_node_lock_held>, METH_O,
     PyDoc_STR("remove_node($self, name, /)\n--\n\n"
               "Remove the node with its edges in both directions.  Its slot stays\n"
               "empty and is never reused.  KeyError if there is no such node.")},
    {"remove_edge", capi::with_lock<remove_edge_lock_held>, METH_VARARGS,
     PyDoc_STR("remove_edge($self, u, v, /)\n--\n\n"
               "Remove the edge u -> v.  KeyError if there is no such edge.")},
    {"number_of_nodes", capi::with_lock<number_of_nodes_lock_held>, METH_NOARGS,
     PyDoc_STR("number_of_nodes($self, /)\n--\n\nThe number of nodes (empty slots not counted).")},
    {"number_of_edges", capi::with_lock<number_of_edges_lock_held>, METH_NOARGS,
     PyDoc_STR("number_of_edges($self, /)\n--\n\nThe number of edges.")},
    {"has_node", DiGraph_has_node, METH_O,
     PyDoc_STR("has_node($self, name, /)\n--\n\nWhether the graph has a node named `name`.")},
    {"has_edge", capi::with_lock<has_edge_lock_held>, METH_VARARGS,
     PyDoc_STR("has_edge($self, u, v, /)\n--\n\nWhether the graph has the edge u -> v.")},
    {"node", capi::with_lock<node_lock_held>, METH_O,
     PyDoc_STR("node($self, name, /)\n--\n\n"
               "A DiNode view of the node named `name`.  KeyError if there is none.")},
    {"edge", capi::with_lock<edge_lock_held>, METH_VARARGS,
     PyDoc_STR("edge($self, u, v, /)\n--\n\n"
               "A DiEdge view of the edge u -> v.  KeyError if there is none.")},
    {"successors", with_map_lock<one_way_lock_held<neighbors_lock_held, false>>, METH_O,
     PyDoc_STR("successors($self, name, /)\n--\n\n"
               "A new list of the targets of the node's out-edges, newest edge first\n"
               "(the order of its out list).  KeyError if there is no such node.")},
    {"predecessors", with_map_lock<one_way_lock_held<neighbors_lock_held, true>>, METH_O,
     PyDoc_STR("predecessors($self, name, /)\n--\n\n"
               "A new list of the sources of the node's in-edges, newest edge first\n"
               "(the order of its in list).  KeyError if there is no such node.")},
    {"out_degree", capi::with_lock<one_way_lock_held<degree_lock_held, false>>, METH_O,
     PyDoc_STR("out_degree($self, name, /)\n--\n\n"
               "The number of edges out of the node.  KeyError if there is no such node.")},
    {"in_degree", capi::with_lock<one_way_lock_held<degree_lock_held, true>>, METH_O,
     PyDoc_STR("in_degree($self, name, /)\n--\n\n"
               "The number of edges into the node.  KeyError if there is no such node.")},
    {"copy", DiGraph_copy, METH_NOARGS,
     PyDoc_STR("copy($self, /)\n--\n\n"
               "A new graph of the same type with the same nodes, edges and weights, and\n"
               "a shallow copy of a subclass's attributes.  The nodes keep their order but\n"
               "take slots 0, 1, 2, ... (no empty slots); every edge list keeps its order,\n"
               "so run_pagerank() gives the copy exactly the scores of the original.")},
    {"__getstate__", DiGraph_getstate, METH_NOARGS,
     PyDoc_STR("__getstate__($self, /)\n--\n\nThe graph's state, for pickle and copy.")},
    {"__setstate__", DiGraph_setstate, METH_O,
     PyDoc_STR("__setstate__($self, state, /)\n--\n\n"
               "Fill a graph that has never had a node from a state made by __getstate__().")},
    {"__reduce__", DiGraph_reduce, METH_NOARGS,
     PyDoc_STR("__reduce__($self, /)\n--\n\nPickle support: any protocol.")},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes nodes and edges read-only, so assigning to them raises AttributeError. Only
// _node_map can be assigned.
PyGetSetDef DiGraph_getset[] = {
    {"nodes", DiGraph_get_nodes, nullptr,
     PyDoc_STR("A new NodeList (a list) of the node names, in the order the nodes were\n"
               "added.  Callable as NetworkX's G.nodes: nodes(data=True) gives\n"
               "(name, {}) pairs."),
     nullptr},
    {"edges", DiGraph_get_edges, nullptr,
     PyDoc_STR("A new EdgeList (a list) of (u, v, weight) tuples: by source node in the\n"
               "order the nodes were added, then each source's edges in the order they\n"
               "were added.  Callable as NetworkX's G.edges: edges() gives (u, v) pairs,\n"
               "edges(data=True) (u, v, {\"weight\": w}), edges(data=\"weight\") (u, v, w)."),
     nullptr},
    {"_node_map", capi::with_lock<node_map_lock_held>, DiGraph_set_node_map,
     PyDoc_STR("The graph's own dict from node name to slot (testing hook).  It may be\n"
               "replaced by another dict or None; operations check what they read\n"
               "from it and raise RuntimeError when it does not fit the graph."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython looks for this member name when it makes a type from a spec and takes the offset as the
// place of the weak reference list. Without it a DiGraph could not be weakly referenced, and the
// weakreflist field would go unused.
PyMemberDef DiGraph_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(DiGraphObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `in` and iteration have slots of their own, so `name in g` is a lookup and not a walk over the
// nodes. No comparison or hash slot is given, so graphs compare and hash by identity. The zero
// entry ends the table.
PyType_Slot DiGraph_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
                    "DiGraph(edges=None, /)\n--\n\n"
                    "A weighted directed graph.  Nodes are named by any hashable objects and\n"
                    "take slots 0, 1, 2, ... in the order they are added; a removed node's\n"
                    "slot stays empty.  Self-loops are allowed; there is at most one edge\n"
                    "u -> v, with a float weight.  With `edges`, the graph starts with them,\n"
                    "as add_edges_from(edges) adds them."))},
    {Py_tp_new, reinterpret_cast<void *>(DiGraph_new)},
    {Py_tp_init, reinterpret_cast<void *>(DiGraph_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(DiGraph_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DiGraph_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(DiGraph_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(DiGraph_repr)},
    {Py_sq_length, reinterpret_cast<void *>(capi::with_lock<length_lock_held>)},
    {Py_sq_contains, reinterpret_cast<void *>(capi::with_lock<has_node_lock_held>)},
    {Py_tp_iter, reinterpret_cast<void *>(DiGraph_iter)},
    {Py_mp_subscript, reinterpret_cast<void *>(with_map_lock<successor_map_lock_held>)},
    {Py_tp_methods, DiGraph_methods},
    {Py_tp_getset, DiGraph_getset},
    {Py_tp_members, DiGraph_members},
    {0, nullptr},
};

}  // namespace

// The part of the name after the last dot becomes __name__ and the rest __module__. The size is
// the whole object, 16 + 32 = 48 bytes in the default build. HAVE_GC requires the traverse slot
// and the untracking in DiGraph_dealloc(); BASETYPE allows subclasses, and IMMUTABLETYPE stops
// attributes being set on the type itself.
PyType_Spec DiGraph_spec = {
    "varkel.di_graph.DiGraph",
    static_cast<int>(sizeof(DiGraphObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    DiGraph_slots,
};

}  // namespace varkel
