// Naming slots: the records know nodes by slot alone, and a slot's name is
// found in the node map, in one pass for every slot at once (NameTable), or
// from the names successors() and predecessors() remember in the core.
#include "di_graph_internal.h"

#include <cstddef>
#include <cstdint>

namespace varkel {

// Forgets the names successors() and predecessors() remembered.  Dropping
// the references may run finalizers, so the core is left consistent first.
void
forget_slot_names(GraphCore *c)
{
    PyObject **names = c->slot_names;
    std::int64_t size = c->slot_names_size;
    if (names == nullptr) {
        return;
    }
    c->slot_names = nullptr;
    c->slot_names_size = 0;
    c->slot_names_map = nullptr;
    for (std::int64_t i = 0; i < size; i++) {
        Py_XDECREF(names[i]);
    }
    PyMem_Free(names);
}

void
name_table_free(NameTable *t)
{
    if (t->names == nullptr) {
        return;
    }
    for (std::int64_t i = 0; i < t->size; i++) {
        Py_XDECREF(t->names[i]);
    }
    PyMem_Free(t->names);
    t->names = nullptr;
}

int
name_table_build(PyObject *graph, NameTable *t)
{
    t->names = nullptr;
    t->size = 0;
    PyObject *map = node_map_ref(graph);
    if (map == nullptr) {
        return -1;
    }
    const GraphStore *s = graph_store(graph);
    t->size = slot_count(s);
    t->names = static_cast<PyObject **>(
        PyMem_Calloc(t->size != 0 ? static_cast<std::size_t>(t->size) : 1, sizeof(PyObject *)));
    if (t->names == nullptr) {
        Py_DECREF(map);
        PyErr_NoMemory();
        return -1;
    }
    bool failed = false;
    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t slot = checked_slot(s, value);
        if (slot < 0) {
            failed = true;
            break;
        }
        if (t->names[slot] != nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: two names map to slot %lld",
                         static_cast<long long>(slot));
            failed = true;
            break;
        }
        t->names[slot] = Py_NewRef(key);
    }
    Py_END_CRITICAL_SECTION();
    Py_DECREF(map);
    if (failed) {
        name_table_free(t);
        return -1;
    }
    return 0;
}

namespace {

// The name whose node map entry holds `slot`, found by scanning the map: a
// new reference, or null with RuntimeError when the map is None, damaged or
// has no such entry.
PyObject *
scan_name_of_slot(PyObject *graph, std::int64_t slot)
{
    PyObject *map = node_map_ref(graph);
    if (map == nullptr) {
        return nullptr;
    }
    const GraphStore *s = graph_store(graph);
    PyObject *name = nullptr;
    bool failed = false;
    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t found = checked_slot(s, value);
        if (found < 0) {
            failed = true;
            break;
        }
        if (found == slot) {
            name = Py_NewRef(key);
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    Py_DECREF(map);
    if (name == nullptr && !failed) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph node map is inconsistent: no name maps to slot %lld",
                     static_cast<long long>(slot));
    }
    return name;
}

// The name remembered for `slot` (see neighbors_lock_held()) as a new
// reference, or null, with no exception, when none is or the map no longer
// gives it that slot: the map is a dict that anyone holding it can edit in
// place, so the remembered name is looked up again.  That runs the name's
// __hash__ and __eq__; whatever they raise is dropped, and the caller scans.
PyObject *
remembered_name(PyObject *graph, std::int64_t slot)
{
    const GraphCore *c = graph_core(graph);
    PyObject *map = as_graph(graph)->node_map;
    if (c->slot_names == nullptr || map == Py_None || c->slot_names_map != map
        || c->slot_names_map_size != PyDict_GET_SIZE(map) || slot < 0
        || slot >= c->slot_names_size || c->slot_names[slot] == nullptr) {
        return nullptr;
    }
    PyObject *name = Py_NewRef(c->slot_names[slot]);
    Py_INCREF(map);
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(map, name, &value);
    bool same = found > 0 && PyLong_CheckExact(value) && PyLong_AsLongLong(value) == slot;
    PyErr_Clear();
    Py_XDECREF(value);
    Py_DECREF(map);
    if (!same) {
        Py_CLEAR(name);
    }
    return name;
}

// Remembers every slot's name as successors() and predecessors() do, when
// nothing changes the graph while the names are found.  Never fails: a map
// that cannot be read whole is left to the scan of scan_name_of_slot().
void
remember_names(PyObject *graph)
{
    DiGraphObject *g = as_graph(graph);
    GraphCore *c = graph_core(graph);
    std::uint64_t version = g->version;
    PyObject *map = g->node_map;
    NameTable table;
    if (name_table_build(graph, &table) < 0) {
        PyErr_Clear();
        return;
    }
    if (g->version != version || g->node_map != map) {
        name_table_free(&table);
        return;
    }
    NameTable stale = {c->slot_names, c->slot_names_size};
    c->slot_names = table.names;
    c->slot_names_size = table.size;
    c->slot_names_map = map;
    c->slot_names_map_size = PyDict_GET_SIZE(map);
    // The old names go last: their finalizers may run code.
    name_table_free(&stale);
}

}  // namespace

// The name whose node map entry holds `slot`, as scan_name_of_slot() finds
// it; the first call remembers every slot's name, so that views read their
// names without a scan while the graph only grows.
PyObject *
name_of_slot(PyObject *graph, std::int64_t slot)
{
    PyObject *name = remembered_name(graph, slot);
    if (name != nullptr) {
        return name;
    }
    remember_names(graph);
    name = remembered_name(graph, slot);
    return name != nullptr ? name : scan_name_of_slot(graph, slot);
}

}  // namespace varkel
