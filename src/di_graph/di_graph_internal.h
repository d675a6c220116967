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
// expect it held; see capi/with_lock.h), or on its graph and node map
// together when it changes the map or reads names (with_map_lock below), so
// the native parts are serialised per graph; the section may be suspended
// inside any call into Python code, which the re-entrancy rule above
// already covers.  docs/architecture.md ("Locking and names") has the whole
// design.
#ifndef VARKEL_DI_GRAPH_INTERNAL_H
#define VARKEL_DI_GRAPH_INTERNAL_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "capi/graph_api.h"
#include "di_graph_object.h"
#include "graph_records.h"
#include "store.h"

namespace varkel {

// --- the module (module.cpp) ------------------------------------------------------

struct ModuleState {
    PyTypeObject *node_type;
    PyTypeObject *edge_type;
    PyTypeObject *graph_type;
    int map_watcher_id;    // the dict watcher of the node maps (map_watcher), or -1
    capi::GraphApi api;    // what the capsule _graph_api points to
    PyObject *vocabulary;  // the globals of vocabulary.cpp's Python half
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

// What a DiGraph's `core` points into: its store, then the name of each
// slot (see names.cpp).
struct GraphCore {
    GraphStore store;  // first: DiGraphObject.core points here
    // names[slot] for every slot below slot_count(): a strong reference to
    // the name the node went into the node map with, null for an empty
    // slot.  Kept in step by every add and remove, under the graph's lock.
    PyObject **names;
    std::int64_t names_capacity;
    // The names must be read from the node map again before they are used:
    // the map was replaced (names_stale), or a node map was edited from
    // Python since (names_edits differs from foreign_map_edits()).
    bool names_stale;
    std::uint64_t names_edits;
    // The names _add_indexed_edges() has been given, in order (its indexes
    // count them all), and the slot each was last found at, or -1.
    PyObject **indexed_names;  // strong references
    std::int64_t *indexed_slots;
    Py_ssize_t indexed_size;
    Py_ssize_t indexed_capacity;
};

// The name of `slot`, which is below slot_count() (a debug build checks it,
// and that the names have room for it).
inline PyObject *&
name_at(GraphCore *c, std::int64_t slot)
{
    assert(slot >= 0 && slot < c->store.nodes.end - c->store.nodes.begin &&
           slot < c->names_capacity);
    return c->names[slot];
}

inline PyObject *
name_at(const GraphCore *c, std::int64_t slot)
{
    return name_at(const_cast<GraphCore *>(c), slot);
}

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

// The bulk calls check for signals (Ctrl-C) once every this many rows, and
// stop as any other failure stops them: the rows before stay added.  A
// signal handler is interpreter code, so whatever was read of the graph
// before the check is checked again after it.
constexpr Py_ssize_t signal_rows = Py_ssize_t{1} << 14;

// --- naming slots, and the two locks (names.cpp) -------------------------------------

// The graph and its node map locked together: the section a change holds
// while it edits the map and the records, and a read while it reads the map
// whole, so that no other thread sees the one without the other (a name in
// the map whose slot is not filled yet, or the reverse).  In the
// free-threaded build it is one two-object critical section
// (Py_BEGIN_CRITICAL_SECTION2(graph, map)), taken outermost: the map's lock
// is never taken inside the graph's alone, where waiting for it would
// suspend the graph's section and resume only the map's.  Like any section
// it is suspended while interpreter code runs in it (a name's __hash__ or
// __eq__) and comes back with both locks.  In the default build the GIL
// does the work and the sections are empty.
struct MapLock {
    PyObject *graph;
    PyObject *map;  // strong reference: the map locked with the graph, or None
#ifdef Py_GIL_DISABLED
    PyCriticalSection2 two;
    PyCriticalSection one;
#endif
    MapLock *outer;
    // Names dropped from the graph's names while the lock was held, given
    // back once it is released (their finalizers may run code).
    PyObject **dropped;
    std::int64_t dropped_count;
    std::int64_t dropped_capacity;
};

// The graph's lock and its current map's; map_lock_end() releases both.
void map_lock_begin(MapLock *lock, PyObject *graph);
void map_lock_end(MapLock *lock);

// Makes the innermost MapLock of this thread, which is `graph`'s, hold
// `map` with the graph: a suspension point when it must change maps, so
// that everything read from the graph before must be checked again.
void map_lock_hold(PyObject *graph, PyObject *map);

// Calls f(graph, args...) with the graph and its map locked together; the
// slot or method table entry for the methods that change the node map or
// read names.
template <auto Function>
struct MapLockHeld;

template <typename Result, typename... Args, Result (*Function)(PyObject *, Args...)>
struct MapLockHeld<Function> {
    static Result
    call(PyObject *op, Args... args)
    {
        MapLock lock;
        map_lock_begin(&lock, op);
        Result result = Function(op, args...);
        map_lock_end(&lock);
        return result;
    }
};

template <auto Function>
inline constexpr auto with_map_lock = &MapLockHeld<Function>::call;

// How many times node maps have been edited from Python (not by a graph's
// own change), in this process.
std::uint64_t foreign_map_edits();

// Whether the names are in step with the node map as they stand (see
// names_in_step()).
inline bool
names_current(const GraphCore *c)
{
    return !c->names_stale && c->names_edits == foreign_map_edits();
}

// Whether `slot` is the live node that `name` (the very object) went into
// the node map with, the names being current: then the map gives `name`
// that slot, with no lookup.
inline bool
is_named(const GraphCore *c, std::int64_t slot, PyObject *name)
{
    return slot >= 0 && slot < slot_count(&c->store) && name_at(c, slot) == name &&
           live_node(&c->store, slot) != nullptr;
}

// Hands `count` references to the innermost MapLock of `graph`, released
// with it (at once without one).
void defer_release(PyObject *graph, PyObject *const *refs, std::int64_t count);

// Releases the names of _add_indexed_edges() (the graph is cleared or freed).
void indexed_names_clear(GraphCore *c);

// Counts every edit of a graph's node map that is not the graph's own:
// registered at import (module.cpp), and given each map a graph takes.
int map_watcher(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *new_value);

// Lets the watcher tell a change's own edit of `map` from others: begin
// before the dict call, end after it with whether the call made the edit.
struct OwnMapEdit {
    PyObject *map;
    PyObject *key;
    PyDict_WatchEvent event;
    bool seen;
    OwnMapEdit *outer;
};
void own_edit_begin(OwnMapEdit *edit, PyObject *map, PyObject *key, PyDict_WatchEvent event);
void own_edit_end(OwnMapEdit *edit, bool made);

// Watches `map`, which `graph` has just taken as its node map: 0, or -1
// with an exception set.
int watch_map(PyObject *graph, PyObject *map);

// Makes room in the names for slot_count() + 1 slots: 0, or -1 with
// MemoryError.  Runs no interpreter code.
int names_reserve(GraphCore *c);

// Brings the names in step with the node map when the map was replaced or
// edited from Python since they were last: one pass over the map, under
// both locks, which checks every entry (a live slot, no slot named twice).
// 0, or -1 with RuntimeError (and the names left as they were).  May
// suspend the section (to lock the map).
int names_in_step(PyObject *graph);

// The name of `slot`, a live node's: a new reference, or null with
// RuntimeError when the map names no node there.  Calls names_in_step().
PyObject *name_of_slot(PyObject *graph, std::int64_t slot);

// Takes `slot`'s name out of the names; it is released with the lock
// (when the node goes, the graph being consistent by then).
void names_drop(PyObject *graph, std::int64_t slot);

// Releases every name (the graph is cleared or freed).
void names_clear(GraphCore *c);

// The slot -> name array of graph_api.h.
PyObject *const *slot_names_lock_held(PyObject *graph, std::int64_t *count);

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
PyObject *successor_map_lock_held(PyObject *self, PyObject *name);

// --- copies and pickles (copy_pickle.cpp); each takes the lock itself ----------------

PyObject *DiGraph_getstate(PyObject *op, PyObject *unused);
PyObject *DiGraph_setstate(PyObject *op, PyObject *state);
PyObject *DiGraph_reduce(PyObject *op, PyObject *unused);
PyObject *DiGraph_copy(PyObject *op, PyObject *unused);

// --- the words shared with NetworkX (vocabulary.cpp) ---------------------------------

// Runs the Python half into st->vocabulary and adds NodeList and EdgeList
// to the module; 0, or -1 with an exception set.
int vocabulary_init(PyObject *module, ModuleState *st);
// `list` (a new reference, or null after a failure) made a NodeList or an
// EdgeList: the types of DiGraph.nodes and DiGraph.edges.
PyObject *as_list_type(PyObject *self, PyObject *list, const char *type_name);
// -1 with TypeError when `arg` is a NetworkX graph or a DiGraph, else 0
// (or -1 with another exception).
int refuse_networkx_graph(PyObject *self, PyObject *arg);
PyObject *DiGraph_add_nodes_from(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *DiGraph_add_weighted_edges_from(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *DiGraph_reverse(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *DiGraph_subgraph(PyObject *self, PyObject *args, PyObject *kwds);

// --- views (views.cpp) ---------------------------------------------------------------

// New DiNode and DiEdge views of a graph's slots, or null with an exception.
PyObject *new_node_view(PyObject *graph, std::int64_t slot);
PyObject *new_edge_view(PyObject *graph, std::int64_t src, std::int64_t dst);

}  // namespace varkel

#endif  // VARKEL_DI_GRAPH_INTERNAL_H
