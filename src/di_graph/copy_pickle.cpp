// varkel.di_graph: weighted directed graphs kept in native records.
//
// A DiGraph owns a GraphStore (store.h): the GraphData record that
// varkel.pagerank reads, the node vector, the node and edge records and the
// edge index.  Node names live only in the graph's node map, a dict from
// name to slot; the records know nodes by slot alone.  Slots are handed out
// 0, 1, 2, ... and never reused, so a removed node leaves an empty (null)
// slot behind.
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
// inside a critical section on its graph, so the native parts are
// serialised per graph; the critical section may be suspended inside any
// call into Python code, which the re-entrancy rule above already covers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "di_graph_object.h"
#include "graph_records.h"
#include "store.h"

namespace varkel {
namespace {

// ---------------------------------------------------------------------------
// Module state and helpers
// ---------------------------------------------------------------------------

struct ModuleState {
    PyTypeObject *node_type;
    PyTypeObject *edge_type;
    PyTypeObject *graph_type;
};

extern PyModuleDef di_graph_module;

ModuleState *
module_state(PyObject *module)
{
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

// The state of the module that defines DiGraph, found from an instance of
// DiGraph or of a subclass.
ModuleState *
state_of_graph(PyObject *graph)
{
    PyObject *module = PyType_GetModuleByDef(Py_TYPE(graph), &di_graph_module);
    return module == nullptr ? nullptr : module_state(module);
}

DiGraphObject *
as_graph(PyObject *op)
{
    return reinterpret_cast<DiGraphObject *>(op);
}

GraphStore *
graph_store(PyObject *op)
{
    return store_of(as_graph(op)->core);
}

// The interpreter's allocator, so that tracemalloc follows the records.
const StoreMemory python_memory = {PyMem_Malloc, PyMem_Calloc, PyMem_Realloc, PyMem_Free};

// What a DiGraph's `core` points into: its store, then the names of the
// slots as successors() and predecessors() last found them (strong
// references, null where unknown), kept until a node is removed or the map
// replaced or changes size; see neighbors_impl().
struct GraphCore {
    GraphStore store;           // first: DiGraphObject.core points here
    PyObject **slot_names;
    std::int64_t slot_names_size;
    const PyObject *slot_names_map;     // compared, never dereferenced
    Py_ssize_t slot_names_map_size;
};

static_assert(std::is_standard_layout<GraphCore>::value, "GraphCore must be standard layout");
static_assert(offsetof(GraphCore, store) == 0, "GraphCore.store comes first");

GraphCore *
graph_core(PyObject *op)
{
    return reinterpret_cast<GraphCore *>(as_graph(op)->core);
}

// A new core with an empty store and no remembered names, or null when
// memory is exhausted (no exception set).
GraphCore *
core_new()
{
    GraphCore *c = static_cast<GraphCore *>(PyMem_Calloc(1, sizeof(GraphCore)));
    if (c == nullptr) {
        return nullptr;
    }
    if (!store_init(&c->store, python_memory)) {
        PyMem_Free(c);
        return nullptr;
    }
    return c;
}

// Frees a core whose names have been forgotten (null is accepted).
void
core_free(GraphCore *c)
{
    if (c == nullptr) {
        return;
    }
    store_destroy(&c->store);
    PyMem_Free(c);
}

// Forgets the names successors() and predecessors() remembered.  Dropping
// the references may run finalizers, so the core is left consistent first.
void
forget_slot_names(GraphCore *c)
{
    PyObject **names = c->slot_names;
    std::int64_t size = c->slot_names_size;
    if (names == nullptr) {
        return;
    }
    c->slot_names = nullptr;
    c->slot_names_size = 0;
    c->slot_names_map = nullptr;
    for (std::int64_t i = 0; i < size; i++) {
        Py_XDECREF(names[i]);
    }
    PyMem_Free(names);
}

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

thread_local Change *changes_on_this_thread = nullptr;

// Starts a change of `graph`: 0, or -1 with RuntimeError when this thread
// is changing that graph already.  A started change must be ended with
// change_end(), on every path.
int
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

void
change_end(Change *change)
{
    changes_on_this_thread = change->outer;
}

// A new reference to the graph's node map, or null with RuntimeError when
// the map has been set to None.
PyObject *
node_map_ref(PyObject *graph)
{
    PyObject *map = as_graph(graph)->node_map;
    if (map == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph has no node map (it is None)");
        return nullptr;
    }
    return Py_NewRef(map);
}

// The slot that a node map value names, checked to be a live node; -1 with
// RuntimeError otherwise.  Runs no Python code.
std::int64_t
checked_slot(const GraphStore *s, PyObject *value)
{
    if (!PyLong_CheckExact(value)) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph node map is inconsistent: a node's slot is a %.200s, not an int",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    int overflow;
    long long slot = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0 && live_node(s, slot) != nullptr) {
        return slot;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "DiGraph node map is inconsistent: slot %R is not a live node", value);
    return -1;
}

// Looks `name` up in `map`: 1 and *slot set when present, 0 when absent, -1
// with an exception set on failure (the name's hash or comparison raised,
// or the map holds no live slot for it).
int
lookup_slot(PyObject *graph, PyObject *map, PyObject *name, std::int64_t *slot)
{
    PyObject *value;
    int found = PyDict_GetItemRef(map, name, &value);
    if (found <= 0) {
        return found;
    }
    *slot = checked_slot(graph_store(graph), value);
    Py_DECREF(value);
    return *slot < 0 ? -1 : 1;
}

// Adds `name`, just found absent from `map`, as a new node and returns its
// slot; -1 with an exception set on failure, the graph unchanged.
// *created, when given, is set if this call made the node.
//
// Entering the name runs its __hash__ and __eq__, and code running there (on
// another thread, say) may enter the same name first.  So the name goes in
// only where the map has no entry for it, and an entry that won the race is
// taken as it stands: overwriting it would orphan that node.  While the map
// is being changed the new slot stays empty, so that code running meanwhile
// finds the node count, the records and the map in agreement.
std::int64_t
insert_node(PyObject *graph, PyObject *map, PyObject *name, bool *created = nullptr)
{
    DiGraphObject *g = as_graph(graph);
    GraphStore *s = store_of(g->core);
    NodeRecord *rec;
    std::int64_t slot = store_open_slot(s, &rec);
    if (slot < 0) {
        PyErr_NoMemory();
        return -1;
    }
    std::uint64_t version = ++g->version;
    PyObject *value = PyLong_FromLongLong(slot);
    PyObject *entry = nullptr;
    int present = value == nullptr ? -1 : PyDict_SetDefaultRef(map, name, value, &entry);
    if (present == 0) {
        store_fill_slot(s, slot, rec);
        if (created != nullptr) {
            *created = true;
        }
    }
    else {
        store_abandon_slot(s, slot, rec, g->version == version);
        slot = present > 0 ? checked_slot(s, entry) : -1;
    }
    Py_XDECREF(entry);
    Py_XDECREF(value);
    return slot;
}

// The slot of `name`, which is added as a new node when it is not in the
// map yet; -1 with an exception set on failure, the graph unchanged.
std::int64_t
resolve_or_add(PyObject *graph, PyObject *map, PyObject *name, bool *created = nullptr)
{
    std::int64_t slot;
    int found = lookup_slot(graph, map, name, &slot);
    if (found < 0) {
        return -1;
    }
    return found > 0 ? slot : insert_node(graph, map, name, created);
}

int
set_missing_node(PyObject *name)
{
    PyErr_Format(PyExc_KeyError, "node %R is not in the graph", name);
    return -1;
}

int
set_missing_edge(PyObject *u, PyObject *v)
{
    PyErr_Format(PyExc_KeyError, "edge %R -> %R is not in the graph", u, v);
    return -1;
}

// Looks up both ends of an edge: 1 with both slots set, 0 when either name
// is no node, -1 with an exception set.  The slots are only as good as the
// last lookup: callers check them with edge_between() once no more Python
// code can run.
int
lookup_edge_ends(PyObject *graph, PyObject *map, PyObject *u, PyObject *v,
                 std::int64_t *src, std::int64_t *dst)
{
    int found = lookup_slot(graph, map, u, src);
    if (found <= 0) {
        return found;
    }
    return lookup_slot(graph, map, v, dst);
}

// The edge src -> dst, or null when either node is gone or there is none.
EdgeData *
edge_between(const GraphStore *s, std::int64_t src, std::int64_t dst)
{
    if (live_node(s, src) == nullptr || live_node(s, dst) == nullptr) {
        return nullptr;
    }
    return store_find_edge(s, src, dst);
}

// The name whose node map entry holds `slot`, found by scanning the map: a
// new reference, or null with RuntimeError when the map is None, damaged or
// has no such entry.
PyObject *
scan_name_of_slot(PyObject *graph, std::int64_t slot)
{
    PyObject *map = node_map_ref(graph);
    if (map == nullptr) {
        return nullptr;
    }
    const GraphStore *s = graph_store(graph);
    PyObject *name = nullptr;
    bool failed = false;
    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t found = checked_slot(s, value);
        if (found < 0) {
            failed = true;
            break;
        }
        if (found == slot) {
            name = Py_NewRef(key);
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    Py_DECREF(map);
    if (name == nullptr && !failed) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph node map is inconsistent: no name maps to slot %lld",
                     static_cast<long long>(slot));
    }
    return name;
}

// Every slot's name (new references; null where the slot is empty or has no
// name), built in one pass over the node map and checked on the way: each
// value a live slot, no slot named twice.
struct NameTable {
    PyObject **names;
    std::int64_t size;
};

void
name_table_free(NameTable *t)
{
    if (t->names == nullptr) {
        return;
    }
    for (std::int64_t i = 0; i < t->size; i++) {
        Py_XDECREF(t->names[i]);
    }
    PyMem_Free(t->names);
    t->names = nullptr;
}

int
name_table_build(PyObject *graph, NameTable *t)
{
    t->names = nullptr;
    t->size = 0;
    PyObject *map = node_map_ref(graph);
    if (map == nullptr) {
        return -1;
    }
    const GraphStore *s = graph_store(graph);
    t->size = slot_count(s);
    t->names = static_cast<PyObject **>(
        PyMem_Calloc(t->size != 0 ? static_cast<std::size_t>(t->size) : 1, sizeof(PyObject *)));
    if (t->names == nullptr) {
        Py_DECREF(map);
        PyErr_NoMemory();
        return -1;
    }
    bool failed = false;
    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t slot = checked_slot(s, value);
        if (slot < 0) {
            failed = true;
            break;
        }
        if (t->names[slot] != nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: two names map to slot %lld",
                         static_cast<long long>(slot));
            failed = true;
            break;
        }
        t->names[slot] = Py_NewRef(key);
    }
    Py_END_CRITICAL_SECTION();
    Py_DECREF(map);
    if (failed) {
        name_table_free(t);
        return -1;
    }
    return 0;
}

// The name remembered for `slot` (see neighbors_impl()) as a new
// reference, or null, with no exception, when none is or the map no longer
// gives it that slot: the map is a dict that anyone holding it can edit in
// place, so the remembered name is looked up again.  That runs the name's
// __hash__ and __eq__; whatever they raise is dropped, and the caller scans.
PyObject *
remembered_name(PyObject *graph, std::int64_t slot)
{
    const GraphCore *c = graph_core(graph);
    PyObject *map = as_graph(graph)->node_map;
    if (c->slot_names == nullptr || map == Py_None || c->slot_names_map != map
        || c->slot_names_map_size != PyDict_GET_SIZE(map) || slot < 0
        || slot >= c->slot_names_size || c->slot_names[slot] == nullptr) {
        return nullptr;
    }
    PyObject *name = Py_NewRef(c->slot_names[slot]);
    Py_INCREF(map);
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(map, name, &value);
    bool same = found > 0 && PyLong_CheckExact(value) && PyLong_AsLongLong(value) == slot;
    PyErr_Clear();
    Py_XDECREF(value);
    Py_DECREF(map);
    if (!same) {
        Py_CLEAR(name);
    }
    return name;
}

