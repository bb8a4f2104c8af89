/*
 * Turns caller arrays into a checked Solver record. build_solver and solver_from_kernel_arrays
 * accept different input layouts, bring the indices into one row-major table and run the length
 * checks; both then end in init_solver, which refuses gain, tabulates the reciprocals and copies
 * the remaining arrays. The length checks have to come first, because init_solver itself tests
 * just the row count and the size of the index table. After construction, the one piece of state
 * that still changes is the interleaved index cache, filled on demand by n_stack_cache.
 */
#include "smatrix/solver.hpp"

#include <cmath>
#include <new>
#include <string>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"
#include "smatrix/coherent_block.hpp"

namespace corlith {

namespace {

// Below this many index entries the reciprocal table is filled on the calling
// thread; small stacks are not worth a trip to the pool.
constexpr std::size_t kRecipParallelThreshold = 4096;

constexpr const char* kGainExplanation =
    "Im(n) < 0 is optical gain, and neither solver path can represent it. The coherent path "
    "conjugates the propagation phase back to decay (beta.im < 0 -> -beta.im), so a gain layer "
    "comes back wearing the LOSS layer's answer: on a symmetric stack it is bit-identical to +k, "
    "and the reported absorptance is POSITIVE for a medium that amplifies. The incoherent path "
    "clamps the same quantity to zero instead, so the layer turns transparent and the energy "
    "books open by a small negative absorptance (A = -4.3e-5 measured on a 2 um slab at |k| = "
    "0.01, with T landing on the exact lossless value). Both are fabrications, they disagree "
    "with each other, and neither is recoverable from the output -- it reads as an ordinary "
    "absorbing stack. There is no correction to apply, so this is refused rather than quietly "
    "repaired. If the sign is a provider convention (an exp(+i*w*t) time convention writes "
    "absorption as k < 0), negate the imaginary part before it reaches the solver. Note -0.0 "
    "is not gain: it is not < 0 and does not trip this.";

// The returned span views either the caller's array or `storage`, so `storage` must outlive it. A
// given span comes back at its own length, even if that is not `n`; validate_solver_inputs refuses
// the mismatch later. A present but empty span counts as given and is not replaced by zeros.
template <class T>
std::span<const T> or_zeros(const std::optional<std::span<const T>>& given, Buffer<T>& storage,
                            std::size_t n) {
    if (given) return *given;
    storage.assign(n, T{});
    return {storage.data(), storage.size()};
}

}  // namespace

const char* gain_explanation() { return kGainExplanation; }

// Can fill the cache from a const method because the cell sits behind a pointer. A Solver that has
// been moved from no longer holds that cell, which is what the check guards.
const RealBuf& Solver::n_stack_cache() const {
    CORLITH_ENSURE(stack_cache != nullptr, "Solver: index cache cell missing");
    // Concurrent first callers wait here until the values are in place. If the allocation throws,
    // the flag stays unset and the next call tries again.
    std::call_once(stack_cache->once, [this] {
        const std::size_t n_wavs = this->n_wavs();
        // The size covers the full grid even when the table holds one index per row: that row's
        // index is then repeated for each wavelength.
        RealBuf flat(2 * n_wavs * n_layers);
        for (std::size_t w = 0; w < n_wavs; ++w)
            for (std::size_t l = 0; l < n_layers; ++l) {
                const cplx z = index(w, l);
                // Wavelength-major pairs, the order solver_from_kernel_arrays reads. With 3
                // layers, row 2 at wavelength 1 lands at 2 * (1 * 3 + 2) = 10, its imaginary part
                // at 11.
                flat[2 * (w * n_layers + l)] = z.real();
                flat[2 * (w * n_layers + l) + 1] = z.imag();
            }
        stack_cache->values = std::move(flat);
    });
    return stack_cache->values;
}

// Gathers one value per row into contiguous storage; in a dispersive table these lie n_wavs
// entries apart. Without dispersion `w` has no effect and each wavelength gives the same column.
ComplexBuf Solver::column(std::size_t w) const {
    ComplexBuf c(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) c[l] = index(w, l);
    return c;
}

ComplexBuf Solver::recip_column(std::size_t w) const {
    ComplexBuf c(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) c[l] = recip(w, l);
    return c;
}

// The first failed check decides the message. `index_count` is the size of the full (row,
// wavelength) grid, so a caller holding one index per row has to pass the expanded count, as
// build_solver does.
Status validate_solver_inputs(std::size_t n_wavs, std::size_t n_angles, std::uint64_t n_layers,
                              std::size_t index_count, std::size_t thicknesses_len,
                              std::size_t incoherent_flags_len, std::size_t roughness_types_len,
                              std::size_t roughness_values_len, std::uint32_t coherence_mode) {
    if (n_wavs == 0) return Err{"wavelengths must be non-empty"};
    if (n_angles == 0) return Err{"angles must be non-empty"};
    if (n_layers < 2) return Err{"need at least 2 layers (ambient + substrate)"};
    // A wrapped product could match a small index_count by accident, so overflow is treated as a
    // mismatch.
    auto expected = checked_mul(n_layers, n_wavs);
    if (!expected || index_count != *expected)
        return Err{fmt::format("indices length {} must equal n_layers ({}) \u00d7 n_wavs ({})",
                               index_count, n_layers, n_wavs)};
    const std::pair<const char*, std::size_t> rows[] = {
        {"thicknesses", thicknesses_len},
        {"incoherent_flags", incoherent_flags_len},
        {"roughness_types", roughness_types_len},
        {"roughness_values", roughness_values_len},
    };
    for (const auto& [name, len] : rows)
        if (len != n_layers)
            return Err{fmt::format("{} length {} must equal n_layers {}", name, len, n_layers)};
    // The value is unsigned, so the upper limit alone confines it to the three CoherenceMode
    // codes.
    if (coherence_mode > 2)
        return Err{
            "coherence_mode must be 0 (front_block), 1 (coherency_matrix), or 2 (fully_coherent)."};
    return ok_status();
}

Result<Solver> init_solver(std::span<const double> wavelengths, std::span<const double> sin_theta,
                           ComplexBuf n_stack, bool dispersive, std::uint64_t n_layers,
                           std::span<const double> thicknesses,
                           std::span<const std::int32_t> incoherent_flags,
                           std::span<const std::int32_t> rough_types,
                           std::span<const double> rough_vals, std::uint32_t coherence_mode) {
    // The gain report below divides by n_layers, so zero rows must not get past this point.
    CORLITH_ENSURE(n_layers >= 1, "init_solver: no rows");
    const std::size_t n_wavs = wavelengths.size();
    // The scan relies on this size to turn an entry number back into row and wavelength. It also
    // rules out a division by zero there: with no wavelengths a dispersive table must be empty, so
    // the loop never runs.
    CORLITH_ENSURE(n_stack.size() == (dispersive ? n_layers * n_wavs : n_layers),
                   "init_solver: index table does not match its layout");
    // Gain check: count every negative imaginary part of the (wavelength, row)
    // grid, report the first in wavelength-major order. -0.0 and NaN are not gain.
    std::size_t gain_count = 0, first = 0, first_entry = 0;
    bool found = false;
    for (std::size_t e = 0; e < n_stack.size(); ++e) {
        if (n_stack[e].imag() < 0.0) {
            // Storage order differs from report order. With 3 layers and 4 wavelengths, entry 6 is
            // layer 1 at wavelength 2 (key 7), while entry 8 is layer 2 at wavelength 0 (key 2).
            // Entry 8 is met later but has the lower key, so it is the one reported.
            const std::size_t l = dispersive ? e / n_wavs : e, w = dispersive ? e % n_wavs : 0;
            const std::size_t key = w * n_layers + l;
            if (!found || key < first) {
                first = key;
                first_entry = e;
            }
            found = true;
            // A per-row entry stands for n_wavs grid cells, so the count means the same in both
            // layouts.
            gain_count += dispersive ? 1 : n_wavs;
        }
    }
    if (gain_count != 0) {
        // Remainder and quotient undo the key: 7 with 3 layers is layer 1 at wavelength 2.
        return Err{fmt::format(
            "Solver: layer {} has Im(n) = {} at wavelength index {} ({} of the index grid's values "
            "are negative). {}",
            first % n_layers, fmt_plain(n_stack[first_entry].imag()), first / n_layers, gain_count,
            kGainExplanation)};
    }

    Solver s;
    s.dispersive = dispersive;
    s.n_recip_stack.resize(n_stack.size());
    const std::size_t threshold = kRecipParallelThreshold;
    {
        const cplx* src = n_stack.data();
        cplx* dst = s.n_recip_stack.data();
        // Each chunk writes just its own range of `dst`, so no locking is needed. The reciprocals
        // use the index table's layout, which lets entry() address both.
        parallel_chunks(n_stack.size(), threshold, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) dst[i] = recip_hypot(src[i]);
        });
    }
    // Must follow the reciprocal fill, which reads this buffer through `src`.
    s.n_stack = std::move(n_stack);
    // Copies from here on, so the record does not depend on the caller's arrays or on
    // build_solver's local buffers.
    s.wavelengths.assign(wavelengths.begin(), wavelengths.end());
    s.sin_theta.assign(sin_theta.begin(), sin_theta.end());
    s.thicknesses.assign(thicknesses.begin(), thicknesses.end());
    s.incoherent_flags.resize(incoherent_flags.size());
    for (std::size_t i = 0; i < incoherent_flags.size(); ++i)
        s.incoherent_flags[i] = incoherent_flags[i] != 0 ? 1 : 0;
    s.rough_types.assign(rough_types.begin(), rough_types.end());
    s.rough_vals.assign(rough_vals.begin(), rough_vals.end());
    s.n_layers = n_layers;
    s.coherence_mode = coherence_mode;
    return s;
}

