// Needle gradients of a whole stack over a grid of wavelengths, angles and depths.
//
// For every (angle, wavelength) point and every depth z of a depth grid, the
// engine tells how the point's merit terms change per nanometre of a thin layer
// (a needle) of a given index inserted at z. The coherent outputs treat rows
// start_idx .. end_idx as one coherent block; the multiblock ("Pmb") outputs
// treat the whole stack, split at its incoherent rows and cascaded at intensity
// level. Points run in parallel; results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith {

// NeedleRequest bits.
inline constexpr std::uint64_t NREQ_P = 0x1;
inline constexpr std::uint64_t NREQ_P_MB = 0x2;
inline constexpr std::uint64_t NREQ_DPHI = 0x4;
inline constexpr std::uint64_t NREQ_DGD = 0x8;
inline constexpr std::uint64_t NREQ_DGDD = 0x10;
inline constexpr std::uint64_t NREQ_DTOD = 0x20;
inline constexpr std::uint64_t NREQ_DFOD = 0x40;
inline constexpr std::uint64_t NREQ_P_T = 0x80;
inline constexpr std::uint64_t NREQ_P_A = 0x100;
inline constexpr std::uint64_t NREQ_P_PHI = 0x200;
inline constexpr std::uint64_t NREQ_P_MB_T = 0x400;
inline constexpr std::uint64_t NREQ_P_MB_A = 0x800;
inline constexpr std::uint64_t NREQ_P_TB = 0x1000;
inline constexpr std::uint64_t NREQ_P_RB = 0x2000;
inline constexpr std::uint64_t NREQ_P_AB = 0x4000;
inline constexpr std::uint64_t NREQ_P_MB_TB = 0x8000;
inline constexpr std::uint64_t NREQ_P_MB_RB = 0x10000;
inline constexpr std::uint64_t NREQ_P_MB_AB = 0x20000;

using OptReal = std::optional<std::span<const double>>;

// Everything the engine is given. Spans are read only for the call.
struct NeedleGradientInputs {
    std::span<const double> wavls;
    std::span<const double> sin_theta_arr;
    std::uint64_t n_layers = 0;
    std::span<const double> n_stack_cache;  // (re, im) per (wavelength, row), wavelength-major
    std::span<const double> thicknesses;
    std::span<const std::int32_t> rough_types;
    std::span<const double> rough_vals;
    std::span<const cplx> needle_n_per_wav;
    std::span<const double> z_grid;
    std::uint64_t requested = 0;
    std::optional<std::span<const std::int32_t>> incoherent_flags;
    OptReal targets_r, weights_r, targets_t, weights_t, targets_a, weights_a, targets_phi,
        weights_phi, targets_tb, weights_tb, targets_rb, weights_rb, targets_ab, weights_ab;
    OptReal grads_r, grads_t;
    std::uint64_t start_idx = 0;
    std::optional<std::uint64_t> end_idx;
    std::uint64_t channel = 0;
    bool calc_s = true;
    bool calc_p = true;
    std::optional<std::span<const std::uint8_t>> host_mask;
    double gain_shift_phi = 0.0;
};

// Named outputs, each n_points x n_z values, point-major (depth fastest).
struct NeedleGradientOutputs {
    std::vector<std::pair<std::string, UninitBuffer<double>>> outputs;
    std::size_t n_points = 0;
    std::size_t n_z = 0;
};

Result<NeedleGradientOutputs> needle_gradient(const NeedleGradientInputs& in);

}  // namespace corlith
