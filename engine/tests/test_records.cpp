#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "common/json_reader.hpp"
#include "config/record_io.hpp"

using namespace corlith;

namespace {

// ---- refusal tables -------------------------------------------------------------------
//
// Each case gives a document with a '^' before the character where the text
// reader must stop, the text-path message (its " at line L column C" is
// computed from the marker) and the value-path message: SAME for the same
// text without position, NA where the value path cannot meet the case (a
// repeated key, a syntax error) or has no reader, OK where the path accepts.

const std::string SAME = "<same>";
const std::string NA = "<n/a>";
const std::string OK = "<ok>";

struct Reader {
    std::string prefix, suffix;  // wraps the document for both paths
    std::function<Status(JsonReader&)> text;
    std::function<Status(const Json&)> value;
};

template <class T>
Status status_of(const Result<T>& r) {
    if (r) return ok_status();
    return Err{r.error()};
}

const std::map<std::string, Reader>& readers() {
    static const std::map<std::string, Reader> m = {
        {"LayerRow", {"[", "]", [](JsonReader& r) { return status_of(layer_rows_from_text(r)); },
                      [](const Json& v) { return status_of(layer_rows_from_value(v)); }}},
        {"FixedLayerRow", {"[", "]", [](JsonReader& r) { return status_of(fixed_layer_rows_from_text(r)); },
                           [](const Json& v) { return status_of(fixed_layer_row_from_value(v)); }}},
        {"GroupRow", {"[", "]", [](JsonReader& r) { return status_of(group_rows_from_text(r)); },
                      [](const Json& v) { return status_of(group_rows_from_value(v)); }}},
        {"GradientSpec", {"", "", [](JsonReader& r) { return status_of(optional_gradient_spec_from_text(r)); },
                          [](const Json& v) { return status_of(gradient_spec_from_value(v)); }}},
        {"InhMode", {"", "", nullptr, [](const Json& v) { return status_of(inh_mode_from_value(v)); }}},
        {"ErrorParams", {"", "", nullptr, [](const Json& v) { return status_of(error_params_from_value(v)); }}},
        {"ErrorParamsCfg", {"", "", [](JsonReader& r) { return status_of(error_params_cfg_from_text(r)); },
                            [](const Json& v) { return status_of(error_params_cfg_from_value(v)); }}},
        {"MaterialDef", {"[", "]", [](JsonReader& r) { return status_of(read_material_defs(r)); },
                         [](const Json& v) {
                             for (const auto& e : v)
                                 if (auto m = material_def_from_value(e); !m) return Status(Err{m.error()});
                             return ok_status();
                         }}},
        {"TabData", {"", "", [](JsonReader& r) { return status_of(read_tab_data(r)); },
                     [](const Json& v) { return status_of(tab_data_from_value(v)); }}},
        {"StructureCfg", {"", "", [](JsonReader& r) { return status_of(structure_cfg_from_text(r)); },
                          [](const Json& v) { return status_of(structure_cfg_from_value(v)); }}},
        {"DesignSegmentCfg", {"{\"s\": ", "}", [](JsonReader& r) { return status_of(design_segments_from_text(r)); },
                              [](const Json& v) { return status_of(design_segments_from_value(v)); }}},
        {"EnvironmentCfg", {"[", "]", [](JsonReader& r) { return status_of(read_environments(r)); },
                            [](const Json& v) { return status_of(environments_from_value(v)); }}},
        {"EnvSegmentCfg", {"[{\"name\": \"e\", \"stack\": [", "]}]",
                           [](JsonReader& r) { return status_of(read_environments(r)); },
                           [](const Json& v) { return status_of(environments_from_value(v)); }}},
        {"BlockCfg", {"", "", nullptr, [](const Json& v) { return status_of(block_cfg_from_value(v)); }}},
        {"DesignRequest", {"", "", nullptr, nullptr}},
    };
    return m;
}

struct RecordCase {
    const char* reader;
    std::string doc;
    std::string text_error;
    std::string value_error;
};

// The text error expected: the message and the position of the '^' marker.
std::string positioned(const std::string& message, const std::string& marked) {
    const std::size_t at = marked.find('^');
    std::string clean = marked;
    clean.erase(at, 1);
    JsonReader r(clean);
    return r.error_at(at, message).message;
}

void run_case(const RecordCase& c) {
    const Reader& rd = readers().at(c.reader);
    const std::string marked = rd.prefix + c.doc + rd.suffix;
    std::string clean = marked;
    if (auto at = clean.find('^'); at != std::string::npos) clean.erase(at, 1);
    SCOPED_TRACE(std::string(c.reader) + ": " + c.doc);

    if (c.text_error != NA) {
        std::string got;
        if (std::string(c.reader) == "DesignRequest") {
            auto req = read_design_request(clean);
            got = req ? "" : req.error();
        } else {
            JsonReader r(clean);
            Status st = rd.text(r);
            if (st) st = r.finish();
            got = st ? "" : st.error();
        }
        if (c.text_error == OK)
            EXPECT_EQ(got, "");
        else
            EXPECT_EQ(got, positioned(c.text_error, marked));
    }
    if (c.value_error != NA) {
        ASSERT_TRUE(rd.value) << "no value reader";
        const Json v = Json::parse(clean);
        Status st = rd.value(v);
        const std::string want = c.value_error == SAME ? c.text_error : c.value_error;
        if (want == OK)
            EXPECT_TRUE(st) << st.error();
        else
            EXPECT_EQ(st ? "" : st.error(), want);
    }
}

const std::string LAYER_KEYS =
    "one of `material_code`, `thickness_nm`, `coherent`, `roughness_nm`, `rough_type`, `inhomogen`, "
    "`inh_delta`, `interface`, `interface_thickness_nm`, `optimize`, `needle`, `layer_type`, `gradient`";
const std::string GROUP_KEYS =
    "one of `name`, `thick_factor`, `thick_summand`, `n_factor`, `k_factor`, `inh_delta_summand`, "
    "`roughness_summand`, `interface_summand`, `error_mask`, `optimization_mask`, `thickness_error_type`, "
    "`n_error_type`, `k_error_type`, `inh_delta_error_type`, `roughness_error_type`, `interface_error_type`, "
    "`thickness_error_params`, `inh_delta_error_params`, `roughness_error_params`, `interface_error_params`, "
    "`n_error_params`, `k_error_params`";
const std::string LAW_KEYS =
    "one of `abs_mean_delta_g`, `abs_std_dev`, `rel_mean_delta_g`, `rel_std_dev`, `abs_mean_delta_h`, "
    "`abs_variance`, `rel_mean_delta_h`, `rel_variance`";
const std::string REQUEST_KEYS =
    "one of `structure`, `library`, `contrast`, `film_flags`, `per_film_flags`, `ambient_name`, "
    "`substrate_name`, `design`, `environments`";
const std::string FEWER = "fewer elements in array";

// A gradient spec with one member replaced.
std::string spec_with(const std::string& member) {
    return R"({"material_a": "A", "material_b": "B", "mode": {"FixedSpan": {"f_start": 0, "f_end": 1}}, )" + member +
           "}";
}
std::string spec_ema(const std::string& ema) {
    return R"({"material_a": "A", "material_b": "B", "ema": )" + ema +
           R"(, "mode": {"FixedSpan": {"f_start": 0, "f_end": 1}}})";
}
std::string spec_mode(const std::string& mode) {
    return R"({"material_a": "A", "material_b": "B", "ema": "Looyenga", "mode": )" + mode + "}";
}
const std::string REQ = R"({"structure": ["s", []], "library": [])";

}  // namespace

