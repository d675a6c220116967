// The function-like type behind run_pagerank.
//
// A compiled function is called straight through a native vectorcall entry,
// yet it carries what the interpreter's tools expect of a Python function:
// __code__, __defaults__, __kwdefaults__ and __annotations__ for signature
// inspection, __get__ for method binding, __reduce__ for pickling by
// reference, a weakref list and an instance __dict__.  The stored attributes
// only describe the function: assigning __defaults__ and the like changes
// what they read back, never how a call binds its arguments.

#include "module_state.h"

#include <cstddef>
#include <cstring>

namespace varkel {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;             // read through __vectorcalloffset__
    const FunctionDefinition *definition;  // static: name, doc, entry
    PyObject *name;                        // null until first read, then an interned str
    PyObject *qualname;                    // a str
    PyObject *module;                      // any object; null reads as None
    PyObject *doc;                         // null until first read, then any object
    PyObject *globals;
    PyObject *code;
    PyObject *defaults;     // a tuple, or null for None
    PyObject *kwdefaults;   // a dict, or null for None
    PyObject *annotations;  // a dict, or null: a new dict on the next read
    PyObject *dict;         // instance __dict__, made on demand
    PyObject *weakreflist;
};

inline FunctionObject *
as_function(PyObject *op)
{
    return reinterpret_cast<FunctionObject *>(op);
}

void function_dealloc(PyObject *self);

// Returns a new reference to *slot, or to None when it is empty.
PyObject *
read_stored(PyObject *self, PyObject **slot)
{
    PyObject *result;
    (void)self;  // only the free-threaded build locks on it
    Py_BEGIN_CRITICAL_SECTION(self);
    result = Py_NewRef(*slot != nullptr ? *slot : Py_None);
    Py_END_CRITICAL_SECTION();
    return result;
}

// Stores a new reference to `value` (which may be null) in *slot.  The old
// value is released only after the critical section has been left, since
// its destructor may run arbitrary code.
void
replace_stored(PyObject *self, PyObject **slot, PyObject *value)
{
    PyObject *old;
    (void)self;  // only the free-threaded build locks on it
    Py_BEGIN_CRITICAL_SECTION(self);
    old = *slot;
    *slot = Py_XNewRef(value);
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

// --- attributes -------------------------------------------------------------

PyObject *
function_get_name(PyObject *self, void *Py_UNUSED(closure))
{
    FunctionObject *op = as_function(self);
    PyObject *result = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (op->name == nullptr) {
        op->name = PyUnicode_InternFromString(op->definition->name);
    }
    result = Py_XNewRef(op->name);
    Py_END_CRITICAL_SECTION();
    return result;
}

int
function_set_name(PyObject *self, PyObject *value, void *Py_UNUSED(closure))
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    replace_stored(self, &as_function(self)->name, value);
    return 0;
}

PyObject *
function_get_qualname(PyObject *self, void *Py_UNUSED(closure))
{
    return read_stored(self, &as_function(self)->qualname);
}

int
function_set_qualname(PyObject *self, PyObject *value, void *Py_UNUSED(closure))
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    replace_stored(self, &as_function(self)->qualname, value);
    return 0;
}

PyObject *
function_get_doc(PyObject *self, void *Py_UNUSED(closure))
{
    FunctionObject *op = as_function(self);
    PyObject *result = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (op->doc == nullptr) {
        const char *text = op->definition->doc;
        if (text != nullptr) {
            op->doc = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), nullptr);
        }
        else {
            op->doc = Py_NewRef(Py_None);
        }
    }
    result = Py_XNewRef(op->doc);
    Py_END_CRITICAL_SECTION();
    return result;
}

int
function_set_doc(PyObject *self, PyObject *value, void *Py_UNUSED(closure))
{
    // Deleting the docstring leaves None, as for a Python function.
    replace_stored(self, &as_function(self)->doc, value != nullptr ? value : Py_None);
    return 0;
}

PyObject *
function_get_defaults(PyObject *self, void *Py_UNUSED(closure))
{
    return read_stored(self, &as_function(self)->defaults);
}

int
function_set_defaults(PyObject *self, PyObject *value, void *Py_UNUSED(closure))
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // The binder keeps its own defaults; say so rather than let a caller
    // believe the assignment changed anything.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "changes to __defaults__ will not affect the values used in function calls",
                     1) < 0) {
        return -1;
    }
    replace_stored(self, &as_function(self)->defaults, value);
    return 0;
}

PyObject *
function_get_kwdefaults(PyObject *self, void *Py_UNUSED(closure))
{
    return read_stored(self, &as_function(self)->kwdefaults);
}

int
function_set_kwdefaults(PyObject *self, PyObject *value, void *Py_UNUSED(closure))
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "changes to __kwdefaults__ will not affect the values used in function calls",
                     1) < 0) {
        return -1;
    }
    replace_stored(self, &as_function(self)->kwdefaults, value);
    return 0;
}

PyObject *
function_get_annotations(PyObject *self, void *Py_UNUSED(closure))
{
    FunctionObject *op = as_function(self);
    PyObject *result = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (op->annotations == nullptr) {
        op->annotations = PyDict_New();
    }
    result = Py_XNewRef(op->annotations);
    Py_END_CRITICAL_SECTION();
    return result;
}

int
function_set_annotations(PyObject *self, PyObject *value, void *Py_UNUSED(closure))
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace_stored(self, &as_function(self)->annotations, value);
    return 0;
}

// __code__ and __globals__ are fixed at creation; only tp_clear empties them.
PyObject *
function_get_code(PyObject *self, void *Py_UNUSED(closure))
{
    PyObject *code = as_function(self)->code;
    return Py_NewRef(code != nullptr ? code : Py_None);
}

