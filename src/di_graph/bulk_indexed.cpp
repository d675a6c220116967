// _add_indexed_edges: rows given as indexes into a sequence of names, each
// added as add_edges_from() adds the row (names[sources[k]],
// names[targets[k]], weights[k]).  The command-line ranker's native reader
// hands its blocks over this way, with no object per edge.
//
// The graph keeps the names of its calls, in order (GraphCore's
// indexed_names): a call gives only the names new to it, and its indexes
// count the names of the calls before it first.  Each name is looked up
// once for all the calls: the slot it was found at is kept beside it, and
// is good for as long as the graph's names say the node went in with that
// very name object (is_named()), so no epoch is needed.  (`known`, which
// earlier versions returned and took back, is accepted and ignored; the
// call returns None.)
#include "di_graph_internal.h"

#include "buffer_column.h"

#include <cstdint>
#include <cstring>

namespace varkel {

namespace {

// The checked arguments of one call: the new names as a tuple (a strong
// reference, so that code run meanwhile cannot change them) and the
// buffers, held.
struct IndexedRows {
    PyObject *names;
    Column sources;
    Column targets;
    Column weights;
    bool weighted;
};

// The loads of the rows ahead, as Lookahead starts them for add_edges_from:
// row k + 3d's remembered slots, row k + 2d's node vector elements and
// index entry, row k + d's node records.  (Prefetches are hints; the node
// vector element loaded for row k + d is bounds-checked.)
class IndexedLookahead {
public:
    static constexpr Py_ssize_t distance = 8;

    void
    before_row(Py_ssize_t k, const IndexedRows &r, Py_ssize_t rows, const GraphCore *c)
    {
        const GraphStore *s = &c->store;
        const std::int64_t *slots = c->indexed_slots;
        Py_ssize_t names = c->indexed_size;
        read(k + 3 * distance, r, rows, names);
        const Ahead &far = ahead_[(k + 3 * distance) % size];
        if (k + 3 * distance < rows && far.named && far.i < names && far.j < names) {
            __builtin_prefetch(slots + far.i);
            __builtin_prefetch(slots + far.j);
        }
        std::int64_t count = slot_count(s);
        Ahead &mid = ahead_[(k + 2 * distance) % size];
        mid.src = mid.dst = -1;
        if (k + 2 * distance < rows && mid.named && mid.i < names && mid.j < names) {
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
    start(const IndexedRows &r, Py_ssize_t rows, const GraphCore *c)
    {
        for (Py_ssize_t k = 0; k < 3 * distance; k++) {
            read(k, r, rows, c->indexed_size);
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

// Adds the row whose names are the graph's indexed names i and j, each at
// the slot kept beside it when it is still that name's node (is_named());
// then no interpreter code runs.  Code run by a lookup may let another
// call on the graph go on and grow the names (or a clear empty them), so
// nothing of them is kept across it.
int
add_indexed_row(PyObject *graph, std::int64_t i, std::int64_t j, double weight)
{
    GraphCore *c = graph_core(graph);
    const bool current = names_current(c);
    std::int64_t src = c->indexed_slots[i];
    std::int64_t dst = c->indexed_slots[j];
    bool src_live = current && is_named(c, src, c->indexed_names[i]);
    bool dst_live = current && is_named(c, dst, c->indexed_names[j]);
    if (src_live && dst_live) {
        Change change;
        if (change_begin(graph, &change) < 0) {
            return -1;
        }
        int rc = add_edge_by_slots(graph, src, dst, weight);
        change_end(&change);
        return rc;
    }
    PyObject *u = Py_NewRef(c->indexed_names[i]);
    PyObject *v = Py_NewRef(c->indexed_names[j]);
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
    if (rc == 0) {
        // A name equal to the one the node went in with, not that object,
        // is swapped for it, so that the next row finds it by is_named().
        PyObject *mine[2] = {u, v};
        std::int64_t at[2] = {i, j};
        for (int end = 0; end < 2; end++) {
            if (at[end] >= c->indexed_size || c->indexed_names[at[end]] != mine[end]) {
                continue;  // the names were emptied or changed meanwhile
            }
            c->indexed_slots[at[end]] = ends[end];
            PyObject *stored = ends[end] < slot_count(&c->store) ? c->names[ends[end]] : nullptr;
            if (stored != nullptr && stored != mine[end]) {
                c->indexed_names[at[end]] = Py_NewRef(stored);
                defer_release(graph, &mine[end], 1);  // the table's reference
            }
        }
    }
    Py_DECREF(v);
    Py_DECREF(u);
    return rc;
}

// Appends the items of the tuple `names` to the graph's indexed names: 0,
// or -1 with MemoryError and nothing appended.  Runs no interpreter code.
int
indexed_append(GraphCore *c, PyObject *names)
{
    Py_ssize_t more = PyTuple_GET_SIZE(names);
    if (c->indexed_size + more > c->indexed_capacity) {
        Py_ssize_t capacity = c->indexed_capacity > 0 ? c->indexed_capacity : 1024;
        while (capacity < c->indexed_size + more) {
            if (capacity > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject *))) {
                PyErr_NoMemory();
                return -1;
            }
            capacity *= 2;
        }
        PyObject **grown_names = PyMem_Resize(c->indexed_names, PyObject *, capacity);
        if (grown_names == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        c->indexed_names = grown_names;
        std::int64_t *grown_slots = PyMem_Resize(c->indexed_slots, std::int64_t, capacity);
        if (grown_slots == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        c->indexed_slots = grown_slots;
        c->indexed_capacity = capacity;
    }
    for (Py_ssize_t i = 0; i < more; i++) {
        c->indexed_names[c->indexed_size] = Py_NewRef(PyTuple_GET_ITEM(names, i));
        c->indexed_slots[c->indexed_size] = -1;
        c->indexed_size++;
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
// The indexes are checked against the names before anything changes, so
// that a bad argument leaves the graph (and its names) as it was.  Each is
// read again and checked as it is used: the buffers may be written to by
// code that runs meanwhile, and that code may empty the names (a clear).
PyObject *
add_indexed_edges_lock_held(PyObject *self, const IndexedRows *r)
{
    GraphCore *c = graph_core(self);
    Py_ssize_t names = c->indexed_size + PyTuple_GET_SIZE(r->names);
    Py_ssize_t rows = r->sources.size();
    IndexedLookahead ahead;
    if (check_indexes(r->sources, names) < 0 || check_indexes(r->targets, names) < 0 ||
        indexed_append(c, r->names) < 0) {
        return nullptr;
    }
    ahead.start(*r, rows, c);
    for (Py_ssize_t k = 0; k < rows; k++) {
        if (k % signal_rows == signal_rows - 1 && PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        ahead.before_row(k, *r, rows, c);
        names = c->indexed_size;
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
        if (add_indexed_row(self, i, j, weight) < 0) {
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
    (void)known;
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
    result = with_map_lock<add_indexed_edges_lock_held>(self, &r);

done:
    column_close(&r.weights);
    column_close(&r.targets);
    column_close(&r.sources);
    Py_XDECREF(r.names);
    return result;
}

}  // namespace varkel