// Remembers every slot's name as successors() and predecessors() do, when
// nothing changes the graph while the names are found.  Never fails: a map
// that cannot be read whole is left to the scan of scan_name_of_slot().
void
remember_names(PyObject *graph)
{
    DiGraphObject *g = as_graph(graph);
    GraphCore *c = graph_core(graph);
    std::uint64_t version = g->version;
    PyObject *map = g->node_map;
    NameTable table;
    if (name_table_build(graph, &table) < 0) {
        PyErr_Clear();
        return;
    }
    if (g->version != version || g->node_map != map) {
        name_table_free(&table);
        return;
    }
    NameTable stale = {c->slot_names, c->slot_names_size};
    c->slot_names = table.names;
    c->slot_names_size = table.size;
    c->slot_names_map = map;
    c->slot_names_map_size = PyDict_GET_SIZE(map);
    // The old names go last: their finalizers may run code.
    name_table_free(&stale);
}

// The name whose node map entry holds `slot`, as scan_name_of_slot() finds
// it; the first call remembers every slot's name, so that views read their
// names without a scan while the graph only grows.
PyObject *
name_of_slot(PyObject *graph, std::int64_t slot)
{
    PyObject *name = remembered_name(graph, slot);
    if (name != nullptr) {
        return name;
    }
    remember_names(graph);
    name = remembered_name(graph, slot);
    return name != nullptr ? name : scan_name_of_slot(graph, slot);
}

// Converts an edge weight.  Objects that are no real numbers at all get a
// message that names the weight; errors raised by a number's own
// conversion pass through.
int
convert_weight(PyObject *obj, double *weight)
{
    if (PyFloat_CheckExact(obj)) {
        *weight = PyFloat_AS_DOUBLE(obj);
        return 0;
    }
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (!PyFloat_Check(obj)
        && (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr))) {
        PyErr_Format(PyExc_TypeError, "edge weight must be a real number, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    double w = PyFloat_AsDouble(obj);
    if (w == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    *weight = w;
    return 0;
}

PyObject *
new_node_view(PyObject *graph, std::int64_t slot)
{
    ModuleState *st = state_of_graph(graph);
    if (st == nullptr) {
        return nullptr;
    }
    DiNodeObject *view = PyObject_GC_New(DiNodeObject, st->node_type);
    if (view == nullptr) {
        return nullptr;
    }
    view->graph = Py_NewRef(graph);
    view->slot = slot;
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject *>(view);
}

PyObject *
new_edge_view(PyObject *graph, std::int64_t src, std::int64_t dst)
{
    ModuleState *st = state_of_graph(graph);
    if (st == nullptr) {
        return nullptr;
    }
    DiEdgeObject *view = PyObject_GC_New(DiEdgeObject, st->edge_type);
    if (view == nullptr) {
        return nullptr;
    }
    view->graph = Py_NewRef(graph);
    view->src = src;
    view->dst = dst;
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject *>(view);
}

// ---------------------------------------------------------------------------
// DiGraph
// ---------------------------------------------------------------------------

// Takes back a node that insert_node() has just added for `name`, after
// the rest of the change failed; the pending exception is kept.  Removing
// the name runs its __eq__ again: if that fails, or the entry no longer
// holds `slot`, the node stays, which leaves the graph consistent too.
void
undo_insert(PyObject *graph, PyObject *map, PyObject *name, std::int64_t slot)
{
    GraphStore *s = graph_store(graph);
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(map, name, &value);
    if (found > 0 && PyLong_CheckExact(value) && PyLong_AsLongLong(value) == slot
        && live_node(s, slot) != nullptr && node_at(s, slot)->data.in_edges == nullptr
        && node_at(s, slot)->data.out_edges == nullptr && PyDict_DelItem(map, name) == 0) {
        store_remove_node(s, slot);
        as_graph(graph)->version++;
    }
    Py_XDECREF(value);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// The last step of every edge addition, between two live nodes, with no
// Python code to run: the edge goes in, or an existing one gets the new
// weight and keeps its place.  0, or -1 with MemoryError.
int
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

// add_edge for names; the shared core of add_edge, add_edges_from and
// add_edges_from_arrays.  On success the edge's slots go to ends[0] and
// ends[1] when ends is given; they hold until Python code runs again.
int
add_edge_by_name(PyObject *graph, PyObject *u, PyObject *v, double weight,
                 std::int64_t *ends = nullptr)
{
    DiGraphObject *g = as_graph(graph);
    GraphStore *s = store_of(g->core);
    PyObject *map = nullptr;
    std::int64_t src = -1;
    std::int64_t dst = -1;
    std::uint64_t version;
    bool added_u = false;
    int found_u;
    int found_v;
    Change change;

    if (change_begin(graph, &change) < 0) {
        return -1;
    }
    // With a record in hand, a new edge between known nodes cannot fail
    // halfway.
    if (!store_reserve_edge(s)) {
        PyErr_NoMemory();
        goto error;
    }
    map = node_map_ref(graph);
    if (map == nullptr) {
        goto error;
    }
    // Both names are looked up before either is added, so that a name that
    // cannot be hashed or compared leaves the graph as it was.
    version = g->version;
    found_u = lookup_slot(graph, map, u, &src);
    if (found_u < 0) {
        goto error;
    }
    // In a large graph each record touched below is a cache miss; start
    // loading them while the other name is looked up.  (A prefetch is only
    // a hint: it reads nothing and cannot fault.)
    if (found_u > 0) {
        __builtin_prefetch(s->nodes.begin + src);
    }
    found_v = lookup_slot(graph, map, v, &dst);
    if (found_v < 0) {
        goto error;
    }
    // An absent name can go straight in while nothing has changed the graph
    // since the lookups.  Otherwise, and in particular when u has just been
    // added and v may equal it, v is looked up again.
    if (found_u == 0) {
        src = g->version == version ? insert_node(graph, map, u, &added_u)
                                    : resolve_or_add(graph, map, u, &added_u);
        if (src < 0) {
            goto error;
        }
    }
    if (found_v == 0) {
        dst = g->version == version ? insert_node(graph, map, v)
                                    : resolve_or_add(graph, map, v);
        if (dst < 0) {
            goto error;
        }
    }
    __builtin_prefetch(s->nodes.begin + dst);
    __builtin_prefetch(s->index + (edge_hash(src, dst) & s->index_mask));
    if (live_node(s, src) == nullptr || live_node(s, dst) == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "DiGraph changed while an edge was being added to it");
        goto error;
    }
    if (add_edge_by_slots(graph, src, dst, weight) < 0) {
        goto error;
    }
    Py_DECREF(map);
    change_end(&change);
    if (ends != nullptr) {
        ends[0] = src;
        ends[1] = dst;
    }
    return 0;

error:
    if (added_u) {
        undo_insert(graph, map, u, src);
    }
    Py_XDECREF(map);
    change_end(&change);
    return -1;
}

// Strong references to the parts of one add_edges_from item; *w is null for
// a pair.  Tuples and lists are read directly; any other iterable is
// iterated for at most four items, so an endless one is no trouble.  Text
// and dicts are refused: a str of two characters is far more likely a
// mistake than an edge.
int
unpack_edge(PyObject *item, PyObject **u, PyObject **v, PyObject **w)
{
    Py_ssize_t n = -1;
    PyObject *parts[4] = {nullptr, nullptr, nullptr, nullptr};
    PyObject *it = nullptr;
    *u = *v = *w = nullptr;
    if (PyTuple_Check(item)) {
        n = PyTuple_GET_SIZE(item);
        if (n == 2 || n == 3) {
            *u = Py_NewRef(PyTuple_GET_ITEM(item, 0));
            *v = Py_NewRef(PyTuple_GET_ITEM(item, 1));
            *w = n == 3 ? Py_NewRef(PyTuple_GET_ITEM(item, 2)) : nullptr;
        }
    }
    else if (PyList_Check(item)) {
        Py_BEGIN_CRITICAL_SECTION(item);
        n = PyList_GET_SIZE(item);
        if (n == 2 || n == 3) {
            *u = Py_NewRef(PyList_GET_ITEM(item, 0));
            *v = Py_NewRef(PyList_GET_ITEM(item, 1));
            *w = n == 3 ? Py_NewRef(PyList_GET_ITEM(item, 2)) : nullptr;
        }
        Py_END_CRITICAL_SECTION();
    }
    else if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item)
             || PyDict_Check(item) || (it = PyObject_GetIter(item)) == nullptr) {
        if (it == nullptr && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) {
            return -1;
        }
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "add_edges_from() expects (u, v) or (u, v, weight) tuples, not %.200s",
                     Py_TYPE(item)->tp_name);
        return -1;
    }
    else {
        int got = 1;
        for (n = 0; n < 4 && (got = PyIter_NextItem(it, &parts[n])) > 0; n++) {
        }
        Py_DECREF(it);
        if (got < 0) {
            for (PyObject *part : parts) {
                Py_XDECREF(part);
            }
            return -1;
        }
        if (n == 2 || n == 3) {
            *u = parts[0];
            *v = parts[1];
            *w = parts[2];
        }
        else {
            for (PyObject *part : parts) {
                Py_XDECREF(part);
            }
            // A longer row has been read only as far as its fourth item; its
            // length is worth naming when it has one.
            if (n == 4) {
                n = PyObject_Size(item);
                if (n < 4) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_ValueError,
                                    "add_edges_from() expects (u, v) or (u, v, weight) tuples, "
                                    "got one of more than 3 items");
                    return -1;
                }
            }
        }
    }
    if (*u == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "add_edges_from() expects (u, v) or (u, v, weight) tuples, "
                     "got one of length %zd", n);
        return -1;
    }
    return 0;
}

