// What the parts of varkel.di_graph share: the module state, a graph's
// core, the lookups of names in the node map, and the functions that the
// type's slot and method tables name.
//
// Re-entrancy.  Looking a name up in the node map runs the name's __hash__
// and __eq__, converting a weight runs __float__ or __index__, and dropping
// a reference can run a finalizer: any of them may change the graph.  So no
// record pointer is ever held across such a call.  Operations work with
// slots, and every slot is checked against the records again after the last
// call into Python code and before the records are touched.  Slots read
// from the node map are checked the same way, because the `_node_map`
// testing hook lets anyone put arbitrary values there.
//
// The module runs without the GIL (Py_MOD_GIL_NOT_USED).  Each method runs
// inside a critical section on its graph (the functions named `..._lock_held`
// expect it held; see capi/with_lock.h), so the native parts are serialised
// per graph; the critical section may be suspended inside any call into
// Python code, which the re-entrancy rule above already covers.
#ifndef VARKEL_DI_GRAPH_INTERNAL_H
#define VARKEL_DI_GRAPH_INTERNAL_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "di_graph_object.h"
#include "graph_records.h"
#include "store.h"

namespace varkel {

// --- the module (module.cpp) ------------------------------------------------------

struct ModuleState {
    PyTypeObject *node_type;
    PyTypeObject *edge_type;
    PyTypeObject *graph_type;
};

extern PyModuleDef di_graph_module;

// The state of the module that defines DiGraph, found from an instance of
// DiGraph or of a subclass; null with an exception set when there is none.
ModuleState *state_of_graph(PyObject *graph);

// The types' specs (graph_type.cpp, views.cpp).
extern PyType_Spec DiGraph_spec;
extern PyType_Spec DiNode_spec;
extern PyType_Spec DiEdge_spec;

// --- a graph's core -----------------------------------------------------------------

inline DiGraphObject *
as_graph(PyObject *op)
{
    return reinterpret_cast<DiGraphObject *>(op);
}

inline GraphStore *
graph_store(PyObject *op)
{
    return store_of(as_graph(op)->core);
}

// What a DiGraph's `core` points into: its store, then the names of the
// slots as successors() and predecessors() last found them (strong
// references, null where unknown), kept until a node is removed or the map
// replaced or changes size; see neighbors_lock_held().
struct GraphCore {
    GraphStore store;  // first: DiGraphObject.core points here
    PyObject **slot_names;
    std::int64_t slot_names_size;
    const PyObject *slot_names_map;  // compared, never dereferenced
    Py_ssize_t slot_names_map_size;
};

static_assert(std::is_standard_layout<GraphCore>::value, "GraphCore must be standard layout");
static_assert(offsetof(GraphCore, store) == 0, "GraphCore.store comes first");

inline GraphCore *
graph_core(PyObject *op)
{
    return reinterpret_cast<GraphCore *>(as_graph(op)->core);
}

// The edge src -> dst, or null when either node is gone or there is none.
inline EdgeData *
edge_between(const GraphStore *s, std::int64_t src, std::int64_t dst)
{
    if (live_node(s, src) == nullptr || live_node(s, dst) == nullptr) {
        return nullptr;
    }
    return store_find_edge(s, src, dst);
}

// The last step of every edge addition, between two live nodes, with no
// Python code to run: the edge goes in, or an existing one gets the new
// weight and keeps its place.  0, or -1 with MemoryError.
inline int
add_edge_by_slots(PyObject *graph, std::int64_t src, std::int64_t dst, double weight)
{
    GraphStore *s = graph_store(graph);
    EdgeData *e = store_find_edge(s, src, dst);
    if (e != nullptr) {
        e->weight = weight;
    }
    else if (!store_reserve_edge(s) || store_add_edge(s, src, dst, weight) == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    as_graph(graph)->version++;
    return 0;
}

// --- names and slots (node_lookup.cpp) -------------------------------------------

// A change in progress on this thread.  A change runs a name's __hash__ and
// __eq__ (and finalizers) at points where it holds slots it has looked up
// or a node that is not in the map yet; code there that changes the same
// graph again would pull the ground from under it.  So such a nested change
// is refused with RuntimeError and the graph stays as the outer change
// finds it.  Other threads are not refused: they meet the graph only at
// points where the records and the map agree, and a change re-checks its
// slots before it touches the records.
struct Change {
    PyObject *graph;
    Change *outer;
};

// The changes this thread has begun and not ended, innermost first.
inline thread_local Change *changes_on_this_thread = nullptr;

// Starts a change of `graph`: 0, or -1 with RuntimeError when this thread
// is changing that graph already.  A started change must be ended with
// change_end(), on every path.  (Inline, as every edge added pays for it.
// The list holds the callers' own Change records: GCC sees the address of
// a local stored in a global, not that change_end() takes it out again
// before the caller returns.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
inline int
change_begin(PyObject *graph, Change *change)
{
    for (Change *c = changes_on_this_thread; c != nullptr; c = c->outer) {
        if (c->graph == graph) {
            PyErr_SetString(PyExc_RuntimeError,
                            "DiGraph cannot be changed by code that runs while it is "
                            "being changed (a node name's __hash__ or __eq__, say)");
            return -1;
        }
    }
    change->graph = graph;
    change->outer = changes_on_this_thread;
    changes_on_this_thread = change;
    return 0;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline void
change_end(Change *change)
{
    changes_on_this_thread = change->outer;
}

// A new reference to the graph's node map, or null with RuntimeError when
// the map has been set to None.
PyObject *node_map_ref(PyObject *graph);

// The slot that a node map value names, checked to be a live node; -1 with
// RuntimeError otherwise.  Runs no Python code.
std::int64_t checked_slot(const GraphStore *s, PyObject *value);

// Looks `name` up in `map`: 1 and *slot set when present, 0 when absent, -1
// with an exception set on failure.
int lookup_slot(PyObject *graph, PyObject *map, PyObject *name, std::int64_t *slot);

// Adds `name`, just found absent from `map`, as a new node and returns its
// slot; -1 with an exception set on failure, the graph unchanged.
// *created, when given, is set if this call made the node.
std::int64_t insert_node(PyObject *graph, PyObject *map, PyObject *name, bool *created = nullptr);

// The slot of `name`, which is added as a new node when it is not in the
// map yet; -1 with an exception set on failure, the graph unchanged.
std::int64_t resolve_or_add(PyObject *graph, PyObject *map, PyObject *name,
                            bool *created = nullptr);

// Take back a node that insert_node() has just added for `name`, after the
// rest of the change failed; the pending exception is kept.
void undo_insert(PyObject *graph, PyObject *map, PyObject *name, std::int64_t slot);

// KeyError for a node or an edge that is not in the graph; both return -1.
int set_missing_node(PyObject *name);
int set_missing_edge(PyObject *u, PyObject *v);

// Looks up both ends of an edge: 1 with both slots set, 0 when either name
// is no node, -1 with an exception set.
int lookup_edge_ends(PyObject *graph, PyObject *map, PyObject *u, PyObject *v, std::int64_t *src,
                     std::int64_t *dst);

// Converts an edge weight: 0, or -1 with an exception set.
int convert_weight(PyObject *obj, double *weight);

// --- naming slots (names.cpp) ------------------------------------------------------

// Every slot's name (new references; null where the slot is empty or has no
// name), built in one pass over the node map and checked on the way: each
// value a live slot, no slot named twice.
struct NameTable {
    PyObject **names;
    std::int64_t size;
};

// 0, or -1 with an exception set (and nothing to free).
int name_table_build(PyObject *graph, NameTable *t);
void name_table_free(NameTable *t);

// The name whose node map entry holds `slot`: a new reference, or null with
// an exception set.
PyObject *name_of_slot(PyObject *graph, std::int64_t slot);

// Forgets the names successors() and predecessors() remembered.
void forget_slot_names(GraphCore *c);

// --- changes (edits.cpp) ----------------------------------------------------------

// add_edge for names; the shared core of add_edge, add_edges_from and
// add_edges_from_arrays.  On success the edge's slots go to ends[0] and
// ends[1] when ends is given; they hold until Python code runs again.
int add_edge_by_name(PyObject *graph, PyObject *u, PyObject *v, double weight,
                     std::int64_t *ends = nullptr);

// add_edge_by_name() for a row whose one end is the remembered live node
// `known` (the source when known_is_src) and whose other end is `name`.
int add_edge_one_known(PyObject *graph, std::int64_t known, bool known_is_src, PyObject *name,
                       double weight, std::int64_t ends[2]);

// The edge u -> v, its slots in *src and *dst; null with KeyError (or
// another exception) when there is none.
EdgeData *find_edge_by_name(PyObject *self, PyObject *u, PyObject *v, std::int64_t *src,
                            std::int64_t *dst);

// --- the methods, each run with the graph's lock held ------------------------------

// edits.cpp
PyObject *add_node_lock_held(PyObject *self, PyObject *name);
// Parses its arguments, then takes the lock.
PyObject *add_edge_method(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *remove_node_lock_held(PyObject *self, PyObject *name);
PyObject *remove_edge_lock_held(PyObject *self, PyObject *args);

// bulk.cpp, bulk_arrays.cpp
PyObject *add_edges_from_lock_held(PyObject *self, PyObject *edges);
// Parses its arguments, then takes the lock.
PyObject *add_edges_from_arrays_method(PyObject *self, PyObject *args, PyObject *kwds);
// bulk_indexed.cpp: parses and checks its arguments, then takes the lock.
PyObject *add_indexed_edges_method(PyObject *self, PyObject *args, PyObject *kwds);

// queries.cpp
int has_node_lock_held(PyObject *self, PyObject *name);
PyObject *has_edge_lock_held(PyObject *self, PyObject *args);
PyObject *node_lock_held(PyObject *self, PyObject *name);
PyObject *edge_lock_held(PyObject *self, PyObject *args);
PyObject *nodes_lock_held(PyObject *self, void *closure);
PyObject *edges_lock_held(PyObject *self, void *closure);
PyObject *degree_lock_held(PyObject *self, PyObject *name, bool in);
PyObject *neighbors_lock_held(PyObject *self, PyObject *name, bool in);

// --- copies and pickles (copy_pickle.cpp); each takes the lock itself ----------------

PyObject *DiGraph_getstate(PyObject *op, PyObject *unused);
PyObject *DiGraph_setstate(PyObject *op, PyObject *state);
PyObject *DiGraph_reduce(PyObject *op, PyObject *unused);
PyObject *DiGraph_copy(PyObject *op, PyObject *unused);

// --- views (views.cpp) ---------------------------------------------------------------

// New DiNode and DiEdge views of a graph's slots, or null with an exception.
PyObject *new_node_view(PyObject *graph, std::int64_t slot);
PyObject *new_edge_view(PyObject *graph, std::int64_t src, std::int64_t dst);

}  // namespace varkel

#endif  // VARKEL_DI_GRAPH_INTERNAL_H
