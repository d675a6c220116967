// add_edges_from_arrays: the rows of three buffers (sources, targets and
// weights), each added as add_edges_from() adds a row of two ints.
#include "di_graph_internal.h"

#include "buffer_column.h"
#include "known_slots.h"

#include <cstdint>
#include <cstring>

namespace varkel {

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
    // The epoch is read again once the buffers are taken: taking one may run
    // Python code.
    KnownInts known = {{nullptr, 0, 0}, s->name_epoch};
    Lookahead ahead;
    PyObject *r = nullptr;

    PyObject *objs[3] = {sources, targets, weights};
    const char *names[3] = {"sources", "targets", "weights"};
    for (; open < 3; open++) {
        if (open == 2 && weights == Py_None) {
            break;
        }
        if (column_open(&cols[open], objs[open], "add_edges_from_arrays", names[open],
                        open == 2 ? column_ints | column_floats : column_ints,
                        " (a NumPy array, a pandas Series, an array.array, a memoryview)") < 0) {
            open++;
            goto done;
        }
    }
    known.epoch = s->name_epoch;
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
        if (k % signal_rows == signal_rows - 1 && PyErr_CheckSignals() < 0) {
            goto done;
        }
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

// `obj` itself when it exports a buffer or has no __array__ (column_open
// reports that), else what its __array__() gives, read once: a pandas
// Series, say.  A new reference, or null with an exception set.
PyObject *
as_buffer_object(PyObject *obj)
{
    if (obj == Py_None || PyObject_CheckBuffer(obj)) {
        return Py_NewRef(obj);
    }
    PyObject *method = nullptr;
    if (PyObject_GetOptionalAttrString(obj, "__array__", &method) < 0) {
        return nullptr;
    }
    if (method == nullptr) {
        return Py_NewRef(obj);
    }
    PyObject *array = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    return array;
}

}  // namespace

// The arguments are parsed, and objects without a buffer read through their
// __array__, before the graph's lock is taken: matching a keyword can run a
// str subclass's __eq__, and __array__ any code.
PyObject *
add_edges_from_arrays_method(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"sources", "targets", "weights", nullptr};
    PyObject *given[3] = {nullptr, nullptr, Py_None};
    PyObject *arrays[3] = {nullptr, nullptr, nullptr};
    PyObject *r = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:add_edges_from_arrays", kwlist, &given[0],
                                     &given[1], &given[2])) {
        return nullptr;
    }
    for (int i = 0; i < 3; i++) {
        arrays[i] = as_buffer_object(given[i]);
        if (arrays[i] == nullptr) {
            goto done;
        }
    }
    r = with_map_lock<add_edges_from_arrays_lock_held>(self, arrays[0], arrays[1], arrays[2]);
done:
    for (PyObject *array : arrays) {
        Py_XDECREF(array);
    }
    return r;
}

}  // namespace varkel