Result<Solver> build_solver(std::span<const double> wavelengths, std::span<const double> angles,
                            bool angles_in_radians, std::span<const cplx> indices,
                            std::uint64_t n_layers,
                            std::optional<std::span<const double>> thicknesses,
                            std::optional<std::span<const std::int32_t>> incoherent_flags,
                            std::optional<std::span<const std::int32_t>> roughness_types,
                            std::optional<std::span<const double>> roughness_values,
                            std::uint32_t coherence_mode) {
    // Must be refused before anything else: n_wavs divides the index count further down, ahead of
    // validate_solver_inputs.
    if (wavelengths.empty()) return Err{"`wavelengths` must be non-empty."};
    if (angles.empty()) return Err{"`angles` must be non-empty."};
    const std::size_t n_wavs = wavelengths.size();

    // Per-layer is tested first, so with one wavelength both readings agree.
    const bool per_layer = indices.size() == n_layers;
    const auto grid_len = checked_mul(n_layers, n_wavs);
    if (!per_layer && (!grid_len || indices.size() != *grid_len))
        return Err{"`indices` must be per-layer or (n_layers, n_wavs)."};

    RealBuf sines(angles.size());
    for (std::size_t i = 0; i < angles.size(); ++i) {
        // Degrees are scaled by pi / 180: 30 becomes 0.5236 and is stored as its sine, 0.5.
        const double a = angles_in_radians ? angles[i] : angles[i] * 0.017453292519943295;
        sines[i] = std::sin(a);
    }

    // Omitted per-row arrays become zeros; n_layers is bounded by the index
    // count here, so these allocations are never larger than the input.
    RealBuf d_store, rv_store;
    IntBuf flag_store, rt_store;
    // Equals n_layers in both accepted layouts; the grid test above has passed, so the division
    // leaves no remainder.
    const std::size_t rows = per_layer ? indices.size() : indices.size() / n_wavs;
    auto d = or_zeros(thicknesses, d_store, rows);
    auto flags = or_zeros(incoherent_flags, flag_store, rows);
    auto rt = or_zeros(roughness_types, rt_store, rows);
    auto rv = or_zeros(roughness_values, rv_store, rows);

    // In the per-row layout this product is not bounded by the input's size, so it can overflow
    // even though the indices themselves fit.
    const auto grid_count = checked_mul(rows, n_wavs);
    if (!grid_count) throw std::bad_alloc();  // a grid that large could never be held
    const std::size_t index_count = *grid_count;
    Status valid = validate_solver_inputs(n_wavs, angles.size(), n_layers, index_count, d.size(),
                                          flags.size(), rt.size(), rv.size(), coherence_mode);
    if (!valid) return Err{valid.error()};

    // The table keeps the caller's layout: one index per row, or the
    // (n_layers, n_wavs) grid as given.
    ComplexBuf n_stack(indices.begin(), indices.end());
    // The spans still point at `sines` and the local stores, which stay alive until init_solver
    // has copied them.
    return init_solver(wavelengths, {sines.data(), sines.size()}, std::move(n_stack), !per_layer,
                       n_layers, d, flags, rt, rv, coherence_mode);
}

