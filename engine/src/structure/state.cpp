#include "structure/state.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "common/format.hpp"

namespace corlith {

namespace {

// A non-negative JSON integer, whichever integer form holds it.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// ============================================================================
// Version gate and value descriptions

Status check_schema_version(const Json& document, std::string_view what) {
    const Json* v = nullptr;
    if (document.is_object()) {
        auto it = document.find("schema_version");
        if (it != document.end()) v = &*it;
    }
    // Only a non-negative JSON integer is a tag: 2.0, "2", -1 and null are not.
    const auto tag = v == nullptr ? std::nullopt : non_negative_integer(*v);
    if (!tag) return Err{fmt::format("{}: missing schema_version tag (malformed state).", what)};
    const std::uint64_t version = *tag;
    if (version == 0)
        return Err{fmt::format("{}: schema_version {} unsupported (this code reads up to {}); refusing a stale state.",
                               what, version, STATE_SCHEMA_VERSION)};
    if (version > STATE_SCHEMA_VERSION)
        return Err{fmt::format("{}: schema_version {} unsupported (this code reads up to {}); refusing a state "
                               "written by a newer build - upgrade corlith to read it.",
                               what, version, STATE_SCHEMA_VERSION)};
    return ok_status();
}

std::string describe_json_value(const Json& v) {
    if (!v.is_number_float()) return describe_found(v);
    // Floats: the shortest digits, plain from 0.00001 up to 1e16 (".0" after a
    // whole number), exponent form outside.
    const double x = v.get<double>();
    const double ax = std::fabs(x);
    if (!std::isfinite(x) || ax == 0.0 || (ax >= 1e-5 && ax < 1e16))
        return fmt::format("floating point `{}`", fmt_plain_point(x));
    return fmt::format("floating point `{}`", fmt_sci(x));
}

namespace {

// ============================================================================
// Refusal texts shared by the value readers

Err invalid_type(const Json& found, std::string_view expected) {
    return Err{fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected)};
}
Err invalid_value(const Json& found, std::string_view expected) {
    return Err{fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected)};
}
Err invalid_length(std::size_t n, std::string_view expected) {
    return Err{fmt::format("invalid length {}, expected {}", n, expected)};
}
Err missing_field(std::string_view name) { return Err{fmt::format("missing field `{}`", name)}; }

std::string expected_words(std::span<const std::string_view> words) { return expected_names(words); }

const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// ---- field kinds ---------------------------------------------------------------

Result<double> read_f64(const Json& v) {
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
}

Result<std::int32_t> read_i32(const Json& v) {
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return invalid_value(v, "i32");
        return static_cast<std::int32_t>(u);
    }
    if (v.is_number_integer()) {
        const std::int64_t i = v.get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
            return invalid_value(v, "i32");
        return static_cast<std::int32_t>(i);
    }
    return invalid_type(v, "i32");
}

// max_iter is held in the unsigned machine-size integer.
Result<std::uint64_t> read_max_iter(const Json& v) {
    if (auto u = non_negative_integer(v)) return *u;
    if (v.is_number_integer()) return invalid_value(v, "usize");
    return invalid_type(v, "usize");
}

// ---- enumerations ----------------------------------------------------------------

// A variant: its name and its content (nullptr when given as a plain string).
struct Variant {
    std::string name;
    const Json* content = nullptr;
};

Result<Variant> enum_envelope(const Json& v) {
    if (v.is_string()) return Variant{v.get<std::string>(), nullptr};
    if (v.is_object()) {
        if (v.size() != 1) return Err{"invalid value: map, expected map with a single key"};
        return Variant{v.begin().key(), &v.begin().value()};
    }
    return invalid_type(v, "string or map");
}

Err unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return Err{fmt::format("unknown variant `{}`, expected {}", name, expected_words(names))};
}

Status unit_variant(const Json* content) {
    if (content == nullptr || content->is_null()) return ok_status();
    return invalid_type(*content, "unit");
}

