// varkel._edgelist: the native edge list reader of varkel.cli.reading.
//
// read_rows() reads one block of lines (bytes, lines joined by "\n") in
// the common form (see scan.h) into a Rows record: the names new to the
// file's NameTable, and the rows as buffers of int64 name numbers and
// float64 weights, which DiGraph._add_indexed_edges adds as add_edges_from
// adds the same edges.  It returns None for a block outside the common
// form; the Python reader then reads that block under the same rules, and
// names the line of a fault.
//
// The bytes are scanned with the GIL released (a bytes object never
// changes); only the names new to the file become objects, once each.
// The module calls no Python code but the allocator, declares that it
// runs without the GIL, and keeps its two types in its state, one set per
// interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "edgelist/names.h"
#include "edgelist/rows.h"
#include "edgelist/scan.h"

namespace varkel::edgelist {
namespace {

// Both are strong references made by edgelist_exec(); edgelist_traverse() and edgelist_clear()
// must name each type added here.
struct ModuleState {
    PyTypeObject *rows_type;
    PyTypeObject *table_type;
};

ModuleState *
module_state(PyObject *module)
{
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

// --- NameTable ----------------------------------------------------------------

struct NameTableObject {
    // The object owns `names`: name_table_new() makes it and name_table_dealloc() deletes it. It
    // is a pointer because tp_alloc only zeroes memory and runs no C++ constructor.
    PyObject_HEAD
    FileNames *names;
};

PyObject *
name_table_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"int_nodes", "order", nullptr};
    int int_nodes = 0;
    int order = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "p|p:NameTable", const_cast<char **>(keywords),
                                     &int_nodes, &order)) {
        return nullptr;
    }
    // tp_alloc zeroes the object, so `names` is null until the next step. If that fails, the
    // Py_DECREF runs name_table_dealloc(), where deleting null does nothing.
    auto *self = reinterpret_cast<NameTableObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    // The nothrow form returns null, as a C++ exception must not pass through the interpreter's C
    // frames.
    self->names = new (std::nothrow) FileNames(int_nodes != 0);
    if (self->names == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    self->names->order = order != 0;
    return reinterpret_cast<PyObject *>(self);
}

void
name_table_dealloc(PyObject *self)
{
    // The type is read first because `self` is gone after tp_free. An instance of a heap type
    // holds a reference to its type, which is dropped last.
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<NameTableObject *>(self)->names;
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t
name_table_len(PyObject *self)
{
    FileNames *names = reinterpret_cast<NameTableObject *>(self)->names;
    // Another thread may be growing the records in read_rows() without the GIL. PyMutex_Lock
    // detaches this thread while it waits, so the holder can take the GIL back, finish and unlock.
    PyMutex_Lock(&names->mutex);
    auto count = static_cast<Py_ssize_t>(names->records.size());
    PyMutex_Unlock(&names->mutex);
    return count;
}

PyDoc_STRVAR(name_table_doc,
             "NameTable(int_nodes, order=True)\n"
             "--\n"
             "\n"
             "The names of one file, numbered across its blocks in the order\n"
             "read_rows() first meets them: int names by value, str names by their\n"
             "bytes.  len() is the number of names.  With order false, read_rows()\n"
             "leaves Rows.ascending and Rows.descending 0 (it saves a comparison a\n"
             "line).");

PyType_Slot name_table_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(name_table_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(name_table_dealloc)},
    {Py_mp_length, reinterpret_cast<void *>(name_table_len)},
    {Py_tp_doc, const_cast<char *>(name_table_doc)},
    {0, nullptr},
};

