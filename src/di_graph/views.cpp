// DiNode and DiEdge: views that hold their graph and slots, and read the
// node or edge afresh, under the graph's lock, each time they are asked.
#include "di_graph_internal.h"

#include <cstdint>

namespace varkel {

// Builds the Python objects that stand for one node or one edge, and answers their attribute and
// repr calls. A view stores slot numbers and no record pointer, so a read goes through a fresh
// lookup, by viewed_node and viewed_edge where a missing record must raise RuntimeError. Readers
// that need a name hold a MapLock, while those that copy out a number use a plain critical section
// on the graph. Results leave the locked part in local variables, and strings and number objects
// are built from them afterwards. The tables at the end bind these functions to the two types.
PyObject *
new_node_view(PyObject *graph, std::int64_t slot)
{
    ModuleState *st = state_of_graph(graph);
    if (st == nullptr) {
        return nullptr;
    }
    DiNodeObject *view = PyObject_GC_New(DiNodeObject, st->node_type);
    if (view == nullptr) {
        return nullptr;
    }
    view->graph = Py_NewRef(graph);
    view->slot = slot;
    // Tracking comes last because PyObject_GC_New does not clear the fields, and a collection may
    // traverse a tracked object at once. Tracked earlier, the view would have the collector follow
    // an unset graph pointer.
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject *>(view);
}

// The pair of slots is the edge's whole identity here: a view made for 3 -> 7 reads whichever edge
// joins those slots at the time of the read, also one added after the first was removed. The pair
// is not checked on creation.
PyObject *
new_edge_view(PyObject *graph, std::int64_t src, std::int64_t dst)
{
    ModuleState *st = state_of_graph(graph);
    if (st == nullptr) {
        return nullptr;
    }
    DiEdgeObject *view = PyObject_GC_New(DiEdgeObject, st->edge_type);
    if (view == nullptr) {
        return nullptr;
    }
    view->graph = Py_NewRef(graph);
    view->src = src;
    view->dst = dst;
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject *>(view);
}

namespace {

DiNodeObject *
as_node_view(PyObject *op)
{
    return reinterpret_cast<DiNodeObject *>(op);
}

DiEdgeObject *
as_edge_view(PyObject *op)
{
    return reinterpret_cast<DiEdgeObject *>(op);
}

int
DiNode_traverse(PyObject *op, visitproc visit, void *arg)
{
    // Instances of a heap type own a reference to it, so the collector has to see the type as well
    // as the graph.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_node_view(op)->graph);
    return 0;
}

int
DiEdge_traverse(PyObject *op, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_edge_view(op)->graph);
    return 0;
}

// A view needs no tp_clear: its only reference is to its graph, so every
// cycle through a view also runs through a graph, whose clear breaks it.
void
DiNode_dealloc(PyObject *op)
{
    // The type is fetched first because tp_free releases the memory it is read from, and its
    // reference is dropped last because tp_free is called through it.
    PyTypeObject *tp = Py_TYPE(op);
    // Untracking precedes the clearing, so no collection can traverse a view that is being taken
    // apart.
    PyObject_GC_UnTrack(op);
    Py_CLEAR(as_node_view(op)->graph);
    tp->tp_free(op);
    Py_DECREF(tp);
}

void
DiEdge_dealloc(PyObject *op)
{
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(as_edge_view(op)->graph);
    tp->tp_free(op);
    Py_DECREF(tp);
}

// The result points at the store's own record and is to be used only under the graph's lock, which
// the callers take first. Null means that RuntimeError is already set, so a caller just returns
// null.
NodeRecord *
viewed_node(PyObject *op)
{
    DiNodeObject *view = as_node_view(op);
    NodeRecord *node = live_node(graph_store(view->graph), view->slot);
    if (node == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "DiNode refers to a removed node (slot %lld)",
                     static_cast<long long>(view->slot));
    }
    return node;
}

EdgeData *
viewed_edge(PyObject *op)
{
    DiEdgeObject *view = as_edge_view(op);
    EdgeData *e = edge_between(graph_store(view->graph), view->src, view->dst);
    if (e == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "DiEdge refers to a removed edge (slot %lld -> slot %lld)",
                     static_cast<long long>(view->src), static_cast<long long>(view->dst));
    }
    return e;
}

