// Readers and writers of the design records (config/records.hpp).
//
// Text readers take a JsonReader standing at the value and leave it after the
// value; their errors carry " at line L column C". Value readers take an
// in-memory JSON value (a Python dictionary after python_to_json, or a part of
// a parsed program document) and return errors without position. Writers give
// JSON objects with every key, absent options and non-finite floats as null,
// keys in byte order; they cannot fail.
//
// Callers add their own prefix before an error text ("invalid config: ",
// "run_design_environments: invalid request: ", ...).
//
// The structure model reads the gradients, grading modes and error laws of its
// state documents with these same readers, through the `_with` forms below,
// which take the FloatForm in which a refusal writes a float it found: the
// records write it Positional, the state documents in the Exponent form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.hpp"  // FloatForm
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "config/records.hpp"

namespace corlith {

// ---- key and variant lookups (exact, case-sensitive; else the unknown-field or
//      unknown-variant text) -------------------------------------------------------

Result<std::size_t> layer_row_field_id(std::string_view key);      // 0..12
Result<std::size_t> group_row_field_id(std::string_view key);      // 0..21
Result<std::size_t> gradient_spec_field_id(std::string_view key);  // 0..5
Result<std::size_t> material_def_field_id(std::string_view key);   // 0..5
Result<std::size_t> error_params_field_id(std::string_view key);   // 0..7
Result<std::size_t> mix_rule_variant_id(std::string_view name);    // MixRule::Kind tag
// "f_start" 0, "rate" 1, "ref_thickness" 2, "f_min" 3, "f_max" 4; any other key
// is to be skipped (nothing).
std::optional<std::size_t> rate_capped_mode_field_id(std::string_view key);

// ---- gradients and grading modes ---------------------------------------------------

Result<MixRule> mix_rule_from_value(const Json& v);
Result<GradientMode> gradient_mode_from_value(const Json& v);
Result<GradientShape> gradient_shape_from_value(const Json& v);
Result<InhMode> inh_mode_from_value(const Json& v);
// The variant readers behind the envelope readers: a name and an optional payload.
Result<MixRule> mix_rule_variant_from_value(std::string_view name, const Json* payload);
Result<GradientMode> gradient_mode_variant_from_value(std::string_view name, const Json* payload);
Result<GradientShape> gradient_shape_variant_from_value(std::string_view name, const Json* payload);
Result<InhMode> inh_mode_variant_from_value(std::string_view name, const Json* payload);

Result<MixRule> mix_rule_from_text(JsonReader& r);
Result<GradientMode> gradient_mode_from_text(JsonReader& r);
Result<GradientShape> gradient_shape_from_text(JsonReader& r);

// A null value is refused here: callers take null as "no gradient" themselves.
Result<GradientSpec> gradient_spec_from_value(const Json& v);
Result<GradientSpec> gradient_spec_from_value_with(const Json& v, FloatForm form);
Result<InhMode> inh_mode_from_value_with(const Json& v, FloatForm form);
// The literal null gives none.
Result<std::optional<GradientSpec>> optional_gradient_spec_from_text(JsonReader& r);

Json mix_rule_to_value(const MixRule& m);
Json gradient_mode_to_value(const GradientMode& m);
Json gradient_shape_to_value(GradientShape s);
Json gradient_spec_to_value(const GradientSpec& g);
Json inh_mode_to_value(const InhMode& m);

// ---- error laws ------------------------------------------------------------------

// Every key required, unknown keys skipped ("struct ErrorParams").
Result<ErrorParams> error_params_from_value(const Json& v);
Result<ErrorParams> error_params_from_value_with(const Json& v, FloatForm form);
Json error_params_to_value(const ErrorParams& p);
// Every key defaulted, unknown keys refused ("struct ErrorParamsCfg").
Result<ErrorParamsCfg> error_params_cfg_from_value(const Json& v);
Result<ErrorParamsCfg> error_params_cfg_from_text(JsonReader& r);
Json error_params_cfg_to_value(const ErrorParamsCfg& p);

// ---- layer rows --------------------------------------------------------------------

Result<LayerRow> layer_row_from_value(const Json& v);
Result<std::vector<LayerRow>> layer_rows_from_value(const Json& v);
Result<std::vector<LayerRow>> layer_rows_from_text(JsonReader& r);
Json layer_row_to_value(const LayerRow& row);

Result<FixedLayerRow> fixed_layer_row_from_one_value(const Json& v);
// null gives none, an array one row per element.
Result<std::optional<std::vector<FixedLayerRow>>> fixed_layer_row_from_value(const Json& v);
Result<std::optional<std::vector<FixedLayerRow>>> fixed_layer_rows_from_text(JsonReader& r);
Json fixed_layer_row_to_value(const FixedLayerRow& row);

// ---- group rows ---------------------------------------------------------------------

Result<GroupRow> group_row_from_value(const Json& v);
Result<std::vector<GroupRow>> group_rows_from_value(const Json& v);
Result<std::vector<GroupRow>> group_rows_from_text(JsonReader& r);
Json group_row_to_value(const GroupRow& row);

// ---- materials ------------------------------------------------------------------------

Result<MaterialDef> material_def_from_value(const Json& v);
Result<std::vector<MaterialDef>> read_material_defs(JsonReader& r);
Json material_def_to_value(const MaterialDef& m);
// null gives none.
Result<std::optional<TabData>> tab_data_from_value(const Json& v);
Result<std::optional<TabData>> read_tab_data(JsonReader& r);
Json tab_data_to_value(const TabData& t);

// ---- structures, design segments, environments, blocks ----------------------------------

Result<StructureCfg> structure_cfg_from_value(const Json& v);
Result<StructureCfg> structure_cfg_from_text(JsonReader& r);
Json structure_cfg_to_value(const StructureCfg& s);

Result<DesignSegmentCfg> design_segment_cfg_from_value(const Json& v);
// An object of named segments; a repeated name keeps its last segment.
Result<DesignSegments> design_segments_from_value(const Json& v);
Result<DesignSegments> design_segments_from_text(JsonReader& r);
// {name: {"layers": [...]}, ...}
Json design_segment_to_value(const DesignSegments& segments);

Result<std::vector<EnvironmentCfg>> environments_from_value(const Json& v);
Result<std::vector<EnvironmentCfg>> read_environments(JsonReader& r);
Result<std::vector<EnvSegmentCfg>> read_env_segments(JsonReader& r);
Json environments_to_value(std::span<const EnvironmentCfg> environments);

Result<BlockCfg> block_cfg_from_value(const Json& v);
Json block_cfg_to_value(const BlockCfg& b);

// ---- design request ------------------------------------------------------------------------

// One JSON document (object or array form of the nine fields) followed only by
// white space; the error is the reader's text with its position.
Result<DesignRequest> read_design_request(std::string_view text);

// ---- field writers: insert one key into an object being written, replacing an
//      earlier value of the key ------------------------------------------------------------

void json_map_put_str(Json& obj, std::string_view key, std::string_view text);
void json_map_put_opt_str(Json& obj, std::string_view key, const std::optional<std::string>& text);
void json_map_put_f64(Json& obj, std::string_view key, double x);  // null when not finite
void json_map_put_bool(Json& obj, std::string_view key, bool b);
void json_map_put_i64(Json& obj, std::string_view key, std::int64_t i);
void json_map_put_layer_type(Json& obj, std::uint32_t code);  // "layer_type"
void json_map_put_int_list(Json& obj, std::string_view key, std::span<const std::int32_t> list);
void json_map_put_f64_list(Json& obj, std::string_view key, std::span<const double> list);
void json_map_put_error_params(Json& obj, std::string_view key, const ErrorParamsCfg& p);
void json_map_put_tab_data(Json& obj, std::string_view key, const std::optional<TabData>& t);
void json_map_put_layer_rows(Json& obj, std::span<const LayerRow> rows);  // "layers"
void json_map_put_params(Json& obj, const Json& params);                  // "params"
void json_map_put_opt_gradient(Json& obj, const std::optional<GradientSpec>& g);  // "gradient"
void json_map_put_gradient(Json& obj, const GradientSpec& g);                     // "gradient"
void json_map_put_inh_mode(Json& obj, const InhMode& m);                          // "inh_mode"
// A number into the field object of an enumeration variant; null when not finite.
void json_variant_put_f64(Json& payload, std::string_view key, double x);

}  // namespace corlith
