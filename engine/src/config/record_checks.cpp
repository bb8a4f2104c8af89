/*
 * Checks the values of records already read, returning at the first problem, so the order of the
 * tests decides which text is reported. The structure check runs the layer check on each row, and
 * code fields are tested by trying their conversion and dropping the result.
 */
#include "config/record_checks.hpp"

#include <fmt/format.h>

#include "structure/architect.hpp"
#include "structure/structure.hpp"
#include "structure/validation.hpp"

namespace corlith {

std::optional<std::string> validate_layer_row(const LayerRow& row) {
    // Written as negated comparisons where a NaN must fail as well.
    if (!(row.thickness_nm > 0.0)) return std::string("thickness_nm must be > 0.");
    if (row.roughness_nm < 0.0) return std::string("roughness_nm must be >= 0.");
    if (auto rt = roughness_type_from_int(row.rough_type); !rt) return "rough_type: " + rt.error();
    // Both ends are accepted; a NaN fails both comparisons and is refused.
    if (!(row.inh_delta >= 0.0 && row.inh_delta <= 1.0)) return std::string("inh_delta must be in [0, 1].");
    if (row.interface_thickness_nm < 0.0) return std::string("interface_thickness_nm must be >= 0.");
    if (row.layer_type < 0 || row.layer_type > 2)
        return fmt::format("layer_type must be 0, 1 or 2 (got {}).", row.layer_type);
    if (row.gradient) {
        for (const ValidationIssue& issue : gradient_issues(*row.gradient))
            if (!issue.warning) return issue.message;
    }
    return std::nullopt;
}

// Layer indexes count from zero: a zero thickness in the second row gives "layers[1]: thickness_nm
// must be > 0.". Group texts are passed on without an index.
std::optional<std::string> validate_structure_cfg(const StructureCfg& cfg) {
    for (std::size_t i = 0; i < cfg.layers.size(); ++i)
        if (auto problem = validate_layer_row(cfg.layers[i])) return fmt::format("layers[{}]: {}", i, *problem);
    for (const GroupRow& g : cfg.groups)
        if (auto problem = validate_group_row(g)) return problem;
    return std::nullopt;
}

// The count is tested before the kind, so a block with both wrong reports only repeat_count.
std::optional<std::string> validate_block_cfg(std::int64_t repeat_count, std::int32_t kind) {
    if (repeat_count < 1) return std::string("repeat_count must be >= 1.");
    if (auto k = block_kind_from_int(kind); !k) return "kind: " + k.error();
    return std::nullopt;
}

}  // namespace corlith
