// The body of run_pagerank: from the bound arguments to the dict of scores.
//
// The caller's optional dicts (node name -> weight) become three score
// vectors over the graph's node slots, each normalised by the sum of its
// dict's values with the interpreter's own arithmetic, so that only the
// final quotient is rounded to a double.  The kernel ranks the slots, and
// the graph's node map takes the scores back from slots to node names.
//
// Interpreter code can run in the middle of this (a node name's __hash__
// or __eq__, a weight's __truediv__, an idx's __index__) and can change
// the graph or its node map.  Nothing here trusts the map beyond the
// moment an entry is fetched: every slot index is range-checked before it
// is used, the map's size is compared at every fetch, and a graph whose
// slot count moved is refused before the kernel reads the vectors.
//
// The common case runs none of that code: names that are exact str or int
// and slots that are exact ints.  Such entries are read under the map's
// critical section without references of their own (no dict: the first
// pass; always: the result), and the vectors that no dict fills share one
// block; the general path takes over at the first entry that is not plain.

#include "module_state.h"

#include "di_graph_object.h"
#include "graph_records.h"
#include "pagerank_kernel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>

namespace varkel {

namespace {

// dict.values, looked up on the dict type once and then kept for the
// process, like the builtin sum next to it.
PyObject *
dict_values_method()
{
    PagerankState &state = pagerank_state;
    if (state.dict_values == nullptr) {
        if (state.dict_type == nullptr || state.values_name == nullptr) {
            PyErr_SetString(PyExc_SystemError, "varkel.pagerank is not initialised");
            return nullptr;
        }
        state.dict_values = PyObject_GetAttr(state.dict_type, state.values_name);
    }
    return state.dict_values;
}

// sum(weights.values()) with the builtin sum as found at import; a new
// reference to whatever sum returns, or null with its exception.
PyObject *
sum_of_values(PyObject *weights)
{
    PyObject *values_method = dict_values_method();
    PyObject *values = nullptr;
    PyObject *total = nullptr;

    if (values_method == nullptr) {
        goto error;
    }
    if (pagerank_state.builtin_sum == nullptr) {
        PyErr_SetString(PyExc_SystemError, "varkel.pagerank is not initialised");
        goto error;
    }
    values = PyObject_CallOneArg(values_method, weights);
    if (values == nullptr) {
        goto error;
    }
    total = PyObject_CallOneArg(pagerank_state.builtin_sum, values);
    if (total == nullptr) {
        goto error;
    }
    Py_DECREF(values);
    return total;

error:
    Py_XDECREF(values);
    return nullptr;
}

// Fetches the next entry of `map` at *pos, holding the map's critical
// section only around the size test, the fetch and taking the references.
// Returns 1 with new references in *key and *value, 0 at the end of the
// map, or -1 with RuntimeError when the map's size is no longer `size`.
int
next_map_entry(PyObject *map, Py_ssize_t size, Py_ssize_t *pos, PyObject **key, PyObject **value)
{
    int found = 0;
    bool resized = false;
    PyObject *k = nullptr;
    PyObject *v = nullptr;

    Py_BEGIN_CRITICAL_SECTION(map);
    if (PyDict_GET_SIZE(map) != size) {
        resized = true;
    }
    else if (PyDict_Next(map, pos, &k, &v)) {
        *key = Py_NewRef(k);
        *value = Py_NewRef(v);
        found = 1;
    }
    Py_END_CRITICAL_SECTION();

    if (resized) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return -1;
    }
    return found;
}

// The graph's node map, as a new reference; null with AttributeError when
// the graph has none (as `None.items()` would say).
PyObject *
node_map_of(PyObject *graph)
{
    PyObject *map = reinterpret_cast<DiGraphObject *>(graph)->node_map;
    if (map == nullptr || map == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return nullptr;
    }
    if (!PyDict_Check(map)) {
        PyErr_Format(PyExc_TypeError, "node map must be a dict, not %.200s", Py_TYPE(map)->tp_name);
        return nullptr;
    }
    return Py_NewRef(map);
}

constexpr const char graph_changed[] = "graph changed size during run_pagerank()";

// Converts a node map value to a slot of a graph with `node_array_size`
// slots.  An exact int is read directly, anything else goes through the
// index protocol.  Returns 0, or -1 with TypeError / OverflowError from the
// conversion, or for a slot outside the graph RuntimeError when the graph
// has grown since the call began (code run by the call added a node) and
// IndexError otherwise (a damaged map).
int
slot_index(PyObject *idx, const GraphData *core, std::size_t node_array_size, Py_ssize_t *slot)
{
    Py_ssize_t value;

    if (PyLong_CheckExact(idx)) {
        value = PyLong_AsSsize_t(idx);
    }
    else {
        PyObject *index = PyNumber_Index(idx);
        if (index == nullptr) {
            return -1;
        }
        value = PyLong_AsSsize_t(index);
        Py_DECREF(index);
    }
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < 0 || static_cast<std::size_t>(value) >= node_array_size) {
        if (core->nodes->size() != node_array_size) {
            PyErr_SetString(PyExc_RuntimeError, graph_changed);
        }
        else {
            PyErr_Format(PyExc_IndexError, "node slot %zd is out of range for a graph of %zu slots",
                         value, node_array_size);
        }
        return -1;
    }
    *slot = value;
    return 0;
}

