// Copies and pickles of a DiGraph: __getstate__, __setstate__, __reduce__
// and copy().
//
// A graph's state is a tuple
//
//     (1, names, slots, sources, targets, weights, in_sources, extra)
//
// names: a list of the node names in node map order; slots: the slot of
// each name; sources, targets, weights: the edges in out-list order (by
// source slot, each out list from its head); in_sources: for each node in
// slot order, the sources of its in list from its head.  The number arrays
// are bytes of 64-bit ints and doubles in the machine's byte order.  The
// slots are renumbered 0, 1, 2, ... in their old order, so a copy has no
// empty slots; with every list in its old order, every sum the ranking
// code makes adds the same terms in the same order.  extra is what
// object.__getstate__ gives for the instance (a subclass's attributes).
#include "di_graph_internal.h"

#include <cstddef>
#include <cstdint>

#include "capi/owned_ref.h"
#include "capi/with_lock.h"

namespace varkel {

namespace {

constexpr long state_format = 1;
constexpr Py_ssize_t state_size = 8;

int
set_changed_while_copied()
{
    PyErr_SetString(PyExc_RuntimeError, "DiGraph changed while it was being copied");
    return -1;
}

std::int64_t *
bytes_words(PyObject *bytes)
{
    return reinterpret_cast<std::int64_t *>(PyBytes_AS_STRING(bytes));
}

// The graph part of the state: a new 7-tuple, or null with an exception.
// Everything is allocated first, and the graph read again if it changed
// meanwhile; the arrays and the names are then filled with no interpreter
// code running.
PyObject *
export_graph_lock_held(PyObject *self)
{
    DiGraphObject *g = as_graph(self);
    const GraphCore *c = graph_core(self);
    const GraphStore *s = &c->store;
    PyObject *map = nullptr;  // borrowed: the lock holds it
    PyObject *names = nullptr;
    PyObject *arrays[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    std::int64_t *renumber = nullptr;
    std::int64_t edges = 0;
    std::int64_t slots = 0;
    std::int64_t count = 0;
    std::int64_t k = 0;
    std::int64_t j = 0;
    int attempt = 0;

    for (;; attempt++) {
        if (attempt == 1000) {
            set_changed_while_copied();
            goto error;
        }
        // The names come in map order, read under the map's lock.
        map = g->node_map;
        if (map == Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "DiGraph has no node map (it is None)");
            goto error;
        }
        map_lock_hold(self, map);
        if (g->node_map != map) {
            continue;
        }
        if (names_in_step(self) < 0) {
            goto error;
        }
        const std::uint64_t version = g->version;
        edges = s->data.num_edges;
        slots = slot_count(s);
        count = s->data.num_nodes;
        const std::size_t edge_bytes = static_cast<std::size_t>(edges) * sizeof(std::int64_t);
        names = PyList_New(static_cast<Py_ssize_t>(count));
        if (names == nullptr) {
            goto error;
        }
        arrays[0] = PyBytes_FromStringAndSize(nullptr,
                                              static_cast<Py_ssize_t>(count) *
                                                  static_cast<Py_ssize_t>(sizeof(std::int64_t)));
        for (int i = 1; i < 5 && arrays[0] != nullptr; i++) {
            arrays[i] = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(edge_bytes));
            if (arrays[i] == nullptr) {
                goto error;
            }
        }
        if (arrays[0] == nullptr) {
            goto error;
        }
        renumber = static_cast<std::int64_t *>(
            PyMem_Malloc(static_cast<std::size_t>(slots != 0 ? slots : 1) * sizeof(std::int64_t)));
        if (renumber == nullptr) {
            PyErr_NoMemory();
            goto error;
        }
        if (g->version == version && !c->names_stale && g->node_map == map) {
            break;
        }
        PyMem_Free(renumber);
        renumber = nullptr;
        for (PyObject *&a : arrays) {
            Py_CLEAR(a);
        }
        Py_CLEAR(names);
    }

