// run_pagerank's definition record and its argument binder.
//
// The binder is the vectorcall entry of the run_pagerank function object.
// It binds positional and keyword arguments to the parameters of
// run_pagerank_parameters (parameters.h), fills in the defaults, runs each
// parameter's converter (the conversions of alpha, max_iter and tol, then
// the type tests of graph and the three dicts) and hands the result to
// run_pagerank_body.  Binding allocates nothing but the int() of a non-int
// max_iter: the slots are a fixed array here and the defaults are shared
// objects of the module state.

#include "module_state.h"

#include <cstring>

namespace varkel {
namespace {

constexpr char run_pagerank_doc[] =
    "\n"
    "    运行PageRank算法\n"
    "    :param graph: 有向图\n"
    "    :param init_score: 初始分数\n"
    "    :param personalization: 节点的个性化向量\n"
    "    :param dangling_weight: 悬空节点的权重\n"
    "    :param alpha: 阻尼系数\n"
    "    :param max_iter: 最大迭代次数\n"
    "    :param tol: 收敛阈值\n"
    "    :return: PageRank值列表\n"
    "    ";
// 242 characters; this catches a source read in another encoding.
static_assert(sizeof(run_pagerank_doc) == 328 + 1, "run_pagerank's docstring is 328 UTF-8 bytes");

constexpr const char function_name[] = "run_pagerank";
constexpr const char traceback_name[] = "varkel.pagerank.run_pagerank";

void
raise_positional_count(bool at_least, Py_ssize_t given)
{
    Py_ssize_t bound = at_least ? num_required : num_params;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, at_least ? "at least" : "at most", bound, bound == 1 ? "" : "s",
                 given);
}

void
raise_argument_type(const char *param, const char *expected, PyObject *got)
{
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(got)->tp_name);
}

