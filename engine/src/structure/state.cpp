/*
 * Turns groups, layers and whole structures into versioned JSON state documents and reads them
 * back. A structure document nests one layer document per list entry and one group document per
 * key; each of these carries its own schema_version, and each reader checks that tag before it
 * looks at other keys. Groups go through a single field table that serves both directions, while
 * layers are written and read key by key, so a new layer key needs a change in both functions.
 * Readers fill a local object and return it only when every step succeeded, so a refusal yields a
 * message and never a half-filled object.
 */
#include "structure/state.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/format.hpp"
#include "config/record_codec.hpp"
#include "config/record_io.hpp"

namespace corlith {

using rec::invalid_type;

namespace {

// A non-negative JSON integer, whichever integer form holds it.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    // The unsigned form is tested first because is_number_integer is also true for unsigned
    // values. Reading 2^63 as a signed 64-bit number would turn it negative and refuse a valid
    // non-negative integer.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Returns a pointer into the caller's document, not a copy, so it is usable only while that
// document lives unchanged. Null means the key is absent; a key holding JSON null gives a non-null
// pointer, which callers test separately.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// The state documents read their nested values with the design records' value
// readers; only the way a refusal writes a float it found is their own.
constexpr FloatForm kStateForm = FloatForm::Exponent;

}  // namespace

// ============================================================================
// Version gate and value descriptions

Status check_schema_version(const Json& document, std::string_view what) {
    const Json* v = nullptr;
    // A document that is not an object and an object without the key both leave v null, so they
    // end in the same missing-tag refusal.
    if (document.is_object()) {
        auto it = document.find("schema_version");
        if (it != document.end()) v = &*it;
    }
    // Only a non-negative JSON integer is a tag: 2.0, "2", -1 and null are not.
    const auto tag = v == nullptr ? std::nullopt : non_negative_integer(*v);
    if (!tag) return Err{fmt::format("{}: missing schema_version tag (malformed state).", what)};
    const std::uint64_t version = *tag;
    // Zero and too-new versions are refused in separate branches because the advice differs: the
    // first state is stale, the second needs an upgrade. Everything from 1 up to
    // STATE_SCHEMA_VERSION passes, and the readers then treat those versions alike, with no
    // conversion step between them.
    if (version == 0)
        return Err{fmt::format("{}: schema_version {} unsupported (this code reads up to {}); refusing a stale state.",
                               what, version, STATE_SCHEMA_VERSION)};
    if (version > STATE_SCHEMA_VERSION)
        return Err{fmt::format("{}: schema_version {} unsupported (this code reads up to {}); refusing a state "
                               "written by a newer build - upgrade corlith to read it.",
                               what, version, STATE_SCHEMA_VERSION)};
    return ok_status();
}

std::string describe_json_value(const Json& v) { return describe_found(v, kStateForm); }

// ============================================================================
// Nested values of a layer: the design records' readers and writers

Result<InhMode> read_inh_mode_value(const Json& value) { return inh_mode_from_value_with(value, kStateForm); }
Result<GradientSpec> read_gradient_spec(const Json& value) { return gradient_spec_from_value_with(value, kStateForm); }
Json gradient_spec_to_state(const GradientSpec& spec) { return gradient_spec_to_value(spec); }

// ============================================================================
// Groups: one record description drives the reader and the writer

namespace {

// A mask: an array of exactly N signed 32-bit integers.
template <std::size_t N>
struct MaskCodec {
    using type = std::array<std::int32_t, N>;
    // Elements are checked before the length, so a bad element among the first N is reported even
    // when the array also has the wrong size.
    static Status value(const Json& v, type& out, FloatForm form) {
        const std::string expected = fmt::format("an array of length {}", N);
        if (!v.is_array()) return invalid_type(v, expected, form);
        type mask{};
        // The bound keeps the loop inside both the JSON array and the mask. With N = 6, an array
        // of 4 has its 4 elements read and is then refused as "invalid length 4, expected an array
        // of length 6"; an array of 7 has 6 read and is refused for having too many.
        for (std::size_t i = 0; i < std::min(v.size(), N); ++i)
            if (auto s = rec::I32::value(v[i], mask[i], form); !s) return s;
        if (v.size() < N) return Err{fmt::format("invalid length {}, expected {}", v.size(), expected)};
        if (v.size() > N) return Err{fmt::format("invalid length {}, expected fewer elements in array", v.size())};
        // The result is copied out only here, so a refused array leaves the caller's mask as it
        // was.
        out = mask;
        return ok_status();
    }
    static Json to_json(const type& mask) {
        Json a = Json::array();
        for (std::int32_t x : mask) a.push_back(static_cast<std::int64_t>(x));
        return a;
    }
};

// An error type: a signed 32-bit integer that names an ErrorType.
struct ErrorTypeCodec {
    using type = ErrorType;
    // Two stages: the I32 reader refuses values that are not 32-bit integers, then
    // error_type_from_int refuses integers that name no ErrorType. Each stage passes on its own
    // message.
    static Status value(const Json& v, ErrorType& out, FloatForm form) {
        std::int32_t code = 0;
        if (auto s = rec::I32::value(v, code, form); !s) return s;
        auto t = error_type_from_int(code);
        if (!t) return Err{t.error()};
        out = *t;
        return ok_status();
    }
    static Json to_json(ErrorType t) { return Json(static_cast<std::int64_t>(t)); }
};

// Adapts the free functions for error parameters, which return a Result, to the Status and
// out-parameter shape that the record table expects of a codec.
struct ErrorParamsCodec {
    using type = ErrorParams;
    static Status value(const Json& v, ErrorParams& out, FloatForm form) {
        auto p = error_params_from_value_with(v, form);
        if (!p) return Err{p.error()};
        out = *p;
        return ok_status();
    }
    static Json to_json(const ErrorParams& p) { return error_params_to_value(p); }
};

// Every key optional (absent keys keep a new group's values), others ignored.
const rec::RecordDesc<Group>& group_state_desc() {
    using rec::value_field;
    using rec::F64;
    using G = Group;
    // Built once, on the first call, and shared by all later reads and writes. A Group field
    // missing from this table is neither saved nor restored, and changing a key string here
    // changes the stored format in both directions. The mask sizes 6 and 7 must match the array
    // types of the Group members they are bound to.
    static const rec::RecordDesc<Group> d(
        "struct Group",
        {
            value_field<&G::group_name, rec::Str>("group_name"),
            value_field<&G::thick_factor, F64>("thick_factor"),
            value_field<&G::thick_summand, F64>("thick_summand"),
            value_field<&G::n_factor, F64>("n_factor"),
            value_field<&G::k_factor, F64>("k_factor"),
            value_field<&G::inh_delta_summand, F64>("inh_delta_summand"),
            value_field<&G::roughness_summand, F64>("roughness_summand"),
            value_field<&G::interface_summand, F64>("interface_summand"),
            value_field<&G::error_mask, MaskCodec<6>>("error_mask"),
            value_field<&G::optimization_mask, MaskCodec<7>>("optimization_mask"),
            value_field<&G::thickness_error_type, ErrorTypeCodec>("thickness_error_type"),
            value_field<&G::n_error_type, ErrorTypeCodec>("n_error_type"),
            value_field<&G::k_error_type, ErrorTypeCodec>("k_error_type"),
            value_field<&G::inh_delta_error_type, ErrorTypeCodec>("inh_delta_error_type"),
            value_field<&G::roughness_error_type, ErrorTypeCodec>("roughness_error_type"),
            value_field<&G::interface_error_type, ErrorTypeCodec>("interface_error_type"),
            value_field<&G::thickness_error_params, ErrorParamsCodec>("thickness_error_params"),
            value_field<&G::inh_delta_error_params, ErrorParamsCodec>("inh_delta_error_params"),
            value_field<&G::roughness_error_params, ErrorParamsCodec>("roughness_error_params"),
            value_field<&G::interface_error_params, ErrorParamsCodec>("interface_error_params"),
            value_field<&G::n_error_params, ErrorParamsCodec>("n_error_params"),
            value_field<&G::k_error_params, ErrorParamsCodec>("k_error_params"),
        },
        true);
    return d;
}

}  // namespace

Json group_to_state(const Group& g) {
    Json out = rec::write_record(group_state_desc(), g);
    // The tag is added after the record is written because it is not a Group field and so has no
    // entry in the table.
    out["schema_version"] = STATE_SCHEMA_VERSION;
    return out;
}

Result<Group> group_from_state(const Json& document) {
    if (auto s = check_schema_version(document, "Group"); !s) return Err{s.error()};
    // This starting group supplies the values of absent keys, so a document holding nothing but an
    // accepted schema_version reads back as the plain "default" group.
    Group g("default");
    if (auto s = rec::read_record_value(document, group_state_desc(), g, kStateForm); !s)
        return Err{fmt::format("Group: malformed state ({}).", s.error())};
    return g;
}

// ============================================================================
// Layers

namespace {

// Accepts integer and floating JSON numbers alike, so 100 reads as 100.0. Absent, null and text
// values share one refusal, and out is then left untouched.
Status layer_number(const Json& doc, const char* key, double& out) {
    const Json* v = member(doc, key);
    if (v == nullptr || !v->is_number()) return Err{fmt::format("Layer: '{}' missing/non-numeric", key)};
    out = v->get<double>();
    return ok_status();
}

// Only JSON true and false pass; 0 and 1 are refused rather than converted.
Status layer_bool(const Json& doc, const char* key, bool& out) {
    const Json* v = member(doc, key);
    if (v == nullptr || !v->is_boolean()) return Err{fmt::format("Layer: '{}' missing/non-bool", key)};
    out = v->get<bool>();
    return ok_status();
}

// A JSON integer within the signed 64-bit range. A code outside the signed
// 32-bit range is handed to the converter's refusal with its full value rather
// than cut to its low bits, which could turn a wrong code into a valid one.
template <class T>
Status layer_code(const Json& doc, const char* key, Result<T> (*convert)(std::int32_t), const char* type_name,
                  const char* valid, T& out) {
    const Json* v = member(doc, key);
    std::int64_t code = 0;
    // Both integer forms are accepted, since the same code may be held as unsigned or signed. An
    // unsigned value above the signed 64-bit maximum, such as 2^63, matches neither branch and
    // gets the missing/non-integer refusal, as does a float like 2.0.
    if (v != nullptr && v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        code = static_cast<std::int64_t>(v->get<std::uint64_t>());
    else if (v != nullptr && v->is_number_integer() && !v->is_number_unsigned())
        code = v->get<std::int64_t>();
    else
        return Err{fmt::format("Layer: '{}' missing/non-integer", key)};
    // For example 4294967297 is 2^32 + 1; cut to 32 bits it would become the valid code 1, so it
    // is refused here before the cast.
    if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
        return Err{fmt::format("{}: invalid discriminant {} (valid: {}).", type_name, code, valid)};
    auto r = convert(static_cast<std::int32_t>(code));
    if (!r) return Err{r.error()};
    out = *r;
    return ok_status();
}

}  // namespace

Json layer_to_state(const Layer& l) {
    Json out = Json::object();
    out["schema_version"] = STATE_SCHEMA_VERSION;
    out["thickness"] = rec::f64_json(l.thickness);
    out["material_name"] = l.material_name;
    out["coherent"] = l.coherent;
    out["inhomogen"] = l.inhomogen;
    out["inh_delta"] = rec::f64_json(l.inh_delta);
    // Enum codes are stored as unsigned JSON integers, which layer_code takes through its first
    // branch when reading back.
    out["rough_type"] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.rough_type));
    out["roughness"] = rec::f64_json(l.roughness);
    out["interface"] = l.interface;
    out["interface_thickness"] = rec::f64_json(l.interface_thickness);
    out["optimize"] = l.optimize;
    out["needle"] = l.needle;
    out["layer_type"] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.layer_type));
    // The two optional keys are written only when they carry something. A layer without a
    // gradient, or whose mode is not RateCapped, omits the key, and the reader then keeps what a
    // new Layer holds for it.
    if (l.gradient) out["gradient"] = gradient_spec_to_value(*l.gradient);
    if (l.inh_mode.kind == InhMode::Kind::RateCapped) out["inh_mode"] = inh_mode_to_value(l.inh_mode);
    return out;
}

