// DiGraph's questions by name: has_node, has_edge, node, edge, the node and
// edge lists, degrees, successors and predecessors, and g[name].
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

namespace {

// How often a read starts again because the graph changed while it made
// its objects, before it gives up.
constexpr int read_attempts = 1000;

PyObject *
set_kept_changing()
{
    PyErr_SetString(PyExc_RuntimeError, "DiGraph kept changing while it was being read");
    return nullptr;
}

// The names of a read, with references of their own: nothing a graph's
// change does can take them away.
struct EdgeCopy {
    PyObject *u;
    PyObject *v;
    double weight;
};

// Entries not filled are null.
void
free_edge_copies(EdgeCopy *copies, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; i++) {
        Py_XDECREF(copies[i].u);
        Py_XDECREF(copies[i].v);
    }
    PyMem_Free(copies);
}

}  // namespace

// The list is made first, then filled from the names with nothing in
// between that can run interpreter code; a graph that changed while the
// list was made is read again.
PyObject *
nodes_lock_held(PyObject *self, void *)
{
    const DiGraphObject *g = as_graph(self);
    const GraphCore *c = graph_core(self);
    for (int attempt = 0; attempt < read_attempts; attempt++) {
        if (names_in_step(self) < 0) {
            return nullptr;
        }
        const std::uint64_t version = g->version;
        const std::int64_t count = c->store.data.num_nodes;
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
        if (list == nullptr) {
            return nullptr;
        }
        if (g->version != version || c->names_stale) {
            Py_DECREF(list);
            continue;
        }
        const std::int64_t slots = slot_count(&c->store);
        std::int64_t i = 0;
        for (std::int64_t slot = 0; slot < slots; slot++) {
            PyObject *name = name_at(c, slot);
            if (name != nullptr && i < count) {
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i++), Py_NewRef(name));
            }
        }
        if (i != count) {
            // Live nodes the map names no more (it was replaced or edited):
            // the list holds the names there are.
            for (std::int64_t k = i; k < count; k++) {
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), Py_NewRef(Py_None));
            }
            if (PyList_SetSlice(list, static_cast<Py_ssize_t>(i), PY_SSIZE_T_MAX, nullptr) < 0) {
                Py_DECREF(list);
                return nullptr;
            }
        }
        return list;
    }
    return set_kept_changing();
}

// The out lists hold each node's newest edge first; the list gives them
// oldest first by filling each source's stretch of it from the back.  The
// edges are copied out (names with references, weights) with no
// interpreter code running, then the tuples made from the copies.
PyObject *
edges_lock_held(PyObject *self, void *)
{
    const DiGraphObject *g = as_graph(self);
    const GraphCore *c = graph_core(self);
    const GraphStore *s = &c->store;
    EdgeCopy *copies = nullptr;
    std::int64_t size = 0;
    PyObject *list = nullptr;
    int attempt = 0;

    for (;; attempt++) {
        if (attempt == read_attempts) {
            return set_kept_changing();
        }
        if (names_in_step(self) < 0) {
            return nullptr;
        }
        const std::uint64_t version = g->version;
        size = s->data.num_edges;
        copies = static_cast<EdgeCopy *>(
            PyMem_Calloc(static_cast<std::size_t>(size > 0 ? size : 1), sizeof(EdgeCopy)));
        if (copies == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (g->version == version && !c->names_stale) {
            break;
        }
        PyMem_Free(copies);
    }
    {
        const std::int64_t slots = slot_count(s);
        std::int64_t count = 0;
        for (std::int64_t slot = 0; slot < slots; slot++) {
            NodeRecord *node = live_node(s, slot);
            if (node == nullptr) {
                continue;
            }
            std::int64_t degree = node->data.out_degree;
            std::int64_t i = count + degree;
            if (degree < 0 || degree > size - count) {
                goto out_of_step;
            }
            for (EdgeData *e = node->data.out_edges; e != nullptr; e = e->next_out) {
                PyObject *u = name_at(c, e->src);
                PyObject *v = name_at(c, e->dst);
                if (u == nullptr || v == nullptr) {
                    PyErr_Format(PyExc_RuntimeError,
                                 "DiGraph node map is inconsistent: no name maps to slot %lld",
                                 static_cast<long long>(u == nullptr ? e->src : e->dst));
                    goto error;
                }
                if (i == count) {
                    goto out_of_step;
                }
                --i;
                copies[i] = {Py_NewRef(u), Py_NewRef(v), e->weight};
            }
            if (i != count) {
                goto out_of_step;
            }
            count += degree;
        }
        if (count != size) {
            goto out_of_step;
        }
    }
    // Every copy holds its own references now: the graph may change.
    list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) {
        goto error;
    }
    for (std::int64_t k = 0; k < size; k++) {
        PyObject *weight = PyFloat_FromDouble(copies[k].weight);
        PyObject *entry = weight == nullptr ? nullptr
                                            : PyTuple_Pack(3, copies[k].u, copies[k].v, weight);
        Py_XDECREF(weight);
        if (entry == nullptr) {
            goto error;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), entry);
    }
    free_edge_copies(copies, size);
    return list;