TEST(Records, LayerRowRefusals) {
    const RecordCase cases[] = {
        {"LayerRow", "^5", "invalid type: integer `5`, expected struct LayerRow", SAME},
        {"LayerRow", "[^]", "invalid length 0, expected struct LayerRow with 13 elements", SAME},
        {"LayerRow", "[\"A\"^]", "invalid length 1, expected struct LayerRow with 13 elements", SAME},
        {"LayerRow", R"(["A", 100, true, 0, 0, false, 0.1, false, 0, true, true, 1, null^, 5])", "trailing characters",
         "invalid length 14, expected " + FEWER},
        {"LayerRow", R"({"thickness_nm": 100^})", "missing field `material_code`", SAME},
        {"LayerRow", R"({^})", "missing field `material_code`", SAME},
        {"LayerRow", R"({"material_code": "A"^})", "missing field `thickness_nm`", SAME},
        {"LayerRow", R"({"coherent": ^1})", "invalid type: integer `1`, expected a boolean", SAME},
        // first fault in document order from text, in key order from a value
        {"LayerRow", R"({"thickness_nm": ^"x", "coherent": 1, "material_code": "A"})",
         "invalid type: string \"x\", expected f64", "invalid type: integer `1`, expected a boolean"},
        {"LayerRow", R"({^"thickness": 1})", "unknown field `thickness`, expected " + LAYER_KEYS, SAME},
        {"LayerRow", R"({"material_code": "A", ^"inh_mode": "Fixed"})",
         "unknown field `inh_mode`, expected " + LAYER_KEYS, SAME},
        {"LayerRow", R"({"material_code": "A", "thickness_nm": 1, "rough_type": ^2.0})",
         "invalid type: floating point `2.0`, expected i32", SAME},
        {"LayerRow", R"({"material_code": "A", "thickness_nm": 1, "layer_type": ^3000000000})",
         "invalid value: integer `3000000000`, expected i32", SAME},
        {"LayerRow", R"({"material_code": "A", "thickness_nm": 1, "layer_type": ^-2147483649})",
         "invalid value: integer `-2147483649`, expected i32", SAME},
        {"LayerRow", R"({"material_code": "A", "thickness_nm": ^null})", "invalid type: null, expected f64", SAME},
        {"LayerRow", R"({"material_code": ^7})", "invalid type: integer `7`, expected a string", SAME},
        {"LayerRow", R"({"material_code": "A", "thickness_nm": 1, ^"thickness_nm": 2})",
         "duplicate field `thickness_nm`", NA},
        {"LayerRow", R"({"material_code": "A", "thickness_nm": 1, "gradient": ^5})",
         "invalid type: integer `5`, expected struct GradientSpec", SAME},
        {"FixedLayerRow", "[\"A\"^]", "invalid length 1, expected struct FixedLayerRow with 13 elements", SAME},
        {"FixedLayerRow", "^\"x\"", "invalid type: string \"x\", expected struct FixedLayerRow", SAME},
        {"FixedLayerRow", R"({"material_code": "A", "thickness_nm": 1, "needle": ^0})",
         "invalid type: integer `0`, expected a boolean", SAME},
    };
    for (const auto& c : cases) run_case(c);
    // the list readers themselves
    EXPECT_EQ(layer_rows_from_value(Json::object()).error(), "invalid type: map, expected a sequence");
    JsonReader r(" null");
    EXPECT_EQ(layer_rows_from_text(r).error(), "invalid type: null, expected a sequence at line 1 column 2");
    EXPECT_EQ(layer_rows_from_value(Json::parse(R"([{"material_code": "A", "thickness_nm": 1}, {"material_code": "B"}])"))
                  .error(),
              "missing field `thickness_nm`");
}

TEST(Records, GroupRowAndErrorLawRefusals) {
    const RecordCase cases[] = {
        {"GroupRow", "{^}", "missing field `name`", SAME},
        {"GroupRow", "[^]", "invalid length 0, expected struct GroupRow with 22 elements", SAME},
        {"GroupRow", R"({"thick_factor": ^"x"})", "invalid type: string \"x\", expected f64", SAME},
        {"GroupRow", R"({"thick_factor": ^"x", "k_factor": "y", "name": "g"})",
         "invalid type: string \"x\", expected f64", "invalid type: string \"y\", expected f64"},
        {"GroupRow", R"({^"group_name": "g"})", "unknown field `group_name`, expected " + GROUP_KEYS, SAME},
        {"GroupRow", R"({"name": "g", "n_error_type": ^1.0})", "invalid type: floating point `1.0`, expected i32",
         SAME},
        {"GroupRow", R"({"name": "g", "error_mask": [0, ^4294967296]})",
         "invalid value: integer `4294967296`, expected i32", SAME},
        {"GroupRow", R"({"name": "g", "optimization_mask": [1, ^true]})",
         "invalid type: boolean `true`, expected i32", SAME},
        {"GroupRow", R"({"name": "g", "error_mask": ^{}})", "invalid type: map, expected a sequence", SAME},
        {"GroupRow", R"({"name": "g", "thick_factor": ^null})", "invalid type: null, expected f64", SAME},
        {"GroupRow", R"({"name": ^null})", "invalid type: null, expected a string", SAME},
        {"GroupRow", R"(["g", 1, 0, 1, 1, 0, 0, 0, [], [], 0, 0, 0, 0, 0, 0, {}, {}, {}, {}, {}, {}^, 1])",
         "trailing characters", "invalid length 23, expected " + FEWER},
        {"GroupRow", R"({"name": "g", "k_error_params": {^"abs_std": 1}})",
         "unknown field `abs_std`, expected " + LAW_KEYS, SAME},
        {"GroupRow", R"({"name": "g", ^"name": "h"})", "duplicate field `name`", NA},
        {"ErrorParamsCfg", "[1, 2, 3, 4, 5, 6, 7, 8^, 9]", "trailing characters", "invalid length 9, expected " + FEWER},
        {"ErrorParamsCfg", R"({"abs_std_dev": ^null})", "invalid type: null, expected f64", SAME},
        {"ErrorParamsCfg", R"({"abs_std_dev": ^"0.1"})", "invalid type: string \"0.1\", expected f64", SAME},
        {"ErrorParamsCfg", R"({^"absstd_dev": 1})", "unknown field `absstd_dev`, expected " + LAW_KEYS, SAME},
        {"ErrorParamsCfg", "^true", "invalid type: boolean `true`, expected struct ErrorParamsCfg", SAME},
        {"ErrorParamsCfg", R"({"rel_std_dev": 1, ^"rel_std_dev": 2})", "duplicate field `rel_std_dev`", NA},
        {"ErrorParams", "{}", NA, "missing field `abs_mean_delta_g`"},
        {"ErrorParams",
         R"({"abs_mean_delta_g": 0, "abs_std_dev": 0, "rel_mean_delta_g": 0, "rel_std_dev": 0,
             "abs_mean_delta_h": 0, "abs_variance": 0, "rel_mean_delta_h": 0})",
         NA, "missing field `rel_variance`"},
        // a bad value is reported before a missing key
        {"ErrorParams", R"({"abs_std_dev": "0.1"})", NA, "invalid type: string \"0.1\", expected f64"},
        {"ErrorParams", R"({"abs_std_dev": null})", NA, "invalid type: null, expected f64"},
        {"ErrorParams", "[]", NA, "invalid length 0, expected struct ErrorParams with 8 elements"},
        {"ErrorParams", "[1, 2, 3]", NA, "invalid length 3, expected struct ErrorParams with 8 elements"},
        {"ErrorParams", "[1, 2, \"x\"]", NA, "invalid type: string \"x\", expected f64"},
        {"ErrorParams", "[1, 2, 3, 4, 5, 6, 7, 8, 9]", NA, "invalid length 9, expected " + FEWER},
        {"ErrorParams", "true", NA, "invalid type: boolean `true`, expected struct ErrorParams"},
        {"ErrorParams", "2.5", NA, "invalid type: floating point `2.5`, expected struct ErrorParams"},
        {"ErrorParams", "\"x\"", NA, "invalid type: string \"x\", expected struct ErrorParams"},
    };
    for (const auto& c : cases) run_case(c);
    EXPECT_EQ(error_params_field_id("Abs_std_dev").error(), "unknown field `Abs_std_dev`, expected " + LAW_KEYS);
    EXPECT_EQ(error_params_field_id("abs_std_dev ").error(), "unknown field `abs_std_dev `, expected " + LAW_KEYS);
    EXPECT_EQ(*error_params_field_id("rel_variance"), 7u);
}

