// State documents of structures, layers and groups: the version gate, the
// written bytes, the refusal texts of the readers and the round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "structure/state.hpp"

using namespace corlith;

namespace {

// Malformed JSON text throws here instead of giving a refusal, so each document in the tables
// below has to be valid JSON even when its content is wrong.
Json parse(const char* text) { return Json::parse(text); }

// Folds the result into one string, so that a table can list accepted documents and refusal texts
// in the same column.
std::string structure_error(const char* text) {
    auto r = structure_from_state(parse(text));
    return r.ok() ? "accepted" : r.error();
}

std::string group_error(const char* text) {
    auto r = group_from_state(parse(text));
    return r.ok() ? "accepted" : r.error();
}

// A layer document with every required key, as a writer writes it.
Json default_layer_doc() { return layer_to_state(Layer{}); }

// Edits one layer of an otherwise valid document and reads it through the structure reader. A
// refusal therefore comes back inside the structure's "malformed layers (...)" wrapper, not as the
// bare layer text. The document is built anew on each call, so edits cannot leak from one case to
// the next.
std::string layer_error(const std::function<void(Json&)>& edit) {
    Json doc = {{"schema_version", 2}, {"layers", Json::array({default_layer_doc()})}};
    edit(doc["layers"][0]);
    auto r = structure_from_state(doc);
    return r.ok() ? "accepted" : r.error();
}

// A structure with every field away from its default: two graded layers (one
// gradient with a rule that carries fields, one rate-capped grading mode) and a
// group with every channel changed.
Structure non_default_structure() {
    // This layer carries the grading mode and no gradient; the other two carry gradients and keep
    // the default mode. Both optional keys are thus seen present and absent.
    Layer a;
    a.thickness = 123.456;
    a.material_name = "TiO2";
    a.coherent = false;
    a.roughness = 1.25;
    a.rough_type = RoughnessType{4};
    a.inhomogen = true;
    a.inh_delta = 0.3;
    a.interface = true;
    a.interface_thickness = 2.5;
    a.optimize = false;
    a.needle = false;
    a.layer_type = LayerType::Substrate;
    a.inh_mode = InhMode{InhMode::Kind::RateCapped, 0.01, 100.0, 0.4};
    Layer b;
    // The quotes inside the name force the writer to escape and the reader to undo it.
    b.material_name = "mix \"x\"";
    b.layer_type = LayerType::Ambient;
    GradientSpec g;
    g.material_a = "SiO2";
    g.material_b = "TiO2";
    // Only the fields that belong to the chosen kind are written: max_iter and tol for Bruggeman,
    // alpha for PowerLaw. A value set on a field of another kind would be lost on the way through
    // the document.
    g.ema.kind = MixRule::Kind::Bruggeman;
    g.ema.max_iter = 77;
    g.ema.tol = 1e-11;
    // The 0.0 is the end fraction, which a rate-capped mode does not write. The rest appear in the
    // document as f_start 0.1, rate 0.02, ref_thickness 50, f_min 0.05 and f_max 0.95.
    g.mode = GradientMode{GradientMode::Kind::RateCapped, 0.1, 0.0, 0.02, 50.0, 0.05, 0.95};
    g.sublayers = 12;
    b.gradient = g;
    Layer c;
    c.material_name = "Al2O3";
    // The copy keeps max_iter 77 and tol from g, but as a PowerLaw rule it writes alpha alone.
    // This is why the round trip is judged on bytes: the record read back need not equal this one
    // in such leftover fields.
    GradientSpec h = g;
    h.ema.kind = MixRule::Kind::PowerLaw;
    h.ema.alpha = 0.25;
    h.mode = GradientMode{GradientMode::Kind::FixedSpan, 0.2, 0.8, 0, 0, 0, 0};
    // Clearing the count gives the third layer a null for sublayers, while the second layer's 12
    // covers the written number.
    h.sublayers.reset();
    c.gradient = h;

    Group grp("TiO2 group");
    grp.thick_factor = 1.01;
    grp.thick_summand = -0.5;
    grp.n_factor = 1.02;
    grp.k_factor = 0.5;
    grp.inh_delta_summand = 0.05;
    grp.roughness_summand = 0.1;
    grp.interface_summand = -0.25;
    // Values other than 0 and 1, negative ones included, must come back as they are. A reader or
    // writer that reduced the masks to on and off would change the bytes.
    grp.error_mask = {1, 0, -3, 1, 0, 7};
    grp.optimization_mask = {0, 1, 2, 1, 0, 1, 1};
    grp.thickness_error_type = ErrorType::Uniform;
    grp.n_error_type = ErrorType::Both;
    grp.k_error_type = ErrorType::Uniform;
    grp.inh_delta_error_type = ErrorType::Both;
    grp.roughness_error_type = ErrorType::Uniform;
    grp.interface_error_type = ErrorType::Both;
    // Each of the 48 spreads and means gets its own value, from 0.625 up to 24.125 in steps of
    // 0.5, so two swapped fields or two swapped channels would show. All of them are exact in
    // binary and print in short form.
    double x = 0.125;
    for (ErrorParams* p : {&grp.thickness_error_params, &grp.inh_delta_error_params, &grp.roughness_error_params,
                           &grp.interface_error_params, &grp.n_error_params, &grp.k_error_params}) {
        for (double* f : {&p->abs_mean_delta_g, &p->abs_std_dev, &p->rel_mean_delta_g, &p->rel_std_dev,
                          &p->abs_mean_delta_h, &p->abs_variance, &p->rel_mean_delta_h, &p->rel_variance})
            *f = (x += 0.5);
    }
    Structure s;
    // The order matters to the checks by index: layers[0] is the Bruggeman gradient, layers[1] the
    // rate-capped grading and layers[2] the PowerLaw gradient.
    s.layer_list = {b, a, c};
    s.group_dict.emplace("TiO2", GroupCell(grp));
    // The key and the group's own name differ on purpose, since both have to survive separately.
    s.group_dict.emplace("other", GroupCell(Group("named differently")));
    return s;
}

// Keys stand in byte order, as the dump writes them, so this text can be pasted straight into an
// expected group document.
const char* kDefaultParams =
    R"({"abs_mean_delta_g":0.0,"abs_mean_delta_h":0.0,"abs_std_dev":0.01,"abs_variance":0.01,)"
    R"("rel_mean_delta_g":0.0,"rel_mean_delta_h":0.0,"rel_std_dev":1.0,"rel_variance":1.0})";

// Calls the version check alone, without a reader behind it. The caller passes the document kind,
// which becomes the prefix of the refusal.
std::string gate(const char* doc, const char* what) {
    auto s = check_schema_version(Json::parse(doc), what);
    return s.ok() ? "accepted" : s.error();
}

}  // namespace

