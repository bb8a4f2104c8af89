/*
 * Tests the values of layers, gradients, groups and group rows, and folds the findings into one
 * outcome. Layer and group checks collect findings and carry on, while the gradient and group-row
 * checks stop at the first. validate_layer draws on the grading helpers and on gradient_issues,
 * which wraps validate_gradient; check_structure_issues then separates errors from warnings. Many
 * range tests are written as a negated "in range" so that NaN, which fails every ordered
 * comparison, counts as out of range.
 */
#include "structure/validation.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/format.hpp"

namespace corlith {

namespace {

constexpr const char* kTwoEngines =
    "gradient and inhomogen are both set: two profile engines on one layer. Single-material drift = "
    "inhomogen alone; a mixture profile = gradient alone - set one.";

// Both ends are included; NaN and the infinities come out false.
bool within_unit(double x) { return x >= 0.0 && x <= 1.0; }

std::string P(double x) { return fmt_plain(x); }

}  // namespace

double effective_inh_delta(const Layer& layer) {
    // The fixed mode ignores thickness, rate and cap.
    if (layer.inh_mode.kind == InhMode::Kind::Fixed) return layer.inh_delta;
    const InhMode& m = layer.inh_mode;
    // With rate 0.1, reference 100 and cap 0.15, a 100 nm film gets 0.1, while a 200 nm film would
    // get 0.2 and is held at 0.15. A 0/0 quotient is NaN, so fmin returns the cap.
    return std::fmin(m.rate * layer.thickness / m.ref_thickness, m.cap);
}

std::uint32_t graded_count(double d, double delta) {
    if (!(d > 0.0)) return 1;
    // For d = 100 and delta = 0.1, 100^0.4 is about 6.31 and rounds up to 7; times 1.5 that is
    // 10.5, cut to 10, and the final plus one gives 11 sub-layers.
    const double x = std::ceil(std::pow(d, 0.4)) * (delta / 0.1 * 0.5 + 1.0);
    std::uint32_t n;
    // The limits are tested before the cast because converting a NaN or out-of-range double to an
    // integer is undefined behaviour.
    if (std::isnan(x) || x <= 0.0) n = 0;
    else if (x >= 4294967295.0) n = 4294967295u;
    else n = static_cast<std::uint32_t>(x);
    return n + 1u;  // wraps to 0 at the top, as a 32-bit count does
}

std::vector<ValidationIssue> validate_layer(const Layer& layer, std::string_view label) {
    std::vector<ValidationIssue> out;
    // Findings go through this helper so that each one carries the label.
    auto add = [&](bool warning, const std::string& text) {
        out.push_back({fmt::format("{}: {}", label, text), warning});
    };
    const double t = layer.thickness;
    // Non-finite is tested first, so minus infinity is reported as non-finite and not a second
    // time as negative. Roughness and interface thickness follow the same pattern.
    if (!std::isfinite(t)) add(false, fmt::format("Non-finite thickness {} nm.", P(t)));
    else if (t < 0.0) add(false, fmt::format("Negative thickness {} nm.", P(t)));

    const double r = layer.roughness;
    if (!std::isfinite(r)) add(false, fmt::format("Non-finite roughness {} nm.", P(r)));
    else if (r < 0.0) add(false, fmt::format("Negative roughness {} nm.", P(r)));

    const double it = layer.interface_thickness;
    if (!std::isfinite(it)) add(false, fmt::format("Non-finite interface thickness {} nm.", P(it)));
    else if (it < 0.0) add(false, fmt::format("Negative interface thickness {} nm.", P(it)));

    // Equality counts too: a 5 nm interface on a 5 nm film warns. The value checks above run even
    // with the interface switched off, but this comparison does not.
    if (layer.interface && !std::isnan(it) && !std::isnan(t) && it >= t)
        add(true, fmt::format("Interface thickness ({}) >= layer thickness ({}); clamped at expansion.", P(it),
                              P(t)));

    // inh_delta is checked whatever the mode and even on an ungraded layer. The branches exclude
    // each other, so it yields at most one finding.
    const double d = layer.inh_delta;
    if (!std::isfinite(d)) {
        add(false, fmt::format("Non-finite inh_delta {}.", P(d)));
    } else if (d < 0.0) {
        add(false, fmt::format("Negative inh_delta {}. Grading strength is a magnitude, not a direction: a "
                               "negative value collapses the sub-layer count to 1, so the profile is dropped "
                               "and the film solves as homogeneous.",
                               P(d)));
    } else if (d >= 2.0) {
        add(false, fmt::format("inh_delta {} is outside [0, 2). The profile scales the complex index by 1 - "
                               "d/2 ..= 1 + d/2, so d >= 2 drives Re(n) through zero and flips the sign of k "
                               "-- which is optical gain, not a graded film.",
                               P(d)));
    } else if (layer.inhomogen && effective_inh_delta(layer) == 0.0) {
        // The test uses the strength in effect, so a rate-capped layer with rate 0 also warns
        // although its stored inh_delta may be 0.1. For a 100 nm film the text names 8 sub-layers.
        add(true, fmt::format("Graded layer with inh_delta 0 expands to {} identical sub-layers; set "
                              "inhomogen = false instead.",
                              graded_count(t, 0.0)));
    }

    // These tests are independent, so one layer can collect several findings from its mode.
    if (layer.inh_mode.kind == InhMode::Kind::RateCapped) {
        const InhMode& m = layer.inh_mode;
        if (!std::isfinite(m.rate)) add(false, fmt::format("inh rate {} is not finite.", P(m.rate)));
        if (!(m.ref_thickness > 0.0))
            add(false, fmt::format("inh ref_thickness {} must be > 0.", P(m.ref_thickness)));
        if (!within_unit(m.cap)) add(false, fmt::format("inh cap {} is outside [0, 1].", P(m.cap)));
        if (!layer.inhomogen)
            add(true, "inh_mode RateCapped has no effect while inhomogen is false; set inhomogen = true (or "
                      "drop the mode).");
    }

    if (layer.gradient) {
        // Gradient findings keep their severity and gain this layer's label.
        for (const ValidationIssue& g : gradient_issues(*layer.gradient)) add(g.warning, g.message);
        // gradient_issues asks for the check without the two-engine clash, so the clash is added
        // here, once, after the gradient's own finding.
        if (layer.inhomogen) add(false, kTwoEngines);
    }
    return out;
}

std::optional<std::string> validate_gradient(const GradientSpec& spec, bool inhomogen_too) {
    if (inhomogen_too) return std::string(kTwoEngines);
    // Names are compared exactly, so two spellings of one material count as different.
    if (spec.material_a == spec.material_b)
        return fmt::format("gradient materials are identical ('{}'): a gradient of a material with itself is a "
                           "spec bug; single-material drift is inhomogen.",
                           spec.material_a);
    const GradientMode& m = spec.mode;
    // The rate-capped kind returns inside this block; any other kind is judged below by its start
    // and end fractions.
    if (m.kind == GradientMode::Kind::RateCapped) {
        if (!std::isfinite(m.rate)) return fmt::format("gradient rate {} is not finite.", P(m.rate));
        if (!(m.ref_thickness > 0.0))
            return fmt::format("gradient ref_thickness {} must be > 0.", P(m.ref_thickness));
        if (!within_unit(m.f_start)) return fmt::format("gradient f_start {} is outside [0, 1].", P(m.f_start));
        if (!within_unit(m.f_min)) return fmt::format("gradient {} {} is outside [0, 1].", "f_min", P(m.f_min));
        if (!within_unit(m.f_max)) return fmt::format("gradient {} {} is outside [0, 1].", "f_max", P(m.f_max));
        // Both limits are known to lie in [0, 1] here, so no NaN reaches the comparison. Equal
        // limits pass.
        if (m.f_min > m.f_max)
            return fmt::format("gradient f_min {} > f_max {}: the cap window is empty.", P(m.f_min), P(m.f_max));
        if (m.rate == 0.0)
            return std::string("gradient rate 0: a constant profile - the span is degenerate and merges away; "
                               "use a plain layer.");
        return std::nullopt;
    }
    if (!within_unit(m.f_start)) return fmt::format("gradient {} {} is outside [0, 1].", "f_start", P(m.f_start));
    if (!within_unit(m.f_end)) return fmt::format("gradient {} {} is outside [0, 1].", "f_end", P(m.f_end));
    // The comparison is exact: 0.5 to 0.5 is refused, while 0.5 to 0.5001 passes.
    if (m.f_start == m.f_end)
        return fmt::format("gradient f_start == f_end ({}): a constant profile - the span is degenerate and "
                           "merges away; use a plain layer.",
                           P(m.f_start));
    return std::nullopt;
}

std::vector<ValidationIssue> gradient_issues(const GradientSpec& spec) {
    std::vector<ValidationIssue> out;
    if (auto e = validate_gradient(spec, false)) out.push_back(issue_error(std::move(*e)));
    // An unset count gives no finding, and 2 and 256 themselves pass. The set test must stand
    // first, because the value is read only after it.
    if (spec.sublayers && (*spec.sublayers < 2 || *spec.sublayers > 256))
        out.push_back(issue_warning(
            fmt::format("gradient sublayers {} outside [2, 256]; clamped at expansion.", *spec.sublayers)));
    return out;
}

std::vector<ValidationIssue> validate_group(const Group& g) {
    std::vector<ValidationIssue> out;
    const std::string& name = g.group_name;
    // A factor of exactly 0 is accepted here; its effect on film thickness shows up only in the
    // nominal expansion.
    if (!(g.thick_factor >= 0.0))
        out.push_back(issue_error(
            fmt::format("Group '{}': thick_factor {} < 0 (NaN counts as invalid).", name, P(g.thick_factor))));
    if (!(g.n_factor >= 0.0))
        out.push_back(issue_error(
            fmt::format("Group '{}': n_factor {} < 0 (no negative-index media).", name, P(g.n_factor))));
    if (!(g.k_factor >= 0.0))
        out.push_back(
            issue_error(fmt::format("Group '{}': k_factor {} < 0 (no gain media).", name, P(g.k_factor))));
    for (std::int32_t m : g.optimization_mask) {
        if (m != 0 && m != 1) {
            out.push_back(issue_error(
                fmt::format("Group '{}': optimization_mask must be 7 binary entries (see OptMask).", name)));
            // One finding covers the mask however many entries are wrong.
            break;
        }
    }
    return out;
}

std::optional<std::string> validate_group_row(const GroupRow& row) {
    const std::string& name = row.name;
    if (row.error_mask.size() != 6) return fmt::format("group {}: error_mask needs 6 entries.", name);
    // The length test seeds the flag and each entry can only clear it, so a wrong length and a
    // wrong value share one message.
    bool binary = row.optimization_mask.size() == 7;
    for (std::int32_t m : row.optimization_mask) binary = binary && (m == 0 || m == 1);
    if (!binary) return fmt::format("group {}: optimization_mask must be 7 binary entries.", name);
    // The table order decides which channel is named: with bad codes for both n and k, only n is
    // reported.
    const std::pair<const char*, std::int32_t> codes[6] = {
        {"thickness", row.thickness_error_type}, {"n", row.n_error_type},
        {"k", row.k_error_type},                 {"inh_delta", row.inh_delta_error_type},
        {"roughness", row.roughness_error_type}, {"interface", row.interface_error_type},
    };
    for (const auto& [channel, code] : codes)
        if (!error_type_from_int(code)) return fmt::format("group {}: {} error type must be 0, 1 or 2.", name, channel);
    return std::nullopt;
}

Result<std::vector<std::string>> check_structure_issues(const std::vector<ValidationIssue>& issues) {
    std::string errors;
    // A separate flag, not errors.empty(), records that an error was seen, so an error with an
    // empty message still refuses the structure.
    bool any_error = false;
    std::vector<std::string> warnings;
    for (const ValidationIssue& i : issues) {
        if (i.warning) {
            warnings.push_back(i.message);
            continue;
        }
        if (any_error) errors += '\n';
        errors += i.message;
        any_error = true;
    }
    // One error is enough to drop the warnings: errors a and b with warning w give a refusal
    // listing a and b only. An empty list succeeds with no warnings.
    if (any_error) return Err{fmt::format("{} invalid:\n{}", "Corlith_Structure", errors)};
    return warnings;
}

GroupValues snapshot_groups(const GroupMap& group_dict) {
    GroupValues out;
    // Cells are copied one at a time, so an edit between two copies can show in the later one
    // only. Keys that share a cell get separate copies.
    for (const auto& [key, cell] : group_dict) out.emplace(key, cell.snapshot());
    return out;
}

}  // namespace corlith
