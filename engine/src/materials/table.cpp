#include "materials/table.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "materials/kk.hpp"

namespace corlith {

std::optional<std::size_t> first_unordered_wavelength(std::span<const double> grid) {
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (!std::isfinite(grid[i]) || (i > 0 && grid[i] < grid[i - 1])) return i;
    return std::nullopt;
}

std::string unordered_wavelength_text(std::string_view what, std::span<const double> grid, std::size_t i) {
    std::string text = std::string(what) + " must be finite and ascending, but index " + std::to_string(i);
    if (!std::isfinite(grid[i])) return text + " is " + fmt_plain(grid[i]);
    return text + " (" + fmt_plain(grid[i]) + ") is below index " + std::to_string(i - 1) + " (" +
           fmt_plain(grid[i - 1]) + ")";
}

Result<NkArray> table_nk(StridedView<double> wl, std::span<const double> grid_wl,
                         std::span<const double> n_vals, std::optional<TableK> k,
                         double n_factor, double k_factor) {
    if (grid_wl.size() < 2)
        return Err{"table_nk needs at least 2 grid points, got " + std::to_string(grid_wl.size())};
    if (n_vals.size() != grid_wl.size())
        return Err{"grid/n length mismatch (" + std::to_string(grid_wl.size()) + " vs " +
                   std::to_string(n_vals.size()) + ")"};
    std::span<const double> k_grid = grid_wl;
    if (k) {
        if (k->grid) {
            k_grid = *k->grid;
            if (k_grid.empty() || k->values.size() != k_grid.size())
                return Err{"k grid/k length mismatch (" + std::to_string(k_grid.size()) + " vs " +
                           std::to_string(k->values.size()) + ")"};
        } else if (k->values.size() != grid_wl.size()) {
            return Err{"grid/k length mismatch (" + std::to_string(grid_wl.size()) + " vs " +
                       std::to_string(k->values.size()) + ")"};
        }
    }

    // Linear interpolation reads a grid out of order without a word (a table
    // given as rows comes out as nonsense values), so such a grid is refused.
    if (auto i = first_unordered_wavelength(grid_wl))
        return Err{unordered_wavelength_text("table_nk: grid_wl", grid_wl, *i)};
    if (k && k->grid) {
        if (auto i = first_unordered_wavelength(k_grid))
            return Err{unordered_wavelength_text("table_nk: k grid", k_grid, *i)};
    }

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    NkArray out(wl.size);
    for (std::size_t i = 0; i < wl.size; ++i) {
        const double lambda = wl[i];
        // A wavelength that is not a number has no place on the grid: it gets no
        // value rather than the value of an arbitrary grid end.
        if (std::isnan(lambda)) {
            out[i] = cplx(nan, nan);
            continue;
        }
        const double n = interp_linear_clamped(lambda, grid_wl, n_vals) * n_factor;
        const double kk = k ? interp_linear_clamped(lambda, k_grid, k->values) * k_factor : 0.0;
        out[i] = cplx(n, kk);
    }
    return out;
}

}  // namespace corlith
