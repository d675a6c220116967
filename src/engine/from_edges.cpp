// PageRank.from_edges(sources, targets, weights=None): the matrix of
// DiGraph(rows) straight from the rows, without a DiGraph.
//
// add_edges_from's rules, which this follows to the bit:
// - nodes are numbered by first appearance, the source before the target;
// - a repeated edge keeps the place of its first row and takes the weight
//   of its last;
// - a new edge goes to the front of its source's out list and of its
//   target's in list, so both lists hold the distinct edges newest first.
// Out-weight totals are therefore added over the distinct edges from the
// last to the first, and each row of the matrix holds its target's edges
// in the same order.
//
// Columns are buffers (any int width; weights also float and double) or
// sequences.  Two int buffers are numbered in C with a table of their
// values; anything else goes through a dict of names, with the
// interpreter's equality.  Working space: 4 + 4 + 8 bytes per row, 4 more
// while repeated edges are found, and some 40 bytes per node.

#include "engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace varkel::engine {

namespace {

constexpr std::uint32_t no_id = 0xffffffffU;

// One column: an int buffer, a float buffer, or the items of a sequence.
struct ColumnIn {
    Py_buffer view{};
    bool has_view = false;
    char format = 0;
    PyObject *items = nullptr;  // PySequence_Fast, when not a buffer
    Py_ssize_t size = 0;

    ~ColumnIn()
    {
        if (has_view) {
            PyBuffer_Release(&view);
        }
        Py_XDECREF(items);
    }

    bool
    is_int() const
    {
        return has_view && std::strchr("bBhHiIlLqQnN", format) != nullptr;
    }

    bool
    is_float() const
    {
        return has_view && (format == 'd' || format == 'f');
    }

    const char *
    item(Py_ssize_t k) const
    {
        return static_cast<const char *>(view.buf) +
               k * (view.strides ? view.strides[0] : view.itemsize);
    }

    // An int item; false for an unsigned value beyond int64.
    bool
    int_at(Py_ssize_t k, std::int64_t *out) const
    {
        const char *p = item(k);
        switch (format) {
#define VARKEL_INT_CASE(code, type)                                                                \
    case code: {                                                                                   \
        type v;                                                                                    \
        std::memcpy(&v, p, sizeof v);                                                              \
        *out = static_cast<std::int64_t>(v);                                                       \
        return true;                                                                               \
    }
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): 'b' items are signed
            VARKEL_INT_CASE('b', signed char)
            VARKEL_INT_CASE('B', unsigned char)
            VARKEL_INT_CASE('h', short)
            VARKEL_INT_CASE('H', unsigned short)
            VARKEL_INT_CASE('i', int)
            VARKEL_INT_CASE('I', unsigned int)
            VARKEL_INT_CASE('l', long)
            VARKEL_INT_CASE('q', long long)
            VARKEL_INT_CASE('n', Py_ssize_t)
#undef VARKEL_INT_CASE
        case 'L':
        case 'Q':
        case 'N': {
            unsigned long long v = 0;
            std::memcpy(&v, p, view.itemsize < 8 ? static_cast<std::size_t>(view.itemsize) : 8);
            if (v > 0x7fffffffffffffffULL) {
                return false;
            }
            *out = static_cast<std::int64_t>(v);
            return true;
        }
        default:
            return false;
        }
    }

