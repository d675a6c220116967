// _add_indexed_edges: rows given as indexes into a sequence of names, each
// added as add_edges_from() adds the row (names[sources[k]],
// names[targets[k]], weights[k]).  The command-line ranker's native reader
// hands its blocks over this way, with no object per edge.
//
// A call returns what it knows of its names (KnownNames: the names and the
// slots they were found at), and a later call on the same graph may start
// from it, adding only its new names: then a name is looked up once for
// all the calls, as add_edges_from() looks it up once per call.  The slots
// are remembered for as long as the name epoch lasts, as within one call.
#include "di_graph_internal.h"

#include "buffer_column.h"
#include "capi/with_lock.h"

#include <cstdint>
#include <cstring>

namespace varkel {

namespace {

// The names of a graph's calls, in the order the calls gave them, and the
// slot each was last found at (-1: not looked up in this epoch).  Used
// only with that graph's lock held.
struct KnownNames {
    PyObject *graph;   // a weak reference
    PyObject **names;  // strong references
    std::int64_t *slots;
    Py_ssize_t size;
    Py_ssize_t capacity;
    std::uint64_t epoch;
};

constexpr const char known_capsule[] = "varkel.di_graph.KnownNames";

void
known_free(PyObject *capsule)
{
    auto *known = static_cast<KnownNames *>(PyCapsule_GetPointer(capsule, known_capsule));
    if (known == nullptr) {
        return;
    }
    for (Py_ssize_t i = 0; i < known->size; i++) {
        Py_DECREF(known->names[i]);
    }
    PyMem_Free(known->names);
    PyMem_Free(known->slots);
    Py_XDECREF(known->graph);
    PyMem_Free(known);
}

// Appends the items of the tuple `names`: 0, or -1 with MemoryError and
// nothing appended.
int
known_append(KnownNames *known, PyObject *names)
{
    Py_ssize_t more = PyTuple_GET_SIZE(names);
    if (known->size + more > known->capacity) {
        Py_ssize_t capacity = known->capacity > 0 ? known->capacity : 1024;
        while (capacity < known->size + more) {
            if (capacity > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject *))) {
                PyErr_NoMemory();
                return -1;
            }
            capacity *= 2;
        }
        PyObject **grown_names = PyMem_Resize(known->names, PyObject *, capacity);
        if (grown_names == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        known->names = grown_names;
        std::int64_t *grown_slots = PyMem_Resize(known->slots, std::int64_t, capacity);
        if (grown_slots == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        known->slots = grown_slots;
        known->capacity = capacity;
    }
    for (Py_ssize_t i = 0; i < more; i++) {
        known->names[known->size] = Py_NewRef(PyTuple_GET_ITEM(names, i));
        known->slots[known->size] = -1;
        known->size++;
    }
    return 0;
}

// A new, empty KnownNames capsule for `graph`, or null with an exception.
PyObject *
known_new(PyObject *graph)
{
    auto *known = static_cast<KnownNames *>(PyMem_Calloc(1, sizeof(KnownNames)));
    if (known == nullptr) {
        return PyErr_NoMemory();
    }
    // Epoch 0 and no slot: the first row under the graph's lock takes the
    // graph's epoch.
    known->graph = PyWeakref_NewRef(graph, nullptr);
    if (known->graph == nullptr) {
        PyMem_Free(known);
        return nullptr;
    }
    PyObject *capsule = PyCapsule_New(known, known_capsule, known_free);
    if (capsule == nullptr) {
        Py_DECREF(known->graph);
        PyMem_Free(known);
    }
    return capsule;
}

// The checked arguments of one call: the new names as a tuple (a strong
// reference, so that code run meanwhile cannot change them), the buffers,
// held, and what is known of the names before them.
struct IndexedRows {
    PyObject *names;
    Column sources;
    Column targets;
    Column weights;
    bool weighted;
    KnownNames *known;
};

// The loads of the rows ahead, as Lookahead starts them for add_edges_from:
// row k + 3d's remembered slots, row k + 2d's node vector elements and
// index entry, row k + d's node records.  (Prefetches are hints; the node
// vector element loaded for row k + d is bounds-checked.)
class IndexedLookahead {
public:
    static constexpr Py_ssize_t distance = 8;

