// Submodule _structure: the Python face of the stack model. Layer and Group
// objects with checked properties, their state dictionaries and the group
// error laws with their seeded draws.
#include "shell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/rng.hpp"
#include "config/record_io.hpp"
#include "structure/expansion.hpp"
#include "structure/group.hpp"
#include "structure/state.hpp"
#include "structure/structure.hpp"
#include "structure/validation.hpp"

#include "structure_py.hpp"

namespace corlith::py {

// ---------------------------------------------------------------------------
// Item lookups that treat a failure as "absent"
// ---------------------------------------------------------------------------

Ref optional_item(PyObject* mapping, const char* key) {
    // PyObject_GetItem takes any subscriptable object, not just a dict, and an object without item
    // access raises TypeError, which also counts as "absent". Callers can therefore pass an
    // unchecked params value: with {'RateCapped': None} each lookup comes back empty and the
    // complaint is about the missing 'rate'.
    Ref k = to_py(std::string_view(key));
    PyObject* v = PyObject_GetItem(mapping, k.get());
    if (v) return Ref::steal(v);
    // Only ordinary failures mean "absent": an interrupt, an exit request or
    // the extension's fault must reach the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError::fetch();
    // The error indicator has to be cleared before an empty Ref goes back, or the stale exception
    // would surface at some later, unrelated Python call.
    PyErr_Clear();
    return {};
}

// Missing and None both give nullopt, so a caller's default applies to either. A value that is
// present but does not convert is not treated as absent: the error from as_f64 passes through.
std::optional<double> optional_float_item(PyObject* mapping, const char* key) {
    Ref v = optional_item(mapping, key);
    if (!v || v.get() == Py_None) return std::nullopt;
    return as_f64(v.get());
}

namespace {

// The single (key, value) entry of a one-key dict.
std::pair<Ref, Ref> only_entry(PyObject* dict) {
    // The dict must hold exactly one entry, which callers establish by testing its size first. On
    // an empty dict PyDict_Next would leave k and v null. It also hands out borrowed references,
    // hence Ref::borrow rather than Ref::steal.
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    PyDict_Next(dict, &pos, &k, &v);
    return {Ref::borrow(k), Ref::borrow(v)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Gradient modes and mixing rules from Python values
// ---------------------------------------------------------------------------

GradientMode parse_gradient_mode(PyObject* obj) {
    // The type and size tests come before only_entry because that helper relies on them. The
    // params value is not tested here; it only goes through optional_float_item, which reads a
    // non-mapping as having no items.
    if (!PyDict_Check(obj))
        value_error("gradient mode must be a one-key {mode: params} map ('FixedSpan' or 'RateCapped')");
    const Py_ssize_t n = PyDict_Size(obj);
    if (n == 0) value_error("empty gradient mode map");
    if (n > 1) value_error("gradient mode map must have exactly one key (the mode name)");
    auto [key, params] = only_entry(obj);
    const std::string mode = as_str(key.get());
    // Turns both a missing and a None parameter into a ValueError that names the mode. The lambda
    // uses mode and params by reference, so it must stay within their scope.
    auto required = [&](const char* p) {
        std::optional<double> v = optional_float_item(params.get(), p);
        if (!v) value_error(fmt::format("gradient mode '{}' requires '{}'.", mode, p));
        return *v;
    };
    GradientMode m;
    // Only 'rate' is mandatory in this mode. {'RateCapped': {'rate': 0.2}} gives f_start 0,
    // ref_thickness 100, f_min 0 and f_max 1. Infinite or NaN values still pass here;
    // parse_layer_gradient refuses them afterwards.
    if (mode == "RateCapped") {
        m.kind = GradientMode::Kind::RateCapped;
        m.f_start = optional_float_item(params.get(), "f_start").value_or(0.0);
        m.rate = required("rate");
        m.ref_thickness = optional_float_item(params.get(), "ref_thickness").value_or(100.0);
        m.f_min = optional_float_item(params.get(), "f_min").value_or(0.0);
        m.f_max = optional_float_item(params.get(), "f_max").value_or(1.0);
    } else if (mode == "FixedSpan") {
        m.kind = GradientMode::Kind::FixedSpan;
        m.f_start = required("f_start");
        m.f_end = required("f_end");
    } else {
        value_error(fmt::format("unknown gradient mode '{}' (one of FixedSpan, RateCapped)", mode));
    }
    return m;
}

namespace {

// This text is passed through fmt::runtime, so its placeholders are checked only when the error is
// raised. It must keep exactly one {} for the rejected name, and its list of names has to follow
// the table in rule_kind.
constexpr const char* kUnknownRule =
    "unknown mixing rule '{}' (one of Bruggeman, MaxwellGarnett, Looyenga, Lichtenecker, MoriTanaka, PowerLaw)";

// Names are matched exactly, including case: 'bruggeman' is refused while 'Bruggeman' is found.
// There is no fallback rule, so a caller that gets a result has a listed kind.
MixRule::Kind rule_kind(const std::string& name) {
    static const std::pair<const char*, MixRule::Kind> kRules[] = {
        {"Bruggeman", MixRule::Kind::Bruggeman},       {"MaxwellGarnett", MixRule::Kind::MaxwellGarnett},
        {"Looyenga", MixRule::Kind::Looyenga},         {"Lichtenecker", MixRule::Kind::Lichtenecker},
        {"MoriTanaka", MixRule::Kind::MoriTanaka},     {"PowerLaw", MixRule::Kind::PowerLaw},
    };
    for (const auto& [n, k] : kRules)
        if (name == n) return k;
    value_error(fmt::format(fmt::runtime(kUnknownRule), name));
}

// Saturating conversion from double to a 64-bit count. Casting a double outside the target range
// is undefined behaviour, so both ends are handled before the cast: NaN, zero and negatives fail x
// > 0 and give 0, and 2^64 or more gives the largest count. In between the fraction is dropped, so
// 100.7 becomes 100 and 0.5 becomes 0.
std::uint64_t truncate_count(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// A parameter the state writer could not write back (null) is refused here.
double finite_param(double v, const char* field) {
    // The value is returned unchanged so that the check can wrap an assignment, as in
    // mix_rule_from_python, or stand alone as a statement, as in parse_layer_gradient.
    if (!std::isfinite(v)) value_error(fmt::format("gradient: '{}' must be finite, got {}", field, fmt_plain(v)));
    return v;
}

}  // namespace

MixRule mix_rule_from_python(PyObject* value) {
    MixRule rule;
    // A bare name returns at once with the parameters a new MixRule starts with. The defaults
    // given to take further down apply only to the map form.
    if (PyUnicode_Check(value)) {
        rule.kind = rule_kind(as_str(value));
        return rule;
    }
    if (!PyDict_Check(value))
        value_error("ema must be a mixing-rule name (e.g. 'Bruggeman') or a one-key {name: params} map");
    const Py_ssize_t n = PyDict_Size(value);
    if (n == 0) value_error("empty ema map");
    if (n > 1) value_error("ema map must have exactly one key (the rule name)");
    auto [key, params] = only_entry(value);
    const std::string name = as_str(key.get());
    rule.kind = rule_kind(name);
    // All parameters are first gathered here as doubles, then each rule takes out the ones it
    // knows; what remains is unknown and raises. With {'Bruggeman': {'tol': 1e-6, 'alpha': 1}} the
    // rule takes tol, uses 100 for max_iter, and 'alpha' is left over and reported. A value that
    // is not a number fails during gathering, before its name is judged.
    std::map<std::string, double> left;
    // None in place of the parameter map means no parameters, the same as an empty dict. Anything
    // else that is not a dict is a type error.
    if (params.get() != Py_None) {
        if (!PyDict_Check(params.get())) throw type_mismatch(params.get(), "PyDict");
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(params.get(), &pos, &k, &v)) left[as_str(k)] = as_f64(v);
    }
    // Removing the entry as it is read is what makes the leftover test work. A rule that reads a
    // parameter without take would see it reported as unknown.
    auto take = [&](const char* k, double def) {
        auto it = left.find(k);
        if (it == left.end()) return def;
        double v = it->second;
        left.erase(it);
        return v;
    };
    switch (rule.kind) {
        case MixRule::Kind::Bruggeman:
            // max_iter needs no finiteness test, since truncate_count maps NaN to 0 and infinity
            // to the largest count. The other parameters stay doubles and must be finite.
            rule.max_iter = truncate_count(take("max_iter", 100.0));
            rule.tol = finite_param(take("tol", 1e-9), "tol");
            break;
        case MixRule::Kind::MoriTanaka: rule.l = finite_param(take("l", 1.0 / 3.0), "l"); break;
        case MixRule::Kind::PowerLaw: rule.alpha = finite_param(take("alpha", 0.5), "alpha"); break;
        // The remaining rules take no parameters, so any entry given for them stays in left and is
        // refused below.
        default: break;
    }
    // The std::map keeps its keys sorted, so the message lists the names in the same order
    // whatever the order in the Python dict.
    if (!left.empty()) {
        std::string list = "{";
        bool first = true;
        for (const auto& [k, v] : left) {
            if (!first) list += ", ";
            first = false;
            list += quote_text(k) + ": " + fmt_plain_point(v);
        }
        list += "}";
        value_error(fmt::format("unknown ema parameters {} for '{}'", list, name));
    }
    return rule;
}

// None means no gradient. Every PyError raised inside, including those from the mixing rule and
// mode parsers, is caught at the end and tied to the argument called param, so the constructor
// reports "gradient" and the attribute setter "v".
std::optional<GradientSpec> parse_layer_gradient(PyObject* value, const char* param) {
    try {
        if (value == Py_None) return std::nullopt;
        if (!PyDict_Check(value)) value_error("gradient must be a dict {material_a, material_b, ema, mode, sublayers?}");
        auto required = [&](const char* key) {
            Ref v = dict_get_by_text(value, key);
            if (!v || v.get() == Py_None) value_error(fmt::format("gradient requires '{}'.", key));
            return v;
        };
        GradientSpec g;
        g.material_a = as_str(required("material_a").get());
        g.material_b = as_str(required("material_b").get());
        g.ema = mix_rule_from_python(required("ema").get());
        g.mode = parse_gradient_mode(required("mode").get());
        // Missing and None leave the sublayer count as GradientSpec sets it. The range test comes
        // before the narrowing cast because 4294967296 would otherwise wrap silently to 0.
        Ref sub = dict_get_by_text(value, "sublayers");
        if (sub && sub.get() != Py_None) {
            const std::uint64_t c = as_u64(sub.get());
            if (c > std::numeric_limits<std::uint32_t>::max())
                throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
            g.sublayers = static_cast<std::uint32_t>(c);
        }
        // Only the fields that belong to the chosen mode are tested. The others were never read
        // from the input, so an error about them would name a key the user did not give.
        const GradientMode& m = g.mode;
        finite_param(m.f_start, "f_start");
        if (m.kind == GradientMode::Kind::FixedSpan) {
            finite_param(m.f_end, "f_end");
        } else {
            finite_param(m.rate, "rate");
            finite_param(m.ref_thickness, "ref_thickness");
            finite_param(m.f_min, "f_min");
            finite_param(m.f_max, "f_max");
        }
        return g;
    } catch (PyError& e) {
        throw argument_error(param, std::move(e));
    }
}

namespace {

// Doubled braces are fmt escapes: the first {} takes the rejected name, and the rest prints as
// {'RateCapped': {...}}.
constexpr const char* kUnknownInhMode = "unknown inh_mode '{}' (one of 'fixed', {{'RateCapped': {{...}}}})";

// A null pointer is allowed and stands for an argument that was not passed, which is why layer_new
// can hand over a[12] without asking whether it is there. Null, None and 'fixed' all return a
// default InhMode; only a one-key map selects RateCapped.
InhMode parse_inh_mode(PyObject* value) {
    try {
        InhMode m;
        if (value == nullptr || value == Py_None) return m;
        if (PyUnicode_Check(value)) {
            std::string s = as_str(value);
            if (s == "fixed") return m;
            value_error(fmt::format(kUnknownInhMode, s));
        }
        if (!PyDict_Check(value)) value_error("inh_mode must be 'fixed' or a one-key {'RateCapped': params} map");
        const Py_ssize_t n = PyDict_Size(value);
        if (n == 0) value_error("empty inh_mode map");
        if (n > 1) value_error("inh_mode map must have exactly one key (the mode name)");
        auto [key, params] = only_entry(value);
        const std::string name = as_str(key.get());
        if (name != "RateCapped") value_error(fmt::format(kUnknownInhMode, name));
        m.kind = InhMode::Kind::RateCapped;
        // All three values are converted before 'rate' is required, so an unconvertible 'cap' is
        // reported ahead of a missing 'rate'. {'RateCapped': {'rate': 0.1}} ends up with
        // ref_thickness 100 and cap 0.3.
        std::optional<double> rate = optional_float_item(params.get(), "rate");
        std::optional<double> ref = optional_float_item(params.get(), "ref_thickness");
        std::optional<double> cap = optional_float_item(params.get(), "cap");
        if (!rate) value_error("inh_mode 'RateCapped' requires 'rate'.");
        m.rate = *rate;
        m.ref_thickness = ref.value_or(100.0);
        m.cap = cap.value_or(0.3);
        // Written back as null, such a mode could not be read again.
        for (auto [v, f] : {std::pair{m.rate, "rate"}, {m.ref_thickness, "ref_thickness"}, {m.cap, "cap"}})
            if (!std::isfinite(v)) value_error(fmt::format("inh_mode: '{}' must be finite, got {}", f, fmt_plain(v)));
        return m;
    } catch (PyError& e) {
        throw argument_error("inh_mode", std::move(e));
    }
}

}  // namespace


// A settings-store dict as a sorted JSON object map (keys must be str).
std::map<std::string, Json> props_to_json_map(PyObject* props) {
    std::map<std::string, Json> out;
    const Py_ssize_t size = PyDict_Size(props);
    Py_ssize_t pos = 0, seen = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    // PyDict_Next requires that the dict keep its keys during the walk, yet the key and value
    // conversions run between steps. The size comparison catches growth and shrinkage. The seen
    // counter catches a swap of keys at constant size, which could otherwise keep the loop going
    // past the original number of entries.
    while (PyDict_Next(props, &pos, &k, &v)) {
        if (PyDict_Size(props) != size) fault("dictionary changed size during iteration");
        if (++seen > size) fault("dictionary keys changed during iteration");
        // PyDict_Next lends its references. Holding key and value in Ref objects keeps them alive
        // through the conversions even if the dict drops them meanwhile.
        Ref key = Ref::borrow(k);
        Ref val = Ref::borrow(v);
        std::string name = as_str(key.get());
        out.insert_or_assign(std::move(name), python_to_json(val.get()));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The layer check
// ---------------------------------------------------------------------------

void lint_layer_or_raise(const Layer& layer) {
    // Splits the issues by severity. Errors are joined with spaces into one ValueError, so the
    // user sees all of them at once, and in that case no warning is issued. Warnings go out only
    // for a layer that is otherwise accepted.
    std::vector<ValidationIssue> issues = validate_layer(layer, "Layer");
    std::string errors;
    // These pointers refer to messages inside issues, which must therefore stay alive and
    // unmodified until the last warning has been sent.
    std::vector<const std::string*> warnings;
    for (const ValidationIssue& i : issues) {
        if (i.warning) {
            warnings.push_back(&i.message);
        } else {
            if (!errors.empty()) errors += ' ';
            errors += i.message;
        }
    }
    if (!errors.empty()) value_error(std::move(errors));
    if (warnings.empty()) return;
    Ref mod = check(PyImport_ImportModule("warnings"));
    for (const std::string* w : warnings) {
        Ref kwargs = new_dict();
        dict_set(kwargs.get(), "stacklevel", to_py(std::uint64_t{3}));
        call_warn(mod.get(), *w, kwargs.get());
    }
}

RoughnessType rough_type_or_raise(std::int32_t code) { return value_or_raise(roughness_type_from_int(code)); }
LayerType layer_type_or_raise(std::int32_t code) { return value_or_raise(layer_type_from_int(code)); }

// ---------------------------------------------------------------------------
// Layer
// ---------------------------------------------------------------------------

namespace {

// The position of each name is the index layer_new reads: 0 is thickness, 12 is inh_mode, 13 is
// gradient. Inserting or moving a name means renumbering those reads and updating the signature
// text in layer_class.
constexpr ArgSpec kLayerNew =
    arg_spec("Layer", "__new__", 0, "thickness", "material_name", "coherent", "roughness", "rough_type", "inhomogen",
             "inh_delta", "interface", "interface_thickness", "optimize", "needle", "layer_type", "inh_mode",
             "gradient");

Ref layer_new(PyTypeObject* type, Args& a) {
    Layer l;
    l.thickness = to_f64_or(a, 0, 1.0);
    l.material_name = to_str_or(a, 1, "");
    l.coherent = to_bool_or(a, 2, true);
    l.roughness = to_f64_or(a, 3, 0.0);
    const std::int32_t rough = to_i32_or(a, 4, 0);
    l.inhomogen = to_bool_or(a, 5, false);
    l.inh_delta = to_f64_or(a, 6, 0.1);
    l.interface = to_bool_or(a, 7, false);
    l.interface_thickness = to_f64_or(a, 8, 0.0);
    l.optimize = to_bool_or(a, 9, true);
    l.needle = to_bool_or(a, 10, true);
    const std::int32_t lt = to_i32_or(a, 11, 1);
    l.inh_mode = parse_inh_mode(a[12]);
    if (a.has(13)) l.gradient = parse_layer_gradient(a[13], "gradient");
    // The two codes are turned into enum values only after all arguments have been converted, so a
    // malformed gradient is reported before an unknown rough_type. Both must be set before the
    // layer check, which looks at the complete layer.
    l.rough_type = rough_type_or_raise(rough);
    l.layer_type = layer_type_or_raise(lt);
    lint_layer_or_raise(l);
    // Reached only when the check raised nothing, so a refused layer never becomes a Python
    // object. The requested type is passed on to make, as __new__ is given the class to
    // instantiate.
    return layer_class().make(std::move(l), type);
}

// Getters and setters of the plain fields.
template <auto Field>
Ref layer_get_f64(PyObject* self) { return to_py(layer_class().shared(self).operator->()->*Field); }
template <auto Field>
Ref layer_get_bool(PyObject* self) { return to_py(static_cast<bool>(layer_class().shared(self).operator->()->*Field)); }

// A checked write: the copy with the new value must pass the layer check.
template <class F>
void checked_write(PyObject* self, F&& put) {
    // Exclusive access is held from the copy to the final assignment, so no other write can fall
    // between them and be lost. Whatever put or the check throws leaves the stored layer as it
    // was, because the assignment comes last.
    auto l = layer_class().exclusive(self);
    Layer copy = *l;
    put(copy);
    lint_layer_or_raise(copy);
    *l = std::move(copy);
}

template <auto Field>
void layer_set_checked_f64(PyObject* self, PyObject* v) {
    // Conversion comes before exclusive access is requested, so a value of the wrong type fails
    // without touching the layer.
    const double x = convert_v(v, as_f64);
    checked_write(self, [&](Layer& c) { c.*Field = x; });
}
// Writes in place without the layer check. A flag whose value matters to the check needs a setter
// built on checked_write instead, as inhomogen has.
template <auto Field>
void layer_set_bool(PyObject* self, PyObject* v) {
    const bool b = convert_v(v, as_bool);
    layer_class().exclusive(self).operator->()->*Field = b;
}

Ref layer_get_material(PyObject* self) { return to_py(std::string_view(layer_class().shared(self)->material_name)); }
void layer_set_material(PyObject* self, PyObject* v) {
    std::string s = convert_v(v, as_str);
    layer_class().exclusive(self)->material_name = std::move(s);
}
Ref layer_get_rough_type(PyObject* self) {
    return to_py_i64(static_cast<std::int32_t>(layer_class().shared(self)->rough_type));
}
void layer_set_rough_type(PyObject* self, PyObject* v) {
    // The code is converted first and then mapped to the enum. An unknown code throws while the
    // right-hand side is evaluated, so the old roughness type stays in place.
    const std::int32_t c = convert_v(v, as_i32);
    auto l = layer_class().exclusive(self);
    l->rough_type = rough_type_or_raise(c);
}
Ref layer_get_layer_type(PyObject* self) {
    return to_py_i64(static_cast<std::int32_t>(layer_class().shared(self)->layer_type));
}
void layer_set_layer_type(PyObject* self, PyObject* v) {
    const std::int32_t c = convert_v(v, as_i32);
    auto l = layer_class().exclusive(self);
    l->layer_type = layer_type_or_raise(c);
}
// Unlike the other flags, this one goes through the layer check, so switching it on or off can be
// refused or can bring a warning.
void layer_set_inhomogen(PyObject* self, PyObject* v) {
    const bool b = convert_v(v, as_bool);
    checked_write(self, [&](Layer& c) { c.inhomogen = b; });
}
// Each read builds a new Python value from the stored specification. Changing the returned dict
// has no effect on the layer; it has to be assigned back through the setter.
Ref layer_get_gradient(PyObject* self) {
    auto l = layer_class().shared(self);
    if (!l->gradient) return none();
    return json_to_python(gradient_spec_to_value(*l->gradient));
}
// Assigning None removes the gradient, since the parser then returns an empty optional. Parsing
// finishes before checked_write starts, so a malformed dict never reaches the layer.
void layer_set_gradient(PyObject* self, PyObject* v) {
    std::optional<GradientSpec> g = parse_layer_gradient(v, "v");
    checked_write(self, [&](Layer& c) { c.gradient = std::move(g); });
}
// Any mode other than RateCapped reads as None, even if the layer was built with 'fixed'. Both
// results are accepted again by the constructor's inh_mode argument.
Ref layer_get_inh_mode(PyObject* self) {
    auto l = layer_class().shared(self);
    if (l->inh_mode.kind != InhMode::Kind::RateCapped) return none();
    // Insertion order rate, ref_thickness, cap (not the sorted JSON order).
    Ref inner = new_dict();
    dict_set_float(inner.get(), "rate", l->inh_mode.rate);
    dict_set_float(inner.get(), "ref_thickness", l->inh_mode.ref_thickness);
    dict_set_float(inner.get(), "cap", l->inh_mode.cap);
    Ref outer = new_dict();
    dict_set(outer.get(), "RateCapped", std::move(inner));
    return outer;
}
// Four 0/1 flags: a constant 1, coherent, inhomogen, and whether rough_type is nonzero. A layer
// built with the constructor defaults gives [1, 1, 0, 0].
Ref layer_get_mask(PyObject* self) {
    auto l = layer_class().shared(self);
    return new_list({to_py_i64(1), to_py_i64(l->coherent ? 1 : 0), to_py_i64(l->inhomogen ? 1 : 0),
                     to_py_i64(static_cast<std::int32_t>(l->rough_type) != 0 ? 1 : 0)});
}
Ref layer_get_sub_layer_count(PyObject* self) {
    return to_py(static_cast<std::uint64_t>(graded_sublayer_count(*layer_class().shared(self))));
}

// Serves both the as_pair method and calling the object itself; layer_call only drops its empty
// argument list. The tuple order is name, then thickness.
Ref layer_as_pair(PyObject* self) {
    auto l = layer_class().shared(self);
    return new_tuple({to_py(std::string_view(l->material_name)), to_py(l->thickness)});
}
constexpr ArgSpec kLayerCall = arg_spec("Layer", "__call__", 0);
Ref layer_call(PyObject* self, Args&) { return layer_as_pair(self); }

std::string layer_repr(PyObject* self) {
    auto l = layer_class().shared(self);
    // The flag is spelled out by hand because fmt would print a bool as true or false, not in
    // Python's capitalised form.
    return fmt::format("Layer(mat='{}', d={}nm, rough={}nm, opt={})", l->material_name, fmt_fixed(l->thickness, 2),
                       fmt_fixed(l->roughness, 2), l->optimize ? "True" : "False");
}

}  // namespace

// Writes the dictionary that layer_from_state_value reads, so keys and value types in the two must
// change together. Optional parts are left out rather than written as null: gradient appears only
// when set, inh_mode only for RateCapped.
Json layer_state_value(const Layer& l) {
    Json o = Json::object();
    o["schema_version"] = STATE_SCHEMA_VERSION;
    json_map_put_f64(o, "thickness", l.thickness);
    json_map_put_str(o, "material_name", l.material_name);
    json_map_put_bool(o, "coherent", l.coherent);
    json_map_put_bool(o, "inhomogen", l.inhomogen);
    json_map_put_f64(o, "inh_delta", l.inh_delta);
    o["rough_type"] = static_cast<std::uint64_t>(static_cast<std::int32_t>(l.rough_type));
    json_map_put_f64(o, "roughness", l.roughness);
    json_map_put_bool(o, "interface", l.interface);
    json_map_put_f64(o, "interface_thickness", l.interface_thickness);
    json_map_put_bool(o, "optimize", l.optimize);
    json_map_put_bool(o, "needle", l.needle);
    json_map_put_layer_type(o, static_cast<std::uint32_t>(static_cast<std::int32_t>(l.layer_type)));
    if (l.gradient) json_map_put_gradient(o, *l.gradient);
    if (l.inh_mode.kind == InhMode::Kind::RateCapped) json_map_put_inh_mode(o, l.inh_mode);
    return o;
}

// Strict reader: apart from gradient and inh_mode, each field must be present with the right JSON
// type, and keys it does not look up are ignored. The schema version is tested first, so a state
// of another layout is reported as such and not as a missing field. The layer check is not run
// here; layer_from_state does that.
Layer layer_from_state_value(const Json& s) {
    if (Status st = check_schema_version(s, "Layer"); !st) value_error(st.error());
    auto find = [&](const char* k) -> const Json* {
        auto it = s.find(k);
        return it == s.end() ? nullptr : &*it;
    };
    // Whole numbers are accepted too, so a thickness stored as 5 reads as 5.0. The boolean reader
    // below has no such leniency: 0 and 1 are refused.
    auto num = [&](const char* k) {
        const Json* v = find(k);
        if (!v || !v->is_number()) value_error(fmt::format("Layer: '{}' missing/non-numeric", k));
        return v->get<double>();
    };
    auto boolean = [&](const char* k) {
        const Json* v = find(k);
        if (!v || !v->is_boolean()) value_error(fmt::format("Layer: '{}' missing/non-bool", k));
        return v->get<bool>();
    };
    // Numbers with a fractional type, such as 1.0, are refused. Unsigned values above the signed
    // maximum must be caught before get, where 2^64 - 1 would turn into -1.
    auto integer = [&](const char* k) -> std::int64_t {
        const Json* v = find(k);
        if (!v || !(v->is_number_integer()) ||
            (v->is_number_unsigned() && v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
            value_error(fmt::format("Layer: '{}' missing/non-integer", k));
        return v->get<std::int64_t>();
    };
    // Clamping replaces a plain narrowing cast, which could fold a large number onto a valid code:
    // 4294967297 would become 1. Clamped, it becomes 2147483647 and is refused. The messages still
    // print the original number.
    auto code = [](std::int64_t x) {
        // Out of the 32-bit range is still out of the code range.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(x, -1, std::numeric_limits<std::int32_t>::max()));
    };
    Layer l;
    const Json* name = find("material_name");
    if (!name || !name->is_string()) value_error("Layer: 'material_name' missing/non-string");
    l.material_name = name->get<std::string>();
    l.thickness = num("thickness");
    l.coherent = boolean("coherent");
    l.inhomogen = boolean("inhomogen");
    {
        const std::int64_t r = integer("rough_type");
        Result<RoughnessType> rt = roughness_type_from_int(code(r));
        if (!rt) value_error(fmt::format("RoughnessType: invalid discriminant {} (valid: 0, 1, 2, 3, 4, 5).", r));
        l.rough_type = *rt;
    }
    l.inh_delta = num("inh_delta");
    l.roughness = num("roughness");
    l.interface = boolean("interface");
    l.interface_thickness = num("interface_thickness");
    l.optimize = boolean("optimize");
    l.needle = boolean("needle");
    {
        const std::int64_t t = integer("layer_type");
        Result<LayerType> lt = layer_type_from_int(code(t));
        if (!lt) value_error(fmt::format("LayerType: invalid discriminant {} (valid: 0, 1, 2).", t));
        l.layer_type = *lt;
    }
    // An explicit null is read like a missing key and leaves the layer without a gradient;
    // inh_mode is treated the same way and keeps its default.
    if (const Json* g = find("gradient"); g && !g->is_null()) {
        Result<GradientSpec> gs = gradient_spec_from_value(*g);
        if (!gs) value_error("Layer: bad 'gradient': " + gs.error());
        l.gradient = std::move(*gs);
    }
    if (const Json* m = find("inh_mode"); m && !m->is_null()) l.inh_mode = value_or_raise(inh_mode_from_value(*m));
    return l;
}

namespace {

Ref layer_get_state(PyObject* self) { return json_to_python(layer_state_value(*layer_class().shared(self))); }

constexpr ArgSpec kLayerFromState = arg_spec("Layer", "from_state", 1, "state");
Ref layer_from_state(PyObject*, Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("state", type_mismatch(a[0], "PyDict"));
    Json s = python_to_json(a[0]);
    Layer l = layer_from_state_value(s);
    // The reader only proves that fields exist and have the right type. This check applies the
    // same layer rules as the constructor, so a state cannot bring in a layer that Layer(...)
    // would refuse.
    lint_layer_or_raise(l);
    return layer_class().make(std::move(l));
}

Ref layer_clone(PyObject* self) {
    // Shared access lasts only for this statement and is released before the new object is made.
    // The clone owns its own Layer, so later writes to either one do not show in the other.
    Layer copy = *layer_class().shared(self);
    return layer_class().make(std::move(copy));
}


constexpr ArgSpec kLayerSetProps = arg_spec("Layer", "set_properties", 1, "props");
// Lenient bulk update: unknown keys and values of the wrong type are skipped with a warning,
// whereas from_state raises. Changes gather in the copy w and are stored together, so the layer
// check sees the final combination and not each intermediate step. If the check refuses it, none
// of the changes is kept.
Ref layer_set_properties(PyObject* self, Args& a) {
    auto l = layer_class().exclusive(self);
    if (!PyDict_Check(a[0])) throw argument_error("props", type_mismatch(a[0], "PyDict"));
    std::map<std::string, Json> map = props_to_json_map(a[0]);
    Layer w = *l;
    std::vector<std::string> warnings;
    auto warn = [&](std::string m) { warnings.push_back("Layer.set_properties: " + std::move(m)); };
    // A value of the wrong type leaves the field of the copy at its present value and only records
    // a warning. Integers count as numbers here.
    auto num = [&](const std::string& k, const Json& v, double& f) {
        if (v.is_number()) f = v.get<double>();
        else warn(fmt::format("ignoring non-numeric '{}'.", k));
    };
    auto flag = [&](const std::string& k, const Json& v, bool& b) {
        if (v.is_boolean()) b = v.get<bool>();
        else warn(fmt::format("ignoring non-bool '{}'.", k));
    };
    auto code_text = [](const Json& v) { return v.dump(); };
    // The map is sorted by key, so the warnings come out in alphabetical order of the names, not
    // in the order of the caller's dict.
    for (const auto& [k, v] : map) {
        if (k == "coherent") flag(k, v, w.coherent);
        else if (k == "inh_delta") num(k, v, w.inh_delta);
        else if (k == "inhomogen") flag(k, v, w.inhomogen);
        else if (k == "interface") flag(k, v, w.interface);
        else if (k == "interface_thickness") num(k, v, w.interface_thickness);
        else if (k == "needle") flag(k, v, w.needle);
        else if (k == "optimize") flag(k, v, w.optimize);
        else if (k == "roughness") num(k, v, w.roughness);
        else if (k == "thickness") num(k, v, w.thickness);
        else if (k == "material") {
            // The name arrives under 'material', matching the attribute, and not under
            // 'material_name' as in the state dictionary.
            if (v.is_string()) w.material_name = v.get<std::string>();
            else warn("ignoring non-string 'material'.");
        } else if (k == "layer_type" || k == "rough_type") {
            if (!v.is_number_integer()) {
                warn(fmt::format("ignoring non-integer '{}'.", k));
                continue;
            }
            // Range test before narrowing, split by signedness so that a huge unsigned number is
            // not read as a negative one. The limit 5 covers the larger code set, rough_type; a
            // layer_type of 4 passes it and is then refused by layer_type_from_int. For 7, small
            // is false and c is -1, and the warning prints the original 7.
            const bool small = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 5 : v.get<std::int64_t>() >= 0 &&
                                                                                           v.get<std::int64_t>() <= 5;
            const auto c = small ? static_cast<std::int32_t>(v.get<std::int64_t>()) : -1;
            if (k == "layer_type") {
                if (auto t = layer_type_from_int(c); small && t) w.layer_type = *t;
                else warn(fmt::format("unknown layer_type {}; ignoring.", code_text(v)));
            } else {
                if (auto t = roughness_type_from_int(c); small && t) w.rough_type = *t;
                else warn(fmt::format("unknown rough_type {}; ignoring.", code_text(v)));
            }
        } else {
            warn(fmt::format("ignoring unknown attribute '{}'.", k));
        }
    }
    // If this raises, the warnings collected above are dropped along with the copy, and the caller
    // sees only the error.
    lint_layer_or_raise(w);
    *l = std::move(w);
    // Sent after the new values are stored, so an exception raised while warning does not undo the
    // update.
    emit_warnings("Layer", warnings);
    return none();
}

PyType_Slot kLayerSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kLayerNew, layer_new>)},
    {Py_tp_call, reinterpret_cast<void*>(&call_entry<kLayerCall, layer_call>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<layer_repr>)},
    {0, nullptr},
};

// Text before the "--" line is what Python reports as the method's signature, so it must follow
// the argument specifications. get_properties and get_state share one function and return the same
// dictionary.
PyMethodDef kLayerMethods[] = {
    {"as_pair", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(layer_as_pair)), METH_NOARGS, "as_pair($self)\n--\n\n"},
    {"get_properties", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(layer_get_state)), METH_NOARGS,
     "get_properties($self)\n--\n\n"},
    {"get_state", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(layer_get_state)), METH_NOARGS,
     "get_state($self)\n--\n\n"},
    {"from_state", CORLITH_FASTCALL(kLayerFromState, layer_from_state), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_state(state)\n--\n\n"},
    {"clone_layer", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(layer_clone)), METH_NOARGS,
     "clone_layer($self)\n--\n\n"},
    {"set_properties", CORLITH_FASTCALL(kLayerSetProps, layer_set_properties), METH_FASTCALL | METH_KEYWORDS,
     "set_properties($self, props)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The member pointer is a template argument, so each field gets its own getter and setter function
// and the table needs no closure data. Fields listed this way are written through the layer check.
#define LAYER_F64(name, field)                                                                               \
    {name, &getter_entry<layer_get_f64<&Layer::field>>, &setter_entry<layer_set_checked_f64<&Layer::field>>, \
     nullptr, nullptr}
// Fields listed this way are written without the layer check, which is why inhomogen is spelled
// out in the table with its own setter.
#define LAYER_BOOL(name, field) \
    {name, &getter_entry<layer_get_bool<&Layer::field>>, &setter_entry<layer_set_bool<&Layer::field>>, nullptr, nullptr}

// A null setter makes an attribute read-only, so assigning to inh_mode, mask or sub_layer_count
// raises AttributeError. The all-null last entry marks the end of the table and must stay last.
PyGetSetDef kLayerGetSet[] = {
    LAYER_F64("thickness", thickness),
    {"material", &getter_entry<layer_get_material>, &setter_entry<layer_set_material>, nullptr, nullptr},
    LAYER_BOOL("coherent", coherent),
    LAYER_F64("roughness", roughness),
    {"rough_type", &getter_entry<layer_get_rough_type>, &setter_entry<layer_set_rough_type>, nullptr, nullptr},
    {"inhomogen", &getter_entry<layer_get_bool<&Layer::inhomogen>>, &setter_entry<layer_set_inhomogen>, nullptr,
     nullptr},
    LAYER_F64("inh_delta", inh_delta),
    LAYER_BOOL("interface", interface),
    LAYER_F64("interface_thickness", interface_thickness),
    LAYER_BOOL("optimize", optimize),
    LAYER_BOOL("needle", needle),
    {"layer_type", &getter_entry<layer_get_layer_type>, &setter_entry<layer_set_layer_type>, nullptr, nullptr},
    {"gradient", &getter_entry<layer_get_gradient>, &setter_entry<layer_set_gradient>, nullptr, nullptr},
    {"inh_mode", &getter_entry<layer_get_inh_mode>, nullptr, nullptr, nullptr},
    {"mask", &getter_entry<layer_get_mask>, nullptr, nullptr, nullptr},
    {"sub_layer_count", &getter_entry<layer_get_sub_layer_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyClass<Layer>& layer_class() {
    // Built on the first call and shared by every later one; C++ runs this initialisation only
    // once even if calls overlap. The defaults in the signature text are for display only: the
    // working ones are in layer_new, and the two must be kept equal by hand.
    static PyClass<Layer> cls(
        "Layer",
        "Layer(thickness=1.0, material_name=\"\", coherent=True, roughness=0.0, rough_type=0, inhomogen=False, "
        "inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True, layer_type=1, "
        "inh_mode=None, gradient=None)\n--\n\n",
        ClassKind::Plain, kLayerSlots, kLayerMethods, kLayerGetSet);
    return cls;
}

}  // namespace corlith::py
