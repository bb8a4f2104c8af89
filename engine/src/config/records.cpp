/*
 * Compares gradient and grading records by their variant tag first and then by that variant's
 * fields, which the defaulted comparisons of the row records rely on, and supplies the defaults
 * that new records start from.
 */
#include "config/records.hpp"

namespace corlith {

bool mix_rule_equal(const MixRule& a, const MixRule& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case MixRule::Kind::Bruggeman: return a.max_iter == b.max_iter && a.tol == b.tol;
        case MixRule::Kind::MoriTanaka: return a.l == b.l;
        case MixRule::Kind::PowerLaw: return a.alpha == b.alpha;
        // Other kinds match on the tag alone; a new kind with parameters needs its own case, or
        // differing parameters compare equal.
        default: return true;
    }
}

bool operator==(const GradientMode& a, const GradientMode& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == GradientMode::Kind::FixedSpan) return a.f_start == b.f_start && a.f_end == b.f_end;
    return a.f_start == b.f_start && a.rate == b.rate && a.ref_thickness == b.ref_thickness &&
           a.f_min == b.f_min && a.f_max == b.f_max;
}

bool operator==(const GradientSpec& a, const GradientSpec& b) {
    return a.material_a == b.material_a && a.material_b == b.material_b && mix_rule_equal(a.ema, b.ema) &&
           a.mode == b.mode && a.shape == b.shape && a.sublayers == b.sublayers;
}

bool operator==(const InhMode& a, const InhMode& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == InhMode::Kind::Fixed) return true;
    return a.rate == b.rate && a.ref_thickness == b.ref_thickness && a.cap == b.cap;
}

ErrorParams to_error_params(const ErrorParamsCfg& c) {
    // Filled by position in the declared order of ErrorParams; all eight are doubles, so a swapped
    // pair would still compile.
    return ErrorParams{c.abs_mean_delta_g, c.abs_std_dev,  c.rel_mean_delta_g, c.rel_std_dev,
                       c.abs_mean_delta_h, c.abs_variance, c.rel_mean_delta_h, c.rel_variance};
}

// Parentheses give count and value; braces would make the two-element list 6, 0.
std::vector<std::int32_t> default_error_mask() { return std::vector<std::int32_t>(6, 0); }
std::vector<std::int32_t> default_optimization_mask() { return std::vector<std::int32_t>(7, 1); }

const char* default_ambient_name() { return "air"; }
const char* default_substrate_name() { return "sub"; }

}  // namespace corlith
