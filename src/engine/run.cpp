// PageRank.run and PageRank.run_many: from the arguments to Rankings.
//
// The arguments are converted as run_pagerank's binder converts them
// (alpha and tol as float() converts, max_iter to an exact int, in that
// order; then the types of the mappings), and each mapping becomes a vector
// over the slots as run_pagerank's body makes it: the builtin sum of its
// values with the interpreter's arithmetic, then for every name of the
// node map, in its order, mapping.get(name, 0.0) / total by true division.
// The start, teleport and dangling values of a name are made in that
// order, name by name, so that the first failure is the one run_pagerank
// meets.  No mapping: 1.0 / num_nodes, which, when the names cover the live
// slots, is one value for all rather than a vector.
//
// The engine never changes, so interpreter code run here (a name's
// __hash__, a weight's __truediv__) cannot disturb a ranking.  The
// iteration runs without the GIL (without an attached thread state), which
// it takes back between iterations only to look for a pending signal.

#include "engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace varkel::engine {

namespace {

constexpr unsigned max_threads = 1024;

struct Options {
    double alpha = 0.85;
    PyObject *max_iter = nullptr;  // an exact int, owned
    double tol = 1e-06;
    unsigned threads = 1;
    std::int32_t max_iter_value = 100;
};

void
raise_argument_type(const char *param, const char *expected, PyObject *got)
{
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(got)->tp_name);
}

bool
convert_double(PyObject *value, double fallback, double *out)
{
    if (value == nullptr) {
        *out = fallback;
        return true;
    }
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    const double converted = PyFloat_AsDouble(value);
    if (converted == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = converted;
    return true;
}

// An exact int stays, any other number becomes its int(), anything else is
// refused.  *out is a new reference.
bool
convert_int(const char *param, PyObject *value, long fallback, PyObject **out)
{
    if (value == nullptr) {
        *out = PyLong_FromLong(fallback);
        return *out != nullptr;
    }
    if (PyLong_CheckExact(value)) {
        *out = Py_NewRef(value);
        return true;
    }
    if (!PyNumber_Check(value)) {
        raise_argument_type(param, PyLong_Type.tp_name, value);
        return false;
    }
    *out = PyNumber_Long(value);
    return *out != nullptr;
}

// Rows and entries that make starting one more thread worth it, when the
// caller leaves the count to the engine.
constexpr std::size_t work_per_default_thread = 65536;

bool
convert_threads(PyObject *value, const Matrix &m, unsigned *out)
{
    if (value == nullptr || value == Py_None) {
        const std::size_t useful = (m.n + m.nnz) / work_per_default_thread;
        const unsigned cores = available_cores();
        *out = useful < 1 ? 1 : (useful < cores ? static_cast<unsigned>(useful) : cores);
        return true;
    }
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        raise_argument_type("threads", "int", value);
        return false;
    }
    const Py_ssize_t count = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) {
        return false;
    }
    if (count < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %zd", count);
        return false;
    }
    *out = count > static_cast<Py_ssize_t>(max_threads) ? max_threads
                                                        : static_cast<unsigned>(count);
    return true;
}

// None, a dict, or any collections.abc.Mapping.
bool
check_mapping(const char *param, PyObject *value)
{
    if (value == Py_None || PyDict_Check(value)) {
        return true;
    }
    const int is_mapping = PyObject_IsInstance(value, engine_state.mapping_type);
    if (is_mapping < 0) {
        return false;
    }
    if (is_mapping == 0) {
        raise_argument_type(param, "Mapping", value);
        return false;
    }
    return true;
}

// alpha, max_iter, tol, threads: converted in that order.
bool
convert_options(PyObject *alpha, PyObject *max_iter, PyObject *tol, PyObject *threads,
                const Matrix &m, Options *o)
{
    return convert_double(alpha, 0.85, &o->alpha) &&
           convert_int("max_iter", max_iter, 100, &o->max_iter) &&
           convert_double(tol, 1e-06, &o->tol) && convert_threads(threads, m, &o->threads);
}