    double
    float_at(Py_ssize_t k) const
    {
        const char *p = item(k);
        if (format == 'f') {
            float v;
            std::memcpy(&v, p, sizeof v);
            return static_cast<double>(v);
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
};

// Opens `obj` as a 1-D buffer with a native int or float format, or else
// as a sequence.  Returns 0, or -1 with an exception set.
int
open_column(const char *param, PyObject *obj, ColumnIn *c)
{
    if (PyObject_CheckBuffer(obj) && !PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
        if (PyObject_GetBuffer(obj, &c->view, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
            return -1;
        }
        c->has_view = true;
        const char *f = c->view.format != nullptr ? c->view.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') {
            ++f;
        }
        if (c->view.ndim != 1 || f[0] == '\0' || f[1] != '\0' ||
            std::strchr("bBhHiIlLqQnNfd", f[0]) == nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "from_edges() needs %s as a 1-D buffer of ints or floats, or a sequence",
                         param);
            return -1;
        }
        c->format = f[0];
        c->size = c->view.shape[0];
        if (c->format == 'f' || c->format == 'd') {
            if (std::strcmp(param, "weights") != 0) {
                // Float names: the sequence of their Python floats.
                PyObject *mv = PyMemoryView_FromObject(obj);
                if (mv == nullptr) {
                    return -1;
                }
                PyObject *list = PyObject_CallMethod(mv, "tolist", nullptr);
                Py_DECREF(mv);
                if (list == nullptr) {
                    return -1;
                }
                PyBuffer_Release(&c->view);
                c->has_view = false;
                c->items = list;
            }
        }
        return 0;
    }
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || PyDict_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "from_edges() needs %s as a buffer or a sequence, not %.200s",
                     param, Py_TYPE(obj)->tp_name);
        return -1;
    }
    c->items = PySequence_Fast(obj, "from_edges() needs a buffer or a sequence of each column");
    if (c->items == nullptr) {
        return -1;
    }
    c->size = PySequence_Fast_GET_SIZE(c->items);
    return 0;
}

// A table of int64 values to node numbers, open addressing.
struct IntTable {
    std::int64_t *keys = nullptr;
    std::uint32_t *ids = nullptr;  // no_id: empty
    std::size_t mask = 0;
    std::size_t used = 0;

    ~IntTable()
    {
        std::free(keys);
        std::free(ids);
    }

    static std::size_t
    hash(std::int64_t key)
    {
        auto x = static_cast<std::uint64_t>(key);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }

    bool
    resize(std::size_t slots)
    {
        auto *new_keys = static_cast<std::int64_t *>(std::malloc(slots * sizeof(std::int64_t)));
        auto *new_ids = static_cast<std::uint32_t *>(std::malloc(slots * sizeof(std::uint32_t)));
        if (new_keys == nullptr || new_ids == nullptr) {
            std::free(new_keys);
            std::free(new_ids);
            return false;
        }
        std::memset(new_ids, 0xff, slots * sizeof(std::uint32_t));
        const std::size_t new_mask = slots - 1;
        for (std::size_t i = 0; ids != nullptr && i <= mask; ++i) {
            if (ids[i] == no_id) {
                continue;
            }
            std::size_t j = hash(keys[i]) & new_mask;
            while (new_ids[j] != no_id) {
                j = (j + 1) & new_mask;
            }
            new_keys[j] = keys[i];
            new_ids[j] = ids[i];
        }
        std::free(keys);
        std::free(ids);
        keys = new_keys;
        ids = new_ids;
        mask = new_mask;
        return true;
    }

    // The number of `key`, given `next` if it is new; no_id when out of memory.
    std::uint32_t
    find_or_add(std::int64_t key, std::uint32_t next, bool *added)
    {
        *added = false;
        if (ids == nullptr || (used + 1) * 2 > mask + 1) {
            if (!resize(ids == nullptr ? 1024 : (mask + 1) * 2)) {
                return no_id;
            }
        }
        std::size_t j = hash(key) & mask;
        while (ids[j] != no_id) {
            if (keys[j] == key) {
                return ids[j];
            }
            j = (j + 1) & mask;
        }
        keys[j] = key;
        ids[j] = next;
        ++used;
        *added = true;
        return next;
    }
};

// A growable array of int64 from malloc.
struct Values {
    std::int64_t *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    ~Values() { std::free(data); }

    bool
    push(std::int64_t v)
    {
        if (size == capacity) {
            const std::size_t grown = capacity == 0 ? 1024 : capacity * 2;
            auto *p = static_cast<std::int64_t *>(std::realloc(data, grown * sizeof(std::int64_t)));
            if (p == nullptr) {
                return false;
            }
            data = p;
            capacity = grown;
        }
        data[size++] = v;
        return true;
    }
};

// The rows as node numbers and weights, and the names by number.
struct Rows {
    std::uint32_t *u = nullptr;
    std::uint32_t *v = nullptr;
    double *w = nullptr;
    std::size_t count = 0;
    std::size_t nodes = 0;
    PyObject *names = nullptr;  // a list or tuple of the names by number

