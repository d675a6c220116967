// add_edges_from_arrays: the rows of three buffers (sources, targets and
// weights), each added as add_edges_from() adds a row of two ints.
#include "di_graph_internal.h"

#include "capi/with_lock.h"
#include "known_slots.h"

#include <cstdint>
#include <cstring>

namespace varkel {

namespace {

// One argument of add_edges_from_arrays: a 1-D buffer of int32, int64 or
// (weights only) float64 items, read element by element through its
// stride, so that a column of a 2-D array works too.
struct Column {
    Py_buffer view;
    bool held;
    bool is_float;
    const char *name;

    std::int64_t
    int_at(Py_ssize_t i) const
    {
        const char *p = static_cast<const char *>(view.buf) + i * view.strides[0];
        if (view.itemsize == 4) {
            std::int32_t x;
            std::memcpy(&x, p, sizeof x);
            return x;
        }
        std::int64_t x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }

    double
    double_at(Py_ssize_t i) const
    {
        if (!is_float) {
            return static_cast<double>(int_at(i));
        }
        double x;
        std::memcpy(&x, static_cast<const char *>(view.buf) + i * view.strides[0], sizeof x);
        return x;
    }
};

// The item kind a struct-module format names: 'i' for a signed int of the
// buffer's item size, 'd' for a double, 0 for anything else (big-endian
// items included; the module is built for little-endian machines).
char
format_kind(const char *format, Py_ssize_t itemsize)
{
    if (format == nullptr) {
        return 0;
    }
    if (*format == '@' || *format == '=' || *format == '<') {
        format++;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return 0;
    }
    if (std::strchr("ilqn", format[0]) != nullptr && (itemsize == 4 || itemsize == 8)) {
        return 'i';
    }
    if (format[0] == 'd' && itemsize == 8) {
        return 'd';
    }
    return 0;
}

int
column_open(Column *c, PyObject *obj, const char *name, bool weights)
{
    c->held = false;
    c->name = name;
    const char *wanted = weights ? "float64, int32 or int64" : "int32 or int64";
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "add_edges_from_arrays() argument '%s' must be a buffer of %s items "
                     "(a NumPy array, an array.array, a memoryview), not %.200s",
                     name, wanted, Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (PyObject_GetBuffer(obj, &c->view, PyBUF_RECORDS_RO) < 0) {
        return -1;
    }
    c->held = true;
    if (c->view.ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "add_edges_from_arrays() argument '%s' must be 1-D, not %d-D", name,
                     c->view.ndim);
        return -1;
    }
    char kind = format_kind(c->view.format, c->view.itemsize);
    if (kind == 0 || (kind == 'd' && !weights)) {
        PyErr_Format(PyExc_TypeError,
                     "add_edges_from_arrays() argument '%s' must hold %s items, "
                     "not format '%s' (%zd bytes each)",
                     name, wanted, c->view.format != nullptr ? c->view.format : "B",
                     c->view.itemsize);
        return -1;
    }
    c->is_float = kind == 'd';
    return 0;
}

void
column_close(Column *c)
{
    if (c->held) {
        PyBuffer_Release(&c->view);
    }
    c->held = false;
}

}  // namespace

namespace {

// Each row goes in through add_int_edge(), as add_edges_from() adds a row
// of two ints.
PyObject *
add_edges_from_arrays_lock_held(PyObject *self, PyObject *sources, PyObject *targets,
                                PyObject *weights)
{
    GraphStore *s = graph_store(self);
    Column cols[3];
    int open = 0;
    Py_ssize_t rows;
    KnownInts known = {{nullptr, 0, 0}, s->name_epoch};
    Lookahead ahead;
    PyObject *r = nullptr;

    PyObject *objs[3] = {sources, targets, weights};
    const char *names[3] = {"sources", "targets", "weights"};
    for (; open < 3; open++) {
        if (open == 2 && weights == Py_None) {
            break;
        }
        if (column_open(&cols[open], objs[open], names[open], open == 2) < 0) {
            open++;
            goto done;
        }
    }
    rows = cols[0].view.shape[0];
    for (int i = 1; i < open; i++) {
        if (cols[i].view.shape[0] != rows) {
            PyErr_Format(PyExc_ValueError,
                         "add_edges_from_arrays() needs arrays of one length: sources has "
                         "%zd items, %s %zd",
                         rows, names[i], cols[i].view.shape[0]);
            goto done;
        }
    }

    reserve_rows(s, rows);
    for (Py_ssize_t k = 0; k < rows; k++) {
        auto fetch = [&cols, rows](Py_ssize_t j, std::int64_t *x, std::int64_t *y) {
            if (j >= rows) {
                return false;
            }
            *x = cols[0].int_at(j);
            *y = cols[1].int_at(j);
            return true;
        };
        ahead.before_row(k, s, known, fetch);
        double weight = open == 3 ? cols[2].double_at(k) : 1.0;
        if (add_int_edge(self, &known, cols[0].int_at(k), cols[1].int_at(k), weight, nullptr,
                         nullptr) < 0) {
            goto done;
        }
    }
    r = Py_NewRef(Py_None);

done:
    known.slots.release();
    while (open > 0) {
        column_close(&cols[--open]);
    }
    return r;
}

}  // namespace

// The arguments are parsed before the graph's lock is taken: matching a
// keyword can run a str subclass's __eq__.
PyObject *
add_edges_from_arrays_method(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"sources", "targets", "weights", nullptr};
    PyObject *sources;
    PyObject *targets;
    PyObject *weights = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:add_edges_from_arrays", kwlist, &sources,
                                     &targets, &weights)) {
        return nullptr;
    }
    return capi::with_lock<add_edges_from_arrays_lock_held>(self, sources, targets, weights);
}

}  // namespace varkel
