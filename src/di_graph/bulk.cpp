// add_edges_from: rows of names, each added as add_edge() adds it, with the
// slots of the int and str names met so far remembered for the call.
#include "di_graph_internal.h"
#include "known_slots.h"

#include <cstdint>

namespace varkel {

int
add_int_edge(PyObject *graph, KnownInts *known, std::int64_t a, std::int64_t b, double weight,
             PyObject *u, PyObject *v)
{
    GraphStore *s = graph_store(graph);
    if (s->name_epoch != known->epoch) {
        known->slots.clear();
        known->epoch = s->name_epoch;
    }
    std::int64_t src = known->slots.find(a);
    std::int64_t dst = known->slots.find(b);
    bool src_live = src >= 0 && live_node(s, src) != nullptr;
    bool dst_live = dst >= 0 && live_node(s, dst) != nullptr;
    if (src_live && dst_live) {
        // No Python code runs on this path, so the change has nothing to
        // refuse once it is known that this thread may change the graph.
        if (!known->may_change) {
            Change change;
            if (change_begin(graph, &change) < 0) {
                return -1;
            }
            change_end(&change);
            known->may_change = true;
        }
        bool added;
        if (store_set_edge(s, src, dst, weight, &added) == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        as_graph(graph)->version++;
        return 0;
    }
    PyObject *own_u = nullptr;
    PyObject *own_v = nullptr;
    std::int64_t ends[2];
    int rc = -1;
    if (!src_live && u == nullptr && (u = own_u = PyLong_FromLongLong(a)) == nullptr) {
        goto done;
    }
    if (!dst_live && v == nullptr && (v = own_v = PyLong_FromLongLong(b)) == nullptr) {
        goto done;
    }
    if (src_live && dst < 0) {
        rc = add_edge_one_known(graph, src, true, v, weight, ends);
    }
    else if (dst_live && src < 0) {
        rc = add_edge_one_known(graph, dst, false, u, weight, ends);
    }
    else if ((u != nullptr || (u = own_u = PyLong_FromLongLong(a)) != nullptr) &&
             (v != nullptr || (v = own_v = PyLong_FromLongLong(b)) != nullptr)) {
        rc = add_edge_by_name(graph, u, v, weight, ends);
    }
    if (rc < 0) {
        goto done;
    }
    // The slots are the edge's, but after a new epoch the names may mean
    // other nodes in the map as it is now.
    if (s->name_epoch != known->epoch) {
        known->slots.clear();
        known->epoch = s->name_epoch;
    }
    else {
        known->slots.put(a, ends[0]);
        known->slots.put(b, ends[1]);
    }

done:
    Py_XDECREF(own_v);
    Py_XDECREF(own_u);
    return rc;
}

namespace {

// Strong references to the parts of one add_edges_from item; *w is null for
// a pair.  Tuples and lists are read directly; any other iterable is
// iterated for at most four items, so an endless one is no trouble.  Text
// and dicts are refused: a str of two characters is far more likely a
// mistake than an edge.
int
unpack_edge(PyObject *item, PyObject **u, PyObject **v, PyObject **w)
{
    Py_ssize_t n = -1;
    PyObject *parts[4] = {nullptr, nullptr, nullptr, nullptr};
    PyObject *it = nullptr;
    *u = *v = *w = nullptr;
    if (PyTuple_Check(item)) {
        n = PyTuple_GET_SIZE(item);
        if (n == 2 || n == 3) {
            *u = Py_NewRef(PyTuple_GET_ITEM(item, 0));
            *v = Py_NewRef(PyTuple_GET_ITEM(item, 1));
            *w = n == 3 ? Py_NewRef(PyTuple_GET_ITEM(item, 2)) : nullptr;
        }
    }
    else if (PyList_Check(item)) {
        Py_BEGIN_CRITICAL_SECTION(item);
        n = PyList_GET_SIZE(item);
        if (n == 2 || n == 3) {
            *u = Py_NewRef(PyList_GET_ITEM(item, 0));
            *v = Py_NewRef(PyList_GET_ITEM(item, 1));
            *w = n == 3 ? Py_NewRef(PyList_GET_ITEM(item, 2)) : nullptr;
        }
        Py_END_CRITICAL_SECTION();
    }
    else if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) ||
             PyDict_Check(item) || (it = PyObject_GetIter(item)) == nullptr) {
        if (it == nullptr && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) {
            return -1;
        }
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "add_edges_from() expects (u, v) or (u, v, weight) tuples, not %.200s",
                     Py_TYPE(item)->tp_name);
        return -1;
    }
    else {
        int got = 1;
        for (n = 0; n < 4 && (got = PyIter_NextItem(it, &parts[n])) > 0; n++) {
        }
        Py_DECREF(it);
        if (got < 0) {
            for (PyObject *part : parts) {
                Py_XDECREF(part);
            }
            return -1;
        }
        if (n == 2 || n == 3) {
            *u = parts[0];
            *v = parts[1];
            *w = parts[2];
        }
        else {
            for (PyObject *part : parts) {
                Py_XDECREF(part);
            }
            // A longer row has been read only as far as its fourth item; its
            // length is worth naming when it has one.
            if (n == 4) {
                n = PyObject_Size(item);
                if (n < 4) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_ValueError,
                                    "add_edges_from() expects (u, v) or (u, v, weight) tuples, "
                                    "got one of more than 3 items");
                    return -1;
                }
            }
        }
    }
    if (*u == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "add_edges_from() expects (u, v) or (u, v, weight) tuples, "
                     "got one of length %zd",
                     n);
        return -1;
    }
    return 0;
}

