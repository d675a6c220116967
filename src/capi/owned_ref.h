// An owning reference to a Python object: the one place a reference is
// released, on every path out of the scope that holds it.
#ifndef VARKEL_CAPI_OWNED_REF_H
#define VARKEL_CAPI_OWNED_REF_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

namespace varkel::capi {

class OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Takes over `ref` (a new reference, or null after a failed call).
    explicit OwnedRef(PyObject *ref) noexcept : ref_(ref) {}

    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;

    OwnedRef(OwnedRef &&other) noexcept : ref_(other.release()) {}
    OwnedRef &operator=(OwnedRef &&) = delete;

    ~OwnedRef() { Py_XDECREF(ref_); }

    PyObject *
    get() const noexcept
    {
        return ref_;
    }

    explicit
    operator bool() const noexcept
    {
        return ref_ != nullptr;
    }

    // Hands the reference to the caller.
    [[nodiscard]] PyObject *
    release() noexcept
    {
        PyObject *ref = ref_;
        ref_ = nullptr;
        return ref;
    }

private:
    PyObject *ref_ = nullptr;
};

}  // namespace varkel::capi

#endif  // VARKEL_CAPI_OWNED_REF_H