PyObject *
add_node_impl(PyObject *self, PyObject *name)
{
    Change change;
    if (change_begin(self, &change) < 0) {
        return nullptr;
    }
    std::int64_t slot = -1;
    PyObject *map = node_map_ref(self);
    if (map != nullptr) {
        slot = resolve_or_add(self, map, name);
        Py_DECREF(map);
    }
    change_end(&change);
    if (slot < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *
add_edge_impl(PyObject *self, PyObject *u, PyObject *v, PyObject *weight_obj)
{
    double weight = 1.0;
    if (weight_obj != nullptr && convert_weight(weight_obj, &weight) < 0) {
        return nullptr;
    }
    if (add_edge_by_name(self, u, v, weight) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Within one bulk call (add_edges_from, add_edges_from_arrays), the slot of
// each int name met so far, so that a name is looked up in the node map
// once.  Open addressing
// with linear probing; a slot of -1 marks a free entry.  Running out of
// memory only means less is remembered.
struct IntSlots {
    struct Entry {
        std::int64_t key;
        std::int64_t slot;
    };
    Entry *entries;
    std::size_t mask;
    std::size_t used;

    static std::size_t hash(std::int64_t key)
    {
        std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    const Entry *probe(std::int64_t key) const
    {
        std::size_t i = hash(key) & mask;
        while (entries[i].slot >= 0 && entries[i].key != key) {
            i = (i + 1) & mask;
        }
        return &entries[i];
    }

    // The slot of `key`, or -1.
    std::int64_t find(std::int64_t key) const
    {
        return entries == nullptr ? -1 : probe(key)->slot;
    }

    void prefetch(std::int64_t key) const
    {
        if (entries != nullptr) {
            __builtin_prefetch(&entries[hash(key) & mask]);
        }
    }

    bool resize(std::size_t count)
    {
        Entry *fresh = static_cast<Entry *>(PyMem_Malloc(count * sizeof(Entry)));
        if (fresh == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < count; i++) {
            fresh[i].slot = -1;
        }
        Entry *old = entries;
        std::size_t old_count = old == nullptr ? 0 : mask + 1;
        entries = fresh;
        mask = count - 1;
        for (std::size_t i = 0; i < old_count; i++) {
            if (old[i].slot >= 0) {
                *const_cast<Entry *>(probe(old[i].key)) = old[i];
            }
        }
        PyMem_Free(old);
        return true;
    }

    void put(std::int64_t key, std::int64_t slot)
    {
        if (entries == nullptr || 2 * (used + 1) > mask + 1) {
            std::size_t count = entries == nullptr ? 1024 : 2 * (mask + 1);
            if (count > PY_SSIZE_T_MAX / sizeof(Entry) || !resize(count)) {
                return;
            }
        }
        Entry *e = const_cast<Entry *>(probe(key));
        if (e->slot < 0) {
            used++;
        }
        *e = {key, slot};
    }

    void clear()
    {
        for (std::size_t i = 0; entries != nullptr && i <= mask; i++) {
            entries[i].slot = -1;
        }
        used = 0;
    }

    void release()
    {
        PyMem_Free(entries);
        entries = nullptr;
    }
};


// add_edge_by_name() for a row whose one end is the remembered live node
// `known` (the source when known_is_src) and whose other end is `name`, not
// remembered: only that name is looked up, and added when absent.  On
// success ends[] holds the edge's slots.
int
add_edge_one_known(PyObject *graph, std::int64_t known, bool known_is_src, PyObject *name,
                   double weight, std::int64_t ends[2])
{
    DiGraphObject *g = as_graph(graph);
    GraphStore *s = store_of(g->core);
    PyObject *map = nullptr;
    std::int64_t other = -1;
    bool created = false;
    Change change;

    if (change_begin(graph, &change) < 0) {
        return -1;
    }
    if (!store_reserve_edge(s)) {
        PyErr_NoMemory();
        goto error;
    }
    map = node_map_ref(graph);
    if (map == nullptr) {
        goto error;
    }
    other = resolve_or_add(graph, map, name, &created);
    if (other < 0) {
        goto error;
    }
    ends[known_is_src ? 0 : 1] = known;
    ends[known_is_src ? 1 : 0] = other;
    if (live_node(s, ends[0]) == nullptr || live_node(s, ends[1]) == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "DiGraph changed while an edge was being added to it");
        goto error;
    }
    if (add_edge_by_slots(graph, ends[0], ends[1], weight) < 0) {
        goto error;
    }
    Py_DECREF(map);
    change_end(&change);
    return 0;

error:
    if (created) {
        undo_insert(graph, map, name, other);
    }
    Py_XDECREF(map);
    change_end(&change);
    return -1;
}

// The int names a bulk call has met, and the name epoch their slots hold
// for: whatever may make a remembered slot wrong (a removed node, a
// replaced node map) starts a new epoch, which forgets them all.
struct KnownInts {
    IntSlots slots;
    std::uint64_t epoch;
};

// Adds the edge between the int names a and b as add_edge_by_name() adds
// it for the ints themselves.  u and v are those ints as objects, or null
// to make them when needed.  With both names remembered no Python code
// runs at all.
int
add_int_edge(PyObject *graph, KnownInts *known, std::int64_t a, std::int64_t b, double weight,
             PyObject *u, PyObject *v)
{
    GraphStore *s = graph_store(graph);
    if (s->name_epoch != known->epoch) {
        known->slots.clear();
        known->epoch = s->name_epoch;
    }
    std::int64_t src = known->slots.find(a);
    std::int64_t dst = known->slots.find(b);
    bool src_live = src >= 0 && live_node(s, src) != nullptr;
    bool dst_live = dst >= 0 && live_node(s, dst) != nullptr;
    if (src_live && dst_live) {
        Change change;
        if (change_begin(graph, &change) < 0) {
            return -1;
        }
        int rc = add_edge_by_slots(graph, src, dst, weight);
        change_end(&change);
        return rc;
    }
    PyObject *own_u = nullptr;
    PyObject *own_v = nullptr;
    std::int64_t ends[2];
    int rc = -1;
    if (!src_live && u == nullptr && (u = own_u = PyLong_FromLongLong(a)) == nullptr) {
        goto done;
    }
    if (!dst_live && v == nullptr && (v = own_v = PyLong_FromLongLong(b)) == nullptr) {
        goto done;
    }
    if (src_live && dst < 0) {
        rc = add_edge_one_known(graph, src, true, v, weight, ends);
    }
    else if (dst_live && src < 0) {
        rc = add_edge_one_known(graph, dst, false, u, weight, ends);
    }
    else if ((u != nullptr || (u = own_u = PyLong_FromLongLong(a)) != nullptr)
             && (v != nullptr || (v = own_v = PyLong_FromLongLong(b)) != nullptr)) {
        rc = add_edge_by_name(graph, u, v, weight, ends);
    }
    if (rc < 0) {
        goto done;
    }
    // The slots are the edge's, but after a new epoch the names may mean
    // other nodes in the map as it is now.
    if (s->name_epoch != known->epoch) {
        known->slots.clear();
        known->epoch = s->name_epoch;
    }
    else {
        known->slots.put(a, ends[0]);
        known->slots.put(b, ends[1]);
    }

done:
    Py_XDECREF(own_v);
    Py_XDECREF(own_u);
    return rc;
}

// Starts the loads of the rows ahead of a bulk call, whose names are ints:
// in a large graph each row's records are cache misses, and these loads
// need each other in turn: the remembered slots of a row's names, then the
// node vector's elements and the index entry, then the node records.  Row
// k + 3d is read, row k + 2d's slots are looked up, row k + d's records
// loaded.  (A prefetch is only a hint; the one load made, of a node vector
// element, is bounds-checked, and what it finds is not trusted.)
class Lookahead {
public:
    static constexpr Py_ssize_t distance = 8;

    // Before row k; fetch(j, &a, &b) reads row j's names, false when row
    // j is not there or not two ints.
    template <typename Fetch>
    void before_row(Py_ssize_t k, const GraphStore *s, const KnownInts &known, Fetch fetch)
    {
        Row &far = rows_[(k + 3 * distance) % size];
        far.named = fetch(k + 3 * distance, &far.a, &far.b);
        far.src = far.dst = -1;
        if (far.named) {
            known.slots.prefetch(far.a);
            known.slots.prefetch(far.b);
        }
        Row &mid = rows_[(k + 2 * distance) % size];
        std::int64_t slots = slot_count(s);
        if (mid.named) {
            mid.src = known.slots.find(mid.a);
            mid.dst = known.slots.find(mid.b);
            if (mid.src >= 0 && mid.dst >= 0 && mid.src < slots && mid.dst < slots) {
                __builtin_prefetch(s->nodes.begin + mid.src);
                __builtin_prefetch(s->nodes.begin + mid.dst);
                __builtin_prefetch(s->index + (edge_hash(mid.src, mid.dst) & s->index_mask));
            }
        }
        const Row &near = rows_[(k + distance) % size];
        if (near.src >= 0 && near.dst >= 0 && near.src < slots && near.dst < slots) {
            __builtin_prefetch(s->nodes.begin[near.src], 1);
            __builtin_prefetch(s->nodes.begin[near.dst], 1);
        }
    }

private:
    struct Row {
        std::int64_t a;
        std::int64_t b;
        std::int64_t src;   // -1 until looked up, or when not remembered
        std::int64_t dst;
        bool named;
    };
    static constexpr Py_ssize_t size = 4 * distance;
    Row rows_[size] = {};
};

// The two ints of item i of a list of rows, for Lookahead: false
// unless the item is a tuple that starts with two exact ints in the int64
// range.  Reads the list inside its critical section and runs no Python
// code.
bool
peek_int_row(PyObject *list, Py_ssize_t i, std::int64_t *a, std::int64_t *b)
{
    bool ok = false;
    Py_BEGIN_CRITICAL_SECTION(list);
    if (i < PyList_GET_SIZE(list)) {
        PyObject *item = PyList_GET_ITEM(list, i);
        if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) >= 2) {
            PyObject *u = PyTuple_GET_ITEM(item, 0);
            PyObject *v = PyTuple_GET_ITEM(item, 1);
            int overflow_u = 1;
            int overflow_v = 1;
            if (PyLong_CheckExact(u) && PyLong_CheckExact(v)) {
                *a = PyLong_AsLongLongAndOverflow(u, &overflow_u);
                *b = PyLong_AsLongLongAndOverflow(v, &overflow_v);
            }
            ok = overflow_u == 0 && overflow_v == 0;
        }
    }
    Py_END_CRITICAL_SECTION();
    return ok;
}

// The exact str names a bulk call has met, remembered by object as the int
// names are by value.  A str's hash and equality are the interpreter's own
// and cannot change, so the object names the node its lookup found for as
// long as the name epoch lasts; the call holds every object it remembers,
// so that no other object can take its address meanwhile.  A call whose
// names are mostly new objects (one per row, say) stops remembering them.
struct KnownStrs {
    KnownInts known;
    PyObject *held;         // list of the remembered objects, or null
    std::int64_t hits;
    std::int64_t misses;
    bool off;
};

std::int64_t
str_key(PyObject *name)
{
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(name));
}

// add_int_edge() for a row of two exact str names, keyed by the objects'
// addresses.
int
add_str_edge(PyObject *graph, KnownStrs *strs, PyObject *u, PyObject *v, double weight)
{
    if (strs->off) {
        return add_edge_by_name(graph, u, v, weight);
    }
    PyObject *names[2] = {u, v};
    for (PyObject *name : names) {
        if (strs->known.slots.find(str_key(name)) >= 0) {
            strs->hits++;
            continue;
        }
        strs->misses++;
        if (strs->held == nullptr && (strs->held = PyList_New(0)) == nullptr) {
            return -1;
        }
        if (PyList_Append(strs->held, name) < 0) {
            return -1;
        }
    }
    if (strs->misses > 2 * strs->hits + 4096) {
        strs->known.slots.release();
        strs->off = true;
        return add_edge_by_name(graph, u, v, weight);
    }
    return add_int_edge(graph, &strs->known, str_key(u), str_key(v), weight, u, v);
}

// Rows of two exact ints in the int64 range go through add_int_edge(), and
// rows of two exact strs through add_str_edge(), so that each name is looked
// up in the node map once per call.
PyObject *
add_edges_from_impl(PyObject *self, PyObject *edges)
{
    PyObject *it = nullptr;
    PyObject *item = nullptr;
    PyObject *u = nullptr;
    PyObject *v = nullptr;
    PyObject *w = nullptr;
    KnownInts known = {{nullptr, 0, 0}, graph_store(self)->name_epoch};
    KnownStrs strs = {{{nullptr, 0, 0}, graph_store(self)->name_epoch}, nullptr, 0, 0, false};
    const bool is_list = PyList_CheckExact(edges);
    Lookahead ahead;
    double weight;
    std::int64_t a;
    std::int64_t b;
    int rc;

    it = PyObject_GetIter(edges);
    if (it == nullptr) {
        goto error;
    }
    for (Py_ssize_t row = 0; (item = PyIter_Next(it)) != nullptr; row++) {
        // A list's rows ahead are read for Lookahead as the arrays
        // path reads its own; they are taken for real from the iterator,
        // one at a time, so code run meanwhile sees the usual order.
        if (is_list) {
            ahead.before_row(row, graph_store(self), known,
                             [edges](Py_ssize_t j, std::int64_t *x, std::int64_t *y) {
                                 return peek_int_row(edges, j, x, y);
                             });
        }
        if (unpack_edge(item, &u, &v, &w) < 0) {
            goto error;
        }
        Py_CLEAR(item);
        weight = 1.0;
        if (w != nullptr && convert_weight(w, &weight) < 0) {
            goto error;
        }
        if (PyLong_CheckExact(u) && PyLong_CheckExact(v) && PyLong_AsInt64(u, &a) == 0
            && PyLong_AsInt64(v, &b) == 0) {
            rc = add_int_edge(self, &known, a, b, weight, u, v);
        }
        else if (PyUnicode_CheckExact(u) && PyUnicode_CheckExact(v)) {
            rc = add_str_edge(self, &strs, u, v, weight);
        }
        else {
            PyErr_Clear();      // an int beyond int64 is an ordinary name
            rc = add_edge_by_name(self, u, v, weight);
        }
        if (rc < 0) {
            goto error;
        }
        Py_CLEAR(u);
        Py_CLEAR(v);
        Py_CLEAR(w);
    }
    if (PyErr_Occurred()) {
        goto error;
    }
    known.slots.release();
    strs.known.slots.release();
    Py_XDECREF(strs.held);
    Py_DECREF(it);
    Py_RETURN_NONE;

error:
    known.slots.release();
    strs.known.slots.release();
    Py_XDECREF(strs.held);
    Py_XDECREF(w);
    Py_XDECREF(v);
    Py_XDECREF(u);
    Py_XDECREF(item);
    Py_XDECREF(it);
    return nullptr;
}

// --- edges from arrays ---------------------------------------------------------------

// One argument of add_edges_from_arrays: a 1-D buffer of int32, int64 or
// (weights only) float64 items, read element by element through its
// stride, so that a column of a 2-D array works too.
struct Column {
    Py_buffer view;
    bool held;
    bool is_float;
    const char *name;

    std::int64_t int_at(Py_ssize_t i) const
    {
        const char *p = static_cast<const char *>(view.buf) + i * view.strides[0];
        if (view.itemsize == 4) {
            std::int32_t x;
            std::memcpy(&x, p, sizeof x);
            return x;
        }
        std::int64_t x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }

    double double_at(Py_ssize_t i) const
    {
        if (!is_float) {
            return static_cast<double>(int_at(i));
        }
        double x;
        std::memcpy(&x, static_cast<const char *>(view.buf) + i * view.strides[0], sizeof x);
        return x;
    }
};

// The item kind a struct-module format names: 'i' for a signed int of the
// buffer's item size, 'd' for a double, 0 for anything else (big-endian
// items included; the module is built for little-endian machines).
char
format_kind(const char *format, Py_ssize_t itemsize)
{
    if (format == nullptr) {
        return 0;
    }
    if (*format == '@' || *format == '=' || *format == '<') {
        format++;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return 0;
    }
    if (std::strchr("ilqn", format[0]) != nullptr && (itemsize == 4 || itemsize == 8)) {
        return 'i';
    }
    if (format[0] == 'd' && itemsize == 8) {
        return 'd';
    }
    return 0;
}

int
column_open(Column *c, PyObject *obj, const char *name, bool weights)
{
    c->held = false;
    c->name = name;
    const char *wanted = weights ? "float64, int32 or int64" : "int32 or int64";
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "add_edges_from_arrays() argument '%s' must be a buffer of %s items "
                     "(a NumPy array, an array.array, a memoryview), not %.200s",
                     name, wanted, Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (PyObject_GetBuffer(obj, &c->view, PyBUF_RECORDS_RO) < 0) {
        return -1;
    }
    c->held = true;
    if (c->view.ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "add_edges_from_arrays() argument '%s' must be 1-D, not %d-D", name,
                     c->view.ndim);
        return -1;
    }
    char kind = format_kind(c->view.format, c->view.itemsize);
    if (kind == 0 || (kind == 'd' && !weights)) {
        PyErr_Format(PyExc_TypeError,
                     "add_edges_from_arrays() argument '%s' must hold %s items, "
                     "not format '%s' (%zd bytes each)",
                     name, wanted, c->view.format != nullptr ? c->view.format : "B",
                     c->view.itemsize);
        return -1;
    }
    c->is_float = kind == 'd';
    return 0;
}