// An exact int's value when it fits in int64; runs no Python code and
// sets no error.
inline bool
int64_of(PyObject *obj, std::int64_t *value)
{
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
        *value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj));
        return true;
    }
    int overflow;
    *value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    return overflow == 0;
}

// The two ints of item i of a list of rows, for Lookahead: false
// unless the item is a tuple that starts with two exact ints in the int64
// range.  Reading them waits for the tuple and then for the ints, so the
// tuple of row i + 2d and then the items of row i + d are asked for first
// (d = Lookahead::distance).  Reads the list inside its critical section
// and runs no Python code.
bool
peek_int_row(PyObject *list, Py_ssize_t i, std::int64_t *a, std::int64_t *b)
{
    constexpr Py_ssize_t d = Lookahead::distance;
    bool ok = false;
    Py_BEGIN_CRITICAL_SECTION(list);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    if (i + 2 * d < size) {
        __builtin_prefetch(PyList_GET_ITEM(list, i + 2 * d));
    }
    if (i + d < size) {
        PyObject *row = PyList_GET_ITEM(list, i + d);
        if (PyTuple_CheckExact(row)) {
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(row) && j < 3; j++) {
                __builtin_prefetch(PyTuple_GET_ITEM(row, j));
            }
        }
    }
    if (i < size) {
        PyObject *item = PyList_GET_ITEM(list, i);
        if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) >= 2) {
            PyObject *u = PyTuple_GET_ITEM(item, 0);
            PyObject *v = PyTuple_GET_ITEM(item, 1);
            ok = PyLong_CheckExact(u) && PyLong_CheckExact(v) && int64_of(u, a) && int64_of(v, b);
        }
    }
    Py_END_CRITICAL_SECTION();
    return ok;
}

// The parts of the commonest row, an exact tuple of two exact ints in the
// int64 range and, when it has a third item, an exact float: true with the
// names and weight set.  The tuple's items are only read (the row holds
// them), and no Python code runs.  Any other row is left to unpack_edge().
bool
int_row(PyObject *item, std::int64_t *a, std::int64_t *b, double *weight)
{
    if (!PyTuple_CheckExact(item)) {
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n != 2 && n != 3) {
        return false;
    }
    PyObject *u = PyTuple_GET_ITEM(item, 0);
    PyObject *v = PyTuple_GET_ITEM(item, 1);
    if (!PyLong_CheckExact(u) || !PyLong_CheckExact(v)) {
        return false;
    }
    if (n == 3) {
        PyObject *w = PyTuple_GET_ITEM(item, 2);
        if (!PyFloat_CheckExact(w)) {
            return false;
        }
        *weight = PyFloat_AS_DOUBLE(w);
    }
    else {
        *weight = 1.0;
    }
    return int64_of(u, a) && int64_of(v, b);
}

// The exact str names a bulk call has met, remembered by object as the int
// names are by value.  A str's hash and equality are the interpreter's own
// and cannot change, so the object names the node its lookup found for as
// long as the name epoch lasts; the call holds every object it remembers,
// so that no other object can take its address meanwhile.  A call whose
// names are mostly new objects (one per row, say) stops remembering them.
struct KnownStrs {
    KnownInts known;
    PyObject *held;  // list of the remembered objects, or null
    std::int64_t hits;
    std::int64_t misses;
    bool off;
};

std::int64_t
str_key(PyObject *name)
{
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(name));
}