TEST(Records, GradientAndEnumerationRefusals) {
    const std::string MIX = "one of `Bruggeman`, `MaxwellGarnett`, `Looyenga`, `Lichtenecker`, `MoriTanaka`, `PowerLaw`";
    const RecordCase cases[] = {
        {"GradientSpec", R"(["A", "B", "Looyenga"^])", "invalid length 3, expected struct GradientSpec with 6 elements",
         SAME},
        {"GradientSpec", "[^]", "invalid length 0, expected struct GradientSpec with 6 elements", SAME},
        {"GradientSpec", R"(["A", "B", "Looyenga", {"FixedSpan": {"f_start": 0, "f_end": 1}}, "Linear", null^, 1])",
         "trailing characters", "invalid length 7, expected " + FEWER},
        {"GradientSpec", "^true", "invalid type: boolean `true`, expected struct GradientSpec", SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", "shape": ^null)"), "invalid type: null, expected string or map",
         SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", "sublayers": ^4294967296)"),
         "invalid value: integer `4294967296`, expected u32", SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", "sublayers": ^-1)"),
         "invalid value: integer `-1`, expected u32", SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", "sublayers": ^3.0)"),
         "invalid type: floating point `3.0`, expected u32", SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", ^"Sublayers": 1)"),
         "unknown field `Sublayers`, expected one of `material_a`, `material_b`, `ema`, `mode`, `shape`, `sublayers`",
         SAME},
        {"GradientSpec", R"({^"zzz": 1, "material_a": 1})",
         "unknown field `zzz`, expected one of `material_a`, `material_b`, `ema`, `mode`, `shape`, `sublayers`",
         "invalid type: integer `1`, expected a string"},
        {"GradientSpec", R"({"material_b": "B"^})", "missing field `material_a`", SAME},
        {"GradientSpec", R"({"material_a": "A", "material_b": "B", "ema": "Looyenga"^})", "missing field `mode`", SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", ^"mode": null)"), "duplicate field `mode`", NA},
        // mixing rules
        {"GradientSpec", spec_ema(R"(^"Bruggeman")"), "invalid type: unit variant, expected struct variant", SAME},
        {"GradientSpec", spec_ema(R"(^"PowerLaw")"), "invalid type: unit variant, expected struct variant", SAME},
        {"GradientSpec", spec_ema(R"({"Bruggeman": {"max_iter": 50^}})"), "missing field `tol`", SAME},
        {"GradientSpec", spec_ema(R"({"Bruggeman": {"max_iter": ^50.0, "tol": 0.001}})"),
         "invalid type: floating point `50.0`, expected usize", SAME},
        {"GradientSpec", spec_ema(R"({"Bruggeman": {"max_iter": ^-1, "tol": 0.001}})"),
         "invalid value: integer `-1`, expected usize", SAME},
        {"GradientSpec", spec_ema(R"({"Bruggeman": [100, 1e-9]})"), OK,
         "invalid type: sequence, expected struct variant"},
        {"GradientSpec", spec_ema(R"({"Bruggeman": [100^]})"),
         "invalid length 1, expected struct variant MixRule::Bruggeman with 2 elements", NA},
        {"GradientSpec", spec_ema(R"({"Bruggeman": [100, 1e-9^, 3]})"), "trailing characters", NA},
        {"GradientSpec", spec_ema(R"({"Bruggeman": ^true})"),
         "invalid type: boolean `true`, expected struct variant MixRule::Bruggeman",
         "invalid type: boolean `true`, expected struct variant"},
        {"GradientSpec", spec_ema(R"({"MoriTanaka": ^null})"),
         "invalid type: null, expected struct variant MixRule::MoriTanaka", "invalid type: null, expected struct variant"},
        {"GradientSpec", spec_ema(R"({"PowerLaw": ^"x"})"),
         "invalid type: string \"x\", expected struct variant MixRule::PowerLaw",
         "invalid type: string \"x\", expected struct variant"},
        {"GradientSpec", spec_ema(R"({"MaxwellGarnett": ^{}})"), "invalid type: map, expected unit", SAME},
        {"GradientSpec", spec_ema(R"({"PowerLaw": {"alpha": 0.5, ^"beta": 1}})"), "unknown field `beta`, expected `alpha`",
         SAME},
        {"GradientSpec", spec_ema(R"({"MoriTanaka": {^"x": 1, "l": 0.3}})"), "unknown field `x`, expected `l`", SAME},
        {"GradientSpec", spec_ema(R"({"Bruggeman": {"tol": 1, ^"iters": 1}})"),
         "unknown field `iters`, expected `max_iter` or `tol`", SAME},
        {"GradientSpec", spec_ema(R"({"PowerLaw": {"alpha": 1, ^"alpha": 2}})"), "duplicate field `alpha`", NA},
        {"GradientSpec", spec_ema(R"(^"bruggeman")"), "unknown variant `bruggeman`, expected " + MIX, SAME},
        {"GradientSpec", spec_ema(R"({^"bruggeman": null})"), "unknown variant `bruggeman`, expected " + MIX, SAME},
        {"GradientSpec", spec_ema(R"({"Looyenga": null^, "Lichtenecker": null})"), "expected value",
         "invalid value: map, expected map with a single key"},
        {"GradientSpec", spec_ema(R"({^})"), "expected value", "invalid value: map, expected map with a single key"},
        {"GradientSpec", spec_ema(R"({^1: 2})"), "key must be a string", NA},
        {"GradientSpec", spec_ema("^5"), "invalid type: integer `5`, expected string or map", SAME},
        {"GradientSpec", spec_ema("^[\"Looyenga\"]"), "invalid type: sequence, expected string or map", SAME},
        // gradient modes: unknown keys of a mode's fields are skipped
        {"GradientSpec", spec_mode(R"({"RateCapped": {"f_start": 0, "rate": 0.01, "ref_thickness": 100, "f_max": 1^}})"),
         "missing field `f_min`", SAME},
        {"GradientSpec", spec_mode(R"({"FixedSpan": {"f_end": 1^}})"), "missing field `f_start`", SAME},
        {"GradientSpec", spec_mode(R"({"FixedSpan": {"f_end": 1, "f_start": ^"0"}})"),
         "invalid type: string \"0\", expected f64", SAME},
        {"GradientSpec", spec_mode(R"({"FixedSpan": ^5})"),
         "invalid type: integer `5`, expected struct variant GradientMode::FixedSpan",
         "invalid type: integer `5`, expected struct variant"},
        {"GradientSpec", spec_mode(R"({"RateCapped": [0, 0.01, 100, 0^]})"),
         "invalid length 4, expected struct variant GradientMode::RateCapped with 5 elements",
         "invalid type: sequence, expected struct variant"},
        {"GradientSpec", spec_mode(R"({"FixedSpan": [0, 1^, 2]})"), "trailing characters",
         "invalid type: sequence, expected struct variant"},
        {"GradientSpec", spec_mode(R"(^"FixedSpan")"), "invalid type: unit variant, expected struct variant", SAME},
        {"GradientSpec", spec_mode(R"({^"Fixed": {}})"), "unknown variant `Fixed`, expected `FixedSpan` or `RateCapped`",
         SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", "shape": ^"linear")"),
         "unknown variant `linear`, expected `Linear`", SAME},
        {"GradientSpec", spec_with(R"("ema": "Looyenga", "shape": {"Linear": ^0})"),
         "invalid type: integer `0`, expected unit", SAME},
        // grading modes (value path only)
        {"InhMode", R"({"Fixed": 0})", NA, "invalid type: integer `0`, expected unit"},
        {"InhMode", R"("fixed")", NA, "unknown variant `fixed`, expected `Fixed` or `RateCapped`"},
        {"InhMode", R"({"RateCapped": {"rate": 0.01}})", NA, "missing field `ref_thickness`"},
        {"InhMode", R"({"RateCapped": {"rate": 0.01, "ref_thickness": 100, "cap": null}})", NA,
         "invalid type: null, expected f64"},
        {"InhMode", R"({"RateCapped": [0.01, 100, 0.3]})", NA, "invalid type: sequence, expected struct variant"},
        {"InhMode", R"("RateCapped")", NA, "invalid type: unit variant, expected struct variant"},
        {"InhMode", "{}", NA, "invalid value: map, expected map with a single key"},
        {"InhMode", R"({"Fixed": null, "RateCapped": {}})", NA, "invalid value: map, expected map with a single key"},
        {"InhMode", "5", NA, "invalid type: integer `5`, expected string or map"},
        {"InhMode", "null", NA, "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) run_case(c);
}