    // No interpreter code runs from here on, so the records stay as they are.
    {
        std::int64_t live = 0;
        for (std::int64_t i = 0; i < slots; i++) {
            renumber[i] = s->nodes.begin[i] != nullptr ? live++ : -1;
        }
        // The names are in step with the map: each entry a live slot, no
        // slot named twice.  Every live node must have one.
        if (PyDict_GET_SIZE(map) != count) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: %zd names for %lld nodes",
                         PyDict_GET_SIZE(map), static_cast<long long>(count));
            goto error;
        }
        std::int64_t *name_slots = bytes_words(arrays[0]);
        Py_ssize_t pos = 0;
        Py_ssize_t i = 0;
        PyObject *key;
        PyObject *value;
        while (i < count && PyDict_Next(map, &pos, &key, &value)) {
            std::int64_t slot = checked_slot(s, value);
            if (slot < 0) {
                goto error;
            }
            PyList_SET_ITEM(names, i, Py_NewRef(key));
            name_slots[i++] = renumber[slot];
        }
        if (i != count) {
            set_changed_while_copied();
            goto error;
        }
    }
    {
        std::int64_t *src = bytes_words(arrays[1]);
        std::int64_t *dst = bytes_words(arrays[2]);
        double *weight = reinterpret_cast<double *>(PyBytes_AS_STRING(arrays[3]));
        std::int64_t *in_src = bytes_words(arrays[4]);
        for (std::int64_t i = 0; i < slots; i++) {
            const NodeData *node = s->nodes.begin[i];
            if (node == nullptr) {
                continue;
            }
            for (const EdgeData *e = node->out_edges; e != nullptr && k < edges;
                 e = e->next_out, k++) {
                src[k] = renumber[i];
                dst[k] = renumber[e->dst];
                weight[k] = e->weight;
            }
            for (const EdgeData *e = node->in_edges; e != nullptr && j < edges; e = e->next_in) {
                in_src[j++] = renumber[e->src];
            }
        }
    }
    if (k != edges || j != edges) {
        PyErr_SetString(PyExc_SystemError, "DiGraph edge count is out of step");
        goto error;
    }
    PyMem_Free(renumber);
    return Py_BuildValue("(lNNNNNN)", state_format, names, arrays[0], arrays[1], arrays[2],
                         arrays[3], arrays[4]);

error:
    PyMem_Free(renumber);
    for (PyObject *a : arrays) {
        Py_XDECREF(a);
    }
    Py_XDECREF(names);
    return nullptr;
}

// object.__getstate__(self): None, or the attributes of a subclass.
PyObject *
instance_state(PyObject *self)
{
    PyObject *getstate = PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                                                "__getstate__");
    if (getstate == nullptr) {
        return nullptr;
    }
    PyObject *r = PyObject_CallOneArg(getstate, self);
    Py_DECREF(getstate);
    return r;
}

// What instance_state() can give: None, a dict, or a pair (dict or None,
// dict of slots).  Splits it into *dict and *slots (each null when absent);
// -1 with TypeError for anything else.
int
split_instance_state(PyObject *extra, PyObject **dict, PyObject **slots)
{
    *dict = *slots = nullptr;
    if (PyTuple_Check(extra) && PyTuple_GET_SIZE(extra) == 2) {
        *slots = PyTuple_GET_ITEM(extra, 1);
        extra = PyTuple_GET_ITEM(extra, 0);
        if (!PyDict_Check(*slots)) {
            goto error;
        }
    }
    if (extra == Py_None) {
        return 0;
    }
    if (!PyDict_Check(extra)) {
        goto error;
    }
    *dict = extra;
    return 0;

error:
    PyErr_SetString(PyExc_TypeError,
                    "DiGraph state: the instance state must be None, a dict or a pair of dicts");
    return -1;
}

