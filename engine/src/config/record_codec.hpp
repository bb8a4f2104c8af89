// The record machinery shared by every document record: one description per
// record (its fields in declared order, which are required, the array form's
// lengths, the unknown-key policy and the texts that name it) drives the reader
// from JSON text, the reader from in-memory JSON values and the writer, so the
// three cannot drift apart.
//
// Reading a record, from either source:
//   - an object: keys in document order (text) or ascending byte order (value);
//     an unknown key fails before its value is looked at ("unknown field `{}`,
//     expected {names}") unless the record skips unknown keys; a repeated key
//     fails in text ("duplicate field `{}`"); each value is read by its field's
//     codec; then the first absent required field, in declared order, fails
//     ("missing field `{}`"), absent fields keep their defaults;
//   - an array: the fields by position; ending before a required field fails
//     ("invalid length {n}, expected {length text}"); one element too many fails
//     in text with the reader's "trailing characters" at the comma, in a value
//     with "invalid length {len}, expected fewer elements in array" once the
//     first elements were read;
//   - anything else: "invalid type: {found}, expected {type text}".
// Text errors carry the reader's position; value errors have none. The value
// path takes the FloatForm in which its refusals write a float they found: the
// records' Positional form by default, the Exponent form when the structure
// model reads its state documents through these same readers.
//
// A codec is a struct with
//   using type = T;
//   static Status text(JsonReader&, T&);
//   static Status value(const Json&, T&, FloatForm = FloatForm::Positional);
//   static Json to_json(const T&);
// (a codec whose refusals never describe a value may take value(const Json&, T&))
// and a field is made with field<&Record::member, Codec>("key", required).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace corlith::rec {

// ---- value-path texts -------------------------------------------------------------

inline Err invalid_type(const Json& found, std::string_view expected, FloatForm form = FloatForm::Positional) {
    std::string m = "invalid type: " + describe_found(found, form) + ", expected ";
    m.append(expected);
    return Err{std::move(m)};
}

inline Err invalid_value(const Json& found, std::string_view expected, FloatForm form = FloatForm::Positional) {
    std::string m = "invalid value: " + describe_found(found, form) + ", expected ";
    m.append(expected);
    return Err{std::move(m)};
}

// A codec's value reader, with the float form when it takes one.
template <class C>
Status codec_value(const Json& v, typename C::type& out, FloatForm form) {
    if constexpr (requires { C::value(v, out, form); })
        return C::value(v, out, form);
    else
        return C::value(v, out);
}

// JSON float number, or null when not finite.
inline Json f64_json(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

// ---- record descriptions ------------------------------------------------------------

template <class R>
struct Field {
    std::string_view name;
    bool required = false;
    Status (*text)(JsonReader&, R&) = nullptr;
    Status (*value)(const Json&, R&, FloatForm) = nullptr;
    Json (*to_json)(const R&) = nullptr;
};

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using record = R;
    using type = T;
};

// A field of a record read only from JSON values: its codec needs no text reader.
template <auto Member, class Codec>
Field<typename member_of<decltype(Member)>::record> value_field(std::string_view name, bool required = false) {
    using R = typename member_of<decltype(Member)>::record;
    static_assert(std::is_same_v<typename member_of<decltype(Member)>::type, typename Codec::type>);
    Field<R> f;
    f.name = name;
    f.required = required;
    f.value = [](const Json& v, R& rec, FloatForm form) { return codec_value<Codec>(v, rec.*Member, form); };
    f.to_json = [](const R& rec) { return Codec::to_json(rec.*Member); };
    return f;
}

template <auto Member, class Codec>
Field<typename member_of<decltype(Member)>::record> field(std::string_view name, bool required = false) {
    using R = typename member_of<decltype(Member)>::record;
    Field<R> f = value_field<Member, Codec>(name, required);
    f.text = [](JsonReader& r, R& rec) { return Codec::text(r, rec.*Member); };
    return f;
}

template <class R>
struct RecordDesc {
    RecordDesc(std::string type_text, std::vector<Field<R>> fields, bool skip_unknown = false)
        : type_text(std::move(type_text)), fields(std::move(fields)), skip_unknown(skip_unknown) {
        // fields seen are tracked in one 64-bit mask
        CORLITH_ENSURE(this->fields.size() <= 64, "RecordDesc: more than 64 fields");
        std::vector<std::string_view> names;
        for (std::size_t k = 0; k < this->fields.size(); ++k) {
            names.push_back(this->fields[k].name);
            if (this->fields[k].required) min_len = k + 1;
        }
        names_text = expected_names(names);
        const std::size_t n = this->fields.size();
        length_text = this->type_text + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
        value_type_text = this->type_text;
    }

