// Layers and structures: the records the whole stack model shares, the
// integer-coded enumerations, the group lookup by material name, and the
// checks a structure passes before it is solved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cell.hpp"
#include "common/result.hpp"
#include "structure/group.hpp"
#include "config/records.hpp"

namespace corlith {

class MaterialProvider;
struct ValidationIssue;

// Role of a row in a stack; the expansion treats all three alike.
enum class LayerType : std::int32_t { Ambient = 0, Film = 1, Substrate = 2 };

// The solver's interface-roughness profile code (0 to 5), stored and handed to
// the solver rows unchanged.
enum class RoughnessType : std::int32_t {};

Result<LayerType> layer_type_from_int(std::int32_t code);
Result<RoughnessType> roughness_type_from_int(std::int32_t code);

struct Layer {
    double thickness = 1.0;             // nm
    std::string material_name;
    bool coherent = true;
    double roughness = 0.0;             // nm, interface on top of this layer
    RoughnessType rough_type{0};
    bool inhomogen = false;             // graded film
    double inh_delta = 0.1;             // grading strength d: scales 1 - d/2 .. 1 + d/2
    bool interface = false;             // interface layer towards the film above
    double interface_thickness = 0.0;   // nm, carved out of this film
    bool optimize = true;
    bool needle = true;
    LayerType layer_type = LayerType::Film;
    InhMode inh_mode{};                 // fixed by default
    std::optional<GradientSpec> gradient;

    // Field by field; floats by value (a NaN never agrees).
    bool operator==(const Layer&) const = default;
};

// Layers top (ambient side) to bottom (substrate side) and the group map. The
// material provider is held beside a structure by its owner and passed to the
// operations that need it.
struct Structure {
    std::vector<Layer> layer_list;
    GroupMap group_dict;
};

using StructureCell = SharedCell<Structure>;

// The group of a material: a copy of the group_dict entry keyed exactly by the
// name (byte for byte), else a fresh default group.
Group group_for_material(const GroupMap& groups, std::string_view material_name);
Group group_for_material(const GroupValues& groups, std::string_view material_name);

// ---- checks for solving ----------------------------------------------------

// Every finding of a structure before it is solved: its layers, its groups in
// use, its materials against the provider and a nominal expansion on the
// provider's grid.
std::vector<ValidationIssue> structure_nominal_rows(const Structure& s, const MaterialProvider* provider);

// The number of solver rows: from a nominal expansion when a provider is given
// and it succeeds, else counted from the layers alone.
std::size_t structure_total_sub_layers(const Structure& s, const MaterialProvider* provider,
                                       std::span<const double> wavelengths);

// The (position, layer) pairs offered to thickness optimisation: optimize set
// and, when the layer has a group, the group's first optimisation switch on.
std::vector<std::pair<std::size_t, Layer>> structure_optimization_entries(const Structure& s);

}  // namespace corlith
