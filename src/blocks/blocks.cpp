// varkel._blocks: the native work of varkel.dask, one node block at a time.
//
// A block holds the rows of a contiguous range of node slots in a CSR-like
// form: row_ptr (int64, rows + 1), and per entry the index of its source in
// the block's table of the sources it reads (uint32) and its normalised
// weight (float64).  The functions here build that form from the edges the
// block is sent, and run one step of the power iteration over it:
//
//   new[i] = alpha * S_i + ((1 - alpha) * p_i + (D * alpha) * d_i)
//
// with S_i added from 0.0 in entry order, exactly as the single-process
// kernel does, so that the bits are the same.  The chains (the dangling sum
// D and the change E) continue one accumulator from block to block.
//
// Every function works on buffers (NumPy arrays, memoryviews) that the
// caller allocates, checks their types and lengths, and releases the GIL
// for the loop.  The module keeps no state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace varkel {
namespace {

// A buffer held for the length of a call.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer()
    {
        if (open_) {
            PyBuffer_Release(&view_);
        }
    }

    // Opens `obj` as a one-dimensional contiguous buffer of items of
    // `format` ('q', 'd' or 'I'), writable when asked.  Returns false with
    // TypeError or ValueError.
    bool
    open(PyObject *obj, const char *name, char format, bool writable)
    {
        int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
            return false;
        }
        open_ = true;
        const char *f = view_.format == nullptr ? "B" : view_.format;
        if (*f == '<' || *f == '=' || *f == '@') {
            f++;
        }
        std::size_t itemsize = format == 'I' ? 4 : 8;
        bool same = f[1] == '\0' && static_cast<std::size_t>(view_.itemsize) == itemsize &&
                    (f[0] == format || (format == 'q' && f[0] == 'l') ||
                     (format == 'I' && f[0] == 'I'));
        if (view_.ndim != 1 || !same) {
            PyErr_Format(PyExc_TypeError, "%s: expected a one-dimensional buffer of '%c' items",
                         name, format);
            return false;
        }
        return true;
    }

    Py_ssize_t
    size() const
    {
        return view_.shape[0];
    }

    template <typename T>
    T *
    data() const
    {
        return static_cast<T *>(view_.buf);
    }

private:
    Py_buffer view_{};
    bool open_ = false;
};

bool
need_size(const char *name, Py_ssize_t got, Py_ssize_t want)
{
    if (got != want) {
        PyErr_Format(PyExc_ValueError, "%s: expected %zd items, got %zd", name, want, got);
        return false;
    }
    return true;
}