    std::string type_text;        // "struct LayerRow": invalid-type expectation
    std::vector<Field<R>> fields;  // declared order
    bool skip_unknown = false;     // unknown keys skipped with their values
    std::size_t min_len = 0;       // elements the array form needs
    std::string names_text;        // "one of `a`, `b`, `c`"
    std::string length_text;       // "struct LayerRow with 13 elements"
    // The value path of enumeration payloads names them "struct variant" and
    // takes no array form.
    std::string value_type_text;
    bool value_array_form = true;

    // Position of a key, or nothing.
    std::optional<std::size_t> find(std::string_view key) const {
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k].name == key) return k;
        return std::nullopt;
    }
    std::string unknown_field(std::string_view key) const {
        std::string m = "unknown field `";
        m.append(key);
        m += "`, expected ";
        m += names_text;
        return m;
    }
};

// The position of a key, or the record's unknown-field text.
template <class R>
Result<std::size_t> field_id(const RecordDesc<R>& d, std::string_view key) {
    if (auto k = d.find(key)) return *k;
    return Err{d.unknown_field(key)};
}

// ---- the three generic operations ---------------------------------------------------------

template <class R>
Status read_record_text(JsonReader& r, const RecordDesc<R>& d, R& out) {
    auto kind = r.peek();
    if (!kind) return Err{kind.error()};
    if (*kind == JsonKind::Object) {
        if (auto st = r.begin_object(); !st) return st;
        std::uint64_t seen = 0;
        while (true) {
            auto more = r.next_key();
            if (!more) return Err{more.error()};
            if (!*more) break;
            auto id = d.find(r.key());
            if (!id) {
                if (d.skip_unknown) {
                    if (auto st = r.skip_value(); !st) return st;
                    continue;
                }
                return r.error_at(r.key_start(), d.unknown_field(r.key()));
            }
            const std::uint64_t bit = std::uint64_t{1} << *id;
            if (seen & bit)
                return r.error_at(r.key_start(), "duplicate field `" + std::string(d.fields[*id].name) + "`");
            seen |= bit;
            if (auto st = d.fields[*id].text(r, out); !st) return st;
        }
        for (std::size_t k = 0; k < d.fields.size(); ++k)
            if (d.fields[k].required && !(seen & (std::uint64_t{1} << k)))
                return r.error_at(r.close_offset(), "missing field `" + std::string(d.fields[k].name) + "`");
        return ok_status();
    }
    if (*kind == JsonKind::Array) {
        if (auto st = r.begin_array(); !st) return st;
        for (std::size_t k = 0; k < d.fields.size(); ++k) {
            auto more = r.next_element();
            if (!more) return Err{more.error()};
            if (!*more) {
                if (k < d.min_len)
                    return r.error_at(r.close_offset(),
                                      "invalid length " + std::to_string(k) + ", expected " + d.length_text);
                return ok_status();
            }
            if (auto st = d.fields[k].text(r, out); !st) return st;
        }
        return r.end_array();
    }
    return r.invalid_type(d.type_text);
}

template <class R>
Status read_record_value(const Json& v, const RecordDesc<R>& d, R& out, FloatForm form = FloatForm::Positional) {
    if (v.is_object()) {
        std::uint64_t seen = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto id = d.find(it.key());
            if (!id) {
                if (d.skip_unknown) continue;
                return Err{d.unknown_field(it.key())};
            }
            seen |= std::uint64_t{1} << *id;
            if (auto st = d.fields[*id].value(it.value(), out, form); !st) return st;
        }
        for (std::size_t k = 0; k < d.fields.size(); ++k)
            if (d.fields[k].required && !(seen & (std::uint64_t{1} << k)))
                return Err{"missing field `" + std::string(d.fields[k].name) + "`"};
        return ok_status();
    }
    if (v.is_array() && d.value_array_form) {
        const std::size_t n = v.size();
        const std::size_t m = n < d.fields.size() ? n : d.fields.size();
        for (std::size_t k = 0; k < m; ++k)
            if (auto st = d.fields[k].value(v[k], out, form); !st) return st;
        if (n < d.min_len) return Err{"invalid length " + std::to_string(n) + ", expected " + d.length_text};
        if (n > d.fields.size())
            return Err{"invalid length " + std::to_string(n) + ", expected fewer elements in array"};
        return ok_status();
    }
    return invalid_type(v, d.value_type_text, form);
}