// Content equality of an exact str with an interned parameter name: equal
// hash, then length, character width and characters.  Hashing a str cannot
// fail, and the name's hash is cached from interning.
bool
same_text(PyObject *key, PyObject *name)
{
    if (PyObject_Hash(key) != PyObject_Hash(name)) {
        return false;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    if (length != PyUnicode_GET_LENGTH(name)) {
        return false;
    }
    int kind = PyUnicode_KIND(key);
    if (kind != PyUnicode_KIND(name)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// Looks a keyword name up among the parameter names: first those not
// filled by the nargs positional arguments, then those that are.  Returns
// the index of the equal name, -1 when no name is equal, or -2 with an
// exception set when a comparison failed.  `key` is a str or a subclass.
Py_ssize_t
find_parameter(PyObject *const *names, PyObject *key, Py_ssize_t nargs)
{
    // Call sites intern their keyword names, so identity is the common hit.
    for (Py_ssize_t i = nargs; names[i] != nullptr; i++) {
        if (names[i] == key) {
            return i;
        }
    }
    if (PyUnicode_CheckExact(key)) {
        for (Py_ssize_t i = nargs; names[i] != nullptr; i++) {
            if (same_text(key, names[i])) {
                return i;
            }
        }
        for (Py_ssize_t i = 0; i < nargs; i++) {
            if (same_text(key, names[i])) {
                return i;
            }
        }
        return -1;
    }
    // A str subclass may define its own equality: ask the interpreter.
    for (Py_ssize_t i = nargs; names[i] != nullptr; i++) {
        int equal = PyObject_RichCompareBool(names[i], key, Py_EQ);
        if (equal != 0) {
            return equal > 0 ? i : -2;
        }
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        int equal = PyObject_RichCompareBool(names[i], key, Py_EQ);
        if (equal != 0) {
            return equal > 0 ? i : -2;
        }
    }
    return -1;
}

// Converter::to_double.  Exact floats are read directly; anything else goes
// through the interpreter's float conversion.  Returns false with an
// exception set when that fails.
bool
convert_double(PyObject *value, double *out)
{
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    double converted = PyFloat_AsDouble(value);
    if (converted == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = converted;
    return true;
}

// Converter::to_int: an exact int stays, any other number is replaced in
// *value by its int(), anything else is refused.  Returns false with an
// exception set on failure.
bool
convert_int(const char *param, PyObject **value)
{
    if (PyLong_CheckExact(*value)) {
        return true;
    }
    if (!PyNumber_Check(*value)) {
        raise_argument_type(param, PyLong_Type.tp_name, *value);
        return false;
    }
    PyObject *converted = PyNumber_Long(*value);
    if (converted == nullptr) {
        return false;
    }
    Py_SETREF(*value, converted);
    return true;
}

// Runs the conversion of `parameter` on *value, a double into *real.
bool
convert_argument(const Parameter &parameter, PyObject **value, double *real)
{
    switch (parameter.converter) {
    case Converter::to_double:
        return convert_double(*value, real);
    case Converter::to_int:
        return convert_int(parameter.name, value);
    case Converter::graph:
    case Converter::weight_dict:
        break;
    }
    return true;
}

// Converter::graph: an instance of DiGraph or of a subclass.  The type is
// read from the object, not from its __class__.
bool
check_graph_argument(PyObject *value, const char *param)
{
    PyTypeObject *graph_type = pagerank_state.di_graph_type;
    if (graph_type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return false;
    }
    if (!PyType_IsSubtype(Py_TYPE(value), graph_type)) {
        raise_argument_type(param, graph_type->tp_name, value);
        return false;
    }
    return true;
}

// Converter::weight_dict.  A dict subclass is rejected like any other type,
// with a note saying why, since it would pass an isinstance test.
bool
check_dict_argument(PyObject *value, const char *param)
{
    if (value == Py_None || PyDict_CheckExact(value)) {
        return true;
    }
    raise_argument_type(param, PyDict_Type.tp_name, value);
    if (PyDict_Check(value) && pagerank_state.subclass_note != nullptr &&
        pagerank_state.str_add_note != nullptr) {
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *note_args[2] = {exc, pagerank_state.subclass_note};
        PyObject *added = PyObject_VectorcallMethod(pagerank_state.str_add_note, note_args, 2,
                                                    nullptr);
        Py_XDECREF(added);
        // Setting the TypeError again also drops whatever add_note raised.
        PyErr_SetRaisedException(exc);
    }
    return false;
}

// Runs the type test of `parameter` on `value`.
bool
check_argument(const Parameter &parameter, PyObject *value)
{
    switch (parameter.converter) {
    case Converter::graph:
        return check_graph_argument(value, parameter.name);
    case Converter::weight_dict:
        return check_dict_argument(value, parameter.name);
    case Converter::to_double:
    case Converter::to_int:
        break;
    }
    return true;
}

PyObject *
run_pagerank_vectorcall(PyObject *Py_UNUSED(callable), PyObject *const *args, size_t nargsf,
                        PyObject *kwnames)
{
    const PagerankState &state = pagerank_state;
    PyObject *values[num_params] = {};
    double reals[num_params] = {};
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkwargs = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    int traceback_line = stub_definition_line;
    PyObject *result = nullptr;

    // Bind the positional arguments; without keywords their count alone
    // tells whether the call can bind.
    if (nkwargs == 0) {
        if (nargs < num_required || nargs > num_params) {
            raise_positional_count(nargs < num_required, nargs);
            goto error;
        }
    }
    else if (nargs > num_params) {
        raise_positional_count(false, nargs);
        goto error;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        values[i] = Py_NewRef(args[i]);
    }

    // Bind the keyword arguments, in the order of the call.
    for (Py_ssize_t k = 0; k < nkwargs; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            goto error;
        }
        Py_ssize_t index = find_parameter(state.param_names, key, nargs);
        if (index == -2) {
            goto error;
        }
        if (index == -1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name, key);
            goto error;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function_name, key);
            goto error;
        }
        // A name repeated in kwnames breaks the calling convention; the
        // last value wins and the earlier one is not leaked.
        Py_XSETREF(values[index], Py_NewRef(args[nargs + k]));
    }

    // Fill in the defaults; a parameter without one must have been given.
    // A double's default is the table's double itself, with nothing to
    // convert; the others are the shared objects of __defaults__.
    for (int i = 0; i < num_params; i++) {
        if (values[i] != nullptr) {
            continue;
        }
        if (i < num_required) {
            raise_positional_count(true, nargs);
            goto error;
        }
        const Default &fallback = run_pagerank_parameters[i].default_value;
        if (fallback.kind == DefaultKind::real) {
            reals[i] = fallback.real;
            continue;
        }
        if (state.param_defaults[i] == nullptr) {
            PyErr_SetString(PyExc_SystemError, "varkel.pagerank is not initialised");
            goto error;
        }
        values[i] = Py_NewRef(state.param_defaults[i]);
    }

    // Convert the values that take a conversion, in parameter order; a
    // failure gets a traceback entry at the parameter's line of the stub.
    for (int i = 0; i < num_params; i++) {
        const Parameter &parameter = run_pagerank_parameters[i];
        if (!is_conversion(parameter.converter) || values[i] == nullptr) {
            continue;
        }
        traceback_line = parameter.stub_line;
        if (!convert_argument(parameter, &values[i], &reals[i])) {
            goto error;
        }
    }

    // Test the types of the other values, in parameter order.  These
    // errors carry no traceback entry.
    traceback_line = 0;
    for (int i = 0; i < num_params; i++) {
        const Parameter &parameter = run_pagerank_parameters[i];
        if (is_conversion(parameter.converter)) {
            continue;
        }
        if (!check_argument(parameter, values[i])) {
            goto error;
        }
    }

    result = run_pagerank_body(values[slot_graph], values[slot_init_score],
                               values[slot_personalization], values[slot_dangling_weight],
                               reals[slot_alpha], values[slot_max_iter], reals[slot_tol]);
    goto done;

error:
    if (traceback_line != 0) {
        add_traceback_entry(traceback_name, traceback_line);
    }
done:
    for (PyObject *&value : values) {
        Py_CLEAR(value);
    }
    return result;
}

}  // namespace

const FunctionDefinition run_pagerank_definition = {
    function_name,
    run_pagerank_doc,
    run_pagerank_vectorcall,
};

}  // namespace varkel
