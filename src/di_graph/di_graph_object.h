// Instance layouts of the varkel.di_graph types.
//
// varkel.pagerank reads `core` and `node_map` of a DiGraph directly, and
// checks the basic sizes of all three types at import, so these layouts are
// a binary interface: the object header, then 2, 3 and 4 words.
#ifndef VARKEL_GRAPH_DI_GRAPH_OBJECT_H
#define VARKEL_GRAPH_DI_GRAPH_OBJECT_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "graph_records.h"

namespace varkel {

struct DiNodeObject {
    PyObject_HEAD
    PyObject *graph;  // the DiGraph the node belongs to
    std::int64_t slot;
};

struct DiEdgeObject {
    PyObject_HEAD
    PyObject *graph;  // the DiGraph the edge belongs to
    std::int64_t src;
    std::int64_t dst;
};

struct DiGraphObject {
    PyObject_HEAD
    GraphData *core;        // word 0: never null
    PyObject *node_map;     // word 1: dict name -> slot, or None
    PyObject *weakreflist;  // word 2
    std::uint64_t version;  // word 3: bumped by every change
};

// Extra bytes after the object header, which is 16 bytes in the default
// build and 32 in the free-threaded one.
constexpr std::size_t di_node_extra = 16;
constexpr std::size_t di_edge_extra = 24;
constexpr std::size_t di_graph_extra = 32;

static_assert(sizeof(DiNodeObject) == sizeof(PyObject) + di_node_extra, "DiNode size");
static_assert(sizeof(DiEdgeObject) == sizeof(PyObject) + di_edge_extra, "DiEdge size");
static_assert(sizeof(DiGraphObject) == sizeof(PyObject) + di_graph_extra, "DiGraph size");
static_assert(offsetof(DiGraphObject, core) == sizeof(PyObject), "DiGraph.core is word 0");
static_assert(offsetof(DiGraphObject, node_map) == sizeof(PyObject) + 8,
              "DiGraph.node_map is word 1");

#ifdef Py_GIL_DISABLED
static_assert(sizeof(PyObject) == 32, "free-threaded object header is 32 bytes");
static_assert(sizeof(DiNodeObject) == 48, "DiNode is 48 bytes in the free-threaded build");
static_assert(sizeof(DiEdgeObject) == 56, "DiEdge is 56 bytes in the free-threaded build");
static_assert(sizeof(DiGraphObject) == 64, "DiGraph is 64 bytes in the free-threaded build");
#else
static_assert(sizeof(PyObject) == 16, "default object header is 16 bytes");
#endif

}  // namespace varkel

#endif  // VARKEL_GRAPH_DI_GRAPH_OBJECT_H