PyType_Spec name_table_spec = {
    "varkel._edgelist.NameTable",
    sizeof(NameTableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    name_table_slots,
};

// --- Rows ---------------------------------------------------------------------

PyStructSequence_Field rows_fields[] = {
    {"names", "the names new to the table, in the order of their numbers"},
    {"sources", "bytes: the rows' source numbers, native int64"},
    {"targets", "bytes: the rows' target numbers, native int64"},
    {"weights", "bytes: the rows' weights, native float64; None without a weight column"},
    {"lines", "the number of edge lines"},
    {"low", "the smallest weight (min()), None without weights"},
    {"high", "the largest weight (max()), None without weights"},
    {"loops", "with undirected, the names of the self-loops, each once"},
    {"ascending", "the lines whose source name is below (<) their target's"},
    {"descending", "the lines whose source name is above (>) their target's"},
    {nullptr, nullptr},
};

// A field's position in rows_fields is the index build_rows() stores it at: 0 and 7 are written
// there directly, the rest by a loop. Moving or adding a field means changing that code and the
// count of 10 too.
PyStructSequence_Desc rows_desc = {
    "varkel._edgelist.Rows",
    PyDoc_STR("One block of an edge list as read_rows() reads it."),
    rows_fields,
    10,
};

// A bytes object holding the items of `values`.
template <typename T>
PyObject *
items_bytes(const std::vector<T> &values)
{
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                     static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// A str of ASCII bytes (checked by the scan), copied without decoding.
PyObject *
ascii_str(std::string_view text)
{
    // A maximum character of 127 gives the compact ASCII form, one byte a character, so the bytes
    // can be copied straight in. A byte above 127 would make an invalid str.
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str != nullptr) {
        std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    }
    return str;
}

// The Rows record of a block numbered by `names`, whose records from
// `first` on are the block's new names: they get their objects here, held
// by the table too.  On failure those records are forgotten again.
PyObject *
build_rows(PyTypeObject *type, const IndexedBlock &block, bool weighted, FileNames *names,
           std::size_t first)
{
    // With 5 names in the table before the block and 2 new ones, `first` is 5, `fresh` is 2, and
    // records 5 and 6 get their objects here.
    std::size_t fresh = names->records.size() - first;
    // Declared ahead of the first goto, since C++ forbids a jump past an initialisation into its
    // scope.
    PyObject *list = nullptr;
    PyObject *loops = nullptr;
    PyObject *result = PyStructSequence_New(type);
    if (result == nullptr) {
        goto error;
    }
    list = PyList_New(static_cast<Py_ssize_t>(fresh));
    if (list == nullptr) {
        goto error;
    }
    // The record takes over the reference to the list, so from here the error path needs to
    // release only `result`, even with the list partly filled.
    PyStructSequence_SetItem(result, 0, list);
    for (std::size_t i = 0; i < fresh; ++i) {
        FileNames::Record &r = names->records[first + i];
        // An int name is made from its value, so "07" gives 7. A str name is cut from the table's
        // joined text, which stays unchanged while the lock is held.
        PyObject *name = names->int_nodes
                             ? PyLong_FromLongLong(r.number)
                             : ascii_str(std::string_view(names->text).substr(r.offset, r.size));
        if (name == nullptr) {
            goto error;
        }
        // The list takes over the new reference and the table gets a second one, so each can let
        // go of the name by itself.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
        r.name = Py_NewRef(name);
    }
    loops = PyList_New(static_cast<Py_ssize_t>(block.loops.size()));
    if (loops == nullptr) {
        goto error;
    }
    PyStructSequence_SetItem(result, 7, loops);
    for (std::size_t i = 0; i < block.loops.size(); ++i) {
        // The loops hold file numbers by now, and may name a record of this block or of an earlier
        // one. This step must follow the loop above, which gives the new records their objects.
        PyObject *name = names->records[static_cast<std::size_t>(block.loops[i])].name;
        PyList_SET_ITEM(loops, static_cast<Py_ssize_t>(i), Py_NewRef(name));
    }
    {
        // The scan sets low and high at the first weighted line, so a block without lines has
        // neither and gives None. The enclosing braces keep these initialised variables out of the
        // scope that `goto error` jumps into.
        bool ranged = weighted && block.lines > 0;
        PyObject *items[8] = {
            items_bytes(block.sources),
            items_bytes(block.targets),
            weighted ? items_bytes(block.weights) : Py_NewRef(Py_None),
            PyLong_FromLongLong(block.lines),
            ranged ? PyFloat_FromDouble(block.low) : Py_NewRef(Py_None),
            ranged ? PyFloat_FromDouble(block.high) : Py_NewRef(Py_None),
            PyLong_FromLongLong(block.ascending),
            PyLong_FromLongLong(block.descending),
        };
        bool made = true;
        for (int k = 0; k < 8; ++k) {
            // The loop goes on after a failed item, so that those which were made are handed to
            // the record and released with it. For example k = 5 (high) goes to index 6, and k = 6
            // (ascending) to index 8.
            made &= items[k] != nullptr;
            // Items 1 to 6, then 8 and 9 (7 is the loops); null where it failed.
            PyStructSequence_SetItem(result, k < 6 ? k + 1 : k + 2, items[k]);
        }
        if (!made) {
            goto error;
        }
    }
    return result;

error:
    // Drops the table's references and restores its records, text and index to the state before
    // the block, so a failed block uses up no numbers. Records not reached yet have a null name,
    // which truncate() accepts.
    names->truncate(first);
    Py_XDECREF(result);  // a record's null items are skipped
    return nullptr;
}

// --- read_rows ----------------------------------------------------------------

// The layout from read_rows()'s arguments 2 to 6; 0, or -1 with an
// exception set.
int
layout_arguments(PyObject *const *args, Layout *layout)
{
    PyObject *mark = args[1];
    if (mark == Py_None) {
        // Mark 0 stands for splitting at runs of blanks.
        layout->mark = 0;
    }
    else if (PyUnicode_Check(mark) && PyUnicode_GET_LENGTH(mark) == 1 &&
             PyUnicode_READ_CHAR(mark, 0) < 0x7f && PyUnicode_READ_CHAR(mark, 0) > ' ') {
        // The range is '!' to '~', so a space given as separator is refused; a tab lies below it
        // and has its own case.
        layout->mark = static_cast<char>(PyUnicode_READ_CHAR(mark, 0));
    }
    else if (PyUnicode_Check(mark) && PyUnicode_EqualToUTF8(mark, "\t")) {
        layout->mark = '\t';
    }
    else {
        PyErr_Format(PyExc_ValueError,
                     "read_rows() separator must be None, a tab or one ASCII mark, not %R", mark);
        return -1;
    }
    int numbers[4];
    for (int k = 0; k < 4; ++k) {
        // In order: columns, source, target, weight. As -1 is a valid weight column, only a
        // pending exception tells a failed conversion from it.
        numbers[k] = PyLong_AsInt(args[2 + k]);
        if (numbers[k] == -1 && PyErr_Occurred()) {
            return -1;
        }
    }
    int columns = numbers[0];
    if (columns < 2 || columns > max_columns) {
        PyErr_Format(PyExc_ValueError, "read_rows() columns must be 2 to %d, not %d", max_columns,
                     columns);
        return -1;
    }
    bool in_range = true;
    for (int k = 1; k < 4; ++k) {
        // Columns count from 0: with 3 columns, 2 is the last one allowed. Only the weight (k = 3)
        // may be -1.
        in_range &= numbers[k] < columns && (numbers[k] >= 0 || (k == 3 && numbers[k] == -1));
    }
    if (!in_range || numbers[1] == numbers[2]) {
        PyErr_SetString(PyExc_ValueError,
                        "read_rows() source, target and weight must be distinct columns "
                        "(weight -1 for none)");
        return -1;
    }
    layout->columns = columns;
    layout->source = numbers[1];
    layout->target = numbers[2];
    layout->weight = numbers[3];
    return 0;
}

PyObject *
read_rows(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    // All arguments are checked before the lock is taken, so the early returns have nothing to
    // unlock. After it there is a single way out, at the end.
    ModuleState *state = module_state(module);
    if (nargs != 8) {
        PyErr_Format(PyExc_TypeError, "read_rows() takes exactly 8 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *data = args[0];
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "read_rows() argument 1 must be bytes, not %T", data);
        return nullptr;
    }
    Layout layout;
    if (layout_arguments(args, &layout) < 0) {
        return nullptr;
    }
    int undirected = PyObject_IsTrue(args[6]);
    if (undirected < 0) {
        return nullptr;
    }
    // The cast below holds only for this type. It is compared with this module's own state, so a
    // NameTable of another interpreter's module is refused.
    if (!PyObject_TypeCheck(args[7], state->table_type)) {
        PyErr_Format(PyExc_TypeError, "read_rows() argument 8 must be a NameTable, not %T",
                     args[7]);
        return nullptr;
    }
    FileNames *names = reinterpret_cast<NameTableObject *>(args[7])->names;
    std::string_view text(PyBytes_AS_STRING(data),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(data)));

    // These are declared here because Py_BEGIN_ALLOW_THREADS opens a block that
    // Py_END_ALLOW_THREADS closes, and the code after it needs them.
    IndexedBlock block;
    std::size_t first = 0;
    Scan scan;
    PyObject *result = nullptr;
    // The table's lock is held until its new records have their objects.
    PyMutex_Lock(&names->mutex);
    // The lock comes before the GIL is released, and no Python object may be touched until
    // Py_END_ALLOW_THREADS. The caller's references keep the bytes and the table alive meanwhile.
    Py_BEGIN_ALLOW_THREADS
    scan = scan_indexed(text, layout, names->int_nodes, undirected != 0, names->order, &block);
    // The scan numbers names within the block only, so a refused block leaves the table as it was.
    if (scan == Scan::ok) {
        first = names->records.size();
        try {
            std::vector<std::int64_t> numbers;
            // Turns block numbers into file numbers. If the table holds a = 0 and b = 1, the block
            // "b c" has names b = 0 and c = 1, source 0 and target 1; `numbers` becomes [1, 2], so
            // renumber() gives source 1 and target 2. number() allocates before it enters a name,
            // and renumber() allocates nothing, so a bad_alloc here leaves no half-entered names.
            names->number(block.names, &numbers);
            renumber(&block, numbers);
        }
        catch (const std::bad_alloc &) {
            // Caught inside the block: an exception leaving it would skip taking the GIL back and
            // the unlock. The Python error is set only afterwards, since that needs the GIL.
            scan = Scan::no_memory;
        }
    }
    Py_END_ALLOW_THREADS
    if (scan == Scan::no_memory) {
        PyErr_NoMemory();
    }
    else if (scan == Scan::refused) {
        result = Py_NewRef(Py_None);
    }
    else {
        result = build_rows(state->rows_type, block, layout.weight >= 0, names, first);
    }
    // Unlocking before build_rows() would let another call add records that a failure's
    // truncate(first) then removes, or meet records whose name is still null.
    PyMutex_Unlock(&names->mutex);
    return result;
}