// The fields of a struct variant: each key of the content object is matched
// against `fields`; an unknown key is refused or skipped; read(i, value) reads
// field i. After the object, every field must have occurred.
template <class ReadField>
Status struct_variant(const Json* content, std::span<const std::string_view> fields, bool refuse_unknown,
                      ReadField&& read) {
    if (content == nullptr) return Err{"invalid type: unit variant, expected struct variant"};
    if (!content->is_object()) return invalid_type(*content, "struct variant");
    std::array<bool, 8> seen{};
    for (auto it = content->begin(); it != content->end(); ++it) {
        std::size_t idx = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (it.key() == fields[i]) idx = i;
        if (idx == fields.size()) {
            if (refuse_unknown)
                return Err{fmt::format("unknown field `{}`, expected {}", it.key(), expected_words(fields))};
            continue;
        }
        if (auto s = read(idx, it.value()); !s) return s;
        seen[idx] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return missing_field(fields[i]);
    return ok_status();
}

// Reads float fields into the given slots.
template <std::size_t N>
Status float_fields(const Json* content, const std::array<std::string_view, N>& fields,
                    const std::array<double*, N>& slots, bool refuse_unknown) {
    return struct_variant(content, fields, refuse_unknown, [&](std::size_t i, const Json& v) -> Status {
        auto x = read_f64(v);
        if (!x) return Err{x.error()};
        *slots[i] = *x;
        return ok_status();
    });
}

constexpr std::array<std::string_view, 6> kMixRuleNames{"Bruggeman",    "MaxwellGarnett", "Looyenga",
                                                        "Lichtenecker", "MoriTanaka",     "PowerLaw"};
constexpr std::array<std::string_view, 2> kGradientModeNames{"FixedSpan", "RateCapped"};
constexpr std::array<std::string_view, 1> kGradientShapeNames{"Linear"};
constexpr std::array<std::string_view, 2> kInhModeNames{"Fixed", "RateCapped"};
constexpr std::array<std::string_view, 6> kGradientFields{"material_a", "material_b", "ema",
                                                          "mode",       "shape",      "sublayers"};

// ---- writing -----------------------------------------------------------------------

// Finite numbers as JSON numbers, NaN and infinities as null.
Json number(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace

// ============================================================================
// Nested values of a layer

Result<MixRule> read_mix_rule(const Json& value) {
    auto var = enum_envelope(value);
    if (!var) return Err{var.error()};
    MixRule rule;
    std::size_t tag = kMixRuleNames.size();
    for (std::size_t i = 0; i < kMixRuleNames.size(); ++i)
        if (var->name == kMixRuleNames[i]) tag = i;
    if (tag == kMixRuleNames.size()) return unknown_variant(var->name, kMixRuleNames);
    rule.kind = static_cast<MixRule::Kind>(tag);
    Status s = ok_status();
    switch (rule.kind) {
        case MixRule::Kind::Bruggeman: {
            static constexpr std::array<std::string_view, 2> f{"max_iter", "tol"};
            s = struct_variant(var->content, f, true, [&](std::size_t i, const Json& v) -> Status {
                if (i == 0) {
                    auto m = read_max_iter(v);
                    if (!m) return Err{m.error()};
                    rule.max_iter = *m;
                } else {
                    auto t = read_f64(v);
                    if (!t) return Err{t.error()};
                    rule.tol = *t;
                }
                return ok_status();
            });
            break;
        }
        case MixRule::Kind::MoriTanaka:
            s = float_fields<1>(var->content, {"l"}, {&rule.l}, true);
            break;
        case MixRule::Kind::PowerLaw:
            s = float_fields<1>(var->content, {"alpha"}, {&rule.alpha}, true);
            break;
        default:
            s = unit_variant(var->content);
            break;
    }
    if (!s) return Err{s.error()};
    return rule;
}

Result<GradientMode> read_gradient_mode(const Json& value) {
    auto var = enum_envelope(value);
    if (!var) return Err{var.error()};
    GradientMode mode;
    Status s = ok_status();
    if (var->name == "FixedSpan") {
        mode.kind = GradientMode::Kind::FixedSpan;
        s = float_fields<2>(var->content, {"f_start", "f_end"}, {&mode.f_start, &mode.f_end}, false);
    } else if (var->name == "RateCapped") {
        mode.kind = GradientMode::Kind::RateCapped;
        s = float_fields<5>(var->content, {"f_start", "rate", "ref_thickness", "f_min", "f_max"},
                            {&mode.f_start, &mode.rate, &mode.ref_thickness, &mode.f_min, &mode.f_max}, false);
    } else {
        return unknown_variant(var->name, kGradientModeNames);
    }
    if (!s) return Err{s.error()};
    return mode;
}

Result<GradientShape> read_gradient_shape(const Json& value) {
    auto var = enum_envelope(value);
    if (!var) return Err{var.error()};
    if (var->name != "Linear") return unknown_variant(var->name, kGradientShapeNames);
    if (auto s = unit_variant(var->content); !s) return Err{s.error()};
    return GradientShape::Linear;
}

Result<InhMode> read_inh_mode(std::string_view name, const Json* content) {
    InhMode mode;
    if (name == "Fixed") {
        if (auto s = unit_variant(content); !s) return Err{s.error()};
        return mode;
    }
    if (name != "RateCapped") return unknown_variant(name, kInhModeNames);
    mode.kind = InhMode::Kind::RateCapped;
    auto s = float_fields<3>(content, {"rate", "ref_thickness", "cap"}, {&mode.rate, &mode.ref_thickness, &mode.cap},
                             false);
    if (!s) return Err{s.error()};
    return mode;
}

Result<InhMode> read_inh_mode_value(const Json& value) {
    auto var = enum_envelope(value);
    if (!var) return Err{var.error()};
    return read_inh_mode(var->name, var->content);
}

Result<std::optional<std::uint32_t>> read_sublayers(const Json& value) {
    if (value.is_null()) return std::optional<std::uint32_t>{};
    if (auto u = non_negative_integer(value)) {
        if (*u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
        return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*u)};
    }
    if (value.is_number_integer()) return invalid_value(value, "u32");
    return invalid_type(value, "u32");
}

namespace {

// One field of a GradientSpec, by position.
Status read_gradient_field(GradientSpec& spec, std::size_t idx, const Json& v) {
    switch (idx) {
        case 0:
        case 1: {
            if (!v.is_string()) return invalid_type(v, "a string");
            (idx == 0 ? spec.material_a : spec.material_b) = v.get<std::string>();
            return ok_status();
        }
        case 2: {
            auto r = read_mix_rule(v);
            if (!r) return Err{r.error()};
            spec.ema = *r;
            return ok_status();
        }
        case 3: {
            auto r = read_gradient_mode(v);
            if (!r) return Err{r.error()};
            spec.mode = *r;
            return ok_status();
        }
        case 4: {
            auto r = read_gradient_shape(v);
            if (!r) return Err{r.error()};
            spec.shape = *r;
            return ok_status();
        }
        default: {
            auto r = read_sublayers(v);
            if (!r) return Err{r.error()};
            spec.sublayers = *r;
            return ok_status();
        }
    }
}

}  // namespace

Result<GradientSpec> read_gradient_spec(const Json& value) {
    GradientSpec spec;
    if (value.is_object()) {
        std::array<bool, 6> seen{};
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::size_t idx = kGradientFields.size();
            for (std::size_t i = 0; i < kGradientFields.size(); ++i)
                if (it.key() == kGradientFields[i]) idx = i;
            if (idx == kGradientFields.size())
                return Err{fmt::format("unknown field `{}`, expected {}", it.key(), expected_words(kGradientFields))};
            if (auto s = read_gradient_field(spec, idx, it.value()); !s) return Err{s.error()};
            seen[idx] = true;
        }
        for (std::size_t i = 0; i < 4; ++i)
            if (!seen[i]) return missing_field(kGradientFields[i]);
        return spec;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 6); ++i)
            if (auto s = read_gradient_field(spec, i, value[i]); !s) return Err{s.error()};
        if (n < 4) return invalid_length(n, "struct GradientSpec with 6 elements");
        if (n > 6) return invalid_length(n, "fewer elements in array");
        return spec;
    }
    return invalid_type(value, "struct GradientSpec");
}

