// Per-process state of varkel.pagerank and the entry points shared by its
// source files.
//
// The module keeps no per-module state: everything lives here, is written
// once by the exec function (pagerank.cpp, which has signature.cpp make
// run_pagerank's attributes) and is only read afterwards.
// Every object entry holds a strong reference; nothing is ever released
// while the process lives.
#ifndef VARKEL_PAGERANK_MODULE_STATE_H
#define VARKEL_PAGERANK_MODULE_STATE_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include "parameters.h"

#include <cstdint>

namespace varkel {

constexpr const char module_full_name[] = "varkel.pagerank";

struct PagerankState {
    std::int64_t first_interpreter_id;  // -1 until the first create call
    PyObject *initialised_module;       // also the re-initialisation marker
    PyObject *module_namespace;         // dict of the initialised module
    PyObject *builtins_module;
    PyObject *builtin_sum;  // builtins.sum as found at exec
    PyTypeObject *di_node_type;
    PyTypeObject *di_edge_type;
    PyTypeObject *di_graph_type;

    // dict.values, resolved from the type and name once, then kept.
    PyObject *dict_type;
    PyObject *values_name;
    PyObject *dict_values;

    PyObject *float_zero;  // 0.0
    PyObject *float_one;   // 1.0

    // Made from run_pagerank_parameters (parameters.h), in its order.
    // Interned names, then a null end marker.
    PyObject *param_names[num_params + 1];
    // Interned annotation strings; equal texts are one object.
    PyObject *param_annotations[num_params];
    // The default objects, which the binder fills in and __defaults__
    // holds; null for a parameter without a default.
    PyObject *param_defaults[num_params];

    PyObject *str_add_note;   // "add_note"
    PyObject *subclass_note;  // note added to dict-subclass errors
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *empty_str;
    PyObject *source_file;  // stub_file as a str

    PyTypeObject *function_type;  // the function-like type
    PyObject *code_object;        // run_pagerank.__code__
    PyObject *defaults;           // __defaults__: the param_defaults that are set
    PyObject *annotations;        // __annotations__: name -> annotation string
    PyObject *run_pagerank;       // the published function object
};

extern PagerankState pagerank_state;

// Stores a new reference into a state entry, dropping what an earlier,
// failed exec left there.  A null `value` (its maker failed) is passed on
// as -1 with the maker's exception.
inline int
store(PyObject **entry, PyObject *value)
{
    if (value == nullptr) {
        return -1;
    }
    Py_XSETREF(*entry, value);
    return 0;
}

inline int
store_type(PyTypeObject **entry, PyTypeObject *value)
{
    if (value == nullptr) {
        return -1;
    }
    Py_XSETREF(*entry, value);
    return 0;
}

// Adds a traceback entry for a frame named `name` at `line` of stub_file
// to the pending exception.  An exception must be set;
// if the entry cannot be made, the original exception stays pending.
void add_traceback_entry(const char *name, int line);

// --- function_object.cpp: the function-like type (run_pagerank's type) ---

// Static description of a function: its name, its UTF-8 docstring and its
// vectorcall entry.  __name__ and __doc__ are made from it on first read.
struct FunctionDefinition {
    const char *name;
    const char *doc;
    vectorcallfunc vectorcall;
};

// The function-like heap type; a new reference, or null with an exception.
PyTypeObject *create_function_type();

// A new function object of `type` for `definition`, not yet tracked by the
// garbage collector.  References to qualname, module, globals and code are
// taken; defaults, kwdefaults and annotations start empty.
PyObject *new_function_object(PyTypeObject *type, const FunctionDefinition *definition,
                              PyObject *qualname, PyObject *module, PyObject *globals,
                              PyObject *code);

// Attach __defaults__ / __annotations__ without the assignment warnings;
// each takes a new reference.  Return 0, or -1 with an exception set.
int function_object_attach(PyObject *function, PyObject *defaults, PyObject *annotations);

// --- binder.cpp: run_pagerank's definition and argument binder ------------

extern const FunctionDefinition run_pagerank_definition;

// --- signature.cpp: run_pagerank's attributes, made from its parameters ----

// Interns the parameter names and annotation strings into the state.
// Return 0, or -1 with an exception set.
int create_parameter_strings();

// Makes the default objects and the __defaults__ tuple in the state.
// Return 0, or -1 with an exception set.
int create_parameter_defaults();

// run_pagerank.__code__ / __annotations__; a new reference, or null with
// an exception set.
PyObject *create_code_object();
PyObject *create_annotations();

// The run_pagerank function object named `qualname`, with the state's
// code object, defaults and annotations; a new reference, or null with an
// exception set.
PyObject *create_run_pagerank(PyObject *qualname);

// --- body.cpp ---------------------------------------------------------------

// Ranks `graph` once the binder has bound and checked the arguments: the
// dicts are None or exact dicts, max_iter an exact int.  Returns a new
// reference to the dict of scores, or null with an exception set.
PyObject *run_pagerank_body(PyObject *graph, PyObject *init_score, PyObject *personalization,
                            PyObject *dangling_weight, double alpha, PyObject *max_iter,
                            double tol);

}  // namespace varkel

#endif  // VARKEL_PAGERANK_MODULE_STATE_H
