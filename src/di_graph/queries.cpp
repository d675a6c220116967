// DiGraph's questions by name: has_node, has_edge, node, edge, the node and
// edge lists, degrees, successors and predecessors.
#include "di_graph_internal.h"

#include <cstddef>
#include <cstdint>

namespace varkel {

int
has_node_lock_held(PyObject *self, PyObject *name)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return -1;
    }
    std::int64_t slot;
    int found = lookup_slot(self, map, name, &slot);
    Py_DECREF(map);
    return found;
}

PyObject *
has_edge_lock_held(PyObject *self, PyObject *args)
{
    PyObject *u;
    PyObject *v;
    if (!PyArg_ParseTuple(args, "OO:has_edge", &u, &v)) {
        return nullptr;
    }
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return nullptr;
    }
    // Set only when both ends are found; initialised so that the optimiser
    // can see they are never read otherwise.
    std::int64_t src = -1;
    std::int64_t dst = -1;
    int found = lookup_edge_ends(self, map, u, v, &src, &dst);
    Py_DECREF(map);
    if (found < 0) {
        return nullptr;
    }
    return PyBool_FromLong(found > 0 && edge_between(graph_store(self), src, dst) != nullptr);
}

PyObject *
node_lock_held(PyObject *self, PyObject *name)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return nullptr;
    }
    // Set only when the name is found; initialised so that the optimiser
    // can see it is never read otherwise.
    std::int64_t slot = -1;
    int found = lookup_slot(self, map, name, &slot);
    Py_DECREF(map);
    if (found < 0) {
        return nullptr;
    }
    if (found == 0 || live_node(graph_store(self), slot) == nullptr) {
        set_missing_node(name);
        return nullptr;
    }
    return new_node_view(self, slot);
}

PyObject *
edge_lock_held(PyObject *self, PyObject *args)
{
    PyObject *u;
    PyObject *v;
    if (!PyArg_ParseTuple(args, "OO:edge", &u, &v)) {
        return nullptr;
    }
    std::int64_t src;
    std::int64_t dst;
    if (find_edge_by_name(self, u, v, &src, &dst) == nullptr) {
        return nullptr;
    }
    return new_edge_view(self, src, dst);
}

PyObject *
nodes_lock_held(PyObject *self, void *)
{
    NameTable table;
    if (name_table_build(self, &table) < 0) {
        return nullptr;
    }
    PyObject *list = PyList_New(0);
    if (list == nullptr) {
        goto error;
    }
    for (std::int64_t slot = 0; slot < table.size; slot++) {
        if (table.names[slot] != nullptr && PyList_Append(list, table.names[slot]) < 0) {
            goto error;
        }
    }
    name_table_free(&table);
    return list;

error:
    Py_XDECREF(list);
    name_table_free(&table);
    return nullptr;
}

// The out lists hold each node's newest edge first; the list gives them
// oldest first by filling each source's stretch of it from the back.
PyObject *
edges_lock_held(PyObject *self, void *)
{
    const GraphStore *s = graph_store(self);
    NameTable table;
    PyObject *list = nullptr;
    PyObject *weight = nullptr;
    PyObject *entry;
    Py_ssize_t count = 0;
    Py_ssize_t size;

    if (name_table_build(self, &table) < 0) {
        return nullptr;
    }
    size = static_cast<Py_ssize_t>(s->data.num_edges);
    list = PyList_New(size);
    if (list == nullptr) {
        goto error;
    }
    // Nothing below runs Python code, so the records cannot change.
    for (std::int64_t slot = 0; slot < table.size; slot++) {
        NodeRecord *node = live_node(s, slot);
        if (node == nullptr) {
            continue;
        }
        Py_ssize_t degree = static_cast<Py_ssize_t>(node->data.out_degree);
        Py_ssize_t i = count + degree;
        if (degree < 0 || degree > size - count) {
            goto out_of_step;
        }
        for (EdgeData *e = node->data.out_edges; e != nullptr; e = e->next_out) {
            PyObject *u = table.names[e->src];
            PyObject *v = table.names[e->dst];
            if (u == nullptr || v == nullptr) {
                PyErr_Format(PyExc_RuntimeError,
                             "DiGraph node map is inconsistent: no name maps to slot %lld",
                             static_cast<long long>(u == nullptr ? e->src : e->dst));
                goto error;
            }
            if (i == count) {
                goto out_of_step;
            }
            weight = PyFloat_FromDouble(e->weight);
            if (weight == nullptr) {
                goto error;
            }
            entry = PyTuple_Pack(3, u, v, weight);
            Py_CLEAR(weight);
            if (entry == nullptr) {
                goto error;
            }
            PyList_SET_ITEM(list, --i, entry);
        }
        if (i != count) {
            goto out_of_step;
        }
        count += degree;
    }
    if (count != size) {
        goto out_of_step;
    }
    name_table_free(&table);
    return list;

out_of_step:
    PyErr_SetString(PyExc_SystemError, "DiGraph edge count is out of step");
error:
    Py_XDECREF(list);
    name_table_free(&table);
    return nullptr;
}

