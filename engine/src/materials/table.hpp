// Tabulated optical constants: n (and optionally k) at grid wavelengths,
// interpolated linearly in wavelength, held constant outside the grid, scaled
// by two factors.
#pragma once

#include <optional>
#include <span>

#include "common/result.hpp"
#include "materials/common.hpp"

namespace corlith {

struct TableK {
    std::span<const double> values;
    // The wavelengths of the k samples. Absent: k sits on the n grid and must
    // list as many values as it.
    std::optional<std::span<const double>> grid;
};

// Refused (as error texts): a grid of fewer than 2 points, n values not matching
// the grid, k values not matching their grid (an empty separate k grid
// included). A NaN wavelength gives NaN for n and k.
Result<NkArray> table_nk(StridedView<double> wl, std::span<const double> grid_wl,
                         std::span<const double> n_vals, std::optional<TableK> k,
                         double n_factor, double k_factor);

}  // namespace corlith
