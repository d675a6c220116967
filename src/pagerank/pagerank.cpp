// The varkel.pagerank extension module: its definition, the create and exec
// functions of multi-phase initialisation, and the per-process state that
// every call of run_pagerank reads.
//
// The module keeps no per-module state.  Everything lives in pagerank_state,
// which is why the module serves one interpreter per process (the create
// function refuses any other) and has one initialised module object per
// process (the exec function refuses any other).  Nothing is ever torn down.

#include "module_state.h"

#include "di_graph_object.h"

#include <cstddef>
#include <cstdint>

static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 14,
              "varkel.pagerank is built against the CPython 3.14 headers");

namespace varkel {

namespace {

constexpr PagerankState
initial_state()
{
    PagerankState initial{};
    initial.first_interpreter_id = -1;
    return initial;
}

}  // namespace

PagerankState pagerank_state = initial_state();

namespace {

PagerankState &state = pagerank_state;

constexpr const char sibling_module_name[] = "varkel.di_graph";
constexpr const char exec_frame_name[] = "init varkel.pagerank";

// --- create -----------------------------------------------------------------

// Attributes of the module spec that become module attributes.  `__path__` is
// only given to a module whose module spec names submodule search locations.
struct SpecCopy {
    const char *spec_attribute;
    const char *module_key;
    bool skip_none;
};

constexpr SpecCopy spec_copies[] = {
    {"loader", "__loader__", false},
    {"origin", "__file__", false},
    {"parent", "__package__", false},
    {"submodule_search_locations", "__path__", true},
};

PyObject *
pagerank_create(PyObject *module_spec, PyModuleDef *Py_UNUSED(def))
{
    PyObject *name = nullptr;
    PyObject *module = nullptr;
    PyObject *module_dict;

    std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1) {
        return nullptr;
    }
    // The first interpreter to get here owns the module for good, even if
    // its import fails later on.
    if (state.first_interpreter_id == -1) {
        state.first_interpreter_id = id;
    }
    else if (id != state.first_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (state.initialised_module != nullptr) {
        return Py_NewRef(state.initialised_module);
    }

    name = PyObject_GetAttrString(module_spec, "name");
    if (name == nullptr) {
        return nullptr;
    }
    module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) {
        return nullptr;
    }
    module_dict = PyModule_GetDict(module);  // borrowed
    if (module_dict == nullptr) {
        goto error;
    }
    for (const SpecCopy &copy : spec_copies) {
        PyObject *value;
        int found = PyObject_GetOptionalAttrString(module_spec, copy.spec_attribute, &value);
        if (found < 0) {
            goto error;
        }
        if (found == 0) {
            continue;  // missing from the module spec: the module keeps its own value
        }
        if (copy.skip_none && value == Py_None) {
            Py_DECREF(value);
            continue;
        }
        int rc = PyDict_SetItemString(module_dict, copy.module_key, value);
        Py_DECREF(value);
        if (rc < 0) {
            goto error;
        }
    }
    return module;

error:
    Py_DECREF(module);
    return nullptr;
}

// --- the sibling's types ----------------------------------------------------

// Fetches `class_name` from the sibling module and checks that its
// instances are at least `expected_size` bytes, the layout this module reads.
// Larger instances are accepted with a warning.
PyTypeObject *
import_sized_type(PyObject *module, const char *class_name, std::size_t expected_size)
{
    PyObject *result = PyObject_GetAttrString(module, class_name);
    if (result == nullptr) {
        return nullptr;
    }
    if (!PyType_Check(result)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", sibling_module_name,
                     class_name);
        goto error;
    }
    {
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(result);
        Py_ssize_t basic_size = type->tp_basicsize;
        Py_ssize_t item_size = type->tp_itemsize;
        // A variable-sized type has room for at least one aligned item past
        // its basic size.
        if (item_size != 0) {
            std::size_t alignment = expected_size % 8 != 0 ? expected_size % 8 : 8;
            if (static_cast<std::size_t>(item_size) < alignment) {
                item_size = static_cast<Py_ssize_t>(alignment);
            }
        }
        if (static_cast<std::size_t>(basic_size + item_size) < expected_size) {
            PyErr_Format(PyExc_ValueError,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         sibling_module_name, class_name, static_cast<Py_ssize_t>(expected_size),
                         basic_size + item_size);
            goto error;
        }
        if (static_cast<std::size_t>(basic_size) > expected_size) {
            if (PyErr_WarnFormat(nullptr, 0,
                                 "%.200s.%.200s size changed, may indicate binary incompatibility. "
                                 "Expected %zd from C header, got %zd from PyObject",
                                 sibling_module_name, class_name,
                                 static_cast<Py_ssize_t>(expected_size), basic_size) < 0) {
                goto error;
            }
        }
        return type;
    }

error:
    Py_DECREF(result);
    return nullptr;
}

