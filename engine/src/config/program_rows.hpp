// Conversions of single document rows into engine records, shared by the
// program-document sections and the design builder: a group row into a Group,
// a material definition into a MaterialSpec, and a layer row's fields onto a
// Layer.
#pragma once

#include "common/result.hpp"
#include "config/records.hpp"
#include "structure/group.hpp"
#include "structure/specs.hpp"
#include "structure/structure.hpp"

namespace corlith {

// Checks the mask lengths, the binary optimisation mask and the six error-type
// codes, then copies every field.
Result<Group> group_from_row(const GroupRow& row);

// "TableMaterial" reads as "Table"; a Table spec takes its n_data (required)
// and k_data as [[wavelengths], [values]] parameters.
Result<MaterialSpec> material_spec_from_def(const MaterialDef& def);

// Writes the row's coherent, roughness, rough_type, inh_delta, interface
// thickness, inhomogen, interface, optimize, needle and gradient into the
// layer; name, thickness, layer type and grading mode stay.
Status layer_from_row(Layer& layer, const LayerRow& row);

}  // namespace corlith
