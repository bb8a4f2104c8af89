// Checks of single layers, gradients, groups and group configuration rows,
// and the rule that turns a list of findings into one refusal or a list of
// warnings. A finding is an error (the object is refused) or a warning (it is
// reported and the work goes on); findings come in the order of the checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "structure/group.hpp"
#include "structure/structure.hpp"

namespace corlith {

struct ValidationIssue {
    std::string message;
    bool warning = false;

    bool operator==(const ValidationIssue&) const = default;
};

inline ValidationIssue issue_error(std::string m) { return {std::move(m), false}; }
inline ValidationIssue issue_warning(std::string m) { return {std::move(m), true}; }

// Every finding of one layer, each as "{label}: {finding}".
std::vector<ValidationIssue> validate_layer(const Layer& layer, std::string_view label);

// The first finding of a gradient, or nothing. With `inhomogen_too` the only
// finding is the two-profile-engines refusal.
std::optional<std::string> validate_gradient(const GradientSpec& spec, bool inhomogen_too);

// The gradient's finding as an error, then a warning for a sublayer count
// outside [2, 256].
std::vector<ValidationIssue> gradient_issues(const GradientSpec& spec);

// Errors only: negative (or NaN) factors and a non-binary optimisation mask.
std::vector<ValidationIssue> validate_group(const Group& group);

// The first problem of a group configuration row: its mask lengths, the
// optimisation mask entries and the six error-type codes (thickness, n, k,
// inh_delta, roughness, interface).
std::optional<std::string> validate_group_row(const GroupRow& row);

// An error naming every error message ("Corlith_Structure invalid:\n" then one
// per line), or the warnings' messages in order when there is no error.
Result<std::vector<std::string>> check_structure_issues(const std::vector<ValidationIssue>& issues);

// Plain copies of the groups under the same keys, each read under a shared
// borrow; they do not follow later edits.
GroupValues snapshot_groups(const GroupMap& group_dict);

// The grading strength in effect: inh_delta in the fixed mode, else
// min(rate * thickness / ref_thickness, cap) with a NaN operand ignored.
double effective_inh_delta(const Layer& layer);

// The graded sub-layer count of a film of raw thickness d and grading strength
// delta: 1 when d is not > 0, else trunc(ceil(d^0.4) * (delta / 0.1 * 0.5 + 1))
// saturated to 32 bits (NaN gives 0), plus one in 32 bits (so the largest
// count wraps to 0).
std::uint32_t graded_count(double d, double delta);

}  // namespace corlith
