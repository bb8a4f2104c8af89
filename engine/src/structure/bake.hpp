// Baking: writing a structure's group adjustments into its plain data and
// resetting the groups, so that the layers and materials alone carry them.
//
//   film bake      folds each layer's group thickness, inh_delta, roughness and
//                  interface adjustments into the layer and resets them
//   material bake  evaluates every material whose group scales n or k, stores
//                  the scaled curve as a "Table" spec under a new name in a
//                  target shelf, and moves the group and the layers to it
//
// A bake is all-or-nothing: every structure's bake is computed before anything
// is changed, so a refusal leaves every structure (and the shelf) as it was.
// A bake changes no structure outside the baked set: a group cell that another
// structure also holds is replaced by a fresh copy in the baked structures
// instead of being reset in place. The user's own Group objects (UserCell
// holders) follow a film bake's reset in place and stay shared with the set,
// unless such a structure holds the cell too; a material bake leaves them as
// they are. Within a chain every structure holding a baked group folds that
// group's values.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "structure/architect.hpp"
#include "structure/providers.hpp"
#include "structure/specs.hpp"
#include "structure/structure.hpp"

namespace corlith {

// Receives baked materials; a bake only adds to it.
struct TargetShelf {
    std::optional<RealBuf> grid;
    std::map<std::string, MaterialSpec, std::less<>> specs;
};

// Old material name -> new name, in byte order of the old name.
using BakeNameMap = std::map<std::string, std::string, std::less<>>;

// The next candidate name of a baked table: "TiO2" -> "TiO2_table",
// "TiO2_table" -> "TiO2_table2", "x_table7" -> "x_table8", "MyTABLE" -> "Mytable2".
std::string next_table_name(std::string_view name);

// Number of layers adjusted (every layer that has a group).
Result<std::size_t> structure_bake_films(Structure& structure);
// Every distinct structure of the chain; the sum of the counts.
Result<std::size_t> architect_bake_films(std::span<const ArchitectBlock> blocks);

// At least two wavelengths (a one-point table cannot be evaluated).
Result<BakeNameMap> structure_bake_materials(Structure& structure, std::span<const double> wavelengths,
                                             const MaterialProvider& provider, TargetShelf& shelf);
Result<BakeNameMap> architect_bake_materials(std::span<const ArchitectBlock> blocks,
                                             std::span<const double> wavelengths, const MaterialProvider& provider,
                                             TargetShelf& shelf);

// Renames the material of every layer named `old_name`; the count of them.
std::size_t structure_replace_material(std::vector<Layer>& layers, std::string_view old_name,
                                       std::string_view new_name);

}  // namespace corlith
