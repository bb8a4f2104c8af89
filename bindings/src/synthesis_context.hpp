// `_smatrix.SmatrixContext`, registered between DesignStack and LmConfig.
#pragma once

#include <Python.h>

namespace corlith::py {

void register_smatrix_context(PyObject* module);

}  // namespace corlith::py