// The start, teleport or dangling value of one node: weights.get(name, 0.0)
// / total by the interpreter's true division, as a double; or, without a
// dict, 1.0 / num_nodes.  Returns 0, or -1 with an exception set.
int
node_value(PyObject *weights, PyObject *total, PyObject *node_name, std::int64_t num_nodes,
           double *value)
{
    PyObject *weight = nullptr;
    PyObject *quotient = nullptr;
    double result;

    if (weights == Py_None) {
        if (num_nodes == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return -1;
        }
        *value = 1.0 / static_cast<double>(num_nodes);
        return 0;
    }

    int found = PyDict_GetItemRef(weights, node_name, &weight);
    if (found < 0) {
        goto error;
    }
    if (found == 0) {
        weight = Py_NewRef(pagerank_state.float_zero);
    }
    quotient = PyNumber_TrueDivide(weight, total);
    if (quotient == nullptr) {
        goto error;
    }
    if (PyFloat_CheckExact(quotient)) {
        result = PyFloat_AS_DOUBLE(quotient);
    }
    else {
        result = PyFloat_AsDouble(quotient);
        if (result == -1.0 && PyErr_Occurred()) {
            goto error;
        }
    }
    Py_DECREF(quotient);
    Py_DECREF(weight);
    *value = result;
    return 0;

error:
    Py_XDECREF(quotient);
    Py_XDECREF(weight);
    return -1;
}

// Computes one node's value and stores it in its slot of `vector`; the slot
// is converted after the value, as the value's arithmetic may run code.
int
store_node_value(double *vector, PyObject *weights, PyObject *total, PyObject *node_name,
                 PyObject *idx, std::int64_t num_nodes, const GraphData *core,
                 std::size_t node_array_size)
{
    double value;
    Py_ssize_t slot;

    if (node_value(weights, total, node_name, num_nodes, &value) < 0) {
        return -1;
    }
    if (slot_index(idx, core, node_array_size, &slot) < 0) {
        return -1;
    }
    vector[slot] = value;
    return 0;
}