void
column_close(Column *c)
{
    if (c->held) {
        PyBuffer_Release(&c->view);
    }
    c->held = false;
}

// Each row goes in through add_int_edge(), as add_edges_from() adds a row
// of two ints.
PyObject *
add_edges_from_arrays_impl(PyObject *self, PyObject *sources, PyObject *targets,
                           PyObject *weights)
{
    GraphStore *s = graph_store(self);
    Column cols[3];
    int open = 0;
    Py_ssize_t rows;
    KnownInts known = {{nullptr, 0, 0}, s->name_epoch};
    Lookahead ahead;
    PyObject *r = nullptr;

    PyObject *objs[3] = {sources, targets, weights};
    const char *names[3] = {"sources", "targets", "weights"};
    for (; open < 3; open++) {
        if (open == 2 && weights == Py_None) {
            break;
        }
        if (column_open(&cols[open], objs[open], names[open], open == 2) < 0) {
            open++;
            goto done;
        }
    }
    rows = cols[0].view.shape[0];
    for (int i = 1; i < open; i++) {
        if (cols[i].view.shape[0] != rows) {
            PyErr_Format(PyExc_ValueError,
                         "add_edges_from_arrays() needs arrays of one length: sources has "
                         "%zd items, %s %zd", rows, names[i], cols[i].view.shape[0]);
            goto done;
        }
    }

    for (Py_ssize_t k = 0; k < rows; k++) {
        ahead.before_row(k, s, known, [&cols, rows](Py_ssize_t j, std::int64_t *x, std::int64_t *y) {
            if (j >= rows) {
                return false;
            }
            *x = cols[0].int_at(j);
            *y = cols[1].int_at(j);
            return true;
        });
        double weight = open == 3 ? cols[2].double_at(k) : 1.0;
        if (add_int_edge(self, &known, cols[0].int_at(k), cols[1].int_at(k), weight, nullptr,
                         nullptr) < 0) {
            goto done;
        }
    }
    r = Py_NewRef(Py_None);

done:
    known.slots.release();
    while (open > 0) {
        column_close(&cols[--open]);
    }
    return r;
}

PyObject *
remove_node_impl(PyObject *self, PyObject *name)
{
    PyObject *map = nullptr;
    PyObject *value = nullptr;
    std::int64_t slot;
    int found;
    Change change;

    // A removed node's name goes with it, so the remembered names go first
    // (before anything is read: their finalizers may run code).
    forget_slot_names(graph_core(self));
    if (change_begin(self, &change) < 0) {
        return nullptr;
    }
    map = node_map_ref(self);
    if (map == nullptr) {
        goto error;
    }
    // Check the entry before taking it out, so that a damaged map is
    // reported without being changed.
    found = lookup_slot(self, map, name, &slot);
    if (found < 0) {
        goto error;
    }
    if (found == 0) {
        set_missing_node(name);
        goto error;
    }
    found = PyDict_Pop(map, name, &value);
    if (found < 0) {
        goto error;
    }
    if (found == 0) {
        // Code run by the pop took the name out first.
        set_missing_node(name);
        goto error;
    }
    // The popped value is normally the slot checked above, but the pop can
    // run code too; what it removed from the map is what goes.
    slot = checked_slot(graph_store(self), value);
    if (slot < 0) {
        goto error;
    }
    store_remove_node(graph_store(self), slot);
    as_graph(self)->version++;
    Py_DECREF(value);
    Py_DECREF(map);
    change_end(&change);
    Py_RETURN_NONE;

error:
    Py_XDECREF(value);
    Py_XDECREF(map);
    change_end(&change);
    return nullptr;
}

// Shared by remove_edge and edge(): the edge u -> v, or null with KeyError
// when there is none (or another exception).  Runs no Python code after
// checking the edge, so the record stays valid for the caller.
EdgeData *
find_edge_by_name(PyObject *self, PyObject *u, PyObject *v, std::int64_t *src, std::int64_t *dst)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return nullptr;
    }
    int found = lookup_edge_ends(self, map, u, v, src, dst);
    Py_DECREF(map);
    if (found < 0) {
        return nullptr;
    }
    EdgeData *e = found > 0 ? edge_between(graph_store(self), *src, *dst) : nullptr;
    if (e == nullptr) {
        set_missing_edge(u, v);
    }
    return e;
}

PyObject *
remove_edge_impl(PyObject *self, PyObject *u, PyObject *v)
{
    std::int64_t src;
    std::int64_t dst;
    Change change;
    if (change_begin(self, &change) < 0) {
        return nullptr;
    }
    EdgeData *e = find_edge_by_name(self, u, v, &src, &dst);
    if (e != nullptr) {
        store_remove_edge(graph_store(self), e);
        as_graph(self)->version++;
    }
    change_end(&change);
    if (e == nullptr) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

int
has_node_impl(PyObject *self, PyObject *name)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return -1;
    }
    std::int64_t slot;
    int found = lookup_slot(self, map, name, &slot);
    Py_DECREF(map);
    return found;
}

PyObject *
has_edge_impl(PyObject *self, PyObject *u, PyObject *v)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return nullptr;
    }
    // Set only when both ends are found; initialised so that the optimiser
    // can see they are never read otherwise.
    std::int64_t src = -1;
    std::int64_t dst = -1;
    int found = lookup_edge_ends(self, map, u, v, &src, &dst);
    Py_DECREF(map);
    if (found < 0) {
        return nullptr;
    }
    return PyBool_FromLong(found > 0 && edge_between(graph_store(self), src, dst) != nullptr);
}

PyObject *
node_impl(PyObject *self, PyObject *name)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return nullptr;
    }
    // Set only when the name is found; initialised so that the optimiser
    // can see it is never read otherwise.
    std::int64_t slot = -1;
    int found = lookup_slot(self, map, name, &slot);
    Py_DECREF(map);
    if (found < 0) {
        return nullptr;
    }
    if (found == 0 || live_node(graph_store(self), slot) == nullptr) {
        set_missing_node(name);
        return nullptr;
    }
    return new_node_view(self, slot);
}

PyObject *
edge_impl(PyObject *self, PyObject *u, PyObject *v)
{
    std::int64_t src;
    std::int64_t dst;
    if (find_edge_by_name(self, u, v, &src, &dst) == nullptr) {
        return nullptr;
    }
    return new_edge_view(self, src, dst);
}

PyObject *
nodes_impl(PyObject *self)
{
    NameTable table;
    if (name_table_build(self, &table) < 0) {
        return nullptr;
    }
    PyObject *list = PyList_New(0);
    if (list == nullptr) {
        goto error;
    }
    for (std::int64_t slot = 0; slot < table.size; slot++) {
        if (table.names[slot] != nullptr && PyList_Append(list, table.names[slot]) < 0) {
            goto error;
        }
    }
    name_table_free(&table);
    return list;

error:
    Py_XDECREF(list);
    name_table_free(&table);
    return nullptr;
}

// The out lists hold each node's newest edge first; the list gives them
// oldest first by filling each source's stretch of it from the back.
PyObject *
edges_impl(PyObject *self)
{
    const GraphStore *s = graph_store(self);
    NameTable table;
    PyObject *list = nullptr;
    PyObject *weight = nullptr;
    PyObject *entry;
    Py_ssize_t count = 0;
    Py_ssize_t size;

    if (name_table_build(self, &table) < 0) {
        return nullptr;
    }
    size = static_cast<Py_ssize_t>(s->data.num_edges);
    list = PyList_New(size);
    if (list == nullptr) {
        goto error;
    }
    // Nothing below runs Python code, so the records cannot change.
    for (std::int64_t slot = 0; slot < table.size; slot++) {
        NodeRecord *node = live_node(s, slot);
        if (node == nullptr) {
            continue;
        }
        Py_ssize_t degree = static_cast<Py_ssize_t>(node->data.out_degree);
        Py_ssize_t i = count + degree;
        if (degree < 0 || degree > size - count) {
            goto out_of_step;
        }
        for (EdgeData *e = node->data.out_edges; e != nullptr; e = e->next_out) {
            PyObject *u = table.names[e->src];
            PyObject *v = table.names[e->dst];
            if (u == nullptr || v == nullptr) {
                PyErr_Format(PyExc_RuntimeError,
                             "DiGraph node map is inconsistent: no name maps to slot %lld",
                             static_cast<long long>(u == nullptr ? e->src : e->dst));
                goto error;
            }
            if (i == count) {
                goto out_of_step;
            }
            weight = PyFloat_FromDouble(e->weight);
            if (weight == nullptr) {
                goto error;
            }
            entry = PyTuple_Pack(3, u, v, weight);
            Py_CLEAR(weight);
            if (entry == nullptr) {
                goto error;
            }
            PyList_SET_ITEM(list, --i, entry);
        }
        if (i != count) {
            goto out_of_step;
        }
        count += degree;
    }
    if (count != size) {
        goto out_of_step;
    }
    name_table_free(&table);
    return list;

out_of_step:
    PyErr_SetString(PyExc_SystemError, "DiGraph edge count is out of step");
error:
    Py_XDECREF(list);
    name_table_free(&table);
    return nullptr;
}

// The live node named `name`: its slot, or -1 with KeyError (as node()
// raises it) or another exception.  Runs the name's __hash__ and __eq__;
// the slot is checked afterwards, so it is good until Python code runs again.
std::int64_t
slot_of_node(PyObject *self, PyObject *name)
{
    PyObject *map = node_map_ref(self);
    if (map == nullptr) {
        return -1;
    }
    std::int64_t slot = -1;
    int found = lookup_slot(self, map, name, &slot);
    Py_DECREF(map);
    if (found < 0) {
        return -1;
    }
    if (found == 0 || live_node(graph_store(self), slot) == nullptr) {
        set_missing_node(name);
        return -1;
    }
    return slot;
}

PyObject *
degree_impl(PyObject *self, PyObject *name, bool in)
{
    std::int64_t slot = slot_of_node(self, name);
    if (slot < 0) {
        return nullptr;
    }
    const NodeData &node = node_at(graph_store(self), slot)->data;
    return PyLong_FromLongLong(in ? node.in_degree : node.out_degree);
}