Json gradient_spec_to_state(const GradientSpec& spec) {
    Json out = Json::object();
    out["material_a"] = spec.material_a;
    out["material_b"] = spec.material_b;
    const MixRule& r = spec.ema;
    switch (r.kind) {
        case MixRule::Kind::Bruggeman:
            out["ema"] = {{"Bruggeman", {{"max_iter", r.max_iter}, {"tol", number(r.tol)}}}};
            break;
        case MixRule::Kind::MoriTanaka: out["ema"] = {{"MoriTanaka", {{"l", number(r.l)}}}}; break;
        case MixRule::Kind::PowerLaw: out["ema"] = {{"PowerLaw", {{"alpha", number(r.alpha)}}}}; break;
        default: out["ema"] = kMixRuleNames[static_cast<std::size_t>(r.kind)]; break;
    }
    const GradientMode& m = spec.mode;
    if (m.kind == GradientMode::Kind::FixedSpan) {
        out["mode"] = {{"FixedSpan", {{"f_start", number(m.f_start)}, {"f_end", number(m.f_end)}}}};
    } else {
        out["mode"] = {{"RateCapped",
                        {{"f_start", number(m.f_start)},
                         {"rate", number(m.rate)},
                         {"ref_thickness", number(m.ref_thickness)},
                         {"f_min", number(m.f_min)},
                         {"f_max", number(m.f_max)}}}};
    }
    out["shape"] = "Linear";
    out["sublayers"] = spec.sublayers ? Json(static_cast<std::uint64_t>(*spec.sublayers)) : Json(nullptr);
    return out;
}

