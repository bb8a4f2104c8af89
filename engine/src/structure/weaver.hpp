// A material provider whose n and k curves live in an optical weaver: for a
// material name it weaves the n curve (type n_label) and the k curve (type
// k_label) stored under (key_prefix, label, material), brings them onto the
// provider's target grid (unchanged when already there, else resampled by the
// interpolator, or refused in strict mode), joins them into n + ik and
// memoises the answer per material.
//
// It never resamples silently onto a solve grid: get_nk answers only for the
// target grid, bit for bit. The memo is not refreshed when the weaver's curves
// change; invalidate() and set_target() drop it, and switching strict mode on
// drops the answers that were resampled (strict mode never serves one). The n
// and k curves of one answer are woven from one state of the weaver's key
// index, so a frame appended meanwhile shows in both or in neither.
// Single-thread: the memo is filled by get_nk, a read operation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"
#include "spectralweave/opticalweaver.hpp"

namespace corlith {

struct WeaverMaterialProvider {
    spectralweave::WeaverHandle weaver;
    RealBuf target_wavelength;
    double key_prefix = 0.0;
    std::string n_label = "n";
    std::string k_label = "k";
    std::string method = "linear";  // handed to the interpolator, which lower-cases it
    bool robust = false;
    std::uint64_t fh_d = 3;
    bool strict = false;
    // Memoised answers on the current target grid, by material name.
    mutable std::unordered_map<std::string, NkArray> memo;
    // The memoised names whose n or k curve was resampled.
    mutable std::unordered_set<std::string> resampled;

    std::span<const double> grid() const { return target_wavelength; }

    Result<NkArray> get_nk(std::string_view material, std::span<const double> wavelengths) const;
    // The n curve exists (no resampling, memo untouched).
    bool contains(std::string_view material) const;
    // The n curve exists and is already on the target grid.
    bool is_exact(std::string_view material) const;
    // Drops one material's memo entry, or every entry.
    void invalidate(std::optional<std::string_view> material);
    // A new target grid (taken as given) and an empty memo.
    void set_target(std::span<const double> wavelengths);
    // Replaces the strict flag; turning it on drops every resampled answer.
    void set_strict(bool on);
};

// The n and k curves of one material, both woven from the key index as it
// stood at one moment; a curve that does not exist (see weaver_lookup_curve)
// is nothing.
struct WovenPair {
    std::optional<spectralweave::WovenSpectrum> n;
    std::optional<spectralweave::WovenSpectrum> k;
};
WovenPair weaver_lookup_pair(const spectralweave::WeaverStore& store, double angle, std::string_view n_label,
                             std::string_view k_label, std::string_view material);

// The woven curve of (angle, label, material), or nothing: a NaN angle, a key
// in no frame and an empty weave all give nothing. -0.0 reads as 0.0.
std::optional<spectralweave::WovenSpectrum> weaver_lookup_curve(const spectralweave::WeaverStore& store,
                                                                double angle, std::string_view label,
                                                                std::string_view material);

// The values of one curve on the provider's target grid; nothing when the
// curve does not exist; an error text when it cannot be brought there.
Result<std::optional<RealBuf>> weave_material_curve(const WeaverMaterialProvider& p, std::string_view label,
                                                    std::string_view material);

}  // namespace corlith