// A zero-filled score vector of `count` doubles; a zero-length vector needs
// no storage and stays null.  Returns 0, or -1 with MemoryError.
int
allocate_vector(std::size_t count, double **vector)
{
    *vector = nullptr;
    if (count == 0) {
        return 0;
    }
    if (count > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double)) {
        PyErr_NoMemory();
        return -1;
    }
    *vector = static_cast<double *>(std::calloc(count, sizeof(double)));
    if (*vector == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// A node map slot that converts without running interpreter code and
// without an error: an exact int small enough to be stored compactly,
// inside a vector of `size` slots.  Anything else takes the general path
// (slot_index), which also reports what is wrong with it.
bool
plain_slot(PyObject *idx, std::size_t size, Py_ssize_t *slot)
{
    if (!PyLong_CheckExact(idx)) {
        return false;
    }
    const auto *value = reinterpret_cast<const PyLongObject *>(idx);
    if (!PyUnstable_Long_IsCompact(value)) {
        return false;
    }
    const Py_ssize_t s = PyUnstable_Long_CompactValue(value);
    if (s < 0 || static_cast<std::size_t>(s) >= size) {
        return false;
    }
    *slot = s;
    return true;
}

// A name whose hash and comparisons with other such names run no
// interpreter code.
bool
plain_name(PyObject *name)
{
    return PyUnicode_CheckExact(name) || PyLong_CheckExact(name);
}

// The three score vectors of a call.  While every slot read from the node
// map is a plain one, a vector that no dict fills holds the same values as
// the teleport vector and shares its block: the start vector when neither
// it nor the teleport vector has a dict (1/num_nodes at every named slot),
// the dangling vector when it has no dict (a copy of the teleport value,
// slot by slot).  The kernel only reads them.  A slot that goes through
// the index protocol may name another slot at each conversion, so the
// first such slot gives each vector a block of its own.
struct ScoreVectors {
    double *init_score = nullptr;
    double *personalization = nullptr;
    double *dangling_weight = nullptr;
    std::size_t count = 0;

    bool
    shared() const
    {
        return init_score == personalization || dangling_weight == personalization;
    }
};

// Zero-filled vectors of `count` doubles, the start and dangling vectors
// sharing the teleport vector's block as the flags say.  Returns 0, or -1
// with MemoryError (and the vectors left for free_vectors).
int
make_vectors(ScoreVectors *v, std::size_t count, bool share_init, bool share_dangling)
{
    v->count = count;
    if (allocate_vector(count, &v->personalization) < 0) {
        return -1;
    }
    if (share_init) {
        v->init_score = v->personalization;
    }
    else if (allocate_vector(count, &v->init_score) < 0) {
        return -1;
    }
    if (share_dangling) {
        v->dangling_weight = v->personalization;
    }
    else if (allocate_vector(count, &v->dangling_weight) < 0) {
        return -1;
    }
    return 0;
}

// Gives each vector that shares the teleport vector's block a copy of it.
// Returns 0, or -1 with MemoryError.
int
separate_vectors(ScoreVectors *v)
{
    double *copy;
    for (double **vector : {&v->init_score, &v->dangling_weight}) {
        if (*vector != v->personalization || v->count == 0) {
            continue;
        }
        if (allocate_vector(v->count, &copy) < 0) {
            return -1;
        }
        std::memcpy(copy, v->personalization, v->count * sizeof(double));
        *vector = copy;
    }
    return 0;
}

void
free_vectors(ScoreVectors *v)
{
    if (v->init_score != v->personalization) {
        std::free(v->init_score);
    }
    if (v->dangling_weight != v->personalization && v->dangling_weight != v->init_score) {
        std::free(v->dangling_weight);
    }
    std::free(v->personalization);
    *v = ScoreVectors{};
}

// The first pass when no dict is given: 1/num_nodes at the slot of every
// entry of `map` from *pos on, in each distinct vector, as long as the
// slots are plain.  No interpreter code runs, so the map holds still and
// no entry needs a reference of its own.  Leaves *pos at the first entry
// not taken (or at the end), for the general path.
void
fill_plain_slots(PyObject *map, Py_ssize_t *pos, const ScoreVectors &v, double value)
{
    PyObject *name;
    PyObject *idx;
    Py_ssize_t slot;

    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t next = *pos;
    while (PyDict_Next(map, &next, &name, &idx) && plain_slot(idx, v.count, &slot)) {
        v.personalization[slot] = value;
        v.init_score[slot] = value;
        v.dangling_weight[slot] = value;
        *pos = next;
    }
    Py_END_CRITICAL_SECTION();
}

// The second pass while names and slots are plain: name -> score in
// `result` for every entry of `map` from *pos on.  Neither the hashing nor
// the comparisons of such names run interpreter code, so the map holds
// still, no entry needs a reference of its own, and the result is the
// dict the general path would make.  Leaves *pos at the first entry not
// taken (or at the end).  Returns 0, or -1 with MemoryError.
int
add_plain_scores(PyObject *result, PyObject *map, Py_ssize_t *pos, const double *scores,
                 std::size_t size)
{
    PyObject *name;
    PyObject *idx;
    PyObject *score;
    Py_ssize_t slot;
    int status = 0;

    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t next = *pos;
    while (PyDict_Next(map, &next, &name, &idx) && plain_name(name) &&
           plain_slot(idx, size, &slot)) {
        score = PyFloat_FromDouble(scores[slot]);
        if (score == nullptr) {
            status = -1;
            break;
        }
        status = PyDict_SetItem(result, name, score);
        Py_DECREF(score);
        if (status < 0) {
            break;
        }
        *pos = next;
    }
    Py_END_CRITICAL_SECTION();
    return status;
}

// Runs the kernel and turns whatever it throws into an interpreter
// exception; no C++ exception may unwind into the interpreter.  Returns
// the kernel's vector, or null with an exception set.  For a graph without
// slots the kernel may hand back null too: *failed tells the two apart.
double *
call_kernel(const GraphData *core, const double *init_score_array,
            const double *personalization_array, const double *dangling_weight_array, double alpha,
            std::int32_t max_iter, double tol, bool *failed)
{
    *failed = true;
    try {
        double *rank_result = compute_pagerank(core, init_score_array, personalization_array,
                                               dangling_weight_array, alpha, max_iter, tol);
        *failed = false;
        return rank_result;
    }
    catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    }
    catch (const std::exception &e) {
        // The kernel's runtime_error: "Sum of out weights is negative".
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown failure in the PageRank kernel");
    }
    return nullptr;
}

}  // namespace

