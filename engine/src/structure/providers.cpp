/*
 * Serves complex index curves by material name from a map whose entries are either specs to
 * evaluate or stored arrays. One provider looks up and evaluates on each call, the other keeps a
 * copy of each curve it has computed. Where a provider has a grid, the requested wavelengths must
 * equal it before anything is served. The cache is keyed by name alone, so a change of entry or
 * grid has to drop the curves it makes stale.
 */
#include "structure/providers.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/format.hpp"
#include "spectralweave/opticalweaver.hpp"

namespace corlith {

namespace {

std::vector<std::string> entry_names(const MaterialEntries& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& kv : entries) out.push_back(kv.first);
    return out;
}

}  // namespace

// ---- DictProvider --------------------------------------------------------------

Result<NkArray> DictProvider::get_nk(std::string_view name, std::span<const double> wavelengths) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return Err{fmt::format("DictProvider: unknown material '{}'.", name)};
    const MaterialEntry& entry = it->second;
    // Without a grid there is nothing to compare with: a spec follows the requested wavelengths,
    // but an array is returned whatever its length, so the caller must know that it fits.
    if (!grid_) {
        if (const auto* spec = std::get_if<MaterialSpec>(&entry))
            return evaluate_material_spec(*spec, wavelengths);
        return NkArray(std::get<NkArray>(entry));
    }
    // The comparison comes before the entry's kind is looked at, so a spec is also refused on a
    // grid other than the provider's.
    if (!spectralweave::same_grid(*grid_, wavelengths))
        return Err{fmt::format(
            "DictProvider: '{}' lives on a {}-point grid, requested {} points{}; resample first "
            "(exact-grid providers never interpolate silently).",
            name, grid_->size(), wavelengths.size(), grid_difference(*grid_, "grid", wavelengths, "requested"))};
    if (const auto* spec = std::get_if<MaterialSpec>(&entry)) return evaluate_material_spec(*spec, *grid_);
    const NkArray& arr = std::get<NkArray>(entry);
    // Needed at serving time because the constructor, set_grid and refresh accept arrays of any
    // length.
    if (arr.size() != grid_->size())
        return Err{fmt::format("DictProvider: '{}' has {} points, provider grid has {}.", name, arr.size(),
                               grid_->size())};
    return NkArray(arr);
}

bool DictProvider::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// The span points into grid_, so it must not be used after set_grid or refresh.
std::optional<std::span<const double>> DictProvider::grid() const {
    if (!grid_) return std::nullopt;
    return std::span<const double>(*grid_);
}

std::vector<std::string> DictProvider::names() const { return entry_names(entries_); }

Status DictProvider::insert(std::string name, MaterialEntry entry) {
    // A refused array leaves the map as it was. A spec has no length and passes, as does any entry
    // while there is no grid.
    if (grid_) {
        if (const auto* arr = std::get_if<NkArray>(&entry); arr && arr->size() != grid_->size())
            return Err{fmt::format("DictProvider: '{}' has {} points, grid has {}.", name, arr->size(),
                                   grid_->size())};
    }
    entries_.insert_or_assign(std::move(name), std::move(entry));
    return ok_status();
}

void DictProvider::refresh(MaterialEntries entries, std::optional<RealBuf> grid) {
    entries_ = std::move(entries);
    grid_ = std::move(grid);
}

// The pointer refers to the map's own element: inserting other names leaves it valid, inserting
// the same name changes what it points to, and refresh ends its use.
const MaterialEntry* DictProvider::export_entry(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// ---- SpecProvider --------------------------------------------------------------

Result<SpecProvider> SpecProvider::create(MaterialEntries entries, RealBuf grid) {
    for (const auto& [name, entry] : entries)
        if (const auto* arr = std::get_if<NkArray>(&entry); arr && arr->size() != grid.size())
            return Err{fmt::format("SpecProvider: '{}' has {} points, grid has {}.", name, arr->size(),
                                   grid.size())};
    return SpecProvider(std::move(entries), std::move(grid));
}

Result<NkArray> SpecProvider::get_nk(std::string_view name, std::span<const double> wavelengths) const {
    // Checked before the cache and the name, so a request on another grid fails even for a curve
    // that is already cached.
    if (!spectralweave::same_grid(grid_, wavelengths))
        return Err{fmt::format(
            "SpecProvider: solve grid ({} points) != provider grid ({} points){}; point the provider at "
            "the solve grid.",
            wavelengths.size(), grid_.size(), grid_difference(wavelengths, "solve", grid_, "provider"))};
    {
        // The reader count covers the lookup and the copy. The caller gets its own copy, so
        // scaling it in place leaves the cached curve unchanged.
        CORLITH_ENSURE(cache_borrow_ >= 0, "SpecProvider cache: already mutably borrowed");
        ++cache_borrow_;
        auto hit = cache_.find(name);
        std::optional<NkArray> copy;
        if (hit != cache_.end()) copy = hit->second;
        --cache_borrow_;
        if (copy) return std::move(*copy);
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) return Err{fmt::format("SpecProvider: unknown material '{}'.", name)};
    NkArray curve;
    if (const auto* spec = std::get_if<MaterialSpec>(&it->second)) {
        // Evaluation runs outside any borrow, and a failure returns before the cache is written,
        // so the next call tries again.
        auto r = evaluate_material_spec(*spec, grid_);
        if (!r) return Err{r.error()};
        curve = std::move(*r);
    } else {
        const NkArray& arr = std::get<NkArray>(it->second);
        // insert and set_wavelength do not check lengths, so an array accepted by create may no
        // longer fit the grid.
        if (arr.size() != wavelengths.size())
            return Err{fmt::format("SpecProvider: '{}' has {} points, grid has {}.", name, arr.size(),
                                   grid_.size())};
        curve = arr;
    }
    // The write needs the cache free of readers and writers; -1 marks it as taken while the copy
    // goes in.
    CORLITH_ENSURE(cache_borrow_ == 0, "SpecProvider cache: already borrowed");
    cache_borrow_ = -1;
    cache_.insert_or_assign(std::string(name), curve);
    cache_borrow_ = 0;
    return curve;
}

bool SpecProvider::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<std::span<const double>> SpecProvider::grid() const { return std::span<const double>(grid_); }

std::vector<std::string> SpecProvider::names() const { return entry_names(entries_); }

void SpecProvider::insert(std::string name, MaterialEntry entry) {
    // Comes first because the next line moves name away, and without it get_nk would go on serving
    // the curve of the replaced entry.
    invalidate(std::string_view(name));
    entries_.insert_or_assign(std::move(name), std::move(entry));
}

void SpecProvider::invalidate(std::optional<std::string_view> name) {
    CORLITH_ENSURE(cache_borrow_ == 0, "SpecProvider cache: already borrowed");
    if (!name) {
        cache_.clear();
        return;
    }
    // A name with no cached curve is left alone without an error.
    auto it = cache_.find(*name);
    if (it != cache_.end()) cache_.erase(it);
}

void SpecProvider::set_wavelength(RealBuf grid) {
    grid_ = std::move(grid);
    // Called without a name, this clears the whole cache. get_nk compares the request only with
    // the current grid, so a curve kept from the old one would be served as if it belonged to the
    // new one.
    invalidate();
}

}  // namespace corlith