// successors and predecessors the long way: the far slots are read first,
// with no Python code running; then one pass over the node map names them.
// The list and the lookup table are allocated before that pass, which runs
// inside the map's critical section and so must not run a collection.
PyObject *
neighbors_by_scan(PyObject *self, PyObject *name, bool in)
{
    const GraphStore *s = graph_store(self);
    std::int64_t *far = nullptr;
    PyObject **name_at = nullptr;
    PyObject *list = nullptr;
    PyObject *map = nullptr;
    std::int64_t count = 0;
    std::int64_t slots;
    bool failed = false;

    std::int64_t slot = slot_of_node(self, name);
    if (slot < 0) {
        return nullptr;
    }
    {
        const NodeData &node = node_at(s, slot)->data;
        count = in ? node.in_degree : node.out_degree;
        far = static_cast<std::int64_t *>(
            PyMem_Malloc(static_cast<std::size_t>(count != 0 ? count : 1) * sizeof(std::int64_t)));
        if (far == nullptr) {
            PyErr_NoMemory();
            goto error;
        }
        std::int64_t i = 0;
        for (const EdgeData *e = in ? node.in_edges : node.out_edges; e != nullptr && i < count;
             e = in ? e->next_in : e->next_out) {
            far[i++] = in ? e->src : e->dst;
        }
        if (i != count) {
            PyErr_SetString(PyExc_SystemError, "DiGraph degree is out of step with its list");
            goto error;
        }
    }
    slots = slot_count(s);
    name_at = static_cast<PyObject **>(
        PyMem_Calloc(static_cast<std::size_t>(slots != 0 ? slots : 1), sizeof(PyObject *)));
    if (name_at == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) {
        goto error;
    }
    map = node_map_ref(self);
    if (map == nullptr) {
        goto error;
    }
    // The pass names every slot it meets; the list takes the far ends'
    // names before the map can change again.
    Py_BEGIN_CRITICAL_SECTION(map);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t found = checked_slot(s, value);
        if (found < 0 || found >= slots) {
            if (found >= 0) {
                PyErr_SetString(PyExc_RuntimeError,
                                "DiGraph changed while its node map was being read");
            }
            failed = true;
            break;
        }
        name_at[found] = key;
    }
    for (std::int64_t i = 0; i < count && !failed; i++) {
        PyObject *far_name = far[i] < slots ? name_at[far[i]] : nullptr;
        if (far_name == nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: no name maps to slot %lld",
                         static_cast<long long>(far[i]));
            failed = true;
            break;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(far_name));
    }
    Py_END_CRITICAL_SECTION();
    if (failed) {
        goto error;
    }
    Py_DECREF(map);
    PyMem_Free(name_at);
    PyMem_Free(far);
    return list;

error:
    Py_XDECREF(map);
    Py_XDECREF(list);
    PyMem_Free(name_at);
    PyMem_Free(far);
    return nullptr;
}

// The names at the far ends of the out or in list of `slot`, from the
// remembered slot names: a new list, or null with no exception set when a
// far slot has no remembered name.  Runs no Python code.
PyObject *
neighbors_from_names(const GraphCore *c, std::int64_t slot, bool in, PyObject *list)
{
    const NodeData &node = node_at(&c->store, slot)->data;
    Py_ssize_t i = 0;
    for (const EdgeData *e = in ? node.in_edges : node.out_edges; e != nullptr;
         e = in ? e->next_in : e->next_out, i++) {
        std::int64_t far = in ? e->src : e->dst;
        PyObject *far_name = far < c->slot_names_size ? c->slot_names[far] : nullptr;
        if (far_name == nullptr || i >= PyList_GET_SIZE(list)) {
            return nullptr;
        }
        PyList_SET_ITEM(list, i, Py_NewRef(far_name));
    }
    return i == PyList_GET_SIZE(list) ? list : nullptr;
}

// successors and predecessors: the names at the far ends of a node's out
// list or in list, in list order.  Naming slots takes a pass over the node
// map, so the names found are remembered in the store, and later calls only
// walk the list.  Slots are never reused and a live node keeps its name, so
// the remembered names stay right while the graph grows.  They are
// forgotten when a node is removed or the map replaced, and found again
// when the map's size differs from the one they were found with, or a far
// slot has no remembered name (a node added since); the scan of
// neighbors_by_scan() settles anything else.
PyObject *
neighbors_impl(PyObject *self, PyObject *name, bool in)
{
    DiGraphObject *g = as_graph(self);
    GraphCore *c = graph_core(self);
    GraphStore *s = &c->store;
    std::int64_t slot = slot_of_node(self, name);
    if (slot < 0) {
        return nullptr;
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        PyObject *map = g->node_map;
        if (map == Py_None) {
            break;
        }
        if (attempt > 0 || c->slot_names == nullptr || c->slot_names_map != map
            || c->slot_names_map_size != PyDict_GET_SIZE(map)) {
            NameTable table;
            std::uint64_t version = g->version;
            if (name_table_build(self, &table) < 0) {
                return nullptr;
            }
            // The table's allocations may have run code that changed the
            // graph; the long way sorts that out.
            if (g->version != version || live_node(s, slot) == nullptr) {
                name_table_free(&table);
                break;
            }
            PyObject **old = c->slot_names;
            std::int64_t old_size = c->slot_names_size;
            c->slot_names = table.names;
            c->slot_names_size = table.size;
            c->slot_names_map = map;
            c->slot_names_map_size = PyDict_GET_SIZE(map);
            // The old names go once the list is made (their finalizers may
            // run code).
            NameTable stale = {old, old_size};
            std::int64_t degree = in ? node_at(s, slot)->data.in_degree
                                     : node_at(s, slot)->data.out_degree;
            PyObject *list = PyList_New(static_cast<Py_ssize_t>(degree));
            PyObject *r = list;
            if (list != nullptr && (g->version != version || live_node(s, slot) == nullptr
                                    || neighbors_from_names(c, slot, in, list) == nullptr)) {
                Py_CLEAR(list);
                r = nullptr;
            }
            name_table_free(&stale);
            if (r != nullptr || PyErr_Occurred()) {
                return r;
            }
            if (g->version != version) {
                break;
            }
            continue;
        }
        std::uint64_t version = g->version;
        std::int64_t degree = in ? node_at(s, slot)->data.in_degree
                                 : node_at(s, slot)->data.out_degree;
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(degree));
        if (list == nullptr) {
            return nullptr;
        }
        if (g->version == version && live_node(s, slot) != nullptr
            && neighbors_from_names(c, slot, in, list) != nullptr) {
            return list;
        }
        Py_DECREF(list);
        if (g->version != version) {
            break;
        }
    }
    return neighbors_by_scan(self, name, in);
}

// --- copies and pickles ------------------------------------------------------------
//
// A graph's state is a tuple
//
//     (1, names, slots, sources, targets, weights, in_sources, extra)
//
// names: a list of the node names in node map order; slots: the slot of
// each name; sources, targets, weights: the edges in out-list order (by
// source slot, each out list from its head); in_sources: for each node in
// slot order, the sources of its in list from its head.  The number arrays
// are bytes of 64-bit ints and doubles in the machine's byte order.  The
// slots are renumbered 0, 1, 2, ... in their old order, so a copy has no
// empty slots; with every list in its old order, every sum the ranking
// code makes adds the same terms in the same order.  extra is what
// object.__getstate__ gives for the instance (a subclass's attributes).

constexpr long state_format = 1;
constexpr Py_ssize_t state_size = 8;

int
set_changed_while_copied()
{
    PyErr_SetString(PyExc_RuntimeError, "DiGraph changed while it was being copied");
    return -1;
}

std::int64_t *
bytes_words(PyObject *bytes)
{
    return reinterpret_cast<std::int64_t *>(PyBytes_AS_STRING(bytes));
}

// The graph part of the state: a new 7-tuple, or null with an exception.
PyObject *
export_graph(PyObject *self)
{
    DiGraphObject *g = as_graph(self);
    const GraphStore *s = graph_store(self);
    const std::uint64_t version = g->version;
    const std::int64_t edges = s->data.num_edges;
    const std::int64_t slots = slot_count(s);
    const std::size_t edge_bytes = static_cast<std::size_t>(edges) * sizeof(std::int64_t);
    PyObject *map = nullptr;
    PyObject *names = nullptr;
    PyObject *arrays[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    std::int64_t *renumber = nullptr;
    std::int64_t *name_slots;
    Py_ssize_t count;
    bool changed = false;
    bool damaged = false;
    std::int64_t live = 0;
    std::int64_t k = 0;
    std::int64_t j = 0;
    PyObject *r;

    map = node_map_ref(self);
    if (map == nullptr) {
        goto error;
    }
    // Everything is allocated first: a collection run by an allocation may
    // change the graph, which the version check after the map pass sees.
    count = PyDict_GET_SIZE(map);
    names = PyList_New(count);
    if (names == nullptr) {
        goto error;
    }
    arrays[0] = PyBytes_FromStringAndSize(
        nullptr, count * static_cast<Py_ssize_t>(sizeof(std::int64_t)));
    for (int i = 1; i < 5 && arrays[0] != nullptr; i++) {
        arrays[i] = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(edge_bytes));
        if (arrays[i] == nullptr) {
            goto error;
        }
    }
    if (arrays[0] == nullptr) {
        goto error;
    }
    renumber = static_cast<std::int64_t *>(
        PyMem_Malloc(static_cast<std::size_t>(slots != 0 ? slots : 1) * sizeof(std::int64_t)));
    if (renumber == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    name_slots = bytes_words(arrays[0]);

    // The names and their old slots, in map order.
    Py_BEGIN_CRITICAL_SECTION(map);
    if (PyDict_GET_SIZE(map) != count) {
        changed = true;
    }
    else {
        Py_ssize_t pos = 0;
        Py_ssize_t i = 0;
        PyObject *key;
        PyObject *value;
        while (i < count && PyDict_Next(map, &pos, &key, &value)) {
            std::int64_t slot = checked_slot(s, value);
            if (slot < 0) {
                damaged = true;
                break;
            }
            PyList_SET_ITEM(names, i, Py_NewRef(key));
            name_slots[i++] = slot;
        }
    }
    Py_END_CRITICAL_SECTION();
    if (damaged) {
        goto error;
    }
    if (changed || g->version != version || slot_count(s) != slots) {
        set_changed_while_copied();
        goto error;
    }

    // No Python code runs from here on, so the records stay as they are.
    for (std::int64_t i = 0; i < slots; i++) {
        renumber[i] = s->nodes.begin[i] != nullptr ? live++ : -1;
    }
    if (live != count) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph node map is inconsistent: %zd names for %lld nodes", count,
                     static_cast<long long>(live));
        goto error;
    }
    // Each name's new slot; a slot met twice is marked by flipping its
    // renumber entry below -1.
    for (Py_ssize_t i = 0; i < count; i++) {
        std::int64_t old = name_slots[i];
        if (renumber[old] < 0) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: two names map to slot %lld",
                         static_cast<long long>(old));
            goto error;
        }
        name_slots[i] = renumber[old];
        renumber[old] = -2 - renumber[old];
    }
    for (std::int64_t i = 0; i < slots; i++) {
        if (renumber[i] < -1) {
            renumber[i] = -2 - renumber[i];
        }
    }
    {
        std::int64_t *src = bytes_words(arrays[1]);
        std::int64_t *dst = bytes_words(arrays[2]);
        double *weight = reinterpret_cast<double *>(PyBytes_AS_STRING(arrays[3]));
        std::int64_t *in_src = bytes_words(arrays[4]);
        for (std::int64_t i = 0; i < slots; i++) {
            const NodeData *node = s->nodes.begin[i];
            if (node == nullptr) {
                continue;
            }
            for (const EdgeData *e = node->out_edges; e != nullptr && k < edges; e = e->next_out, k++) {
                src[k] = renumber[i];
                dst[k] = renumber[e->dst];
                weight[k] = e->weight;
            }
            for (const EdgeData *e = node->in_edges; e != nullptr && j < edges; e = e->next_in) {
                in_src[j++] = renumber[e->src];
            }
        }
    }
    if (k != edges || j != edges) {
        PyErr_SetString(PyExc_SystemError, "DiGraph edge count is out of step");
        goto error;
    }
    PyMem_Free(renumber);
    Py_DECREF(map);
    r = Py_BuildValue("(lNNNNNN)", state_format, names, arrays[0], arrays[1], arrays[2],
                      arrays[3], arrays[4]);
    return r;

error:
    PyMem_Free(renumber);
    for (PyObject *a : arrays) {
        Py_XDECREF(a);
    }
    Py_XDECREF(names);
    Py_XDECREF(map);
    return nullptr;
}