    void
    before_row(Py_ssize_t k, const IndexedRows &r, Py_ssize_t rows, const GraphStore *s)
    {
        const std::int64_t *slots = r.known->slots;
        Py_ssize_t names = r.known->size;
        read(k + 3 * distance, r, rows, names);
        const Ahead &far = ahead_[(k + 3 * distance) % size];
        if (k + 3 * distance < rows && far.named) {
            __builtin_prefetch(slots + far.i);
            __builtin_prefetch(slots + far.j);
        }
        std::int64_t count = slot_count(s);
        Ahead &mid = ahead_[(k + 2 * distance) % size];
        mid.src = mid.dst = -1;
        if (k + 2 * distance < rows && mid.named) {
            mid.src = slots[mid.i];
            mid.dst = slots[mid.j];
            if (mid.src >= 0 && mid.dst >= 0 && mid.src < count && mid.dst < count) {
                __builtin_prefetch(s->nodes.begin + mid.src);
                __builtin_prefetch(s->nodes.begin + mid.dst);
                __builtin_prefetch(s->index + (edge_hash(mid.src, mid.dst) & s->index_mask));
            }
        }
        const Ahead &near = ahead_[(k + distance) % size];
        if (k + distance < rows && near.src >= 0 && near.dst >= 0 && near.src < count &&
            near.dst < count) {
            __builtin_prefetch(s->nodes.begin[near.src], 1);
            __builtin_prefetch(s->nodes.begin[near.dst], 1);
        }
    }

    // Rows 0 .. 3d - 1 are read before the first.
    void
    start(const IndexedRows &r, Py_ssize_t rows)
    {
        for (Py_ssize_t k = 0; k < 3 * distance; k++) {
            read(k, r, rows, r.known->size);
        }
    }

private:
    struct Ahead {
        std::int64_t i;
        std::int64_t j;
        std::int64_t src;
        std::int64_t dst;
        bool named;
    };

    void
    read(Py_ssize_t k, const IndexedRows &r, Py_ssize_t rows, Py_ssize_t names)
    {
        Ahead &a = ahead_[k % size];
        a.named = false;
        a.src = a.dst = -1;
        if (k < rows) {
            a.i = r.sources.int_at(k);
            a.j = r.targets.int_at(k);
            a.named = a.i >= 0 && a.i < names && a.j >= 0 && a.j < names;
        }
    }