TEST(Records, MaterialStructureEnvironmentRefusals) {
    const std::string MAT_KEYS = "one of `name`, `code`, `model`, `params`, `n_data`, `k_data`";
    const RecordCase cases[] = {
        {"MaterialDef", R"({"name": "m"^})", "missing field `model`", SAME},
        {"MaterialDef", "{^}", "missing field `name`", SAME},
        {"MaterialDef", R"({^"Name": "m"})", "unknown field `Name`, expected " + MAT_KEYS, SAME},
        {"MaterialDef", R"(["m", "M"^])", "invalid length 2, expected struct MaterialDef with 6 elements", SAME},
        {"MaterialDef", R"(["m", null, "M", {}, null, null^, 1])", "trailing characters",
         "invalid length 7, expected " + FEWER},
        {"MaterialDef", "^7", "invalid type: integer `7`, expected struct MaterialDef", SAME},
        {"MaterialDef", R"({"name": "m", "model": "x", "params": ^[]})", "invalid type: sequence, expected a map", SAME},
        {"MaterialDef", R"({"name": "m", "model": "x", "params": ^null})", "invalid type: null, expected a map", SAME},
        {"MaterialDef", R"({"name": "m", "model": "x", "code": ^5})", "invalid type: integer `5`, expected a string",
         SAME},
        {"MaterialDef", R"({"name": "m", "model": "x", "n_data": {"wavelengths": [^"a"]}})",
         "invalid type: string \"a\", expected f64", SAME},
        {"MaterialDef", R"({"name": "m", "model": "x", "k_data": ^5})",
         "invalid type: integer `5`, expected struct TabData", SAME},
        {"TabData", "[[], []^, []]", "trailing characters", "invalid length 3, expected " + FEWER},
        {"TabData", R"({^"wl": []})", "unknown field `wl`, expected `wavelengths` or `values`", SAME},
        {"TabData", R"(^"x")", "invalid type: string \"x\", expected struct TabData", SAME},
        {"TabData", R"({"values": ^1})", "invalid type: integer `1`, expected a sequence", SAME},
        {"TabData", "n^il", "expected ident", NA},
        {"StructureCfg", "{^}", "missing field `label`", SAME},
        {"StructureCfg", R"({"label": "s"^})", "missing field `layers`", SAME},
        {"StructureCfg", R"(["s"^])", "invalid length 1, expected struct StructureCfg with 3 elements", SAME},
        {"StructureCfg", R"(["s", [], []^, []])", "trailing characters", "invalid length 4, expected " + FEWER},
        {"StructureCfg", R"({"label": "s", "layers": [], "groups": ^null})", "invalid type: null, expected a sequence",
         SAME},
        {"StructureCfg", R"({"label": ^null, "layers": []})", "invalid type: null, expected a string", SAME},
        {"StructureCfg", R"({^"Label": "s"})", "unknown field `Label`, expected one of `label`, `layers`, `groups`", SAME},
        {"StructureCfg", "^7", "invalid type: integer `7`, expected struct StructureCfg", SAME},
        {"StructureCfg", R"({"label": "s", "layers": [{"material_code": "A"^}]})", "missing field `thickness_nm`", SAME},
        {"DesignSegmentCfg", R"({^"Layers": []})", "unknown field `Layers`, expected `layers`", SAME},
        {"DesignSegmentCfg", R"({"layers": [], ^"label": "x"})", "unknown field `label`, expected `layers`", SAME},
        {"DesignSegmentCfg", R"({"layers": [], ^"layers": []})", "duplicate field `layers`", NA},
        {"DesignSegmentCfg", "[^]", "invalid length 0, expected struct DesignSegmentCfg with 1 element", SAME},
        {"DesignSegmentCfg", "[[]^, []]", "trailing characters", "invalid length 2, expected " + FEWER},
        {"DesignSegmentCfg", "{^}", "missing field `layers`", SAME},
        {"DesignSegmentCfg", "^null", "invalid type: null, expected struct DesignSegmentCfg", SAME},
        {"EnvironmentCfg", R"({"name": "e"^})", "missing field `stack`", SAME},
        {"EnvironmentCfg", "{^}", "missing field `name`", SAME},
        {"EnvironmentCfg", R"(["e"^])", "invalid length 1, expected struct EnvironmentCfg with 2 elements", SAME},
        {"EnvironmentCfg", R"({^"nam": "e"})", "unknown field `nam`, expected `name` or `stack`", SAME},
        {"EnvironmentCfg", R"(["e", []^, 1])", "trailing characters", "invalid length 3, expected " + FEWER},
        {"EnvironmentCfg", "^\"e\"", "invalid type: string \"e\", expected struct EnvironmentCfg", SAME},
        {"EnvSegmentCfg", R"({^"lay": []})", "unknown field `lay`, expected `layers` or `design`", SAME},
        {"EnvSegmentCfg", R"({"layers": ^5})", "invalid type: integer `5`, expected a sequence", SAME},
        {"EnvSegmentCfg", R"({"layers": [^5]})", "invalid type: integer `5`, expected struct FixedLayerRow", SAME},
        {"EnvSegmentCfg", R"({"design": ^5})", "invalid type: integer `5`, expected a string", SAME},
        {"EnvSegmentCfg", R"([null, "d"^, 1])", "trailing characters", "invalid length 3, expected " + FEWER},
        {"EnvSegmentCfg", "^5", "invalid type: integer `5`, expected struct EnvSegmentCfg", SAME},
        {"EnvSegmentCfg", R"({"design": "a", ^"design": "b"})", "duplicate field `design`", NA},
        {"BlockCfg", R"({"structure": "s", "repeat_count": 9223372036854775808})", NA,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"BlockCfg", R"({"structure": "s", "repeat_count": 2.0})", NA, "invalid type: floating point `2.0`, expected i64"},
        {"BlockCfg", R"({"structure": "s", "kind": null})", NA, "invalid type: null, expected i32"},
        {"BlockCfg", "[]", NA, "invalid length 0, expected struct BlockCfg with 5 elements"},
    };
    for (const auto& c : cases) run_case(c);
    JsonReader env_null("null");
    EXPECT_EQ(read_environments(env_null).error(), "invalid type: null, expected a sequence at line 1 column 1");
    JsonReader seg_list("[]");
    EXPECT_EQ(design_segments_from_text(seg_list).error(), "invalid type: sequence, expected a map at line 1 column 1");
    EXPECT_EQ(fixed_layer_row_from_value(Json(3)).error(), "invalid type: integer `3`, expected a sequence");
}

