// Tabulated optical constants: n (and optionally k) at grid wavelengths,
// interpolated linearly in wavelength, held constant outside the grid, scaled
// by two factors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "materials/common.hpp"

namespace corlith {

struct TableK {
    std::span<const double> values;
    // The wavelengths of the k samples. Absent: k sits on the n grid and must
    // list as many values as it.
    std::optional<std::span<const double>> grid;
};

// The first index of a table's wavelengths that is not finite or lies below the
// one before it, or none. Equal neighbours pass: they make a step. A table given
// as rows ([[400, 1.5], [800, 1.45]] read as (wavelengths, values)) fails here.
std::optional<std::size_t> first_unordered_wavelength(std::span<const double> grid);
// "{what} must be finite and ascending, but index 1 (1.5) is below index 0 (400)"
// (or "..., but index 2 is NaN") for the index found above.
std::string unordered_wavelength_text(std::string_view what, std::span<const double> grid, std::size_t i);

// Refused (as error texts): a grid of fewer than 2 points, n values not matching
// the grid, k values not matching their grid (an empty separate k grid
// included), a grid that is not finite and ascending. A NaN wavelength to
// evaluate at gives NaN for n and k.
Result<NkArray> table_nk(StridedView<double> wl, std::span<const double> grid_wl,
                         std::span<const double> n_vals, std::optional<TableK> k,
                         double n_factor, double k_factor);

}  // namespace corlith