Result<Layer> layer_from_state(const Json& doc) {
    if (auto s = check_schema_version(doc, "Layer"); !s) return Err{s.error()};
    Layer l;
    const Json* name = member(doc, "material_name");
    if (name == nullptr || !name->is_string()) return Err{"Layer: 'material_name' missing/non-string"};
    l.material_name = name->get<std::string>();
    // Each later step runs only while s is still good, so the first failing key in this order
    // decides the message. Apart from gradient and inh_mode, every key is required; nothing falls
    // back to a default.
    Status s = layer_number(doc, "thickness", l.thickness);
    if (s) s = layer_bool(doc, "coherent", l.coherent);
    if (s) s = layer_bool(doc, "inhomogen", l.inhomogen);
    if (s)
        s = layer_code<RoughnessType>(doc, "rough_type", roughness_type_from_int, "RoughnessType", "0, 1, 2, 3, 4, 5",
                                      l.rough_type);
    if (s) s = layer_number(doc, "inh_delta", l.inh_delta);
    if (s) s = layer_number(doc, "roughness", l.roughness);
    if (s) s = layer_bool(doc, "interface", l.interface);
    if (s) s = layer_number(doc, "interface_thickness", l.interface_thickness);
    if (s) s = layer_bool(doc, "optimize", l.optimize);
    if (s) s = layer_bool(doc, "needle", l.needle);
    if (s) s = layer_code<LayerType>(doc, "layer_type", layer_type_from_int, "LayerType", "0, 1, 2", l.layer_type);
    if (!s) return Err{s.error()};
    // An explicit null counts as an absent gradient. Errors from the nested reader gain a prefix
    // naming the key, whereas those for inh_mode below are passed on unchanged.
    if (const Json* g = member(doc, "gradient"); g != nullptr && !g->is_null()) {
        auto spec = read_gradient_spec(*g);
        if (!spec) return Err{fmt::format("Layer: bad 'gradient': {}", spec.error())};
        l.gradient = std::move(*spec);
    }
    if (const Json* m = member(doc, "inh_mode"); m != nullptr && !m->is_null()) {
        auto mode = read_inh_mode_value(*m);
        if (!mode) return Err{mode.error()};
        l.inh_mode = *mode;
    }
    return l;
}

