// varkel.di_graph: weighted directed graphs kept in native records.
//
// The module: its state (the three types), its execution, and the
// definition PyInit_di_graph hands the interpreter.  The types live in
// graph_type.cpp (DiGraph) and views.cpp (DiNode, DiEdge); their parts in
// the files di_graph_internal.h lists.
#include "di_graph_internal.h"

namespace varkel {

namespace {

ModuleState *
module_state(PyObject *module)
{
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

}  // namespace

// The state of the module that defines DiGraph, found from an instance of
// DiGraph or of a subclass.
ModuleState *
state_of_graph(PyObject *graph)
{
    PyObject *module = PyType_GetModuleByDef(Py_TYPE(graph), &di_graph_module);
    return module == nullptr ? nullptr : module_state(module);
}

namespace {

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
    st->map_watcher_id = -1;
    st->map_watcher_id = PyDict_AddWatcher(map_watcher);
    if (st->map_watcher_id < 0) {
        return -1;
    }
    if (add_type(module, &DiNode_spec, &st->node_type) < 0 ||
        add_type(module, &DiEdge_spec, &st->edge_type) < 0 ||
        add_type(module, &DiGraph_spec, &st->graph_type) < 0) {
        return -1;
    }
    // What other native modules read of this module's graphs
    // (capi/graph_api.h); it lives in the module state, as long as the
    // module that a user of the capsule keeps.
    st->api = {capi::graph_api_version, 0, st->graph_type, slot_names_lock_held};
    if (PyModule_Add(module, "_graph_api",
                     PyCapsule_New(&st->api, capi::graph_api_capsule, nullptr)) < 0) {
        return -1;
    }
    if (vocabulary_init(module, st) < 0) {
        return -1;
    }
    PyObject *all = Py_BuildValue("[sssss]", "DiGraph", "DiNode", "DiEdge", "NodeList", "EdgeList");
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
    Py_VISIT(st->vocabulary);
    return 0;
}

int
di_graph_clear(PyObject *module)
{
    ModuleState *st = module_state(module);
    Py_CLEAR(st->node_type);
    Py_CLEAR(st->edge_type);
    Py_CLEAR(st->graph_type);
    Py_CLEAR(st->vocabulary);
    return 0;
}

void
di_graph_free(void *module)
{
    ModuleState *st = module_state(static_cast<PyObject *>(module));
    (void)di_graph_clear(static_cast<PyObject *>(module));
    if (st->map_watcher_id >= 0 && PyDict_ClearWatcher(st->map_watcher_id) < 0) {
        PyErr_Clear();
    }
    st->map_watcher_id = -1;
}

PyModuleDef_Slot di_graph_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(di_graph_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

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

}  // namespace varkel

PyMODINIT_FUNC
PyInit_di_graph(void)
{
    return PyModuleDef_Init(&varkel::di_graph_module);
}