    ~Rows()
    {
        std::free(u);
        std::free(v);
        std::free(w);
        Py_XDECREF(names);
    }
};

int
too_many_nodes()
{
    PyErr_SetString(PyExc_OverflowError, "from_edges() takes fewer than 2**32 - 1 nodes");
    return -1;
}

// Numbers two int buffers' values in C.
int
number_int_columns(const ColumnIn &src, const ColumnIn &dst, Rows *rows, bool *fallback)
{
    IntTable table;
    Values values;
    *fallback = false;
    for (Py_ssize_t k = 0; k < src.size; ++k) {
        std::int64_t ends[2];
        if (!src.int_at(k, &ends[0]) || !dst.int_at(k, &ends[1])) {
            *fallback = true;
            return 0;
        }
        std::uint32_t ids[2];
        for (int e = 0; e < 2; ++e) {
            if (values.size >= no_id) {
                return too_many_nodes();
            }
            bool added;
            ids[e] = table.find_or_add(ends[e], static_cast<std::uint32_t>(values.size), &added);
            if (ids[e] == no_id || (added && !values.push(ends[e]))) {
                PyErr_NoMemory();
                return -1;
            }
        }
        rows->u[k] = ids[0];
        rows->v[k] = ids[1];
    }
    rows->nodes = values.size;
    PyObject *names = PyTuple_New(static_cast<Py_ssize_t>(values.size));
    if (names == nullptr) {
        return -1;
    }
    for (std::size_t i = 0; i < values.size; ++i) {
        PyObject *name = PyLong_FromLongLong(values.data[i]);
        if (name == nullptr) {
            Py_DECREF(names);
            return -1;
        }
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
    }
    rows->names = names;
    return 0;
}

// A new reference to item k of a column as a name.
PyObject *
name_at(const ColumnIn &c, Py_ssize_t k)
{
    if (c.items != nullptr) {
        return Py_NewRef(PySequence_Fast_GET_ITEM(c.items, k));
    }
    std::int64_t v;
    if (c.int_at(k, &v)) {
        return PyLong_FromLongLong(v);
    }
    unsigned long long u = 0;
    std::memcpy(&u, c.item(k), 8);
    return PyLong_FromUnsignedLongLong(u);
}

// Numbers the names of any two columns through a dict, first name kept.
int
number_names(const ColumnIn &src, const ColumnIn &dst, Rows *rows)
{
    PyObject *numbers = PyDict_New();
    PyObject *names = PyList_New(0);
    int status = -1;
    if (numbers == nullptr || names == nullptr) {
        goto done;
    }
    for (Py_ssize_t k = 0; k < src.size; ++k) {
        for (int e = 0; e < 2; ++e) {
            PyObject *name = name_at(e == 0 ? src : dst, k);
            if (name == nullptr) {
                goto done;
            }
            PyObject *number = nullptr;
            int found = PyDict_GetItemRef(numbers, name, &number);
            if (found == 0) {
                const Py_ssize_t next = PyList_GET_SIZE(names);
                if (static_cast<std::size_t>(next) >= no_id) {
                    Py_DECREF(name);
                    too_many_nodes();
                    goto done;
                }
                number = PyLong_FromSsize_t(next);
                found = number == nullptr || PyDict_SetItem(numbers, name, number) < 0 ||
                                PyList_Append(names, name) < 0
                            ? -1
                            : 1;
            }
            Py_DECREF(name);
            if (found < 0) {
                Py_XDECREF(number);
                goto done;
            }
            const Py_ssize_t id = PyLong_AsSsize_t(number);
            Py_DECREF(number);
            (e == 0 ? rows->u : rows->v)[k] = static_cast<std::uint32_t>(id);
        }
    }
    rows->nodes = static_cast<std::size_t>(PyList_GET_SIZE(names));
    rows->names = names;
    names = nullptr;
    status = 0;
done:
    Py_XDECREF(numbers);
    Py_XDECREF(names);
    return status;
}

