/*
 * Checks a structure before it is solved, counts its solver rows, and picks the layers open to
 * thickness optimisation. The checks run from cheap to costly: layers and groups are examined by
 * value first, and a trial expansion on the provider's grid follows only when a provider, its grid
 * and the materials are there. Both users of the expansion pass it copies of the layers and
 * groups. Groups are matched to layers by material name throughout, so a group whose key equals no
 * layer's material has no effect here.
 */
#include "structure/structure.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "smatrix/solver.hpp"
#include "structure/expansion.hpp"
#include "structure/providers.hpp"
#include "structure/validation.hpp"

namespace corlith {

Result<LayerType> layer_type_from_int(std::int32_t code) {
    // The range test must come before the cast, which would accept other integers unchecked: 2
    // passes, 3 and -1 are refused.
    if (code >= 0 && code <= 2) return static_cast<LayerType>(code);
    return Err{fmt::format("LayerType: invalid discriminant {} (valid: {}).", code, "0, 1, 2")};
}

Result<RoughnessType> roughness_type_from_int(std::int32_t code) {
    if (code >= 0 && code <= 5) return static_cast<RoughnessType>(code);
    return Err{fmt::format("RoughnessType: invalid discriminant {} (valid: {}).", code, "0, 1, 2, 3, 4, 5")};
}

Group group_for_material(const GroupMap& groups, std::string_view material_name) {
    // An unknown name is no error; the caller gets default values and cannot tell them from a
    // stored group.
    auto it = groups.find(material_name);
    return it == groups.end() ? default_group() : it->second.snapshot();
}

Group group_for_material(const GroupValues& groups, std::string_view material_name) {
    auto it = groups.find(material_name);
    return it == groups.end() ? default_group() : it->second;
}

namespace {

std::vector<FlatLayer> flat_layers(const Structure& s) {
    std::vector<FlatLayer> out;
    out.reserve(s.layer_list.size());
    // One entry per layer in the same order, which lets tolerated_zero_row use a span's logical
    // index directly on layer_list.
    for (const Layer& l : s.layer_list) out.push_back(FlatLayer{l, false});
    return out;
}

// A zero-thickness interior row is tolerated only where an interface row took
// a film (the interface row itself, or a body the interface swallowed whole).
bool tolerated_zero_row(const Structure& s, const SolverArrays& a, std::size_t row) {
    for (const RowSpan& sp : a.spans) {
        // Spans are half-open, so end belongs to the next span.
        if (row < sp.start || row >= sp.end) continue;
        if (sp.logical >= s.layer_list.size() || !s.layer_list[sp.logical].interface) return false;
        if (row == sp.start) return true;
        // A zero body row passes only if the whole body is gone. For a span 4 to 7, row 5 is
        // tolerated when rows 5 and 6 are both zero, but not when row 6 still has 3 nm.
        for (std::size_t r = sp.start + 1; r < sp.end; ++r)
            if (a.thicknesses[r] > 0.0) return false;
        return true;
    }
    return false;
}

void check_nominal_rows(const Structure& s, const SolverArrays& a, std::vector<ValidationIssue>& out) {
    // Flags gather over all rows and wavelengths, so each defect is reported once however often it
    // occurs. NaN fails the "< 0" tests and sets only non_finite.
    bool non_finite = false, neg_n = false, neg_k = false;
    for (double t : a.thicknesses) non_finite |= !std::isfinite(t);
    for (const cplx& z : a.indices) {
        non_finite |= !std::isfinite(z.real()) || !std::isfinite(z.imag());
        neg_n |= z.real() < 0.0;
        neg_k |= z.imag() < 0.0;
    }
    if (non_finite) out.push_back(issue_error("Nominal expansion produced NaN/inf (check group factors)."));
    if (neg_n) out.push_back(issue_error("Nominal expansion produced n < 0 (check provider data / group n_factor)."));
    if (neg_k)
        out.push_back(issue_error(fmt::format(
            "Nominal expansion produced k < 0 (check provider data / group k_factor). {}", gain_explanation())));
    const std::size_t n = a.n_rows();
    // The first and last rows are exempt, and fewer than three rows leave no interior: with 4 rows
    // only 1 and 2 are tested. The first bad row ends the loop.
    for (std::size_t r = 1; n >= 3 && r + 1 < n; ++r) {
        if (a.thicknesses[r] > 0.0 || tolerated_zero_row(s, a, r)) continue;
        out.push_back(issue_error(
            "Nominal expansion produced interior zero-thickness rows (group factors floored a film away; "
            "ambient/substrate may be 0)."));
        break;
    }
}

}  // namespace

std::vector<ValidationIssue> structure_nominal_rows(const Structure& s, const MaterialProvider* provider) {
    std::vector<ValidationIssue> out;
    if (s.layer_list.empty()) {
        out.push_back(issue_error("Structure contains no layers."));
        return out;
    }
    for (std::size_t i = 0; i < s.layer_list.size(); ++i) {
        const Layer& l = s.layer_list[i];
        for (ValidationIssue& v : validate_layer(l, fmt::format("Layer {} ({})", i, l.material_name)))
            out.push_back(std::move(v));
        if (provider != nullptr && !provider->contains(l.material_name))
            out.push_back(issue_error(
                fmt::format("Layer {}: Material '{}' not found in material provider.", i, l.material_name)));
    }
    // Groups are told apart by cell identity, not by key, so a cell shared by two keys or used by
    // several layers is validated once.
    std::unordered_set<const void*> seen;
    for (const Layer& l : s.layer_list) {
        auto it = s.group_dict.find(l.material_name);
        if (it == s.group_dict.end() || !seen.insert(it->second.id()).second) continue;
        for (ValidationIssue& v : validate_group(*it->second.read())) out.push_back(std::move(v));
    }
    for (const auto& [key, cell] : s.group_dict) {
        // An unused group only earns a warning, and its factors are not validated because the loop
        // above reaches groups through layers.
        bool used = false;
        for (const Layer& l : s.layer_list) used |= l.material_name == key;
        if (!used)
            out.push_back(issue_warning(fmt::format(
                "Group '{}' governs no layer material (lookup is by material name; silent _DEFAULT_GROUP applies).",
                key)));
    }
    if (provider == nullptr) return out;
    // Missing materials are recognised by their message text, so this phrase must stay in step
    // with the one pushed above. Other errors, such as a negative thickness, do not stop the
    // expansion.
    for (const ValidationIssue& v : out)
        if (!v.warning && v.message.find("not found in material provider") != std::string::npos) return out;
    const auto grid = provider->grid();
    if (!grid) return out;
    const std::vector<FlatLayer> flat = flat_layers(s);
    auto r = expand_layers(flat, *provider, *grid, snapshot_groups(s.group_dict), DrawSpec{});
    if (!r) {
        out.push_back(issue_error(fmt::format("Nominal expansion failed: {}", r.error())));
        return out;
    }
    check_nominal_rows(s, r->arrays, out);
    return out;
}

std::size_t structure_total_sub_layers(const Structure& s, const MaterialProvider* provider,
                                       std::span<const double> wavelengths) {
    if (s.layer_list.empty()) return 0;
    // A failed expansion is not reported; control falls through to the count from the layers.
    if (provider != nullptr) {
        const std::vector<FlatLayer> flat = flat_layers(s);
        auto r = expand_layers(flat, *provider, wavelengths, snapshot_groups(s.group_dict), DrawSpec{});
        if (r) return r->arrays.n_rows();
    }
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t total = 0;
    for (std::size_t i = 0; i < s.layer_list.size(); ++i) {
        const Layer& l = s.layer_list[i];
        // A count of 0 stands for one plain row, and an interface adds a row except on the first
        // layer. A plain layer, a layer graded into 5 with an interface, and another plain layer
        // give 1 + 6 + 1 = 8.
        const std::uint32_t g = graded_sublayer_count(l);
        std::size_t rows = g == 0 ? 1 : g;
        if (i >= 1 && l.interface) ++rows;
        // The sum sticks at the largest size_t on overflow, since each later layer adds at least
        // one row and overflows again.
        total = checked_add(total, rows).value_or(kMax);
    }
    return total;
}

std::vector<std::pair<std::size_t, Layer>> structure_optimization_entries(const Structure& s) {
    std::vector<std::pair<std::size_t, Layer>> out;
    for (std::size_t i = 0; i < s.layer_list.size(); ++i) {
        const Layer& l = s.layer_list[i];
        if (!l.optimize) continue;
        auto it = s.group_dict.find(l.material_name);
        // A layer without a group is decided by its own flag alone.
        if (it != s.group_dict.end() && it->second.read()->optimization_mask[0] == 0) continue;
        // The position is the index in layer_list, not in the result, so a caller can write a new
        // thickness back to the right layer.
        out.emplace_back(i, l);
    }
    return out;
}

}  // namespace corlith