// sum(mapping.values()) with the builtin sum; a new reference.
PyObject *
sum_of_values(PyObject *mapping)
{
    PyObject *values = PyObject_CallMethod(mapping, "values", nullptr);
    if (values == nullptr) {
        return nullptr;
    }
    PyObject *total = PyObject_CallOneArg(engine_state.builtin_sum, values);
    Py_DECREF(values);
    return total;
}

// mapping.get(name, 0.0) / total as a double; without a mapping
// 1.0 / num_nodes.
int
node_value(PyObject *mapping, PyObject *total, PyObject *name, std::int64_t num_nodes,
           double *value)
{
    PyObject *weight = nullptr;
    PyObject *quotient = nullptr;
    int found;

    if (mapping == Py_None) {
        if (num_nodes == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return -1;
        }
        *value = 1.0 / static_cast<double>(num_nodes);
        return 0;
    }
    found = PyDict_CheckExact(mapping) ? PyDict_GetItemRef(mapping, name, &weight)
                                       : PyMapping_GetOptionalItem(mapping, name, &weight);
    if (found < 0) {
        goto error;
    }
    if (found == 0) {
        weight = PyFloat_FromDouble(0.0);
        if (weight == nullptr) {
            goto error;
        }
    }
    quotient = PyNumber_TrueDivide(weight, total);
    if (quotient == nullptr) {
        goto error;
    }
    if (PyFloat_CheckExact(quotient)) {
        *value = PyFloat_AS_DOUBLE(quotient);
    }
    else {
        *value = PyFloat_AsDouble(quotient);
        if (*value == -1.0 && PyErr_Occurred()) {
            goto error;
        }
    }
    Py_DECREF(quotient);
    Py_DECREF(weight);
    return 0;

error:
    Py_XDECREF(quotient);
    Py_XDECREF(weight);
    return -1;
}

// The vectors of one ranking.  `start` is the caller's (n doubles, zero);
// p and d are owned here when they are vectors, d possibly the same block
// as p.
struct ColumnVectors {
    double *p = nullptr;
    double *d = nullptr;

    void
    release()
    {
        if (d != p) {
            std::free(d);
        }
        std::free(p);
        p = nullptr;
        d = nullptr;
    }
};

double *
zeroed(std::size_t n)
{
    auto *v = static_cast<double *>(std::calloc(n > 0 ? n : 1, sizeof(double)));
    if (v == nullptr) {
        PyErr_NoMemory();
    }
    return v;
}

// Fills `start` and the column of one ranking from its three mappings.
int
make_column(const PageRankObject *self, PyObject *init, PyObject *pers, PyObject *dang,
            double *start, Column *col, ColumnVectors *owned)
{
    const Matrix &m = self->matrix;
    const Py_ssize_t count = PyTuple_GET_SIZE(self->names);
    PyObject *sums[3] = {nullptr, nullptr, nullptr};
    PyObject *const mappings[3] = {init, pers, dang};
    const bool shared_p = pers == Py_None && self->names_cover_live;
    const bool shared_d = dang == Py_None && shared_p;
    int status = -1;

    for (int v = 0; v < 3; ++v) {
        if (mappings[v] != Py_None) {
            sums[v] = sum_of_values(mappings[v]);
            if (sums[v] == nullptr) {
                goto done;
            }
        }
    }
    if (shared_p) {
        col->p = nullptr;
        col->p_value = m.num_nodes > 0 ? 1.0 / static_cast<double>(m.num_nodes) : 0.0;
    }
    else {
        owned->p = zeroed(m.n);
        if (owned->p == nullptr) {
            goto done;
        }
        col->p = owned->p;
    }
    if (shared_d) {
        col->d = nullptr;
        col->d_value = col->p_value;
    }
    else if (dang == Py_None) {
        owned->d = owned->p;
        col->d = owned->d;
    }
    else {
        owned->d = zeroed(m.n);
        if (owned->d == nullptr) {
            goto done;
        }
        col->d = owned->d;
    }

    if (init == Py_None && shared_d) {
        // 1 / num_nodes at every live slot, which the names cover.
        for (Py_ssize_t q = 0; q < count; ++q) {
            start[self->order[q]] = col->p_value;
        }
        status = 0;
        goto done;
    }
    for (Py_ssize_t q = 0; q < count; ++q) {
        PyObject *name = PyTuple_GET_ITEM(self->names, q);
        const std::uint64_t slot = self->order[q];
        double value;
        if (node_value(init, sums[0], name, m.num_nodes, &value) < 0) {
            goto done;
        }
        start[slot] = value;
        if (!shared_p) {
            if (node_value(pers, sums[1], name, m.num_nodes, &value) < 0) {
                goto done;
            }
            owned->p[slot] = value;
        }
        if (dang != Py_None) {
            if (node_value(dang, sums[2], name, m.num_nodes, &value) < 0) {
                goto done;
            }
            owned->d[slot] = value;
        }
    }
    status = 0;

done:
    for (PyObject *sum : sums) {
        Py_XDECREF(sum);
    }
    return status;
}

