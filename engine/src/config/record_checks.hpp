// Range checks of single document records: a layer row, a named structure and
// an architect block. The readers only check JSON forms and types; these checks
// say whether the values read make sense. Each gives the text of the first
// problem, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/records.hpp"

namespace corlith {

// One row on its own: thickness, roughness, roughness profile, grading
// strength, interface thickness, layer type, then the gradient's error findings
// (its warnings are left to the structure's own validation).
std::optional<std::string> validate_layer_row(const LayerRow& row);

// The layer rows in order ("layers[{i}]: {text}"), then the group rows.
std::optional<std::string> validate_structure_cfg(const StructureCfg& cfg);

// Whether a block's structure label exists is a question for the loader, which
// knows the named structures; here only the counts and codes are checked.
std::optional<std::string> validate_block_cfg(std::int64_t repeat_count, std::int32_t kind);

}  // namespace corlith