// --- exec -------------------------------------------------------------------

// The builtins module as sys.modules holds it.  Without an entry, a new
// empty module is entered and used; an entry that is not a module is used
// as it is.
PyObject *
fetch_builtins_module()
{
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *builtins;
    int found = PyMapping_GetOptionalItemString(modules, "builtins", &builtins);
    if (found < 0) {
        return nullptr;
    }
    if (found > 0) {
        return builtins;
    }
    builtins = PyModule_New("builtins");
    if (builtins == nullptr) {
        return nullptr;
    }
    if (PyMapping_SetItemString(modules, "builtins", builtins) < 0) {
        Py_DECREF(builtins);
        return nullptr;
    }
    return builtins;
}

// Warns when the runtime is not the 3.14 the module was compiled for.
// Only major and minor version count.  Returns -1 when the warning was
// turned into an error.
int
check_runtime_version()
{
    const unsigned long runtime = Py_Version;
    const unsigned long compiled = (PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION;
    if ((runtime >> 16) == compiled) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_full_name, "does not match",
                  static_cast<int>((runtime >> 24) & 0xff),
                  static_cast<int>((runtime >> 16) & 0xff));
    return PyErr_WarnEx(nullptr, message, 1);
}

// The parameters' interned names and annotation strings, and the names,
// numbers and empty objects that the binder, the body and run_pagerank's
// code object share.
int
create_constants()
{
    if (create_parameter_strings() < 0) {
        return -1;
    }
    if (store(&state.str_add_note, PyUnicode_InternFromString("add_note")) < 0 ||
        store(&state.values_name, PyUnicode_InternFromString("values")) < 0 ||
        store(&state.subclass_note,
              PyUnicode_FromString("Subclasses of built-in types are rejected here, "
                                   "which is stricter than PEP 484 asks for.")) < 0 ||
        store(&state.float_zero, PyFloat_FromDouble(0.0)) < 0 ||
        store(&state.float_one, PyFloat_FromDouble(1.0)) < 0 ||
        store(&state.empty_tuple, PyTuple_New(0)) < 0 ||
        store(&state.empty_bytes, PyBytes_FromStringAndSize("", 0)) < 0 ||
        store(&state.empty_str, PyUnicode_FromStringAndSize("", 0)) < 0 ||
        store(&state.source_file, PyUnicode_FromString(stub_file)) < 0) {
        return -1;
    }
    return 0;
}