// Every field written, keys in byte order (the JSON object sorts them).
template <class R>
Json write_record(const RecordDesc<R>& d, const R& rec) {
    Json obj = Json::object();
    for (const auto& f : d.fields) obj[std::string(f.name)] = f.to_json(rec);
    return obj;
}

// ---- scalar codecs -----------------------------------------------------------------------------

struct F64 {
    using type = double;
    static Status text(JsonReader& r, double& out) {
        auto x = r.read_f64("f64");
        if (!x) return Err{x.error()};
        out = *x;
        return ok_status();
    }
    static Status value(const Json& v, double& out, FloatForm form = FloatForm::Positional) {
        // The three number kinds read as get<double>() would, without its
        // general conversion machinery (the bulk of tables passes here).
        if (const auto* f = v.get_ptr<const Json::number_float_t*>())
            out = *f;
        else if (const auto* u = v.get_ptr<const Json::number_unsigned_t*>())
            out = static_cast<double>(*u);
        else if (const auto* i = v.get_ptr<const Json::number_integer_t*>())
            out = static_cast<double>(*i);
        else
            return invalid_type(v, "f64", form);
        return ok_status();
    }
    static Json to_json(double x) { return f64_json(x); }
};

// An integer of type T, refused as "invalid value" outside T's range (never
// truncated) and as "invalid type" when held as a float.
template <class T, const char* Word>
struct Int {
    using type = T;
    static Status text(JsonReader& r, T& out) {
        Result<T> x = read(r);
        if (!x) return Err{x.error()};
        out = *x;
        return ok_status();
    }
    static Result<T> read(JsonReader& r) {
        if constexpr (std::is_same_v<T, std::int32_t>) return r.read_i32(Word);
        else if constexpr (std::is_same_v<T, std::int64_t>) return r.read_i64(Word);
        else if constexpr (std::is_same_v<T, std::uint32_t>) return r.read_u32(Word);
        else return r.read_u64(Word);
    }
    static Status value(const Json& v, T& out, FloatForm form = FloatForm::Positional) {
        using L = std::numeric_limits<T>;
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(L::max())) return invalid_value(v, Word, form);
            out = static_cast<T>(u);
            return ok_status();
        }
        if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            if (i < 0 && !L::is_signed) return invalid_value(v, Word, form);
            if constexpr (L::is_signed) {
                if (i < static_cast<std::int64_t>(L::min())) return invalid_value(v, Word, form);
            }
            if (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max()))
                return invalid_value(v, Word, form);
            out = static_cast<T>(i);
            return ok_status();
        }
        return invalid_type(v, Word, form);
    }
    static Json to_json(T x) { return Json(x); }
};

inline constexpr char WORD_I32[] = "i32";
inline constexpr char WORD_I64[] = "i64";
inline constexpr char WORD_U32[] = "u32";
inline constexpr char WORD_USIZE[] = "usize";
using I32 = Int<std::int32_t, WORD_I32>;
using I64 = Int<std::int64_t, WORD_I64>;
using U32 = Int<std::uint32_t, WORD_U32>;
using USize = Int<std::uint64_t, WORD_USIZE>;

struct Bool {
    using type = bool;
    static Status text(JsonReader& r, bool& out) {
        auto x = r.read_bool_as("a boolean");
        if (!x) return Err{x.error()};
        out = *x;
        return ok_status();
    }
    static Status value(const Json& v, bool& out, FloatForm form = FloatForm::Positional) {
        if (!v.is_boolean()) return invalid_type(v, "a boolean", form);
        out = v.get<bool>();
        return ok_status();
    }
    static Json to_json(bool x) { return Json(x); }
};

struct Str {
    using type = std::string;
    static Status text(JsonReader& r, std::string& out) {
        auto x = r.read_string_as("a string");
        if (!x) return Err{x.error()};
        out = std::move(*x);
        return ok_status();
    }
    static Status value(const Json& v, std::string& out, FloatForm form = FloatForm::Positional) {
        if (!v.is_string()) return invalid_type(v, "a string", form);
        out = v.get_ref<const std::string&>();
        return ok_status();
    }
    static Json to_json(const std::string& x) { return Json(x); }
};

// ---- composite codecs ------------------------------------------------------------------------------

