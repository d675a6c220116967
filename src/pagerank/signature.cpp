// What run_pagerank shows of its parameters: the interned names the binder
// matches keywords against, the default objects, the code object, the
// __defaults__ tuple and the __annotations__ dict, all made from
// run_pagerank_parameters (parameters.h), and the function object that
// carries them.

#include "module_state.h"

namespace varkel {

namespace {

PagerankState &state = pagerank_state;

// Locals of run_pagerank's code object after the parameters: the values
// the body names, so that tracebacks and introspection see them.
constexpr const char *body_local_names[] = {
    "node_array_size",
    "num_nodes",
    "init_score_array",
    "personalization_array",
    "dangling_weight_array",
    "i",
    "sum_init_score",
    "sum_personalization",
    "sum_dangling_weight",
    "node_name",
    "idx",
    "rank_result",
    "result",
};
constexpr int num_locals = num_params +
                           static_cast<int>(sizeof(body_local_names) / sizeof(body_local_names[0]));
static_assert(num_locals == 20, "run_pagerank has 20 local names");

constexpr int code_flags = CO_OPTIMIZED | CO_NEWLOCALS;

// A new reference to the object of a parameter's default, or null with an
// exception set.
PyObject *
new_default_object(const Default &value)
{
    switch (value.kind) {
    case DefaultKind::none:
        return Py_NewRef(Py_None);
    case DefaultKind::real:
        return PyFloat_FromDouble(value.real);
    case DefaultKind::integer:
        return PyLong_FromLong(value.integer);
    case DefaultKind::required:
        break;
    }
    PyErr_BadInternalCall();
    return nullptr;
}

}  // namespace

int
create_parameter_strings()
{
    for (int i = 0; i < num_params; i++) {
        const Parameter &parameter = run_pagerank_parameters[i];
        if (store(&state.param_names[i], PyUnicode_InternFromString(parameter.name)) < 0 ||
            store(&state.param_annotations[i], PyUnicode_InternFromString(parameter.annotation)) <
                0) {
            return -1;
        }
    }
    state.param_names[num_params] = nullptr;
    return 0;
}

int
create_parameter_defaults()
{
    PyObject *defaults = PyTuple_New(num_params - num_required);
    if (defaults == nullptr) {
        return -1;
    }
    for (int i = num_required; i < num_params; i++) {
        PyObject *value = new_default_object(run_pagerank_parameters[i].default_value);
        if (store(&state.param_defaults[i], value) < 0) {
            Py_DECREF(defaults);
            return -1;
        }
        PyTuple_SET_ITEM(defaults, i - num_required, Py_NewRef(value));
    }
    return store(&state.defaults, defaults);
}

// run_pagerank's code object: the parameters and the body's named values
// as locals.  It exists for signature inspection and for the file and line
// that tracebacks show, but it can also be run, as in
// types.FunctionType(run_pagerank.__code__, {}) (a common way to copy a
// function).  So it carries the bytecode and line table of
// PyCode_NewEmpty(), which raise AssertionError when run: the interpreter
// cannot run a code object without any bytecode.
PyObject *
create_code_object()
{
    PyObject *varnames = PyTuple_New(num_locals);
    PyObject *name = nullptr;
    PyCodeObject *empty = nullptr;
    PyObject *bytecode = nullptr;
    PyObject *linetable = nullptr;
    PyCodeObject *code = nullptr;
    if (varnames == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < num_params; i++) {
        PyTuple_SET_ITEM(varnames, i, Py_NewRef(state.param_names[i]));
    }
    for (int i = num_params; i < num_locals; i++) {
        PyObject *local = PyUnicode_InternFromString(body_local_names[i - num_params]);
        if (local == nullptr) {
            goto done;
        }
        PyTuple_SET_ITEM(varnames, i, local);
    }
    name = PyUnicode_InternFromString("run_pagerank");
    if (name == nullptr) {
        goto done;
    }
    empty = PyCode_NewEmpty(stub_file, "run_pagerank", stub_definition_line);
    if (empty == nullptr) {
        goto done;
    }
    bytecode = PyCode_GetCode(empty);
    if (bytecode == nullptr) {
        goto done;
    }
    linetable = PyObject_GetAttrString(reinterpret_cast<PyObject *>(empty), "co_linetable");
    if (linetable == nullptr) {
        goto done;
    }
    code = PyUnstable_Code_NewWithPosOnlyArgs(num_params,  // argcount
                                              0,           // posonlyargcount
                                              0,           // kwonlyargcount
                                              num_locals,  // nlocals
                                              1,           // stacksize: the AssertionError raised
                                              code_flags,  // flags
                                              bytecode,    // code
                                              state.empty_tuple,     // consts
                                              state.empty_tuple,     // names
                                              varnames,              // varnames
                                              state.empty_tuple,     // freevars
                                              state.empty_tuple,     // cellvars
                                              state.source_file,     // filename
                                              name,                  // name
                                              name,                  // qualname
                                              stub_definition_line,  // firstlineno
                                              linetable,             // linetable
                                              state.empty_bytes);    // exceptiontable

done:
    Py_XDECREF(linetable);
    Py_XDECREF(bytecode);
    Py_XDECREF(empty);
    Py_XDECREF(name);
    Py_DECREF(varnames);
    return reinterpret_cast<PyObject *>(code);
}

PyObject *
create_annotations()
{
    PyObject *annotations = PyDict_New();
    if (annotations == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < num_params; i++) {
        if (PyDict_SetItem(annotations, state.param_names[i], state.param_annotations[i]) < 0) {
            Py_DECREF(annotations);
            return nullptr;
        }
    }
    return annotations;
}

// The function object is tracked by the garbage collector, uses deferred
// reference counting, and has its defaults and annotations attached.
PyObject *
create_run_pagerank(PyObject *qualname)
{
    PyObject *module_name = PyUnicode_InternFromString(module_full_name);
    if (module_name == nullptr) {
        return nullptr;
    }
    PyObject *function = new_function_object(state.function_type, &run_pagerank_definition,
                                             qualname, module_name, state.module_namespace,
                                             state.code_object);
    Py_DECREF(module_name);
    if (function == nullptr) {
        return nullptr;
    }
    PyObject_GC_Track(function);
    (void)PyUnstable_Object_EnableDeferredRefcount(function);
    if (function_object_attach(function, state.defaults, state.annotations) < 0) {
        Py_DECREF(function);
        return nullptr;
    }
    return function;
}

}  // namespace varkel
