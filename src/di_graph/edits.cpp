// DiGraph's changes by name: add_node, add_edge, remove_node and
// remove_edge, and the edge addition that add_edges_from and
// add_edges_from_arrays share.
#include "di_graph_internal.h"

#include <cstdint>

namespace varkel {

namespace {

// Starts a change that adds an edge: the change is begun, a record put in
// hand (so that a new edge between known nodes cannot fail halfway), and
// the node map taken.  A new reference to the map, or null with an
// exception set and the change ended.
PyObject *
begin_edge_change(PyObject *graph, Change *change)
{
    if (change_begin(graph, change) < 0) {
        return nullptr;
    }
    if (!store_reserve_edge(graph_store(graph))) {
        PyErr_NoMemory();
        change_end(change);
        return nullptr;
    }
    PyObject *map = node_map_ref(graph);
    if (map == nullptr) {
        change_end(change);
    }
    return map;
}

// Adds the edge src -> dst of a change begun by begin_edge_change(), once
// no more Python code runs: both slots are checked to be live nodes still.
// 0, or -1 with an exception set.
int
finish_edge(PyObject *graph, std::int64_t src, std::int64_t dst, double weight)
{
    const GraphStore *s = graph_store(graph);
    if (live_node(s, src) == nullptr || live_node(s, dst) == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph changed while an edge was being added to it");
        return -1;
    }
    return add_edge_by_slots(graph, src, dst, weight);
}

}  // namespace

// add_edge for names; the shared core of add_edge, add_edges_from and
// add_edges_from_arrays.  On success the edge's slots go to ends[0] and
// ends[1] when ends is given; they hold until Python code runs again.
int
add_edge_by_name(PyObject *graph, PyObject *u, PyObject *v, double weight, std::int64_t *ends)
{
    DiGraphObject *g = as_graph(graph);
    GraphStore *s = store_of(g->core);
    PyObject *map = nullptr;
    std::int64_t src = -1;
    std::int64_t dst = -1;
    std::uint64_t version;
    bool added_u = false;
    int found_u;
    int found_v;
    Change change;

    map = begin_edge_change(graph, &change);
    if (map == nullptr) {
        return -1;
    }
    // Both names are looked up before either is added, so that a name that
    // cannot be hashed or compared leaves the graph as it was.
    version = g->version;
    found_u = lookup_slot(graph, map, u, &src);
    if (found_u < 0) {
        goto error;
    }
    // In a large graph each record touched below is a cache miss; start
    // loading them while the other name is looked up.  (A prefetch is only
    // a hint: it reads nothing and cannot fault.)
    if (found_u > 0) {
        __builtin_prefetch(s->nodes.begin + src);
    }
    found_v = lookup_slot(graph, map, v, &dst);
    if (found_v < 0) {
        goto error;
    }
    // An absent name can go straight in while nothing has changed the graph
    // since the lookups.  Otherwise, and in particular when u has just been
    // added and v may equal it, v is looked up again.
    if (found_u == 0) {
        src = g->version == version ? insert_node(graph, map, u, &added_u)
                                    : resolve_or_add(graph, map, u, &added_u);
        if (src < 0) {
            goto error;
        }
    }
    if (found_v == 0) {
        dst = g->version == version ? insert_node(graph, map, v) : resolve_or_add(graph, map, v);
        if (dst < 0) {
            goto error;
        }
    }
    __builtin_prefetch(s->nodes.begin + dst);
    __builtin_prefetch(s->index + (edge_hash(src, dst) & s->index_mask));
    if (finish_edge(graph, src, dst, weight) < 0) {
        goto error;
    }
    Py_DECREF(map);
    change_end(&change);
    if (ends != nullptr) {
        ends[0] = src;
        ends[1] = dst;
    }
    return 0;

error:
    if (added_u) {
        undo_insert(graph, map, u, src);
    }
    Py_XDECREF(map);
    change_end(&change);
    return -1;
}

PyObject *
add_node_lock_held(PyObject *self, PyObject *name)
{
    Change change;
    if (change_begin(self, &change) < 0) {
        return nullptr;
    }
    std::int64_t slot = -1;
    PyObject *map = node_map_ref(self);
    if (map != nullptr) {
        slot = resolve_or_add(self, map, name);
        Py_DECREF(map);
    }
    change_end(&change);
    if (slot < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

namespace {

// `weight_obj` is null when the call gave no weight.
PyObject *
add_edge_lock_held(PyObject *self, PyObject *u, PyObject *v, PyObject *weight_obj)
{
    double weight = 1.0;
    if (weight_obj != nullptr && convert_weight(weight_obj, &weight) < 0) {
        return nullptr;
    }
    if (add_edge_by_name(self, u, v, weight) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// The arguments are parsed before the graph's lock is taken: matching a
// keyword can run a str subclass's __eq__.
PyObject *
add_edge_method(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"u", "v", "weight", nullptr};
    PyObject *u;
    PyObject *v;
    PyObject *weight_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:add_edge", kwlist, &u, &v, &weight_obj)) {
        return nullptr;
    }
    return with_map_lock<add_edge_lock_held>(self, u, v, weight_obj);
}

// add_edge_by_name() for a row whose one end is the remembered live node
// `known` (the source when known_is_src) and whose other end is `name`, not
// remembered: only that name is looked up, and added when absent.  On
// success ends[] holds the edge's slots.
int
add_edge_one_known(PyObject *graph, std::int64_t known, bool known_is_src, PyObject *name,
                   double weight, std::int64_t ends[2])
{
    PyObject *map = nullptr;
    std::int64_t other = -1;
    bool created = false;
    Change change;

    map = begin_edge_change(graph, &change);
    if (map == nullptr) {
        return -1;
    }
    other = resolve_or_add(graph, map, name, &created);
    if (other < 0) {
        goto error;
    }
    ends[known_is_src ? 0 : 1] = known;
    ends[known_is_src ? 1 : 0] = other;
    if (finish_edge(graph, ends[0], ends[1], weight) < 0) {
        goto error;
    }
    Py_DECREF(map);
    change_end(&change);
    return 0;

error:
    if (created) {
        undo_insert(graph, map, name, other);
    }
    Py_XDECREF(map);
    change_end(&change);
    return -1;
}

// With the graph and the map locked together, so that the entry and the
// node go at once for every other thread.  The names keep a reference to
// the name the node was stored with, so that taking the entry out runs no
// finalizer before the node is gone; the name is released with the lock.
PyObject *
remove_node_lock_held(PyObject *self, PyObject *name)
{
    PyObject *map = nullptr;
    PyObject *value = nullptr;
    std::int64_t slot;
    int found;
    Change change;

    if (change_begin(self, &change) < 0) {
        return nullptr;
    }
    map = node_map_ref(self);
    if (map == nullptr) {
        goto error;
    }
    map_lock_hold(self, map);
    // Check the entry before taking it out, so that a damaged map is
    // reported without being changed.
    found = lookup_slot(self, map, name, &slot);
    if (found < 0) {
        goto error;
    }
    if (found == 0) {
        set_missing_node(name);
        goto error;
    }
    {
        OwnMapEdit edit;
        own_edit_begin(&edit, map, name, PyDict_EVENT_DELETED);
        found = PyDict_Pop(map, name, &value);
        own_edit_end(&edit, found > 0);
    }
    if (found < 0) {
        goto error;
    }
    if (found == 0) {
        // Code run by the pop took the name out first.
        set_missing_node(name);
        goto error;
    }
    // The popped value is normally the slot checked above, but the pop can
    // run code too; what it removed from the map is what goes.
    slot = checked_slot(graph_store(self), value);
    if (slot < 0) {
        goto error;
    }
    store_remove_node(graph_store(self), slot);
    names_drop(self, slot);
    as_graph(self)->version++;
    Py_DECREF(value);
    Py_DECREF(map);
    change_end(&change);
    Py_RETURN_NONE;

error:
    Py_XDECREF(value);
    Py_XDECREF(map);
    change_end(&change);
    return nullptr;
}

// Shared by remove_edge and edge(): the edge u -> v, or null with KeyError
// when there is none (or another exception).  Runs no Python code after
// checking the edge, so the record stays valid for the caller.
EdgeData *
find_edge_by_name(PyObject *self, PyObject *u, PyObject *v, std::int64_t *src, std::int64_t *dst)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return nullptr;
    }
    int found = lookup_edge_ends(self, map, u, v, src, dst);
    Py_DECREF(map);
    if (found < 0) {
        return nullptr;
    }
    EdgeData *e = found > 0 ? edge_between(graph_store(self), *src, *dst) : nullptr;
    if (e == nullptr) {
        set_missing_edge(u, v);
    }
    return e;
}

PyObject *
remove_edge_lock_held(PyObject *self, PyObject *args)
{
    PyObject *u;
    PyObject *v;
    if (!PyArg_ParseTuple(args, "OO:remove_edge", &u, &v)) {
        return nullptr;
    }
    std::int64_t src;
    std::int64_t dst;
    Change change;
    if (change_begin(self, &change) < 0) {
        return nullptr;
    }
    EdgeData *e = find_edge_by_name(self, u, v, &src, &dst);
    if (e != nullptr) {
        store_remove_edge(graph_store(self), e);
        as_graph(self)->version++;
    }
    change_end(&change);
    if (e == nullptr) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace varkel