// object.__getstate__(self): None, or the attributes of a subclass.
PyObject *
instance_state(PyObject *self)
{
    PyObject *getstate = PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                                                "__getstate__");
    if (getstate == nullptr) {
        return nullptr;
    }
    PyObject *r = PyObject_CallOneArg(getstate, self);
    Py_DECREF(getstate);
    return r;
}

// What instance_state() can give: None, a dict, or a pair (dict or None,
// dict of slots).  Splits it into *dict and *slots (each null when absent);
// -1 with TypeError for anything else.
int
split_instance_state(PyObject *extra, PyObject **dict, PyObject **slots)
{
    *dict = *slots = nullptr;
    if (PyTuple_Check(extra) && PyTuple_GET_SIZE(extra) == 2) {
        *slots = PyTuple_GET_ITEM(extra, 1);
        extra = PyTuple_GET_ITEM(extra, 0);
        if (!PyDict_Check(*slots)) {
            goto error;
        }
    }
    if (extra == Py_None) {
        return 0;
    }
    if (!PyDict_Check(extra)) {
        goto error;
    }
    *dict = extra;
    return 0;

error:
    PyErr_SetString(PyExc_TypeError,
                    "DiGraph state: the instance state must be None, a dict or a pair of dicts");
    return -1;
}

// Puts back what instance_state() gave, as pickle does: the dict updates
// the instance's __dict__, the slots are set as attributes.
int
restore_instance_state(PyObject *self, PyObject *extra)
{
    PyObject *slots;
    if (split_instance_state(extra, &extra, &slots) < 0) {
        return -1;
    }
    if (extra != nullptr && PyDict_GET_SIZE(extra) != 0) {
        PyObject *dict = PyObject_GetAttrString(self, "__dict__");
        if (dict == nullptr) {
            return -1;
        }
        int rc = PyDict_Check(dict) ? PyDict_Update(dict, extra) : -1;
        if (rc < 0 && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "DiGraph state: __dict__ is not a dict");
        }
        Py_DECREF(dict);
        if (rc < 0) {
            return -1;
        }
    }
    if (slots != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key;
        PyObject *value;
        // The pairs are taken one at a time: setting an attribute may run
        // code that changes the dict.
        PyObject *items = PyDict_Items(slots);
        if (items == nullptr) {
            return -1;
        }
        for (pos = 0; pos < PyList_GET_SIZE(items); pos++) {
            PyObject *pair = PyList_GET_ITEM(items, pos);
            key = PyTuple_GET_ITEM(pair, 0);
            value = PyTuple_GET_ITEM(pair, 1);
            if (PyObject_SetAttr(self, key, value) < 0) {
                Py_DECREF(items);
                return -1;
            }
        }
        Py_DECREF(items);
    }
    return 0;
}

PyObject *
getstate_impl(PyObject *self)
{
    PyObject *graph_part;
    Py_BEGIN_CRITICAL_SECTION(self);
    graph_part = export_graph(self);
    Py_END_CRITICAL_SECTION();
    if (graph_part == nullptr) {
        return nullptr;
    }
    PyObject *extra = instance_state(self);
    if (extra == nullptr) {
        Py_DECREF(graph_part);
        return nullptr;
    }
    PyObject *state = PyTuple_New(state_size);
    if (state == nullptr) {
        Py_DECREF(extra);
        Py_DECREF(graph_part);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < state_size - 1; i++) {
        PyTuple_SET_ITEM(state, i, Py_NewRef(PyTuple_GET_ITEM(graph_part, i)));
    }
    PyTuple_SET_ITEM(state, state_size - 1, extra);
    Py_DECREF(graph_part);
    return state;
}

int
set_bad_state(const char *what)
{
    PyErr_Format(PyExc_ValueError, "DiGraph state is damaged: %s", what);
    return -1;
}

// Fills `self`, a graph that has never had a node, from the graph part of
// a state.  Any failure leaves it as it was.  Runs the names' __hash__ and
// __eq__ while the new node map is made; the records are written after.
int
import_graph(PyObject *self, PyObject *state)
{
    DiGraphObject *g = as_graph(self);
    GraphStore *s = graph_store(self);
    Py_buffer views[5];
    int held = 0;
    PyObject *names = nullptr;
    PyObject *map = nullptr;
    PyObject *old_map = nullptr;
    Py_ssize_t count;
    std::int64_t edges;
    const std::int64_t *name_slots;
    GraphArrays a;
    std::int64_t bad_edge[2] = {-1, -1};
    unsigned char *seen = nullptr;
    FillResult filled;
    Change change;
    int rc = -1;

    if (change_begin(self, &change) < 0) {
        return -1;
    }
    if (slot_count(s) != 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "DiGraph.__setstate__() needs a graph that has never had a node");
        goto done;
    }
    if (PyLong_AsLong(PyTuple_GET_ITEM(state, 0)) != state_format) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)
            || PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "DiGraph state of an unknown format");
        }
        goto done;
    }
    names = PyTuple_GET_ITEM(state, 1);
    if (!PyList_Check(names) && !PyTuple_Check(names)) {
        set_bad_state("the names are not a list");
        goto done;
    }
    // A tuple of its own: the names' code cannot change it under us.
    names = PySequence_Tuple(names);
    if (names == nullptr) {
        goto done;
    }
    for (; held < 5; held++) {
        if (PyObject_GetBuffer(PyTuple_GET_ITEM(state, held + 2), &views[held], PyBUF_SIMPLE) < 0) {
            goto done;
        }
        // The arrays are read as int64 and double: a buffer that starts
        // off an 8-byte boundary (a slice of a memoryview, say) cannot be.
        if (reinterpret_cast<std::uintptr_t>(views[held].buf) % alignof(std::int64_t) != 0) {
            held++;
            set_bad_state("an array does not start on an 8-byte boundary");
            goto done;
        }
    }
    count = PyTuple_GET_SIZE(names);
    if (views[0].len != count * static_cast<Py_ssize_t>(sizeof(std::int64_t))) {
        set_bad_state("the slots do not match the names");
        goto done;
    }
    if (views[1].len % static_cast<Py_ssize_t>(sizeof(std::int64_t)) != 0
        || views[2].len != views[1].len || views[3].len != views[1].len
        || views[4].len != views[1].len) {
        set_bad_state("the edge arrays differ in length");
        goto done;
    }
    edges = views[1].len / static_cast<Py_ssize_t>(sizeof(std::int64_t));
    name_slots = static_cast<const std::int64_t *>(views[0].buf);
    a = {count, edges, static_cast<const std::int64_t *>(views[1].buf),
         static_cast<const std::int64_t *>(views[2].buf),
         static_cast<const double *>(views[3].buf),
         static_cast<const std::int64_t *>(views[4].buf)};

    // Each slot is read once, as it goes into the map: a buffer may be
    // anyone's, and another thread may write to it meanwhile.
    seen = static_cast<unsigned char *>(PyMem_Calloc(static_cast<std::size_t>(count + 1), 1));
    if (seen == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    map = PyDict_New();
    if (map == nullptr) {
        goto done;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        std::int64_t slot_value = name_slots[i];
        if (slot_value < 0 || slot_value >= count || seen[slot_value]) {
            set_bad_state("the slots are not 0, 1, 2, ... each once");
            goto done;
        }
        seen[slot_value] = 1;
        PyObject *slot = PyLong_FromLongLong(slot_value);
        if (slot == nullptr || PyDict_SetItem(map, PyTuple_GET_ITEM(names, i), slot) < 0) {
            Py_XDECREF(slot);
            goto done;
        }
        Py_DECREF(slot);
    }
    if (PyDict_GET_SIZE(map) != count) {
        set_bad_state("two names are equal");
        goto done;
    }
    // The names' code ran above: the graph must still be untouched.
    if (slot_count(s) != 0) {
        set_changed_while_copied();
        goto done;
    }
    filled = store_fill(s, a, bad_edge);
    if (filled == FillResult::no_memory) {
        PyErr_NoMemory();
        goto done;
    }
    if (filled == FillResult::bad_slot) {
        PyErr_Format(PyExc_ValueError,
                     "DiGraph state is damaged: the edge %lld -> %lld names a slot that is "
                     "not a node's", static_cast<long long>(bad_edge[0]),
                     static_cast<long long>(bad_edge[1]));
        goto done;
    }
    if (filled == FillResult::duplicate_edge) {
        PyErr_Format(PyExc_ValueError, "DiGraph state is damaged: the edge %lld -> %lld is there twice",
                     static_cast<long long>(bad_edge[0]), static_cast<long long>(bad_edge[1]));
        goto done;
    }
    if (filled == FillResult::bad_in_list) {
        PyErr_Format(PyExc_ValueError,
                     "DiGraph state is damaged: the in list of slot %lld does not hold each "
                     "edge into it once (at source %lld)", static_cast<long long>(bad_edge[1]),
                     static_cast<long long>(bad_edge[0]));
        goto done;
    }
    old_map = g->node_map;
    g->node_map = map;
    map = nullptr;
    g->version++;
    s->name_epoch++;
    rc = 0;

done:
    change_end(&change);
    while (held > 0) {
        PyBuffer_Release(&views[--held]);
    }
    PyMem_Free(seen);
    Py_XDECREF(map);
    Py_XDECREF(names);
    Py_XDECREF(old_map);
    return rc;
}

PyObject *
setstate_impl(PyObject *self, PyObject *state)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != state_size) {
        PyErr_Format(PyExc_TypeError, "DiGraph state must be a tuple of %zd items, not %.200s",
                     state_size, Py_TYPE(state)->tp_name);
        return nullptr;
    }
    PyObject *dict;
    PyObject *slots;
    if (split_instance_state(PyTuple_GET_ITEM(state, state_size - 1), &dict, &slots) < 0) {
        return nullptr;
    }
    int rc;
    Py_BEGIN_CRITICAL_SECTION(self);
    rc = import_graph(self, state);
    Py_END_CRITICAL_SECTION();
    if (rc < 0 || restore_instance_state(self, PyTuple_GET_ITEM(state, state_size - 1)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// --- type slots and method wrappers -------------------------------------------
//
// Each wrapper runs its implementation inside the graph's critical section.

PyObject *
DiGraph_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // Arguments are left to __init__, so that subclasses may take their own.
    DiGraphObject *g = reinterpret_cast<DiGraphObject *>(type->tp_alloc(type, 0));
    if (g == nullptr) {
        return nullptr;
    }
    GraphCore *c = core_new();
    if (c == nullptr) {
        Py_DECREF(g);
        return PyErr_NoMemory();
    }
    g->core = &c->store.data;
    g->node_map = PyDict_New();
    if (g->node_map == nullptr) {
        Py_DECREF(g);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(g);
}

PyObject *DiGraph_add_edges_from(PyObject *op, PyObject *edges);

// DiGraph(edges=None, /): the edges, when given, go in as add_edges_from()
// would add them.
int
DiGraph_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    if (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0) {
        PyErr_SetString(PyExc_TypeError, "DiGraph() takes no keyword arguments");
        return -1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count > 1) {
        PyErr_Format(PyExc_TypeError, "DiGraph() takes at most 1 argument (%zd given)", count);
        return -1;
    }
    PyObject *edges = count == 1 ? PyTuple_GET_ITEM(args, 0) : Py_None;
    if (edges == Py_None) {
        return 0;
    }
    PyObject *r = DiGraph_add_edges_from(op, edges);
    if (r == nullptr) {
        return -1;
    }
    Py_DECREF(r);
    return 0;
}

int
DiGraph_traverse(PyObject *op, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_graph(op)->node_map);
    const GraphCore *c = as_graph(op)->core != nullptr ? graph_core(op) : nullptr;
    for (std::int64_t i = 0; c != nullptr && i < c->slot_names_size; i++) {
        Py_VISIT(c->slot_names[i]);
    }
    return 0;
}

int
DiGraph_clear(PyObject *op)
{
    // The ranking code reads node_map as a dict or None, never null.
    DiGraphObject *g = as_graph(op);
    PyObject *map = g->node_map;
    if (map != nullptr && map != Py_None) {
        g->node_map = Py_None;
        g->version++;
        if (g->core != nullptr) {
            store_of(g->core)->name_epoch++;
        }
        Py_DECREF(map);
    }
    if (g->core != nullptr) {
        forget_slot_names(graph_core(op));
    }
    return 0;
}

