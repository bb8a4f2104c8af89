// The Solver record: one layer stack on one (wavelength, angle) grid, ready to
// be solved. Row 0 is the ambient, the last row the substrate. Indices are kept
// as the input carries them, together with their reciprocals so the kernel
// multiplies instead of dividing: one per row when the caller gave one index
// per layer, else one per (row, wavelength), row-major (row l at wavelength w
// is entry l * n_wavs + w), so a row's wavelengths sit side by side for the
// kernel's lanes.
//
// A Solver is complete when a constructor returns it and read-only afterwards,
// apart from `n_stack_cache()`, which is filled once on first request under a
// one-time initialisation. Any number of threads may read a Solver at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith {

enum class CoherenceMode : std::uint32_t {
    FrontBlock = 0,
    CoherencyMatrix = 1,
    FullyCoherent = 2,
};

struct Solver {
    RealBuf wavelengths;          // nm, caller's order
    RealBuf sin_theta;            // sine of each angle of incidence in the ambient
    ComplexBuf n_stack;           // n_layers, or n_layers * n_wavs row-major when dispersive
    ComplexBuf n_recip_stack;     // 1/n, same layout
    bool dispersive = false;      // one index per (row, wavelength) rather than per row
    RealBuf thicknesses;          // nm, one per row
    IntBuf incoherent_flags;      // 0 or 1 per row
    IntBuf rough_types;           // RoughType code of the interface above each row
    RealBuf rough_vals;           // sigma of that interface, nm
    std::size_t n_layers = 0;
    std::uint32_t coherence_mode = 0;

    std::size_t n_wavs() const { return wavelengths.size(); }
    std::size_t n_angles() const { return sin_theta.size(); }

    // Flat interleaved copy of n_stack (Re, Im of entry 0, Re, Im of entry 1,
    // ...): the layout the needle-gradient engine takes. Built on the first call
    // (thread-safe, exactly once), the same array afterwards.
    const RealBuf& n_stack_cache() const;

    // Entry of row l at wavelength w in n_stack / n_recip_stack, and the
    // distance between two rows' entries.
    std::size_t entry(std::size_t w, std::size_t l) const {
        return dispersive ? l * n_wavs() + w : l;
    }
    std::size_t row_stride() const { return dispersive ? n_wavs() : 1; }
    cplx index(std::size_t w, std::size_t l) const { return n_stack[entry(w, l)]; }
    cplx recip(std::size_t w, std::size_t l) const { return n_recip_stack[entry(w, l)]; }
    // The indices (and reciprocals) of every row at one wavelength.
    ComplexBuf column(std::size_t w) const;
    ComplexBuf recip_column(std::size_t w) const;

    struct StackCache {
        std::once_flag once;
        RealBuf values;
    };
    // Owned through a pointer so the record stays movable.
    std::unique_ptr<StackCache> stack_cache = std::make_unique<StackCache>();
};

// From user arrays: per-layer (n_layers) or per-(layer, wavelength) indices
// given layer-major (n_layers x n_wavs), angles in degrees unless
// `angles_in_radians`; omitted per-row arrays default to zeros.
Result<Solver> build_solver(std::span<const double> wavelengths, std::span<const double> angles,
                            bool angles_in_radians, std::span<const cplx> indices,
                            std::uint64_t n_layers,
                            std::optional<std::span<const double>> thicknesses,
                            std::optional<std::span<const std::int32_t>> incoherent_flags,
                            std::optional<std::span<const std::int32_t>> roughness_types,
                            std::optional<std::span<const double>> roughness_values,
                            std::uint32_t coherence_mode);

// From the flat kernel arrays: sines given directly, indices interleaved
// (Re, Im) and already wavelength-major.
Result<Solver> solver_from_kernel_arrays(std::span<const double> wavelengths,
                                         std::span<const double> sin_theta,
                                         std::span<const double> n_stack_cache,
                                         std::uint64_t n_layers,
                                         std::span<const double> thicknesses,
                                         std::span<const std::int32_t> incoherent_flags,
                                         std::span<const std::int32_t> rough_types,
                                         std::span<const double> rough_vals,
                                         std::uint32_t coherence_mode);

// The fixed explanation that follows every refusal of optical gain (a negative
// imaginary index): what gain would do to each solver path and why it is refused.
// One text for every entry point that refuses gain.
const char* gain_explanation();

// Lengths only; reads no values.
Status validate_solver_inputs(std::size_t n_wavs, std::size_t n_angles, std::uint64_t n_layers,
                              std::size_t index_count, std::size_t thicknesses_len,
                              std::size_t incoherent_flags_len, std::size_t roughness_types_len,
                              std::size_t roughness_values_len, std::uint32_t coherence_mode);

// Refuses optical gain, builds the reciprocal table and copies the per-row
// arrays (flags normalised to 0/1). Takes `n_stack` over: n_layers entries, or
// n_layers * n_wavs row-major when `dispersive`.
Result<Solver> init_solver(std::span<const double> wavelengths, std::span<const double> sin_theta,
                           ComplexBuf n_stack, bool dispersive, std::uint64_t n_layers,
                           std::span<const double> thicknesses,
                           std::span<const std::int32_t> incoherent_flags,
                           std::span<const std::int32_t> rough_types,
                           std::span<const double> rough_vals, std::uint32_t coherence_mode);

}  // namespace corlith