PyDoc_STRVAR(read_rows_doc,
             "read_rows($module, data, separator, columns, source, target, weight,\n"
             "          undirected, table, /)\n"
             "--\n"
             "\n"
             "One block of edge list lines (bytes, lines joined by b\"\\n\") as a Rows\n"
             "record, or None when the block holds anything but ASCII text in the common\n"
             "form: `columns` fields a line split at runs of blanks (separator None) or\n"
             "at one ASCII mark, no empty field, no comment, quote or dict column, int64\n"
             "names with the table's int_nodes, plain decimal weights.  The row takes\n"
             "columns `source` and `target` (0-based) and `weight` (-1: weight 1).  Names\n"
             "are numbered by `table` across the blocks of a file.  With undirected each\n"
             "line gives its row and then the reverse one, a self-loop one row only.");

// METH_FASTCALL passes a plain array of positional arguments, which is why read_rows() checks
// their number itself. The cast by way of void (*)() avoids a warning about unlike function types.
PyMethodDef edgelist_methods[] = {
    {"read_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_rows)),
     METH_FASTCALL, read_rows_doc},
    {nullptr, nullptr, 0, nullptr},
};

int
edgelist_exec(PyObject *module)
{
    // The state starts zeroed. On failure the types already made stay in it, and edgelist_free()
    // releases them with the module.
    ModuleState *state = module_state(module);
    state->rows_type = PyStructSequence_NewType(&rows_desc);
    if (state->rows_type == nullptr) {
        return -1;
    }
    state->table_type = reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &name_table_spec, nullptr));
    if (state->table_type == nullptr) {
        return -1;
    }
    // The module's dict takes references of its own, under the last part of each type's name, so
    // deleting the attribute does not affect read_rows().
    if (PyModule_AddType(module, state->rows_type) < 0 ||
        PyModule_AddType(module, state->table_type) < 0) {
        return -1;
    }
    return 0;
}