// null (or an absent key) is none.
template <class C>
struct Opt {
    using type = std::optional<typename C::type>;
    static Status text(JsonReader& r, type& out) {
        auto null = r.take_null();
        if (!null) return Err{null.error()};
        if (*null) {
            out.reset();
            return ok_status();
        }
        typename C::type x{};
        if (auto st = C::text(r, x); !st) return st;
        out = std::move(x);
        return ok_status();
    }
    static Status value(const Json& v, type& out, FloatForm form = FloatForm::Positional) {
        if (v.is_null()) {
            out.reset();
            return ok_status();
        }
        typename C::type x{};
        if (auto st = codec_value<C>(v, x, form); !st) return st;
        out = std::move(x);
        return ok_status();
    }
    static Json to_json(const type& x) { return x ? C::to_json(*x) : Json(nullptr); }
};

template <class C>
struct List {
    using type = std::vector<typename C::type>;
    static Status text(JsonReader& r, type& out) {
        auto kind = r.peek();
        if (!kind) return Err{kind.error()};
        if (*kind != JsonKind::Array) return r.invalid_type("a sequence");
        if (auto st = r.begin_array(); !st) return st;
        out.clear();
        while (true) {
            auto more = r.next_element();
            if (!more) return Err{more.error()};
            if (!*more) return ok_status();
            out.emplace_back();
            if (auto st = C::text(r, out.back()); !st) return st;
        }
    }
    static Status value(const Json& v, type& out, FloatForm form = FloatForm::Positional) {
        const auto* items = v.get_ptr<const Json::array_t*>();
        if (!items) return invalid_type(v, "a sequence", form);
        out.clear();
        out.reserve(items->size());
        for (const auto& e : *items) {
            out.emplace_back();
            if (auto st = codec_value<C>(e, out.back(), form); !st) return st;
        }
        return ok_status();
    }
    static Json to_json(const type& x) {
        Json a = Json::array();
        for (const auto& e : x) a.push_back(C::to_json(e));
        return a;
    }
};

// A map from key text to C, read from a JSON object; a key repeated in the
// text keeps its last value. Not written (the records holding such maps are
// only read).
template <class C>
struct MapOf {
    using type = std::map<std::string, typename C::type>;
    static Status text(JsonReader& r, type& out) {
        auto kind = r.peek();
        if (!kind) return Err{kind.error()};
        if (*kind != JsonKind::Object) return r.invalid_type("a map");
        if (auto st = r.begin_object(); !st) return st;
        out.clear();
        while (true) {
            auto more = r.next_key();
            if (!more) return Err{more.error()};
            if (!*more) return ok_status();
            typename C::type x{};
            std::string key(r.key());
            if (auto st = C::text(r, x); !st) return st;
            out.insert_or_assign(std::move(key), std::move(x));
        }
    }
    static Status value(const Json& v, type& out, FloatForm form = FloatForm::Positional) {
        if (!v.is_object()) return invalid_type(v, "a map", form);
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            typename C::type x{};
            if (auto st = codec_value<C>(it.value(), x, form); !st) return st;
            out.emplace(it.key(), std::move(x));
        }
        return ok_status();
    }
    static Json to_json(const type& x) {
        Json o = Json::object();
        for (const auto& [k, e] : x) o[k] = C::to_json(e);
        return o;
    }
};

// Any JSON value, stored as is (text bounded by the reader's nesting limit).
struct AnyJson {
    using type = Json;
    static Status text(JsonReader& r, Json& out) {
        auto v = r.read_value();
        if (!v) return Err{v.error()};
        out = std::move(*v);
        return ok_status();
    }
    static Status value(const Json& v, Json& out) {
        out = v;
        return ok_status();
    }
    static Json to_json(const Json& x) { return x; }
};

// A JSON object of any values, held as a JSON object value.
struct JsonObject {
    using type = Json;
    static Status text(JsonReader& r, Json& out) {
        auto kind = r.peek();
        if (!kind) return Err{kind.error()};
        if (*kind != JsonKind::Object) return r.invalid_type("a map");
        return AnyJson::text(r, out);
    }
    static Status value(const Json& v, Json& out, FloatForm form = FloatForm::Positional) {
        if (!v.is_object()) return invalid_type(v, "a map", form);
        out = v;
        return ok_status();
    }
    static Json to_json(const Json& x) { return x; }
};

// A nested record, through its description.
template <class R, const RecordDesc<R>& (*Desc)()>
struct Record {
    using type = R;
    static Status text(JsonReader& r, R& out) { return read_record_text(r, Desc(), out); }
    static Status value(const Json& v, R& out, FloatForm form = FloatForm::Positional) {
        return read_record_value(v, Desc(), out, form);
    }
    static Json to_json(const R& x) { return write_record(Desc(), x); }
};

// ---- enumerations ----------------------------------------------------------------------------------------