    static constexpr Py_ssize_t size = 4 * distance;
    Ahead ahead_[size] = {};
};

// Adds the row whose names are known->names[i] and known->names[j],
// remembering the slots they name for as long as the name epoch lasts (as
// add_int_edge remembers int names).  With both names remembered no Python
// code runs.  Python code run here may let another call on the graph go on
// (and grow `known`), so nothing of `known` is kept across it.
int
add_indexed_row(PyObject *graph, KnownNames *known, std::int64_t i, std::int64_t j, double weight)
{
    GraphStore *s = graph_store(graph);
    if (s->name_epoch != known->epoch) {
        for (Py_ssize_t n = 0; n < known->size; n++) {
            known->slots[n] = -1;
        }
        known->epoch = s->name_epoch;
    }
    std::int64_t src = known->slots[i];
    std::int64_t dst = known->slots[j];
    bool src_live = src >= 0 && live_node(s, src) != nullptr;
    bool dst_live = dst >= 0 && live_node(s, dst) != nullptr;
    if (src_live && dst_live) {
        Change change;
        if (change_begin(graph, &change) < 0) {
            return -1;
        }
        int rc = add_edge_by_slots(graph, src, dst, weight);
        change_end(&change);
        return rc;
    }
    PyObject *u = Py_NewRef(known->names[i]);
    PyObject *v = Py_NewRef(known->names[j]);
    std::uint64_t epoch = known->epoch;
    std::int64_t ends[2];
    int rc;
    if (src_live) {
        rc = add_edge_one_known(graph, src, true, v, weight, ends);
    }
    else if (dst_live) {
        rc = add_edge_one_known(graph, dst, false, u, weight, ends);
    }
    else {
        rc = add_edge_by_name(graph, u, v, weight, ends);
    }
    Py_DECREF(v);
    Py_DECREF(u);
    if (rc < 0) {
        return -1;
    }
    // After a new epoch the names may mean other nodes in the map as it is
    // now: the slots are forgotten at the next row.
    if (s->name_epoch == epoch && known->epoch == epoch) {
        known->slots[i] = ends[0];
        known->slots[j] = ends[1];
    }
    return 0;
}

int
index_error(const Column &c, Py_ssize_t k, std::int64_t index, Py_ssize_t names)
{
    PyErr_Format(PyExc_IndexError,
                 "_add_indexed_edges() %s[%zd] is %lld, not an index of the %zd names", c.name, k,
                 static_cast<long long>(index), names);
    return -1;
}

int
check_indexes(const Column &c, Py_ssize_t names)
{
    for (Py_ssize_t k = 0; k < c.size(); k++) {
        std::int64_t index = c.int_at(k);
        if (index < 0 || index >= names) {
            return index_error(c, k, index, names);
        }
    }
    return 0;
}

// The indexes are checked against the known names and the new ones before
// anything changes, so that a bad argument leaves the graph (and what is
// known) as it was.  Each is read again and checked as it is used: the
// buffers may be written to by code that runs meanwhile.
PyObject *
add_indexed_edges_lock_held(PyObject *self, const IndexedRows *r)
{
    KnownNames *known = r->known;
    GraphStore *s = graph_store(self);
    Py_ssize_t names = known->size + PyTuple_GET_SIZE(r->names);
    Py_ssize_t rows = r->sources.size();
    IndexedLookahead ahead;
    if (check_indexes(r->sources, names) < 0 || check_indexes(r->targets, names) < 0 ||
        known_append(known, r->names) < 0) {
        return nullptr;
    }
    ahead.start(*r, rows);
    for (Py_ssize_t k = 0; k < rows; k++) {
        ahead.before_row(k, *r, rows, s);
        std::int64_t i = r->sources.int_at(k);
        std::int64_t j = r->targets.int_at(k);
        if (i < 0 || i >= names) {
            index_error(r->sources, k, i, names);
            return nullptr;
        }
        if (j < 0 || j >= names) {
            index_error(r->targets, k, j, names);
            return nullptr;
        }
        double weight = r->weighted ? r->weights.double_at(k) : 1.0;
        if (add_indexed_row(self, known, i, j, weight) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

}  // namespace

// The arguments are parsed and the buffers taken before the graph's lock
// is taken: a keyword's match and a buffer's export can run Python code.
PyObject *
add_indexed_edges_method(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"names",   "sources", "targets",
                                         "weights", "known",   nullptr};
    PyObject *names;
    PyObject *sources;
    PyObject *targets;
    PyObject *weights = Py_None;
    PyObject *known = Py_None;
    IndexedRows r = {};
    PyObject *added = nullptr;
    PyObject *result = nullptr;

    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|OO:_add_indexed_edges", kwlist, &names,
                                     &sources, &targets, &weights, &known)) {
        return nullptr;
    }
    if (!PyList_Check(names) && !PyTuple_Check(names)) {
        PyErr_Format(PyExc_TypeError,
                     "_add_indexed_edges() argument 'names' must be a list or tuple, not %.200s",
                     Py_TYPE(names)->tp_name);
        return nullptr;
    }
    if (known == Py_None) {
        known = known_new(self);
        if (known == nullptr) {
            return nullptr;
        }
    }
    else if (!PyCapsule_IsValid(known, known_capsule)) {
        PyErr_Format(PyExc_TypeError,
                     "_add_indexed_edges() argument 'known' must be what an earlier call "
                     "returned, not %.200s",
                     Py_TYPE(known)->tp_name);
        return nullptr;
    }
    else {
        Py_INCREF(known);
    }
    r.known = static_cast<KnownNames *>(PyCapsule_GetPointer(known, known_capsule));
    {
        PyObject *owner = nullptr;
        if (PyWeakref_GetRef(r.known->graph, &owner) < 0) {
            goto done;
        }
        Py_XDECREF(owner);
        if (owner != self) {
            PyErr_SetString(PyExc_ValueError,
                            "_add_indexed_edges() argument 'known' belongs to another graph");
            goto done;
        }
    }
    r.names = PySequence_Tuple(names);
    if (r.names == nullptr) {
        goto done;
    }
    if (column_open(&r.sources, sources, "_add_indexed_edges", "sources", column_ints) < 0 ||
        column_open(&r.targets, targets, "_add_indexed_edges", "targets", column_ints) < 0) {
        goto done;
    }
    r.weighted = weights != Py_None;
    if (r.weighted &&
        column_open(&r.weights, weights, "_add_indexed_edges", "weights", column_floats) < 0) {
        goto done;
    }
    if (r.targets.size() != r.sources.size() ||
        (r.weighted && r.weights.size() != r.sources.size())) {
        const Column &other = r.targets.size() != r.sources.size() ? r.targets : r.weights;
        PyErr_Format(PyExc_ValueError,
                     "_add_indexed_edges() needs buffers of one length: sources has %zd items, "
                     "%s %zd",
                     r.sources.size(), other.name, other.size());
        goto done;
    }
    added = capi::with_lock<add_indexed_edges_lock_held>(self, &r);
    if (added != nullptr) {
        Py_DECREF(added);
        result = Py_NewRef(known);
    }

done:
    column_close(&r.weights);
    column_close(&r.targets);
    column_close(&r.sources);
    Py_XDECREF(r.names);
    Py_DECREF(known);
    return result;
}

}  // namespace varkel
