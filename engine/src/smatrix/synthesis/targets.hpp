// Target-set documents: the records a caller writes (spectral, angular and
// colour targets, the environment roster, the target store settings), their
// reader, and their compilation into a MeritSpec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "smatrix/synthesis/color_merit.hpp"
#include "smatrix/synthesis/merit.hpp"

namespace corlith {

// A scoring band as written: one half-width for every point, or one per point.
using Band = std::variant<double, std::vector<double>>;

struct SpectralTarget {
    std::vector<double> wavelengths;
    std::vector<double> values;
    std::vector<double> tolerances;
    double angle = 0.0;
    std::string polarization;
    std::string spectral;
    std::string kind = "e";
    std::string normalization_mode = "auto";
    std::optional<Band> band;
    bool phase = false;
    double weight = 1.0;
    bool normalize_count = false;
    bool integral = false;
    std::optional<std::string> environment;
};

struct AngularTarget {
    double wavelength = 0.0;
    std::vector<double> angles;
    std::vector<double> values;
    std::vector<double> tolerances;
    std::string polarization;
    std::string spectral;
    std::string kind = "e";
    std::string normalization_mode = "auto";
    std::optional<Band> band;
    bool phase = false;
    double weight = 1.0;
    bool normalize_count = false;
    bool integral = false;
    std::optional<std::string> environment;
};

// A built-in name or an explicit table.
using IllumJson = std::variant<std::string, IllumTable>;
using CmfJson = std::variant<std::string, CmfTable>;
// A reference of an accepted shape, or any other JSON value (refused, and shown,
// by the compilation).
using ReferenceJson = std::variant<ColorReference, Json>;

struct ColorTargetJson {
    std::string curve;
    double angle = 0.0;
    IllumJson illuminant;
    CmfJson observer;
    std::string quantity;
    ReferenceJson reference;
    std::string distance;
    std::optional<std::pair<double, double>> wavelength_range;
    double weight = 1.0;
    std::optional<double> yi_cx;
    std::optional<double> yi_cz;
    std::string kind = "Exact";
    std::string transform = "linear";
    bool integral = false;
    std::optional<double> count_norm;
    bool phase = false;
    std::optional<Band> band;
    std::optional<std::string> environment;
};

struct TargetSet {
    std::vector<SpectralTarget> spectral;
    std::vector<AngularTarget> angular;
    std::vector<ColorTargetJson> color;
    std::uint64_t cache_size = 128;
    double tolerance_floor = 1e-12;
    std::vector<std::string> environments;
};

// Reads a whole target-set document. The error text is the reader's message
// followed by " at line {} column {}".
Result<TargetSet> read_target_set(std::string_view text);

// The MeritSpec of a target set, or the first refusal.
Result<MeritSpec> compile_merit_spec(const TargetSet& set);

// The row checks of the target validation entry: the message of the first
// failing spectral, then angular row, or none.
std::optional<std::string> check_target_rows(const TargetSet& set);

}  // namespace corlith
