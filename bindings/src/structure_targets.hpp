// Document checks of `_structure` that read target sets.
#pragma once

#include "shell.hpp"

namespace corlith::py {

// validate_targets (entry 23 of the module's table).
void register_structure_target_checks(PyObject* module);

}  // namespace corlith::py