// ============================================================================
// Structures

Json structure_to_state(const Structure& s) {
    Json out = Json::object();
    out["schema_version"] = STATE_SCHEMA_VERSION;
    Json layers = Json::array();
    // Layers keep their list order, which the reader restores by appending in document order.
    for (const Layer& l : s.layer_list) layers.push_back(layer_to_state(l));
    out["layers"] = std::move(layers);
    Json groups = Json::object();
    for (const auto& [key, cell] : s.group_dict) groups[key] = group_to_state(*cell.read());
    out["groups"] = std::move(groups);
    return out;
}

Result<Structure> structure_from_state(const Json& doc) {
    if (auto s = check_schema_version(doc, "Corlith_Structure"); !s) return Err{s.error()};
    // Wraps every problem found under "layers", including a layer's own version refusal, in one
    // outer message. Group errors further down are returned without it.
    const auto malformed = [](const std::string& inner) {
        return Err{fmt::format("Corlith_Structure: malformed layers ({})", inner)};
    };
    Structure out;
    // A missing "layers" key is accepted and leaves the list empty, but a present value that is
    // not an array is refused.
    if (const Json* layers = member(doc, "layers"); layers != nullptr) {
        if (!layers->is_array()) return malformed(invalid_type(*layers, "a sequence", kStateForm).message);
        out.layer_list.reserve(layers->size());
        for (const Json& element : *layers) {
            // Tested here so that an element such as 5 is reported by its type; layer_from_state
            // would otherwise refuse it as lacking a schema_version tag.
            if (!element.is_object()) return malformed(invalid_type(element, "a map", kStateForm).message);
            auto l = layer_from_state(element);
            if (!l) return malformed(l.error());
            out.layer_list.push_back(std::move(*l));
        }
    }
    if (const Json* groups = member(doc, "groups"); groups != nullptr && groups->is_object()) {
        // An explicit iterator is used because the key is needed along with the value.
        for (auto it = groups->begin(); it != groups->end(); ++it) {
            auto g = group_from_state(it.value());
            if (!g) return Err{g.error()};
            // The dictionary key comes from the surrounding object, not from the group_name stored
            // inside the group, and the two are not compared.
            out.group_dict.emplace(it.key(), GroupCell(std::move(*g)));
        }
    }
    return out;
}

}  // namespace corlith
