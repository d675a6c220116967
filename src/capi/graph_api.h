// What varkel.di_graph offers the package's other native modules.
//
// The records behind a DiGraph are read in memory (src/kernel/
// graph_records.h); what the records do not hold, the name of each slot, is
// reached through one table of functions that varkel.di_graph publishes as a
// capsule at import:
//
//     auto *api = static_cast<const GraphApi *>(
//         PyCapsule_Import(varkel::capi::graph_api_capsule, 0));
//
// A module that imports it keeps a reference to varkel.di_graph (the
// capsule's table lives as long as that module), and checks `version`
// before it uses anything past it.
#ifndef VARKEL_CAPI_GRAPH_API_H
#define VARKEL_CAPI_GRAPH_API_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstdint>

namespace varkel::capi {

inline constexpr const char graph_api_capsule[] = "varkel.di_graph._graph_api";
inline constexpr unsigned graph_api_version = 1;

struct GraphApi {
    unsigned version;  // graph_api_version or later
    unsigned reserved;
    PyTypeObject *graph_type;  // varkel.di_graph.DiGraph, borrowed

    // Called with the graph's critical section held
    // (Py_BEGIN_CRITICAL_SECTION(graph)).  The graph's slot -> name array:
    // `*count` entries, one per slot (the slot count of the records), each
    // a borrowed reference to the node's name, or null for an empty slot.
    // Runs no interpreter code and cannot fail.  The array and its entries
    // stay as they are while the section is held and not suspended; a
    // caller takes references (Py_INCREF) to what it keeps before anything
    // that can suspend the section: interpreter code, a blocking lock, an
    // allocation of a Python object.
    PyObject *const *(*slot_names_lock_held)(PyObject *graph, std::int64_t *count);
};

}  // namespace varkel::capi

#endif  // VARKEL_CAPI_GRAPH_API_H
