// Naming slots: the records know nodes by slot alone, and the core keeps
// the name of every slot (GraphCore::names) beside the node map, in step
// with every add and remove.  Here too: the graph and its map locked
// together (MapLock), and the watcher that sees a node map edited from
// Python, after which the names are read from the map again.
#include "di_graph_internal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varkel {

namespace {

std::atomic<std::uint64_t> map_edits{0};

// The MapLocks this thread holds, innermost first.
thread_local MapLock *map_locks_on_this_thread = nullptr;

// The own edit this thread is making, innermost first.
thread_local OwnMapEdit *own_edits_on_this_thread = nullptr;

// In the default build the GIL serialises the methods: nothing to lock.
void
lock_begin([[maybe_unused]] MapLock *lock)
{
#ifdef Py_GIL_DISABLED
    if (lock->map == Py_None) {
        PyCriticalSection_Begin(&lock->one, lock->graph);
    }
    else {
        PyCriticalSection2_Begin(&lock->two, lock->graph, lock->map);
    }
#endif
}

void
lock_end([[maybe_unused]] MapLock *lock)
{
#ifdef Py_GIL_DISABLED
    if (lock->map == Py_None) {
        PyCriticalSection_End(&lock->one);
    }
    else {
        PyCriticalSection2_End(&lock->two);
    }
#endif
}

// Gives back the names a lock has collected; runs finalizers.
void
release_dropped(PyObject **dropped, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; i++) {
        Py_XDECREF(dropped[i]);
    }
    PyMem_Free(dropped);
}

}  // namespace

// Hands `count` names to the innermost lock of `graph`, to be released
// with it (without one, or without memory to keep them, at once).
void
defer_release(PyObject *graph, PyObject *const *refs, std::int64_t count)
{
    MapLock *lock = map_locks_on_this_thread;
    if (lock != nullptr && lock->graph == graph) {
        std::int64_t need = lock->dropped_count + count;
        if (need > lock->dropped_capacity) {
            std::int64_t capacity = lock->dropped_capacity > 0 ? lock->dropped_capacity : 8;
            while (capacity < need) {
                capacity *= 2;
            }
            auto *grown = static_cast<PyObject **>(
                PyMem_Realloc(lock->dropped,
                              static_cast<std::size_t>(capacity) * sizeof(PyObject *)));
            if (grown != nullptr) {
                lock->dropped = grown;
                lock->dropped_capacity = capacity;
            }
        }
        if (need <= lock->dropped_capacity) {
            for (std::int64_t i = 0; i < count; i++) {
                lock->dropped[lock->dropped_count++] = refs[i];
            }
            return;
        }
    }
    for (std::int64_t i = 0; i < count; i++) {
        Py_XDECREF(refs[i]);
    }
}

void
map_lock_begin(MapLock *lock, PyObject *graph)
{
    lock->graph = graph;
    lock->dropped = nullptr;
    lock->dropped_count = 0;
    lock->dropped_capacity = 0;
    Py_BEGIN_CRITICAL_SECTION(graph);
    lock->map = Py_NewRef(as_graph(graph)->node_map);
    Py_END_CRITICAL_SECTION();
    lock_begin(lock);
    lock->outer = map_locks_on_this_thread;
    map_locks_on_this_thread = lock;
}

void
map_lock_end(MapLock *lock)
{
    map_locks_on_this_thread = lock->outer;
    // The names a rebuild replaced, and one a removal dropped, go once
    // nothing is locked: their finalizers may run any code.
    PyObject **dropped = lock->dropped;
    std::int64_t dropped_count = lock->dropped_count;
    lock_end(lock);
    Py_DECREF(lock->map);
    if (dropped != nullptr) {
        release_dropped(dropped, dropped_count);
    }
}

void
map_lock_hold(PyObject *graph, PyObject *map)
{
    MapLock *lock = map_locks_on_this_thread;
    if (lock == nullptr || lock->graph != graph || lock->map == map) {
        return;
    }
    // The section to end is this lock's: any section begun inside it has
    // ended by now, and changes nested in interpreter code end theirs.
    PyObject *old = lock->map;
    lock_end(lock);
    lock->map = Py_NewRef(map);
    lock_begin(lock);
    Py_DECREF(old);
}

std::uint64_t
foreign_map_edits()
{
    return map_edits.load(std::memory_order_acquire);
}

