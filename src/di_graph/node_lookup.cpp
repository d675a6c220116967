// From names to slots: the node map lookups every operation starts with,
// adding a node for a new name (and taking it back), and the conversion of
// edge weights.
#include "di_graph_internal.h"

#include <cstdint>
#include <cstring>

namespace varkel {

// A new reference to the graph's node map, or null with RuntimeError when
// the map has been set to None.
PyObject *
node_map_ref(PyObject *graph)
{
    PyObject *map = as_graph(graph)->node_map;
    if (map == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph has no node map (it is None)");
        return nullptr;
    }
    return Py_NewRef(map);
}

// The slot that a node map value names, checked to be a live node; -1 with
// RuntimeError otherwise.  Runs no Python code.
std::int64_t
checked_slot(const GraphStore *s, PyObject *value)
{
    if (!PyLong_CheckExact(value)) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph node map is inconsistent: a node's slot is a %.200s, not an int",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    int overflow;
    long long slot = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0 && live_node(s, slot) != nullptr) {
        return slot;
    }
    PyErr_Format(PyExc_RuntimeError, "DiGraph node map is inconsistent: slot %R is not a live node",
                 value);
    return -1;
}

// Looks `name` up in `map`: 1 and *slot set when present, 0 when absent, -1
// with an exception set on failure (the name's hash or comparison raised,
// or the map holds no live slot for it).
int
lookup_slot(PyObject *graph, PyObject *map, PyObject *name, std::int64_t *slot)
{
    PyObject *value;
    int found = PyDict_GetItemRef(map, name, &value);
    if (found <= 0) {
        return found;
    }
    *slot = checked_slot(graph_store(graph), value);
    Py_DECREF(value);
    return *slot < 0 ? -1 : 1;
}

namespace {

// The object a new node is named by: `name` itself, but for a NumPy integer
// scalar (np.int64(3), np.uint8(3): a type of module numpy with __index__,
// not numpy.bool), which goes in as the Python int it equals, so that the
// names read back are ints as the ints that find them.  Only NumPy's own
// scalars are converted.  A new reference, or null with an exception set.
PyObject *
stored_name(PyObject *name)
{
    const char *type_name = Py_TYPE(name)->tp_name;
    if (PyLong_Check(name) || std::strncmp(type_name, "numpy.", 6) != 0 ||
        std::strncmp(type_name, "numpy.bool", 10) == 0 || !PyIndex_Check(name)) {
        return Py_NewRef(name);
    }
    return PyNumber_Index(name);
}

// Adds `name`, just found absent from `map`, as a new node and returns its
// slot; -1 with an exception set on failure, the graph unchanged.
// *created, when given, is set if this call made the node.
//
// The graph and `map` are locked together first (map_lock_hold), so that
// the map's entry and the live node appear at once to every other thread:
// the entry goes in last in the dict call, after the name's last
// __hash__ and __eq__, and the slot is filled right after with nothing in
// between that can suspend the section.  While the name runs code the new
// slot stays empty, so that code running meanwhile finds the node count,
// the records and the map in agreement.
//
// Entering the name runs its __hash__ and __eq__, and code running there (on
// another thread, say) may enter the same name first.  So the name goes in
// only where the map has no entry for it, and an entry that won the race is
// taken as it stands: overwriting it would orphan that node.
std::int64_t
insert_named_node(PyObject *graph, PyObject *map, PyObject *name, bool *created)
{
    DiGraphObject *g = as_graph(graph);
    GraphCore *c = graph_core(graph);
    GraphStore *s = &c->store;
    NodeRecord *rec;
    map_lock_hold(graph, map);
    if (names_reserve(c) < 0) {
        return -1;
    }
    std::int64_t slot = store_open_slot(s, &rec);
    if (slot < 0) {
        PyErr_NoMemory();
        return -1;
    }
    std::uint64_t version = ++g->version;
    PyObject *value = PyLong_FromLongLong(slot);
    PyObject *entry = nullptr;
    int present = -1;
    if (value != nullptr) {
        OwnMapEdit edit;
        own_edit_begin(&edit, map, name, PyDict_EVENT_ADDED);
        present = PyDict_SetDefaultRef(map, name, value, &entry);
        own_edit_end(&edit, present == 0);
    }
    if (present == 0) {
        // Code run by the dict call may have opened slots after this one
        // or replaced the names; the slot and its name are this call's.
        if (slot >= c->names_capacity && names_reserve(c) < 0) {
            // Cannot happen: the names had room for the slot before the call.
            PyErr_Clear();
        }
        store_fill_slot(s, slot, rec);
        if (slot < c->names_capacity) {
            name_at(c, slot) = Py_NewRef(name);
        }
        if (created != nullptr) {
            *created = true;
        }
    }
    else {
        store_abandon_slot(s, slot, rec, g->version == version);
        slot = present > 0 ? checked_slot(s, entry) : -1;
    }
    Py_XDECREF(entry);
    Py_XDECREF(value);
    return slot;
}

}  // namespace

