// The design records: plain records and enumerations that design requests,
// program documents, configuration dictionaries and state documents are made
// of. Field names are the JSON keys; field order is the declared order, which
// is also the order of a record's array form. Default member values are the
// defaults a reader gives an absent key.
//
// Readers and writers, the design request reader included, live in
// config/record_io.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "structure/specs.hpp"  // MixRule, the effective-medium rule of a gradient

namespace corlith {

// ---- gradient enumerations -----------------------------------------------------

// How the mixing fraction of the second material runs through a graded film.
struct GradientMode {
    enum class Kind : std::uint8_t { FixedSpan = 0, RateCapped = 1 };
    Kind kind = Kind::FixedSpan;
    double f_start = 0.0;        // FixedSpan, RateCapped
    double f_end = 0.0;          // FixedSpan
    double rate = 0.0;           // RateCapped
    double ref_thickness = 0.0;  // RateCapped
    double f_min = 0.0;          // RateCapped
    double f_max = 0.0;          // RateCapped
};

// The profile shape of a gradient; Linear is its only value.
enum class GradientShape : std::uint8_t { Linear = 0 };

// The mixture gradient of one layer: material_b mixed into material_a by the
// rule `ema`, with the fraction profile `mode`.
struct GradientSpec {
    std::string material_a;
    std::string material_b;
    MixRule ema;
    GradientMode mode;
    GradientShape shape = GradientShape::Linear;
    std::optional<std::uint32_t> sublayers;  // none: the structure model chooses
};

// The grading mode of an inhomogeneous layer: Fixed uses the layer's own
// inh_delta; RateCapped uses min(rate * thickness / ref_thickness, cap).
struct InhMode {
    enum class Kind : std::uint8_t { Fixed = 0, RateCapped = 1 };
    Kind kind = Kind::Fixed;
    double rate = 0.0;
    double ref_thickness = 0.0;
    double cap = 0.0;
};

// Equality over the fields each variant carries (fields of other variants are
// not compared). Floats compare with ==.
bool mix_rule_equal(const MixRule& a, const MixRule& b);
bool operator==(const GradientMode& a, const GradientMode& b);
bool operator==(const GradientSpec& a, const GradientSpec& b);
bool operator==(const InhMode& a, const InhMode& b);

// ---- error laws ------------------------------------------------------------------

// The structure model's error law of one channel (group state, set_error_params,
// apply_error). Read from JSON every key is required; the defaults here are
// plain zeros, the Group constructor sets its own starting laws.
struct ErrorParams {
    double abs_mean_delta_g = 0.0;
    double abs_std_dev = 0.0;
    double rel_mean_delta_g = 0.0;
    double rel_std_dev = 0.0;
    double abs_mean_delta_h = 0.0;
    double abs_variance = 0.0;
    double rel_mean_delta_h = 0.0;
    double rel_variance = 0.0;
    bool operator==(const ErrorParams&) const = default;
};

// The document record of one channel's error law inside a GroupRow: every key
// optional, with these defaults.
struct ErrorParamsCfg {
    double abs_mean_delta_g = 0.0;
    double abs_std_dev = 0.01;
    double rel_mean_delta_g = 0.0;
    double rel_std_dev = 1.0;
    double abs_mean_delta_h = 0.0;
    double abs_variance = 0.01;
    double rel_mean_delta_h = 0.0;
    double rel_variance = 0.0;
    bool operator==(const ErrorParamsCfg&) const = default;
};

ErrorParams to_error_params(const ErrorParamsCfg& cfg);

// ---- layer rows ------------------------------------------------------------------

// One layer of a structure or design segment. rough_type is a RoughnessType
// code, layer_type a LayerType code (0 ambient, 1 film, 2 substrate); both are
// stored unchecked.
struct LayerRow {
    std::string material_code;
    double thickness_nm = 0.0;
    bool coherent = true;
    double roughness_nm = 0.0;
    std::int32_t rough_type = 0;
    bool inhomogen = false;
    double inh_delta = 0.1;
    bool interface = false;
    double interface_thickness_nm = 0.0;
    bool optimize = true;
    bool needle = true;
    std::int32_t layer_type = 1;
    std::optional<GradientSpec> gradient;
    bool operator==(const LayerRow&) const = default;
};

// One row of a fixed stack segment of an environment: the fields of LayerRow,
// but optimize and needle default to false.
struct FixedLayerRow {
    std::string material_code;
    double thickness_nm = 0.0;
    bool coherent = true;
    double roughness_nm = 0.0;
    std::int32_t rough_type = 0;
    bool inhomogen = false;
    double inh_delta = 0.1;
    bool interface = false;
    double interface_thickness_nm = 0.0;
    bool optimize = false;
    bool needle = false;
    std::int32_t layer_type = 1;
    std::optional<GradientSpec> gradient;
    bool operator==(const FixedLayerRow&) const = default;
};

// ---- group rows --------------------------------------------------------------------

std::vector<std::int32_t> default_error_mask();         // six 0
std::vector<std::int32_t> default_optimization_mask();  // seven 1

// The group record of design and program documents. Error types run thickness,
// n, k, inh_delta, roughness, interface; error params run thickness, inh_delta,
// roughness, interface, n, k. Masks and types are stored unchecked.
struct GroupRow {
    std::string name;
    double thick_factor = 1.0;
    double thick_summand = 0.0;
    double n_factor = 1.0;
    double k_factor = 1.0;
    double inh_delta_summand = 0.0;
    double roughness_summand = 0.0;
    double interface_summand = 0.0;
    std::vector<std::int32_t> error_mask = default_error_mask();
    std::vector<std::int32_t> optimization_mask = default_optimization_mask();
    std::int32_t thickness_error_type = 0;
    std::int32_t n_error_type = 0;
    std::int32_t k_error_type = 0;
    std::int32_t inh_delta_error_type = 0;
    std::int32_t roughness_error_type = 0;
    std::int32_t interface_error_type = 0;
    ErrorParamsCfg thickness_error_params;
    ErrorParamsCfg inh_delta_error_params;
    ErrorParamsCfg roughness_error_params;
    ErrorParamsCfg interface_error_params;
    ErrorParamsCfg n_error_params;
    ErrorParamsCfg k_error_params;
    bool operator==(const GroupRow&) const = default;
};

// ---- materials ---------------------------------------------------------------------

// One tabulated curve; lengths are not compared by the readers.
struct TabData {
    std::vector<double> wavelengths;
    std::vector<double> values;
    bool operator==(const TabData&) const = default;
};

// One entry of a design's material library.
struct MaterialDef {
    std::string name;
    std::optional<std::string> code;
    std::string model;
    Json params = Json::object();  // parameter name -> any JSON value, keys in byte order
    std::optional<TabData> n_data;
    std::optional<TabData> k_data;
    bool operator==(const MaterialDef&) const = default;
};

// ---- structures, segments, environments ------------------------------------------------

struct StructureCfg {
    std::string label;
    std::vector<LayerRow> layers;
    std::vector<GroupRow> groups;
    bool operator==(const StructureCfg&) const = default;
};

// One named run of design layers.
struct DesignSegmentCfg {
    std::vector<LayerRow> layers;
    bool operator==(const DesignSegmentCfg&) const = default;
};

// Design segments by name, ascending byte order of the names.
using DesignSegments = std::map<std::string, DesignSegmentCfg>;

// One stack segment of an environment: fixed rows, a design segment by name,
// or (unchecked here) both or neither.
struct EnvSegmentCfg {
    std::optional<std::vector<FixedLayerRow>> layers;
    std::optional<std::string> design;
    bool operator==(const EnvSegmentCfg&) const = default;
};

struct EnvironmentCfg {
    std::string name;
    std::vector<EnvSegmentCfg> stack;
    bool operator==(const EnvironmentCfg&) const = default;
};

// ---- architect blocks --------------------------------------------------------------------

// One block of an architect chain in a program document or a BlockConfig.
// kind is a BlockKind code (0 STACK, 1 FILMS).
struct BlockCfg {
    std::string structure;
    bool inverted = false;
    std::int64_t repeat_count = 1;
    std::string label;
    std::int32_t kind = 1;
    bool operator==(const BlockCfg&) const = default;
};

// ---- design request ------------------------------------------------------------------------

const char* default_ambient_name();    // "air"
const char* default_substrate_name();  // "sub"

// The JSON document of one design. Maps hold each key once, ascending byte
// order; the record is only read, never written back.
struct DesignRequest {
    StructureCfg structure;
    std::vector<MaterialDef> library;
    std::map<std::string, std::string> contrast;
    std::map<std::string, Json> film_flags;
    std::map<std::string, std::map<std::string, Json>> per_film_flags;
    std::string ambient_name = default_ambient_name();
    std::string substrate_name = default_substrate_name();
    DesignSegments design;
    std::vector<EnvironmentCfg> environments;
    bool operator==(const DesignRequest&) const = default;
};

}  // namespace corlith
