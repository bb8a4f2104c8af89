#include "structure/bake.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/format.hpp"
#include "materials/table.hpp"
#include "structure/expansion.hpp"

namespace corlith {

std::string next_table_name(std::string_view s) {
    std::size_t stem_len = s.size();
    while (stem_len > 0 && s[stem_len - 1] >= '0' && s[stem_len - 1] <= '9') --stem_len;
    const std::string_view stem = s.substr(0, stem_len);
    const std::string_view digits = s.substr(stem_len);
    bool ends_table = stem.size() >= 5;
    for (std::size_t i = 0; ends_table && i < 5; ++i) {
        char c = stem[stem.size() - 5 + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        ends_table = c == "table"[i];
    }
    if (!ends_table) return std::string(s) + "_table";
    std::uint64_t n = 2;
    if (!digits.empty()) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Digits that do not fit (or whose successor does not) start again at 2.
        if (ec == std::errc() && end == digits.data() + digits.size() && v != UINT64_MAX) n = v + 1;
    }
    return fmt::format("{}table{}", stem.substr(0, stem.size() - 5), n);
}

std::size_t structure_replace_material(std::vector<Layer>& layers, std::string_view old_name,
                                       std::string_view new_name) {
    std::size_t count = 0;
    for (Layer& l : layers) {
        if (l.material_name != old_name) continue;
        l.material_name = std::string(new_name);
        ++count;
    }
    return count;
}

namespace {

using StructureSet = std::span<Structure* const>;

// How many group-map entries of the baked set hold each group cell. A cell with
// more holders than that is also held outside the set (another structure, or a
// Python Group object unless the bake lets those follow the cell) and must not
// be changed in place.
std::unordered_map<const void*, long> entries_in_set(StructureSet set) {
    std::unordered_map<const void*, long> count;
    for (const Structure* s : set)
        for (const auto& entry : s->group_dict) ++count[entry.second.id()];
    return count;
}

enum class Users { Outside, Follow };

bool held_outside(const GroupCell& cell, const std::unordered_map<const void*, long>& in_set, long extra_handles,
                  Users users) {
    auto it = in_set.find(cell.id());
    const long inside = it == in_set.end() ? 0 : it->second;
    const long users_following = users == Users::Follow ? cell.user_handles() : 0;
    return cell.holders() - extra_handles - users_following > inside;
}

// Every entry of the set holding `old_cell` holds `fresh` instead.
void replace_cell(StructureSet set, const void* old_id, const GroupCell& fresh) {
    for (Structure* s : set)
        for (auto& entry : s->group_dict)
            if (entry.second.id() == old_id) entry.second = fresh;
}

const GroupCell* group_cell_of(const Structure& s, std::string_view material) {
    auto it = s.group_dict.find(material);
    return it == s.group_dict.end() ? nullptr : &it->second;
}

Result<std::size_t> bake_films_set(StructureSet set) {
    // Refuse before anything changes: n/k scaling must be baked into materials first.
    for (const Structure* s : set) {
        for (const Layer& l : s->layer_list) {
            const GroupCell* cell = group_cell_of(*s, l.material_name);
            if (cell == nullptr) continue;
            auto g = cell->read();
            if (!(g->n_factor == 1.0 && g->k_factor == 1.0))
                return Err{fmt::format("bake_films: group '{}' has n/k scaling ({}, {}); run bake_materials() first.",
                                       g->group_name, fmt_plain(g->n_factor), fmt_plain(g->k_factor))};
        }
    }

    // The groups' values as they stand before any reset: every structure of the
    // set folds the same values, however many of them share a cell.
    std::vector<GroupValues> before;
    before.reserve(set.size());
    for (const Structure* s : set) before.push_back(snapshot_groups(s->group_dict));

    // Cells used by the layers, once each, in order of first use.
    std::vector<GroupCell> used;
    std::unordered_map<const void*, bool> noted;
    const auto in_set = entries_in_set(set);

    std::size_t count = 0;
    for (std::size_t si = 0; si < set.size(); ++si) {
        Structure& s = *set[si];
        for (Layer& l : s.layer_list) {
            auto g = before[si].find(l.material_name);
            if (g == before[si].end()) continue;
            const Group& G = g->second;
            l.thickness = summand_floor0(l.thickness * G.thick_factor, G.thick_summand);
            l.inh_delta = summand_floor0(l.inh_delta, G.inh_delta_summand);
            l.roughness = summand_floor0(l.roughness, G.roughness_summand);
            l.interface_thickness = summand_floor0(l.interface_thickness, G.interface_summand);
            ++count;
            const GroupCell& cell = *group_cell_of(s, l.material_name);
            if (!noted.contains(cell.id())) {
                noted.emplace(cell.id(), true);
                used.push_back(cell);
            }
        }
    }

    for (const GroupCell& cell : used) {
        const auto reset = [](Group& g) {
            g.thick_factor = 1.0;
            g.thick_summand = 0.0;
            g.inh_delta_summand = 0.0;
            g.roughness_summand = 0.0;
            g.interface_summand = 0.0;
        };
        // The Group objects a user holds see the reset and stay shared with
        // the set; another structure holding the cell keeps its values.
        if (held_outside(cell, in_set, 1, Users::Follow)) {
            Group copy = cell.snapshot();
            reset(copy);
            replace_cell(set, cell.id(), GroupCell(std::move(copy)));
        } else {
            reset(*cell.write());
        }
    }
    return count;
}

struct PlannedBake {
    std::size_t structure;
    std::string old_name;
    std::string new_name;
};

Result<BakeNameMap> bake_materials_set(StructureSet set, std::span<const double> wavelengths,
                                       const MaterialProvider& provider, TargetShelf& shelf) {
    if (wavelengths.size() < 2)
        return Err{fmt::format("bake_materials: a baked table needs at least 2 wavelengths, got {}.",
                               wavelengths.size())};
    // The baked tables are read on these wavelengths: they must be a table's grid.
    if (auto i = first_unordered_wavelength(wavelengths))
        return Err{unordered_wavelength_text("bake_materials: wavelengths", wavelengths, *i)};

    // ---- plan: nothing is changed until every material is baked -------------
    std::set<std::string, std::less<>> taken;
    for (const auto& entry : shelf.specs) taken.insert(entry.first);
    for (std::string& n : provider.names()) taken.insert(std::move(n));
    for (const Structure* s : set)
        for (const auto& entry : s->group_dict) taken.insert(entry.first);

    std::map<std::string, MaterialSpec, std::less<>> baked;
    // A material baked through one group cell gets one table, whichever
    // structures of the set hold that cell.
    std::map<std::pair<const void*, std::string>, std::string> by_cell;
    std::vector<PlannedBake> plan;
    BakeNameMap renamed;

    Json grid_json = Json::array();
    for (double w : wavelengths) grid_json.push_back(std::isfinite(w) ? Json(w) : Json(nullptr));

    for (std::size_t si = 0; si < set.size(); ++si) {
        const Structure& s = *set[si];
        std::set<std::string_view> names;
        for (const Layer& l : s.layer_list) names.insert(l.material_name);
        for (std::string_view name : names) {
            const GroupCell* cell = group_cell_of(s, name);
            if (cell == nullptr) continue;
            const Group g = cell->snapshot();
            if (g.n_factor == 1.0 && g.k_factor == 1.0) continue;  // a NaN factor is baked
            const auto key = std::make_pair(cell->id(), std::string(name));
            if (auto hit = by_cell.find(key); hit != by_cell.end()) {
                plan.push_back({si, std::string(name), hit->second});
                renamed[std::string(name)] = hit->second;
                continue;
            }
            auto nk = provider.get_nk(name, wavelengths);
            if (!nk) return Err{nk.error()};
            if (nk->size() != wavelengths.size())
                return Err{fmt::format("bake_materials: '{}' has {} points, grid has {}.", name, nk->size(),
                                       wavelengths.size())};
            Json n_values = Json::array(), k_values = Json::array();
            for (const cplx& v : *nk) {
                const double n = v.real() * g.n_factor, k = v.imag() * g.k_factor;
                n_values.push_back(std::isfinite(n) ? Json(n) : Json(nullptr));
                k_values.push_back(std::isfinite(k) ? Json(k) : Json(nullptr));
            }
            std::string fresh = next_table_name(name);
            while (taken.contains(fresh)) fresh = next_table_name(fresh);
            taken.insert(fresh);
            MaterialSpec spec;
            spec.model = "Table";
            spec.params = Json::object();
            spec.params["k_data"] = Json::array({grid_json, std::move(k_values)});
            spec.params["n_data"] = Json::array({grid_json, std::move(n_values)});
            baked.emplace(fresh, std::move(spec));
            by_cell.emplace(key, fresh);
            plan.push_back({si, std::string(name), fresh});
            renamed[std::string(name)] = fresh;
        }
    }

    // ---- commit -------------------------------------------------------------------
    for (auto& [name, spec] : baked) shelf.specs.insert_or_assign(name, std::move(spec));
    if (!shelf.grid) shelf.grid = RealBuf(wavelengths.begin(), wavelengths.end());

    // Whether each baked cell is also held outside the set, decided before any
    // entry moves (no extra handle is held while counting).
    const auto in_set = entries_in_set(set);
    std::unordered_map<const void*, bool> outside;
    for (const PlannedBake& p : plan) {
        const GroupCell* cell = group_cell_of(*set[p.structure], p.old_name);
        CORLITH_ENSURE(cell != nullptr, "governed group present");
        outside.emplace(cell->id(), held_outside(*cell, in_set, 0, Users::Outside));
    }
    std::unordered_map<const void*, GroupCell> replacement;
    for (const PlannedBake& p : plan) {
        Structure& s = *set[p.structure];
        auto it = s.group_dict.find(p.old_name);
        CORLITH_ENSURE(it != s.group_dict.end(), "governed group present");
        GroupCell cell = it->second;
        s.group_dict.erase(it);
        if (auto o = outside.find(cell.id()); o != outside.end() && o->second) {
            // A fresh copy for the whole set; the holders outside keep the original.
            auto r = replacement.find(cell.id());
            if (r == replacement.end()) {
                GroupCell fresh(cell.snapshot());
                replace_cell(set, cell.id(), fresh);
                r = replacement.emplace(cell.id(), std::move(fresh)).first;
            }
            cell = r->second;
        }
        {
            auto g = cell.write();
            g->n_factor = 1.0;
            g->k_factor = 1.0;
            g->group_name = p.new_name;
        }
        s.group_dict.insert_or_assign(p.new_name, cell);
        structure_replace_material(s.layer_list, p.old_name, p.new_name);
    }
    return renamed;
}

// Exclusive borrows of every distinct structure of a chain, held for one bake.
struct ChainBorrow {
    std::vector<StructureCell::RefMut> guards;
    std::vector<Structure*> set;
    explicit ChainBorrow(std::span<const ArchitectBlock> blocks) {
        for (const StructureCell& cell : unique_block_structures(blocks)) {
            guards.push_back(cell.write());
            set.push_back(&*guards.back());
        }
    }
};

}  // namespace

Result<std::size_t> structure_bake_films(Structure& structure) {
    Structure* one[] = {&structure};
    return bake_films_set(one);
}

Result<std::size_t> architect_bake_films(std::span<const ArchitectBlock> blocks) {
    ChainBorrow borrow(blocks);
    return bake_films_set(borrow.set);
}

Result<BakeNameMap> structure_bake_materials(Structure& structure, std::span<const double> wavelengths,
                                             const MaterialProvider& provider, TargetShelf& shelf) {
    Structure* one[] = {&structure};
    return bake_materials_set(one, wavelengths, provider, shelf);
}

Result<BakeNameMap> architect_bake_materials(std::span<const ArchitectBlock> blocks,
                                             std::span<const double> wavelengths, const MaterialProvider& provider,
                                             TargetShelf& shelf) {
    ChainBorrow borrow(blocks);
    return bake_materials_set(borrow.set, wavelengths, provider, shelf);
}

}  // namespace corlith
