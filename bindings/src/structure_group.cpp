// Group objects of _structure: a handle on a shared group cell (structures
// holding the same cell see every change), its factors, summands, masks and
// per-channel error laws, and the seeded draws under those laws.
#include "structure_py.hpp"
#include "structure_config.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/rng.hpp"
#include "config/record_io.hpp"
#include "structure/state.hpp"
#include "structure/validation.hpp"

namespace corlith::py {
namespace {

// A value the state writer would write as null could not be read back: such
// factors and summands are refused where they come in.
double finite_field(double v, const char* field) {
    // Refuses NaN and both infinities; any finite value passes, negative and zero included.
    // Whether a finite factor makes sense is left to validate_group.
    if (!std::isfinite(v)) value_error(fmt::format("Group: '{}' must be finite, got {}", field, fmt_plain(v)));
    return v;
}

// One required argument, group_name. The position of each name matters: group_new uses the same
// index to convert the value and to name the field in an error.
constexpr ArgSpec kGroupNew = arg_spec("Group", "__new__", 1, "group_name", "thick_factor", "thick_summand",
                                       "n_factor", "k_factor", "inh_delta_summand", "roughness_summand",
                                       "interface_summand");

// Builds the value first and makes the cell last. All arguments are converted before any is tested
// for being finite, so an argument of the wrong type is reported ahead of an earlier NaN.
Ref group_new(PyTypeObject* type, Args& a) {
    Group g(to_str(a, 0));
    // Defaults are the neutral values, 1.0 for a factor and 0.0 for a summand, so Group("a") has
    // neither a scaling nor an offset. The signature text in group_class repeats them and must be
    // kept equal.
    g.thick_factor = to_f64_or(a, 1, 1.0);
    g.thick_summand = to_f64_or(a, 2, 0.0);
    g.n_factor = to_f64_or(a, 3, 1.0);
    g.k_factor = to_f64_or(a, 4, 1.0);
    g.inh_delta_summand = to_f64_or(a, 5, 0.0);
    g.roughness_summand = to_f64_or(a, 6, 0.0);
    g.interface_summand = to_f64_or(a, 7, 0.0);
    for (std::size_t i = 1; i < 8; ++i) {
        // Index 0 is a filler for group_name, so that f[i] and params[i] speak of the same field:
        // i = 3 is n_factor in both. A new field needs a place in this table, in kGroupNew and in
        // the loop's bound.
        const double* f[] = {nullptr, &g.thick_factor, &g.thick_summand, &g.n_factor, &g.k_factor,
                             &g.inh_delta_summand, &g.roughness_summand, &g.interface_summand};
        finite_field(*f[i], kGroupNew.params[i]);
    }
    return group_class().make(GroupCell(std::move(g)), type);
}

// One getter for each field, with the member pointer as template argument, so the getter table can
// hold a plain function address for each property.
template <auto Field>
Ref group_get_f64(PyObject* self) {
    auto h = group_class().shared(self);
    return to_py((*h->read()).*Field);
}

template <auto Field, const char* Name>
void group_set_f64(PyObject* self, PyObject* v) {
    // The value is converted and tested before the object is held exclusively. Code run by the
    // conversion can therefore still use this group, and a refused value leaves the field as it
    // was.
    const double x = convert_v(v, as_f64);
    finite_field(x, Name);
    auto h = group_class().exclusive(self);
    (*h->write()).*Field = x;
}

// The hold and the read guard are temporaries that last until the end of the full expression, so
// the name is turned into a str before either is released.
Ref group_get_name(PyObject* self) { return to_py(std::string_view(group_class().shared(self)->read()->group_name)); }
Ref group_get_nk_factor(PyObject* self) {
    auto h = group_class().shared(self);
    // Both factors are read under one guard, so the pair belongs to a single state of the group.
    // The result is complex(n_factor, k_factor), built on each call; there is no setter for it.
    auto g = h->read();
    return to_py(cplx(g->n_factor, g->k_factor));
}

// Gives a new list on each call: changing an element of the list does not change the group, so a
// caller must assign the whole mask back.
template <std::size_t N>
Ref mask_list(const std::array<std::int32_t, N>& m) {
    std::vector<Ref> items;
    for (std::int32_t x : m) items.push_back(to_py_i64(x));
    return new_list(std::move(items));
}
// Converts the items and leaves the length to the two setters, as one mask has 6 entries and the
// other 7. An item that does not fit a 32-bit integer fails in as_i32.
std::vector<std::int32_t> read_mask(PyObject* v) {
    return convert_v(v, [](PyObject* o) {
        std::vector<std::int32_t> out;
        for (const Ref& it : sequence_argument_items(o)) out.push_back(as_i32(it.get()));
        return out;
    });
}
Ref group_get_error_mask(PyObject* self) { return mask_list(group_class().shared(self)->read()->error_mask); }
Ref group_get_opt_mask(PyObject* self) { return mask_list(group_class().shared(self)->read()->optimization_mask); }
void group_set_error_mask(PyObject* self, PyObject* v) {
    std::vector<std::int32_t> m = read_mask(v);
    auto h = group_class().exclusive(self);
    // The test comes before the copy, which trusts it: error_mask has a fixed size and a longer
    // list would be written past its end. A list of the wrong length leaves the mask unchanged.
    if (m.size() != 6) value_error("error_mask must have 6 entries.");
    auto g = h->write();
    std::copy(m.begin(), m.end(), g->error_mask.begin());
}
// Works like the error_mask setter, but this mask has one entry more, so a list that fits one of
// the two is refused by the other.
void group_set_opt_mask(PyObject* self, PyObject* v) {
    std::vector<std::int32_t> m = read_mask(v);
    auto h = group_class().exclusive(self);
    if (m.size() != 7) value_error("optimization_mask must have 7 entries.");
    auto g = h->write();
    std::copy(m.begin(), m.end(), g->optimization_mask.begin());
}

std::string group_repr(PyObject* self) {
    auto h = group_class().shared(self);
    auto g = h->read();
    const double f = g->thick_factor;
    // The non-finite cases are spelled out by hand, as fmt_fixed is asked for finite numbers here;
    // 1.0 shows as 1.000.
    std::string fs = std::isnan(f) ? "NaN" : std::isinf(f) ? (f > 0 ? "inf" : "-inf") : fmt_fixed(f, 3);
    return "Group(name='" + g->group_name + "', thick_factor=" + fs + ")";
}

// Returns a list of messages and raises nothing for an invalid group, so an empty list means no
// findings. Errors and warnings come in one list, in the validator's order, told apart by the text
// in front of a warning.
Ref group_validate(PyObject* self) {
    auto h = group_class().shared(self);
    std::vector<ValidationIssue> issues = validate_group(*h->read());
    std::vector<Ref> out;
    for (const ValidationIssue& i : issues)
        out.push_back(to_py(std::string_view(i.warning ? "warning: " + i.message : i.message)));
    return new_list(std::move(out));
}

// Copies the value into a new cell. The clone shares nothing with the original, and structures
// that hold the original's cell do not see changes made to the clone.
Ref group_clone(PyObject* self) {
    Group copy = group_class().shared(self)->snapshot();
    return group_class().make(GroupCell(std::move(copy)));
}

// Serves both get_state and get_properties, so the two give the same dict. The group is read under
// a guard and the result is detached from it.
Ref group_get_state(PyObject* self) {
    auto h = group_class().shared(self);
    return json_to_python(group_to_state(*h->read()));
}

constexpr ArgSpec kGroupFromState = arg_spec("Group", "from_state", 1, "state");
// A static method, so the first parameter is not used. It builds a Group with a new cell; an
// existing group cannot be overwritten through it.
Ref group_from_state_py(PyObject*, Args& a) {
    if (!PyDict_Check(a[0])) throw argument_error("state", type_mismatch(a[0], "PyDict"));
    Json doc = python_to_json(a[0]);
    return group_class().make(GroupCell(value_or_raise(group_from_state(doc))));
}

// ---- error channels -----------------------------------------------------------

struct ChannelName {
    const char* text;
    ErrorChannel ch;
};
// The texts are the names accepted by the channel methods and also the stems of property names:
// set_properties adds _error_type and _error_params to them. Changing one changes both interfaces.
constexpr ChannelName kChannels[] = {
    {"thickness", ErrorChannel::Thickness}, {"n", ErrorChannel::N},
    {"k", ErrorChannel::K},                 {"inh_delta", ErrorChannel::InhDelta},
    {"roughness", ErrorChannel::Roughness}, {"interface", ErrorChannel::Interface},
};

// Exact, case-sensitive match; an unknown name raises with the text as given, so no caller sees a
// default channel.
ErrorChannel parse_error_channel(const std::string& text) {
    for (const auto& c : kChannels)
        if (text == c.text) return c.ch;
    value_error(fmt::format("unknown error channel '{}'", text));
}

// The two specs for error_type and error_type_get differ in the method name alone, which lets an
// argument error name the method that was called although both run group_error_type. The same
// holds for error_params and params_dict.
constexpr ArgSpec kChannelArgs = arg_spec("Group", "error_type", 1, "channel");
constexpr ArgSpec kChannelGetArgs = arg_spec("Group", "error_type_get", 1, "channel");
constexpr ArgSpec kParamsArgs = arg_spec("Group", "error_params", 1, "channel");
constexpr ArgSpec kParamsDictArgs = arg_spec("Group", "params_dict", 1, "channel");
constexpr ArgSpec kSetTypeArgs = arg_spec("Group", "set_error_type", 2, "channel", "value");
constexpr ArgSpec kSetParamsArgs = arg_spec("Group", "set_error_params", 2, "channel", "params");

Ref group_error_type(PyObject* self, Args& a) {
    auto h = group_class().shared(self);
    const ErrorChannel ch = parse_error_channel(to_str(a, 0));
    // The channel's type goes out as its integer code, the same form that set_error_type takes in.
    return to_py_i64(static_cast<std::int32_t>(h->read()->error_type(ch)));
}

// Everything is converted and checked before the write, so a failed call changes nothing. With
// both arguments wrong, the bad code is reported before the unknown channel.
Ref group_set_error_type(PyObject* self, Args& a) {
    auto h = group_class().exclusive(self);
    const std::string channel = to_str(a, 0);
    const std::int32_t code = to_i32(a, 1);
    const ErrorType t = value_or_raise(error_type_from_int(code));
    const ErrorChannel ch = parse_error_channel(channel);
    h->write()->error_type(ch) = t;
    return none();
}

// Used by both the method and the property getters, so a channel's params have the same dict form
// whichever way they are asked for.
Ref params_to_python(const ErrorParams& p) { return json_to_python(error_params_to_value(p)); }

Ref group_error_params(PyObject* self, Args& a) {
    auto h = group_class().shared(self);
    const ErrorChannel ch = parse_error_channel(to_str(a, 0));
    return params_to_python(h->read()->error_params(ch));
}

// Replaces the whole params value of the channel; there is no merging with the old one. The params
// are read before the channel name is checked, so malformed params are reported first.
Ref group_set_error_params(PyObject* self, Args& a) {
    auto h = group_class().exclusive(self);
    const std::string channel = to_str(a, 0);
    if (!PyDict_Check(a[1])) throw argument_error("params", type_mismatch(a[1], "PyDict"));
    Json v = python_to_json(a[1]);
    Result<ErrorParams> p = error_params_from_value(v);
    if (!p) value_error(fmt::format("set_error_params: malformed params ({})", p.error()));
    const ErrorChannel ch = parse_error_channel(channel);
    h->write()->error_params(ch) = *p;
    return none();
}

// Property form of error_type, with the channel fixed at compile time, so no name has to be parsed
// and no unknown channel can occur.
template <ErrorChannel Ch>
Ref group_get_type_prop(PyObject* self) {
    return to_py_i64(static_cast<std::int32_t>(group_class().shared(self)->read()->error_type(Ch)));
}
// The integer is converted before the object is held; the code's range is checked before the
// write, so a code that error_type_from_int refuses leaves the type unchanged.
template <ErrorChannel Ch>
void group_set_type_prop(PyObject* self, PyObject* v) {
    const std::int32_t code = convert_v(v, as_i32);
    auto h = group_class().exclusive(self);
    const ErrorType t = value_or_raise(error_type_from_int(code));
    h->write()->error_type(Ch) = t;
}
template <ErrorChannel Ch>
Ref group_get_params_prop(PyObject* self) {
    auto h = group_class().shared(self);
    return params_to_python(h->read()->error_params(Ch));
}

// ---- draws ------------------------------------------------------------------------

double floor0(double x) { return x > 0.0 ? x : 0.0; }

// Calls f once, with a generator made from the seed or with the thread's own. A given seed, 0
// included, starts a fresh generator on each call, so equal seeds and equal state give equal
// draws. Both branches must return the same type.
template <class F>
auto with_rng(std::optional<std::uint64_t> seed, F&& f) {
    if (seed) {
        ChaCha12Rng rng = ChaCha12Rng::from_seed(*seed);
        return f(rng);
    }
    // The thread's generator keeps its state between calls, so successive unseeded draws move
    // along one stream.
    return f(thread_rng());
}

constexpr ArgSpec kThickErr = arg_spec("Group", "thickness_error", 1, "value", "seed");
constexpr ArgSpec kInhErr = arg_spec("Group", "inh_delta_error", 1, "value", "seed");
constexpr ArgSpec kRoughErr = arg_spec("Group", "sr_roughness_error", 1, "value", "seed");
constexpr ArgSpec kIfErr = arg_spec("Group", "interface_error", 1, "value", "seed");
constexpr ArgSpec kNkErr = arg_spec("Group", "nk_error", 1, "nk_value", "seed");

// One body for the four scalar channels. Floor is fixed per method: a draw of -0.2 is returned as
// 0 by thickness_error and as -0.2 by inh_delta_error.
template <ErrorChannel Ch, bool Floor>
Ref group_scalar_error(PyObject* self, Args& a) {
    auto h = group_class().shared(self);
    const double value = to_f64(a, 0);
    const std::optional<std::uint64_t> seed = to_opt_u64(a, 1);
    double x;
    {
        // Type and params are read under one guard, so a draw does not mix the law of one state
        // with the params of another. The block ends the guard before the Python float is made.
        auto g = h->read();
        x = with_rng(seed, [&](ChaCha12Rng& rng) { return draw_error(value, g->error_type(Ch), g->error_params(Ch), rng); });
    }
    // floor0 also turns NaN into 0, because a comparison with NaN is false.
    return to_py(Floor ? floor0(x) : x);
}

// Accepts an object with real and imag attributes or else a tuple of exactly two numbers. A
// complex 1.5+0.01j and the tuple (1.5, 0.01) give the same n and k; a plain float 1.5 also has
// both attributes and gives k = 0.
Ref group_nk_error(PyObject* self, Args& a) {
    auto h = group_class().shared(self);
    const std::optional<std::uint64_t> seed = to_opt_u64(a, 1);
    PyObject* obj = a[0];
    double n = 0.0;
    double k = 0.0;
    Ref re = Ref::steal(PyObject_GetAttrString(obj, "real"));
    // A missing attribute just means that the other form should be tried. Any other exception
    // raised by the attribute lookup is a real failure and is passed on.
    if (!re && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
    // The pending AttributeError has to be cleared before more interpreter calls are made; with no
    // error pending this does nothing.
    PyErr_Clear();
    // Not looked up when real is missing, since both are needed and the tuple form is tried in
    // that case.
    Ref im = re ? Ref::steal(PyObject_GetAttrString(obj, "imag")) : Ref();
    if (re && !im && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
    PyErr_Clear();
    if (re && im) {
        n = as_f64(re.get());
        k = as_f64(im.get());
    } else {
        // Lists and other sequences are refused, since the macros below read the tuple's storage
        // directly and may be used on tuples alone.
        if (!PyTuple_Check(obj)) throw type_mismatch(obj, "PyTuple");
        const Py_ssize_t len = PyTuple_GET_SIZE(obj);
        if (len != 2) value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", len));
        n = as_f64(PyTuple_GET_ITEM(obj, 0));
        k = as_f64(PyTuple_GET_ITEM(obj, 1));
    }
    double n2;
    double k2;
    {
        auto g = h->read();
        with_rng(seed, [&](ChaCha12Rng& rng) {
            // n is drawn before k from the same generator. The order is part of what a seed means:
            // swapping the two lines would change the results for every existing seed.
            n2 = draw_error(n, g->error_type(ErrorChannel::N), g->error_params(ErrorChannel::N), rng);
            k2 = draw_error(k, g->error_type(ErrorChannel::K), g->error_params(ErrorChannel::K), rng);
            return 0;
        });
    }
    // n is floored at 0 and k is passed on with its sign, so a negative k can come out of a draw.
    return to_py(cplx(floor0(n2), k2));
}


constexpr ArgSpec kGroupSetProps = arg_spec("Group", "set_properties", 1, "props");
// Applies the keys one by one and does not fail on a bad one: an unknown key or an unusable value
// gives a warning and the rest still take effect. This differs from the property setters, which
// raise.
Ref group_set_properties(PyObject* self, Args& a) {
    auto h = group_class().exclusive(self);
    if (!PyDict_Check(a[0])) throw argument_error("props", type_mismatch(a[0], "PyDict"));
    // The dict is converted in full before the group is written to, so a conversion error leaves
    // the group unchanged. A std::map also makes the order of the warnings follow the sorted keys,
    // not the dict's own order.
    std::map<std::string, Json> map = props_to_json_map(a[0]);
    std::vector<std::string> warnings;
    {
        auto g = h->write();
        auto warn = [&](std::string m) { warnings.push_back("Group.set_properties: " + std::move(m)); };
        const std::pair<const char*, double Group::*> floats[] = {
            {"thick_factor", &Group::thick_factor},           {"thick_summand", &Group::thick_summand},
            {"n_factor", &Group::n_factor},                   {"k_factor", &Group::k_factor},
            {"inh_delta_summand", &Group::inh_delta_summand}, {"roughness_summand", &Group::roughness_summand},
            {"interface_summand", &Group::interface_summand},
        };
        // Writes to out only when the whole array is good: right length, integers throughout, each
        // within 32 bits. The values are gathered in tmp first, so a bad last element does not
        // leave a half-changed mask.
        auto int_array = [](const Json& v, std::size_t n, std::int32_t* out) {
            if (!v.is_array() || v.size() != n) return false;
            std::vector<std::int32_t> tmp;
            for (const Json& e : v) {
                // Floats are refused even when whole, so 1.0 is not taken for 1; JSON booleans are
                // refused too.
                if (!e.is_number_integer()) return false;
                // Unsigned and signed numbers are compared in their own type. A value above the
                // signed 64-bit range would turn negative if read as signed and could slip past
                // the test. 2147483647 is accepted and 2147483648 refused.
                if (e.is_number_unsigned() ? e.get<std::uint64_t>() > 2147483647ULL
                                           : (e.get<std::int64_t>() < -2147483648LL || e.get<std::int64_t>() > 2147483647LL))
                    return false;
                tmp.push_back(static_cast<std::int32_t>(e.get<std::int64_t>()));
            }
            std::copy(tmp.begin(), tmp.end(), out);
            return true;
        };
        for (const auto& [k, v] : map) {
            bool done = false;
            for (const auto& [name, field] : floats)
                if (k == name) {
                    // NaN and the infinities arrive as null and are skipped here
                    if (v.is_number()) (*g).*field = v.get<double>();
                    else warn(fmt::format("ignoring non-numeric '{}'.", k));
                    done = true;
                }
            // The key was one of the float fields, used or warned about, so the later tests must
            // not see it and report it as unknown.
            if (done) continue;
            if (k == "group_name") {
                // This is the way to rename a group in place, as the group_name property has no
                // setter.
                if (v.is_string()) g->group_name = v.get<std::string>();
                else warn("ignoring non-string 'group_name'.");
                continue;
            }
            if (k == "error_mask" || k == "optimization_mask") {
                const bool em = k == "error_mask";
                // The lengths must agree with the two mask setters, 6 for error_mask and 7 for
                // optimization_mask, as out points straight into the group's arrays.
                if (!int_array(v, em ? 6 : 7, em ? g->error_mask.data() : g->optimization_mask.data()))
                    warn(fmt::format("ignoring malformed '{}'.", k));
                continue;
            }
            // Set as soon as the key names a channel property, even if its value is refused, so
            // that a bad value gives one warning about the value and not a second one about an
            // unknown attribute.
            bool channel = false;
            for (const auto& c : kChannels) {
                const std::string base = c.text;
                // The whole key is compared, not its ending: n_error_type matches channel n, and
                // inh_delta_error_type does not.
                if (k == base + "_error_type") {
                    channel = true;
                    std::optional<ErrorType> t;
                    // The range 0 to 2 is tested at full width before the narrowing cast. Without
                    // that, 4294967296 would be cut down to 0 and accepted as a valid code. Signed
                    // and unsigned numbers again need separate comparisons.
                    if (v.is_number_integer() && !v.is_number_unsigned() ? (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 2)
                                                                         : (v.is_number_unsigned() && v.get<std::uint64_t>() <= 2))
                        if (auto r = error_type_from_int(static_cast<std::int32_t>(v.get<std::int64_t>()))) t = *r;
                    if (t) g->error_type(c.ch) = *t;
                    else warn(fmt::format("unknown {}; ignoring.", k));
                } else if (k == base + "_error_params") {
                    channel = true;
                    if (auto p = error_params_from_value(v)) g->error_params(c.ch) = *p;
                    else warn(fmt::format("ignoring malformed '{}'.", k));
                }
            }
            if (!channel) warn(fmt::format("ignoring unknown attribute '{}'.", k));
        }
    }
    // By now the write guard is released and each accepted property is stored, so the messages
    // describe a change that has already been made.
    emit_warnings("Group", warnings);
    return none();
}

// Named arrays, because a string literal cannot be a template argument. Each text must equal the
// property name, as group_set_f64 puts it into its error message.
constexpr char kThickFactor[] = "thick_factor";
constexpr char kThickSummand[] = "thick_summand";
constexpr char kNFactor[] = "n_factor";
constexpr char kKFactor[] = "k_factor";
constexpr char kInhSummand[] = "inh_delta_summand";
constexpr char kRoughSummand[] = "roughness_summand";
constexpr char kIfSummand[] = "interface_summand";

// The Python property takes its name from the member itself through #field, so renaming a member
// of Group would rename the property as well.
#define GROUP_F64(field, name) \
    {#field, &getter_entry<group_get_f64<&Group::field>>, &setter_entry<group_set_f64<&Group::field, name>>, nullptr, nullptr}
// Expands to two rows of the table. The params row has no setter: params are replaced through
// set_error_params or set_properties, and assigning to the property fails.
#define GROUP_CH(prefix, ch)                                                                                       \
    {prefix "_error_type", &getter_entry<group_get_type_prop<ch>>, &setter_entry<group_set_type_prop<ch>>, nullptr, \
     nullptr},                                                                                                     \
        {prefix "_error_params", &getter_entry<group_get_params_prop<ch>>, nullptr, nullptr, nullptr}

// A null in the third place makes a property read-only, as for group_name and nk_factor. The row
// of nulls ends the table and has to stay last.
PyGetSetDef kGroupGetSet[] = {
    {"group_name", &getter_entry<group_get_name>, nullptr, nullptr, nullptr},
    GROUP_F64(thick_factor, kThickFactor),
    GROUP_F64(thick_summand, kThickSummand),
    GROUP_F64(n_factor, kNFactor),
    GROUP_F64(k_factor, kKFactor),
    GROUP_F64(inh_delta_summand, kInhSummand),
    GROUP_F64(roughness_summand, kRoughSummand),
    GROUP_F64(interface_summand, kIfSummand),
    {"nk_factor", &getter_entry<group_get_nk_factor>, nullptr, nullptr, nullptr},
    {"error_mask", &getter_entry<group_get_error_mask>, &setter_entry<group_set_error_mask>, nullptr, nullptr},
    {"optimization_mask", &getter_entry<group_get_opt_mask>, &setter_entry<group_set_opt_mask>, nullptr, nullptr},
    GROUP_CH("thickness", ErrorChannel::Thickness),
    GROUP_CH("n", ErrorChannel::N),
    GROUP_CH("k", ErrorChannel::K),
    GROUP_CH("inh_delta", ErrorChannel::InhDelta),
    GROUP_CH("roughness", ErrorChannel::Roughness),
    GROUP_CH("interface", ErrorChannel::Interface),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Some rows share a function under two names, so a change to one changes its twin. from_state is
// marked static and its signature therefore has no $self. The null row ends the table.
PyMethodDef kGroupMethods[] = {
    {"validate", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(group_validate)), METH_NOARGS,
     "validate($self)\n--\n\nValidate factor domains; warnings carry the `warning:` prefix."},
    {"get_state", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(group_get_state)), METH_NOARGS,
     "get_state($self)\n--\n\n"},
    {"get_properties", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(group_get_state)), METH_NOARGS,
     "get_properties($self)\n--\n\nFull property dict (settings-store shape; mirrors `Layer`)."},
    {"from_state", CORLITH_FASTCALL(kGroupFromState, group_from_state_py), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_state(state)\n--\n\n"},
    {"set_properties", CORLITH_FASTCALL(kGroupSetProps, group_set_properties), METH_FASTCALL | METH_KEYWORDS,
     "set_properties($self, props)\n--\n\n"},
    {"clone_group", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(group_clone)), METH_NOARGS,
     "clone_group($self)\n--\n\n"},
    {"error_type", CORLITH_FASTCALL(kChannelArgs, group_error_type), METH_FASTCALL | METH_KEYWORDS,
     "error_type($self, channel)\n--\n\n"},
    {"error_type_get", CORLITH_FASTCALL(kChannelGetArgs, group_error_type), METH_FASTCALL | METH_KEYWORDS,
     "error_type_get($self, channel)\n--\n\n"},
    {"set_error_type", CORLITH_FASTCALL(kSetTypeArgs, group_set_error_type), METH_FASTCALL | METH_KEYWORDS,
     "set_error_type($self, channel, value)\n--\n\n"},
    {"error_params", CORLITH_FASTCALL(kParamsArgs, group_error_params), METH_FASTCALL | METH_KEYWORDS,
     "error_params($self, channel)\n--\n\n"},
    {"params_dict", CORLITH_FASTCALL(kParamsDictArgs, group_error_params), METH_FASTCALL | METH_KEYWORDS,
     "params_dict($self, channel)\n--\n\n"},
    {"set_error_params", CORLITH_FASTCALL(kSetParamsArgs, group_set_error_params), METH_FASTCALL | METH_KEYWORDS,
     "set_error_params($self, channel, params)\n--\n\n"},
    {"thickness_error", CORLITH_FASTCALL(kThickErr, (group_scalar_error<ErrorChannel::Thickness, true>)),
     METH_FASTCALL | METH_KEYWORDS,
     "thickness_error($self, value, seed=None)\n--\n\nPerturbed thickness (floored at 0) under this group's "
     "configured\nchannel law. `seed=None` = thread RNG (non-reproducible)."},
    {"inh_delta_error", CORLITH_FASTCALL(kInhErr, (group_scalar_error<ErrorChannel::InhDelta, false>)),
     METH_FASTCALL | METH_KEYWORDS,
     "inh_delta_error($self, value, seed=None)\n--\n\nPerturbed grading strength (unfloored, like legacy)."},
    {"sr_roughness_error", CORLITH_FASTCALL(kRoughErr, (group_scalar_error<ErrorChannel::Roughness, true>)),
     METH_FASTCALL | METH_KEYWORDS,
     "sr_roughness_error($self, value, seed=None)\n--\n\nPerturbed surface roughness [nm] (floored at 0).\n\nNOTE "
     "vs legacy: the old `thickness` parameter was accepted but\nnever used (relative terms always scaled to "
     "`value`, as here)."},
    {"interface_error", CORLITH_FASTCALL(kIfErr, (group_scalar_error<ErrorChannel::Interface, true>)),
     METH_FASTCALL | METH_KEYWORDS,
     "interface_error($self, value, seed=None)\n--\n\nPerturbed interface width [nm] (floored at 0; same legacy "
     "note)."},
    {"nk_error", CORLITH_FASTCALL(kNkErr, group_nk_error), METH_FASTCALL | METH_KEYWORDS,
     "nk_error($self, nk_value, seed=None)\n--\n\nPerturbed index (n floored at 0, k untouched). Accepts complex "
     "or\nany `(real, imag)` pair (incl. numpy complex scalars)."},
    {nullptr, nullptr, 0, nullptr},
};

// Construction is done entirely in tp_new; there is no tp_init here, so an existing Group is not
// reset by a second initialisation.
PyType_Slot kGroupSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kGroupNew, group_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<group_repr>)},
    {0, nullptr},
};

}  // namespace

