// Guided and leaky modes of a stack at one wavelength.
//
// A mode is a complex effective index n_eff at which the stack's front reflection
// r, taken as a function of the tangential invariant, has a pole. The mode
// analysis therefore minimises the inverse reflectance 1/|r(n_eff)|^2: a global
// scan over a box of n_eff (the landscape), the pronounced local minima of that
// scan, a Nelder-Mead refinement of one candidate, and the field profile |E(z)|
// of a mode through the films.
//
// Every unusable evaluation (non-finite or vanishing r, a point outside the
// refinement's box) takes the sentinel value 1e30, so values are always ordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith {

struct Solver;

inline constexpr double kModeSentinel = 1e30;

// The stack at one wavelength: row 0 the ambient, the last row the substrate.
// The per-row tables hold at least one entry per row of `n`.
struct ModeStack {
    std::span<const cplx> n;
    std::span<const double> thicknesses;
    std::span<const std::int32_t> rough_types;
    std::span<const double> rough_vals;
    double lambda = 0.0;
    std::int32_t pol = 0;  // 0 s, anything else p
};

// A grid point of a Solver and its column of indices.
struct ResolvedWavelength {
    std::size_t index = 0;
    double lambda = 0.0;
    std::vector<cplx> column;
};

// wav_index decides when given; else the grid point nearest `wavelength` (lower
// index on a tie); else the only point of a one-point grid.
Result<ResolvedWavelength> resolve_wavelength(const Solver& solver,
                                              std::optional<double> wavelength,
                                              std::optional<std::uint64_t> wav_index);

// 3 x the largest |n| of the rows (NaN moduli skipped): the box of the refinement.
double mode_index_bound(std::span<const cplx> n);

// 1/|r|^2 at n_eff = re + i im, or the sentinel.
double inverse_reflectance_objective(double re, double im, const ModeStack& stack);

struct NeffRefinement {
    double re = 0.0;
    double im = 0.0;
    double value = 0.0;
};

// Two-dimensional Nelder-Mead over (Re, Im) n_eff from (re0, im0).
NeffRefinement nelder_mead_neff(const ModeStack& stack, double re0, double im0, double step,
                                double tol, std::uint64_t max_iter);

Result<NeffRefinement> refine_eigenmode(const Solver& solver, double re0, double im0,
                                        std::int32_t pol, std::optional<double> wavelength,
                                        std::optional<std::uint64_t> wav_index, double step,
                                        double tol, std::uint64_t max_iter);

// Landscape: values[j * points_real + k] belongs to real_vals[k] + i imag_vals[j].
struct LandscapeScan {
    RealBuf real_vals;
    RealBuf imag_vals;
    RealBuf values;
};

// Axis of `count` points from `first` to `last`, both included; one point sits at
// `first`.
RealBuf landscape_axis(double first, double last, std::size_t count);

// Values a scan holds (both axes and the grid), or nothing when that overflows.
std::optional<std::size_t> landscape_value_count(std::size_t points_real, std::size_t points_imag);

// Throws std::bad_alloc, before allocating, when the scan cannot fit in memory.
LandscapeScan scan_neff_landscape(const ModeStack& stack, double real_min, double real_max,
                                  double imag_min, double imag_max, std::size_t points_real,
                                  std::size_t points_imag);

Result<LandscapeScan> landscape_at_wavelength(const Solver& solver, double real_min,
                                              double real_max, double imag_min, double imag_max,
                                              std::size_t points_real, std::size_t points_imag,
                                              std::int32_t pol, std::optional<double> wavelength,
                                              std::optional<std::uint64_t> wav_index);

// Interior grid points below median_factor x median and strictly below all their
// neighbours, as (real, imag) pairs in row-major order. Refuses NaN values and
// tables too short for the grid.
Result<std::vector<std::pair<double, double>>> locate_landscape_minima(
    std::span<const double> values, std::size_t n_cols, std::size_t n_rows,
    std::span<const double> real_vals, std::span<const double> imag_vals, double median_factor);

// |E(z)| through the films (rows 1 .. n-2 thicker than 1e-12 nm) for a unit wave
// incident from the ambient at n_eff, normalised to its maximum. Refuses fewer
// than two rows, and a points_per_layer of 0 (a film needs a step to be sampled).
struct FieldProfile {
    std::vector<double> z;
    std::vector<double> e_abs;
    std::vector<double> layer_start;
    std::vector<double> layer_end;
    std::vector<cplx> layer_n;
};

// The number of samples of a profile, (points_per_layer + 1) x sampled films,
// after the same refusals as compute_field_profile; a count that overflows is
// refused too.
Result<std::size_t> field_profile_samples(const ModeStack& stack, std::uint64_t points_per_layer);

// Throws std::bad_alloc, before allocating, when the samples cannot fit in memory.
Result<FieldProfile> compute_field_profile(const ModeStack& stack, cplx n_eff,
                                           std::uint64_t points_per_layer);

}  // namespace corlith
