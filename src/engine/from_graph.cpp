// PageRank(graph): the matrix read from a DiGraph's records, once.
//
// The records are read exactly as the kernel reads them
// (src/kernel/pagerank_kernel.cpp): live slots; each out-weight total added
// up in out-list order; each row's entries in in-list order, in-degree many,
// each the edge's weight over its source's total, or 0.0 when that total is
// exactly 0.  Everything is read under the graph's and its node map's
// critical sections, which nothing here can suspend: no interpreter code
// runs and no Python object is made until both are left.  The names are
// taken with references of their own there, so that the engine keeps what
// it read whatever the graph does afterwards.

#include "engine.h"

#include "di_graph_object.h"
#include "graph_records.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace varkel::engine {

namespace {

struct NameEntry {
    PyObject *name;  // a reference of its own
    std::uint64_t slot;
};

// What reading the records found, for the code after the sections.
enum class ReadStatus { ok, no_memory, bad_slot, bad_record, refused };

struct Reading {
    ReadStatus status = ReadStatus::ok;
    Refusal refusal;
    Py_ssize_t bad_slot = 0;
    NameEntry *entries = nullptr;
    std::size_t num_entries = 0;
    double *totals = nullptr;
};

// A node map value that is a slot: an exact, compact int.
bool
plain_slot(PyObject *idx, std::size_t n, std::uint64_t *slot, Py_ssize_t *seen)
{
    if (!PyLong_CheckExact(idx)) {
        *seen = -1;
        return false;
    }
    const auto *value = reinterpret_cast<const PyLongObject *>(idx);
    if (!PyUnstable_Long_IsCompact(value)) {
        *seen = -1;
        return false;
    }
    const Py_ssize_t s = PyUnstable_Long_CompactValue(value);
    *seen = s;
    if (s < 0 || static_cast<std::size_t>(s) >= n) {
        return false;
    }
    *slot = static_cast<std::uint64_t>(s);
    return true;
}

// Everything that runs under the sections.  No interpreter code, no Python
// allocation.
void
read_records(const GraphData *core, PyObject *map, Matrix *m, Reading *r)
{
    const NodeVector *nodes = core->nodes;
    const std::size_t n = nodes->size();
    std::size_t nnz = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const NodeData *node = nodes->begin[i];
        if (node != nullptr && node->in_degree > 0) {
            nnz += static_cast<std::size_t>(node->in_degree);
        }
    }
    m->num_nodes = core->num_nodes;
    r->totals = static_cast<double *>(std::calloc(n > 0 ? n : 1, sizeof(double)));
    if (r->totals == nullptr || !allocate_matrix(m, n, nnz)) {
        r->status = ReadStatus::no_memory;
        return;
    }

    // The names, in the map's order (first: a refusal names its node).
    const Py_ssize_t size = PyDict_GET_SIZE(map);
    r->entries = static_cast<NameEntry *>(
        std::malloc(static_cast<std::size_t>(size > 0 ? size : 1) * sizeof(NameEntry)));
    if (r->entries == nullptr) {
        r->status = ReadStatus::no_memory;
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *name;
    PyObject *idx;
    while (static_cast<Py_ssize_t>(r->num_entries) < size && PyDict_Next(map, &pos, &name, &idx)) {
        std::uint64_t slot;
        if (!plain_slot(idx, n, &slot, &r->bad_slot)) {
            r->status = ReadStatus::bad_slot;
            return;
        }
        r->entries[r->num_entries++] = NameEntry{Py_NewRef(name), slot};
    }

    // Out-weight totals, in out-list order, with the refusals.
    for (std::size_t i = 0; i < n; ++i) {
        const NodeData *node = nodes->begin[i];
        if (node == nullptr) {
            continue;
        }
        m->live[i] = 1;
        double total = 0.0;
        for (const EdgeData *e = node->out_edges; e != nullptr; e = e->next_out) {
            if (!std::isfinite(e->weight)) {
                r->refusal = Refusal{BadWeight::edge_weight, i, static_cast<std::uint64_t>(e->dst),
                                     e->weight};
                r->status = ReadStatus::refused;
                return;
            }
            total += e->weight;
        }
        if (refuse_total(&r->refusal, i, total)) {
            r->status = ReadStatus::refused;
            return;
        }
        r->totals[i] = total;
    }

    // Rows: in-degree entries from the in list; should the list be shorter,
    // the rest are (slot 0, 0.0), as the kernel's zero-filled rows are.
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        m->row_start[i] = k;
        const NodeData *node = nodes->begin[i];
        if (node == nullptr || node->in_degree <= 0) {
            continue;
        }
        const std::uint64_t end = k + static_cast<std::uint64_t>(node->in_degree);
        for (const EdgeData *e = node->in_edges; e != nullptr && k < end; e = e->next_in) {
            if (e->src < 0 || static_cast<std::size_t>(e->src) >= n) {
                r->status = ReadStatus::bad_record;
                return;
            }
            const double total = r->totals[e->src];
            set_source(*m, k, static_cast<std::uint64_t>(e->src));
            m->weights[k] = total == 0.0 ? 0.0 : e->weight / total;
            ++k;
        }
        for (; k < end; ++k) {
            set_source(*m, k, 0);
            m->weights[k] = 0.0;
        }
    }
    m->row_start[n] = k;
}