// Only an unsigned integer counts as a tag. The float 2.0, the string "2", -1 and null are all
// reported as missing, as is a document that is not an object. Integers out of range are named in
// the text: 0 is called stale, 3 is called newer. The largest 64-bit unsigned value must be
// printed in full, which a signed read would turn into -1.
TEST(StateVersion, GateAcceptsOneAndTwoAndNamesTheDocumentKindInEveryRefusal) {
    const std::string stale = "Layer: schema_version 0 unsupported (this code reads up to 2); refusing a stale state.";
    const std::string newer =
        "Group: schema_version 3 unsupported (this code reads up to 2); refusing a state written by a newer build - "
        "upgrade corlith to read it.";
    struct Case {
        const char* doc;
        const char* what;
        std::string want;
    } cases[] = {
        {R"({"schema_version": 1})", "Layer", "accepted"},
        {R"({"schema_version": 2, "layers": []})", "Corlith_Structure", "accepted"},
        {R"({"schema_version": 0})", "Layer", stale},
        {R"({"schema_version": 3})", "Group", newer},
        {R"({"schema_version": 18446744073709551615})", "X",
         "X: schema_version 18446744073709551615 unsupported (this code reads up to 2); refusing a state written by "
         "a newer build - upgrade corlith to read it."},
        {R"({"schema_version": 2.0})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": "2"})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": -1})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": null})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({})", "Corlith_Architect", "Corlith_Architect: missing schema_version tag (malformed state)."},
        {R"([2])", "Corlith_Structure", "Corlith_Structure: missing schema_version tag (malformed state)."},
    };
    for (const auto& c : cases) EXPECT_EQ(gate(c.doc, c.what), c.want) << c.doc;
}

