#include "smatrix/synthesis/environments.hpp"

#include "common/format.hpp"

#include <map>
#include <utility>

namespace corlith {

namespace {

std::string u(std::size_t v) { return std::to_string(v); }

const Span& span_at(const DesignStack& s, std::size_t idx) {
    if (idx >= s.spans.size())
        fault("environment slot " + u(idx) + " lies past the " + u(s.spans.size()) + " spans");
    return s.spans[idx];
}

// The material of a span's bulk row (a span whose bulk is empty has none).
const std::string& bulk_material(const DesignStack& s, const Span& span) {
    static const std::string none;
    if (span.bulk_start >= span.end) return none;
    return s.films[span.bulk_start].material_name();
}

bool same_text(const SharedText& a, const SharedText& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

}  // namespace

Result<std::vector<DesignStack>> assemble_environment_stacks(const EnvironmentSet& set,
                                                             const DesignStack& design) {
    if (set.templates.empty()) fault("an environment set has at least one template");
    const std::size_t k_envs = set.templates.size();
    const std::string& env0 = set.roster.at(0);
    if (design.spans.size() != set.templates[0].spans.size())
        return Err{"environment '" + env0 + "': the design stack now has " + u(design.spans.size()) +
                   " spans, compiled with " + u(set.templates[0].spans.size()) +
                   " - under K > 1 the only structural move is `insert_seed`, which splits every "
                   "environment's template at once, so a mismatch here is a driver or caller gap, "
                   "not a pending feature"};
    for (std::size_t k = 0; k < set.design_layers.size(); ++k) {
        const DesignLayer& layer = set.design_layers[k];
        const auto& slot = set.slots.at(k);
        const Span& d = span_at(design, slot.at(0));
        for (std::size_t e = 0; e < k_envs; ++e) {
            const DesignStack& tpl = set.templates[e];
            const Span& t = span_at(tpl, slot.at(e));
            const std::string& film = layer.film ? *layer.film : std::string();
            const std::string& segment = layer.segment ? *layer.segment : std::string();
            if (t.rows() != d.rows())
                return Err{"design film '" + film + "' (segment '" + segment + "') is " +
                           u(d.rows()) + " row(s) in environment '" + env0 + "' and " +
                           u(t.rows()) + " in '" + set.roster[e] +
                           "' - the shared design must expand identically everywhere"};
            const bool same = (t.bulk_start < t.end && d.bulk_start < d.end &&
                               same_text(tpl.films[t.bulk_start].material,
                                         design.films[d.bulk_start].material)) ||
                              bulk_material(tpl, t) == bulk_material(design, d);
            if (!same)
                return Err{"design film '" + film + "' (segment '" + segment +
                           "') routes to material '" + bulk_material(design, d) +
                           "' in environment '" + env0 + "' but '" + bulk_material(tpl, t) +
                           "' in '" + set.roster[e] +
                           "' - the routing table and the stacks have drifted apart"};
        }
    }
    std::vector<DesignStack> out;
    out.reserve(k_envs);
    out.push_back(design);
    for (std::size_t e = 1; e < k_envs; ++e) {
        DesignStack copy = set.templates[e];
        for (std::size_t k = 0; k < set.design_layers.size(); ++k) {
            const Span& d = design.spans[set.slots[k][0]];
            const Span& t = copy.spans[set.slots[k][e]];
            for (std::size_t l = 0; l < d.rows() && l < t.rows(); ++l) {
                const std::size_t row = t.start + l;
                if (row >= copy.films.size()) return Err{"film_idx " + u(row) + " out of range"};
                copy.films[row].thickness = design.films[d.start + l].thickness;
            }
        }
        out.push_back(std::move(copy));
    }
    return out;
}

Status insert_seed(EnvironmentSet& set, std::size_t slot, double depth_into_layer_nm,
                   const LayerSpec& seed) {
    const std::size_t n_layers = set.design_layers.size();
    if (slot >= n_layers)
        return Err{"insert_seed: slot " + u(slot) + " of " + u(n_layers) + " does not exist"};
    const std::size_t k_envs = set.templates.size();
    std::vector<std::size_t> hosts(k_envs);
    for (std::size_t e = 0; e < k_envs; ++e) {
        if (e >= set.slots[slot].size())
            return Err{"insert_seed: slot " + u(slot) + " has no host in environment " +
                       quote_text(set.roster[e])};
        hosts[e] = span_at(set.templates[e], set.slots[slot][e]).bulk_start;
    }
    const std::vector<std::size_t> host_spans = set.slots[slot];
    // Template thicknesses are placeholders (assembly writes the design's in),
    // so the depth measured on the design's host is cut at the template row.
    for (std::size_t e = 0; e < k_envs; ++e) {
        Status r = set.templates[e].insert_needle_seed(hosts[e], depth_into_layer_nm, seed, true);
        if (!r) return Err{"environment " + quote_text(set.roster[e]) + ": " + r.error()};
    }
    for (auto& list : set.slots)
        for (std::size_t e = 0; e < list.size() && e < k_envs; ++e)
            if (list[e] > host_spans[e]) list[e] += 2;

    const DesignLayer host = set.design_layers[slot];
    DesignLayer seed_layer{seed.material, host.segment, 0};
    DesignLayer second_part{host.film, host.segment, 0};
    std::vector<std::size_t> seed_slots(host_spans.size()), second_slots(host_spans.size());
    for (std::size_t e = 0; e < host_spans.size(); ++e) {
        seed_slots[e] = host_spans[e] + 1;
        second_slots[e] = host_spans[e] + 2;
    }
    auto at = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
    set.design_layers.insert(set.design_layers.begin() + at(slot + 1),
                             {std::move(seed_layer), std::move(second_part)});
    set.slots.insert(set.slots.begin() + at(slot + 1), {std::move(seed_slots), std::move(second_slots)});

    std::map<std::string, std::size_t> counts;
    for (DesignLayer& l : set.design_layers) l.index_in_segment = counts[l.segment ? *l.segment : ""]++;
    return ok_status();
}

EnvironmentSet* make_environments_mut(SharedEnvironmentSet& handle) {
    if (!handle) return nullptr;
    if (handle.use_count() != 1) handle = std::make_shared<EnvironmentSet>(*handle);
    return handle.get();
}

SharedNk unit_nk_array(std::size_t n) { return share_nk(ComplexBuf(n, cplx(1.0, 0.0))); }

std::string lost_environments_error() { return "joint needle: the context lost its environments"; }

}  // namespace corlith