// An externally tagged enumeration: a variant without fields is its name as a
// string (or {name: null}); a variant with fields is {name: payload}, the
// payload an object of its fields (in text also an array of them).
template <class E>
struct Variant {
    std::string_view name;
    const RecordDesc<E>* payload = nullptr;  // null: a variant without fields
    void (*select)(E&) = nullptr;            // sets the variant's tag
};

template <class E>
struct EnumDesc {
    EnumDesc(std::vector<Variant<E>> variants, std::size_t (*index_of)(const E&))
        : variants(std::move(variants)), index_of(index_of) {
        std::vector<std::string_view> names;
        for (const auto& v : this->variants) names.push_back(v.name);
        names_text = expected_names(names);
    }
    std::vector<Variant<E>> variants;
    std::size_t (*index_of)(const E&);
    std::string names_text;

    Result<std::size_t> variant_id(std::string_view name) const {
        for (std::size_t k = 0; k < variants.size(); ++k)
            if (variants[k].name == name) return k;
        std::string m = "unknown variant `";
        m.append(name);
        m += "`, expected ";
        m += names_text;
        return Err{std::move(m)};
    }
};

template <class E>
Status read_enum_text(JsonReader& r, const EnumDesc<E>& d, E& out) {
    auto kind = r.peek();
    if (!kind) return Err{kind.error()};
    if (*kind == JsonKind::String) {
        const std::size_t at = r.value_start();
        auto name = r.read_string();
        if (!name) return Err{name.error()};
        auto id = d.variant_id(*name);
        if (!id) return r.error_at(at, id.error());
        if (d.variants[*id].payload) return r.error_at(at, "invalid type: unit variant, expected struct variant");
        d.variants[*id].select(out);
        return ok_status();
    }
    if (*kind == JsonKind::Object) {
        if (auto st = r.begin_object(); !st) return st;
        auto more = r.next_key();
        if (!more) return Err{more.error()};
        if (!*more) return r.error_at(r.close_offset(), "expected value");
        auto id = d.variant_id(r.key());
        if (!id) return r.error_at(r.key_start(), id.error());
        const Variant<E>& var = d.variants[*id];
        if (!var.payload) {
            auto null = r.take_null();
            if (!null) return Err{null.error()};
            if (!*null) return r.invalid_type("unit");
        } else {
            auto pk = r.peek();
            if (!pk) return Err{pk.error()};
            if (*pk != JsonKind::Object && *pk != JsonKind::Array) return r.invalid_type(var.payload->type_text);
            if (auto st = read_record_text(r, *var.payload, out); !st) return st;
        }
        var.select(out);
        return r.end_object("expected value");
    }
    return r.invalid_type("string or map");
}

template <class E>
Status read_variant_value(const EnumDesc<E>& d, std::string_view name, const Json* payload, E& out,
                          FloatForm form = FloatForm::Positional) {
    auto id = d.variant_id(name);
    if (!id) return Err{id.error()};
    const Variant<E>& var = d.variants[*id];
    if (!var.payload) {
        if (payload && !payload->is_null()) return invalid_type(*payload, "unit", form);
    } else {
        if (!payload) return Err{"invalid type: unit variant, expected struct variant"};
        if (auto st = read_record_value(*payload, *var.payload, out, form); !st) return st;
    }
    var.select(out);
    return ok_status();
}

template <class E>
Status read_enum_value(const Json& v, const EnumDesc<E>& d, E& out, FloatForm form = FloatForm::Positional) {
    if (v.is_string()) return read_variant_value(d, v.get_ref<const std::string&>(), nullptr, out, form);
    if (v.is_object()) {
        if (v.size() != 1) return Err{"invalid value: map, expected map with a single key"};
        return read_variant_value(d, v.begin().key(), &v.begin().value(), out, form);
    }
    return invalid_type(v, "string or map", form);
}

template <class E>
Json write_enum(const EnumDesc<E>& d, const E& e) {
    const Variant<E>& var = d.variants[d.index_of(e)];
    if (!var.payload) return Json(std::string(var.name));
    Json o = Json::object();
    o[std::string(var.name)] = write_record(*var.payload, e);
    return o;
}

template <class E, const EnumDesc<E>& (*Desc)()>
struct Enum {
    using type = E;
    static Status text(JsonReader& r, E& out) { return read_enum_text(r, Desc(), out); }
    static Status value(const Json& v, E& out, FloatForm form = FloatForm::Positional) {
        return read_enum_value(v, Desc(), out, form);
    }
    static Json to_json(const E& x) { return write_enum(Desc(), x); }
};

}  // namespace corlith::rec
