// The inflate step of a macro cycle: films thickened by a fixed number of
// quarter waves at a reference wavelength, then refined.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "smatrix/synthesis/evaluator.hpp"
#include "smatrix/synthesis/structure.hpp"

namespace corlith {

struct InflateRecord {
    double merit_before = 0.0;
    double merit_after = 0.0;
    double total_thickness_before = 0.0;
    double total_thickness_after = 0.0;
    std::uint64_t layer_count = 0;  // film rows at the end
    double addon_qwot = 0.0;
    double reference_wavelength = 0.0;  // as configured
};

// Thickens films by addon_qwot quarter waves at the grid wavelength nearest to
// reference_wl (every eligible film, or with max_layers the ones whose
// thickening alone gives the lowest merits), then refines.
Result<InflateRecord> run_inflate(SmatrixContext& ctx, DesignStack& stack, std::span<const double> wavelengths,
                                  double addon_qwot, double reference_wl, std::optional<std::uint64_t> max_layers);

}  // namespace corlith