// Puts back what instance_state() gave, as pickle does: the dict updates
// the instance's __dict__, the slots are set as attributes.
int
restore_instance_state(PyObject *self, PyObject *extra)
{
    PyObject *slots;
    if (split_instance_state(extra, &extra, &slots) < 0) {
        return -1;
    }
    if (extra != nullptr && PyDict_GET_SIZE(extra) != 0) {
        PyObject *dict = PyObject_GetAttrString(self, "__dict__");
        if (dict == nullptr) {
            return -1;
        }
        int rc = PyDict_Check(dict) ? PyDict_Update(dict, extra) : -1;
        if (rc < 0 && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "DiGraph state: __dict__ is not a dict");
        }
        Py_DECREF(dict);
        if (rc < 0) {
            return -1;
        }
    }
    if (slots != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key;
        PyObject *value;
        // The pairs are taken one at a time: setting an attribute may run
        // code that changes the dict.
        PyObject *items = PyDict_Items(slots);
        if (items == nullptr) {
            return -1;
        }
        for (pos = 0; pos < PyList_GET_SIZE(items); pos++) {
            PyObject *pair = PyList_GET_ITEM(items, pos);
            key = PyTuple_GET_ITEM(pair, 0);
            value = PyTuple_GET_ITEM(pair, 1);
            if (PyObject_SetAttr(self, key, value) < 0) {
                Py_DECREF(items);
                return -1;
            }
        }
        Py_DECREF(items);
    }
    return 0;
}

PyObject *
make_state(PyObject *self)
{
    capi::OwnedRef graph_part(with_map_lock<export_graph_lock_held>(self));
    if (!graph_part) {
        return nullptr;
    }
    capi::OwnedRef extra(instance_state(self));
    if (!extra) {
        return nullptr;
    }
    PyObject *state = PyTuple_New(state_size);
    if (state == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < state_size - 1; i++) {
        PyTuple_SET_ITEM(state, i, Py_NewRef(PyTuple_GET_ITEM(graph_part.get(), i)));
    }
    PyTuple_SET_ITEM(state, state_size - 1, extra.release());
    return state;
}

int
set_bad_state(const char *what)
{
    PyErr_Format(PyExc_ValueError, "DiGraph state is damaged: %s", what);
    return -1;
}

// Gives `self`, just filled from a state, the names `fresh` (one per slot,
// new references), which it takes over.
void
names_take(PyObject *self, PyObject **fresh, Py_ssize_t count)
{
    GraphCore *c = graph_core(self);
    // The graph never had a node: its names hold nothing.
    PyMem_Free(c->names);
    c->names = fresh;
    c->names_capacity = count;
    c->names_stale = false;
    c->names_edits = foreign_map_edits();
}

