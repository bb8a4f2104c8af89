// Kramers-Kronig machinery shared by the UBF, Tauc-Lorentz and Cody-Lorentz
// models: the fixed photon-energy grid, the FFT Hilbert transform eps2 -> eps1,
// the clamped linear interpolation (also used by the Table model), and
// kk_model_nk, the evaluation every Kramers-Kronig model shares.
//
// For other materials code:
//   * interp_linear_clamped(x, xs, ys) is the one clamped linear lookup of the
//     materials subsystem. xs must be non-empty and ys at least as long as xs
//     (otherwise corlith::Fault). A NaN x gives NaN, and no input (NaN or
//     unsorted abscissae included) makes it read outside xs or ys.
//   * The three Kramers-Kronig cores (tauc_lorentz.hpp, cody_lorentz.hpp,
//     ubf.hpp) take the oscillator table as a MatrixView (materials/common.hpp);
//     rows narrower than the model reads are a broken invariant
//     (require_table_columns), which their callers rule out.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "common/buffers.hpp"
#include "common/parallel.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"

namespace corlith {

// Number of samples of the Kramers-Kronig energy grid.
inline constexpr std::size_t GRID_N = 8192;
// Real FFT length: odd extension (2 x GRID_N) plus as much zero padding.
inline constexpr std::size_t KK_FFT_LEN = 4 * GRID_N;
inline constexpr double KK_E_MIN = 0.01;  // eV, first grid energy
inline constexpr double KK_E_MAX = 80.0;  // eV, last grid energy
// Target passes (eps2 at the wavelengths) run on the pool from this many
// wavelengths, like the other per-wavelength models; the grid pass (GRID_N
// points) is always above it.
inline constexpr std::size_t KK_PARALLEL_MIN = MATERIAL_PARALLEL_THRESHOLD;

// Energy of grid point i: i * step + 0.01, the last point exactly 80.
inline double kk_grid_energy(std::size_t i) {
    constexpr double step = (KK_E_MAX - KK_E_MIN) / static_cast<double>(GRID_N - 1);
    if (i + 1 >= GRID_N) return KK_E_MAX;
    return static_cast<double>(i) * step + KK_E_MIN;
}

// The GRID_N grid energies, strictly ascending from 0.01 to 80 eV.
RealBuf kk_grid();

// eps1 on the grid from eps2 on the grid (exactly GRID_N samples, else Fault
// "kk_fft expects GRID_N samples"): eps_inf minus the discrete Hilbert
// transform of the odd extension of eps2. Thread-safe; the FFT plans are built
// once per process on first use.
RealBuf kk_fft(std::span<const double> eps2, double eps_inf);

// Clamped linear interpolation over ascending abscissae xs (not checked):
// ys[0] at or below xs[0], ys[last] at or above xs[last], exact ordinates at
// inner abscissae; where abscissae repeat, the segment right of the last equal
// point is used. NaN x gives NaN.
double interp_linear_clamped(double x, std::span<const double> xs, std::span<const double> ys);

namespace kk_detail {
// Photon energies of the wavelengths, in view order.
RealBuf target_energies(StridedView<double> wavelengths);
// The range refusal "target energies [lo, hi] eV exceed KK grid [...]" when a
// non-NaN target energy lies outside [0.01, 80] eV.
std::optional<std::string> range_error(std::span<const double> energies);
// n + ik per target from eps1 interpolated on the grid and eps2 at the target;
// a NaN energy gives NaN + NaN i.
ComplexBuf assemble_nk(std::span<const double> energies, std::span<const double> eps2_t,
                       std::span<const double> grid, std::span<const double> eps1_grid);
}  // namespace kk_detail

// The evaluation shared by the Kramers-Kronig models: eps2_at(E) (a pure,
// thread-safe function of the photon energy in eV) sampled on the grid, eps1 by
// kk_fft, eps2 evaluated directly at each target energy and eps1 interpolated
// there, and n + ik as the principal square root of eps1 + i eps2.
// Err: the range refusal (unprefixed; MaterialSpec evaluation adds the model
// name). Results are bit-identical on the sequential and the parallel path.
template <class Eps2Fn>
Result<ComplexBuf> kk_model_nk(StridedView<double> wavelengths, double eps_inf,
                               const Eps2Fn& eps2_at) {
    const RealBuf grid = kk_grid();
    RealBuf eps2_grid(GRID_N);
    parallel_for(GRID_N, KK_PARALLEL_MIN,
                 [&](std::size_t i) { eps2_grid[i] = eps2_at(grid[i]); });
    const RealBuf eps1_grid = kk_fft(eps2_grid, eps_inf);

    const RealBuf energies = kk_detail::target_energies(wavelengths);
    if (auto err = kk_detail::range_error(energies)) return Err{std::move(*err)};

    RealBuf eps2_t(energies.size());
    parallel_for(energies.size(), KK_PARALLEL_MIN,
                 [&](std::size_t j) { eps2_t[j] = eps2_at(energies[j]); });
    return kk_detail::assemble_nk(energies, eps2_t, grid, eps1_grid);
}

}  // namespace corlith
