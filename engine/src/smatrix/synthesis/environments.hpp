// Several environments of one design: the compiled set (one template stack per
// environment, the shared design layers and the span that carries each of them
// in every environment) and what keeps it in step with the design during a run
// (assembly per evaluation, needle insertions into every template, copy on
// write of the shared set).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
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
};

using SharedEnvironmentSet = std::shared_ptr<EnvironmentSet>;

// One stack per environment for one evaluation: the design itself for the
// first, every other template with the design films' thicknesses written in.
Result<std::vector<DesignStack>> assemble_environment_stacks(const EnvironmentSet& set,
                                                             const DesignStack& design);

// Follows a needle insertion at design layer `slot` into every template and
// records the seed and the host's second part as new design layers.
Status insert_seed(EnvironmentSet& set, std::size_t slot, double depth_into_layer_nm,
                   const LayerSpec& seed);

// Write access to a shared set: in place when the handle is its only holder,
// else on a private deep copy that replaces the handle (other holders keep the
// old set). Null when no set is attached.
EnvironmentSet* make_environments_mut(SharedEnvironmentSet& handle);

// n values 1 + 0i.
SharedNk unit_nk_array(std::size_t n);

std::string lost_environments_error();

}  // namespace corlith