namespace {

// The live node named `name`: its slot, or -1 with KeyError (as node()
// raises it) or another exception.  Runs the name's __hash__ and __eq__;
// the slot is checked afterwards, so it is good until Python code runs again.
std::int64_t
slot_of_node(PyObject *self, PyObject *name)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return -1;
    }
    std::int64_t slot = -1;
    int found = lookup_slot(self, map, name, &slot);
    Py_DECREF(map);
    if (found < 0) {
        return -1;
    }
    if (found == 0 || live_node(graph_store(self), slot) == nullptr) {
        set_missing_node(name);
        return -1;
    }
    return slot;
}

// successors and predecessors the long way: the far slots are read first,
// with no Python code running; then one pass over the node map names them.
// The list and the lookup table are allocated before that pass, which runs
// inside the map's critical section and so must not run a collection.
PyObject *
neighbors_by_scan(PyObject *self, PyObject *name, bool in)
{
    const GraphStore *s = graph_store(self);
    std::int64_t *far = nullptr;
    PyObject **name_at = nullptr;
    PyObject *list = nullptr;
    PyObject *map = nullptr;
    std::int64_t count = 0;
    std::int64_t slots;
    bool failed = false;

    std::int64_t slot = slot_of_node(self, name);
    if (slot < 0) {
        return nullptr;
    }
    {
        const NodeData &node = node_at(s, slot)->data;
        count = in ? node.in_degree : node.out_degree;
        far = static_cast<std::int64_t *>(
            PyMem_Malloc(static_cast<std::size_t>(count != 0 ? count : 1) * sizeof(std::int64_t)));
        if (far == nullptr) {
            PyErr_NoMemory();
            goto error;
        }
        std::int64_t i = 0;
        for (const EdgeData *e = in ? node.in_edges : node.out_edges; e != nullptr && i < count;
             e = in ? e->next_in : e->next_out) {
            far[i++] = in ? e->src : e->dst;
        }
        if (i != count) {
            PyErr_SetString(PyExc_SystemError, "DiGraph degree is out of step with its list");
            goto error;
        }
    }
    slots = slot_count(s);
    name_at = static_cast<PyObject **>(
        PyMem_Calloc(static_cast<std::size_t>(slots != 0 ? slots : 1), sizeof(PyObject *)));
    if (name_at == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) {
        goto error;
    }
    map = node_map_ref(self);
    if (map == nullptr) {
        goto error;
    }
    // The pass names every slot it meets; the list takes the far ends'
    // names before the map can change again.
    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t found = checked_slot(s, value);
        if (found < 0 || found >= slots) {
            if (found >= 0) {
                PyErr_SetString(PyExc_RuntimeError,
                                "DiGraph changed while its node map was being read");
            }
            failed = true;
            break;
        }
        name_at[found] = key;
    }
    for (std::int64_t i = 0; i < count && !failed; i++) {
        PyObject *far_name = far[i] < slots ? name_at[far[i]] : nullptr;
        if (far_name == nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: no name maps to slot %lld",
                         static_cast<long long>(far[i]));
            failed = true;
            break;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(far_name));
    }
    Py_END_CRITICAL_SECTION();
    if (failed) {
        goto error;
    }
    Py_DECREF(map);
    PyMem_Free(name_at);
    PyMem_Free(far);
    return list;

error:
    Py_XDECREF(map);
    Py_XDECREF(list);
    PyMem_Free(name_at);
    PyMem_Free(far);
    return nullptr;
}