// Fills `self`, a graph that has never had a node, from the graph part of
// a state.  Any failure leaves it as it was.  Runs the names' __hash__ and
// __eq__ while the new node map is made; the records are written after.
int
import_graph_lock_held(PyObject *self, PyObject *state)
{
    DiGraphObject *g = as_graph(self);
    GraphStore *s = graph_store(self);
    Py_buffer views[5];
    int held = 0;
    PyObject *names = nullptr;
    PyObject *map = nullptr;
    PyObject *old_map = nullptr;
    Py_ssize_t count;
    std::int64_t edges;
    const std::int64_t *name_slots;
    GraphArrays a;
    std::int64_t bad_edge[2] = {-1, -1};
    PyObject **seen = nullptr;  // the name of each slot
    FillResult filled;
    Change change;
    int rc = -1;

    if (change_begin(self, &change) < 0) {
        return -1;
    }
    if (slot_count(s) != 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "DiGraph.__setstate__() needs a graph that has never had a node");
        goto done;
    }
    if (PyLong_AsLong(PyTuple_GET_ITEM(state, 0)) != state_format) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "DiGraph state of an unknown format");
        }
        goto done;
    }
    names = PyTuple_GET_ITEM(state, 1);
    if (!PyList_Check(names) && !PyTuple_Check(names)) {
        set_bad_state("the names are not a list");
        goto done;
    }
    // A tuple of its own: the names' code cannot change it under us.
    names = PySequence_Tuple(names);
    if (names == nullptr) {
        goto done;
    }
    for (; held < 5; held++) {
        if (PyObject_GetBuffer(PyTuple_GET_ITEM(state, held + 2), &views[held], PyBUF_SIMPLE) < 0) {
            goto done;
        }
        // The arrays are read as int64 and double: a buffer that starts
        // off an 8-byte boundary (a slice of a memoryview, say) cannot be.
        if (reinterpret_cast<std::uintptr_t>(views[held].buf) % alignof(std::int64_t) != 0) {
            held++;
            set_bad_state("an array does not start on an 8-byte boundary");
            goto done;
        }
    }
    count = PyTuple_GET_SIZE(names);
    if (views[0].len != count * static_cast<Py_ssize_t>(sizeof(std::int64_t))) {
        set_bad_state("the slots do not match the names");
        goto done;
    }
    if (views[1].len % static_cast<Py_ssize_t>(sizeof(std::int64_t)) != 0 ||
        views[2].len != views[1].len || views[3].len != views[1].len ||
        views[4].len != views[1].len) {
        set_bad_state("the edge arrays differ in length");
        goto done;
    }
    edges = views[1].len / static_cast<Py_ssize_t>(sizeof(std::int64_t));
    name_slots = static_cast<const std::int64_t *>(views[0].buf);
    a = {count,
         edges,
         static_cast<const std::int64_t *>(views[1].buf),
         static_cast<const std::int64_t *>(views[2].buf),
         static_cast<const double *>(views[3].buf),
         static_cast<const std::int64_t *>(views[4].buf)};

    // Each slot is read once, as it goes into the map: a buffer may be
    // anyone's, and another thread may write to it meanwhile.
    seen = static_cast<PyObject **>(
        PyMem_Calloc(static_cast<std::size_t>(count + 1), sizeof(PyObject *)));
    if (seen == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    map = PyDict_New();
    if (map == nullptr) {
        goto done;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        std::int64_t slot_value = name_slots[i];
        if (slot_value < 0 || slot_value >= count || seen[slot_value] != nullptr) {
            set_bad_state("the slots are not 0, 1, 2, ... each once");
            goto done;
        }
        seen[slot_value] = Py_NewRef(PyTuple_GET_ITEM(names, i));
        PyObject *slot = PyLong_FromLongLong(slot_value);
        if (slot == nullptr || PyDict_SetItem(map, PyTuple_GET_ITEM(names, i), slot) < 0) {
            Py_XDECREF(slot);
            goto done;
        }
        Py_DECREF(slot);
    }
    if (PyDict_GET_SIZE(map) != count) {
        set_bad_state("two names are equal");
        goto done;
    }
    // The names' code ran above: the graph must still be untouched.
    if (slot_count(s) != 0) {
        set_changed_while_copied();
        goto done;
    }
    filled = store_fill(s, a, bad_edge);
    if (filled == FillResult::no_memory) {
        PyErr_NoMemory();
        goto done;
    }
    if (filled == FillResult::bad_slot) {
        PyErr_Format(PyExc_ValueError,
                     "DiGraph state is damaged: the edge %lld -> %lld names a slot that is "
                     "not a node's",
                     static_cast<long long>(bad_edge[0]), static_cast<long long>(bad_edge[1]));
        goto done;
    }
    if (filled == FillResult::duplicate_edge) {
        PyErr_Format(PyExc_ValueError,
                     "DiGraph state is damaged: the edge %lld -> %lld is there twice",
                     static_cast<long long>(bad_edge[0]), static_cast<long long>(bad_edge[1]));
        goto done;
    }
    if (filled == FillResult::bad_in_list) {
        PyErr_Format(PyExc_ValueError,
                     "DiGraph state is damaged: the in list of slot %lld does not hold each "
                     "edge into it once (at source %lld)",
                     static_cast<long long>(bad_edge[1]), static_cast<long long>(bad_edge[0]));
        goto done;
    }
    if (watch_map(self, map) < 0) {
        store_reset(s);
        goto done;
    }
    names_take(self, seen, count + 1);
    seen = nullptr;
    old_map = g->node_map;
    g->node_map = map;
    map = nullptr;
    g->version++;
    s->name_epoch++;
    rc = 0;

done:
    change_end(&change);
    while (held > 0) {
        PyBuffer_Release(&views[--held]);
    }
    for (Py_ssize_t i = 0; seen != nullptr && i < count; i++) {
        Py_XDECREF(seen[i]);
    }
    PyMem_Free(seen);
    Py_XDECREF(map);
    Py_XDECREF(names);
    Py_XDECREF(old_map);
    return rc;
}