std::int64_t
insert_node(PyObject *graph, PyObject *map, PyObject *name, bool *created)
{
    // Converting a NumPy scalar runs no interpreter code; the int equals it
    // and hashes alike, so the caller's lookup holds for it too.
    PyObject *stored = stored_name(name);
    if (stored == nullptr) {
        return -1;
    }
    std::int64_t slot = insert_named_node(graph, map, stored, created);
    Py_DECREF(stored);
    return slot;
}

// The slot of `name`, which is added as a new node when it is not in the
// map yet; -1 with an exception set on failure, the graph unchanged.
std::int64_t
resolve_or_add(PyObject *graph, PyObject *map, PyObject *name, bool *created)
{
    std::int64_t slot;
    int found = lookup_slot(graph, map, name, &slot);
    if (found < 0) {
        return -1;
    }
    return found > 0 ? slot : insert_node(graph, map, name, created);
}

int
set_missing_node(PyObject *name)
{
    PyErr_Format(PyExc_KeyError, "node %R is not in the graph", name);
    return -1;
}

int
set_missing_edge(PyObject *u, PyObject *v)
{
    PyErr_Format(PyExc_KeyError, "edge %R -> %R is not in the graph", u, v);
    return -1;
}

// Looks up both ends of an edge: 1 with both slots set, 0 when either name
// is no node, -1 with an exception set.  The slots are only as good as the
// last lookup: callers check them with edge_between() once no more Python
// code can run.
int
lookup_edge_ends(PyObject *graph, PyObject *map, PyObject *u, PyObject *v, std::int64_t *src,
                 std::int64_t *dst)
{
    int found = lookup_slot(graph, map, u, src);
    if (found <= 0) {
        return found;
    }
    return lookup_slot(graph, map, v, dst);
}

// Converts an edge weight.  Objects that are no real numbers at all get a
// message that names the weight; errors raised by a number's own
// conversion pass through.
int
convert_weight(PyObject *obj, double *weight)
{
    if (PyFloat_CheckExact(obj)) {
        *weight = PyFloat_AS_DOUBLE(obj);
        return 0;
    }
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (!PyFloat_Check(obj) &&
        (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr))) {
        PyErr_Format(PyExc_TypeError, "edge weight must be a real number, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    double w = PyFloat_AsDouble(obj);
    if (w == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    *weight = w;
    return 0;
}

// Takes back a node that insert_node() has just added for `name`, after
// the rest of the change failed; the pending exception is kept.  Removing
// the name runs its __eq__ again: if that fails, or the entry no longer
// holds `slot` of a node without edges, the node stays, which leaves the
// graph consistent too.
void
undo_insert(PyObject *graph, PyObject *map, PyObject *name, std::int64_t slot)
{
    GraphStore *s = graph_store(graph);
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *value = nullptr;
    map_lock_hold(graph, map);
    int found = PyDict_GetItemRef(map, name, &value);
    if (found > 0 && PyLong_CheckExact(value) && PyLong_AsLongLong(value) == slot &&
        live_node(s, slot) != nullptr && node_at(s, slot)->data.in_edges == nullptr &&
        node_at(s, slot)->data.out_edges == nullptr) {
        OwnMapEdit edit;
        own_edit_begin(&edit, map, name, PyDict_EVENT_DELETED);
        int rc = PyDict_DelItem(map, name);
        own_edit_end(&edit, rc == 0);
        // The deletion compared names again, and another thread may have
        // given the node edges meanwhile: with its entry gone, the node goes
        // too, edges and all, as a removal would take it.
        if (rc == 0 && live_node(s, slot) != nullptr) {
            store_remove_node(s, slot);
            names_drop(graph, slot);
            as_graph(graph)->version++;
        }
    }
    Py_XDECREF(value);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

}  // namespace varkel