// The names at the far ends of the out or in list of `slot`, from the
// remembered slot names: a new list, or null with no exception set when a
// far slot has no remembered name.  Runs no Python code.
PyObject *
neighbors_from_names(const GraphCore *c, std::int64_t slot, bool in, PyObject *list)
{
    const NodeData &node = node_at(&c->store, slot)->data;
    Py_ssize_t i = 0;
    for (const EdgeData *e = in ? node.in_edges : node.out_edges; e != nullptr;
         e = in ? e->next_in : e->next_out, i++) {
        std::int64_t far = in ? e->src : e->dst;
        PyObject *far_name = far < c->slot_names_size ? c->slot_names[far] : nullptr;
        if (far_name == nullptr || i >= PyList_GET_SIZE(list)) {
            return nullptr;
        }
        PyList_SET_ITEM(list, i, Py_NewRef(far_name));
    }
    return i == PyList_GET_SIZE(list) ? list : nullptr;
}

}  // namespace

PyObject *
degree_lock_held(PyObject *self, PyObject *name, bool in)
{
    std::int64_t slot = slot_of_node(self, name);
    if (slot < 0) {
        return nullptr;
    }
    const NodeData &node = node_at(graph_store(self), slot)->data;
    return PyLong_FromLongLong(in ? node.in_degree : node.out_degree);
}

// successors and predecessors: the names at the far ends of a node's out
// list or in list, in list order.  Naming slots takes a pass over the node
// map, so the names found are remembered in the store, and later calls only
// walk the list.  Slots are never reused and a live node keeps its name, so
// the remembered names stay right while the graph grows.  They are
// forgotten when a node is removed or the map replaced, and found again
// when the map's size differs from the one they were found with, or a far
// slot has no remembered name (a node added since); the scan of
// neighbors_by_scan() settles anything else.
PyObject *
neighbors_lock_held(PyObject *self, PyObject *name, bool in)
{
    DiGraphObject *g = as_graph(self);
    GraphCore *c = graph_core(self);
    GraphStore *s = &c->store;
    std::int64_t slot = slot_of_node(self, name);
    if (slot < 0) {
        return nullptr;
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        PyObject *map = g->node_map;
        if (map == Py_None) {
            break;
        }
        if (attempt > 0 || c->slot_names == nullptr || c->slot_names_map != map
            || c->slot_names_map_size != PyDict_GET_SIZE(map)) {
            NameTable table;
            std::uint64_t version = g->version;
            if (name_table_build(self, &table) < 0) {
                return nullptr;
            }
            // The table's allocations may have run code that changed the
            // graph; the long way sorts that out.
            if (g->version != version || live_node(s, slot) == nullptr) {
                name_table_free(&table);
                break;
            }
            PyObject **old = c->slot_names;
            std::int64_t old_size = c->slot_names_size;
            c->slot_names = table.names;
            c->slot_names_size = table.size;
            c->slot_names_map = map;
            c->slot_names_map_size = PyDict_GET_SIZE(map);
            // The old names go once the list is made (their finalizers may
            // run code).
            NameTable stale = {old, old_size};
            std::int64_t degree = in ? node_at(s, slot)->data.in_degree
                                     : node_at(s, slot)->data.out_degree;
            PyObject *list = PyList_New(static_cast<Py_ssize_t>(degree));
            PyObject *r = list;
            if (list != nullptr && (g->version != version || live_node(s, slot) == nullptr
                                    || neighbors_from_names(c, slot, in, list) == nullptr)) {
                Py_CLEAR(list);
                r = nullptr;
            }
            name_table_free(&stale);
            if (r != nullptr || PyErr_Occurred()) {
                return r;
            }
            if (g->version != version) {
                break;
            }
            continue;
        }
        std::uint64_t version = g->version;
        std::int64_t degree = in ? node_at(s, slot)->data.in_degree
                                 : node_at(s, slot)->data.out_degree;
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(degree));
        if (list == nullptr) {
            return nullptr;
        }
        if (g->version == version && live_node(s, slot) != nullptr
            && neighbors_from_names(c, slot, in, list) != nullptr) {
            return list;
        }
        Py_DECREF(list);
        if (g->version != version) {
            break;
        }
    }
    return neighbors_by_scan(self, name, in);
}

}  // namespace varkel
