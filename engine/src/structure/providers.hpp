// Material providers: the one way the structure model turns a material name
// into complex indices n + ik on a wavelength grid. Providers never
// interpolate: an n/k array is served only on the grid it was stored for, and a
// MaterialSpec is evaluated on exactly the wavelengths asked for. Grids are
// compared bit for bit (same_grid of the weaving stores: 0.0 and -0.0 differ).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"
#include "structure/specs.hpp"

namespace corlith {

// One stored material: a MaterialSpec evaluated when served, or an n/k array
// on the provider's grid.
using MaterialEntry = std::variant<MaterialSpec, NkArray>;
using MaterialEntries = std::map<std::string, MaterialEntry, std::less<>>;

// The interface of every n/k source. get_nk answers a fresh list the caller
// owns (callers scale and perturb it in place).
class MaterialProvider {
public:
    virtual ~MaterialProvider() = default;
    virtual Result<NkArray> get_nk(std::string_view name, std::span<const double> wavelengths) const = 0;
    virtual bool contains(std::string_view name) const = 0;
    // The provider's grid, or nothing when it has none.
    virtual std::optional<std::span<const double>> grid() const = 0;
    // Every entry's name once, in no defined order.
    virtual std::vector<std::string> names() const = 0;
};

// A plain map of entries with an optional grid; holds nothing between calls,
// so any number of threads may read one at a time.
class DictProvider final : public MaterialProvider {
public:
    DictProvider() = default;
    // Nothing is checked: arrays of any length are accepted (get_nk checks
    // them when it serves them).
    explicit DictProvider(MaterialEntries entries, std::optional<RealBuf> grid = std::nullopt)
        : grid_(std::move(grid)), entries_(std::move(entries)) {}

    Result<NkArray> get_nk(std::string_view name, std::span<const double> wavelengths) const override;
    bool contains(std::string_view name) const override;
    std::optional<std::span<const double>> grid() const override;
    std::vector<std::string> names() const override;

    // Upsert; with a grid, an array entry must hold one value per grid point.
    Status insert(std::string name, MaterialEntry entry);
    void set_grid(RealBuf grid) { grid_ = std::move(grid); }
    // Replaces every entry and the grid at once, unchecked.
    void refresh(MaterialEntries entries, std::optional<RealBuf> grid);
    // The stored entry of a name, unchanged, or null.
    const MaterialEntry* export_entry(std::string_view name) const;
    const MaterialEntries& entries() const { return entries_; }

private:
    std::optional<RealBuf> grid_;
    MaterialEntries entries_;
};

// A map of entries on one mandatory grid that memoises every curve it serves.
// The cache is filled by get_nk (a read operation), so a SpecProvider is used
// from one thread at a time.
class SpecProvider final : public MaterialProvider {
public:
    // Refuses an array entry whose length differs from the grid's.
    static Result<SpecProvider> create(MaterialEntries entries, RealBuf grid);

    Result<NkArray> get_nk(std::string_view name, std::span<const double> wavelengths) const override;
    bool contains(std::string_view name) const override;
    std::optional<std::span<const double>> grid() const override;
    std::vector<std::string> names() const override;

    // Upsert (unchecked) and drop that name's cached curve.
    void insert(std::string name, MaterialEntry entry);
    // Drops one name's cached curve, or every one.
    void invalidate(std::optional<std::string_view> name = std::nullopt);
    // New grid; every cached curve is dropped.
    void set_wavelength(RealBuf grid);
    const MaterialEntries& entries() const { return entries_; }
    std::size_t cached_count() const { return cache_.size(); }

private:
    SpecProvider(MaterialEntries entries, RealBuf grid)
        : grid_(std::move(grid)), entries_(std::move(entries)) {}

    RealBuf grid_;
    MaterialEntries entries_;
    // name -> curve on the current grid; `cache_borrow_` > 0 counts readers,
    // -1 marks a writer. A conflict is a broken invariant.
    mutable std::map<std::string, NkArray, std::less<>> cache_;
    mutable int cache_borrow_ = 0;
};

}  // namespace corlith