PyObject *
function_get_globals(PyObject *self, void *Py_UNUSED(closure))
{
    PyObject *globals = as_function(self)->globals;
    return Py_NewRef(globals != nullptr ? globals : Py_None);
}

PyObject *
function_get_closure(PyObject *Py_UNUSED(self), void *Py_UNUSED(closure))
{
    Py_RETURN_NONE;
}

PyObject *
function_get_is_coroutine(PyObject *Py_UNUSED(self), void *Py_UNUSED(closure))
{
    Py_RETURN_FALSE;
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"func_name", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"func_doc", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"func_code", function_get_code, nullptr, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"func_globals", function_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"func_closure", function_get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", function_get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __module__ lives in the instance, but a descriptor of that name in the
// type's dict would hide the type's own __module__ (a heap type reads it
// from its dict).  So the instance attribute is served here, ahead of the
// generic lookup, and the type keeps its plain string.
bool
is_module_attribute(PyObject *name)
{
    return PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__module__");
}

PyObject *
function_getattro(PyObject *self, PyObject *name)
{
    if (is_module_attribute(name)) {
        return read_stored(self, &as_function(self)->module);
    }
    return PyObject_GenericGetAttr(self, name);
}

int
function_setattro(PyObject *self, PyObject *name, PyObject *value)
{
    if (is_module_attribute(name)) {
        // Any object may stand there; deleting leaves None.
        replace_stored(self, &as_function(self)->module, value != nullptr ? value : Py_None);
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// --- methods and slots --------------------------------------------------------

// Pickling by reference: the qualified name is looked up in __module__.
PyObject *
function_reduce(PyObject *self, PyObject *Py_UNUSED(ignored))
{
    return read_stored(self, &as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *
function_repr(PyObject *self)
{
    PyObject *qualname = read_stored(self, &as_function(self)->qualname);
    // The qualified name is a str except after tp_clear, where it reads None.
    PyObject *result = PyUnicode_Check(qualname)
                           ? PyUnicode_FromFormat("<compiled_function %U at %p>", qualname, self)
                           : PyUnicode_FromFormat("<compiled_function %R at %p>", qualname, self);
    Py_DECREF(qualname);
    return result;
}

// Bound like a Python function: through an instance it becomes a method.
PyObject *
function_descr_get(PyObject *self, PyObject *obj, PyObject *Py_UNUSED(type))
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

int
function_traverse(PyObject *self, visitproc visit, void *arg)
{
    FunctionObject *op = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(op->name);
    Py_VISIT(op->qualname);
    Py_VISIT(op->module);
    Py_VISIT(op->doc);
    Py_VISIT(op->globals);
    Py_VISIT(op->code);
    Py_VISIT(op->defaults);
    Py_VISIT(op->kwdefaults);
    Py_VISIT(op->annotations);
    Py_VISIT(op->dict);
    return 0;
}

int
function_clear(PyObject *self)
{
    FunctionObject *op = as_function(self);
    Py_CLEAR(op->name);
    Py_CLEAR(op->qualname);
    Py_CLEAR(op->module);
    Py_CLEAR(op->doc);
    Py_CLEAR(op->globals);
    Py_CLEAR(op->code);
    Py_CLEAR(op->defaults);
    Py_CLEAR(op->kwdefaults);
    Py_CLEAR(op->annotations);
    Py_CLEAR(op->dict);
    return 0;
}

void
function_dealloc(PyObject *self)
{
    PyTypeObject *tp = Py_TYPE(self);
    // Untrack first, so that no collection sees a half-cleared object while
    // weakref callbacks or destructors run below.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    (void)function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

bool
is_function_object(PyObject *op)
{
    return op != nullptr && Py_TYPE(op)->tp_dealloc == function_dealloc;
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void *>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(function_setattro)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "varkel.compiled_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

PyTypeObject *
create_function_type()
{
    return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
}

PyObject *
new_function_object(PyTypeObject *type, const FunctionDefinition *definition, PyObject *qualname,
                    PyObject *module, PyObject *globals, PyObject *code)
{
    if (type == nullptr || type->tp_dealloc != function_dealloc || definition == nullptr ||
        definition->name == nullptr || definition->vectorcall == nullptr || qualname == nullptr ||
        !PyUnicode_Check(qualname)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    FunctionObject *op = PyObject_GC_New(FunctionObject, type);
    if (op == nullptr) {
        return nullptr;
    }
    op->vectorcall = definition->vectorcall;
    op->definition = definition;
    op->name = nullptr;
    op->qualname = Py_NewRef(qualname);
    op->module = Py_XNewRef(module);
    op->doc = nullptr;
    op->globals = Py_XNewRef(globals);
    op->code = Py_XNewRef(code);
    op->defaults = nullptr;
    op->kwdefaults = nullptr;
    op->annotations = nullptr;
    op->dict = nullptr;
    op->weakreflist = nullptr;
    return reinterpret_cast<PyObject *>(op);
}

int
function_object_attach(PyObject *function, PyObject *defaults, PyObject *annotations)
{
    if (!is_function_object(function) ||
        (defaults != nullptr && defaults != Py_None && !PyTuple_Check(defaults)) ||
        (annotations != nullptr && annotations != Py_None && !PyDict_Check(annotations))) {
        PyErr_BadInternalCall();
        return -1;
    }
    FunctionObject *op = as_function(function);
    replace_stored(function, &op->defaults, defaults != Py_None ? defaults : nullptr);
    replace_stored(function, &op->annotations, annotations != Py_None ? annotations : nullptr);
    return 0;
}

}  // namespace varkel