TEST(Records, DesignRequestRefusals) {
    std::string deep_flags = REQ + R"(, "film_flags": {"f": )" + std::string(126, '[') + "^[" + "]}";
    const RecordCase cases[] = {
        {"DesignRequest", "^", "EOF while parsing a value", NA},
        {"DesignRequest", "{^}", "missing field `structure`", NA},
        {"DesignRequest", R"({"structure": ["s", []]^})", "missing field `library`", NA},
        {"DesignRequest", R"([["s", []]^])", "invalid length 1, expected struct DesignRequest with 9 elements", NA},
        {"DesignRequest", R"([["s", []], [], {}, {}, {}, "air", "sub", {}, []^, 1])", "trailing characters", NA},
        {"DesignRequest", R"([["s", []], [], {}, {}, {}, ^null])", "invalid type: null, expected a string", NA},
        {"DesignRequest", REQ + R"(, "ambient_name": ^null})", "invalid type: null, expected a string", NA},
        {"DesignRequest", REQ + R"(, "design": ^null})", "invalid type: null, expected a map", NA},
        {"DesignRequest", REQ + R"(, "environments": ^null})", "invalid type: null, expected a sequence", NA},
        {"DesignRequest", REQ + R"(, "design": {}, ^"design": {}})", "duplicate field `design`", NA},
        {"DesignRequest", R"({^"Ambient_name": "x"})", "unknown field `Ambient_name`, expected " + REQUEST_KEYS, NA},
        {"DesignRequest", "^5", "invalid type: integer `5`, expected struct DesignRequest", NA},
        {"DesignRequest", REQ + "} ^{}", "trailing characters", NA},
        {"DesignRequest", R"({"structure": ^null})", "invalid type: null, expected struct StructureCfg", NA},
        {"DesignRequest", R"({"structure": ["s", []], "library": ^{}})", "invalid type: map, expected a sequence", NA},
        {"DesignRequest", R"({"structure": ["s", []], "library": [^1]})",
         "invalid type: integer `1`, expected struct MaterialDef", NA},
        {"DesignRequest", REQ + R"(, "contrast": {"a": ^1}})", "invalid type: integer `1`, expected a string", NA},
        {"DesignRequest", REQ + R"(, "contrast": ^[]})", "invalid type: sequence, expected a map", NA},
        {"DesignRequest", REQ + R"(, "per_film_flags": {"f": ^1}})", "invalid type: integer `1`, expected a map", NA},
        {"DesignRequest", REQ + R"(, "film_flags": ^1})", "invalid type: integer `1`, expected a map", NA},
        {"DesignRequest", REQ + R"(, "design": {"s": ^5}})", "invalid type: integer `5`, expected struct DesignSegmentCfg",
         NA},
        {"DesignRequest", REQ + R"(, "environments": [{"name": "e", "stack": [{"layers": [{"material_code": ^1}]}]}]})",
         "invalid type: integer `1`, expected a string", NA},
        {"DesignRequest", deep_flags, "recursion limit exceeded", NA},
        {"DesignRequest", REQ + ",\n  \"design\": {\"s\": {\"layers\": [\n    [\"A\", ^\"x\"]]}}}",
         "invalid type: string \"x\", expected f64", NA},
    };
    for (const auto& c : cases) run_case(c);
}

// ---- accepted forms and defaults ------------------------------------------------------------------

TEST(Records, LayerRowDefaultsAndForms) {
    const Json obj = Json::parse(R"({"material_code": "A", "thickness_nm": 100})");
    LayerRow row = *layer_row_from_value(obj);
    EXPECT_EQ(row.material_code, "A");
    EXPECT_EQ(row.thickness_nm, 100.0);
    LayerRow expect;
    expect.material_code = "A";
    expect.thickness_nm = 100.0;
    EXPECT_EQ(row, expect);
    EXPECT_EQ(*layer_row_from_value(Json::parse(R"(["A", 100])")), expect);
    std::vector<FixedLayerRow> fixed = **fixed_layer_row_from_value(Json::array({obj}));
    EXPECT_FALSE(fixed[0].optimize);
    EXPECT_FALSE(fixed[0].needle);
    EXPECT_TRUE(fixed[0].coherent);

    // a five-element array: the fifth element is rough_type; a mixed list
    JsonReader r(R"([["A", 100, true, 2.5, 1], {"thickness_nm": 7, "material_code": "B", "gradient": null}])");
    auto rows = layer_rows_from_text(r);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].roughness_nm, 2.5);
    EXPECT_EQ((*rows)[0].rough_type, 1);
    EXPECT_EQ((*rows)[0].inh_delta, 0.1);
    EXPECT_EQ((*rows)[1].material_code, "B");
    EXPECT_FALSE((*rows)[1].gradient);
    // unchecked values pass: ranges belong to the consumers
    auto odd = layer_row_from_value(Json::parse(R"(["A", -5, true, 0, -1, false, 7, false, 0, true, true, 7])"));
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->layer_type, 7);
    EXPECT_EQ(odd->rough_type, -1);

    JsonReader null_rows("null"), empty_rows("[]");
    auto none = fixed_layer_rows_from_text(null_rows);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto empty = fixed_layer_rows_from_text(empty_rows);
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
}