PyObject *
run_pagerank_body(PyObject *graph, PyObject *init_score, PyObject *personalization,
                  PyObject *dangling_weight, double alpha, PyObject *max_iter, double tol)
{
    const GraphData *core = reinterpret_cast<DiGraphObject *>(graph)->core;
    std::size_t node_array_size;
    std::int64_t num_nodes;
    ScoreVectors vectors;
    PyObject *sum_init_score = nullptr;
    PyObject *sum_personalization = nullptr;
    PyObject *sum_dangling_weight = nullptr;
    PyObject *node_map = nullptr;
    Py_ssize_t map_size;
    Py_ssize_t pos;
    PyObject *node_name = nullptr;
    PyObject *idx = nullptr;
    PyObject *next_name;
    PyObject *next_idx;
    Py_ssize_t slot;
    int fetched;
    std::int32_t max_iter_value;
    double *rank_result = nullptr;
    bool kernel_failed;
    PyObject *result = nullptr;
    PyObject *score = nullptr;

    if (pagerank_state.float_zero == nullptr) {
        PyErr_SetString(PyExc_SystemError, "varkel.pagerank is not initialised");
        return nullptr;
    }

    // Slot count (empty slots included) and live-node count, read once.
    node_array_size = core->nodes->size();
    num_nodes = core->num_nodes;

    // The three score vectors, zero-filled: slots that no node map
    // entry names (the empty slots of removed nodes) keep 0.0.
    if (make_vectors(&vectors, node_array_size, init_score == Py_None && personalization == Py_None,
                     dangling_weight == Py_None) < 0) {
        goto error;
    }

    // Totals of the given dicts; every value counts, also those of keys
    // that name no node.
    if (init_score != Py_None) {
        sum_init_score = sum_of_values(init_score);
        if (sum_init_score == nullptr) {
            goto error;
        }
    }
    if (personalization != Py_None) {
        sum_personalization = sum_of_values(personalization);
        if (sum_personalization == nullptr) {
            goto error;
        }
    }
    if (dangling_weight != Py_None) {
        sum_dangling_weight = sum_of_values(dangling_weight);
        if (sum_dangling_weight == nullptr) {
            goto error;
        }
    }

    // First pass: one value per node in each vector.
    node_map = node_map_of(graph);
    if (node_map == nullptr) {
        goto error;
    }
    map_size = PyDict_GET_SIZE(node_map);
    pos = 0;
    if (init_score == Py_None && personalization == Py_None && dangling_weight == Py_None &&
        num_nodes > 0) {
        fill_plain_slots(node_map, &pos, vectors, 1.0 / static_cast<double>(num_nodes));
    }
    for (;;) {
        next_name = nullptr;
        next_idx = nullptr;
        fetched = next_map_entry(node_map, map_size, &pos, &next_name, &next_idx);
        if (fetched < 0) {
            goto error;
        }
        if (fetched == 0) {
            break;
        }
        Py_XSETREF(node_name, next_name);
        Py_XSETREF(idx, next_idx);

        if (vectors.shared() && !plain_slot(idx, node_array_size, &slot) &&
            separate_vectors(&vectors) < 0) {
            goto error;
        }
        if (store_node_value(vectors.init_score, init_score, sum_init_score, node_name, idx,
                             num_nodes, core, node_array_size) < 0) {
            goto error;
        }
        if (store_node_value(vectors.personalization, personalization, sum_personalization,
                             node_name, idx, num_nodes, core, node_array_size) < 0) {
            goto error;
        }
        if (dangling_weight != Py_None) {
            if (store_node_value(vectors.dangling_weight, dangling_weight, sum_dangling_weight,
                                 node_name, idx, num_nodes, core, node_array_size) < 0) {
                goto error;
            }
        }
        else {
            if (slot_index(idx, core, node_array_size, &slot) < 0) {
                goto error;
            }
            vectors.dangling_weight[slot] = vectors.personalization[slot];
        }
    }
    Py_CLEAR(node_name);
    Py_CLEAR(idx);
    Py_CLEAR(node_map);

    // The iteration limit as the kernel takes it.
    if (PyLong_AsInt32(max_iter, &max_iter_value) < 0) {
        goto error;
    }

    // Code run during the sums or the first pass (a weight's __add__, a
    // name's __eq__, another thread) may have added or removed nodes.  With
    // more slots the kernel would read past the vectors; with fewer live
    // nodes the 1/num_nodes defaults no longer add up to 1.  No interpreter
    // code runs from here to the kernel.
    if (core->nodes->size() != node_array_size || core->num_nodes != num_nodes) {
        PyErr_SetString(PyExc_RuntimeError, graph_changed);
        goto error;
    }

    // The kernel runs with the interpreter lock held; it only reads
    // the vectors, which go right after.
    rank_result = call_kernel(core, vectors.init_score, vectors.personalization,
                              vectors.dangling_weight, alpha, max_iter_value, tol, &kernel_failed);
    if (kernel_failed) {
        goto error;
    }
    free_vectors(&vectors);

    // Second pass: node name -> score, in the node map's order.
    result = PyDict_New();
    if (result == nullptr) {
        goto error;
    }
    node_map = node_map_of(graph);
    if (node_map == nullptr) {
        goto error;
    }
    map_size = PyDict_GET_SIZE(node_map);
    pos = 0;
    if (add_plain_scores(result, node_map, &pos, rank_result, node_array_size) < 0) {
        goto error;
    }
    for (;;) {
        next_name = nullptr;
        next_idx = nullptr;
        fetched = next_map_entry(node_map, map_size, &pos, &next_name, &next_idx);
        if (fetched < 0) {
            goto error;
        }
        if (fetched == 0) {
            break;
        }
        Py_XSETREF(node_name, next_name);
        Py_XSETREF(idx, next_idx);

        if (slot_index(idx, core, node_array_size, &slot) < 0) {
            goto error;
        }
        score = PyFloat_FromDouble(rank_result[slot]);
        if (score == nullptr) {
            goto error;
        }
        if (PyDict_SetItem(result, node_name, score) < 0) {
            goto error;
        }
        Py_CLEAR(score);
    }
    Py_CLEAR(node_name);
    Py_CLEAR(idx);
    Py_CLEAR(node_map);

    std::free(rank_result);
    Py_XDECREF(sum_init_score);
    Py_XDECREF(sum_personalization);
    Py_XDECREF(sum_dangling_weight);
    return result;

error:
    Py_XDECREF(score);
    Py_XDECREF(result);
    Py_XDECREF(node_name);
    Py_XDECREF(idx);
    Py_XDECREF(node_map);
    Py_XDECREF(sum_init_score);
    Py_XDECREF(sum_personalization);
    Py_XDECREF(sum_dangling_weight);
    free_vectors(&vectors);
    std::free(rank_result);
    return nullptr;
}

}  // namespace varkel