// These phrases are embedded in the refusal texts of the readers, so a change here shows up in
// many expected strings below. A float keeps its point (3.0, not 3), which separates it from the
// integer 3. Small values stay in decimal form at 0.00001 but use an exponent at 1.5e-7, and large
// ones do so at 1e16. Strings are shown quoted and escaped.
TEST(StateVersion, ValueDescriptionsOfTheReaders) {
    struct Case {
        Json value;
        const char* want;
    } cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(2.5), "floating point `2.5`"},
        {Json(3.0), "floating point `3.0`"},
        {Json(0.00001), "floating point `0.00001`"},
        {Json(1.5e-7), "floating point `1.5e-7`"},
        {Json(1e16), "floating point `1e16`"},
        {Json("a\"b"), "string \"a\\\"b\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.want);
}

// Pins the whole output, so a new key, a renamed key or a changed default fails here. The default
// layer has no gradient and no inh_mode key: both are left out instead of being written as null or
// "Fixed". The layer also carries its own schema_version, next to that of the structure.
TEST(StructureState, DefaultLayerAndNewGroupAreWrittenByteForByte) {
    Structure s;
    s.layer_list.push_back(Layer{});
    EXPECT_EQ(structure_to_state(s).dump(),
              R"({"groups":{},"layers":[{"coherent":true,"inh_delta":0.1,"inhomogen":false,"interface":false,)"
              R"("interface_thickness":0.0,"layer_type":1,"material_name":"","needle":true,"optimize":true,)"
              R"("rough_type":0,"roughness":0.0,"schema_version":2,"thickness":1.0}],"schema_version":2})");

    std::string params = kDefaultParams;
    std::string rough_params = params;
    // Roughness starts with a spread of 0.001 where the other channels have 0.01. Each key
    // includes its value, so dropping the last four characters removes "0.01" and leaves the name
    // and colon for the new number.
    for (const char* key : {"abs_std_dev\":0.01", "abs_variance\":0.01"}) {
        const std::string k(key);
        rough_params.replace(rough_params.find(k), k.size(), k.substr(0, k.size() - 4) + "0.001");
    }
    const std::string want = R"({"error_mask":[0,0,0,0,0,0],"group_name":"g","inh_delta_error_params":)" + params +
                             R"(,"inh_delta_error_type":0,"inh_delta_summand":0.0,"interface_error_params":)" +
                             params +
                             R"(,"interface_error_type":0,"interface_summand":0.0,"k_error_params":)" + params +
                             R"(,"k_error_type":0,"k_factor":1.0,"n_error_params":)" + params +
                             R"(,"n_error_type":0,"n_factor":1.0,"optimization_mask":[1,1,1,1,1,1,1],)"
                             R"("roughness_error_params":)" +
                             rough_params +
                             R"(,"roughness_error_type":0,"roughness_summand":0.0,"schema_version":2,)"
                             R"("thick_factor":1.0,"thick_summand":0.0,"thickness_error_params":)" +
                             params + R"(,"thickness_error_type":0})";
    const Json doc = group_to_state(Group("g"));
    // Counts the keys apart from the text: six laws, six parameter sets, seven factors and
    // summands, two masks, the name and the version make 23.
    EXPECT_EQ(doc.size(), 23u);
    EXPECT_EQ(doc.dump(), want);
    auto back = group_from_state(doc);
    ASSERT_TRUE(back.ok()) << back.error();
    // Writing the group again and comparing bytes covers every written field without needing a
    // field-by-field comparison.
    EXPECT_EQ(group_to_state(*back).dump(), want);
}