out_of_step:
    PyErr_SetString(PyExc_SystemError, "DiGraph edge count is out of step");
error:
    Py_XDECREF(list);
    free_edge_copies(copies, size);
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
// list or in list, in list order, from the names.  The list is made first,
// then filled with nothing in between that can run interpreter code.
PyObject *
neighbors_lock_held(PyObject *self, PyObject *name, bool in)
{
    const DiGraphObject *g = as_graph(self);
    const GraphCore *c = graph_core(self);
    const GraphStore *s = &c->store;
    for (int attempt = 0; attempt < read_attempts; attempt++) {
        // The lookup runs the name's __hash__ and __eq__, the names may
        // need the map's lock: both can suspend the section.
        std::int64_t slot = slot_of_node(self, name);
        if (slot < 0 || names_in_step(self) < 0) {
            return nullptr;
        }
        const std::uint64_t version = g->version;
        if (live_node(s, slot) == nullptr) {
            continue;
        }
        const NodeData &node = node_at(s, slot)->data;
        const std::int64_t degree = in ? node.in_degree : node.out_degree;
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(degree));
        if (list == nullptr) {
            return nullptr;
        }
        if (g->version != version || c->names_stale || live_node(s, slot) == nullptr) {
            Py_DECREF(list);
            continue;
        }
        std::int64_t i = 0;
        for (const EdgeData *e = in ? node.in_edges : node.out_edges; e != nullptr;
             e = in ? e->next_in : e->next_out) {
            std::int64_t far = in ? e->src : e->dst;
            PyObject *far_name = name_at(c, far);
            if (far_name == nullptr || i == degree) {
                // Slots not yet set are null, which the list's dealloc
                // accepts.
                Py_DECREF(list);
                if (i == degree) {
                    PyErr_SetString(PyExc_SystemError,
                                    "DiGraph degree is out of step with its list");
                    return nullptr;
                }
                PyErr_Format(PyExc_RuntimeError,
                             "DiGraph node map is inconsistent: no name maps to slot %lld",
                             static_cast<long long>(far));
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i++), Py_NewRef(far_name));
        }
        if (i != degree) {
            Py_DECREF(list);
            PyErr_SetString(PyExc_SystemError, "DiGraph degree is out of step with its list");
            return nullptr;
        }
        return list;
    }
    return set_kept_changing();
}

// g[name]: a read-only mapping of the node's successors to {"weight": w},
// oldest edge first (as the edges list has them).  The targets' names and
// the weights are copied out with no interpreter code running; the dicts,
// whose making runs the names' __hash__, are made from the copies.
PyObject *
successor_map_lock_held(PyObject *self, PyObject *name)
{
    const DiGraphObject *g = as_graph(self);
    const GraphCore *c = graph_core(self);
    const GraphStore *s = &c->store;
    EdgeCopy *copies = nullptr;
    std::int64_t degree = 0;
    PyObject *map = nullptr;
    PyObject *r = nullptr;
    for (int attempt = 0;; attempt++) {
        if (attempt == read_attempts) {
            return set_kept_changing();
        }
        std::int64_t slot = slot_of_node(self, name);
        if (slot < 0 || names_in_step(self) < 0) {
            return nullptr;
        }
        const std::uint64_t version = g->version;
        if (live_node(s, slot) == nullptr) {
            continue;
        }
        degree = node_at(s, slot)->data.out_degree;
        copies = static_cast<EdgeCopy *>(
            PyMem_Calloc(static_cast<std::size_t>(degree > 0 ? degree : 1), sizeof(EdgeCopy)));
        if (copies == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (g->version == version && !c->names_stale && live_node(s, slot) != nullptr) {
            std::int64_t i = degree;
            for (const EdgeData *e = node_at(s, slot)->data.out_edges; e != nullptr;
                 e = e->next_out) {
                PyObject *target = name_at(c, e->dst);
                if (target == nullptr) {
                    PyErr_Format(PyExc_RuntimeError,
                                 "DiGraph node map is inconsistent: no name maps to slot %lld",
                                 static_cast<long long>(e->dst));
                    goto done;
                }
                if (i == 0) {
                    goto out_of_step;
                }
                --i;
                copies[i] = {nullptr, Py_NewRef(target), e->weight};
            }
            if (i != 0) {
                goto out_of_step;
            }
            break;
        }
        PyMem_Free(copies);
        copies = nullptr;
    }
    // Every copy holds its own reference now: the graph may change.
    map = PyDict_New();
    if (map == nullptr) {
        goto done;
    }
    for (std::int64_t k = 0; k < degree; k++) {
        PyObject *attrs = Py_BuildValue("{s:d}", "weight", copies[k].weight);
        int set = attrs == nullptr ? -1 : PyDict_SetItem(map, copies[k].v, attrs);
        Py_XDECREF(attrs);
        if (set < 0) {
            goto done;
        }
    }
    r = PyDictProxy_New(map);
    goto done;

out_of_step:
    PyErr_SetString(PyExc_SystemError, "DiGraph degree is out of step with its list");
done:
    Py_XDECREF(map);
    free_edge_copies(copies, degree);
    return r;
}

}  // namespace varkel
