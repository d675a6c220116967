// Synthetic traceback entries for errors raised by native code, so that a
// failing argument or a failed import points at a named frame and at a
// line of the stub (stub_file), which the traceback module shows.

#include "module_state.h"

#include <frameobject.h>

namespace varkel {

void
add_traceback_entry(const char *name, int line)
{
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = nullptr;
    PyFrameObject *frame = nullptr;
    PyObject *globals = nullptr;

    code = PyCode_NewEmpty(stub_file, name, line);
    if (code == nullptr) {
        goto error;
    }
    globals = PyDict_New();
    if (globals == nullptr) {
        goto error;
    }
    frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame == nullptr) {
        goto error;
    }
    PyErr_SetRaisedException(exc);
    exc = nullptr;
    PyTraceBack_Here(frame);
    goto done;

error:
    // The original exception matters more than the missing entry.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    exc = nullptr;
done:
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

}  // namespace varkel
