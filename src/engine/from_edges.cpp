// PageRank.from_edges: the matrix straight from edge rows.

#include "engine.h"

namespace varkel::engine {

PyObject *
pagerank_from_edges(PyObject *, PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_NotImplementedError, "PageRank.from_edges is not available yet");
    return nullptr;
}

}  // namespace varkel::engine
