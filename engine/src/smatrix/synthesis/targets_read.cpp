// Reader of target-set documents: one pass over the text into the records,
// through the record machinery of the design records (object and array forms,
// unknown, repeated and missing keys, positioned errors).
//
// Values that take one of several forms (a band, an illuminant, an observer, a
// colour reference) are read whole and then matched against their forms; a
// value that fits none is refused once, naming the form's type, as an
// untagged choice is.
#include "smatrix/synthesis/targets.hpp"

#include "config/record_codec.hpp"

namespace corlith {

namespace {

using rec::field;
using rec::RecordDesc;
using rec::F64;
using rec::Bool;
using rec::Str;
using rec::USize;
using rec::List;
using rec::Opt;

// Parses JSON text into a TargetSet through static tables that tie each key to a struct member and
// a codec. read_target_set starts at the outer table, whose lists lead to the spectral, angular
// and colour tables, and those lead to the codecs for bands, ranges, tables and references. A
// codec's text function consumes input from the JsonReader, its value function works on an already
// parsed Json, and to_json writes the member back. The two reading functions should accept the
// same shapes, so a change to one usually needs the same change in the other.
Err no_variant(const JsonReader& r, std::size_t at, std::string_view type) {
    std::string m = "data did not match any variant of untagged enum ";
    m.append(type);
    return r.error_at(at, m);
}

// Counterpart of no_variant for values that are already parsed: no reader is at hand, so the
// message carries no position.
Err no_variant_value(std::string_view type) {
    std::string m = "data did not match any variant of untagged enum ";
    m.append(type);
    return Err{std::move(m)};
}

// True for an empty array, so "[]" counts as a list of numbers. Callers test is_array first,
// because this loop does not check what kind of value it walks.
bool all_numbers(const Json& v) {
    for (const auto& e : v)
        if (!e.is_number()) return false;
    return true;
}

// ---- Band: one number, or an array of numbers -------------------------------------

std::optional<Band> band_from(const Json& v) {
    // built in place: moving a finished Band into the optional makes GCC 12 at -O1
    // warn that the vector alternative a number never holds may be used uninitialized
    if (v.is_number()) return std::optional<Band>(std::in_place, v.get<double>());
    // One element that is not a number disqualifies the whole array; nothing is converted until
    // all have been checked.
    if (v.is_array() && all_numbers(v)) {
        std::vector<double> list;
        list.reserve(v.size());
        for (const auto& e : v) list.push_back(e.get<double>());
        return std::optional<Band>(std::in_place, std::move(list));
    }
    // Null, strings, booleans, objects and mixed arrays end here, and the caller turns the empty
    // result into its own error.
    return std::nullopt;
}

// Both readers share band_from, so they agree on the accepted forms and differ only in how a
// misfit is reported.
struct BandCodec {
    using type = Band;
    static Status text(JsonReader& r, Band& out) {
        auto k = r.peek();
        if (!k) return Err{k.error()};
        // Taken before read_value moves the reader, so a misfit is reported where the band begins
        // and not where it ends.
        const std::size_t at = r.value_start();
        auto v = r.read_value();
        if (!v) return Err{v.error()};
        auto b = band_from(*v);
        if (!b) return no_variant(r, at, "Band");
        out = std::move(*b);
        return ok_status();
    }
    static Status value(const Json& v, Band& out) {
        auto b = band_from(v);
        if (!b) return no_variant_value("Band");
        out = std::move(*b);
        return ok_status();
    }
    // The form is kept as well as the numbers: a list with one element is written as [0.1], not as
    // 0.1, and reads back as a list.
    static Json to_json(const Band& b) {
        if (const double* x = std::get_if<double>(&b)) return rec::f64_json(*x);
        Json a = Json::array();
        for (double x : std::get<std::vector<double>>(b)) a.push_back(rec::f64_json(x));
        return a;
    }
};

// ---- wavelength_range: an array of exactly two numbers ----------------------------

struct RangeCodec {
    using type = std::pair<double, double>;
    // Shared by the type and length errors of both readers so that their wording stays the same.
    static constexpr const char* kExpected = "an array of length 2";
    static Status text(JsonReader& r, type& out) {
        auto k = r.peek();
        if (!k) return Err{k.error()};
        if (*k != JsonKind::Array) return r.invalid_type(kExpected);
        if (auto st = r.begin_array(); !st) return st;
        // Pointers to the two members let one loop fill both. On failure the pair may be half
        // written: in [400, "x"] the first member is already 400.
        double* slots[2] = {&out.first, &out.second};
        for (std::size_t i = 0; i < 2; ++i) {
            auto more = r.next_element();
            if (!more) return Err{more.error()};
            // i equals the number of elements read so far, so [400] reports "invalid length 1" and
            // an empty array "invalid length 0", placed at the closing bracket.
            if (!*more)
                return r.error_at(r.close_offset(),
                                  "invalid length " + std::to_string(i) + ", expected " + kExpected);
            auto x = r.read_f64();
            if (!x) return Err{x.error()};
            *slots[i] = *x;
        }
        // The loop asks for two elements only; whatever follows the second number is left to
        // end_array.
        return r.end_array();
    }
    static Status value(const Json& v, type& out) {
        if (!v.is_array()) return rec::invalid_type(v, kExpected);
        // The whole array is at hand here, so the message can give its true length, for example 3
        // for [1, 2, 3].
        if (v.size() != 2) return Err{"invalid length " + std::to_string(v.size()) + ", expected " + kExpected};
        if (auto st = F64::value(v[0], out.first); !st) return st;
        return F64::value(v[1], out.second);
    }
    static Json to_json(const type& p) {
        Json a = Json::array();
        a.push_back(rec::f64_json(p.first));
        a.push_back(rec::f64_json(p.second));
        return a;
    }
};

// ---- tables ---------------------------------------------------------------------------

struct TripleCodec {
    using type = std::array<double, 3>;
    // Reads the value whole and hands it to the other reader, so the shape rule exists once. Its
    // message has no position, but within a CmfTable that does not matter: NameOrTable replaces it
    // with its own positioned error.
    static Status text(JsonReader& r, type& out) {
        auto v = r.read_value();
        if (!v) return Err{v.error()};
        return value(*v, out);
    }
    static Status value(const Json& v, type& out) {
        // All three conditions are tested before out is written, so a refused triple leaves it
        // unchanged.
        if (!v.is_array() || v.size() != 3 || !all_numbers(v)) return Err{"invalid triple"};
        for (std::size_t i = 0; i < 3; ++i) out[i] = v[i].get<double>();
        return ok_status();
    }
    static Json to_json(const type& t) { return Json::array({t[0], t[1], t[2]}); }
};

// The table is a function-local static, built on the first call, which avoids depending on
// initialisation order. The function itself also serves as a template argument of NameOrTable.
const RecordDesc<IllumTable>& illum_table_desc() {
    static const RecordDesc<IllumTable> d(
        "struct IllumTable", {field<&IllumTable::wavelengths, List<F64>>("wavelengths", true),
                              field<&IllumTable::values, List<F64>>("values", true)});
    return d;
}

// Each xyz element goes through TripleCodec, so a row with two or four numbers makes the whole
// table fail. The lengths of the two lists are not compared here.
const RecordDesc<CmfTable>& cmf_table_desc() {
    static const RecordDesc<CmfTable> d(
        "struct CmfTable", {field<&CmfTable::wavelengths, List<F64>>("wavelengths", true),
                            field<&CmfTable::xyz, List<TripleCodec>>("xyz", true)});
    return d;
}

// A built-in name (a string) or an explicit table. The value is first read
// whole, so a syntax fault inside it is reported as such; then the table form
// is tried on its text (which keeps repeated keys visible).
template <class Table, const RecordDesc<Table>& (*Desc)(), const char* TypeName>
struct NameOrTable {
    using type = std::variant<std::string, Table>;
    static Status text(JsonReader& r, type& out) {
        auto k = r.peek();
        if (!k) return Err{k.error()};
        // Marks the start of the value, both for the error position and for cutting out its text
        // below.
        const std::size_t at = r.value_start();
        if (*k == JsonKind::String) {
            auto s = r.read_string();
            if (!s) return Err{s.error()};
            out = std::move(*s);
            return ok_status();
        }
        // Skipping moves the reader just past the value, so the current offset minus the start is
        // the exact length of its text. The outer reader is then already in place for the next
        // key, whatever the inner reader does.
        if (auto st = r.skip_value(); !st) return st;
        JsonReader sub(r.text().substr(at, r.offset() - at));
        Table table;
        // The inner reader's errors are dropped because its positions count from the start of the
        // slice; the outer reader reports the misfit at the value's real place. Calling finish
        // makes sure the table used up the whole slice.
        if (!rec::read_record_text(sub, Desc(), table) || !sub.finish()) return no_variant(r, at, TypeName);
        out = std::move(table);
        return ok_status();
    }
    static Status value(const Json& v, type& out) {
        if (v.is_string()) {
            out = v.get<std::string>();
            return ok_status();
        }
        Table table;
        // Filled in a local table first, so out keeps its old content when the value does not fit.
        if (!rec::read_record_value(v, Desc(), table)) return no_variant_value(TypeName);
        out = std::move(table);
        return ok_status();
    }
    static Json to_json(const type& x) {
        if (const auto* s = std::get_if<std::string>(&x)) return Json(*s);
        return rec::write_record(Desc(), std::get<Table>(x));
    }
};

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kIllumJson[] = "IllumJson";
constexpr char kCmfJson[] = "CmfJson";
using IllumCodec = NameOrTable<IllumTable, illum_table_desc, kIllumJson>;
using CmfCodec = NameOrTable<CmfTable, cmf_table_desc, kCmfJson>;

// ---- the colour reference: a triple, a pair, a scalar, or any other value ------------

ReferenceJson reference_from(const Json& v) {
    // The length alone decides the form: three numbers make a Triple, two make a Pair. Arrays of
    // other lengths, or with an element that is not a number, fall through and are kept as they
    // are.
    if (v.is_array() && (v.size() == 3 || v.size() == 2) && all_numbers(v)) {
        ColorReference c;
        c.form = v.size() == 3 ? ColorReference::Form::Triple : ColorReference::Form::Pair;
        for (std::size_t i = 0; i < v.size(); ++i) c.v[i] = v[i].get<double>();
        return c;
    }
    if (v.is_number()) {
        ColorReference c;
        c.form = ColorReference::Form::Scalar;
        c.v[0] = v.get<double>();
        return c;
    }
    // Returning the raw value instead of an error keeps it available for the later refusal, which
    // can then show what was written.
    return v;
}

// Reading fails only when the JSON itself cannot be read. An unsuitable reference passes through
// as raw Json, so code using the member must check which alternative it holds.
struct ReferenceCodec {
    using type = ReferenceJson;
    static Status text(JsonReader& r, type& out) {
        auto v = r.read_value();
        if (!v) return Err{v.error()};
        out = reference_from(*v);
        return ok_status();
    }
    static Status value(const Json& v, type& out) {
        out = reference_from(v);
        return ok_status();
    }
    static Json to_json(const type& x) {
        if (const Json* raw = std::get_if<Json>(&x)) return *raw;
        const ColorReference& c = std::get<ColorReference>(x);
        if (c.form == ColorReference::Form::Scalar) return rec::f64_json(c.v[0]);
        Json a = Json::array();
        // The count comes from the form, not from the storage, so a Pair is written with two
        // numbers and reads back as a Pair.
        const std::size_t n = c.form == ColorReference::Form::Triple ? 3 : 2;
        for (std::size_t i = 0; i < n; ++i) a.push_back(rec::f64_json(c.v[i]));
        return a;
    }
};

// ---- records ------------------------------------------------------------------------------

const RecordDesc<SpectralTarget>& spectral_desc() {
    using T = SpectralTarget;
    // Keys with the trailing true are the required ones; the others keep the struct's initial
    // values when absent, such as "e" for kind and no band. Take care when reordering the list:
    // records also have an array form, in which no key names a value.
    static const RecordDesc<T> d("struct SpectralTarget",
                                 {field<&T::wavelengths, List<F64>>("wavelengths", true),
                                  field<&T::values, List<F64>>("values", true),
                                  field<&T::tolerances, List<F64>>("tolerances", true),
                                  field<&T::angle, F64>("angle", true),
                                  field<&T::polarization, Str>("polarization", true),
                                  field<&T::spectral, Str>("spectral", true),
                                  field<&T::kind, Str>("kind"),
                                  field<&T::normalization_mode, Str>("normalization_mode"),
                                  field<&T::band, Opt<BandCodec>>("band"),
                                  field<&T::phase, Bool>("phase"),
                                  field<&T::weight, F64>("weight"),
                                  field<&T::normalize_count, Bool>("normalize_count"),
                                  field<&T::integral, Bool>("integral"),
                                  field<&T::environment, Opt<Str>>("environment")});
    return d;
}

const RecordDesc<AngularTarget>& angular_desc() {
    using T = AngularTarget;
    // Mirrors the spectral table except that wavelength is one number and angles is a list. An
    // option added to one kind of target usually belongs in both tables, because the compilation
    // handles both through shared templates.
    static const RecordDesc<T> d("struct AngularTarget",
                                 {field<&T::wavelength, F64>("wavelength", true),
                                  field<&T::angles, List<F64>>("angles", true),
                                  field<&T::values, List<F64>>("values", true),
                                  field<&T::tolerances, List<F64>>("tolerances", true),
                                  field<&T::polarization, Str>("polarization", true),
                                  field<&T::spectral, Str>("spectral", true),
                                  field<&T::kind, Str>("kind"),
                                  field<&T::normalization_mode, Str>("normalization_mode"),
                                  field<&T::band, Opt<BandCodec>>("band"),
                                  field<&T::phase, Bool>("phase"),
                                  field<&T::weight, F64>("weight"),
                                  field<&T::normalize_count, Bool>("normalize_count"),
                                  field<&T::integral, Bool>("integral"),
                                  field<&T::environment, Opt<Str>>("environment")});
    return d;
}

const RecordDesc<ColorTargetJson>& color_desc() {
    using T = ColorTargetJson;
    // The two tables, the reference and the range use the codecs above. When kind is absent it
    // stays "Exact" here, not the "e" of the other two records, so the spellings are not
    // interchangeable.
    static const RecordDesc<T> d("struct ColorTargetJson",
                                 {field<&T::curve, Str>("curve", true),
                                  field<&T::angle, F64>("angle", true),
                                  field<&T::illuminant, IllumCodec>("illuminant", true),
                                  field<&T::observer, CmfCodec>("observer", true),
                                  field<&T::quantity, Str>("quantity", true),
                                  field<&T::reference, ReferenceCodec>("reference", true),
                                  field<&T::distance, Str>("distance", true),
                                  field<&T::wavelength_range, Opt<RangeCodec>>("wavelength_range"),
                                  field<&T::weight, F64>("weight"),
                                  field<&T::yi_cx, Opt<F64>>("yi_cx"),
                                  field<&T::yi_cz, Opt<F64>>("yi_cz"),
                                  field<&T::kind, Str>("kind"),
                                  field<&T::transform, Str>("transform"),
                                  field<&T::integral, Bool>("integral"),
                                  field<&T::count_norm, Opt<F64>>("count_norm"),
                                  field<&T::phase, Bool>("phase"),
                                  field<&T::band, Opt<BandCodec>>("band"),
                                  field<&T::environment, Opt<Str>>("environment")});
    return d;
}

const RecordDesc<TargetSet>& target_set_desc() {
    using T = TargetSet;
    using Spectral = rec::Record<SpectralTarget, spectral_desc>;
    using Angular = rec::Record<AngularTarget, angular_desc>;
    using Color = rec::Record<ColorTargetJson, color_desc>;
    // No key is required, so an empty object is a valid document: no targets, no environments, a
    // cache size of 128 and a tolerance floor of 1e-12.
    static const RecordDesc<T> d("struct TargetSet", {field<&T::spectral, List<Spectral>>("spectral"),
                                                      field<&T::angular, List<Angular>>("angular"),
                                                      field<&T::color, List<Color>>("color"),
                                                      field<&T::cache_size, USize>("cache_size"),
                                                      field<&T::tolerance_floor, F64>("tolerance_floor"),
                                                      field<&T::environments, List<Str>>("environments")});
    return d;
}

}  // namespace

// The set is returned only after both the record and finish succeed, so a caller never sees a
// partly read one. Checking finish last brings whatever follows the record in the text under
// judgement too.
Result<TargetSet> read_target_set(std::string_view text) {
    JsonReader r(text);
    TargetSet set;
    if (Status st = rec::read_record_text(r, target_set_desc(), set); !st) return Err{st.error()};
    if (Status st = r.finish(); !st) return Err{st.error()};
    return set;
}

}  // namespace corlith