// Built on first use and then the same object for the life of the process, so the functions above
// can ask for it at any time, before or after the module registers it.
PyClass<GroupHandle>& group_class() {
    static PyClass<GroupHandle> cls(
        "Group",
        "Group(group_name, thick_factor=1.0, thick_summand=0.0, n_factor=1.0, k_factor=1.0, inh_delta_summand=0.0, "
        "roughness_summand=0.0, interface_summand=0.0)\n--\n\n",
        ClassKind::ThreadBound, kGroupSlots, kGroupMethods, kGroupGetSet, "_corlith::structure::PyGroup");
    return cls;
}

// Checks that obj is a dict from str to Group and collects the Group objects themselves, not their
// values; library_group_values copies those later. Any failure is raised as an error about the
// argument called name.
GroupObjectMap extract_group_map_argument(PyObject* obj, const char* name) {
    try {
        if (!PyDict_Check(obj)) throw type_mismatch(obj, "dict");
        // Remembered to notice a change of size during the walk, since PyDict_Next does not allow
        // the dict to be changed while it runs.
        const Py_ssize_t size = PyDict_Size(obj);
        GroupObjectMap out;
        out.reserve(static_cast<std::size_t>(size));
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(obj, &pos, &k, &v)) {
            // Hold both: building the Group type on first use may run Python code.
            Ref key = Ref::borrow(k);
            Ref value = Ref::borrow(v);
            std::string text = as_str(key.get());
            group_class().check_type(value.get());
            // Tested after the calls that may have run Python code and before the next
            // PyDict_Next, so the walk does not go on over a resized dict.
            if (PyDict_Size(obj) != size) fault("dictionary changed size during iteration");
            out.insert_or_assign(std::move(text), std::move(value));
        }
        return out;
    } catch (PyError& e) {
        throw argument_error(name, std::move(e));
    }
}

