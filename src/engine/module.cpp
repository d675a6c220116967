// The varkel._engine module and its PageRank type.
//
// The module runs without the GIL (Py_MOD_GIL_NOT_USED): a PageRank object
// is never changed after it is made, so any number of threads can run it
// at once, and each run owns its vectors.  Its state is per process, made
// once by the exec function; the module serves one interpreter.

#include "engine.h"

#include <sched.h>

#include <cstdlib>

namespace varkel::engine {

// Zero until engine_exec fills it. pagerank_new checks its argument against graph_type, and the
// run methods take the builtin sum, the Mapping type and the Ranking type from here.
EngineState engine_state = {};

namespace {

// The "--" line after the signature is CPython's marker: what stands before it becomes
// __text_signature__, the rest __doc__.
constexpr char pagerank_doc[] =
    "PageRank(graph)\n--\n\n"
    "A DiGraph's weight matrix, read once, ranked as often as asked.\n\n"
    "The matrix and the node names are copied from the graph; changing the\n"
    "graph afterwards does not change the engine.  Raises ValueError for a\n"
    "non-finite edge weight and for a non-finite or negative out-weight total,\n"
    "naming the node.";

// Also runs on an object whose build failed halfway, which works because new_pagerank nulls each
// field first. An instance of a heap type owns a reference to its type, so the type is read before
// the memory goes and released last.
void
pagerank_dealloc(PyObject *op)
{
    auto *self = reinterpret_cast<PageRankObject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    free_matrix(&self->matrix);
    std::free(self->order);
    Py_XDECREF(self->names);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *
pagerank_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"graph", nullptr};
    PyObject *graph;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:PageRank", const_cast<char **>(keywords),
                                     &graph)) {
        return nullptr;
    }
    // Subclasses of DiGraph pass too. The check comes before the allocation, so build_from_graph
    // is only called here with a DiGraph.
    if (!PyObject_TypeCheck(graph, reinterpret_cast<PyTypeObject *>(engine_state.graph_type))) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'graph' has incorrect type (expected DiGraph, got %.200s)",
                     Py_TYPE(graph)->tp_name);
        return nullptr;
    }
    PageRankObject *self = new_pagerank(type);
    if (self == nullptr) {
        return nullptr;
    }
    // Dropping the only reference runs pagerank_dealloc, which frees whatever the build had
    // stored; the exception stays set for the caller.
    if (build_from_graph(self, graph) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

PyObject *
get_num_nodes(PyObject *op, void *)
{
    // Counts the names rather than matrix.n, which includes empty slots. The macro does not check
    // its argument, so names must already be a tuple.
    return PyLong_FromSsize_t(PyTuple_GET_SIZE(reinterpret_cast<PageRankObject *>(op)->names));
}

PyObject *
get_num_edges(PyObject *op, void *)
{
    return PyLong_FromSize_t(reinterpret_cast<PageRankObject *>(op)->matrix.nnz);
}

PyObject *
get_nbytes(PyObject *op, void *)
{
    const auto *self = reinterpret_cast<PageRankObject *>(op);
    // Each name adds its 8-byte slot in order and one pointer in the tuple, so 1000 names add
    // 16000 bytes on a 64-bit platform. The string objects themselves are not counted.
    return PyLong_FromSize_t(matrix_bytes(self->matrix) +
                             static_cast<std::size_t>(PyTuple_GET_SIZE(self->names)) *
                                 (sizeof(std::uint64_t) + sizeof(PyObject *)));
}

PyObject *
get_names(PyObject *op, void *)
{
    // Hands out the engine's own tuple, not a copy; a tuple cannot be changed by the caller, so
    // order keeps matching it.
    return Py_NewRef(reinterpret_cast<PageRankObject *>(op)->names);
}

PyGetSetDef pagerank_getset[] = {
    {"num_nodes", get_num_nodes, nullptr, PyDoc_STR("Nodes ranked (the graph's live nodes)."),
     nullptr},
    {"num_edges", get_num_edges, nullptr, PyDoc_STR("Entries of the matrix (the graph's edges)."),
     nullptr},
    {"nbytes", get_nbytes, nullptr,
     PyDoc_STR("Bytes the engine holds: the matrix, the slot of each name and the name table."),
     nullptr},
    {"nodes", get_names, nullptr, PyDoc_STR("The node names, in the graph's node order."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions with METH_KEYWORDS take three arguments, unlike PyCFunction; going through void (*)()
// makes the cast explicit, and the flags tell the interpreter the real signature. With METH_CLASS,
// from_edges receives the type in place of an instance.
PyMethodDef pagerank_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pagerank_run)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("run(init_score=None, personalization=None, dangling_weight=None, alpha=0.85, "
               "max_iter=100, tol=1e-06, threads=None)\n--\n\n"
               "Ranks the nodes; returns a varkel.Ranking.")},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pagerank_run_many)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("run_many(personalizations, *, init_scores=None, dangling_weights=None, "
               "alpha=0.85, max_iter=100, tol=1e-06, threads=None)\n--\n\n"
               "One ranking per personalization, in one pass over the matrix per iteration.")},
    {"from_edges", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pagerank_from_edges)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR("from_edges(sources, targets, weights=None)\n--\n\n"
               "The engine of DiGraph rows (source, target, weight), built without a DiGraph.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pagerank_slots[] = {
    {Py_tp_doc, const_cast<char *>(pagerank_doc)},
    {Py_tp_new, reinterpret_cast<void *>(pagerank_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(pagerank_dealloc)},
    {Py_tp_methods, pagerank_methods},
    {Py_tp_getset, pagerank_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and without Py_TPFLAGS_HAVE_GC it
// needs no traverse function. The part of the name before the dot becomes __module__, so the type
// shows as varkel.PageRank although it is made in varkel._engine.
PyType_Spec pagerank_spec = {
    "varkel.PageRank", sizeof(PageRankObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    pagerank_slots,
};

// Returns a new reference, or null with the import or attribute error set. The value has its own
// reference, so the module's can go first.
PyObject *
attribute_of(const char *module, const char *name)
{
    PyObject *m = PyImport_ImportModule(module);
    if (m == nullptr) {
        return nullptr;
    }
    PyObject *value = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return value;
}

int
engine_exec(PyObject *module)
{
    EngineState &st = engine_state;
    // pagerank_type doubles as the loaded flag. It is set only after the lookups and the type
    // creation have succeeded, so a load that failed earlier does not trip this check.
    if (st.pagerank_type != nullptr) {
        PyErr_SetString(PyExc_ImportError, "varkel._engine can be loaded once per process");
        return -1;
    }
    // Resolved once at load, so replacing builtins.sum later does not change how a run adds up its
    // weights.
    st.graph_type = attribute_of("varkel.di_graph", "DiGraph");
    st.builtin_sum = attribute_of("builtins", "sum");
    st.mapping_type = attribute_of("collections.abc", "Mapping");
    st.ranking_type = attribute_of("varkel.ranking", "Ranking");
    if (st.graph_type == nullptr || st.builtin_sum == nullptr || st.mapping_type == nullptr ||
        st.ranking_type == nullptr) {
        return -1;
    }
    PyObject *type = PyType_FromModuleAndSpec(module, &pagerank_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    st.pagerank_type = reinterpret_cast<PyTypeObject *>(type);
    // The module keeps its reference; the state holds another for the process.
    Py_INCREF(type);
    // The attribute name is the part of the type's name after the last dot, here PageRank.
    return PyModule_AddType(module, st.pagerank_type) < 0 ? -1 : 0;
}

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(engine_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size of 0 means no per-module memory, since the state is in engine_state; initialisation
// through slots requires a size that is not negative.
PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "varkel._engine",
    PyDoc_STR("The ranking engine behind varkel.PageRank."),
    0,
    nullptr,
    engine_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PageRankObject *
new_pagerank(PyTypeObject *type)
{
    // tp_alloc returns raw zeroed memory and runs no C++ constructor, so the fields are assigned
    // by hand. names_cover_live starts false, which makes make_column fill per-slot vectors unless
    // a builder sets it.
    auto *self = reinterpret_cast<PageRankObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->matrix = Matrix{};
    self->names = nullptr;
    self->order = nullptr;
    self->names_cover_live = false;
    return self;
}

unsigned
available_cores()
{
    // Counts the CPUs the calling thread may run on, not those of the machine: pinned to 4 of 64,
    // it gives 4. If the call fails, the answer is 1. convert_threads uses this as the upper limit
    // when the caller gives no thread count.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return 1;
}

}  // namespace varkel::engine

PyMODINIT_FUNC
PyInit__engine()
{
    // Returns only the definition; the import machinery then creates the module and calls
    // engine_exec through its slot.
    return PyModuleDef_Init(&varkel::engine::engine_module);
}