void
release_reading(Reading *r)
{
    for (std::size_t q = 0; q < r->num_entries; ++q) {
        Py_DECREF(r->entries[q].name);
    }
    std::free(r->entries);
    std::free(r->totals);
    *r = Reading{};
}

PyObject *
name_of(const Reading &r, std::uint64_t slot)
{
    for (std::size_t q = 0; q < r.num_entries; ++q) {
        if (r.entries[q].slot == slot) {
            return r.entries[q].name;
        }
    }
    return nullptr;
}

}  // namespace

void
raise_refusal(const Refusal &r, PyObject *source, PyObject *target)
{
    PyObject *src = source != nullptr
                        ? Py_NewRef(source)
                        : PyUnicode_FromFormat("<slot %llu>",
                                               static_cast<unsigned long long>(r.source));
    PyObject *dst = nullptr;
    PyObject *value = PyFloat_FromDouble(r.value);
    if (src == nullptr || value == nullptr) {
        goto done;
    }
    switch (r.kind) {
    case BadWeight::edge_weight:
        dst = target != nullptr
                  ? Py_NewRef(target)
                  : PyUnicode_FromFormat("<slot %llu>", static_cast<unsigned long long>(r.target));
        if (dst == nullptr) {
            goto done;
        }
        PyErr_Format(PyExc_ValueError, "weight of edge %R -> %R is not finite (%R)", src, dst,
                     value);
        break;
    case BadWeight::total_not_finite:
        PyErr_Format(PyExc_ValueError, "out-weight total of node %R is not finite (%R)", src,
                     value);
        break;
    case BadWeight::total_negative:
        PyErr_Format(PyExc_ValueError, "out-weight total of node %R is negative (%R)", src, value);
        break;
    case BadWeight::none:
        PyErr_SetString(PyExc_SystemError, "no refusal to report");
        break;
    }
done:
    Py_XDECREF(src);
    Py_XDECREF(dst);
    Py_XDECREF(value);
}

int
build_from_graph(PageRankObject *self, PyObject *graph)
{
    auto *g = reinterpret_cast<DiGraphObject *>(graph);
    PyObject *map = nullptr;
    Reading r;
    PyObject *names = nullptr;
    unsigned char *seen = nullptr;
    bool same_map = false;

    Py_BEGIN_CRITICAL_SECTION(graph);
    map = Py_XNewRef(g->node_map);
    Py_END_CRITICAL_SECTION();
    if (map == nullptr || !PyDict_Check(map)) {
        PyErr_SetString(PyExc_TypeError, "the graph has no node map");
        goto error;
    }

    Py_BEGIN_CRITICAL_SECTION2(graph, map);
    same_map = g->node_map == map;
    if (same_map) {
        read_records(g->core, map, &self->matrix, &r);
    }
    Py_END_CRITICAL_SECTION2();
    if (!same_map) {
        PyErr_SetString(PyExc_RuntimeError, "graph changed during PageRank()");
        goto error;
    }

    switch (r.status) {
    case ReadStatus::ok:
        break;
    case ReadStatus::no_memory:
        PyErr_NoMemory();
        goto error;
    case ReadStatus::bad_slot:
        if (r.bad_slot < 0) {
            PyErr_SetString(PyExc_TypeError, "a node map slot is not an int");
        }
        else {
            PyErr_Format(PyExc_IndexError, "node slot %zd is out of range for a graph of %zu slots",
                         r.bad_slot, self->matrix.n);
        }
        goto error;
    case ReadStatus::bad_record:
        PyErr_SetString(PyExc_RuntimeError, "an edge record names no slot of the graph");
        goto error;
    case ReadStatus::refused:
        raise_refusal(r.refusal, name_of(r, r.refusal.source), name_of(r, r.refusal.target));
        goto error;
    }

    if (!finish_matrix(&self->matrix, r.totals)) {
        PyErr_NoMemory();
        goto error;
    }

    // Whether the names cover the live slots once each; the totals' block
    // serves as the flags.
    seen = reinterpret_cast<unsigned char *>(r.totals);
    std::memset(seen, 0, self->matrix.n);
    self->names_cover_live = static_cast<std::int64_t>(r.num_entries) == self->matrix.num_nodes;
    for (std::size_t q = 0; q < r.num_entries && self->names_cover_live; ++q) {
        const std::uint64_t slot = r.entries[q].slot;
        if (self->matrix.live[slot] == 0 || seen[slot] != 0) {
            self->names_cover_live = false;
        }
        seen[slot] = 1;
    }

    self->order = static_cast<std::uint64_t *>(
        std::malloc((r.num_entries > 0 ? r.num_entries : 1) * sizeof(std::uint64_t)));
    if (self->order == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    names = PyTuple_New(static_cast<Py_ssize_t>(r.num_entries));
    if (names == nullptr) {
        goto error;
    }
    for (std::size_t q = 0; q < r.num_entries; ++q) {
        self->order[q] = r.entries[q].slot;
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(q), Py_NewRef(r.entries[q].name));
    }
    self->names = names;
    release_reading(&r);
    Py_DECREF(map);
    return 0;

error:
    release_reading(&r);
    Py_XDECREF(map);
    return -1;
}

}  // namespace varkel::engine