bool
check_signals(void *arg)
{
    auto *ts = static_cast<PyThreadState **>(arg);
    PyEval_RestoreThread(*ts);
    const int failed = PyErr_CheckSignals();
    *ts = PyEval_SaveThread();
    return failed < 0;
}

// Whether this is the main thread, the only one that runs signal
// handlers: 1, 0, or -1 with an exception set.
int
on_main_thread()
{
    PyObject *threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        return -1;
    }
    PyObject *main = PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_DECREF(threading);
    if (main == nullptr) {
        return -1;
    }
    PyObject *ident = PyObject_GetAttrString(main, "ident");
    Py_DECREF(main);
    if (ident == nullptr) {
        return -1;
    }
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return -1;
    }
    return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}

// Runs the columns without the GIL; 0, or -1 with an exception set.  On
// the main thread it takes the GIL back between iterations to look for
// signals; another thread never would get one, so it does not wait for
// the GIL there.
int
rank_columns(const PageRankObject *self, const Column *columns, std::size_t k, double *scores,
             const Options &o, ColumnResult *results)
{
    PyThreadState *ts = nullptr;
    RunParams params;
    const int main_thread = on_main_thread();
    if (main_thread < 0) {
        return -1;
    }
    params.alpha = o.alpha;
    params.max_iter = o.max_iter_value;
    params.tol = o.tol;
    params.threads = o.threads;
    params.interrupted = main_thread != 0 ? check_signals : nullptr;
    params.interrupt_arg = &ts;
    ts = PyEval_SaveThread();
    const RunStatus status = run_columns(self->matrix, columns, k, scores, params, results);
    PyEval_RestoreThread(ts);
    switch (status) {
    case RunStatus::ok:
        return 0;
    case RunStatus::interrupted:
        if (!PyErr_Occurred()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
        return -1;
    case RunStatus::no_memory:
        PyErr_NoMemory();
        return -1;
    case RunStatus::no_thread:
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        return -1;
    }
    return -1;
}

// A Ranking of one column's scores, in the names' order.
PyObject *
make_ranking(const PageRankObject *self, const double *scores, const ColumnResult &r)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(self->names);
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr,
                                                count * static_cast<Py_ssize_t>(sizeof(double)));
    if (bytes == nullptr) {
        return nullptr;
    }
    auto *out = reinterpret_cast<double *>(PyBytes_AS_STRING(bytes));
    for (Py_ssize_t q = 0; q < count; ++q) {
        out[q] = scores[self->order[q]];
    }
    PyObject *ranking = PyObject_CallFunction(engine_state.ranking_type, "OOidO", self->names,
                                              bytes, static_cast<int>(r.iterations), r.residual,
                                              r.converged ? Py_True : Py_False);
    Py_DECREF(bytes);
    return ranking;
}