// The table type refers to its module, and the module's state to the type: a cycle that the
// collector can find only if these references are visited.
int
edgelist_traverse(PyObject *module, visitproc visit, void *arg)
{
    ModuleState *state = module_state(module);
    Py_VISIT(state->rows_type);
    Py_VISIT(state->table_type);
    return 0;
}

// Py_CLEAR leaves null behind, so it does no harm that edgelist_free() runs this again after the
// collector has.
int
edgelist_clear(PyObject *module)
{
    ModuleState *state = module_state(module);
    Py_CLEAR(state->rows_type);
    Py_CLEAR(state->table_type);
    return 0;
}

void
edgelist_free(void *module)
{
    (void)edgelist_clear(static_cast<PyObject *>(module));
}

// Both declarations rest on how the code shares data: the types live in the module's state, the
// static tables hold no interpreter's objects, and each NameTable has its mutex. A static PyObject
// added here would break the first.
PyModuleDef_Slot edgelist_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(edgelist_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef edgelist_module = {
    PyModuleDef_HEAD_INIT,
    "varkel._edgelist",
    PyDoc_STR("The native edge list reader of varkel.cli.reading."),
    sizeof(ModuleState),
    edgelist_methods,
    edgelist_slots,
    edgelist_traverse,
    edgelist_clear,
    edgelist_free,
};

}  // namespace
}  // namespace varkel::edgelist

// Multi-phase initialisation: this returns the definition, and the import system then creates a
// module and runs edgelist_exec() on it, for each interpreter that imports it.
PyMODINIT_FUNC
PyInit__edgelist(void)
{
    return PyModuleDef_Init(&varkel::edgelist::edgelist_module);
}