// Write, read and write again must give the same bytes. That alone would miss a field the writer
// drops, since it would be absent from both texts, so the nested values are also compared with
// fixed strings.
TEST(StructureState, FullyNonDefaultStructureRoundTripsToTheSameBytes) {
    const std::string first = structure_to_state(non_default_structure()).dump();
    auto read = structure_from_state(Json::parse(first));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(structure_to_state(*read).dump(), first);
    // The group keeps its own name under a key that differs from it.
    EXPECT_EQ(read->group_dict.at("other").read()->group_name, "named differently");
    // The nested values as written.
    const Json doc = Json::parse(first);
    EXPECT_EQ(doc["layers"][0]["gradient"].dump(),
              R"({"ema":{"Bruggeman":{"max_iter":77,"tol":1e-11}},"material_a":"SiO2","material_b":"TiO2",)"
              R"("mode":{"RateCapped":{"f_max":0.95,"f_min":0.05,"f_start":0.1,"rate":0.02,"ref_thickness":50.0}},)"
              R"("shape":"Linear","sublayers":12})");
    EXPECT_EQ(doc["layers"][1]["inh_mode"].dump(), R"({"RateCapped":{"cap":0.4,"rate":0.01,"ref_thickness":100.0}})");
    EXPECT_EQ(doc["layers"][2]["gradient"]["ema"].dump(), R"({"PowerLaw":{"alpha":0.25}})");
    EXPECT_EQ(doc["layers"][2]["gradient"]["sublayers"].dump(), "null");
    // The first layer kept the default grading mode, so the key has to be missing even though the
    // layer has a gradient.
    EXPECT_FALSE(doc["layers"][0].contains("inh_mode"));
}

// The version is checked first, then the content. Missing layers and groups are accepted, an empty
// array passes for groups, and unknown keys such as label are ignored; an explicit null for layers
// is refused. Nested records need their own version tag. A layer's refusal is wrapped in the
// structure's text, whereas a group's refusal is passed on unchanged.
TEST(StructureState, StructureReaderRefusalsInOrder) {
    struct Case {
        const char* doc;
        const char* want;
    } cases[] = {
        {R"({"schema_version": 2})", "accepted"},
        {R"({"schema_version": 1, "layers": [], "groups": [], "label": "x"})", "accepted"},
        {R"({"schema_version": 0})",
         "Corlith_Structure: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."},
        {R"({"schema_version": 2, "layers": null})",
         "Corlith_Structure: malformed layers (invalid type: null, expected a sequence)"},
        {R"({"schema_version": 2, "layers": [5]})",
         "Corlith_Structure: malformed layers (invalid type: integer `5`, expected a map)"},
        {R"({"schema_version": 2, "layers": [{}]})",
         "Corlith_Structure: malformed layers (Layer: missing schema_version tag (malformed state).)"},
        {R"({"schema_version": 2, "groups": {"G": {"group_name": "G"}}})",
         "Group: missing schema_version tag (malformed state)."},
    };
    for (const auto& c : cases) EXPECT_EQ(structure_error(c.doc), c.want) << c.doc;
}

// Two cases erase two keys at once to fix the order of the checks: material_name is reported
// before thickness, and rough_type before inh_delta. An integer is accepted for a float field, but
// 1 is no bool and 2.0 is no integer code. Null for gradient or inh_mode means the same as an
// absent key, and the misspelt thicknes is ignored. 4294967296 is 2^32, whose low 32 bits would
// read as the valid code 0; 2^63 no longer fits a signed 64-bit integer and so counts as
// non-integer.
TEST(StructureState, LayerKeyRefusals) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        Edit edit;
        std::string want;
    } cases[] = {
        {[](Json& l) { l["thickness"] = 5; }, "accepted"},
        {[](Json& l) { l["thickness"] = "5"; }, "Layer: 'thickness' missing/non-numeric"},
        {[](Json& l) { l["thickness"] = nullptr; }, "Layer: 'thickness' missing/non-numeric"},
        {[](Json& l) { l["coherent"] = 1; }, "Layer: 'coherent' missing/non-bool"},
        {[](Json& l) { l.erase("material_name"); l.erase("thickness"); }, "Layer: 'material_name' missing/non-string"},
        {[](Json& l) { l.erase("inh_delta"); l.erase("rough_type"); }, "Layer: 'rough_type' missing/non-integer"},
        {[](Json& l) { l["rough_type"] = 6; }, "RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5)."},
        {[](Json& l) { l["rough_type"] = -1; }, "RoughnessType: invalid discriminant -1 (valid: 0, 1, 2, 3, 4, 5)."},
        {[](Json& l) { l["rough_type"] = 2.0; }, "Layer: 'rough_type' missing/non-integer"},
        // Outside 32 bits: refused with the whole code, never cut to its low bits.
        {[](Json& l) { l["rough_type"] = 4294967296LL; },
         "RoughnessType: invalid discriminant 4294967296 (valid: 0, 1, 2, 3, 4, 5)."},
        {[](Json& l) { l["layer_type"] = 9223372036854775808ULL; }, "Layer: 'layer_type' missing/non-integer"},
        {[](Json& l) { l["layer_type"] = 3; }, "LayerType: invalid discriminant 3 (valid: 0, 1, 2)."},
        {[](Json& l) { l["gradient"] = nullptr; l["inh_mode"] = nullptr; l["thicknes"] = 1; }, "accepted"},
        {[](Json& l) { l["gradient"] = 5; },
         "Layer: bad 'gradient': invalid type: integer `5`, expected struct GradientSpec"},
        {[](Json& l) { l["inh_mode"] = "fixed"; }, "unknown variant `fixed`, expected `Fixed` or `RateCapped`"},
        {[](Json& l) { l["schema_version"] = 3; },
         "Layer: schema_version 3 unsupported (this code reads up to 2); refusing a state written by a newer build "
         "- upgrade corlith to read it."},
    };
    for (const auto& c : cases) {
        const std::string got = layer_error(c.edit);
        // An accepted document has no wrapper, so it cannot share the comparison that puts the
        // structure's text around the layer's refusal.
        if (c.want == "accepted")
            EXPECT_EQ(got, "accepted");
        else
            EXPECT_EQ(got, "Corlith_Structure: malformed layers (" + c.want + ")");
    }
}