void
DiGraph_dealloc(PyObject *op)
{
    DiGraphObject *g = as_graph(op);
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    PyObject_ClearWeakRefs(op);
    Py_CLEAR(g->node_map);
    if (g->core != nullptr) {
        forget_slot_names(graph_core(op));
        core_free(graph_core(op));
    }
    g->core = nullptr;
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyObject *
DiGraph_repr(PyObject *op)
{
    long long nodes;
    long long edges;
    Py_BEGIN_CRITICAL_SECTION(op);
    nodes = as_graph(op)->core->num_nodes;
    edges = as_graph(op)->core->num_edges;
    Py_END_CRITICAL_SECTION();
    PyObject *type_name = PyType_GetName(Py_TYPE(op));
    if (type_name == nullptr) {
        return nullptr;
    }
    PyObject *repr = PyUnicode_FromFormat("<%U with %lld node%s and %lld edge%s>", type_name,
                                          nodes, nodes == 1 ? "" : "s",
                                          edges, edges == 1 ? "" : "s");
    Py_DECREF(type_name);
    return repr;
}

Py_ssize_t
DiGraph_length(PyObject *op)
{
    Py_ssize_t n;
    Py_BEGIN_CRITICAL_SECTION(op);
    n = static_cast<Py_ssize_t>(as_graph(op)->core->num_nodes);
    Py_END_CRITICAL_SECTION();
    return n;
}

int
DiGraph_contains(PyObject *op, PyObject *name)
{
    int r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = has_node_impl(op, name);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_add_node(PyObject *op, PyObject *name)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = add_node_impl(op, name);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_add_edge(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"u", "v", "weight", nullptr};
    PyObject *u;
    PyObject *v;
    PyObject *weight = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:add_edge", kwlist, &u, &v, &weight)) {
        return nullptr;
    }
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = add_edge_impl(op, u, v, weight);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_add_edges_from(PyObject *op, PyObject *edges)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = add_edges_from_impl(op, edges);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_add_edges_from_arrays(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *const kwlist[] = {"sources", "targets", "weights", nullptr};
    PyObject *sources;
    PyObject *targets;
    PyObject *weights = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:add_edges_from_arrays", kwlist, &sources,
                                     &targets, &weights)) {
        return nullptr;
    }
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = add_edges_from_arrays_impl(op, sources, targets, weights);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_remove_node(PyObject *op, PyObject *name)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = remove_node_impl(op, name);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_remove_edge(PyObject *op, PyObject *args)
{
    PyObject *u;
    PyObject *v;
    if (!PyArg_ParseTuple(args, "OO:remove_edge", &u, &v)) {
        return nullptr;
    }
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = remove_edge_impl(op, u, v);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_number_of_nodes(PyObject *op, PyObject *)
{
    long long n;
    Py_BEGIN_CRITICAL_SECTION(op);
    n = as_graph(op)->core->num_nodes;
    Py_END_CRITICAL_SECTION();
    return PyLong_FromLongLong(n);
}

PyObject *
DiGraph_number_of_edges(PyObject *op, PyObject *)
{
    long long n;
    Py_BEGIN_CRITICAL_SECTION(op);
    n = as_graph(op)->core->num_edges;
    Py_END_CRITICAL_SECTION();
    return PyLong_FromLongLong(n);
}

PyObject *
DiGraph_has_node(PyObject *op, PyObject *name)
{
    int r = DiGraph_contains(op, name);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject *
DiGraph_has_edge(PyObject *op, PyObject *args)
{
    PyObject *u;
    PyObject *v;
    if (!PyArg_ParseTuple(args, "OO:has_edge", &u, &v)) {
        return nullptr;
    }
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = has_edge_impl(op, u, v);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_node(PyObject *op, PyObject *name)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = node_impl(op, name);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_edge(PyObject *op, PyObject *args)
{
    PyObject *u;
    PyObject *v;
    if (!PyArg_ParseTuple(args, "OO:edge", &u, &v)) {
        return nullptr;
    }
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = edge_impl(op, u, v);
    Py_END_CRITICAL_SECTION();
    return r;
}

// successors, predecessors, out_degree and in_degree: an implementation
// that takes a name and a direction (in: the in list), run inside the
// graph's critical section.
template <PyObject *(*impl)(PyObject *, PyObject *, bool), bool in>
PyObject *
DiGraph_by_name(PyObject *op, PyObject *name)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = impl(op, name, in);
    Py_END_CRITICAL_SECTION();
    return r;
}

// getstate_impl and setstate_impl take the critical sections themselves:
// the instance state is read and written outside them.
PyObject *
DiGraph_getstate(PyObject *op, PyObject *)
{
    return getstate_impl(op);
}

PyObject *
DiGraph_setstate(PyObject *op, PyObject *state)
{
    return setstate_impl(op, state);
}

// (copyreg.__newobj__, (type,), state): unpickling makes the graph with
// type.__new__, as copy.copy does, and never calls __init__.
PyObject *
DiGraph_reduce(PyObject *op, PyObject *)
{
    PyObject *newobj = PyImport_ImportModuleAttrString("copyreg", "__newobj__");
    if (newobj == nullptr) {
        return nullptr;
    }
    PyObject *state = PyObject_CallMethod(op, "__getstate__", nullptr);
    if (state == nullptr) {
        Py_DECREF(newobj);
        return nullptr;
    }
    return Py_BuildValue("(N(O)N)", newobj, reinterpret_cast<PyObject *>(Py_TYPE(op)), state);
}

PyObject *
DiGraph_copy(PyObject *op, PyObject *)
{
    PyTypeObject *type = Py_TYPE(op);
    ModuleState *st = state_of_graph(op);
    if (st == nullptr) {
        return nullptr;
    }
    PyObject *state = getstate_impl(op);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject *args = PyTuple_New(0);
    PyObject *copy = args == nullptr ? nullptr : type->tp_new(type, args, nullptr);
    Py_XDECREF(args);
    if (copy != nullptr && !PyObject_TypeCheck(copy, st->graph_type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.__new__() returned %.200s, not a DiGraph",
                     type->tp_name, Py_TYPE(copy)->tp_name);
        Py_CLEAR(copy);
    }
    if (copy != nullptr) {
        PyObject *r = setstate_impl(copy, state);
        if (r == nullptr) {
            Py_CLEAR(copy);
        }
        Py_XDECREF(r);
    }
    Py_DECREF(state);
    return copy;
}

PyObject *
DiGraph_get_nodes(PyObject *op, void *)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = nodes_impl(op);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_get_edges(PyObject *op, void *)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = edges_impl(op);
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiGraph_get_node_map(PyObject *op, void *)
{
    PyObject *r;
    Py_BEGIN_CRITICAL_SECTION(op);
    r = Py_NewRef(as_graph(op)->node_map);
    Py_END_CRITICAL_SECTION();
    return r;
}

int
DiGraph_set_node_map(PyObject *op, PyObject *value, void *)
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete _node_map");
        return -1;
    }
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "_node_map must be a dict or None, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    PyObject *old;
    Py_BEGIN_CRITICAL_SECTION(op);
    DiGraphObject *g = as_graph(op);
    old = g->node_map;
    g->node_map = Py_NewRef(value);
    g->version++;
    store_of(g->core)->name_epoch++;
    forget_slot_names(graph_core(op));
    Py_END_CRITICAL_SECTION();
    Py_DECREF(old);
    return 0;
}

