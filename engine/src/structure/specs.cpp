/*
 * Reads material specs from JSON, checks them and evaluates them to n + ik on a list of
 * wavelengths. Evaluation picks the model by its name, collects the parameters that model needs
 * and calls its formula; a mixture or a roughness first evaluates its two nested specs by the same
 * route, one level deeper. Failures come back as texts in a Result, and outer levels may put
 * context around them. The depth check and the table check walk nested specs with a list of their
 * own instead of recursion, so a deep document cannot exhaust the call stack there.
 */
#include "structure/specs.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "materials/cody_lorentz.hpp"
#include "materials/table.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"

namespace corlith {
namespace {

// The position of a name is the numeric value of its MaterialModel: material_model_name indexes
// with the enum and parse_material_model casts the index back. The order must therefore follow the
// enum, and a new model needs its name at the matching place.
constexpr std::array<const char*, MATERIAL_MODEL_COUNT> MODEL_NAMES = {
    "Konstant",
    "Table",
    "Cauchy",
    "CauchyUrbach",
    "Sellmeier",
    "SellmeierUrbach",
    "Lorentz",
    "Drude",
    "DrudeLorentz",
    "CodyLorentz",
    "ForouhiBloomerSingle",
    "ForouhiBloomerMulti",
    "ForouhiBloomerMetal",
    "ForouhiBloomerMetal2021",
    "TaucLorentz",
    "UBF",
    "Bruggeman",
    "MaxwellGarnett",
    "Looyenga",
    "Lichtenecker",
    "MoriTanaka",
    "PowerLaw",
    "Roughness",
};

// The value under a key of a params object, or null when absent (or when the
// params are not an object at all).
const Json* find_param(const Json& params, std::string_view name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(std::string(name));
    // The pointer leads into params and lives only as long as that object is unchanged. A key that
    // holds a JSON null counts as present, so callers that treat null as absent test for it
    // themselves.
    return it == params.end() ? nullptr : &*it;
}

std::optional<double> number_param(const Json& params, std::string_view name) {
    const Json* v = find_param(params, name);
    // Absent, null, boolean and text all give the same empty answer; integers are converted to
    // double. A caller that must tell a missing key from a wrong type has to use find_param.
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// How the record reader names a JSON value it did not expect.
std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        // Unsigned and signed integers are separate JSON types. Reading an unsigned value above
        // the signed 64-bit range as signed would print a wrong number.
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: {
            std::string s = fmt_plain(v.get<double>());
            // Adds the fraction that the plain text may lack, so a float whose text is 3 is shown
            // as 3.0 and cannot be taken for an integer. NaN and the infinities stay as they are.
            if (std::isfinite(v.get<double>()) && s.find('.') == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        // dump puts the text in quotes and escapes it, so control characters cannot break the
        // message.
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// A spec read in place: the model text and the params object of a JSON value.
struct SpecRef {
    // Both pointers are borrowed: the JSON value or MaterialSpec they come from must outlive the
    // SpecRef. The readers below fill in both or return an error, so users dereference them
    // without a test.
    const std::string* model;
    const Json* params;
};

Result<SpecRef> spec_from_parts(const Json* model, const Json* params) {
    // Wrong types are reported before missing fields: an object with no model whose params is 3 is
    // refused for the integer, not for the missing model.
    if (model != nullptr && !model->is_string())
        return Err{"invalid type: " + unexpected(*model) + ", expected a string"};
    if (params != nullptr && !params->is_object())
        return Err{"invalid type: " + unexpected(*params) + ", expected a map"};
    if (model == nullptr) return Err{"missing field `model`"};
    if (params == nullptr) return Err{"missing field `params`"};
    return SpecRef{&model->get_ref<const std::string&>(), params};
}

Result<SpecRef> read_spec_ref(const Json& value) {
    // The object form looks up just these two keys and ignores others. The other accepted form is
    // a two-element array such as ["Konstant", {"n": 1.5}].
    if (value.is_object()) return spec_from_parts(find_param(value, "model"), find_param(value, "params"));
    if (value.is_array()) {
        const std::size_t n = value.size();
        // Elements are read in order, so a bad first element is reported before
        // a missing second one.
        const Json* model = n > 0 ? &value[0] : nullptr;
        const Json* params = n > 1 ? &value[1] : nullptr;
        if (model != nullptr && !model->is_string())
            return Err{"invalid type: " + unexpected(*model) + ", expected a string"};
        if (params != nullptr && !params->is_object())
            return Err{"invalid type: " + unexpected(*params) + ", expected a map"};
        // The length is judged after the types: [5] is refused as an integer where a string was
        // expected, while ["Cauchy"] is refused for length 1. Past both length checks the two
        // pointers are known to be set.
        if (n < 2)
            return Err{"invalid length " + std::to_string(n) +
                       ", expected struct MaterialSpec with 2 elements"};
        if (n > 2)
            return Err{"invalid length " + std::to_string(n) + ", expected fewer elements in array"};
        return SpecRef{&model->get_ref<const std::string&>(), params};
    }
    return Err{"invalid type: " + unexpected(value) + ", expected struct MaterialSpec"};
}

// The nested spec under key, read in place (no copy of a possibly deep tree).
Result<SpecRef> nested_spec_ref(const Json& params, std::string_view key) {
    const Json* v = find_param(params, key);
    // An explicit null is treated like a missing key, so both give the same message.
    if (v == nullptr || v->is_null())
        return Err{"Composite material missing '" + std::string(key) + "' spec"};
    auto spec = read_spec_ref(*v);
    // Puts the key around the inner reason, so a fault in a nested spec says which branch it came
    // from.
    if (!spec)
        return Err{"Composite material '" + std::string(key) + "' spec malformed (" + spec.error() + ")"};
    return spec;
}

// The nested specs that evaluation follows: host and inclusion of a mixture,
// bottom and top of a roughness.
std::array<const char*, 2> nested_keys(const std::string& model) {
    const auto m = parse_material_model(model);
    // An unknown model has no nested specs to follow; the walk ends there and evaluation reports
    // the name.
    if (!m) return {nullptr, nullptr};
    // The pairs stand in the order in which evaluation reads them. A new composite model must be
    // added here as well as in evaluate_at, or the two walks below will not descend into its
    // parts.
    switch (*m) {
        case MaterialModel::Bruggeman:
        case MaterialModel::MaxwellGarnett:
        case MaterialModel::Looyenga:
        case MaterialModel::Lichtenecker:
        case MaterialModel::MoriTanaka:
        case MaterialModel::PowerLaw: return {"host", "inclusion"};
        case MaterialModel::Roughness: return {"bottom", "top"};
        default: return {nullptr, nullptr};
    }
}

std::string nesting_error() {
    return "Composite material nested deeper than " + std::to_string(MAX_SPEC_NESTING) + " levels";
}

// Refuses, without recursion, a spec document that evaluation could not follow
// (specs nested deeper than MAX_SPEC_NESTING) or whose copy would recurse too
// deep (JSON nested deeper than MAX_SPEC_JSON_DEPTH). Both are checked before a
// reader copies the document: copying a JSON value recurses once per level.
std::optional<std::string> spec_depth_error(const Json& value) {
    std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the element on the next
        // line.
        const auto [v, depth] = todo.back();
        todo.pop_back();
        const auto spec = read_spec_ref(*v);
        if (!spec) continue;  // reported by whichever reader reaches it
        for (const char* key : nested_keys(*spec->model)) {
            const Json* child = key ? find_param(*spec->params, key) : nullptr;
            if (child == nullptr || child->is_null()) continue;
            // The outermost spec has depth 0, so MAX_SPEC_NESTING levels below it are accepted and
            // the next one is refused. evaluate_nested applies the same limit and must stay in
            // step.
            if (depth + 1 > MAX_SPEC_NESTING) return nesting_error();
            todo.emplace_back(child, depth + 1);
        }
    }
    // The second walk counts JSON levels, not specs, and the outermost value is level 1. It visits
    // every value, including keys that no model reads, because a copy would go through those too.
    todo.assign({{&value, 1}});
    while (!todo.empty()) {
        const auto [v, depth] = todo.back();
        todo.pop_back();
        // Numbers, strings and the like add no level, so only arrays and objects are measured.
        if (!v->is_structured()) continue;
        if (depth > MAX_SPEC_JSON_DEPTH)
            return "material spec nested deeper than " + std::to_string(MAX_SPEC_JSON_DEPTH) + " JSON levels";
        for (const Json& child : *v) todo.emplace_back(&child, depth + 1);
    }
    return std::nullopt;
}

std::string model_list() {
    std::string s = "[";
    for (std::size_t i = 0; i < MODEL_NAMES.size(); ++i) {
        if (i) s += ", ";
        s += '"';
        s += MODEL_NAMES[i];
        s += '"';
    }
    return s + "]";
}

// Declared ahead because evaluate_nested and evaluate_at call each other.
Result<NkArray> evaluate_at(SpecRef spec, std::span<const double> wl, std::size_t depth);

// Reads and evaluates the nested spec under key, one level deeper.
Result<NkArray> evaluate_nested(const Json& params, std::string_view key,
                                std::span<const double> wl, std::size_t depth) {
    auto nested = nested_spec_ref(params, key);
    if (!nested) return Err{nested.error()};
    // Bounds the recursion for specs that never went through spec_depth_error, such as a
    // MaterialSpec filled in directly.
    if (depth + 1 > MAX_SPEC_NESTING) return Err{nesting_error()};
    return evaluate_at(*nested, wl, depth + 1);
}

Result<NkArray> evaluate_mixture(MaterialModel m, const std::string& model, const Json& params,
                                 std::span<const double> wl, std::size_t depth) {
    // Host, inclusion and fraction are read in this order, and the first failure is the one
    // reported. Both parts are evaluated on the same wavelengths, so their values match point by
    // point.
    auto host = evaluate_nested(params, "host", wl, depth);
    if (!host) return Err{host.error()};
    auto incl = evaluate_nested(params, "inclusion", wl, depth);
    if (!incl) return Err{incl.error()};
    auto f = require_spec_param(model, params, "fraction");
    if (!f) return Err{f.error()};

    MixRule rule;
    switch (m) {
        case MaterialModel::Bruggeman: rule.kind = MixRule::Kind::Bruggeman; break;
        case MaterialModel::MaxwellGarnett: rule.kind = MixRule::Kind::MaxwellGarnett; break;
        case MaterialModel::Looyenga: rule.kind = MixRule::Kind::Looyenga; break;
        case MaterialModel::Lichtenecker: rule.kind = MixRule::Kind::Lichtenecker; break;
        case MaterialModel::MoriTanaka:
            rule.kind = MixRule::Kind::MoriTanaka;
            // An absent or non-numeric L falls back to one third, and alpha below to 0.5 in the
            // same way. Bruggeman's iteration limit and tolerance are not read from the params and
            // keep the defaults of MixRule.
            rule.l = spec_param_or(params, "L", 0.3333333333333333);
            break;
        case MaterialModel::PowerLaw:
            rule.kind = MixRule::Kind::PowerLaw;
            rule.alpha = spec_param_or(params, "alpha", 0.5);
            break;
        default: fault("evaluate_mixture: not a mixture model");
    }
    // The inclusion goes first and the host second, the reverse of the order of evaluation. Both
    // have the same type, so a swap would compile and give another material.
    const ComplexBuf eps = apply_mix_rule(rule, *incl, *host, *f);
    // The mixing rules answer in permittivity, while every evaluation must return n + ik, which is
    // also what an enclosing mixture expects of its parts.
    return eps_to_nk(eps);
}

// The wavelengths of a Table's n_data and k_data, where they are readable (a
// malformed pair is left to the evaluation's own refusal).
// A null among the wavelengths is what a NaN or an infinite wavelength becomes
// on its way into JSON (and what None becomes): a wavelength that is not a
// finite number, refused as such rather than as a malformed pair.
std::optional<std::string> table_params_wavelength_error(const Json& params) {
    for (const char* key : {"n_data", "k_data"}) {
        const Json* v = find_param(params, key);
        // Only the first half of a pair, the wavelengths, is examined here.
        if (v == nullptr || !v->is_array() || v->size() != 2 || !(*v)[0].is_array()) continue;
        const Json& list = (*v)[0];
        RealBuf wl;
        wl.reserve(list.size());
        bool readable = true;
        for (const Json& x : list) {
            // A null takes its place in wl as NaN, so positions in wl and in the JSON list agree:
            // [300, null, 500] becomes 300, NaN, 500, and an index found in one can be looked up
            // in the other.
            if (x.is_number()) wl.push_back(x.get<double>());
            else if (x.is_null()) wl.push_back(std::numeric_limits<double>::quiet_NaN());
            else readable = false;
        }
        if (!readable) continue;
        const std::string what = std::string("Table ") + key + " wavelengths";
        if (auto i = first_unordered_wavelength(wl)) {
            // Looks back at the JSON to tell a null from a number that is out of order, since wl
            // holds only doubles.
            if (list[*i].is_null())
                return what + " must be finite and ascending, but index " + std::to_string(*i) +
                       " is not a finite number (NaN, an infinity and None arrive as null)";
            return unordered_wavelength_text(what, wl, *i);
        }
    }
    return std::nullopt;
}

Result<NkArray> evaluate_table(const Json& params, StridedView<double> wl) {
    auto n_data = spec_table_pair("Table", params, "n_data");
    if (!n_data) return Err{n_data.error()};
    std::optional<std::pair<RealBuf, RealBuf>> k_data;
    // Absence is allowed, but a k_data that is present must be a well-formed pair; a JSON null
    // counts as present and is refused.
    if (find_param(params, "k_data") != nullptr) {
        auto k = spec_table_pair("Table", params, "k_data");
        if (!k) return Err{k.error()};
        k_data = std::move(*k);
    }
    for (const char* key : {"interpolation_type_n", "interpolation_type_k"}) {
        const Json* v = find_param(params, key);
        // Only a text other than "linear" is refused. An absent key or a value that is not a
        // string passes, and the table is interpolated linearly.
        if (v != nullptr && v->is_string() && v->get<std::string>() != "linear")
            return Err{std::string("Table ") + key + "=" + v->get<std::string>() +
                       " unsupported: native core is linear-only, resample the table offline"};
    }
    const auto& [grid, n_vals] = *n_data;
    // spec_table_pair accepts a single point, but interpolation needs an interval, so the n grid
    // is checked again here.
    if (grid.size() < 2)
        return Err{"table_nk needs at least 2 grid points, got " + std::to_string(grid.size())};
    if (auto why = table_params_wavelength_error(params)) return Err{std::move(*why)};
    const double n_factor = spec_param_or(params, "n_factor", 1.0);
    const double k_factor = spec_param_or(params, "k_factor", 1.0);
    // Stays empty when there is no k_data. Otherwise it holds a span over the wavelengths in
    // k_data, which must therefore stay alive until table_nk returns.
    std::optional<TableK> k;
    // k is interpolated on its own wavelengths, which need not be those of n.
    if (k_data) k = TableK{k_data->second, std::span<const double>(k_data->first)};
    return table_nk(wl, grid, n_vals, k, n_factor, k_factor);
}

// The Kramers-Kronig models' refusals name the model on this path (the Python
// functions raise them bare).
Result<NkArray> with_model_prefix(std::string_view model, Result<NkArray>&& r) {
    if (!r) return Err{std::string(model) + ": " + r.error()};
    // A success is moved through untouched, so the curve is not copied.
    return std::move(r);
}

Result<NkArray> evaluate_ubf(const Json& params, StridedView<double> wl) {
    const Json* osc = find_param(params, "osc");
    if (osc == nullptr || !osc->is_array())
        return Err{"UBF osc needs a list of oscillator dicts, got missing"};
    // An empty list is told apart from a missing one, so the message names the actual problem.
    if (osc->empty()) return Err{"UBF osc needs at least one oscillator"};
    OwnedMatrix m;
    m.rows = osc->size();
    m.cols = 6;
    m.data.reserve(m.rows * 6);
    // Gamma and gamma are two different parameters that differ only in case. The order of the keys
    // fixes the order of the columns passed to ubf_nk.
    static constexpr const char* keys[6] = {"Eg", "Ec", "Eu", "A", "Gamma", "gamma"};
    for (std::size_t i = 0; i < osc->size(); ++i) {
        const Json& o = (*osc)[i];
        double v[6];
        for (int j = 0; j < 6; ++j) {
            auto x = number_param(o, keys[j]);
            // A value that is not a number is also reported as missing, and so is the first key of
            // an entry that is not an object.
            if (!x)
                return Err{"UBF oscillator " + std::to_string(i) + " missing key '" + keys[j] + "'"};
            v[j] = *x;
        }
        // Must come before the reciprocal below, which would otherwise divide by zero. The third
        // column holds 1 / Eu, not Eu: 0.05 is stored as 20.
        if (v[2] <= 0.0) return Err{"UBF oscillator " + std::to_string(i) + ": Eu must be > 0"};
        m.data.insert(m.data.end(), {v[0], v[1], 1.0 / v[2], v[3], v[4], v[5]});
    }
    const double eps_inf = spec_param_or(params, "epsilon_inf", 1.0);
    return with_model_prefix("UBF", ubf_nk(wl, m.view(), eps_inf));
}

Result<NkArray> evaluate_at(SpecRef spec, std::span<const double> wavelengths, std::size_t depth) {
    // Comes before the model is looked up, so an empty list gives this message even for an unknown
    // model.
    if (wavelengths.empty()) return Err{"wavelength_nm must be a non-empty 1-D array"};
    const std::string& name = *spec.model;
    const auto model = parse_material_model(name);
    if (!model) return Err{"Unknown material model " + name + ". Available: " + model_list()};
    const Json& p = *spec.params;
    const StridedView<double> wl = contiguous_view(wavelengths);

    switch (*model) {
        case MaterialModel::Konstant: {
            auto n = require_spec_param(name, p, "n");
            if (!n) return Err{n.error()};
            // Only n is required; a k that is absent or not a number counts as 0.
            return konstant_nk(wl, *n, spec_param_or(p, "k", 0.0));
        }
        case MaterialModel::Table: return evaluate_table(p, wl);
        case MaterialModel::Cauchy: {
            auto v = require_spec_params(name, p, {"A", "B", "C"});
            if (!v) return Err{v.error()};
            return cauchy_nk(wl, (*v)[0], (*v)[1], (*v)[2]);
        }
        case MaterialModel::CauchyUrbach: {
            // The values come back in the order of this list, and the call below picks them by
            // position, so the list and the indices must change together.
            auto v = require_spec_params(name, p, {"A", "B", "C", "alpha0", "Eu", "lambda_g"});
            if (!v) return Err{v.error()};
            const auto& c = *v;
            return cauchy_urbach_nk(wl, c[0], c[1], c[2], c[3], c[4], c[5]);
        }
        case MaterialModel::Sellmeier:
        case MaterialModel::SellmeierUrbach: {
            // Both lists begin with the same six coefficients, so c[0] to c[5] mean the same for
            // either model. The Urbach form only appends three more.
            const bool urbach = *model == MaterialModel::SellmeierUrbach;
            auto v = urbach ? require_spec_params(name, p,
                                                  {"B1", "C1", "B2", "C2", "B3", "C3", "alpha0",
                                                   "Eu", "lambda_g"})
                            : require_spec_params(name, p, {"B1", "C1", "B2", "C2", "B3", "C3"});
            if (!v) return Err{v.error()};
            const auto& c = *v;
            NkArray nk = urbach ? sellmeier_urbach_nk(wl, c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                                                      c[7], c[8])
                                : sellmeier_nk(wl, c[0], c[1], c[2], c[3], c[4], c[5]);
            // Runs on the finished curve together with its coefficients; a reason returned here
            // replaces the curve, so the caller sees an error instead of the values.
            if (auto why = check_sellmeier(wl, nk, c[0], c[1], c[2], c[3], c[4], c[5]))
                return Err{std::move(*why)};
            return nk;
        }
        case MaterialModel::Lorentz: {
            // The last argument is the number of values each oscillator row must have. It has to
            // match the columns that the formula reads.
            auto osc = spec_oscillators(name, p, "osc", 3);
            if (!osc) return Err{osc.error()};
            return lorentz_nk(wl, osc->view(), spec_param_or(p, "epsilon_inf", 1.0));
        }
        case MaterialModel::Drude: {
            auto v = require_spec_params(name, p, {"omega_p", "gamma", "epsilon_inf"});
            if (!v) return Err{v.error()};
            return drude_nk(wl, (*v)[0], (*v)[1], (*v)[2]);
        }
        case MaterialModel::DrudeLorentz: {
            // Unlike the Drude case, nothing is required here: the second name is tried when the
            // first gives no number, and 0.0 is used when neither does.
            const double omega_p = spec_param_alias(p, "omega_p", "wp");
            const double gamma_d = spec_param_alias(p, "gamma_drude", "gamma");
            auto osc = spec_oscillators(name, p, "osc", 3);
            if (!osc) return Err{osc.error()};
            return drude_lorentz_nk(wl, omega_p, gamma_d, spec_param_or(p, "epsilon_inf", 1.0),
                                    osc->view());
        }
        case MaterialModel::CodyLorentz: {
            // Eg, Et and Eu are given once for the whole material, while the osc rows carry four
            // values for each oscillator.
            auto v = require_spec_params(name, p, {"Eg", "Et", "Eu"});
            if (!v) return Err{v.error()};
            auto osc = spec_oscillators(name, p, "osc", 4);
            if (!osc) return Err{osc.error()};
            return with_model_prefix(name, cody_lorentz_nk(wl, (*v)[0], (*v)[1], (*v)[2], osc->view(),
                                                           spec_param_or(p, "epsilon_inf", 1.0)));
        }
        case MaterialModel::ForouhiBloomerSingle:
        // Both names take the same path, and the number of rows in ib is not tied to the name:
        // either may hold one row or several.
        case MaterialModel::ForouhiBloomerMulti: {
            auto ib = spec_oscillators(name, p, "ib", 4);
            if (!ib) return Err{ib.error()};
            return fb_interband_nk(wl, spec_param_or(p, "n_inf", 1.0), ib->view());
        }
        case MaterialModel::ForouhiBloomerMetal:
        case MaterialModel::ForouhiBloomerMetal2021: {
            auto ib = spec_oscillators(name, p, "ib", 4);
            if (!ib) return Err{ib.error()};
            // Read after ib, so when both are bad the message is about ib.
            auto fe = read_fb_free_electron(p);
            if (!fe) return Err{fe.error()};
            return fb_metal_nk(wl, spec_param_or(p, "n_inf", 1.0), *fe, ib->view());
        }
        case MaterialModel::TaucLorentz: {
            auto eg = require_spec_param(name, p, "Eg");
            if (!eg) return Err{eg.error()};
            auto osc = spec_oscillators(name, p, "osc", 3);
            if (!osc) return Err{osc.error()};
            return with_model_prefix(
                name, tauc_lorentz_nk(wl, *eg, osc->view(), spec_param_or(p, "epsilon_inf", 1.0)));
        }
        case MaterialModel::UBF: return evaluate_ubf(p, wl);
        case MaterialModel::Bruggeman:
        case MaterialModel::MaxwellGarnett:
        case MaterialModel::Looyenga:
        case MaterialModel::Lichtenecker:
        case MaterialModel::MoriTanaka:
        // The depth is passed on unchanged because evaluate_nested adds the level. It gets the
        // plain span rather than the view, since each nested evaluation builds its own view.
        case MaterialModel::PowerLaw: return evaluate_mixture(*model, name, p, wavelengths, depth);
        case MaterialModel::Roughness: {
            auto bottom = evaluate_nested(p, "bottom", wavelengths, depth);
            if (!bottom) return Err{bottom.error()};
            auto top = evaluate_nested(p, "top", wavelengths, depth);
            if (!top) return Err{top.error()};
            // A roughness is a Looyenga mixture in equal parts, with the bottom in the inclusion's
            // place and the top in the host's.
            return eps_to_nk(ema_looyenga(*bottom, *top, 0.5));
        }
    }
    fault("evaluate_material_spec: unhandled model");
}

void fail_check(std::string& out, std::string_view model, std::string_view name, const char* what) {
    // Writes the text into the caller's string, which leaves the return value of the checks free
    // for a plain yes or no. A sample text is Cauchy: 'A' must be a number.
    out = std::string(model) + ": '" + std::string(name) + "' must be " + what;
}

// "number": present and numeric.
bool check_number(std::string& err, std::string_view model, const Json& params,
                  std::string_view name) {
    if (number_param(params, name)) return true;
    fail_check(err, model, name, "a number.");
    return false;
}

bool check_positive(std::string& err, std::string_view model, const Json& params,
                    std::string_view name) {
    auto v = number_param(params, name);
    if (!v) {
        fail_check(err, model, name, "a number.");
        return false;
    }
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative values.
    if (!(*v > 0.0)) {
        fail_check(err, model, name, "> 0.");
        return false;
    }
    return true;
}

// Optional: absent or non-numeric means the (non-negative) default applies.
bool check_non_negative(std::string& err, std::string_view model, const Json& params,
                        std::string_view name) {
    auto v = number_param(params, name);
    if (v && *v < 0.0) {
        fail_check(err, model, name, ">= 0.");
        return false;
    }
    return true;
}

}  // namespace

// There is no range check: m must be one of the enumerators, as a value cast from elsewhere could
// index past the array.
const char* material_model_name(MaterialModel m) { return MODEL_NAMES[static_cast<std::size_t>(m)]; }

// The match is exact and case-sensitive, so "cauchy" gives nothing.
std::optional<MaterialModel> parse_material_model(std::string_view name) {
    for (std::size_t i = 0; i < MODEL_NAMES.size(); ++i)
        if (name == MODEL_NAMES[i]) return static_cast<MaterialModel>(i);
    return std::nullopt;
}

Result<MaterialSpec> material_spec_from_json(const Json& value) {
    auto ref = read_spec_ref(value);
    if (!ref) return Err{ref.error()};
    // Must stay ahead of the return below, which copies the params; that copy recurses once per
    // JSON level.
    if (auto why = spec_depth_error(value)) return Err{std::move(*why)};
    return MaterialSpec{*ref->model, *ref->params};
}

Json material_spec_to_json(const MaterialSpec& spec) {
    // Writes the object form, even for a spec that was read from the array form.
    Json j = Json::object();
    j["model"] = spec.model;
    j["params"] = spec.params;
    return j;
}

Result<std::vector<double>> require_spec_params(std::string_view model, const Json& params,
                                                std::initializer_list<std::string_view> names) {
    std::vector<double> out;
    out.reserve(names.size());
    std::string missing;
    for (std::string_view name : names) {
        const Json* v = find_param(params, name);
        // Missing names are collected so that one message lists them all: with only A given out of
        // A, B and C, Cauchy reports [B, C]. A value of the wrong type ends the loop at once, even
        // if names were already found missing.
        if (v == nullptr) {
            if (!missing.empty()) missing += ", ";
            missing += name;
            continue;
        }
        if (!v->is_number())
            return Err{std::string(model) + " param '" + std::string(name) + "' must be numeric"};
        out.push_back(v->get<double>());
    }
    if (!missing.empty()) return Err{std::string(model) + " missing params: [" + missing + "]"};
    // Reached only when every name gave a number, so the values line up with names without gaps.
    return out;
}

Result<double> require_spec_param(std::string_view model, const Json& params,
                                  std::string_view name) {
    auto v = require_spec_params(model, params, {name});
    if (!v) return Err{v.error()};
    return (*v)[0];
}

double spec_param_or(const Json& params, std::string_view name, double dflt) {
    // A value of the wrong type gives the default just as an absent one does, without an error.
    return number_param(params, name).value_or(dflt);
}

double spec_param_alias(const Json& params, std::string_view name, std::string_view alternative) {
    // The first name wins when both hold numbers. If it is present but not numeric, the
    // alternative is still tried.
    if (auto v = number_param(params, name)) return *v;
    return number_param(params, alternative).value_or(0.0);
}

std::optional<RealBuf> json_number_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    RealBuf out;
    out.reserve(value.size());
    for (const Json& x : value) {
        // All or nothing: one element that is not a number, null included, rejects the whole list.
        // An empty array is a valid, empty list.
        if (!x.is_number()) return std::nullopt;
        out.push_back(x.get<double>());
    }
    return out;
}

Result<OwnedMatrix> spec_oscillators(std::string_view model, const Json& params,
                                     std::string_view key, std::size_t width) {
    const std::string label = std::string(model) + " " + std::string(key);
    const Json* v = find_param(params, key);
    if (v == nullptr || !v->is_array())
        return Err{label + " needs an (N, " + std::to_string(width) + ") array, got missing"};
    if (v->empty()) return Err{label + " needs at least one oscillator"};
    OwnedMatrix m;
    m.rows = v->size();
    m.cols = width;
    m.data.reserve(m.rows * width);
    for (const Json& row : *v) {
        auto nums = json_number_list(row);
        // A row that is not a list of numbers counts as width 0, so ["a", 2, 3] is reported as a
        // row of width 0. Since callers ask for 3 or 4, nums is known to be set once the width
        // matches.
        const std::size_t w = nums ? nums->size() : 0;
        if (w != width)
            return Err{label + " needs an (N, " + std::to_string(width) + ") array, got a row of width " +
                       std::to_string(w)};
        // Rows are laid end to end: [[1, 2, 3], [4, 5, 6]] with width 3 becomes 2 rows, 3 columns
        // and the data 1 to 6.
        m.data.insert(m.data.end(), nums->begin(), nums->end());
    }
    return m;
}

Result<std::pair<RealBuf, RealBuf>> spec_table_pair(std::string_view model, const Json& params,
                                                    std::string_view key) {
    const Json* v = find_param(params, key);
    if (v != nullptr && v->is_array() && v->size() == 2) {
        auto wl = json_number_list((*v)[0]);
        auto vals = json_number_list((*v)[1]);
        // Both lists must be numeric, equally long and not empty; any other shape gets the one
        // message below. The order of the wavelengths is not looked at here.
        if (wl && vals && !wl->empty() && wl->size() == vals->size())
            return std::make_pair(std::move(*wl), std::move(*vals));
    }
    return Err{std::string(model) + " " + std::string(key) + " needs a (wavelengths, values) pair"};
}

Result<MaterialSpec> nested_material_spec(const Json& params, std::string_view key) {
    auto ref = nested_spec_ref(params, key);
    if (!ref) return Err{ref.error()};
    // The lookup cannot give null at this point because nested_spec_ref has already found the key.
    // Depth is counted afresh from the nested spec, and the check precedes the copy below.
    if (auto why = spec_depth_error(*find_param(params, key))) return Err{std::move(*why)};
    return MaterialSpec{*ref->model, *ref->params};
}

Result<std::vector<double>> read_fb_free_electron(const Json& params) {
    // Three separate keys take precedence over the fe list. Only their presence is tested, so a
    // non-numeric A_fe ends in an error and does not fall back to fe; with just two of them
    // present, fe is tried.
    if (find_param(params, "A_fe") && find_param(params, "B_fe") && find_param(params, "C_fe"))
        return require_spec_params("ForouhiBloomerMetal", params, {"A_fe", "B_fe", "C_fe"});
    if (const Json* fe = find_param(params, "fe")) {
        auto nums = json_number_list(*fe);
        if (nums && nums->size() == 3) return std::vector<double>(nums->begin(), nums->end());
    }
    return Err{"ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)"};
}

Result<NkArray> evaluate_material_spec(const MaterialSpec& spec, std::span<const double> wavelengths) {
    // Borrows the members of spec without a copy, and starts counting at depth 0.
    return evaluate_at(SpecRef{&spec.model, &spec.params}, wavelengths, 0);
}

std::optional<std::string> table_wavelength_error(const MaterialSpec& spec) {
    std::vector<std::pair<SpecRef, std::size_t>> todo{{SpecRef{&spec.model, &spec.params}, 0}};
    while (!todo.empty()) {
        const auto [ref, depth] = todo.back();
        todo.pop_back();
        // A spec is tested before the ones nested in it, and the first bad table ends the search.
        if (*ref.model == "Table")
            if (auto why = table_params_wavelength_error(*ref.params)) return why;
        // Deeper nesting is refused by the evaluation itself.
        if (depth == MAX_SPEC_NESTING) continue;
        const auto keys = nested_keys(*ref.model);
        // The list is worked from its end, so the keys are pushed in reverse: host is then
        // examined before inclusion and bottom before top, as in evaluation.
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            const Json* child = *key ? find_param(*ref.params, *key) : nullptr;
            if (child == nullptr) continue;
            // A malformed nested spec is skipped, so a result without an error says nothing about
            // the shape of the document.
            if (auto nested = read_spec_ref(*child)) todo.emplace_back(*nested, depth + 1);
        }
    }
    return std::nullopt;
}

const char* mix_rule_name(MixRule::Kind kind) {
    switch (kind) {
        case MixRule::Kind::Bruggeman: return "Bruggeman";
        case MixRule::Kind::MaxwellGarnett: return "MaxwellGarnett";
        case MixRule::Kind::Looyenga: return "Looyenga";
        case MixRule::Kind::Lichtenecker: return "Lichtenecker";
        case MixRule::Kind::MoriTanaka: return "MoriTanaka";
        case MixRule::Kind::PowerLaw: return "PowerLaw";
    }
    fault("mix_rule_name: bad tag");
}

// Each rule reads only its own fields: the iteration limits for Bruggeman, l for MoriTanaka and
// alpha for PowerLaw. The remaining fields have no effect on the result.
ComplexBuf apply_mix_rule(const MixRule& rule, CplxSpan n_i, CplxSpan n_h, double f) {
    switch (rule.kind) {
        case MixRule::Kind::Bruggeman: return ema_bruggeman(n_i, n_h, f, rule.max_iter, rule.tol);
        case MixRule::Kind::MaxwellGarnett: return ema_maxwell_garnett(n_i, n_h, f);
        case MixRule::Kind::Looyenga: return ema_looyenga(n_i, n_h, f);
        case MixRule::Kind::Lichtenecker: return ema_lichtenecker(n_i, n_h, f);
        case MixRule::Kind::MoriTanaka: return ema_mori_tanaka(n_i, n_h, f, rule.l);
        case MixRule::Kind::PowerLaw: return ema_power_law(n_i, n_h, f, rule.alpha);
    }
    fault("apply_mix_rule: bad tag");
}

std::optional<std::string> validate_material_definition(std::string_view model, const Json& params,
                                                        bool has_n_data) {
    std::string err;
    // Applies one check to several names and stops at the first that fails, so err holds the text
    // of that failure alone.
    auto all = [&](auto check, std::initializer_list<std::string_view> names) {
        for (auto n : names)
            if (!check(err, model, params, n)) return false;
        return true;
    };
    bool ok = true;
    if (model == "Cauchy") {
        ok = all(check_number, {"A", "B", "C"});
    } else if (model == "Konstant") {
        // k may be absent, since a non-negative check accepts a missing value, while n must be
        // given and be above zero.
        ok = all(check_positive, {"n"}) && all(check_non_negative, {"k"});
    } else if (model == "Sellmeier") {
        // B3 and C3 may be zero or absent here, unlike the four coefficients before them.
        ok = all(check_positive, {"B1", "C1", "B2", "C2"}) && all(check_non_negative, {"B3", "C3"});
    } else if (model == "CauchyUrbach") {
        ok = all(check_number, {"A", "B", "C"}) && all(check_positive, {"alpha0", "Eu", "lambda_g"});
    } else if (model == "TableMaterial") {
        // Only the flag is consulted: the table's own data is not inspected here, just the two
        // optional factors.
        if (!has_n_data) return std::string("TableMaterial requires n_data");
        ok = all(check_non_negative, {"n_factor", "k_factor"});
    } else if (model == "SellmeierUrbach") {
        ok = all(check_positive, {"B1", "C1", "B2", "C2"}) && all(check_non_negative, {"B3", "C3"}) &&
             all(check_positive, {"alpha0", "Eu", "lambda_g"});
    } else {
        // The accepted names are those compared above, not the list in MODEL_NAMES: "Lorentz" is
        // unknown here although evaluate_at handles it.
        return "Unknown model: " + std::string(model);
    }
    if (ok) return std::nullopt;
    return err;
}

}  // namespace corlith