// add_int_edge() for a row of two exact str names, keyed by the objects'
// addresses.
int
add_str_edge(PyObject *graph, KnownStrs *strs, PyObject *u, PyObject *v, double weight)
{
    if (strs->off) {
        return add_edge_by_name(graph, u, v, weight);
    }
    PyObject *names[2] = {u, v};
    for (PyObject *name : names) {
        if (strs->known.slots.find(str_key(name)) >= 0) {
            strs->hits++;
            continue;
        }
        strs->misses++;
        if (strs->held == nullptr && (strs->held = PyList_New(0)) == nullptr) {
            return -1;
        }
        if (PyList_Append(strs->held, name) < 0) {
            return -1;
        }
    }
    if (strs->misses > 2 * strs->hits + 4096) {
        strs->known.slots.release();
        strs->off = true;
        return add_edge_by_name(graph, u, v, weight);
    }
    return add_int_edge(graph, &strs->known, str_key(u), str_key(v), weight, u, v);
}

}  // namespace

// Rows of two exact ints in the int64 range go through add_int_edge(), and
// rows of two exact strs through add_str_edge(), so that each name is looked
// up in the node map once per call.
PyObject *
add_edges_from_lock_held(PyObject *self, PyObject *edges)
{
    PyObject *it = nullptr;
    PyObject *item = nullptr;
    PyObject *u = nullptr;
    PyObject *v = nullptr;
    PyObject *w = nullptr;
    KnownInts known = {{nullptr, 0, 0}, graph_store(self)->name_epoch};
    KnownStrs strs = {{{nullptr, 0, 0}, graph_store(self)->name_epoch}, nullptr, 0, 0, false};
    const bool is_list = PyList_CheckExact(edges);
    Lookahead ahead;
    double weight;
    std::int64_t a;
    std::int64_t b;
    int rc;

    it = PyObject_GetIter(edges);
    if (it == nullptr) {
        goto error;
    }
    if (is_list) {
        reserve_rows(graph_store(self), PyList_GET_SIZE(edges));
    }
    for (Py_ssize_t row = 0; (item = PyIter_Next(it)) != nullptr; row++) {
        if (row % signal_rows == signal_rows - 1 && PyErr_CheckSignals() < 0) {
            goto error;
        }
        // A list's rows ahead are read for Lookahead as the arrays
        // path reads its own; they are taken for real from the iterator,
        // one at a time, so code run meanwhile sees the usual order.
        if (is_list) {
            ahead.before_row(row, graph_store(self), known,
                             [edges](Py_ssize_t j, std::int64_t *x, std::int64_t *y) {
                                 return peek_int_row(edges, j, x, y);
                             });
        }
        if (int_row(item, &a, &b, &weight)) {
            rc = add_int_edge(self, &known, a, b, weight, PyTuple_GET_ITEM(item, 0),
                              PyTuple_GET_ITEM(item, 1));
            Py_CLEAR(item);
            if (rc < 0) {
                goto error;
            }
            continue;
        }
        if (unpack_edge(item, &u, &v, &w) < 0) {
            goto error;
        }
        Py_CLEAR(item);
        weight = 1.0;
        if (w != nullptr && convert_weight(w, &weight) < 0) {
            goto error;
        }
        if (PyLong_CheckExact(u) && PyLong_CheckExact(v) && PyLong_AsInt64(u, &a) == 0 &&
            PyLong_AsInt64(v, &b) == 0) {
            rc = add_int_edge(self, &known, a, b, weight, u, v);
        }
        else if (PyUnicode_CheckExact(u) && PyUnicode_CheckExact(v)) {
            rc = add_str_edge(self, &strs, u, v, weight);
        }
        else {
            PyErr_Clear();  // an int beyond int64 is an ordinary name
            rc = add_edge_by_name(self, u, v, weight);
        }
        if (rc < 0) {
            goto error;
        }
        Py_CLEAR(u);
        Py_CLEAR(v);
        Py_CLEAR(w);
    }
    if (PyErr_Occurred()) {
        goto error;
    }
    known.slots.release();
    strs.known.slots.release();
    Py_XDECREF(strs.held);
    Py_DECREF(it);
    Py_RETURN_NONE;

error:
    known.slots.release();
    strs.known.slots.release();
    Py_XDECREF(strs.held);
    Py_XDECREF(w);
    Py_XDECREF(v);
    Py_XDECREF(u);
    Py_XDECREF(item);
    Py_XDECREF(it);
    return nullptr;
}

}  // namespace varkel