// Items of a sequence argument of run_many: a new list or tuple of `k`
// items (k < 0: any length), or for None a null *items.
bool
sequence_of(const char *param, PyObject *value, Py_ssize_t k, PyObject **items)
{
    *items = nullptr;
    if (value == nullptr || value == Py_None) {
        return true;
    }
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyDict_Check(value)) {
        raise_argument_type(param, "sequence", value);
        return false;
    }
    *items = PySequence_Fast(value, "");
    if (*items == nullptr) {
        PyErr_Clear();
        raise_argument_type(param, "sequence", value);
        return false;
    }
    if (k >= 0 && PySequence_Fast_GET_SIZE(*items) != k) {
        PyErr_Format(PyExc_ValueError, "%s has %zd items for %zd personalizations", param,
                     PySequence_Fast_GET_SIZE(*items), k);
        Py_CLEAR(*items);
        return false;
    }
    return true;
}

}  // namespace

PyObject *
pagerank_run(PyObject *op, PyObject *args, PyObject *kwargs)
{
    auto *self = reinterpret_cast<PageRankObject *>(op);
    static const char *keywords[] = {"init_score",      "personalization",
                                     "dangling_weight", "alpha",
                                     "max_iter",        "tol",
                                     "threads",         nullptr};
    PyObject *init = Py_None;
    PyObject *pers = Py_None;
    PyObject *dang = Py_None;
    PyObject *alpha = nullptr;
    PyObject *max_iter = nullptr;
    PyObject *tol = nullptr;
    PyObject *threads = nullptr;
    Options o;
    Column col;
    ColumnVectors owned;
    ColumnResult result;
    double *scores = nullptr;
    PyObject *ranking = nullptr;

    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOO:run", const_cast<char **>(keywords),
                                     &init, &pers, &dang, &alpha, &max_iter, &tol, &threads)) {
        return nullptr;
    }
    if (!convert_options(alpha, max_iter, tol, threads, self->matrix, &o) ||
        !check_mapping("init_score", init) || !check_mapping("personalization", pers) ||
        !check_mapping("dangling_weight", dang)) {
        goto done;
    }
    scores = zeroed(self->matrix.n);
    if (scores == nullptr || make_column(self, init, pers, dang, scores, &col, &owned) < 0) {
        goto done;
    }
    if (PyLong_AsInt32(o.max_iter, &o.max_iter_value) < 0) {
        goto done;
    }
    if (rank_columns(self, &col, 1, scores, o, &result) < 0) {
        goto done;
    }
    owned.release();
    ranking = make_ranking(self, scores, result);

done:
    owned.release();
    std::free(scores);
    Py_XDECREF(o.max_iter);
    return ranking;
}