int
pagerank_exec(PyObject *module)
{
    PyObject *sum_name = nullptr;
    PyObject *sibling = nullptr;
    PyObject *public_name = nullptr;
    PyObject *all = nullptr;
    PyObject *test_dict = nullptr;
    PyObject *modules;
    PyObject *module_dict;
    int found;

    // One initialised module per process: executing it again is a
    // no-op, any other module object is refused.
    if (state.initialised_module != nullptr) {
        if (state.initialised_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pagerank' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }

    // Recorded from here on; a failure below empties the record again.
    state.initialised_module = Py_NewRef(module);

    // Calls never release the GIL, so the module needs it.  The default
    // build always has it and offers no call to declare it.
#ifdef Py_GIL_DISABLED
    (void)PyUnstable_Module_SetGIL(module, Py_MOD_GIL_USED);
#endif

    module_dict = PyModule_GetDict(module);  // borrowed
    if (module_dict == nullptr) {
        goto error;
    }
    Py_XSETREF(state.module_namespace, Py_NewRef(module_dict));

    if (store(&state.builtins_module, fetch_builtins_module()) < 0) {
        goto error;
    }
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins_module) < 0) {
        goto error;
    }

    if (check_runtime_version() < 0) {
        goto error;
    }

    if (create_constants() < 0) {
        goto error;
    }

    // From here on a failure carries a traceback entry naming the module's
    // initialisation.

    if (store_type(&state.function_type, create_function_type()) < 0) {
        goto error_traced;
    }

    // Registered under its full name whatever name the module spec gave it,
    // unless something already holds that name.
    modules = PyImport_GetModuleDict();  // borrowed
    found = PyMapping_HasKeyStringWithError(modules, module_full_name);
    if (found < 0) {
        goto error_traced;
    }
    if (found == 0 && PyMapping_SetItemString(modules, module_full_name, module) < 0) {
        goto error_traced;
    }

    // Taken once, so that rebinding builtins.sum later changes nothing.
    sum_name = PyUnicode_InternFromString("sum");
    if (sum_name == nullptr) {
        goto error_traced;
    }
    {
        PyObject *builtin_sum;
        found = PyObject_GetOptionalAttr(state.builtins_module, sum_name, &builtin_sum);
        if (found < 0) {
            goto error_traced;
        }
        if (found == 0) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", sum_name);
            goto error_traced;
        }
        Py_XSETREF(state.builtin_sum, builtin_sum);
    }

    Py_XSETREF(state.dict_type, Py_NewRef(reinterpret_cast<PyObject *>(&PyDict_Type)));
    if (store(&state.dict_values, PyObject_GetAttr(state.dict_type, state.values_name)) < 0) {
        goto error_traced;
    }

    if (store(&state.code_object, create_code_object()) < 0) {
        goto error_traced;
    }

    // The types are checked against the layouts this module reads.
    sibling = PyImport_ImportModule(sibling_module_name);
    if (sibling == nullptr) {
        goto error_traced;
    }
    if (store_type(&state.di_node_type,
                   import_sized_type(sibling, "DiNode", sizeof(PyObject) + di_node_extra)) < 0 ||
        store_type(&state.di_edge_type,
                   import_sized_type(sibling, "DiEdge", sizeof(PyObject) + di_edge_extra)) < 0 ||
        store_type(&state.di_graph_type,
                   import_sized_type(sibling, "DiGraph", sizeof(PyObject) + di_graph_extra)) < 0) {
        goto error_traced;
    }
    Py_CLEAR(sibling);

    public_name = PyUnicode_InternFromString("run_pagerank");
    if (public_name == nullptr) {
        goto error_traced;
    }
    all = PyList_New(1);
    if (all == nullptr) {
        goto error_traced;
    }
    PyList_SET_ITEM(all, 0, Py_NewRef(public_name));
    if (PyDict_SetItemString(state.module_namespace, "__all__", all) < 0) {
        goto error_traced;
    }

    if (create_parameter_defaults() < 0) {
        goto error_traced;
    }

    if (store(&state.annotations, create_annotations()) < 0) {
        goto error_traced;
    }

    if (store(&state.run_pagerank, create_run_pagerank(public_name)) < 0) {
        goto error_traced;
    }
    if (PyDict_SetItem(state.module_namespace, public_name, state.run_pagerank) < 0) {
        goto error_traced;
    }

    test_dict = PyDict_New();
    if (test_dict == nullptr ||
        PyDict_SetItemString(state.module_namespace, "__test__", test_dict) < 0) {
        goto error_traced;
    }

    Py_DECREF(test_dict);
    Py_DECREF(all);
    Py_DECREF(public_name);
    Py_DECREF(sum_name);
    return 0;

error_traced:
    add_traceback_entry(exec_frame_name, stub_docstring_line);
error:
    // The next import attempt starts afresh; what this one stored stays
    // until that attempt replaces it.
    Py_CLEAR(state.initialised_module);
    Py_XDECREF(test_dict);
    Py_XDECREF(all);
    Py_XDECREF(public_name);
    Py_XDECREF(sibling);
    Py_XDECREF(sum_name);
    return -1;
}

PyMethodDef pagerank_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot pagerank_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(pagerank_create)},
    {Py_mod_exec, reinterpret_cast<void *>(pagerank_exec)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef pagerank_module = {
    PyModuleDef_HEAD_INIT,
    "pagerank",        // m_name
    nullptr,           // m_doc: the module has no docstring
    0,                 // m_size: all state is per process
    pagerank_methods,  // run_pagerank is added by exec
    pagerank_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace varkel

PyMODINIT_FUNC
PyInit_pagerank(void)
{
    return PyModuleDef_Init(&varkel::pagerank_module);
}