// sort_rows(rows, pos, descending, row_ptr, order): groups entries by row
// (rows[k] in [0, len(row_ptr) - 1)), and within a row by pos, descending or
// ascending.  Writes row_ptr (each row's first position in the grouped
// order, then the total) and order (the entry at each grouped position).
PyObject *
sort_rows(PyObject *, PyObject *args)
{
    PyObject *rows_obj, *pos_obj, *row_ptr_obj, *order_obj;
    int descending;
    if (!PyArg_ParseTuple(args, "OOpOO:sort_rows", &rows_obj, &pos_obj, &descending, &row_ptr_obj,
                          &order_obj)) {
        return nullptr;
    }
    Buffer rows, pos, row_ptr, order;
    if (!rows.open(rows_obj, "rows", 'q', false) || !pos.open(pos_obj, "pos", 'q', false) ||
        !row_ptr.open(row_ptr_obj, "row_ptr", 'q', true) ||
        !order.open(order_obj, "order", 'q', true)) {
        return nullptr;
    }
    const Py_ssize_t k = rows.size();
    const Py_ssize_t n = row_ptr.size() - 1;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "row_ptr: expected at least one item");
        return nullptr;
    }
    if (!need_size("pos", pos.size(), k) || !need_size("order", order.size(), k)) {
        return nullptr;
    }
    const auto *r = rows.data<std::int64_t>();
    const auto *p = pos.data<std::int64_t>();
    auto *ptr = row_ptr.data<std::int64_t>();
    auto *out = order.data<std::int64_t>();
    bool bad = false;
    Py_BEGIN_ALLOW_THREADS;
    std::fill(ptr, ptr + n + 1, 0);
    for (Py_ssize_t e = 0; e < k; e++) {
        if (r[e] < 0 || r[e] >= n) {
            bad = true;
            break;
        }
        ptr[r[e] + 1]++;
    }
    if (!bad) {
        for (Py_ssize_t i = 0; i < n; i++) {
            ptr[i + 1] += ptr[i];
        }
        std::vector<std::int64_t> fill(ptr, ptr + n);
        for (Py_ssize_t e = 0; e < k; e++) {
            out[fill[static_cast<std::size_t>(r[e])]++] = e;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            std::int64_t *first = out + ptr[i];
            std::int64_t *last = out + ptr[i + 1];
            if (descending) {
                std::sort(first, last, [p](std::int64_t a, std::int64_t b) { return p[a] > p[b]; });
            }
            else {
                std::sort(first, last, [p](std::int64_t a, std::int64_t b) { return p[a] < p[b]; });
            }
        }
    }
    Py_END_ALLOW_THREADS;
    if (bad) {
        PyErr_SetString(PyExc_ValueError, "rows: a row is out of range");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// row_sums(row_ptr, order, values, out): out[i] = the values of row i's
// entries (order[row_ptr[i]] ... order[row_ptr[i + 1] - 1]) added from 0.0
// in that order.
PyObject *
row_sums(PyObject *, PyObject *args)
{
    PyObject *row_ptr_obj, *order_obj, *values_obj, *out_obj;
    if (!PyArg_ParseTuple(args, "OOOO:row_sums", &row_ptr_obj, &order_obj, &values_obj, &out_obj)) {
        return nullptr;
    }
    Buffer row_ptr, order, values, out;
    if (!row_ptr.open(row_ptr_obj, "row_ptr", 'q', false) ||
        !order.open(order_obj, "order", 'q', false) ||
        !values.open(values_obj, "values", 'd', false) || !out.open(out_obj, "out", 'd', true)) {
        return nullptr;
    }
    const Py_ssize_t n = out.size();
    if (!need_size("row_ptr", row_ptr.size(), n + 1) ||
        !need_size("order", order.size(), values.size())) {
        return nullptr;
    }
    const auto *ptr = row_ptr.data<std::int64_t>();
    const auto *ord = order.data<std::int64_t>();
    const auto *v = values.data<double>();
    auto *o = out.data<double>();
    const Py_ssize_t k = values.size();
    bool bad = n > 0 && (ptr[0] != 0 || ptr[n] != k);
    Py_BEGIN_ALLOW_THREADS;
    for (Py_ssize_t i = 0; i < n && !bad; i++) {
        if (ptr[i + 1] < ptr[i]) {
            bad = true;
            break;
        }
        double sum = 0.0;
        for (std::int64_t e = ptr[i]; e < ptr[i + 1]; e++) {
            if (ord[e] < 0 || ord[e] >= k) {
                bad = true;
                break;
            }
            sum += v[ord[e]];
        }
        o[i] = sum;
    }
    Py_END_ALLOW_THREADS;
    if (bad) {
        PyErr_SetString(PyExc_ValueError, "row_ptr or order: out of range");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// normalise(src, weight, totals, out): out[k] = weight[k] / totals[src[k]],
// or 0.0 where that total is exactly 0 (a dangling source: its edges carry
// no weight).
PyObject *
normalise(PyObject *, PyObject *args)
{
    PyObject *src_obj, *weight_obj, *totals_obj, *out_obj;
    if (!PyArg_ParseTuple(args, "OOOO:normalise", &src_obj, &weight_obj, &totals_obj, &out_obj)) {
        return nullptr;
    }
    Buffer src, weight, totals, out;
    if (!src.open(src_obj, "src", 'q', false) || !weight.open(weight_obj, "weight", 'd', false) ||
        !totals.open(totals_obj, "totals", 'd', false) || !out.open(out_obj, "out", 'd', true)) {
        return nullptr;
    }
    const Py_ssize_t k = src.size();
    if (!need_size("weight", weight.size(), k) || !need_size("out", out.size(), k)) {
        return nullptr;
    }
    const auto *s = src.data<std::int64_t>();
    const auto *w = weight.data<double>();
    const auto *t = totals.data<double>();
    auto *o = out.data<double>();
    const Py_ssize_t n = totals.size();
    bool bad = false;
    Py_BEGIN_ALLOW_THREADS;
    for (Py_ssize_t e = 0; e < k; e++) {
        if (s[e] < 0 || s[e] >= n) {
            bad = true;
            break;
        }
        const double total = t[s[e]];
        o[e] = total == 0.0 ? 0.0 : w[e] / total;
    }
    Py_END_ALLOW_THREADS;
    if (bad) {
        PyErr_SetString(PyExc_ValueError, "src: a source is out of range");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A per-row vector or the one value every row shares (a float).
struct RowValues {
    Buffer buffer;
    const double *data = nullptr;
    double shared = 0.0;

    bool
    open(PyObject *obj, const char *name, Py_ssize_t n)
    {
        if (PyFloat_Check(obj)) {
            shared = PyFloat_AS_DOUBLE(obj);
            return true;
        }
        if (!buffer.open(obj, name, 'd', false) || !need_size(name, buffer.size(), n)) {
            return false;
        }
        data = buffer.data<double>();
        return true;
    }

    double
    at(Py_ssize_t i) const
    {
        return data == nullptr ? shared : data[i];
    }
};

// step(row_ptr, src, weight, gathered, personalization, dangling_weight,
//      alpha, dangling_share, out): one iteration over a block's rows.
// gathered holds the scores of the block's sources, src indexes it;
// personalization and dangling_weight are per-row vectors or floats.
PyObject *
step(PyObject *, PyObject *args)
{
    PyObject *row_ptr_obj, *src_obj, *weight_obj, *gathered_obj, *p_obj, *d_obj, *out_obj;
    double alpha, dangling_share;
    if (!PyArg_ParseTuple(args, "OOOOOOddO:step", &row_ptr_obj, &src_obj, &weight_obj,
                          &gathered_obj, &p_obj, &d_obj, &alpha, &dangling_share, &out_obj)) {
        return nullptr;
    }
    Buffer row_ptr, src, weight, gathered, out;
    RowValues p, d;
    if (!row_ptr.open(row_ptr_obj, "row_ptr", 'q', false) ||
        !src.open(src_obj, "src", 'I', false) || !weight.open(weight_obj, "weight", 'd', false) ||
        !gathered.open(gathered_obj, "gathered", 'd', false) ||
        !out.open(out_obj, "out", 'd', true)) {
        return nullptr;
    }
    const Py_ssize_t n = out.size();
    const Py_ssize_t k = src.size();
    if (!need_size("row_ptr", row_ptr.size(), n + 1) || !need_size("weight", weight.size(), k) ||
        !p.open(p_obj, "personalization", n) || !d.open(d_obj, "dangling_weight", n)) {
        return nullptr;
    }
    const auto *ptr = row_ptr.data<std::int64_t>();
    const auto *s = src.data<std::uint32_t>();
    const auto *w = weight.data<double>();
    const auto *g = gathered.data<double>();
    auto *o = out.data<double>();
    const auto sources = static_cast<std::uint64_t>(gathered.size());
    bool bad = n > 0 && (ptr[0] != 0 || ptr[n] != k);
    for (Py_ssize_t i = 0; i < n && !bad; i++) {
        bad = ptr[i + 1] < ptr[i];
    }
    if (bad) {
        PyErr_SetString(PyExc_ValueError, "row_ptr: not a row index of src");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS;
    for (Py_ssize_t e = 0; e < k; e++) {
        if (s[e] >= sources) {
            bad = true;
            break;
        }
    }
    if (!bad) {
        const double teleport = 1.0 - alpha;
        for (Py_ssize_t i = 0; i < n; i++) {
            double value = 0.0 + dangling_share * d.at(i);
            value = teleport * p.at(i) + value;
            double sum = 0.0;
            for (std::int64_t e = ptr[i]; e < ptr[i + 1]; e++) {
                sum += g[s[e]] * w[e];
            }
            o[i] = alpha * sum + value;
        }
    }
    Py_END_ALLOW_THREADS;
    if (bad) {
        PyErr_SetString(PyExc_ValueError, "src: a source is out of range of gathered");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// chain(new, old, dangling, change, dangling_sum) -> (change, dangling_sum):
// the two running totals continued over one block: change adds
// |new[i] - old[i]| for every row in order (skipped when old is None), and
// dangling_sum adds new[j] for the rows j of `dangling` (int64, ascending).
PyObject *
chain(PyObject *, PyObject *args)
{
    PyObject *new_obj, *old_obj, *dangling_obj;
    double change, dangling_sum;
    if (!PyArg_ParseTuple(args, "OOOdd:chain", &new_obj, &old_obj, &dangling_obj, &change,
                          &dangling_sum)) {
        return nullptr;
    }
    Buffer fresh, old, dangling;
    const bool with_old = old_obj != Py_None;
    if (!fresh.open(new_obj, "new", 'd', false) ||
        (with_old && !old.open(old_obj, "old", 'd', false)) ||
        !dangling.open(dangling_obj, "dangling", 'q', false)) {
        return nullptr;
    }
    const Py_ssize_t n = fresh.size();
    if (with_old && !need_size("old", old.size(), n)) {
        return nullptr;
    }
    const auto *a = fresh.data<double>();
    const auto *b = with_old ? old.data<double>() : nullptr;
    const auto *dj = dangling.data<std::int64_t>();
    const Py_ssize_t m = dangling.size();
    bool bad = false;
    Py_BEGIN_ALLOW_THREADS;
    if (b != nullptr) {
        for (Py_ssize_t i = 0; i < n; i++) {
            change += std::fabs(a[i] - b[i]);
        }
    }
    for (Py_ssize_t j = 0; j < m; j++) {
        if (dj[j] < 0 || dj[j] >= n) {
            bad = true;
            break;
        }
        dangling_sum += a[dj[j]];
    }
    Py_END_ALLOW_THREADS;
    if (bad) {
        PyErr_SetString(PyExc_ValueError, "dangling: a row is out of range");
        return nullptr;
    }
    return Py_BuildValue("(dd)", change, dangling_sum);
}

PyMethodDef blocks_methods[] = {
    {"sort_rows", sort_rows, METH_VARARGS,
     PyDoc_STR("sort_rows(rows, pos, descending, row_ptr, order)\n--\n\n"
               "Groups entries by row, each row's by pos; fills row_ptr and order.")},
    {"row_sums", row_sums, METH_VARARGS,
     PyDoc_STR("row_sums(row_ptr, order, values, out)\n--\n\n"
               "Each row's values added from 0.0 in grouped order.")},
    {"normalise", normalise, METH_VARARGS,
     PyDoc_STR("normalise(src, weight, totals, out)\n--\n\n"
               "weight / totals[src], or 0.0 where the total is exactly 0.")},
    {"step", step, METH_VARARGS,
     PyDoc_STR("step(row_ptr, src, weight, gathered, personalization, dangling_weight, alpha, "
               "dangling_share, out)\n--\n\nOne iteration over a block's rows.")},
    {"chain", chain, METH_VARARGS,
     PyDoc_STR("chain(new, old, dangling, change, dangling_sum)\n--\n\n"
               "The L1 change and the dangling sum continued over one block.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot blocks_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef blocks_module = {
    PyModuleDef_HEAD_INIT,
    "varkel._blocks",
    PyDoc_STR("The block step and block builder of varkel.dask."),
    0,
    blocks_methods,
    blocks_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace varkel

PyMODINIT_FUNC
PyInit__blocks()
{
    return PyModuleDef_Init(&varkel::blocks_module);
}