TEST(Records, GroupRowAndErrorLawDefaults) {
    const ErrorParamsCfg law_default{};
    EXPECT_EQ(law_default, (ErrorParamsCfg{0.0, 0.01, 0.0, 1.0, 0.0, 0.01, 0.0, 0.0}));
    GroupRow g = *group_row_from_value(Json::parse(R"({"name": "g"})"));
    EXPECT_EQ(g.error_mask, std::vector<std::int32_t>(6, 0));
    EXPECT_EQ(g.optimization_mask, std::vector<std::int32_t>(7, 1));
    EXPECT_EQ(g.thick_factor, 1.0);
    EXPECT_EQ(g.roughness_error_params, law_default);
    EXPECT_EQ(*group_row_from_value(Json::parse(R"(["g"])")), g);
    // readers take masks of any length and unchecked codes
    GroupRow odd = *group_row_from_value(Json::parse(R"({"name": "", "error_mask": [1, 2, 3], "n_error_type": 7,
        "optimization_mask": [-1], "thick_factor": 2})"));
    EXPECT_EQ(odd.error_mask.size(), 3u);
    EXPECT_EQ(odd.n_error_type, 7);
    EXPECT_EQ(odd.thick_factor, 2.0);
    // a ten-element array sets positions 0 to 9
    GroupRow ten = *group_row_from_value(Json::parse(R"(["g", 2, 3, 4, 5, 6, 7, 8, [1], [0]])"));
    EXPECT_EQ(ten.interface_summand, 8.0);
    EXPECT_EQ(ten.optimization_mask, std::vector<std::int32_t>{0});
    EXPECT_EQ(ten.thickness_error_type, 0);

    EXPECT_EQ(*error_params_cfg_from_value(Json::parse(R"({"rel_std_dev": 2})")),
              (ErrorParamsCfg{0.0, 0.01, 0.0, 2.0, 0.0, 0.01, 0.0, 0.0}));
    EXPECT_EQ(*error_params_cfg_from_value(Json::parse("[0.5]")),
              (ErrorParamsCfg{0.5, 0.01, 0.0, 1.0, 0.0, 0.01, 0.0, 0.0}));
    EXPECT_EQ(*error_params_cfg_from_value(Json::array()), law_default);

    // ErrorParams: every key, unknown keys skipped, integers as floats
    auto p = error_params_from_value(Json::parse(R"({"rel_variance": 8, "abs_variance": 6, "rel_mean_delta_h": 7,
        "abs_mean_delta_h": 5, "rel_std_dev": 4, "rel_mean_delta_g": 3, "abs_std_dev": 2, "comment": "x",
        "abs_mean_delta_g": 18446744073709551615})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, (ErrorParams{0x1p64, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(*error_params_from_value(Json::parse("[1, 2, 3, 4, 5, 6, 7, 8]")), (ErrorParams{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Records, GradientForms) {
    GradientSpec want;
    want.material_a = "A";
    want.material_b = "B";
    want.ema.kind = MixRule::Kind::Looyenga;
    want.mode = {GradientMode::Kind::FixedSpan, 0.0, 1.0};
    const char* obj = R"({"material_a": "A", "material_b": "B", "ema": "Looyenga",
                          "mode": {"FixedSpan": {"f_start": 0, "f_end": 1}}})";
    EXPECT_EQ(*gradient_spec_from_value(Json::parse(obj)), want);
    EXPECT_EQ(*gradient_spec_from_value(Json::parse(R"(["A", "B", {"Looyenga": null},
        {"FixedSpan": {"f_start": 0, "f_end": 1}}, "Linear", null])")),
              want);
    JsonReader r(obj);
    EXPECT_EQ(**optional_gradient_spec_from_text(r), want);

    // payload arrays in text; unknown mode keys skipped in both paths
    JsonReader t(R"({"Bruggeman": [100, 1e-9]})");
    MixRule brug = *mix_rule_from_text(t);
    EXPECT_EQ(brug.kind, MixRule::Kind::Bruggeman);
    EXPECT_EQ(brug.max_iter, 100u);
    EXPECT_EQ(brug.tol, 1e-9);
    const char* rate = R"({"RateCapped": {"f_start": 0, "rate": 0.01, "ref_thickness": 100, "f_min": 0, "f_max": 1,
                           "note": {"deep": [1, 2]}}})";
    GradientMode rc = *gradient_mode_from_value(Json::parse(rate));
    JsonReader rt(rate);
    EXPECT_EQ(*gradient_mode_from_text(rt), rc);
    EXPECT_EQ(rc.kind, GradientMode::Kind::RateCapped);
    EXPECT_EQ(rc.ref_thickness, 100.0);
    EXPECT_EQ(mix_rule_from_value(Json::parse(R"({"PowerLaw": {"alpha": 2}})"))->alpha, 2.0);
    EXPECT_EQ(*rate_capped_mode_field_id("f_max"), 4u);
    EXPECT_FALSE(rate_capped_mode_field_id("note"));

    InhMode fixed = *inh_mode_from_value(Json("Fixed"));
    EXPECT_EQ(fixed.kind, InhMode::Kind::Fixed);
    EXPECT_EQ(*inh_mode_from_value(Json::parse(R"({"Fixed": null})")), fixed);
    InhMode capped = *inh_mode_from_value(Json::parse(R"({"RateCapped": {"rate": 0.01, "ref_thickness": 100,
        "cap": 0.3, "extra": 1}})"));
    EXPECT_EQ(capped, (InhMode{InhMode::Kind::RateCapped, 0.01, 100.0, 0.3}));
}

TEST(Records, MaterialStructureEnvironmentForms) {
    MaterialDef m = *material_def_from_value(Json::parse(R"({"name": "m", "model": "Cauchy"})"));
    EXPECT_FALSE(m.code);
    EXPECT_TRUE(m.params.empty());
    EXPECT_FALSE(m.n_data);
    JsonReader lib(R"([["m", null, "M"], {"name": "n", "model": "x", "params": {"b": {"c": [1]}, "a": 1, "a": 2},
                      "n_data": [[400, 500]], "k_data": {}}])");
    auto defs = read_material_defs(lib);
    ASSERT_TRUE(defs) << defs.error();
    EXPECT_EQ((*defs)[0].model, "M");
    EXPECT_EQ((*defs)[1].params, Json::parse(R"({"a": 2, "b": {"c": [1]}})"));
    EXPECT_EQ((*defs)[1].n_data->wavelengths, (std::vector<double>{400.0, 500.0}));
    EXPECT_TRUE((*defs)[1].n_data->values.empty());
    EXPECT_TRUE((*defs)[1].k_data->wavelengths.empty());

    StructureCfg s = *structure_cfg_from_value(Json::parse(R"(["s", []])"));
    EXPECT_EQ(s.label, "s");
    EXPECT_TRUE(s.groups.empty());

    JsonReader envs(R"([{"name": "e", "stack": [{}, [], {"layers": []}, [null, "d"], {"layers": null, "design": null}]},
                        ["f", []]])");
    auto env = read_environments(envs);
    ASSERT_TRUE(env) << env.error();
    const auto& st = (*env)[0].stack;
    EXPECT_EQ(st[0], EnvSegmentCfg{});
    EXPECT_EQ(st[1], EnvSegmentCfg{});
    ASSERT_TRUE(st[2].layers);
    EXPECT_TRUE(st[2].layers->empty());
    EXPECT_FALSE(st[3].layers);
    EXPECT_EQ(st[3].design, "d");
    EXPECT_EQ(st[4], EnvSegmentCfg{});
    EXPECT_EQ((*env)[1].name, "f");

    BlockCfg b = *block_cfg_from_value(Json::parse(R"({"structure": "s"})"));
    EXPECT_EQ(b.repeat_count, 1);
    EXPECT_EQ(b.kind, 1);
}