Json inh_mode_to_state(const InhMode& mode) {
    if (mode.kind != InhMode::Kind::RateCapped) return Json("Fixed");
    return Json{{"RateCapped",
                 {{"rate", number(mode.rate)}, {"ref_thickness", number(mode.ref_thickness)}, {"cap", number(mode.cap)}}}};
}

// ============================================================================
// Groups

namespace {

constexpr std::array<std::string_view, 8> kErrorParamsFields{"abs_mean_delta_g", "abs_std_dev",      "rel_mean_delta_g",
                                                             "rel_std_dev",      "abs_mean_delta_h", "abs_variance",
                                                             "rel_mean_delta_h", "rel_variance"};

std::array<double*, 8> params_slots(ErrorParams& p) {
    return {&p.abs_mean_delta_g, &p.abs_std_dev,      &p.rel_mean_delta_g, &p.rel_std_dev,
            &p.abs_mean_delta_h, &p.abs_variance,     &p.rel_mean_delta_h, &p.rel_variance};
}

Json error_params_to_state(ErrorParams p) {
    Json out = Json::object();
    const auto slots = params_slots(p);
    for (std::size_t i = 0; i < 8; ++i) out[std::string(kErrorParamsFields[i])] = number(*slots[i]);
    return out;
}

// An object holding all eight keys (others ignored) or an array of exactly eight numbers.
Status read_error_params(const Json& v, ErrorParams& out) {
    ErrorParams p;
    const auto slots = params_slots(p);
    if (v.is_object()) {
        std::array<bool, 8> seen{};
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < 8; ++i) {
                if (it.key() != kErrorParamsFields[i]) continue;
                auto x = read_f64(it.value());
                if (!x) return Err{x.error()};
                *slots[i] = *x;
                seen[i] = true;
            }
        }
        for (std::size_t i = 0; i < 8; ++i)
            if (!seen[i]) return missing_field(kErrorParamsFields[i]);
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 8); ++i) {
            auto x = read_f64(v[i]);
            if (!x) return Err{x.error()};
            *slots[i] = *x;
        }
        if (v.size() < 8) return invalid_length(v.size(), "struct ErrorParams with 8 elements");
        if (v.size() > 8) return invalid_length(v.size(), "fewer elements in array");
    } else {
        return invalid_type(v, "struct ErrorParams");
    }
    out = p;
    return ok_status();
}

template <std::size_t N>
Status read_mask(const Json& v, std::array<std::int32_t, N>& out) {
    const std::string expected = fmt::format("an array of length {}", N);
    if (!v.is_array()) return invalid_type(v, expected);
    std::array<std::int32_t, N> mask{};
    for (std::size_t i = 0; i < std::min(v.size(), N); ++i) {
        auto x = read_i32(v[i]);
        if (!x) return Err{x.error()};
        mask[i] = *x;
    }
    if (v.size() < N) return invalid_length(v.size(), expected);
    if (v.size() > N) return invalid_length(v.size(), "fewer elements in array");
    out = mask;
    return ok_status();
}