// JSON has no NaN or infinity. The null is already in the document and not just in its dumped
// text, so reading the document directly is refused in the same way as reading a saved file would
// be.
TEST(StructureState, NonFiniteValuesAreWrittenAsNullAndDoNotReadBack) {
    Structure s;
    Layer l;
    l.thickness = std::numeric_limits<double>::quiet_NaN();
    s.layer_list.push_back(l);
    Group g("G");
    g.thick_factor = std::numeric_limits<double>::infinity();
    s.group_dict.emplace("G", GroupCell(g));
    const Json doc = structure_to_state(s);
    EXPECT_TRUE(doc["layers"][0]["thickness"].is_null());
    EXPECT_TRUE(doc["groups"]["G"]["thick_factor"].is_null());
    EXPECT_EQ(structure_from_state(doc).error(),
              "Corlith_Structure: malformed layers (Layer: 'thickness' missing/non-numeric)");
    // The group is read by itself because the structure reader has already stopped at the bad
    // layer and would not reach this text.
    EXPECT_EQ(group_from_state(doc["groups"]["G"]).error(),
              "Group: malformed state (invalid type: null, expected f64).");
}

TEST(GroupState, ReaderDefaultsAndRefusals) {
    // Each group key except the version is optional, and the misspelt thick_factr is ignored
    // instead of being refused. The factor therefore keeps its default and the 2 has no effect.
    auto only_version = group_from_state(parse(R"({"schema_version": 1, "thick_factr": 2})"));
    ASSERT_TRUE(only_version.ok());
    // A group without a name is called "default". Comparing the written forms checks that name and
    // all other defaults together.
    EXPECT_EQ(group_to_state(*only_version).dump(), [] {
        Group g("default");
        return group_to_state(g).dump();
    }());

    // Apart from the version refusal, each text is wrapped in "Group: malformed state (...).". A
    // parameter set may be an object or an array of eight numbers, but once present it has to be
    // complete: seven of eight fields are refused, although leaving out the whole set is fine.
    // Masks have a fixed length, and too short and too long give different texts. 2147483648 is
    // one above the largest 32-bit signed value.
    struct Case {
        const char* doc;
        const char* want;
    } cases[] = {
        {R"({"schema_version": 2, "optimization_mask": [2, 1, 1, 1, 1, 1, 1]})", "accepted"},
        {R"({"schema_version": 2, "roughness_error_params": [0, 1, 0, 1, 0, 1, 0, 1]})", "accepted"},
        {R"({"schema_version": 2.0})", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": 2, "error_mask": [0, 0, 0, 0, 0]})",
         "Group: malformed state (invalid length 5, expected an array of length 6)."},
        {R"({"schema_version": 2, "error_mask": [0, 0, 0, 0, 0, 0, 0]})",
         "Group: malformed state (invalid length 7, expected fewer elements in array)."},
        {R"({"schema_version": 2, "error_mask": 0})",
         "Group: malformed state (invalid type: integer `0`, expected an array of length 6)."},
        {R"({"schema_version": 2, "optimization_mask": [1, 1, 1, 1, 1, 1, 2147483648]})",
         "Group: malformed state (invalid value: integer `2147483648`, expected i32)."},
        {R"({"schema_version": 2, "thickness_error_type": 3})",
         "Group: malformed state (ErrorType: invalid discriminant 3 (valid: 0, 1, 2).)."},
        {R"({"schema_version": 2, "thickness_error_type": 1.5})",
         "Group: malformed state (invalid type: floating point `1.5`, expected i32)."},
        {R"({"schema_version": 2, "group_name": 7})",
         "Group: malformed state (invalid type: integer `7`, expected a string)."},
        {R"({"schema_version": 2, "roughness_error_params": {"abs_mean_delta_g": 0, "abs_std_dev": 0,
             "rel_mean_delta_g": 0, "rel_std_dev": 0, "abs_mean_delta_h": 0, "abs_variance": 0,
             "rel_mean_delta_h": 0}})",
         "Group: malformed state (missing field `rel_variance`)."},
        {R"({"schema_version": 2, "k_error_params": [0, 1, 2]})",
         "Group: malformed state (invalid length 3, expected struct ErrorParams with 8 elements)."},
        {R"({"schema_version": 2, "k_error_params": "x"})",
         "Group: malformed state (invalid type: string \"x\", expected struct ErrorParams)."},
        // Keys are visited in byte order: error_mask is refused before thick_factor.
        {R"({"schema_version": 2, "thick_factor": null, "error_mask": []})",
         "Group: malformed state (invalid length 0, expected an array of length 6)."},
    };
    for (const auto& c : cases) EXPECT_EQ(group_error(c.doc), c.want) << c.doc;
}

