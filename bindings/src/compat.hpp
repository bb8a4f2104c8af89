// The interpreter headers, and the few calls whose spelling differs between the
// full 3.11 API we build against today and the 3.12 stable ABI we aim for. The
// rest of the bindings keep to calls that exist in the limited API where that
// costs nothing; the ones still outside it (the tuple and list macros,
// type-object fields, PyObject_CallOneArg) stand between them and an abi3
// build.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL corlith_ARRAY_API
#ifndef CORLITH_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace corlith::py::compat {

// The exception currently raised, taken out of the interpreter (nullptr when none).
// Normalised, with its traceback attached, so it can be put back unchanged.
inline PyObject* fetch_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises exc (a new reference, consumed).
inline void restore_raised(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(type, exc, tb);
#endif
}

}  // namespace corlith::py::compat