Status read_error_type(const Json& v, ErrorType& out) {
    auto code = read_i32(v);
    if (!code) return Err{code.error()};
    auto t = error_type_from_int(*code);
    if (!t) return Err{t.error()};
    out = *t;
    return ok_status();
}

Status read_group_double(const Json& v, double& out) {
    auto x = read_f64(v);
    if (!x) return Err{x.error()};
    out = *x;
    return ok_status();
}

// The keys of a group document and where each one goes.
struct GroupKey {
    std::string_view key;
    Status (*read)(const Json&, Group&);
};

#define CORLITH_GROUP_DOUBLE(field) \
    GroupKey { #field, [](const Json& v, Group& g) { return read_group_double(v, g.field); } }
#define CORLITH_GROUP_TYPE(field) \
    GroupKey { #field, [](const Json& v, Group& g) { return read_error_type(v, g.field); } }
#define CORLITH_GROUP_PARAMS(field) \
    GroupKey { #field, [](const Json& v, Group& g) { return read_error_params(v, g.field); } }

const std::array<GroupKey, 22> kGroupKeys{
    GroupKey{"group_name",
             [](const Json& v, Group& g) -> Status {
                 if (!v.is_string()) return invalid_type(v, "a string");
                 g.group_name = v.get<std::string>();
                 return ok_status();
             }},
    CORLITH_GROUP_DOUBLE(thick_factor),
    CORLITH_GROUP_DOUBLE(thick_summand),
    CORLITH_GROUP_DOUBLE(n_factor),
    CORLITH_GROUP_DOUBLE(k_factor),
    CORLITH_GROUP_DOUBLE(inh_delta_summand),
    CORLITH_GROUP_DOUBLE(roughness_summand),
    CORLITH_GROUP_DOUBLE(interface_summand),
    GroupKey{"error_mask", [](const Json& v, Group& g) { return read_mask(v, g.error_mask); }},
    GroupKey{"optimization_mask", [](const Json& v, Group& g) { return read_mask(v, g.optimization_mask); }},
    CORLITH_GROUP_TYPE(thickness_error_type),
    CORLITH_GROUP_TYPE(n_error_type),
    CORLITH_GROUP_TYPE(k_error_type),
    CORLITH_GROUP_TYPE(inh_delta_error_type),
    CORLITH_GROUP_TYPE(roughness_error_type),
    CORLITH_GROUP_TYPE(interface_error_type),
    CORLITH_GROUP_PARAMS(thickness_error_params),
    CORLITH_GROUP_PARAMS(inh_delta_error_params),
    CORLITH_GROUP_PARAMS(roughness_error_params),
    CORLITH_GROUP_PARAMS(interface_error_params),
    CORLITH_GROUP_PARAMS(n_error_params),
    CORLITH_GROUP_PARAMS(k_error_params),
};

#undef CORLITH_GROUP_DOUBLE
#undef CORLITH_GROUP_TYPE
#undef CORLITH_GROUP_PARAMS

Json int_array(std::span<const std::int32_t> xs) {
    Json a = Json::array();
    for (std::int32_t x : xs) a.push_back(static_cast<std::int64_t>(x));
    return a;
}

}  // namespace

Json group_to_state(const Group& g) {
    Json out = Json::object();
    out["group_name"] = g.group_name;
    out["thick_factor"] = number(g.thick_factor);
    out["thick_summand"] = number(g.thick_summand);
    out["n_factor"] = number(g.n_factor);
    out["k_factor"] = number(g.k_factor);
    out["inh_delta_summand"] = number(g.inh_delta_summand);
    out["roughness_summand"] = number(g.roughness_summand);
    out["interface_summand"] = number(g.interface_summand);
    out["error_mask"] = int_array(g.error_mask);
    out["optimization_mask"] = int_array(g.optimization_mask);
    const auto code = [](ErrorType t) { return static_cast<std::int64_t>(t); };
    out["thickness_error_type"] = code(g.thickness_error_type);
    out["n_error_type"] = code(g.n_error_type);
    out["k_error_type"] = code(g.k_error_type);
    out["inh_delta_error_type"] = code(g.inh_delta_error_type);
    out["roughness_error_type"] = code(g.roughness_error_type);
    out["interface_error_type"] = code(g.interface_error_type);
    out["thickness_error_params"] = error_params_to_state(g.thickness_error_params);
    out["inh_delta_error_params"] = error_params_to_state(g.inh_delta_error_params);
    out["roughness_error_params"] = error_params_to_state(g.roughness_error_params);
    out["interface_error_params"] = error_params_to_state(g.interface_error_params);
    out["n_error_params"] = error_params_to_state(g.n_error_params);
    out["k_error_params"] = error_params_to_state(g.k_error_params);
    out["schema_version"] = STATE_SCHEMA_VERSION;
    return out;
}

Result<Group> group_from_state(const Json& document) {
    if (auto s = check_schema_version(document, "Group"); !s) return Err{s.error()};
    Group g("default");
    for (auto it = document.begin(); it != document.end(); ++it) {
        for (const GroupKey& k : kGroupKeys) {
            if (it.key() != k.key) continue;
            if (auto s = k.read(it.value(), g); !s) return Err{fmt::format("Group: malformed state ({}).", s.error())};
        }
    }
    return g;
}

// ============================================================================
// Layers

namespace {

Status layer_number(const Json& doc, const char* key, double& out) {
    const Json* v = member(doc, key);
    if (v == nullptr || !v->is_number()) return Err{fmt::format("Layer: '{}' missing/non-numeric", key)};
    out = v->get<double>();
    return ok_status();
}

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
    if (v != nullptr && v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        code = static_cast<std::int64_t>(v->get<std::uint64_t>());
    else if (v != nullptr && v->is_number_integer() && !v->is_number_unsigned())
        code = v->get<std::int64_t>();
    else
        return Err{fmt::format("Layer: '{}' missing/non-integer", key)};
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
    out["thickness"] = number(l.thickness);
    out["material_name"] = l.material_name;
    out["coherent"] = l.coherent;
    out["inhomogen"] = l.inhomogen;
    out["inh_delta"] = number(l.inh_delta);
    out["rough_type"] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.rough_type));
    out["roughness"] = number(l.roughness);
    out["interface"] = l.interface;
    out["interface_thickness"] = number(l.interface_thickness);
    out["optimize"] = l.optimize;
    out["needle"] = l.needle;
    out["layer_type"] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.layer_type));
    if (l.gradient) out["gradient"] = gradient_spec_to_state(*l.gradient);
    if (l.inh_mode.kind == InhMode::Kind::RateCapped) out["inh_mode"] = inh_mode_to_state(l.inh_mode);
    return out;
}