// Whether `self` can take the instance state: attributes for its
// __dict__ only when it has one, and slots only by str names its type
// has.  Checked before the graph is filled, so that a state that cannot go
// in whole changes nothing.  0, or -1 with ValueError.
int
check_instance_state(PyObject *self, PyObject *dict, PyObject *slots)
{
    if (dict != nullptr && PyDict_GET_SIZE(dict) != 0) {
        PyObject *own = nullptr;
        if (PyObject_GetOptionalAttrString(self, "__dict__", &own) < 0) {
            return -1;
        }
        bool usable = own != nullptr && PyDict_Check(own);
        Py_XDECREF(own);
        if (!usable) {
            PyErr_Format(PyExc_ValueError,
                         "DiGraph state is damaged: it has attributes for a %.200s, which "
                         "has no __dict__",
                         Py_TYPE(self)->tp_name);
            return -1;
        }
    }
    if (slots == nullptr) {
        return 0;
    }
    PyObject *keys = PyDict_Keys(slots);
    if (keys == nullptr) {
        return -1;
    }
    int rc = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys) && rc == 0; i++) {
        PyObject *key = PyList_GET_ITEM(keys, i);
        PyObject *descr = nullptr;
        if (!PyUnicode_Check(key)) {
            rc = set_bad_state("a slot attribute's name is not a str");
        }
        else if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)), key,
                                          &descr) < 0) {
            rc = -1;
        }
        else if (descr == nullptr) {
            PyErr_Format(PyExc_ValueError, "DiGraph state is damaged: %.200s has no attribute %R",
                         Py_TYPE(self)->tp_name, key);
            rc = -1;
        }
        Py_XDECREF(descr);
    }
    Py_DECREF(keys);
    return rc;
}

PyObject *
apply_state(PyObject *self, PyObject *state)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != state_size) {
        PyErr_Format(PyExc_TypeError, "DiGraph state must be a tuple of %zd items, not %.200s",
                     state_size, Py_TYPE(state)->tp_name);
        return nullptr;
    }
    PyObject *dict;
    PyObject *slots;
    if (split_instance_state(PyTuple_GET_ITEM(state, state_size - 1), &dict, &slots) < 0 ||
        check_instance_state(self, dict, slots) < 0) {
        return nullptr;
    }
    int rc = capi::with_lock<import_graph_lock_held>(self, state);
    if (rc < 0 || restore_instance_state(self, PyTuple_GET_ITEM(state, state_size - 1)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// make_state and apply_state take the critical sections themselves:
// the instance state is read and written outside them.
PyObject *
DiGraph_getstate(PyObject *op, PyObject *)
{
    return make_state(op);
}

PyObject *
DiGraph_setstate(PyObject *op, PyObject *state)
{
    return apply_state(op, state);
}

// (copyreg.__newobj__, (type,), state): unpickling makes the graph with
// type.__new__, as copy.copy does, and never calls __init__.
PyObject *
DiGraph_reduce(PyObject *op, PyObject *)
{
    PyObject *newobj = PyImport_ImportModuleAttrString("copyreg", "__newobj__");
    if (newobj == nullptr) {
        return nullptr;
    }
    PyObject *state = PyObject_CallMethod(op, "__getstate__", nullptr);
    if (state == nullptr) {
        Py_DECREF(newobj);
        return nullptr;
    }
    return Py_BuildValue("(N(O)N)", newobj, reinterpret_cast<PyObject *>(Py_TYPE(op)), state);
}

PyObject *
DiGraph_copy(PyObject *op, PyObject *)
{
    PyTypeObject *type = Py_TYPE(op);
    ModuleState *st = state_of_graph(op);
    if (st == nullptr) {
        return nullptr;
    }
    PyObject *state = make_state(op);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject *args = PyTuple_New(0);
    PyObject *copy = args == nullptr ? nullptr : type->tp_new(type, args, nullptr);
    Py_XDECREF(args);
    if (copy != nullptr && !PyObject_TypeCheck(copy, st->graph_type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.__new__() returned %.200s, not a DiGraph",
                     type->tp_name, Py_TYPE(copy)->tp_name);
        Py_CLEAR(copy);
    }
    if (copy != nullptr) {
        PyObject *r = apply_state(copy, state);
        if (r == nullptr) {
            Py_CLEAR(copy);
        }
        Py_XDECREF(r);
    }
    Py_DECREF(state);
    return copy;
}

}  // namespace varkel