PyObject *
DiNode_get_name(PyObject *op, void *)
{
    PyObject *graph = as_node_view(op)->graph;
    PyObject *r = nullptr;
    MapLock lock;
    map_lock_begin(&lock, graph);
    // The check runs before the name is asked for, so a removed node gives the RuntimeError from
    // viewed_node, and r stays null to pass it on.
    if (viewed_node(op) != nullptr) {
        r = name_of_slot(graph, as_node_view(op)->slot);
    }
    map_lock_end(&lock);
    return r;
}

PyObject *
DiNode_get_slot(PyObject *op, void *)
{
    // No lock or lookup is needed, since the slot is fixed when the view is made and belongs to
    // the view, not to the store.
    return PyLong_FromLongLong(as_node_view(op)->slot);
}

PyObject *
DiNode_get_degree(PyObject *op, void *closure)
{
    bool in = closure != nullptr;
    // -1 marks a failed lookup, for which viewed_node has set the exception. A node without edges
    // gives 0, which passes the test below and is returned as a Python int.
    long long degree = -1;
    Py_BEGIN_CRITICAL_SECTION(as_node_view(op)->graph);
    NodeRecord *node = viewed_node(op);
    if (node != nullptr) {
        degree = in ? node->data.in_degree : node->data.out_degree;
    }
    Py_END_CRITICAL_SECTION();
    return degree < 0 ? nullptr : PyLong_FromLongLong(degree);
}

PyObject *
DiNode_repr(PyObject *op)
{
    DiNodeObject *view = as_node_view(op);
    PyObject *name = nullptr;
    bool removed;
    MapLock lock;
    map_lock_begin(&lock, view->graph);
    // live_node is used directly, not viewed_node, because a repr of a removed node should give
    // text and leave no exception set.
    removed = live_node(graph_store(view->graph), view->slot) == nullptr;
    if (!removed) {
        name = name_of_slot(view->graph, view->slot);
    }
    map_lock_end(&lock);
    if (removed) {
        return PyUnicode_FromFormat("<DiNode slot %lld (removed)>",
                                    static_cast<long long>(view->slot));
    }
    if (name == nullptr) {
        return nullptr;
    }
    // %R may run Python code for the name's repr, so it comes after the lock is released, with the
    // name kept alive by our own reference.
    PyObject *repr = PyUnicode_FromFormat("<DiNode %R slot %lld>", name,
                                          static_cast<long long>(view->slot));
    Py_DECREF(name);
    return repr;
}

// source and target: the name of the edge's source or target node.
PyObject *
DiEdge_get_end(PyObject *op, void *closure)
{
    DiEdgeObject *view = as_edge_view(op);
    // For an edge 3 -> 7, a null closure picks 3 and the marker picks 7. The name is given only
    // while the edge exists, even if the node itself is still there.
    std::int64_t slot = closure != nullptr ? view->dst : view->src;
    PyObject *r = nullptr;
    MapLock lock;
    map_lock_begin(&lock, view->graph);
    if (viewed_edge(op) != nullptr) {
        r = name_of_slot(view->graph, slot);
    }
    map_lock_end(&lock);
    return r;
}

PyObject *
DiEdge_get_weight(PyObject *op, void *)
{
    // A separate flag is needed because a weight may be any double, so no value such as -1.0 could
    // mark failure as it does for degrees.
    bool found;
    double weight = 0.0;
    Py_BEGIN_CRITICAL_SECTION(as_edge_view(op)->graph);
    EdgeData *e = viewed_edge(op);
    found = e != nullptr;
    if (found) {
        weight = e->weight;
    }
    Py_END_CRITICAL_SECTION();
    return found ? PyFloat_FromDouble(weight) : nullptr;
}