PyMethodDef DiGraph_methods[] = {
    {"add_node", DiGraph_add_node, METH_O,
     PyDoc_STR("add_node($self, name, /)\n--\n\n"
               "Add a node named `name` (any hashable object) in the next free slot.\n"
               "Does nothing when the graph has the node already.")},
    {"add_edge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(DiGraph_add_edge)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("add_edge($self, u, v, weight=1.0)\n--\n\n"
               "Add the edge u -> v with the given weight (converted to a float),\n"
               "adding u and v first if they are not nodes yet.  An existing edge\n"
               "u -> v keeps its place and gets the new weight.")},
    {"add_edges_from", DiGraph_add_edges_from, METH_O,
     PyDoc_STR("add_edges_from($self, edges, /)\n--\n\n"
               "Add every edge of the iterable `edges`, each a (u, v) or (u, v, weight)\n"
               "tuple or list, as add_edge() would.  On an error the edges before the\n"
               "failing item stay added.")},
    {"add_edges_from_arrays",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(DiGraph_add_edges_from_arrays)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("add_edges_from_arrays($self, sources, targets, weights=None)\n--\n\n"
               "Add the edge sources[k] -> targets[k] with weight weights[k] for every k,\n"
               "as add_edges_from() adds rows of Python ints: sources and targets are\n"
               "1-D buffers of int32 or int64 items (NumPy arrays, array.array,\n"
               "memoryview), weights one of float64, int32 or int64 items, or None for\n"
               "1.0.  The lengths must agree; they are checked before anything changes.\n"
               "On an error the edges before the failing one stay added.")},
    {"remove_node", DiGraph_remove_node, METH_O,
     PyDoc_STR("remove_node($self, name, /)\n--\n\n"
               "Remove the node with its edges in both directions.  Its slot stays\n"
               "empty and is never reused.  KeyError if there is no such node.")},
    {"remove_edge", DiGraph_remove_edge, METH_VARARGS,
     PyDoc_STR("remove_edge($self, u, v, /)\n--\n\n"
               "Remove the edge u -> v.  KeyError if there is no such edge.")},
    {"number_of_nodes", DiGraph_number_of_nodes, METH_NOARGS,
     PyDoc_STR("number_of_nodes($self, /)\n--\n\nThe number of nodes (empty slots not counted).")},
    {"number_of_edges", DiGraph_number_of_edges, METH_NOARGS,
     PyDoc_STR("number_of_edges($self, /)\n--\n\nThe number of edges.")},
    {"has_node", DiGraph_has_node, METH_O,
     PyDoc_STR("has_node($self, name, /)\n--\n\nWhether the graph has a node named `name`.")},
    {"has_edge", DiGraph_has_edge, METH_VARARGS,
     PyDoc_STR("has_edge($self, u, v, /)\n--\n\nWhether the graph has the edge u -> v.")},
    {"node", DiGraph_node, METH_O,
     PyDoc_STR("node($self, name, /)\n--\n\n"
               "A DiNode view of the node named `name`.  KeyError if there is none.")},
    {"edge", DiGraph_edge, METH_VARARGS,
     PyDoc_STR("edge($self, u, v, /)\n--\n\n"
               "A DiEdge view of the edge u -> v.  KeyError if there is none.")},
    {"successors", DiGraph_by_name<neighbors_impl, false>, METH_O,
     PyDoc_STR("successors($self, name, /)\n--\n\n"
               "A new list of the targets of the node's out-edges, newest edge first\n"
               "(the order of its out list).  KeyError if there is no such node.\n"
               "The first call after nodes were added or removed scans the node map.")},
    {"predecessors", DiGraph_by_name<neighbors_impl, true>, METH_O,
     PyDoc_STR("predecessors($self, name, /)\n--\n\n"
               "A new list of the sources of the node's in-edges, newest edge first\n"
               "(the order of its in list).  KeyError if there is no such node.\n"
               "The first call after nodes were added or removed scans the node map.")},
    {"out_degree", DiGraph_by_name<degree_impl, false>, METH_O,
     PyDoc_STR("out_degree($self, name, /)\n--\n\n"
               "The number of edges out of the node.  KeyError if there is no such node.")},
    {"in_degree", DiGraph_by_name<degree_impl, true>, METH_O,
     PyDoc_STR("in_degree($self, name, /)\n--\n\n"
               "The number of edges into the node.  KeyError if there is no such node.")},
    {"copy", DiGraph_copy, METH_NOARGS,
     PyDoc_STR("copy($self, /)\n--\n\n"
               "A new graph of the same type with the same nodes, edges and weights, and\n"
               "a shallow copy of a subclass's attributes.  The nodes keep their order but\n"
               "take slots 0, 1, 2, ... (no empty slots); every edge list keeps its order,\n"
               "so run_pagerank() gives the copy exactly the scores of the original.")},
    {"__getstate__", DiGraph_getstate, METH_NOARGS,
     PyDoc_STR("__getstate__($self, /)\n--\n\nThe graph's state, for pickle and copy.")},
    {"__setstate__", DiGraph_setstate, METH_O,
     PyDoc_STR("__setstate__($self, state, /)\n--\n\n"
               "Fill a graph that has never had a node from a state made by __getstate__().")},
    {"__reduce__", DiGraph_reduce, METH_NOARGS,
     PyDoc_STR("__reduce__($self, /)\n--\n\nPickle support: any protocol.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef DiGraph_getset[] = {
    {"nodes", DiGraph_get_nodes, nullptr,
     PyDoc_STR("A new list of the node names, in the order the nodes were added."),
     nullptr},
    {"edges", DiGraph_get_edges, nullptr,
     PyDoc_STR("A new list of (u, v, weight) tuples: by source node in the order the\n"
               "nodes were added, then each source's edges in the order they were added."),
     nullptr},
    {"_node_map", DiGraph_get_node_map, DiGraph_set_node_map,
     PyDoc_STR("The graph's own dict from node name to slot (testing hook).  It may be\n"
               "replaced by another dict or None; operations check what they read\n"
               "from it and raise RuntimeError when it does not fit the graph."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef DiGraph_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(DiGraphObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot DiGraph_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
        "DiGraph(edges=None, /)\n--\n\n"
        "A weighted directed graph.  Nodes are named by any hashable objects and\n"
        "take slots 0, 1, 2, ... in the order they are added; a removed node's\n"
        "slot stays empty.  Self-loops are allowed; there is at most one edge\n"
        "u -> v, with a float weight.  With `edges`, the graph starts with them,\n"
        "as add_edges_from(edges) adds them."))},
    {Py_tp_new, reinterpret_cast<void *>(DiGraph_new)},
    {Py_tp_init, reinterpret_cast<void *>(DiGraph_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(DiGraph_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DiGraph_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(DiGraph_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(DiGraph_repr)},
    {Py_sq_length, reinterpret_cast<void *>(DiGraph_length)},
    {Py_sq_contains, reinterpret_cast<void *>(DiGraph_contains)},
    {Py_tp_methods, DiGraph_methods},
    {Py_tp_getset, DiGraph_getset},
    {Py_tp_members, DiGraph_members},
    {0, nullptr},
};

PyType_Spec DiGraph_spec = {
    "varkel.di_graph.DiGraph",
    static_cast<int>(sizeof(DiGraphObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    DiGraph_slots,
};

// ---------------------------------------------------------------------------
// DiNode and DiEdge: views holding their graph and slots
// ---------------------------------------------------------------------------

DiNodeObject *
as_node_view(PyObject *op)
{
    return reinterpret_cast<DiNodeObject *>(op);
}

DiEdgeObject *
as_edge_view(PyObject *op)
{
    return reinterpret_cast<DiEdgeObject *>(op);
}

int
DiNode_traverse(PyObject *op, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_node_view(op)->graph);
    return 0;
}

int
DiEdge_traverse(PyObject *op, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_edge_view(op)->graph);
    return 0;
}

// A view needs no tp_clear: its only reference is to its graph, so every
// cycle through a view also runs through a graph, whose clear breaks it.
void
DiNode_dealloc(PyObject *op)
{
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(as_node_view(op)->graph);
    tp->tp_free(op);
    Py_DECREF(tp);
}

void
DiEdge_dealloc(PyObject *op)
{
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(as_edge_view(op)->graph);
    tp->tp_free(op);
    Py_DECREF(tp);
}

NodeRecord *
viewed_node(PyObject *op)
{
    DiNodeObject *view = as_node_view(op);
    NodeRecord *node = live_node(graph_store(view->graph), view->slot);
    if (node == nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiNode refers to a removed node (slot %lld)",
                     static_cast<long long>(view->slot));
    }
    return node;
}

EdgeData *
viewed_edge(PyObject *op)
{
    DiEdgeObject *view = as_edge_view(op);
    EdgeData *e = edge_between(graph_store(view->graph), view->src, view->dst);
    if (e == nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiEdge refers to a removed edge (slot %lld -> slot %lld)",
                     static_cast<long long>(view->src), static_cast<long long>(view->dst));
    }
    return e;
}

PyObject *
DiNode_get_name(PyObject *op, void *)
{
    PyObject *graph = as_node_view(op)->graph;
    PyObject *r = nullptr;
    Py_BEGIN_CRITICAL_SECTION(graph);
    if (viewed_node(op) != nullptr) {
        r = name_of_slot(graph, as_node_view(op)->slot);
    }
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiNode_get_slot(PyObject *op, void *)
{
    return PyLong_FromLongLong(as_node_view(op)->slot);
}

PyObject *
DiNode_get_degree(PyObject *op, void *closure)
{
    bool in = closure != nullptr;
    long long degree = -1;
    Py_BEGIN_CRITICAL_SECTION(as_node_view(op)->graph);
    NodeRecord *node = viewed_node(op);
    if (node != nullptr) {
        degree = in ? node->data.in_degree : node->data.out_degree;
    }
    Py_END_CRITICAL_SECTION();
    return degree < 0 ? nullptr : PyLong_FromLongLong(degree);
}

PyObject *
DiNode_repr(PyObject *op)
{
    DiNodeObject *view = as_node_view(op);
    PyObject *name = nullptr;
    bool removed;
    Py_BEGIN_CRITICAL_SECTION(view->graph);
    removed = live_node(graph_store(view->graph), view->slot) == nullptr;
    if (!removed) {
        name = name_of_slot(view->graph, view->slot);
    }
    Py_END_CRITICAL_SECTION();
    if (removed) {
        return PyUnicode_FromFormat("<DiNode slot %lld (removed)>",
                                    static_cast<long long>(view->slot));
    }
    if (name == nullptr) {
        return nullptr;
    }
    PyObject *repr = PyUnicode_FromFormat("<DiNode %R slot %lld>", name,
                                          static_cast<long long>(view->slot));
    Py_DECREF(name);
    return repr;
}

// source and target: the name of the edge's source or target node.
PyObject *
DiEdge_get_end(PyObject *op, void *closure)
{
    DiEdgeObject *view = as_edge_view(op);
    std::int64_t slot = closure != nullptr ? view->dst : view->src;
    PyObject *r = nullptr;
    Py_BEGIN_CRITICAL_SECTION(view->graph);
    if (viewed_edge(op) != nullptr) {
        r = name_of_slot(view->graph, slot);
    }
    Py_END_CRITICAL_SECTION();
    return r;
}

PyObject *
DiEdge_get_weight(PyObject *op, void *)
{
    bool found;
    double weight = 0.0;
    Py_BEGIN_CRITICAL_SECTION(as_edge_view(op)->graph);
    EdgeData *e = viewed_edge(op);
    found = e != nullptr;
    if (found) {
        weight = e->weight;
    }
    Py_END_CRITICAL_SECTION();
    return found ? PyFloat_FromDouble(weight) : nullptr;
}

PyObject *
DiEdge_repr(PyObject *op)
{
    DiEdgeObject *view = as_edge_view(op);
    PyObject *u = nullptr;
    PyObject *v = nullptr;
    PyObject *weight = nullptr;
    PyObject *repr = nullptr;
    bool removed;
    double w = 0.0;
    Py_BEGIN_CRITICAL_SECTION(view->graph);
    EdgeData *e = edge_between(graph_store(view->graph), view->src, view->dst);
    removed = e == nullptr;
    if (!removed) {
        w = e->weight;
        u = name_of_slot(view->graph, view->src);
        if (u != nullptr) {
            v = name_of_slot(view->graph, view->dst);
        }
    }
    Py_END_CRITICAL_SECTION();
    if (removed) {
        return PyUnicode_FromFormat("<DiEdge slot %lld -> slot %lld (removed)>",
                                    static_cast<long long>(view->src),
                                    static_cast<long long>(view->dst));
    }
    if (v != nullptr && (weight = PyFloat_FromDouble(w)) != nullptr) {
        repr = PyUnicode_FromFormat("<DiEdge %R -> %R weight=%R>", u, v, weight);
    }
    Py_XDECREF(weight);
    Py_XDECREF(v);
    Py_XDECREF(u);
    return repr;
}

// Non-null closures select in_degree and target.
char in_marker;

PyGetSetDef DiNode_getset[] = {
    {"name", DiNode_get_name, nullptr, PyDoc_STR("The node's name."), nullptr},
    {"slot", DiNode_get_slot, nullptr,
     PyDoc_STR("The node's slot; readable after the node is removed."), nullptr},
    {"in_degree", DiNode_get_degree, nullptr, PyDoc_STR("The number of edges into the node."),
     &in_marker},
    {"out_degree", DiNode_get_degree, nullptr, PyDoc_STR("The number of edges out of the node."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef DiEdge_getset[] = {
    {"source", DiEdge_get_end, nullptr, PyDoc_STR("The name of the edge's source node."),
     nullptr},
    {"target", DiEdge_get_end, nullptr, PyDoc_STR("The name of the edge's target node."),
     &in_marker},
    {"weight", DiEdge_get_weight, nullptr, PyDoc_STR("The edge's weight."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot DiNode_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
        "A view of one node of a DiGraph, made by DiGraph.node().  Reading its\n"
        "name or degrees raises RuntimeError once the node has been removed.\n"
        "Finding the name scans the node map."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(DiNode_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DiNode_traverse)},
    {Py_tp_repr, reinterpret_cast<void *>(DiNode_repr)},
    {Py_tp_getset, DiNode_getset},
    {0, nullptr},
};

PyType_Slot DiEdge_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
        "A view of one edge of a DiGraph, made by DiGraph.edge().  It follows\n"
        "the edge between its two nodes; reading it raises RuntimeError when\n"
        "there is no such edge any more."))},
    {Py_tp_dealloc, reinterpret_cast<void *>(DiEdge_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DiEdge_traverse)},
    {Py_tp_repr, reinterpret_cast<void *>(DiEdge_repr)},
    {Py_tp_getset, DiEdge_getset},
    {0, nullptr},
};

constexpr unsigned int view_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC
                                    | Py_TPFLAGS_DISALLOW_INSTANTIATION
                                    | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec DiNode_spec = {
    "varkel.di_graph.DiNode",
    static_cast<int>(sizeof(DiNodeObject)),
    0,
    view_flags,
    DiNode_slots,
};

PyType_Spec DiEdge_spec = {
    "varkel.di_graph.DiEdge",
    static_cast<int>(sizeof(DiEdgeObject)),
    0,
    view_flags,
    DiEdge_slots,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

int
add_type(PyObject *module, PyType_Spec *type_spec, PyTypeObject **slot)
{
    PyObject *type = PyType_FromModuleAndSpec(module, type_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    *slot = reinterpret_cast<PyTypeObject *>(type);
    return PyModule_AddType(module, *slot);
}

int
di_graph_exec(PyObject *module)
{
    ModuleState *st = module_state(module);
    if (add_type(module, &DiNode_spec, &st->node_type) < 0
        || add_type(module, &DiEdge_spec, &st->edge_type) < 0
        || add_type(module, &DiGraph_spec, &st->graph_type) < 0) {
        return -1;
    }
    PyObject *all = Py_BuildValue("[sss]", "DiGraph", "DiNode", "DiEdge");
    if (all == nullptr) {
        return -1;
    }
    return PyModule_Add(module, "__all__", all);
}

int
di_graph_traverse(PyObject *module, visitproc visit, void *arg)
{
    ModuleState *st = module_state(module);
    Py_VISIT(st->node_type);
    Py_VISIT(st->edge_type);
    Py_VISIT(st->graph_type);
    return 0;
}

int
di_graph_clear(PyObject *module)
{
    ModuleState *st = module_state(module);
    Py_CLEAR(st->node_type);
    Py_CLEAR(st->edge_type);
    Py_CLEAR(st->graph_type);
    return 0;
}

void
di_graph_free(void *module)
{
    (void)di_graph_clear(static_cast<PyObject *>(module));
}

PyModuleDef_Slot di_graph_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(di_graph_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef di_graph_module = {
    PyModuleDef_HEAD_INIT,
    "varkel.di_graph",
    PyDoc_STR("Weighted directed graphs kept in native records, as ranked by\n"
              "varkel.pagerank."),
    static_cast<Py_ssize_t>(sizeof(ModuleState)),
    nullptr,
    di_graph_slots,
    di_graph_traverse,
    di_graph_clear,
    di_graph_free,
};

}  // namespace
}  // namespace varkel

PyMODINIT_FUNC
PyInit_di_graph(void)
{
    return PyModuleDef_Init(&varkel::di_graph_module);
}