int
read_weights(PyObject *weights, const ColumnIn &wc, Rows *rows)
{
    for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(rows->count); ++k) {
        if (weights == Py_None) {
            rows->w[k] = 1.0;
        }
        else if (wc.is_float()) {
            rows->w[k] = wc.float_at(k);
        }
        else if (wc.is_int()) {
            std::int64_t v;
            if (wc.int_at(k, &v)) {
                rows->w[k] = static_cast<double>(v);
            }
            else {
                unsigned long long u = 0;
                std::memcpy(&u, wc.item(k), 8);
                rows->w[k] = static_cast<double>(u);
            }
        }
        else {
            const double value = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(wc.items, k));
            if (value == -1.0 && PyErr_Occurred()) {
                return -1;
            }
            rows->w[k] = value;
        }
    }
    return 0;
}

// Marks the later rows of a repeated edge dead (u = no_id), after giving
// their weight to the first row.  Rows are visited grouped by source, in
// row order within a source (a counting sort); per target, the last source
// seen and the row it was seen at tell a repeat.
int
merge_repeats(Rows *rows)
{
    const std::size_t n = rows->nodes;
    const std::size_t count = rows->count;
    auto *start = static_cast<std::uint32_t *>(std::calloc(n + 1, sizeof(std::uint32_t)));
    auto *order = static_cast<std::uint32_t *>(
        std::malloc((count > 0 ? count : 1) * sizeof(std::uint32_t)));
    auto *seen_from = static_cast<std::uint32_t *>(
        std::malloc((n > 0 ? n : 1) * sizeof(std::uint32_t)));
    auto *seen_at = static_cast<std::uint32_t *>(
        std::malloc((n > 0 ? n : 1) * sizeof(std::uint32_t)));
    int status = -1;
    if (start == nullptr || order == nullptr || seen_from == nullptr || seen_at == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    if (count >= no_id) {
        PyErr_SetString(PyExc_OverflowError, "from_edges() takes fewer than 2**32 - 1 rows");
        goto done;
    }
    for (std::size_t k = 0; k < count; ++k) {
        ++start[rows->u[k] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) {
        start[i + 1] += start[i];
    }
    for (std::size_t k = 0; k < count; ++k) {
        order[start[rows->u[k]]++] = static_cast<std::uint32_t>(k);
    }
    std::memset(seen_from, 0xff, n * sizeof(std::uint32_t));
    for (std::size_t q = 0; q < count; ++q) {
        const std::uint32_t k = order[q];
        const std::uint32_t s = rows->u[k];
        const std::uint32_t t = rows->v[k];
        if (seen_from[t] == s) {
            rows->w[seen_at[t]] = rows->w[k];
            rows->u[k] = no_id;
        }
        else {
            seen_from[t] = s;
            seen_at[t] = k;
        }
    }
    status = 0;
done:
    std::free(start);
    std::free(order);
    std::free(seen_from);
    std::free(seen_at);
    return status;
}

// The matrix from the distinct rows.  Returns 0, or -1 with an exception.
int
fill_matrix(PageRankObject *self, const Rows &rows)
{
    const std::size_t n = rows.nodes;
    Matrix &m = self->matrix;
    double *totals = static_cast<double *>(std::calloc(n > 0 ? n : 1, sizeof(double)));
    std::uint64_t *cursor = nullptr;
    std::size_t nnz = 0;
    int status = -1;
    if (totals == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    // Each out list holds its edges newest first.
    for (std::size_t k = rows.count; k-- > 0;) {
        if (rows.u[k] != no_id) {
            totals[rows.u[k]] += rows.w[k];
            ++nnz;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        Refusal r;
        if (refuse_total(&r, i, totals[i])) {
            // A non-finite weight makes its total non-finite: the first
            // such edge of the out list (the newest) is named.
            for (std::size_t k = rows.count; k-- > 0;) {
                if (rows.u[k] == i && !std::isfinite(rows.w[k])) {
                    r = Refusal{BadWeight::edge_weight, i, rows.v[k], rows.w[k]};
                    break;
                }
            }
            raise_refusal(r, PySequence_Fast_GET_ITEM(rows.names, static_cast<Py_ssize_t>(i)),
                          PySequence_Fast_GET_ITEM(rows.names, static_cast<Py_ssize_t>(r.target)));
            goto done;
        }
    }
    if (!allocate_matrix(&m, n, nnz)) {
        PyErr_NoMemory();
        goto done;
    }
    m.num_nodes = static_cast<std::int64_t>(n);
    std::memset(m.live, 1, n);
    for (std::size_t k = 0; k < rows.count; ++k) {
        if (rows.u[k] != no_id) {
            ++m.row_start[rows.v[k] + 1];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        m.row_start[i + 1] += m.row_start[i];
    }
    cursor = static_cast<std::uint64_t *>(std::malloc((n > 0 ? n : 1) * sizeof(std::uint64_t)));
    if (cursor == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    std::memcpy(cursor, m.row_start, n * sizeof(std::uint64_t));
    // Each in list holds its edges newest first too.
    for (std::size_t k = rows.count; k-- > 0;) {
        const std::uint32_t s = rows.u[k];
        if (s == no_id) {
            continue;
        }
        const std::uint64_t at = cursor[rows.v[k]]++;
        const double total = totals[s];
        set_source(m, at, s);
        m.weights[at] = total == 0.0 ? 0.0 : rows.w[k] / total;
    }
    if (!finish_matrix(&m, totals)) {
        PyErr_NoMemory();
        goto done;
    }
    status = 0;
done:
    std::free(totals);
    std::free(cursor);
    return status;
}

}  // namespace

PyObject *
pagerank_from_edges(PyObject *cls, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"sources", "targets", "weights", nullptr};
    PyObject *sources;
    PyObject *targets;
    PyObject *weights = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:from_edges", const_cast<char **>(keywords),
                                     &sources, &targets, &weights)) {
        return nullptr;
    }
    ColumnIn src;
    ColumnIn dst;
    ColumnIn wc;
    Rows rows;
    PageRankObject *self = nullptr;
    bool fallback = true;
    if (open_column("sources", sources, &src) < 0 || open_column("targets", targets, &dst) < 0 ||
        (weights != Py_None && open_column("weights", weights, &wc) < 0)) {
        return nullptr;
    }
    if (dst.size != src.size || (weights != Py_None && wc.size != src.size)) {
        PyErr_Format(PyExc_ValueError,
                     "from_edges() needs columns of one length: sources has %zd items, "
                     "targets %zd, weights %zd",
                     src.size, dst.size, weights != Py_None ? wc.size : src.size);
        return nullptr;
    }
    if (weights != Py_None && wc.has_view && !wc.is_int() && !wc.is_float()) {
        PyErr_SetString(PyExc_ValueError, "from_edges() needs weights of ints or floats");
        return nullptr;
    }
    rows.count = static_cast<std::size_t>(src.size);
    const std::size_t cells = rows.count > 0 ? rows.count : 1;
    rows.u = static_cast<std::uint32_t *>(std::malloc(cells * sizeof(std::uint32_t)));
    rows.v = static_cast<std::uint32_t *>(std::malloc(cells * sizeof(std::uint32_t)));
    rows.w = static_cast<double *>(std::malloc(cells * sizeof(double)));
    if (rows.u == nullptr || rows.v == nullptr || rows.w == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (src.is_int() && dst.is_int()) {
        if (number_int_columns(src, dst, &rows, &fallback) < 0) {
            return nullptr;
        }
    }
    if (fallback && number_names(src, dst, &rows) < 0) {
        return nullptr;
    }
    if (read_weights(weights, wc, &rows) < 0 || merge_repeats(&rows) < 0) {
        return nullptr;
    }
    self = new_pagerank(reinterpret_cast<PyTypeObject *>(cls));
    if (self == nullptr) {
        return nullptr;
    }
    self->names = PySequence_Tuple(rows.names);
    self->order = static_cast<std::uint64_t *>(
        std::malloc((rows.nodes > 0 ? rows.nodes : 1) * sizeof(std::uint64_t)));
    if (self->names == nullptr || self->order == nullptr) {
        if (self->names != nullptr) {
            PyErr_NoMemory();
        }
        Py_DECREF(self);
        return nullptr;
    }
    for (std::size_t i = 0; i < rows.nodes; ++i) {
        self->order[i] = i;
    }
    self->names_cover_live = true;
    if (fill_matrix(self, rows) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

}  // namespace varkel::engine
