// The configuration classes of _structure: single program-document records
// (a material row, a layer row, a group row, an architect block, a named
// structure) read from a Python dict, checked, and written back.
#pragma once

#include "shell.hpp"

namespace corlith::py {

// MaterialDefinition, LayerConfig, GroupConfig, BlockConfig and
// NamedStructureConfig, in that order (entries 18 to 22 of the module's table).
void register_structure_config_classes(PyObject* module);

}  // namespace corlith::py
