// One buffer argument of a bulk call (add_edges_from_arrays,
// _add_indexed_edges): a 1-D buffer of int32 or int64 items, or of float64
// items, read element by element through its stride, so that a column of
// a 2-D array works too.
#ifndef VARKEL_DI_GRAPH_BUFFER_COLUMN_H
#define VARKEL_DI_GRAPH_BUFFER_COLUMN_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

namespace varkel {

struct Column {
    Py_buffer view;
    bool held;
    bool is_float;
    const char *name;

    Py_ssize_t
    size() const
    {
        return view.shape[0];
    }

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

// The item kinds a column may hold.
enum ColumnKinds { column_ints = 1, column_floats = 2 };

// The item kind a struct-module format names: 'i' for a signed int of the
// buffer's item size, 'd' for a double, 0 for anything else (big-endian
// items included; the module is built for little-endian machines).
inline char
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

// Takes the buffer of `obj` as the column `name` of `method`, holding items
// of the `kinds` given; `hint` follows the wanted items in the message for
// an object without a buffer.  Returns 0, or -1 with an exception set (the
// buffer, when taken, is left for column_close).
inline int
column_open(Column *c, PyObject *obj, const char *method, const char *name, int kinds,
            const char *hint = "")
{
    c->held = false;
    c->name = name;
    const char *wanted = kinds == column_floats  ? "float64"
                         : kinds & column_floats ? "float64, int32 or int64"
                                                 : "int32 or int64";
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument '%s' must be a buffer of %s items%s, not %.200s", method, name,
                     wanted, hint, Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (PyObject_GetBuffer(obj, &c->view, PyBUF_RECORDS_RO) < 0) {
        return -1;
    }
    c->held = true;
    if (c->view.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be 1-D, not %d-D", method, name,
                     c->view.ndim);
        return -1;
    }
    char kind = format_kind(c->view.format, c->view.itemsize);
    if ((kind == 'i' && !(kinds & column_ints)) || (kind == 'd' && !(kinds & column_floats)) ||
        kind == 0) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument '%s' must hold %s items, not format '%s' (%zd bytes each)",
                     method, name, wanted, c->view.format != nullptr ? c->view.format : "B",
                     c->view.itemsize);
        return -1;
    }
    c->is_float = kind == 'd';
    return 0;
}

inline void
column_close(Column *c)
{
    if (c->held) {
        PyBuffer_Release(&c->view);
    }
    c->held = false;
}

}  // namespace varkel

#endif  // VARKEL_DI_GRAPH_BUFFER_COLUMN_H
