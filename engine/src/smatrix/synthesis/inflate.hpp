// The inflate step of a macro cycle: films thickened by a fixed number of
// quarter waves at a reference wavelength, then refined.
#pragma once

#include <cstdint>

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

}  // namespace corlith