PyObject *
pagerank_run_many(PyObject *op, PyObject *args, PyObject *kwargs)
{
    auto *self = reinterpret_cast<PageRankObject *>(op);
    static const char *keywords[] = {"personalizations", "init_scores",
                                     "dangling_weights", "alpha",
                                     "max_iter",         "tol",
                                     "threads",          nullptr};
    PyObject *pers_arg = nullptr;
    PyObject *init_arg = nullptr;
    PyObject *dang_arg = nullptr;
    PyObject *alpha = nullptr;
    PyObject *max_iter = nullptr;
    PyObject *tol = nullptr;
    PyObject *threads = nullptr;
    PyObject *pers_items = nullptr;
    PyObject *init_items = nullptr;
    PyObject *dang_items = nullptr;
    Options o;
    Column *cols = nullptr;
    ColumnVectors *owned = nullptr;
    ColumnResult *results = nullptr;
    double *scores = nullptr;
    PyObject *list = nullptr;
    Py_ssize_t k = 0;
    const std::size_t n = self->matrix.n;

    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOO:run_many",
                                     const_cast<char **>(keywords), &pers_arg, &init_arg, &dang_arg,
                                     &alpha, &max_iter, &tol, &threads)) {
        return nullptr;
    }
    if (!convert_options(alpha, max_iter, tol, threads, self->matrix, &o)) {
        goto error;
    }
    if (pers_arg == Py_None) {
        raise_argument_type("personalizations", "sequence", pers_arg);
        goto error;
    }
    if (!sequence_of("personalizations", pers_arg, -1, &pers_items)) {
        goto error;
    }
    if (pers_items == nullptr) {
        raise_argument_type("personalizations", "sequence", pers_arg);
        goto error;
    }
    k = PySequence_Fast_GET_SIZE(pers_items);
    if (!sequence_of("init_scores", init_arg, k, &init_items) ||
        !sequence_of("dangling_weights", dang_arg, k, &dang_items)) {
        goto error;
    }
    for (Py_ssize_t j = 0; j < k; ++j) {
        if ((init_items != nullptr &&
             !check_mapping("init_scores", PySequence_Fast_GET_ITEM(init_items, j))) ||
            !check_mapping("personalizations", PySequence_Fast_GET_ITEM(pers_items, j)) ||
            (dang_items != nullptr &&
             !check_mapping("dangling_weights", PySequence_Fast_GET_ITEM(dang_items, j)))) {
            goto error;
        }
    }
    if (k > 0 && n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double) /
                         static_cast<std::size_t>(k)) {
        PyErr_NoMemory();
        goto error;
    }
    cols = static_cast<Column *>(
        std::calloc(static_cast<std::size_t>(k > 0 ? k : 1), sizeof(Column)));
    owned = static_cast<ColumnVectors *>(
        std::calloc(static_cast<std::size_t>(k > 0 ? k : 1), sizeof(ColumnVectors)));
    results = static_cast<ColumnResult *>(
        std::calloc(static_cast<std::size_t>(k > 0 ? k : 1), sizeof(ColumnResult)));
    scores = static_cast<double *>(
        std::calloc((n > 0 ? n : 1) * static_cast<std::size_t>(k > 0 ? k : 1), sizeof(double)));
    if (cols == nullptr || owned == nullptr || results == nullptr || scores == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    for (Py_ssize_t j = 0; j < k; ++j) {
        PyObject *init = init_items != nullptr ? PySequence_Fast_GET_ITEM(init_items, j) : Py_None;
        PyObject *pers = PySequence_Fast_GET_ITEM(pers_items, j);
        PyObject *dang = dang_items != nullptr ? PySequence_Fast_GET_ITEM(dang_items, j) : Py_None;
        if (make_column(self, init, pers, dang, scores + static_cast<std::size_t>(j) * n, &cols[j],
                        &owned[j]) < 0) {
            goto error;
        }
    }
    if (PyLong_AsInt32(o.max_iter, &o.max_iter_value) < 0) {
        goto error;
    }
    if (rank_columns(self, cols, static_cast<std::size_t>(k), scores, o, results) < 0) {
        goto error;
    }
    list = PyList_New(k);
    if (list == nullptr) {
        goto error;
    }
    for (Py_ssize_t j = 0; j < k; ++j) {
        PyObject *ranking = make_ranking(self, scores + static_cast<std::size_t>(j) * n,
                                         results[j]);
        if (ranking == nullptr) {
            goto error;
        }
        PyList_SET_ITEM(list, j, ranking);
    }
    goto done;

error:
    Py_CLEAR(list);
done:
    if (owned != nullptr) {
        for (Py_ssize_t j = 0; j < k; ++j) {
            owned[j].release();
        }
    }
    std::free(owned);
    std::free(cols);
    std::free(results);
    std::free(scores);
    Py_XDECREF(pers_items);
    Py_XDECREF(init_items);
    Py_XDECREF(dang_items);
    Py_XDECREF(o.max_iter);
    return list;
}

}  // namespace varkel::engine