TEST(GradientState, ValueReaderRefusals) {
    // The fragment has no braces and no ema, so each case adds its own rule and whatever else it
    // tests. Cases about a broken mode or a missing material write out the whole document.
    const char* base = R"("material_a": "A", "material_b": "B", "mode": {"FixedSpan": {"f_start": 0, "f_end": 1}})";
    const auto with = [&](const char* extra) { return std::string("{") + base + ", " + extra + "}"; };
    // Unlike layers and groups, a gradient and its rule refuse unknown keys. A rule without fields
    // can be a plain name or a one-key object holding null, while a rule with fields must be an
    // object. When material_a and mode are both absent, material_a is the one named. The largest
    // accepted sublayer count is 4294967295; one more is refused as no u32. An array gives the
    // fields by position, and may leave out just the last two.
    struct Case {
        std::string doc;
        const char* want;
    } cases[] = {
        {with(R"("ema": "MaxwellGarnett")"), "accepted"},
        {with(R"("ema": {"MaxwellGarnett": null}, "shape": {"Linear": null}, "sublayers": 4294967295)"), "accepted"},
        {with(R"("ema": {"MaxwellGarnett": 0})"), "invalid type: integer `0`, expected unit"},
        {with(R"("ema": "Bruggeman")"), "invalid type: unit variant, expected struct variant"},
        {with(R"("ema": {"Bruggeman": {"max_iter": 50}})"), "missing field `tol`"},
        {with(R"("ema": {"Bruggeman": {"max_iter": 50, "tol": 1e-9, "x": 1}})"),
         "unknown field `x`, expected `max_iter` or `tol`"},
        {with(R"("ema": {"Bruggeman": {"max_iter": -1, "tol": 1e-9}})"), "invalid value: integer `-1`, expected usize"},
        {with(R"("ema": {"Bruggeman": {"max_iter": 2.5, "tol": 1e-9}})"),
         "invalid type: floating point `2.5`, expected usize"},
        {with(R"("ema": {"PowerLaw": {"alpha": 0.5, "beta": 1}})"), "unknown field `beta`, expected `alpha`"},
        {with(R"("ema": "bruggeman")"),
         "unknown variant `bruggeman`, expected one of `Bruggeman`, `MaxwellGarnett`, `Looyenga`, `Lichtenecker`, "
         "`MoriTanaka`, `PowerLaw`"},
        {R"({"material_a": "A", "material_b": "B", "ema": "Looyenga", "mode": {}})",
         "invalid value: map, expected map with a single key"},
        {R"({"material_a": "A", "material_b": "B", "ema": "Looyenga", "mode": {"Linear": null}})",
         "unknown variant `Linear`, expected `FixedSpan` or `RateCapped`"},
        {R"({"material_a": "A", "material_b": "B", "ema": "Looyenga", "mode": {"FixedSpan": {"f_end": 1}}})",
         "missing field `f_start`"},
        {R"({"material_a": "A", "material_b": "B", "ema": "Looyenga", "mode": {"FixedSpan": {"f_start": null, "f_end": 1}}})",
         "invalid type: null, expected f64"},
        {with(R"("ema": "Looyenga", "shape": null)"), "invalid type: null, expected string or map"},
        {with(R"("ema": "Looyenga", "shape": "Cubic")"), "unknown variant `Cubic`, expected `Linear`"},
        {with(R"("ema": "Looyenga", "sublayers": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("ema": "Looyenga", "sublayers": 3.0)"), "invalid type: floating point `3.0`, expected u32"},
        {with(R"("ema": "Looyenga", "zzz": 1)"),
         "unknown field `zzz`, expected one of `material_a`, `material_b`, `ema`, `mode`, `shape`, `sublayers`"},
        {R"({"material_b": "B", "ema": "Looyenga"})", "missing field `material_a`"},
        {R"(["A", "B", "Looyenga", {"FixedSpan": {"f_start": 0, "f_end": 1}}])", "accepted"},
        {R"(["A", "B"])", "invalid length 2, expected struct GradientSpec with 6 elements"},
        {R"(["A", "B", "Looyenga", {"FixedSpan": {"f_start": 0, "f_end": 1}}, "Linear", null, 1])",
         "invalid length 7, expected fewer elements in array"},
        {R"(5)", "invalid type: integer `5`, expected struct GradientSpec"},
    };
    // The reader is called directly, so the texts are bare. The layer reader puts "Layer: bad
    // 'gradient': " in front of them.
    for (const auto& c : cases) {
        auto r = read_gradient_spec(Json::parse(c.doc));
        EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.want) << c.doc;
    }
    // The four-element array reads like the object without shape and sublayers.
    auto arr = read_gradient_spec(Json::parse(R"(["A", "B", "Looyenga", {"FixedSpan": {"f_start": 0, "f_end": 1}}])"));
    auto obj = read_gradient_spec(Json::parse(with(R"("ema": "Looyenga")")));
    // Both results are dereferenced next, so the test has to stop here if either one was refused.
    ASSERT_TRUE(arr.ok() && obj.ok());
    EXPECT_EQ(gradient_spec_to_state(*arr).dump(), gradient_spec_to_state(*obj).dump());
    // The integers 0 and 1 come back as 0.0 and 1.0 because the fractions are held as floats.
    // Shape and sublayers are written even when the input left them out, the latter as null.
    EXPECT_EQ(gradient_spec_to_state(*obj).dump(),
              R"({"ema":"Looyenga","material_a":"A","material_b":"B","mode":{"FixedSpan":{"f_end":1.0,"f_start":0.0}},)"
              R"("shape":"Linear","sublayers":null})");
}