TEST(Records, DesignRequestForms) {
    auto minimal = read_design_request(R"({"structure": {"label": "s", "layers": []}, "library": []}  )" "\n");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->ambient_name, "air");
    EXPECT_EQ(minimal->substrate_name, "sub");
    EXPECT_TRUE(minimal->contrast.empty() && minimal->film_flags.empty() && minimal->per_film_flags.empty());
    EXPECT_TRUE(minimal->design.empty() && minimal->environments.empty());
    // keys are compared after unescaping
    auto escaped = read_design_request(R"({"structure": ["s", []], "library": [], "\u0061mbient_name": "vac"})");
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_EQ(escaped->ambient_name, "vac");
    auto as_array = read_design_request(R"([{"label": "s", "layers": []}, []])");
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(*as_array, *minimal);

    auto full = read_design_request(R"({
        "structure": ["s", [["H", 100]], [{"name": "H"}]],
        "library": [{"name": "H", "model": "Konstant", "params": {"n": 2.1}}],
        "contrast": {"a": "x", "a": "y"},
        "film_flags": {"f": [1, {"z": null}]},
        "per_film_flags": {"H": {"k": true}, "H": {"j": 1}},
        "ambient_name": "vac", "substrate_name": "glass",
        "design": {"b": [[["H", 1]]], "a": {"layers": []}, "b": {"layers": [["L", 2]]}},
        "environments": [{"name": "e", "stack": [{"design": "a"}]}]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->contrast.at("a"), "y");
    EXPECT_EQ(full->film_flags.at("f"), Json::parse(R"([1, {"z": null}])"));
    EXPECT_EQ(full->per_film_flags.at("H").size(), 1u);
    EXPECT_EQ(full->per_film_flags.at("H").at("j"), Json(1));
    ASSERT_EQ(full->design.size(), 2u);
    EXPECT_EQ(full->design.begin()->first, "a");
    EXPECT_EQ(full->design.at("b").layers.at(0).material_code, "L");
    EXPECT_EQ(full->structure.groups.at(0).name, "H");
    EXPECT_EQ(full->library.at(0).params, Json::parse(R"({"n": 2.1})"));
    EXPECT_EQ(full->environments.at(0).stack.at(0).design, "a");
}

// ---- writers and round trips -------------------------------------------------------------------------

namespace {

std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> k;
    for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
    return k;
}

// A gradient with every field away from its default and awkward floats.
GradientSpec awkward_gradient(MixRule::Kind ema, GradientMode::Kind mode) {
    GradientSpec g;
    g.material_a = "a\"\\\xC3\xA9";
    g.material_b = "B";
    g.ema.kind = ema;
    g.ema.max_iter = std::numeric_limits<std::uint64_t>::max();
    g.ema.tol = 5e-324;
    g.ema.l = -0.0;
    g.ema.alpha = 1.7976931348623157e308;
    g.mode.kind = mode;
    g.mode.f_start = -0.0;
    g.mode.f_end = 0.1 + 0.2;
    g.mode.rate = 5e-324;
    g.mode.ref_thickness = 1e21;
    g.mode.f_min = -1e-300;
    g.mode.f_max = 123456789.125;
    g.sublayers = 4294967295u;
    return g;
}

template <class Row>
Row awkward_row() {
    Row r;
    r.material_code = "H\n";
    r.thickness_nm = -0.0;
    r.coherent = false;
    r.roughness_nm = 5e-324;
    r.rough_type = std::numeric_limits<std::int32_t>::min();
    r.inhomogen = true;
    r.inh_delta = 0.30000000000000004;
    r.interface = true;
    r.interface_thickness_nm = 1e308;
    r.optimize = !r.optimize;
    r.needle = !r.needle;
    r.layer_type = -1;
    r.gradient = awkward_gradient(MixRule::Kind::Bruggeman, GradientMode::Kind::RateCapped);
    return r;
}

GroupRow awkward_group() {
    GroupRow g;
    g.name = "G";
    g.thick_factor = -0.0;
    g.thick_summand = 5e-324;
    g.n_factor = 2;
    g.k_factor = 3;
    g.inh_delta_summand = 4;
    g.roughness_summand = 5;
    g.interface_summand = 6;
    g.error_mask = {1, -2, std::numeric_limits<std::int32_t>::max()};
    g.optimization_mask = {};
    g.thickness_error_type = 1;
    g.n_error_type = 2;
    g.k_error_type = 3;
    g.inh_delta_error_type = 4;
    g.roughness_error_type = 5;
    g.interface_error_type = -6;
    double x = 1.0;
    for (ErrorParamsCfg* p : {&g.thickness_error_params, &g.inh_delta_error_params, &g.roughness_error_params,
                              &g.interface_error_params, &g.n_error_params, &g.k_error_params}) {
        *p = ErrorParamsCfg{x, -0.0, 5e-324, x + 0.5, x + 1, x + 2, x + 3, x + 4};
        x += 10;
    }
    return g;
}

// write -> text -> read (text and value paths) -> write gives the same bytes and
// an equal record; dumped numbers are shortest round-trip, so equal bytes mean
// equal bits, -0.0 included.
template <class T, class Write, class FromText, class FromValue>
void check_round_trip(const T& x, Write write, FromText from_text, FromValue from_value) {
    const Json v = write(x);
    const std::string text = v.dump();
    auto back_text = from_text(text);
    ASSERT_TRUE(back_text) << back_text.error() << "\n" << text;
    auto back_value = from_value(v);
    ASSERT_TRUE(back_value) << back_value.error();
    EXPECT_TRUE(*back_text == x) << text;
    EXPECT_TRUE(*back_value == x) << text;
    EXPECT_EQ(write(*back_text).dump(), text);
    EXPECT_EQ(write(*back_value).dump(), text);
}

// Text readers of one record, of a list holding one record, and of a value
// reader over the text's parsed value.
template <class F>
auto one(F read) {
    return [read](const std::string& text) {
        JsonReader r(text);
        auto v = read(r);
        if (v) {
            if (auto st = r.finish(); !st) return decltype(v)(Err{st.error()});
        }
        return v;
    };
}
template <class F>
auto first_of(F read_list) {
    return [read_list](const std::string& text) {
        const std::string wrapped = "[" + text + "]";
        JsonReader r(wrapped);
        auto v = read_list(r);
        using T = typename std::decay_t<decltype(*v)>::value_type;
        if (!v) return Result<T>(Err{v.error()});
        return Result<T>(v->at(0));
    };
}
template <class F>
auto parsed(F from_value) {
    return [from_value](const std::string& text) {
        JsonReader r(text);
        auto v = r.read_value();
        if (!v) return decltype(from_value(Json()))(Err{v.error()});
        return from_value(*v);
    };
}

}  // namespace

