// Several environments of one design: the compiled set (one template stack per
// environment, the shared design layers and the span that carries each of them
// in every environment) and what keeps it in step with the design during a run
// (assembly per evaluation, needle insertions into every template, copy on
// write of the shared set).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/records.hpp"
#include "smatrix/synthesis/structure.hpp"

namespace corlith {

struct DesignLayer {
    SharedText film;     // the design film name: its material name in every environment
    SharedText segment;  // the design segment that declares it ("default" in the flat form)
    std::size_t index_in_segment = 0;
};

struct EnvironmentSet {
    std::vector<std::string> roster;
    std::vector<DesignStack> templates;  // one per roster entry
    std::vector<DesignLayer> design_layers;
    // slots[k][e]: the span of templates[e] that carries design layer k.
    std::vector<std::vector<std::size_t>> slots;
    // layouts[e]: environment e's films from the top, one entry per span of
    // the environment's own rows (null) and one per design segment (its name),
    // whose design layers take their spans there. It tells where a segment
    // without films sits, and whether a segment meets the ambient or the
    // substrate. Empty when unknown.
    std::vector<std::vector<SharedText>> layouts;
};

using SharedEnvironmentSet = std::shared_ptr<EnvironmentSet>;

// ---- flat design from a request -------------------------------------------------

// One structure row under the name it takes in the stack (its material code,
// or an auto-name for an environment's fixed rows).
struct DesignEntry {
    std::string name;
    LayerRow row;
};

struct StackPartsContext {
    const NkTable* nk_table = nullptr;
    const std::map<std::string, Json>* film_flags = nullptr;
    const std::map<std::string, std::map<std::string, Json>>* per_film_flags = nullptr;
    NameSet fixed_names;
    std::string ambient_name;
    std::string substrate_name;
    std::span<const double> wavelengths;
    std::string label;  // context of blocking findings
};

struct StackParts {
    LayerSpec ambient;
    LayerSpec substrate;
    std::vector<Layer> films;
    std::vector<std::string> warnings;  // non-blocking findings of the film rows
};

struct DesignBuild {
    DesignStack stack;
    ContrastMap contrast;
};

// The request's library, groups, structure rows and film flags into one
// expanded stack and its contrast map (warnings ride on the result).
Result<DesignBuild> build_design(const DesignRequest& request, std::span<const double> wavelengths);

Result<NkTable> nk_table_from_library(const std::vector<MaterialDef>& library,
                                      std::span<const double> wavelengths);
Result<GroupValues> group_map_from_rows(const std::vector<GroupRow>& rows);
Result<ContrastMap> contrast_map_from_request(const std::map<std::string, std::string>& contrast,
                                              const NkTable& nk_table);
Result<StackParts> stack_parts_from_rows(const std::vector<DesignEntry>& entries,
                                         const StackPartsContext& context);
Result<LayerSpec> boundary_from_rows(const NkTable& nk_table, std::size_t n_wavelengths,
                                     const std::vector<const LayerRow*>& rows,
                                     const std::string& name, double default_index);
Result<ComplexBuf> nk_for_code(const NkTable& nk_table, const std::string& code);
Status apply_film_flags(Layer& layer, const std::map<std::string, Json>& flags);
NameSet background_names(const std::vector<Layer>& layers);

// ---- environments ---------------------------------------------------------------

struct EnvironmentBuild {
    EnvironmentSet set;
    ContrastMap contrast;
};

// Compiles a request's environments (or its flat design, as the single
// environment "default") on one grid.
Result<EnvironmentBuild> build_environments(const DesignRequest& request,
                                            std::span<const double> wavelengths);

// One stack per environment for one evaluation: the design itself for the
// first, every other template with the design films' thicknesses written in.
Result<std::vector<DesignStack>> assemble_environment_stacks(const EnvironmentSet& set,
                                                             const DesignStack& design);

// Follows a needle insertion at design layer `slot` into every template and
// records the seed and the host's second part as new design layers.
Status insert_seed(EnvironmentSet& set, std::size_t slot, double depth_into_layer_nm,
                   const LayerSpec& seed);

// Follows a seed laid on an outer face of design layer `slot` (its top face, or
// its bottom face when `bottom`) into every template: a new single-row film
// beside the host, recorded as a new design layer before or after it.
Status insert_face_seed(EnvironmentSet& set, std::size_t slot, bool bottom, const LayerSpec& seed);

// The span position in templates[e] where design segment `segment` begins (its
// place, when it has no films), or with `bottom` where it ends: nothing when
// the layout is unknown or no longer matches the template.
std::optional<std::size_t> segment_place(const EnvironmentSet& set, std::size_t e, const std::string& segment,
                                         bool bottom = false);

// Follows a seed laid at the top of design segment `segment` (at its bottom
// when `bottom`) into every template: a new single-row film there, recorded as
// the segment's first (last) design layer. A segment without films takes it
// in its place.
Status insert_segment_seed(EnvironmentSet& set, const SharedText& segment, bool bottom, const LayerSpec& seed);

// Follows the removal of spans of environment 0's assembly (their indices
// before the removal, increasing) into the set: a span that carries a design
// layer goes from every environment with its layer; any other span is a
// surrounding of environment 0 alone and goes from there.
Status remove_environment0_spans(EnvironmentSet& set, std::span<const std::size_t> spans);

// Write access to a shared set: in place when the handle is its only holder,
// else on a private deep copy that replaces the handle (other holders keep the
// old set). Null when no set is attached.
EnvironmentSet* make_environments_mut(SharedEnvironmentSet& handle);

// n values 1 + 0i.
SharedNk unit_nk_array(std::size_t n);

std::string lost_environments_error();

}  // namespace corlith
