// varkel._engine: the PageRank type, which holds a graph's matrix and the
// names of its nodes, and ranks them as often as asked.
//
// module.cpp: the module and the type; from_graph.cpp: reading a DiGraph;
// from_edges.cpp: building from edge rows; run.cpp: run and run_many;
// matrix.{h,cpp} and iterate.cpp: the matrix and the iteration (no Python).
#ifndef VARKEL_ENGINE_ENGINE_H
#define VARKEL_ENGINE_ENGINE_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cmath>
#include <cstdint>

#include "matrix.h"

namespace varkel::engine {

struct PageRankObject {
    PyObject_HEAD
    Matrix matrix;
    // The graph's node map at build time, in its order: each name and its
    // slot.  `names` is a tuple.
    PyObject *names;
    std::uint64_t *order;
    // Every live slot is named exactly once and every named slot is live,
    // so a value given to every name is the same as one shared by every
    // live slot.
    bool names_cover_live;
};

// What the module keeps for the process; filled once by the exec function.
struct EngineState {
    PyTypeObject *pagerank_type;
    PyObject *graph_type;  // varkel.di_graph.DiGraph
    PyObject *builtin_sum;
    PyObject *mapping_type;  // collections.abc.Mapping
    PyObject *ranking_type;  // varkel.ranking.Ranking
};

extern EngineState engine_state;

// A new PageRank object holding nothing yet (the caller fills it).
PageRankObject *new_pagerank(PyTypeObject *type);

// Fills `self` from a DiGraph.  Returns 0, or -1 with an exception set.
int build_from_graph(PageRankObject *self, PyObject *graph);

// PageRank.from_edges(sources, targets, weights=None).
PyObject *pagerank_from_edges(PyObject *cls, PyObject *args, PyObject *kwargs);

// PageRank.run(...) and PageRank.run_many(...).
PyObject *pagerank_run(PyObject *op, PyObject *args, PyObject *kwargs);
PyObject *pagerank_run_many(PyObject *op, PyObject *args, PyObject *kwargs);

enum class BadWeight { none, edge_weight, total_not_finite, total_negative };

// A weight or total that the engine refuses, found while the records are
// read: the first in slot order (out-list order within a slot).
struct Refusal {
    BadWeight kind = BadWeight::none;
    std::uint64_t source = 0;  // the node whose out-edges or total it is
    std::uint64_t target = 0;  // the edge's target, for an edge weight
    double value = 0.0;
};

// Records in *r the first refusal among one node's out-weights, given as
// they are added up; `total` is the finished sum.  Plain C++.
inline bool
refuse_total(Refusal *r, std::uint64_t slot, double total)
{
    if (!std::isfinite(total)) {
        *r = Refusal{BadWeight::total_not_finite, slot, 0, total};
        return true;
    }
    if (total < 0.0) {
        *r = Refusal{BadWeight::total_negative, slot, 0, total};
        return true;
    }
    return false;
}

// ValueError for `r`, naming its nodes by `source` and `target` (borrowed;
// null: by slot).
void raise_refusal(const Refusal &r, PyObject *source, PyObject *target);

// Cores this process may run on (sched_getaffinity), at least 1.
unsigned available_cores();

}  // namespace varkel::engine

#endif  // VARKEL_ENGINE_ENGINE_H