// Fixed takes a plain name or null, whereas RateCapped needs an object with all three of its
// fields. Here an extra field such as note is ignored, though a gradient's rule would refuse it,
// and the fields may not be given as an array. The outer object must hold exactly one key, so
// naming both modes is refused before either is looked at.
TEST(GradientState, InhModeReader) {
    struct Case {
        const char* doc;
        const char* want;
    } cases[] = {
        {R"("Fixed")", "accepted"},
        {R"({"Fixed": null})", "accepted"},
        {R"({"RateCapped": {"rate": 0.1, "ref_thickness": 100, "cap": 0.3, "note": 1}})", "accepted"},
        {R"({"Fixed": 0})", "invalid type: integer `0`, expected unit"},
        {R"("fixed")", "unknown variant `fixed`, expected `Fixed` or `RateCapped`"},
        {R"("RateCapped")", "invalid type: unit variant, expected struct variant"},
        {R"({"RateCapped": [0.1, 100, 0.3]})", "invalid type: sequence, expected struct variant"},
        {R"({"RateCapped": {"rate": 0.1, "ref_thickness": 100}})", "missing field `cap`"},
        {R"({"Fixed": null, "RateCapped": {}})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& c : cases) {
        auto r = read_inh_mode_value(Json::parse(c.doc));
        EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.want) << c.doc;
    }
}