Result<Layer> layer_from_state(const Json& doc) {
    if (auto s = check_schema_version(doc, "Layer"); !s) return Err{s.error()};
    Layer l;
    const Json* name = member(doc, "material_name");
    if (name == nullptr || !name->is_string()) return Err{"Layer: 'material_name' missing/non-string"};
    l.material_name = name->get<std::string>();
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
    for (const Layer& l : s.layer_list) layers.push_back(layer_to_state(l));
    out["layers"] = std::move(layers);
    Json groups = Json::object();
    for (const auto& [key, cell] : s.group_dict) groups[key] = group_to_state(*cell.read());
    out["groups"] = std::move(groups);
    return out;
}

Result<Structure> structure_from_state(const Json& doc) {
    if (auto s = check_schema_version(doc, "Corlith_Structure"); !s) return Err{s.error()};
    const auto malformed = [](const std::string& inner) {
        return Err{fmt::format("Corlith_Structure: malformed layers ({})", inner)};
    };
    Structure out;
    if (const Json* layers = member(doc, "layers"); layers != nullptr) {
        if (!layers->is_array()) return malformed(invalid_type(*layers, "a sequence").message);
        out.layer_list.reserve(layers->size());
        for (const Json& element : *layers) {
            if (!element.is_object()) return malformed(invalid_type(element, "a map").message);
            auto l = layer_from_state(element);
            if (!l) return malformed(l.error());
            out.layer_list.push_back(std::move(*l));
        }
    }
    if (const Json* groups = member(doc, "groups"); groups != nullptr && groups->is_object()) {
        for (auto it = groups->begin(); it != groups->end(); ++it) {
            auto g = group_from_state(it.value());
            if (!g) return Err{g.error()};
            out.group_dict.emplace(it.key(), GroupCell(std::move(*g)));
        }
    }
    return out;
}

}  // namespace corlith
