// Colour demands: a simulated front intensity curve integrated against an
// observer under an illuminant into X, Y, Z, turned into a colour quantity and
// compared with a reference. One demand adds one residual, the square root of
// its weighted squared colour distance.
//
// The colour formulas themselves (CIELAB, LCh, CIELUV, xyY, Oklab, sRGB, DIN99,
// Bradford, the colour differences) are the colour engine's, called one row at
// a time; this file only integrates, selects and compares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "color/tables.hpp"
#include "common/result.hpp"

namespace corlith {

using CmfTable = color::CmfTable;
using IllumTable = color::IllumTable;

enum class ColorQuantity : std::uint8_t {
    Lab = 0, XyY, LCh, Oklab, Y, DomWl, Srgb, Luv, Xyz, Din99, White, Yellow,
};
enum class ColorDistance : std::uint8_t { DeltaE2000 = 0, DeltaE76 = 1, Channels = 2 };

// The document name ("sRGB") and the display name ("Srgb").
const char* color_quantity_document_name(ColorQuantity q);
const char* color_quantity_display_name(ColorQuantity q);
const char* color_distance_name(ColorDistance d);

struct ColorReference {
    enum class Form : std::uint8_t { Triple, Pair, Scalar };
    Form form = Form::Triple;
    std::array<double, 3> v{};  // the first 3, 2 or 1 entries are used
};

inline constexpr std::uint32_t kKeyUnset = 4294967295u;

struct ColorDemand {
    ColorQuantity quantity = ColorQuantity::Lab;
    ColorDistance distance = ColorDistance::Channels;
    ColorReference reference;
    std::optional<std::pair<double, double>> wavelength_range;
    CmfTable observer;
    IllumTable illuminant;
    std::vector<std::array<double, 3>> locus;  // (x, y, wavelength), DomWl only
    std::array<double, 3> white_point{};
    double yi_cx = 1.3013;
    double yi_cz = 1.1498;
    std::array<double, 3> channel_scale{1.0, 1.0, 1.0};
    double weight = 1.0;
    std::uint32_t key_idx = kKeyUnset;
    std::uint32_t env_idx = 0;
};

struct ColorTargetJson;  // the document record (targets.hpp)

Result<ColorDemand> compile_color_demand(const ColorTargetJson& record);

// The validation and preparation stage of compile_color_demand.
Result<ColorDemand> check_color_demand(CmfTable observer, IllumTable illuminant, ColorQuantity quantity,
                                       ColorDistance distance, const ColorReference& reference, double weight,
                                       double yi_cx, double yi_cz,
                                       std::optional<std::pair<double, double>> wavelength_range);

// ---------------------------------------------------------------------------
// Integration of one spectrum on a simulation grid.
struct ColorIntegration {
    std::vector<std::size_t> indices;
    std::vector<double> steps;
    std::vector<double> illuminant_values;
    std::vector<std::array<double, 3>> cmf_values;
    std::array<double, 3> tristimulus{};
    double k = 0.0;
};

Result<ColorIntegration> color_xyz_on_grid(std::span<const double> spectrum, std::span<const double> grid,
                                           const CmfTable& observer, const IllumTable& illuminant,
                                           std::optional<std::pair<double, double>> wavelength_range);

// The objective: weight times the squared colour distance at X, Y, Z.
Result<double> color_quantity_map(const ColorDemand& demand, const std::array<double, 3>& xyz);

struct ColorLinearization {
    double residual = 0.0;
    std::vector<std::pair<std::size_t, double>> gradient;
};

// The residual sqrt(f) and the derivative of f per spectrum value. With
// want_gradient false the gradient list is left empty, every check (the
// difference steps included) still runs, so the residual and the refusals are
// those of the full linearisation.
Result<ColorLinearization> linearize_color_objective(const ColorDemand& demand, std::span<const double> spectrum,
                                                     std::span<const double> grid, bool want_gradient = true);

}  // namespace corlith