TEST(Records, WritersListEveryKeySorted) {
    LayerRow row;
    row.material_code = "A";
    row.thickness_nm = NAN;
    row.rough_type = -3;
    const Json v = layer_row_to_value(row);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"coherent", "gradient", "inh_delta", "inhomogen", "interface",
                                                    "interface_thickness_nm", "layer_type", "material_code", "needle",
                                                    "optimize", "rough_type", "roughness_nm", "thickness_nm"}));
    EXPECT_TRUE(v["gradient"].is_null());
    EXPECT_TRUE(v["thickness_nm"].is_null());
    EXPECT_EQ(v["rough_type"], Json(-3));
    EXPECT_EQ(layer_row_from_value(v).error(), "invalid type: null, expected f64");

    const Json g = group_row_to_value(GroupRow{});
    EXPECT_EQ(g.size(), 22u);
    EXPECT_EQ(g.begin().key(), "error_mask");
    EXPECT_EQ((--g.end()).key(), "thickness_error_type");
    EXPECT_EQ(keys_of(g["k_error_params"]),
              (std::vector<std::string>{"abs_mean_delta_g", "abs_mean_delta_h", "abs_std_dev", "abs_variance",
                                        "rel_mean_delta_g", "rel_mean_delta_h", "rel_std_dev", "rel_variance"}));

    GradientSpec spec = awkward_gradient(MixRule::Kind::Looyenga, GradientMode::Kind::FixedSpan);
    spec.sublayers.reset();
    spec.mode.f_end = NAN;
    const Json gv = gradient_spec_to_value(spec);
    EXPECT_EQ(keys_of(gv), (std::vector<std::string>{"ema", "material_a", "material_b", "mode", "shape", "sublayers"}));
    EXPECT_EQ(gv["ema"], Json("Looyenga"));
    EXPECT_EQ(gv["shape"], Json("Linear"));
    EXPECT_TRUE(gv["sublayers"].is_null());
    EXPECT_TRUE(gv["mode"]["FixedSpan"]["f_end"].is_null());
    EXPECT_EQ(gradient_spec_from_value(gv).error(), "invalid type: null, expected f64");

    Json lt = Json::object();
    json_map_put_inh_mode(lt, InhMode{InhMode::Kind::RateCapped, 0.5, INFINITY, 0.25});
    json_map_put_layer_type(lt, 2);
    EXPECT_EQ(lt.dump(), R"({"inh_mode":{"RateCapped":{"cap":0.25,"rate":0.5,"ref_thickness":null}},"layer_type":2})");
    json_map_put_inh_mode(lt, InhMode{});
    EXPECT_EQ(lt["inh_mode"], Json("Fixed"));

    EnvironmentCfg env{"e", {EnvSegmentCfg{}, EnvSegmentCfg{std::vector<FixedLayerRow>{}, "d"}}};
    EXPECT_EQ(environments_to_value(std::vector<EnvironmentCfg>{env}).dump(),
              R"([{"name":"e","stack":[{"design":null,"layers":null},{"design":"d","layers":[]}]}])");
    DesignSegments segs;
    segs["b"].layers.push_back(LayerRow{});
    segs["a"];
    EXPECT_EQ(keys_of(design_segment_to_value(segs)), (std::vector<std::string>{"a", "b"}));

    ErrorParams law{1, 2, 3, 4, 5, NAN, 7, 8};
    Json lv = error_params_to_value(law);
    EXPECT_TRUE(lv["abs_variance"].is_null());
    EXPECT_EQ(error_params_from_value(lv).error(), "invalid type: null, expected f64");
}

TEST(Records, RoundTripsAreExact) {
    auto spec_text = [](const std::string& text) -> Result<GradientSpec> {
        JsonReader r(text);
        auto g = optional_gradient_spec_from_text(r);
        if (!g) return Err{g.error()};
        return **g;
    };
    for (auto ema : {MixRule::Kind::Bruggeman, MixRule::Kind::MaxwellGarnett, MixRule::Kind::Looyenga,
                     MixRule::Kind::Lichtenecker, MixRule::Kind::MoriTanaka, MixRule::Kind::PowerLaw})
        for (auto mode : {GradientMode::Kind::FixedSpan, GradientMode::Kind::RateCapped})
            check_round_trip(awkward_gradient(ema, mode), gradient_spec_to_value, spec_text, gradient_spec_from_value);

    const LayerRow row = awkward_row<LayerRow>();
    check_round_trip(row, layer_row_to_value, first_of(layer_rows_from_text), layer_row_from_value);
    const GroupRow group = awkward_group();
    check_round_trip(group, group_row_to_value, first_of(group_rows_from_text), group_row_from_value);
    StructureCfg s{"S", {row, LayerRow{}}, {group}};
    check_round_trip(s, structure_cfg_to_value, one(structure_cfg_from_text), structure_cfg_from_value);
    check_round_trip(group.k_error_params, error_params_cfg_to_value, one(error_params_cfg_from_text),
                     error_params_cfg_from_value);

    MaterialDef m{"m", "c", "Table", Json::parse(R"({"z": [1, -0.0, 18446744073709551615], "a": {"b": null}})"),
                  TabData{{400, -0.0, 5e-324}, {}}, std::nullopt};
    check_round_trip(m, material_def_to_value, first_of(read_material_defs), material_def_from_value);

    std::vector<EnvironmentCfg> envs{
        {"e", {EnvSegmentCfg{std::vector<FixedLayerRow>{awkward_row<FixedLayerRow>(), FixedLayerRow{}}, "d"},
               EnvSegmentCfg{}}},
        {"f", {}}};
    check_round_trip(
        envs, [](const std::vector<EnvironmentCfg>& e) { return environments_to_value(e); }, one(read_environments),
        environments_from_value);

    DesignSegments segs{{"z", DesignSegmentCfg{{row}}}, {"a", DesignSegmentCfg{}}};
    check_round_trip(segs, design_segment_to_value, one(design_segments_from_text), design_segments_from_value);

    BlockCfg b{"s", true, std::numeric_limits<std::int64_t>::min(), "lbl", -7};
    check_round_trip(b, block_cfg_to_value, parsed(block_cfg_from_value), block_cfg_from_value);

    ErrorParams law{-0.0, 5e-324, 1e308, 0.1, -1, 2, 3, 4};
    check_round_trip(law, error_params_to_value, parsed(error_params_from_value), error_params_from_value);
    EXPECT_TRUE(std::signbit(error_params_from_value(error_params_to_value(law))->abs_mean_delta_g));

    for (const InhMode& im : {InhMode{}, InhMode{InhMode::Kind::RateCapped, -0.0, 5e-324, 1.0}})
        check_round_trip(im, inh_mode_to_value, parsed(inh_mode_from_value), inh_mode_from_value);
}