// Called before each change of a watched dict, by the thread making it,
// with the dict locked; it must not block, fail or run code.
int
map_watcher(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *)
{
    if (event == PyDict_EVENT_DEALLOCATED) {
        return 0;
    }
    OwnMapEdit *own = own_edits_on_this_thread;
    if (own != nullptr && !own->seen && own->map == dict && own->key == key &&
        own->event == event) {
        own->seen = true;
        return 0;
    }
    map_edits.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
void
own_edit_begin(OwnMapEdit *edit, PyObject *map, PyObject *key, PyDict_WatchEvent event)
{
    edit->map = map;
    edit->key = key;
    edit->event = event;
    edit->seen = false;
    edit->outer = own_edits_on_this_thread;
    own_edits_on_this_thread = edit;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void
own_edit_end(OwnMapEdit *edit, bool made)
{
    own_edits_on_this_thread = edit->outer;
    // An event that looked like ours but was not (code run by the call
    // made the same edit first) is someone else's.
    if (edit->seen && !made) {
        map_edits.fetch_add(1, std::memory_order_acq_rel);
    }
}

int
watch_map(PyObject *graph, PyObject *map)
{
    if (!PyDict_Check(map)) {
        return 0;
    }
    ModuleState *st = state_of_graph(graph);
    if (st == nullptr) {
        return -1;
    }
    return PyDict_Watch(st->map_watcher_id, map);
}

int
names_reserve(GraphCore *c)
{
    std::int64_t need = slot_count(&c->store) + 1;
    if (need <= c->names_capacity) {
        return 0;
    }
    std::int64_t capacity = c->names_capacity > 0 ? c->names_capacity : 16;
    while (capacity < need) {
        capacity *= 2;
    }
    if (static_cast<std::size_t>(capacity) > max_block_bytes / sizeof(PyObject *)) {
        PyErr_NoMemory();
        return -1;
    }
    auto *grown = static_cast<PyObject **>(
        PyMem_Realloc(c->names, static_cast<std::size_t>(capacity) * sizeof(PyObject *)));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::memset(static_cast<void *>(grown + c->names_capacity), 0,
                static_cast<std::size_t>(capacity - c->names_capacity) * sizeof(PyObject *));
    c->names = grown;
    c->names_capacity = capacity;
    return 0;
}

namespace {

// One pass over `map`, which is locked with the graph: a new array of
// every slot's name (new references), or null with RuntimeError.  Runs no
// interpreter code.
PyObject **
read_map_names(const GraphStore *s, PyObject *map, std::int64_t slots)
{
    auto *names = static_cast<PyObject **>(
        PyMem_Calloc(static_cast<std::size_t>(slots > 0 ? slots : 1), sizeof(PyObject *)));
    if (names == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::int64_t slot = checked_slot(s, value);
        if (slot < 0) {
            goto error;
        }
        if (names[slot] != nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "DiGraph node map is inconsistent: two names map to slot %lld",
                         static_cast<long long>(slot));
            goto error;
        }
        names[slot] = Py_NewRef(key);
    }
    return names;

error:
    release_dropped(names, slots);
    return nullptr;
}

}  // namespace

int
names_in_step(PyObject *graph)
{
    DiGraphObject *g = as_graph(graph);
    GraphCore *c = graph_core(graph);
    if (!c->names_stale && c->names_edits == foreign_map_edits()) {
        return 0;
    }
    PyObject *map = g->node_map;
    // Locking the map may suspend the section: go round until the map
    // locked is the graph's.
    for (int attempt = 0; map != Py_None; attempt++) {
        MapLock *lock = map_locks_on_this_thread;
        if (lock == nullptr || lock->graph != graph || lock->map == map || attempt > 100) {
            break;
        }
        map_lock_hold(graph, map);
        map = g->node_map;
    }
    if (map == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph has no node map (it is None)");
        return -1;
    }
    const std::uint64_t edits = foreign_map_edits();
    const std::int64_t slots = slot_count(&c->store);
    PyObject **fresh = read_map_names(&c->store, map, slots);
    if (fresh == nullptr) {
        return -1;
    }
    PyObject **old = c->names;
    std::int64_t old_size = c->names_capacity;
    c->names = fresh;
    c->names_capacity = slots > 0 ? slots : 1;
    c->names_stale = false;
    c->names_edits = edits;
    if (old != nullptr) {
        defer_release(graph, old, old_size);
        PyMem_Free(old);
    }
    return 0;
}

PyObject *
name_of_slot(PyObject *graph, std::int64_t slot)
{
    if (names_in_step(graph) < 0) {
        return nullptr;
    }
    const GraphCore *c = graph_core(graph);
    PyObject *name = slot >= 0 && slot < slot_count(&c->store) ? c->names[slot] : nullptr;
    if (name == nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph node map is inconsistent: no name maps to slot %lld",
                     static_cast<long long>(slot));
        return nullptr;
    }
    return Py_NewRef(name);
}

void
names_drop(PyObject *graph, std::int64_t slot)
{
    GraphCore *c = graph_core(graph);
    if (slot < 0 || slot >= c->names_capacity || c->names[slot] == nullptr) {
        return;
    }
    PyObject *name = c->names[slot];
    c->names[slot] = nullptr;
    defer_release(graph, &name, 1);
}

void
names_clear(GraphCore *c)
{
    PyObject **names = c->names;
    std::int64_t size = c->names_capacity;
    c->names = nullptr;
    c->names_capacity = 0;
    c->names_stale = true;
    if (names != nullptr) {
        release_dropped(names, size);
    }
}

void
indexed_names_clear(GraphCore *c)
{
    PyObject **names = c->indexed_names;
    Py_ssize_t size = c->indexed_size;
    PyMem_Free(c->indexed_slots);
    c->indexed_names = nullptr;
    c->indexed_slots = nullptr;
    c->indexed_size = 0;
    c->indexed_capacity = 0;
    if (names != nullptr) {
        release_dropped(names, size);
    }
}

PyObject *const *
slot_names_lock_held(PyObject *graph, std::int64_t *count)
{
    static PyObject *const none[1] = {nullptr};
    const GraphCore *c = graph_core(graph);
    *count = slot_count(&c->store);
    return c->names != nullptr ? c->names : none;
}

}  // namespace varkel