Result<Solver> solver_from_kernel_arrays(std::span<const double> wavelengths,
                                         std::span<const double> sin_theta,
                                         std::span<const double> n_stack_cache,
                                         std::uint64_t n_layers,
                                         std::span<const double> thicknesses,
                                         std::span<const std::int32_t> incoherent_flags,
                                         std::span<const std::int32_t> rough_types,
                                         std::span<const double> rough_vals,
                                         std::uint32_t coherence_mode) {
    // With no wavelengths an empty cache passes this test, and validate_solver_inputs then refuses
    // it with its own message.
    const auto expected = checked_mul(n_layers, wavelengths.size(), 2);
    if (!expected || n_stack_cache.size() != *expected)
        return Err{fmt::format("index cache length {} must equal n_layers ({}) x n_wavs ({}) x 2",
                               n_stack_cache.size(), n_layers, wavelengths.size())};
    const std::size_t count = n_stack_cache.size() / 2;
    Status valid = validate_solver_inputs(wavelengths.size(), sin_theta.size(), n_layers, count,
                                          thicknesses.size(), incoherent_flags.size(),
                                          rough_types.size(), rough_vals.size(), coherence_mode);
    if (!valid) return Err{valid.error()};
    // Wavelength-major (Re, Im) pairs into the row-major table.
    const std::size_t n_wavs = wavelengths.size(), rows = static_cast<std::size_t>(n_layers);
    ComplexBuf n_stack(count);
    for (std::size_t w = 0; w < n_wavs; ++w)
        for (std::size_t l = 0; l < rows; ++l) {
            const std::size_t i = w * rows + l;
            // A transposition. With 3 rows and 2 wavelengths, row 1 at wavelength 1 is pair 4
            // (values 8 and 9) and goes to entry 1 * 2 + 1 = 3.
            n_stack[l * n_wavs + w] = cplx(n_stack_cache[2 * i], n_stack_cache[2 * i + 1]);
        }
    // Marked dispersive even if a row's index is constant, since the cache carries a value for
    // each wavelength.
    return init_solver(wavelengths, sin_theta, std::move(n_stack), true, n_layers, thicknesses,
                       incoherent_flags, rough_types, rough_vals, coherence_mode);
}

}  // namespace corlith
