// The one translation unit that owns the NumPy C API table.
#define CORLITH_NUMPY_IMPORT
#include "shell.hpp"

namespace corlith::py {

void ensure_numpy() {
    if (PyArray_API) return;
    if (_import_array() < 0) throw PyError::fetch();
}

}  // namespace corlith::py