PyObject *
DiEdge_repr(PyObject *op)
{
    DiEdgeObject *view = as_edge_view(op);
    PyObject *u = nullptr;
    PyObject *v = nullptr;
    PyObject *weight = nullptr;
    PyObject *repr = nullptr;
    bool removed;
    double w = 0.0;
    MapLock lock;
    map_lock_begin(&lock, view->graph);
    // Both names, then the edge: finding the names may suspend the section.
    u = name_of_slot(view->graph, view->src);
    if (u != nullptr) {
        v = name_of_slot(view->graph, view->dst);
    }
    // The weight is copied right after this lookup, with no suspending call in between, so the
    // record pointer cannot go stale.
    EdgeData *e = edge_between(graph_store(view->graph), view->src, view->dst);
    removed = e == nullptr;
    if (!removed) {
        w = e->weight;
    }
    map_lock_end(&lock);
    if (removed) {
        // A name lookup may have failed for a slot that is gone. The removed text replaces that
        // error, so the exception must not stay set beside a valid result.
        PyErr_Clear();
        Py_CLEAR(u);
        Py_CLEAR(v);
    }
    if (removed) {
        return PyUnicode_FromFormat("<DiEdge slot %lld -> slot %lld (removed)>",
                                    static_cast<long long>(view->src),
                                    static_cast<long long>(view->dst));
    }
    // v is looked up only once u is found, so testing v covers both. If a name failed while the
    // edge exists, its exception is still set and the null repr reports it.
    if (v != nullptr && (weight = PyFloat_FromDouble(w)) != nullptr) {
        repr = PyUnicode_FromFormat("<DiEdge %R -> %R weight=%R>", u, v, weight);
    }
    Py_XDECREF(weight);
    Py_XDECREF(v);
    Py_XDECREF(u);
    return repr;
}

// Non-null closures select in_degree and target.
char in_marker;

// The null setters make the attributes read-only. The last field is the closure that the shared
// getter receives, and the all-null entry ends the table.
PyGetSetDef DiNode_getset[] = {
    {"name", DiNode_get_name, nullptr, PyDoc_STR("The node's name."), nullptr},
    {"slot", DiNode_get_slot, nullptr,
     PyDoc_STR("The node's slot; readable after the node is removed."), nullptr},
    {"in_degree", DiNode_get_degree, nullptr, PyDoc_STR("The number of edges into the node."),
     &in_marker},
    {"out_degree", DiNode_get_degree, nullptr, PyDoc_STR("The number of edges out of the node."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef DiEdge_getset[] = {
    {"source", DiEdge_get_end, nullptr, PyDoc_STR("The name of the edge's source node."), nullptr},
    {"target", DiEdge_get_end, nullptr, PyDoc_STR("The name of the edge's target node."),
     &in_marker},
    {"weight", DiEdge_get_weight, nullptr, PyDoc_STR("The edge's weight."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot DiNode_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
                    "A view of one node of a DiGraph, made by DiGraph.node().  Reading its\n"
                    "name or degrees raises RuntimeError once the node has been removed."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(DiNode_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DiNode_traverse)},
    {Py_tp_repr, reinterpret_cast<void *>(DiNode_repr)},
    {Py_tp_getset, DiNode_getset},
    {0, nullptr},
};

PyType_Slot DiEdge_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
                    "A view of one edge of a DiGraph, made by DiGraph.edge().  It follows\n"
                    "the edge between its two nodes; reading it raises RuntimeError when\n"
                    "there is no such edge any more."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(DiEdge_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DiEdge_traverse)},
    {Py_tp_repr, reinterpret_cast<void *>(DiEdge_repr)},
    {Py_tp_getset, DiEdge_getset},
    {0, nullptr},
};

// Python code cannot call these types to make an instance, so views come from the two functions
// above, which fill in graph; the readers rely on that and do not test it for null.
constexpr unsigned int view_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                    Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace

PyType_Spec DiNode_spec = {
    "varkel.di_graph.DiNode", static_cast<int>(sizeof(DiNodeObject)), 0, view_flags, DiNode_slots,
};

PyType_Spec DiEdge_spec = {
    "varkel.di_graph.DiEdge", static_cast<int>(sizeof(DiEdgeObject)), 0, view_flags, DiEdge_slots,
};

}  // namespace varkel
