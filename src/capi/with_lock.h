// Slots and methods that hold an object's lock while they run.
//
// A function named `..._lock_held` expects the lock of its first argument
// to be held: in the free-threaded build, the object's critical section; in
// the default build the critical section is empty and the GIL serialises
// the call.  `with_lock<f>` is the function a type slot or a method table
// names: it takes the lock of the first argument, calls `f` with the same
// arguments, and releases the lock on the way out.  `f` may call into
// Python code (which can suspend the critical section), so it keeps its
// state consistent at every such point, as any C API code must.
#ifndef VARKEL_CAPI_WITH_LOCK_H
#define VARKEL_CAPI_WITH_LOCK_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

namespace varkel::capi {

template <auto Function>
struct LockHeld;

template <typename Result, typename... Args, Result (*Function)(PyObject *, Args...)>
struct LockHeld<Function> {
    static Result
    call(PyObject *op, Args... args)
    {
        Result result;
        Py_BEGIN_CRITICAL_SECTION(op);
        result = Function(op, args...);
        Py_END_CRITICAL_SECTION();
        return result;
    }
};

template <auto Function>
inline constexpr auto with_lock = &LockHeld<Function>::call;

}  // namespace varkel::capi

#endif  // VARKEL_CAPI_WITH_LOCK_H
