// One buffer argument of a bulk call (add_edges_from_arrays,
// _add_indexed_edges): a 1-D buffer of ints of any width, signed or not, or
// of float32 or float64 items, read element by element through its stride, so that a column of
// a 2-D array works too.
#ifndef VARKEL_DI_GRAPH_BUFFER_COLUMN_H
#define VARKEL_DI_GRAPH_BUFFER_COLUMN_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

namespace varkel {

// What a column's items are: a signed or unsigned int of 1, 2, 4 or 8
// bytes, or a float of 4 or 8.
enum class Item : unsigned char { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

struct Column {
    Py_buffer view;
    bool held;
    bool is_float;
    Item item;
    const char *name;

    Py_ssize_t
    size() const
    {
        return view.shape[0];
    }

    template <typename T>
    T
    load(Py_ssize_t i) const
    {
        T x;
        std::memcpy(&x, static_cast<const char *>(view.buf) + i * view.strides[0], sizeof x);
        return x;
    }

    // An int column's item i; a uint64 item is below 2**63 (column_open
    // checks every item of an int-only column).
    std::int64_t
    int_at(Py_ssize_t i) const
    {
        // int64 first, ahead of the switch's jump: the width of bulk calls'
        // names nearly always.
        if (item == Item::i64) {
            return load<std::int64_t>(i);
        }
        switch (item) {
        case Item::i32:
            return load<std::int32_t>(i);
        case Item::i16:
            return load<std::int16_t>(i);
        case Item::i8:
            return load<std::int8_t>(i);
        case Item::u64:
            return static_cast<std::int64_t>(load<std::uint64_t>(i));
        case Item::u32:
            return load<std::uint32_t>(i);
        case Item::u16:
            return load<std::uint16_t>(i);
        case Item::u8:
            return load<std::uint8_t>(i);
        default:
            return 0;
        }
    }

    // Item i as a double, rounded as float() rounds an int.
    double
    double_at(Py_ssize_t i) const
    {
        if (item == Item::f64) {
            return load<double>(i);
        }
        switch (item) {
        case Item::f32:
            return static_cast<double>(load<float>(i));
        case Item::u64:
            return static_cast<double>(load<std::uint64_t>(i));
        default:
            return static_cast<double>(int_at(i));
        }
    }
};

// The item kinds a column may hold.
enum ColumnKinds { column_ints = 1, column_floats = 2 };

// The item a struct-module format names, with the buffer's item size:
// true with *item set for a native or little-endian int of 1, 2, 4 or 8
// bytes (signed: b h i l q n, unsigned: B H I L Q N) or a float of 4 or 8
// (f d); false for anything else (big-endian items included; the module is
// built for little-endian machines).
inline bool
format_item(const char *format, Py_ssize_t itemsize, Item *item)
{
    if (format == nullptr) {
        format = "B";
    }
    if (*format == '@' || *format == '=' || *format == '<') {
        format++;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return false;
    }
    const char code = format[0];
    const bool is_signed = std::strchr("bhilqn", code) != nullptr;
    if (is_signed || std::strchr("BHILQN", code) != nullptr) {
        static const Item signed_items[] = {Item::i8, Item::i16, Item::i32, Item::i64};
        static const Item unsigned_items[] = {Item::u8, Item::u16, Item::u32, Item::u64};
        int width = itemsize == 1   ? 0
                    : itemsize == 2 ? 1
                    : itemsize == 4 ? 2
                    : itemsize == 8 ? 3
                                    : -1;
        if (width < 0) {
            return false;
        }
        *item = is_signed ? signed_items[width] : unsigned_items[width];
        return true;
    }
    if ((code == 'd' && itemsize == 8) || (code == 'f' && itemsize == 4)) {
        *item = code == 'd' ? Item::f64 : Item::f32;
        return true;
    }
    return false;
}

// Takes the buffer of `obj` as the column `name` of `method`, holding items
// of the `kinds` given; `hint` follows the wanted items in the message for
// an object without a buffer.  An int-only column of uint64 items is
// refused when an item is beyond int64.  Returns 0, or -1 with an exception
// set (the buffer, when taken, is left for column_close).
inline int
column_open(Column *c, PyObject *obj, const char *method, const char *name, int kinds,
            const char *hint = "")
{
    c->held = false;
    c->name = name;
    const char *wanted = kinds == column_floats  ? "float64 or float32"
                         : kinds & column_floats ? "float or int"
                                                 : "int";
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
    Item item = Item::i64;
    bool known = format_item(c->view.format, c->view.itemsize, &item);
    bool floating = item == Item::f32 || item == Item::f64;
    if (!known || (floating && !(kinds & column_floats)) || (!floating && !(kinds & column_ints))) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument '%s' must hold %s items, not format '%s' (%zd bytes each)",
                     method, name, wanted, c->view.format != nullptr ? c->view.format : "B",
                     c->view.itemsize);
        return -1;
    }
    c->item = item;
    c->is_float = floating;
    if (item == Item::u64 && kinds == column_ints) {
        for (Py_ssize_t i = 0; i < c->size(); i++) {
            std::uint64_t x = c->load<std::uint64_t>(i);
            if (x > static_cast<std::uint64_t>(INT64_MAX)) {
                PyErr_Format(PyExc_ValueError,
                             "%s() argument '%s' holds %llu at index %zd, beyond the int64 "
                             "range of names",
                             method, name, static_cast<unsigned long long>(x), i);
                return -1;
            }
        }
    }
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
