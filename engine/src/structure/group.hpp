// Groups: the systematic factors and summands and the random-error laws that
// apply to every layer whose material name is the group's key in a structure's
// group map; and the error draws that turn one law into random numbers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/cell.hpp"
#include "common/result.hpp"
#include "common/rng.hpp"
#include "config/records.hpp"

namespace corlith {

// Law of one error channel (any other code draws like Both).
enum class ErrorType : std::int32_t { Gaussian = 0, Uniform = 1, Both = 2 };

Result<ErrorType> error_type_from_int(std::int32_t code);

// The six channels, numbered in error_mask order (which is not the order of
// the per-channel type and parameter fields).
enum class ErrorChannel : std::uint8_t {
    Thickness = 0,
    N = 1,
    K = 2,
    Roughness = 3,
    InhDelta = 4,
    Interface = 5,
};

// The name a channel carries in messages and documents: "thickness", "n", "k",
// "roughness", "inh_delta", "interface".
const char* error_channel_name(ErrorChannel ch);

// Default parameters of a new group's channel: abs_std_dev and abs_variance
// 0.01 (0.001 for roughness), rel_std_dev and rel_variance 1.0, means 0.
ErrorParams default_error_params(ErrorChannel ch);

struct Group {
    std::string group_name;
    double thick_factor = 1.0;
    double thick_summand = 0.0;
    double n_factor = 1.0;
    double k_factor = 1.0;
    double inh_delta_summand = 0.0;
    double roughness_summand = 0.0;
    double interface_summand = 0.0;
    std::array<std::int32_t, 6> error_mask{0, 0, 0, 0, 0, 0};
    std::array<std::int32_t, 7> optimization_mask{1, 1, 1, 1, 1, 1, 1};
    ErrorType thickness_error_type = ErrorType::Gaussian;
    ErrorType n_error_type = ErrorType::Gaussian;
    ErrorType k_error_type = ErrorType::Gaussian;
    ErrorType inh_delta_error_type = ErrorType::Gaussian;
    ErrorType roughness_error_type = ErrorType::Gaussian;
    ErrorType interface_error_type = ErrorType::Gaussian;
    ErrorParams thickness_error_params = default_error_params(ErrorChannel::Thickness);
    ErrorParams inh_delta_error_params = default_error_params(ErrorChannel::InhDelta);
    ErrorParams roughness_error_params = default_error_params(ErrorChannel::Roughness);
    ErrorParams interface_error_params = default_error_params(ErrorChannel::Interface);
    ErrorParams n_error_params = default_error_params(ErrorChannel::N);
    ErrorParams k_error_params = default_error_params(ErrorChannel::K);

    Group() = default;
    explicit Group(std::string name) : group_name(std::move(name)) {}

    // The law of a channel.
    ErrorType error_type(ErrorChannel ch) const;
    const ErrorParams& error_params(ErrorChannel ch) const;
    ErrorType& error_type(ErrorChannel ch);
    ErrorParams& error_params(ErrorChannel ch);
    // The channel's error_mask entry is non-zero.
    bool channel_on(ErrorChannel ch) const { return error_mask[static_cast<std::size_t>(ch)] != 0; }

    // Field by field, floats by value: a NaN never agrees, 0.0 agrees with -0.0.
    bool operator==(const Group&) const = default;
};

inline constexpr const char* DEFAULT_GROUP_NAME = "_default_";

// A fresh "_default_" group: changes nothing and draws nothing. Never stored in
// a structure.
inline Group default_group() { return Group(DEFAULT_GROUP_NAME); }

using GroupCell = SharedCell<Group>;
// The cell of a Group object the user holds.
using GroupHandle = UserCell<Group>;
// Group key -> shared group; the lookup is by key, never by group_name.
using GroupMap = std::map<std::string, GroupCell, std::less<>>;
// The plain copies the expansion works on (same keys).
using GroupValues = std::map<std::string, Group, std::less<>>;

// ---- error draws -------------------------------------------------------------

// One perturbed value; not floored.
double draw_error(double value, ErrorType type, const ErrorParams& params, ChaCha12Rng& rng);

// The (abs, rel) terms of one draw, applied by the caller as x + abs + rel * x
// to many values.
std::pair<double, double> draw_error_terms(ErrorType type, const ErrorParams& params, ChaCha12Rng& rng);

}  // namespace corlith