// Wraps the cell in a new Group object and stores it under key, replacing an entry already there.
// Other holders of the same cell see changes made through the new object.
void dict_set_group(PyObject* dict, std::string_view key, GroupCell cell) {
    Ref k = to_py(key);
    Ref obj = group_class().make(std::move(cell));
    // PyDict_SetItem takes references of its own, so k and obj may release theirs at the end of
    // the function.
    check_status(PyDict_SetItem(dict, k.get(), obj.get()));
}

}  // namespace corlith::py

#include "structure_documents.hpp"

// The submodule's entries in their published order. Entries built by other
// work slot in where the comments stand.
namespace corlith::py {
// Defined in another source file, so the compiler does not check the order given here.
// register_structure picks the functions by index, and reordering the table would register them
// under the wrong numbers.
extern PyMethodDef kStructureBridgeFunctions[];  // solve_arrays_fn, grids_equal, assert_provider_grid
extern PyMethodDef kStructureRuleFunctions[];    // apply_error, check_schema_version
// These three classes are reached through their common base, which is enough for add_class and
// spares this code their held types.
ClassBase& structure_class_base();
ClassBase& solver_arrays_class_base();
ClassBase& architect_class_base();
}  // namespace corlith::py

// Adds the functions and classes to the module in ascending entry number. The order of the calls
// is the published order, so an insertion in the middle shifts the number of everything after it.
int register_structure(PyObject* module) {
    using namespace corlith::py;
    // Functions from one table are not neighbours in the numbering, entry 1 and entry 14 here, so
    // they are added one at a time and not in a loop.
    add_function(module, &kStructureRuleFunctions[0]);  // 1 apply_error
    add_function(module, &kStructureBridgeFunctions[0]);  // 2 solve_arrays_fn
    add_class(module, layer_class());  // 3
    add_class(module, group_class());  // 4
    add_class(module, dict_provider_class());  // 5
    add_class(module, spec_provider_class());  // 6
    // Adds seven functions in the order of kLoaderDefs; a row added there would move
    // check_schema_version away from 14.
    register_structure_loaders(module);  // 7-13
    add_function(module, &kStructureRuleFunctions[1]);  // 14 check_schema_version
    add_function(module, &kStructureBridgeFunctions[1]);  // 15 grids_equal
    add_function(module, &kStructureBridgeFunctions[2]);  // 16 assert_provider_grid
    add_class(module, weaver_provider_class());  // 17
    // Five classes in one call, so the count in structure_config.cpp fixes where validate_targets
    // lands.
    register_structure_config_classes(module);  // 18-22 the configuration classes
    // 23 validate_targets
    register_structure_target_checks(module);
    register_structure_gate_document(module);  // 24 gate_document
    add_class(module, solver_arrays_class_base());  // 25
    add_class(module, structure_class_base());      // 26
    add_class(module, architect_class_base());  // 27
    // Reached once all 24 steps up to 27 entries are through; 0 is the success value of a module
    // set-up function.
    return 0;
}
