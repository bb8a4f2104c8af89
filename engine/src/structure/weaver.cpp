/*
 * Builds a material's complex index array from the n and k curves held in a weaver store. get_nk
 * checks the requested grid, tries the memo, weaves both curves, brings them onto the target grid
 * and caches the combined array. The resampled set names the cached materials that needed
 * interpolation, and strict mode uses it to drop them. A memo hit never looks at the store, so a
 * change to a stored curve shows only after invalidate or another call that clears the entry.
 */
#include "structure/weaver.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/format.hpp"
#include "interpolate/interpolate.hpp"

namespace corlith {

using spectralweave::WeaverStore;
using spectralweave::WovenSpectrum;

namespace {

// The on-grid test compares values as numbers: -0.0 equals 0.0, NaN equals nothing.
bool on_grid_by_value(std::span<const double> woven, std::span<const double> target) {
    // The size test also keeps the index in bounds; two empty grids count as equal.
    if (woven.size() != target.size()) return false;
    for (std::size_t i = 0; i < woven.size(); ++i)
        if (!(woven[i] == target[i])) return false;
    return true;
}

// The solve grid must be the target grid bit for bit.
bool same_bits(std::span<const double> a, std::span<const double> b) {
    // Empty spans are settled before memcmp, which must not be given null pointers. Unlike the
    // test by value, -0.0 and 0.0 differ here, and NaNs with the same bits agree.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

}  // namespace

std::optional<WovenSpectrum> weaver_lookup_curve(const WeaverStore& store, double angle, std::string_view label,
                                                 std::string_view material) {
    // NaN equals nothing and cannot serve as a lookup key, so it reads as "no curve".
    if (std::isnan(angle)) return std::nullopt;
    if (angle == 0.0) angle = 0.0;  // -0.0 reads the curves stored under 0.0
    auto woven = spectralweave::weave_key(
        store, spectralweave::curve_key_from_parts(angle, std::string(label), std::string(material)));
    // A curve without points is treated as absent, so callers need not test for an empty grid.
    if (!woven || woven->grid.empty()) return std::nullopt;
    return std::move(*woven);
}

namespace {

// A curve's values on the target grid, and whether they had to be resampled.
struct OnTarget {
    RealBuf values;
    bool resampled = false;
};

// Brings a woven curve onto the provider's target grid: unchanged when it is
// already there, refused in strict mode, else resampled.
Result<std::optional<OnTarget>> curve_on_target(const WeaverMaterialProvider& p, std::string_view label,
                                                std::string_view material, std::optional<WovenSpectrum> woven) {
    // A missing curve is a success holding nothing, distinct from a refusal; the caller decides
    // whether it needs the curve.
    if (!woven) return std::optional<OnTarget>{};
    if (on_grid_by_value(woven->grid, p.target_wavelength))
        return std::optional<OnTarget>{OnTarget{std::move(woven->values), false}};

    const std::string context = fmt::format("({}, '{}', '{}')", fmt_plain(p.key_prefix), label, material);
    // The on-grid test comes first, so strict mode still serves curves that already fit.
    if (p.strict)
        return Err{fmt::format("WeaverMaterialProvider(strict): weave {} is not on the target grid ({} vs {} "
                               "points); re-weave onto the target grid or disable strict mode.",
                               context, woven->grid.size(), p.target_wavelength.size())};

    // The interpolator takes a matrix, so the curve becomes a single row. cols must be read before
    // the values are moved out.
    interp::RowMatrix rows;
    rows.rows = 1;
    rows.cols = woven->values.size();
    rows.data = std::move(woven->values);
    auto ip = interp::uni_interpolator_new(std::move(woven->grid), std::move(rows), false, p.method, p.robust,
                                           p.fh_d, "linear");
    if (!ip) return Err{fmt::format("WeaverMaterialProvider: resample {}: {}", context, ip.error())};
    auto out = interp::uni_interpolator_eval(*ip, p.target_wavelength, 0, interp::SortedHint::Unknown);
    if (!out) return Err{fmt::format("WeaverMaterialProvider: resample {}: {}", context, out.error())};
    return std::optional<OnTarget>{OnTarget{std::move(out->data), true}};
}

std::optional<WovenSpectrum> non_empty(WovenSpectrum woven) {
    // Applies the rule of weaver_lookup_curve to the pair lookup: no points means no curve.
    if (woven.grid.empty()) return std::nullopt;
    return woven;
}

}  // namespace

WovenPair weaver_lookup_pair(const WeaverStore& store, double angle, std::string_view n_label,
                             std::string_view k_label, std::string_view material) {
    if (std::isnan(angle)) return {};
    if (angle == 0.0) angle = 0.0;
    // The keys share angle and material and differ only in the label.
    const auto n_key = spectralweave::curve_key_from_parts(angle, std::string(n_label), std::string(material));
    const auto k_key = spectralweave::curve_key_from_parts(angle, std::string(k_label), std::string(material));
    // Both frame lists are copied under one read lock of the key index, so a
    // frame linked to the keys meanwhile is seen by both weaves or by neither.
    std::optional<spectralweave::FrameList> n_frames, k_frames;
    {
        // The inner scope releases the lock before the slower weaving. The lists are copied
        // because pointers into the index could go stale once a writer gets in.
        std::shared_lock lock(store.collection.key_lock);
        if (const auto* l = spectralweave::frames_of_key(store.collection.key_index, n_key)) n_frames = *l;
        if (const auto* l = spectralweave::frames_of_key(store.collection.key_index, k_key)) k_frames = *l;
    }
    WovenPair out;
    // Each side is woven on its own, so n may be present without k and the reverse.
    if (n_frames) out.n = non_empty(spectralweave::weave_frames(n_frames->span(), n_key));
    if (k_frames) out.k = non_empty(spectralweave::weave_frames(k_frames->span(), k_key));
    return out;
}

Result<std::optional<RealBuf>> weave_material_curve(const WeaverMaterialProvider& p, std::string_view label,
                                                    std::string_view material) {
    // No weaver gives the same empty result as an unknown curve. This path neither reads nor fills
    // the memo and leaves the resampled set alone.
    auto woven = p.weaver ? weaver_lookup_curve(*p.weaver, p.key_prefix, label, material) : std::nullopt;
    auto on = curve_on_target(p, label, material, std::move(woven));
    if (!on) return Err{on.error()};
    if (!*on) return std::optional<RealBuf>{};
    return std::optional<RealBuf>{std::move((*on)->values)};
}

Result<NkArray> WeaverMaterialProvider::get_nk(std::string_view material, std::span<const double> wavelengths) const {
    // This must precede the memo lookup: entries do not record their grid, so the test is what
    // ties a cached array to the wavelengths asked for.
    if (!same_bits(wavelengths, target_wavelength))
        return Err{fmt::format("WeaverMaterialProvider: solve grid ({} points) != provider target grid ({} points){}; "
                               "re-weave onto the solve grid or set target_wavelength first.",
                               wavelengths.size(), target_wavelength.size(),
                               grid_difference(wavelengths, "solve", target_wavelength, "target"))};
    // The caller receives a copy and cannot alter the cached array.
    if (auto hit = memo.find(std::string(material)); hit != memo.end()) return NkArray(hit->second);

    WovenPair woven = weaver ? weaver_lookup_pair(*weaver, key_prefix, n_label, k_label, material) : WovenPair{};
    // Without a weaver the pair is empty and ends here too. Only n is required.
    if (!woven.n) return Err{fmt::format("WeaverMaterialProvider: material '{}' not found.", material)};
    auto n = curve_on_target(*this, n_label, material, std::move(woven.n));
    if (!n) return Err{n.error()};
    // A k curve that exists but cannot be brought onto the grid refuses the whole material instead
    // of counting as lossless.
    auto k = curve_on_target(*this, k_label, material, std::move(woven.k));
    if (!k) return Err{k.error()};

    const RealBuf& nv = (*n)->values;
    const RealBuf* kv = *k ? &(*k)->values : nullptr;  // no k curve: lossless
    // The shorter length bounds the loop, so neither curve is read past its end.
    const std::size_t m = kv ? std::min(nv.size(), kv->size()) : nv.size();
    NkArray nk(m);
    for (std::size_t i = 0; i < m; ++i) nk[i] = cplx(nv[i], kv ? (*kv)[i] : 0.0);
    std::string key(material);
    // One resampled curve marks the whole material. The erase clears a mark that no longer holds,
    // keeping the set in step with the entry about to be stored.
    if ((*n)->resampled || (*k && (*k)->resampled))
        resampled.insert(key);
    else
        resampled.erase(key);
    // Reached only on success, so failed lookups are retried on the next call. The key is moved
    // last because the set needed it first.
    memo.insert_or_assign(std::move(key), nk);
    return nk;
}

bool WeaverMaterialProvider::contains(std::string_view material) const {
    // Only the n curve counts, matching what get_nk requires. The grid is not looked at, so strict
    // mode may still refuse a material reported as present.
    return weaver && weaver_lookup_curve(*weaver, key_prefix, n_label, material).has_value();
}

bool WeaverMaterialProvider::is_exact(std::string_view material) const {
    if (!weaver) return false;
    auto woven = weaver_lookup_curve(*weaver, key_prefix, n_label, material);
    // Weaves the n curve afresh and judges it by value; the memo and the k curve play no part.
    return woven && on_grid_by_value(woven->grid, target_wavelength);
}

void WeaverMaterialProvider::invalidate(std::optional<std::string_view> material) {
    // Memo and mark go together, so no name stays marked as resampled without a cached array.
    if (material) {
        memo.erase(std::string(*material));
        resampled.erase(std::string(*material));
    } else {
        memo.clear();
        resampled.clear();
    }
}

void WeaverMaterialProvider::set_target(std::span<const double> wavelengths) {
    target_wavelength.assign(wavelengths.begin(), wavelengths.end());
    // Cached arrays belong to the old grid and would pass the new grid test unnoticed, so all of
    // them go, even when the new grid equals the old.
    memo.clear();
    resampled.clear();
}

void WeaverMaterialProvider::set_strict(bool on) {
    strict = on;
    // Turning strict off keeps the memo, since its arrays remain usable under the looser rule.
    if (!on) return;
    // Interpolated arrays must leave the memo, or a hit would bypass the strict refusal in
    // curve_on_target. On-grid entries stay. The set is cleared only after the loop has read its
    // names.
    for (const std::string& name : resampled) memo.erase(name);
    resampled.clear();
}

}  // namespace corlith
