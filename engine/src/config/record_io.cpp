/*
 * Converts the engine's configuration records between JSON and C++ structs. Function-local static
 * descriptions list a record's keys, field codecs and required flags, or an enumeration's
 * variants, and the codec aliases bind those description functions to types, so a record nests
 * another by naming its alias as a field codec. Readers start from a parsed Json value or from a
 * JsonReader and return a Result, while writers use the same codecs' to_json, so one table serves
 * both directions. Changing a table's keys or order therefore affects reading, writing and the id
 * lookups together. The put functions at the end write single keys into an object the caller
 * holds.
 */
#include "config/record_io.hpp"

#include "config/record_codec.hpp"

namespace corlith {

using namespace rec;

namespace {

// ---- descriptions (defined below; codecs refer to them by address) ------------------

const EnumDesc<MixRule>& mix_rule_desc();
const EnumDesc<GradientMode>& gradient_mode_desc();
const EnumDesc<GradientShape>& gradient_shape_desc();
const EnumDesc<InhMode>& inh_mode_desc();
const RecordDesc<GradientSpec>& gradient_spec_desc();
const RecordDesc<ErrorParams>& error_params_desc();
const RecordDesc<ErrorParamsCfg>& error_params_cfg_desc();
const RecordDesc<LayerRow>& layer_row_desc();
const RecordDesc<FixedLayerRow>& fixed_layer_row_desc();
const RecordDesc<GroupRow>& group_row_desc();
const RecordDesc<TabData>& tab_data_desc();
const RecordDesc<MaterialDef>& material_def_desc();
const RecordDesc<StructureCfg>& structure_cfg_desc();
const RecordDesc<DesignSegmentCfg>& design_segment_desc();
const RecordDesc<EnvSegmentCfg>& env_segment_desc();
const RecordDesc<EnvironmentCfg>& environment_desc();
const RecordDesc<BlockCfg>& block_cfg_desc();
const RecordDesc<DesignRequest>& design_request_desc();

using MixRuleC = Enum<MixRule, mix_rule_desc>;
using GradientModeC = Enum<GradientMode, gradient_mode_desc>;
using GradientShapeC = Enum<GradientShape, gradient_shape_desc>;
using InhModeC = Enum<InhMode, inh_mode_desc>;
using GradientSpecC = Record<GradientSpec, gradient_spec_desc>;
using ErrorParamsC = Record<ErrorParams, error_params_desc>;
using ErrorParamsCfgC = Record<ErrorParamsCfg, error_params_cfg_desc>;
using LayerRowC = Record<LayerRow, layer_row_desc>;
using FixedLayerRowC = Record<FixedLayerRow, fixed_layer_row_desc>;
using GroupRowC = Record<GroupRow, group_row_desc>;
using TabDataC = Record<TabData, tab_data_desc>;
using MaterialDefC = Record<MaterialDef, material_def_desc>;
using StructureCfgC = Record<StructureCfg, structure_cfg_desc>;
using DesignSegmentC = Record<DesignSegmentCfg, design_segment_desc>;
using EnvSegmentC = Record<EnvSegmentCfg, env_segment_desc>;
using EnvironmentC = Record<EnvironmentCfg, environment_desc>;
using BlockCfgC = Record<BlockCfg, block_cfg_desc>;
using DesignSegmentsC = MapOf<DesignSegmentC>;
using FixedRowsC = Opt<List<FixedLayerRowC>>;

// A payload record of an enumeration variant: every field required; the value
// path names it "struct variant" and takes no array form.
template <class E>
RecordDesc<E> payload_desc(std::string type_text, std::vector<Field<E>> fields, bool skip_unknown) {
    // The caller decides about unknown keys because the enumerations differ: the mix rules pass
    // false, while the gradient and inh modes pass true.
    RecordDesc<E> d(std::move(type_text), std::move(fields), skip_unknown);
    // The full name passed as type_text, such as "struct variant MixRule::Bruggeman", stays in the
    // description; only the name used on the value path is replaced by the short one.
    d.value_type_text = "struct variant";
    d.value_array_form = false;
    return d;
}

// ---- enumerations -----------------------------------------------------------------------

template <MixRule::Kind K>
void select_mix(MixRule& m) {
    // Only the tag is set. MixRule holds the fields of its payload variants side by side (max_iter
    // and tol, l, alpha), so kind tells which of them count, and the payload description fills
    // them separately.
    m.kind = K;
}

// Three variants carry a payload record and three have a null payload pointer because their name
// says everything. The payloads pass false for skip_unknown, so a stray key beside alpha in a
// PowerLaw payload is not skipped the way it would be in a gradient mode.
const EnumDesc<MixRule>& mix_rule_desc() {
    // The payload descriptions are static because the enumeration table below stores their
    // addresses. As ordinary locals they would be gone after the first call, while the table lives
    // on.
    static const RecordDesc<MixRule> bruggeman = payload_desc<MixRule>(
        "struct variant MixRule::Bruggeman",
        {field<&MixRule::max_iter, USize>("max_iter", true), field<&MixRule::tol, F64>("tol", true)}, false);
    static const RecordDesc<MixRule> mori_tanaka = payload_desc<MixRule>(
        "struct variant MixRule::MoriTanaka", {field<&MixRule::l, F64>("l", true)}, false);
    static const RecordDesc<MixRule> power_law = payload_desc<MixRule>(
        "struct variant MixRule::PowerLaw", {field<&MixRule::alpha, F64>("alpha", true)}, false);
    // The last argument turns a value into its place in this table by casting kind, so the entries
    // must stand in the order of MixRule::Kind. Counting from 0, PowerLaw is entry 5 and its
    // enumerator must have the value 5. A new variant has to go into both lists at the same
    // position, or values would be matched with another variant's name and payload.
    static const EnumDesc<MixRule> d(
        {
            {"Bruggeman", &bruggeman, select_mix<MixRule::Kind::Bruggeman>},
            {"MaxwellGarnett", nullptr, select_mix<MixRule::Kind::MaxwellGarnett>},
            {"Looyenga", nullptr, select_mix<MixRule::Kind::Looyenga>},
            {"Lichtenecker", nullptr, select_mix<MixRule::Kind::Lichtenecker>},
            {"MoriTanaka", &mori_tanaka, select_mix<MixRule::Kind::MoriTanaka>},
            {"PowerLaw", &power_law, select_mix<MixRule::Kind::PowerLaw>},
        },
        [](const MixRule& m) { return static_cast<std::size_t>(m.kind); });
    return d;
}

// Sets the tag alone, as select_mix does. Both modes share the member f_start, so its value can be
// interpreted correctly only together with kind.
template <GradientMode::Kind K>
void select_mode(GradientMode& m) {
    m.kind = K;
}

// Kept as a function of its own, unlike the other payload descriptions, because
// rate_capped_mode_field_id also searches it. The lookup and the enumeration table thus use the
// same field list and cannot drift apart.
const RecordDesc<GradientMode>& rate_capped_mode_desc() {
    // Unknown keys of a mode's field object are skipped with their values.
    static const RecordDesc<GradientMode> d = payload_desc<GradientMode>(
        "struct variant GradientMode::RateCapped",
        {field<&GradientMode::f_start, F64>("f_start", true), field<&GradientMode::rate, F64>("rate", true),
         field<&GradientMode::ref_thickness, F64>("ref_thickness", true),
         field<&GradientMode::f_min, F64>("f_min", true), field<&GradientMode::f_max, F64>("f_max", true)},
        true);
    return d;
}

// The FixedSpan payload is local to this function, while the RateCapped payload comes from
// rate_capped_mode_desc, which is initialised during this call if nothing has used it before. That
// function must not call back into this one, since re-entering the initialisation of a static
// local is undefined behaviour.
const EnumDesc<GradientMode>& gradient_mode_desc() {
    static const RecordDesc<GradientMode> fixed_span = payload_desc<GradientMode>(
        "struct variant GradientMode::FixedSpan",
        {field<&GradientMode::f_start, F64>("f_start", true), field<&GradientMode::f_end, F64>("f_end", true)},
        true);
    // As with the mix rules, the cast of kind is the table position, so FixedSpan must be 0 and
    // RateCapped 1 in GradientMode::Kind.
    static const EnumDesc<GradientMode> d(
        {
            {"FixedSpan", &fixed_span, select_mode<GradientMode::Kind::FixedSpan>},
            {"RateCapped", &rate_capped_mode_desc(), select_mode<GradientMode::Kind::RateCapped>},
        },
        [](const GradientMode& m) { return static_cast<std::size_t>(m.kind); });
    return d;
}

// GradientShape is itself the enumeration and has no kind member, so the entry assigns the value
// directly. The index function returns a constant 0, which is right only while Linear is the sole
// entry; adding a shape means deriving the index from the argument as well.
const EnumDesc<GradientShape>& gradient_shape_desc() {
    static const EnumDesc<GradientShape> d({{"Linear", nullptr, [](GradientShape& s) { s = GradientShape::Linear; }}},
                                           [](const GradientShape&) { return std::size_t{0}; });
    return d;
}

// Sets only kind; rate, ref_thickness and cap are filled from the RateCapped payload and have no
// entry under Fixed.
template <InhMode::Kind K>
void select_inh(InhMode& m) {
    m.kind = K;
}

// Fixed has no payload, while RateCapped needs its three numbers and skips unknown keys. Table
// order follows InhMode::Kind here too: Fixed at 0, RateCapped at 1.
const EnumDesc<InhMode>& inh_mode_desc() {
    static const RecordDesc<InhMode> rate_capped = payload_desc<InhMode>(
        "struct variant InhMode::RateCapped",
        {field<&InhMode::rate, F64>("rate", true), field<&InhMode::ref_thickness, F64>("ref_thickness", true),
         field<&InhMode::cap, F64>("cap", true)},
        true);
    static const EnumDesc<InhMode> d(
        {
            {"Fixed", nullptr, select_inh<InhMode::Kind::Fixed>},
            {"RateCapped", &rate_capped, select_inh<InhMode::Kind::RateCapped>},
        },
        [](const InhMode& m) { return static_cast<std::size_t>(m.kind); });
    return d;
}

// ---- records ------------------------------------------------------------------------------

const RecordDesc<GradientSpec>& gradient_spec_desc() {
    // Both materials, ema and mode must be present; shape and sublayers may be left out. Because
    // sublayers is wrapped in Opt, the struct can tell an absent count from a given one instead of
    // relying on a reserved number.
    static const RecordDesc<GradientSpec> d(
        "struct GradientSpec",
        {
            field<&GradientSpec::material_a, Str>("material_a", true),
            field<&GradientSpec::material_b, Str>("material_b", true),
            field<&GradientSpec::ema, MixRuleC>("ema", true),
            field<&GradientSpec::mode, GradientModeC>("mode", true),
            field<&GradientSpec::shape, GradientShapeC>("shape"),
            field<&GradientSpec::sublayers, Opt<U32>>("sublayers"),
        });
    return d;
}

// Builds one field list for two structs that have the same eight member names. With required set
// to true a record must give the whole law; with false it may give any part of it. Adding a name
// here needs the member in both ErrorParams and ErrorParamsCfg, or the template does not compile.
template <class P>
std::vector<Field<P>> error_law_fields(bool required) {
    return {
        field<&P::abs_mean_delta_g, F64>("abs_mean_delta_g", required),
        field<&P::abs_std_dev, F64>("abs_std_dev", required),
        field<&P::rel_mean_delta_g, F64>("rel_mean_delta_g", required),
        field<&P::rel_std_dev, F64>("rel_std_dev", required),
        field<&P::abs_mean_delta_h, F64>("abs_mean_delta_h", required),
        field<&P::abs_variance, F64>("abs_variance", required),
        field<&P::rel_mean_delta_h, F64>("rel_mean_delta_h", required),
        field<&P::rel_variance, F64>("rel_variance", required),
    };
}

// The strict form: the eight numbers are required, but the final true makes unknown keys pass, so
// an object may carry additional data beside the law.
const RecordDesc<ErrorParams>& error_params_desc() {
    static const RecordDesc<ErrorParams> d("struct ErrorParams", error_law_fields<ErrorParams>(true), true);
    return d;
}

// The configuration form: the same keys in the same order with none required, so an object giving
// only abs_std_dev is complete as far as required fields go.
const RecordDesc<ErrorParamsCfg>& error_params_cfg_desc() {
    static const RecordDesc<ErrorParamsCfg> d("struct ErrorParamsCfg", error_law_fields<ErrorParamsCfg>(false));
    return d;
}

// Shared by LayerRow and FixedLayerRow so that both accept the same keys in the same order. Only
// material_code and thickness_nm are required, and they come first, which matters wherever a
// record is read by position. Put a new optional field at the end to leave existing positions
// alone.
template <class Row>
std::vector<Field<Row>> layer_row_fields() {
    return {
        field<&Row::material_code, Str>("material_code", true),
        field<&Row::thickness_nm, F64>("thickness_nm", true),
        field<&Row::coherent, Bool>("coherent"),
        field<&Row::roughness_nm, F64>("roughness_nm"),
        field<&Row::rough_type, I32>("rough_type"),
        field<&Row::inhomogen, Bool>("inhomogen"),
        field<&Row::inh_delta, F64>("inh_delta"),
        field<&Row::interface, Bool>("interface"),
        field<&Row::interface_thickness_nm, F64>("interface_thickness_nm"),
        field<&Row::optimize, Bool>("optimize"),
        field<&Row::needle, Bool>("needle"),
        field<&Row::layer_type, I32>("layer_type"),
        field<&Row::gradient, Opt<GradientSpecC>>("gradient"),
    };
}

const RecordDesc<LayerRow>& layer_row_desc() {
    static const RecordDesc<LayerRow> d("struct LayerRow", layer_row_fields<LayerRow>());
    return d;
}

// Uses the same field list as LayerRow; only the struct and the type name given to the description
// differ.
const RecordDesc<FixedLayerRow>& fixed_layer_row_desc() {
    static const RecordDesc<FixedLayerRow> d("struct FixedLayerRow", layer_row_fields<FixedLayerRow>());
    return d;
}

// Only name is required. The error types and the error parameters are not listed in the same
// order: n_error_type comes second among the types, but n_error_params comes fifth among the
// parameters. A position in one run therefore cannot be used to find its partner in the other.
const RecordDesc<GroupRow>& group_row_desc() {
    using G = GroupRow;
    static const RecordDesc<GroupRow> d(
        "struct GroupRow",
        {
            field<&G::name, Str>("name", true),
            field<&G::thick_factor, F64>("thick_factor"),
            field<&G::thick_summand, F64>("thick_summand"),
            field<&G::n_factor, F64>("n_factor"),
            field<&G::k_factor, F64>("k_factor"),
            field<&G::inh_delta_summand, F64>("inh_delta_summand"),
            field<&G::roughness_summand, F64>("roughness_summand"),
            field<&G::interface_summand, F64>("interface_summand"),
            field<&G::error_mask, List<I32>>("error_mask"),
            field<&G::optimization_mask, List<I32>>("optimization_mask"),
            field<&G::thickness_error_type, I32>("thickness_error_type"),
            field<&G::n_error_type, I32>("n_error_type"),
            field<&G::k_error_type, I32>("k_error_type"),
            field<&G::inh_delta_error_type, I32>("inh_delta_error_type"),
            field<&G::roughness_error_type, I32>("roughness_error_type"),
            field<&G::interface_error_type, I32>("interface_error_type"),
            field<&G::thickness_error_params, ErrorParamsCfgC>("thickness_error_params"),
            field<&G::inh_delta_error_params, ErrorParamsCfgC>("inh_delta_error_params"),
            field<&G::roughness_error_params, ErrorParamsCfgC>("roughness_error_params"),
            field<&G::interface_error_params, ErrorParamsCfgC>("interface_error_params"),
            field<&G::n_error_params, ErrorParamsCfgC>("n_error_params"),
            field<&G::k_error_params, ErrorParamsCfgC>("k_error_params"),
        });
    return d;
}

// Neither list is marked required, so an object with only wavelengths still has every field the
// description demands.
const RecordDesc<TabData>& tab_data_desc() {
    static const RecordDesc<TabData> d("struct TabData", {field<&TabData::wavelengths, List<F64>>("wavelengths"),
                                                          field<&TabData::values, List<F64>>("values")});
    return d;
}

// The params field uses JsonObject rather than a record codec, so this table does not name its
// keys. Likewise model is a plain string here, with no table of permitted names.
const RecordDesc<MaterialDef>& material_def_desc() {
    // code is optional but holds its place in the array form: name, code and
    // model are the three elements an array needs.
    static const RecordDesc<MaterialDef> d("struct MaterialDef",
                                           {
                                               field<&MaterialDef::name, Str>("name", true),
                                               field<&MaterialDef::code, Opt<Str>>("code"),
                                               field<&MaterialDef::model, Str>("model", true),
                                               field<&MaterialDef::params, JsonObject>("params"),
                                               field<&MaterialDef::n_data, Opt<TabDataC>>("n_data"),
                                               field<&MaterialDef::k_data, Opt<TabDataC>>("k_data"),
                                           });
    return d;
}

// The layers key must be present, but groups may be absent. Rows and groups are nested through
// their own codecs, so a change to either table applies here without further edits.
const RecordDesc<StructureCfg>& structure_cfg_desc() {
    static const RecordDesc<StructureCfg> d("struct StructureCfg",
                                            {
                                                field<&StructureCfg::label, Str>("label", true),
                                                field<&StructureCfg::layers, List<LayerRowC>>("layers", true),
                                                field<&StructureCfg::groups, List<GroupRowC>>("groups"),
                                            });
    return d;
}

const RecordDesc<DesignSegmentCfg>& design_segment_desc() {
    static const RecordDesc<DesignSegmentCfg> d(
        "struct DesignSegmentCfg", {field<&DesignSegmentCfg::layers, List<LayerRowC>>("layers", true)});
    return d;
}

// Both keys are optional, so a segment can hold rows, a design string, both or neither. Wrapping
// the rows in Opt keeps a missing list distinct from an empty one, a difference a plain vector
// would lose.
const RecordDesc<EnvSegmentCfg>& env_segment_desc() {
    static const RecordDesc<EnvSegmentCfg> d("struct EnvSegmentCfg",
                                             {field<&EnvSegmentCfg::layers, FixedRowsC>("layers"),
                                              field<&EnvSegmentCfg::design, Opt<Str>>("design")});
    return d;
}

// The stack is a list and not a map, so its segments have an order; the key itself must be
// present.
const RecordDesc<EnvironmentCfg>& environment_desc() {
    static const RecordDesc<EnvironmentCfg> d("struct EnvironmentCfg",
                                              {field<&EnvironmentCfg::name, Str>("name", true),
                                               field<&EnvironmentCfg::stack, List<EnvSegmentC>>("stack", true)});
    return d;
}

// Only structure is required. The repeat count is read with the 64-bit codec while kind uses the
// 32-bit one, so the two accept different ranges.
const RecordDesc<BlockCfg>& block_cfg_desc() {
    static const RecordDesc<BlockCfg> d("struct BlockCfg", {
                                                               field<&BlockCfg::structure, Str>("structure", true),
                                                               field<&BlockCfg::inverted, Bool>("inverted"),
                                                               field<&BlockCfg::repeat_count, I64>("repeat_count"),
                                                               field<&BlockCfg::label, Str>("label"),
                                                               field<&BlockCfg::kind, I32>("kind"),
                                                           });
    return d;
}

// The top-level record: structure and library are required, the rest may be absent. An object with
// just those two keys, the structure holding its label and layers, gives every required field. The
// values in film_flags and per_film_flags use AnyJson, so this table sets no type for them;
// per_film_flags has one more level of keys than film_flags.
const RecordDesc<DesignRequest>& design_request_desc() {
    using D = DesignRequest;
    static const RecordDesc<DesignRequest> d(
        "struct DesignRequest",
        {
            field<&D::structure, StructureCfgC>("structure", true),
            field<&D::library, List<MaterialDefC>>("library", true),
            field<&D::contrast, MapOf<Str>>("contrast"),
            field<&D::film_flags, MapOf<AnyJson>>("film_flags"),
            field<&D::per_film_flags, MapOf<MapOf<AnyJson>>>("per_film_flags"),
            field<&D::ambient_name, Str>("ambient_name"),
            field<&D::substrate_name, Str>("substrate_name"),
            field<&D::design, DesignSegmentsC>("design"),
            field<&D::environments, List<EnvironmentC>>("environments"),
        });
    return d;
}

// ---- adapters -------------------------------------------------------------------------------

template <class C>
Result<typename C::type> from_value(const Json& v, FloatForm form = FloatForm::Positional) {
    // Value-initialising the result gives its members a defined state before the codec fills it.
    // FloatForm defaults to Positional; the functions ending in _with exist to let a caller choose
    // another form.
    typename C::type x{};
    // On failure only the error is returned and x is dropped, so a partly filled record does not
    // reach the caller.
    if (auto st = C::value(v, x, form); !st) return Err{st.error()};
    return x;
}

// Text counterpart of from_value. It reads through the caller's reader and does not call finish(),
// so it can be used for one value in the middle of a larger document, with the caller reading on
// afterwards.
template <class C>
Result<typename C::type> from_text(JsonReader& r) {
    typename C::type x{};
    if (auto st = C::text(r, x); !st) return Err{st.error()};
    return x;
}

// For callers that have already split a variant into its name and payload. The payload is a
// pointer because some variants, such as Looyenga, have none; it is handed on unchanged, and
// read_variant_value decides whether name and payload fit the description.
template <class E>
Result<E> variant_from_value(const EnumDesc<E>& d, std::string_view name, const Json* payload) {
    E x{};
    if (auto st = read_variant_value(d, name, payload, x); !st) return Err{st.error()};
    return x;
}

}  // namespace

// ---- lookups ------------------------------------------------------------------------------------

Result<std::size_t> layer_row_field_id(std::string_view key) { return field_id(layer_row_desc(), key); }
Result<std::size_t> group_row_field_id(std::string_view key) { return field_id(group_row_desc(), key); }
Result<std::size_t> gradient_spec_field_id(std::string_view key) { return field_id(gradient_spec_desc(), key); }
Result<std::size_t> material_def_field_id(std::string_view key) { return field_id(material_def_desc(), key); }
// Searches the configuration form, but the names and order hold for ErrorParams as well, since
// error_law_fields builds both lists.
Result<std::size_t> error_params_field_id(std::string_view key) { return field_id(error_params_cfg_desc(), key); }
Result<std::size_t> mix_rule_variant_id(std::string_view name) { return mix_rule_desc().variant_id(name); }
// Returns an optional instead of a Result because it calls find on the description directly. A
// caller can thus treat a key without a match as something to skip, in line with the mode's rule
// for unknown keys, and not as an error.
std::optional<std::size_t> rate_capped_mode_field_id(std::string_view key) {
    return rate_capped_mode_desc().find(key);
}

// ---- gradients -------------------------------------------------------------------------------------

Result<MixRule> mix_rule_from_value(const Json& v) { return from_value<MixRuleC>(v); }
Result<GradientMode> gradient_mode_from_value(const Json& v) { return from_value<GradientModeC>(v); }
Result<GradientShape> gradient_shape_from_value(const Json& v) { return from_value<GradientShapeC>(v); }
Result<InhMode> inh_mode_from_value(const Json& v) { return from_value<InhModeC>(v); }
// Same reading as inh_mode_from_value, with the float form passed through to the codec instead of
// the default.
Result<InhMode> inh_mode_from_value_with(const Json& v, FloatForm form) { return from_value<InhModeC>(v, form); }

// This and the three functions below bind the matching enumeration table to variant_from_value, so
// the split form uses the same variants as the whole-value readers.
Result<MixRule> mix_rule_variant_from_value(std::string_view name, const Json* payload) {
    return variant_from_value(mix_rule_desc(), name, payload);
}
Result<GradientMode> gradient_mode_variant_from_value(std::string_view name, const Json* payload) {
    return variant_from_value(gradient_mode_desc(), name, payload);
}
Result<GradientShape> gradient_shape_variant_from_value(std::string_view name, const Json* payload) {
    return variant_from_value(gradient_shape_desc(), name, payload);
}
Result<InhMode> inh_mode_variant_from_value(std::string_view name, const Json* payload) {
    return variant_from_value(inh_mode_desc(), name, payload);
}

Result<MixRule> mix_rule_from_text(JsonReader& r) { return from_text<MixRuleC>(r); }
Result<GradientMode> gradient_mode_from_text(JsonReader& r) { return from_text<GradientModeC>(r); }
Result<GradientShape> gradient_shape_from_text(JsonReader& r) { return from_text<GradientShapeC>(r); }

Result<GradientSpec> gradient_spec_from_value(const Json& v) { return from_value<GradientSpecC>(v); }
Result<GradientSpec> gradient_spec_from_value_with(const Json& v, FloatForm form) {
    return from_value<GradientSpecC>(v, form);
}
// Uses Opt around the record codec, so a successful Result may still hold an empty optional.
// Callers must check both levels: first for an error, then for a gradient.
Result<std::optional<GradientSpec>> optional_gradient_spec_from_text(JsonReader& r) {
    return from_text<Opt<GradientSpecC>>(r);
}

// The writers below use the same codecs as the readers, so variant names and field keys come from
// one table and need no second list here.
Json mix_rule_to_value(const MixRule& m) { return MixRuleC::to_json(m); }
Json gradient_mode_to_value(const GradientMode& m) { return GradientModeC::to_json(m); }
Json gradient_shape_to_value(GradientShape s) { return GradientShapeC::to_json(s); }
Json gradient_spec_to_value(const GradientSpec& g) { return GradientSpecC::to_json(g); }
Json inh_mode_to_value(const InhMode& m) { return InhModeC::to_json(m); }

// ---- error laws ---------------------------------------------------------------------------------------

Result<ErrorParams> error_params_from_value(const Json& v) { return from_value<ErrorParamsC>(v); }
Result<ErrorParams> error_params_from_value_with(const Json& v, FloatForm form) {
    return from_value<ErrorParamsC>(v, form);
}
Json error_params_to_value(const ErrorParams& p) { return ErrorParamsC::to_json(p); }
// Accepts partial laws, unlike error_params_from_value, which needs all eight numbers; choose by
// whether missing entries are acceptable to the caller.
Result<ErrorParamsCfg> error_params_cfg_from_value(const Json& v) { return from_value<ErrorParamsCfgC>(v); }
Result<ErrorParamsCfg> error_params_cfg_from_text(JsonReader& r) { return from_text<ErrorParamsCfgC>(r); }
Json error_params_cfg_to_value(const ErrorParamsCfg& p) { return ErrorParamsCfgC::to_json(p); }

// ---- layer rows ---------------------------------------------------------------------------------------

Result<LayerRow> layer_row_from_value(const Json& v) { return from_value<LayerRowC>(v); }
// The list form reads an array of rows as one value, so an error in a row fails the whole call and
// no shorter list is returned.
Result<std::vector<LayerRow>> layer_rows_from_value(const Json& v) { return from_value<List<LayerRowC>>(v); }
Result<std::vector<LayerRow>> layer_rows_from_text(JsonReader& r) { return from_text<List<LayerRowC>>(r); }
Json layer_row_to_value(const LayerRow& row) { return LayerRowC::to_json(row); }

// Reads a single row; fixed_layer_row_from_value below, despite its singular name, reads an
// optional list of them.
Result<FixedLayerRow> fixed_layer_row_from_one_value(const Json& v) { return from_value<FixedLayerRowC>(v); }
// The result has three outcomes: an error, an empty optional, or a vector that may itself be
// empty. FixedRowsC is also the codec of the layers field in EnvSegmentCfg, so both places read
// rows alike.
Result<std::optional<std::vector<FixedLayerRow>>> fixed_layer_row_from_value(const Json& v) {
    return from_value<FixedRowsC>(v);
}
Result<std::optional<std::vector<FixedLayerRow>>> fixed_layer_rows_from_text(JsonReader& r) {
    return from_text<FixedRowsC>(r);
}
Json fixed_layer_row_to_value(const FixedLayerRow& row) { return FixedLayerRowC::to_json(row); }

// ---- group rows ------------------------------------------------------------------------------------------

Result<GroupRow> group_row_from_value(const Json& v) { return from_value<GroupRowC>(v); }
Result<std::vector<GroupRow>> group_rows_from_value(const Json& v) { return from_value<List<GroupRowC>>(v); }
Result<std::vector<GroupRow>> group_rows_from_text(JsonReader& r) { return from_text<List<GroupRowC>>(r); }
Json group_row_to_value(const GroupRow& row) { return GroupRowC::to_json(row); }

// ---- materials --------------------------------------------------------------------------------------------

Result<MaterialDef> material_def_from_value(const Json& v) { return from_value<MaterialDefC>(v); }
Result<std::vector<MaterialDef>> read_material_defs(JsonReader& r) { return from_text<List<MaterialDefC>>(r); }
Json material_def_to_value(const MaterialDef& m) { return MaterialDefC::to_json(m); }
// Reads through Opt, whereas tab_data_to_value writes a plain TabData. To write an optional table,
// use json_map_put_tab_data.
Result<std::optional<TabData>> tab_data_from_value(const Json& v) { return from_value<Opt<TabDataC>>(v); }
Result<std::optional<TabData>> read_tab_data(JsonReader& r) { return from_text<Opt<TabDataC>>(r); }
Json tab_data_to_value(const TabData& t) { return TabDataC::to_json(t); }

// ---- structures, segments, environments, blocks ---------------------------------------------------------------

Result<StructureCfg> structure_cfg_from_value(const Json& v) { return from_value<StructureCfgC>(v); }
Result<StructureCfg> structure_cfg_from_text(JsonReader& r) { return from_text<StructureCfgC>(r); }
Json structure_cfg_to_value(const StructureCfg& s) { return StructureCfgC::to_json(s); }

Result<DesignSegmentCfg> design_segment_cfg_from_value(const Json& v) { return from_value<DesignSegmentC>(v); }
Result<DesignSegments> design_segments_from_value(const Json& v) { return from_value<DesignSegmentsC>(v); }
Result<DesignSegments> design_segments_from_text(JsonReader& r) { return from_text<DesignSegmentsC>(r); }
// Takes the whole map of segments, not a single segment as the name suggests, and is the
// counterpart of design_segments_from_value.
Json design_segment_to_value(const DesignSegments& segments) { return DesignSegmentsC::to_json(segments); }

Result<std::vector<EnvironmentCfg>> environments_from_value(const Json& v) {
    return from_value<List<EnvironmentC>>(v);
}
Result<std::vector<EnvironmentCfg>> read_environments(JsonReader& r) { return from_text<List<EnvironmentC>>(r); }
// Reads only a list of segments, with the codec that the stack field of an environment uses, for
// callers that are already positioned at that list.
Result<std::vector<EnvSegmentCfg>> read_env_segments(JsonReader& r) { return from_text<List<EnvSegmentC>>(r); }
// The argument is a span, so the array is assembled here element by element, in the order given.
// An empty span produces an empty array.
Json environments_to_value(std::span<const EnvironmentCfg> environments) {
    Json a = Json::array();
    for (const auto& e : environments) a.push_back(EnvironmentC::to_json(e));
    return a;
}

Result<BlockCfg> block_cfg_from_value(const Json& v) { return from_value<BlockCfgC>(v); }
Json block_cfg_to_value(const BlockCfg& b) { return BlockCfgC::to_json(b); }

// ---- design request ----------------------------------------------------------------------------------------

Result<DesignRequest> read_design_request(std::string_view text) {
    // This function owns its reader, unlike the other text readers, which borrow one from the
    // caller. It takes the complete document as text.
    JsonReader r(text);
    DesignRequest req;
    // The record must be read before finish() is called, and a failure here returns at once, so
    // finish() never runs on a reader stopped partway through.
    if (auto st = read_record_text(r, design_request_desc(), req); !st) return Err{st.error()};
    // An error from finish() fails the whole request even though the record itself was read; req
    // is returned only when both steps succeed.
    if (auto st = r.finish(); !st) return Err{st.error()};
    return req;
}

// ---- field writers ---------------------------------------------------------------------------------------------

void json_map_put_str(Json& obj, std::string_view key, std::string_view text) {
    // The view is copied into an owned string, so the object does not depend on the caller's
    // buffer. Assigning through the key also replaces a value stored there earlier.
    obj[std::string(key)] = std::string(text);
}
// The key is written even when text is empty of a value; Opt<Str> then decides how that absence is
// represented. Callers that want the key left out must not make the call.
void json_map_put_opt_str(Json& obj, std::string_view key, const std::optional<std::string>& text) {
    obj[std::string(key)] = Opt<Str>::to_json(text);
}
// Doubles go through f64_json here, in json_map_put_f64_list and in json_variant_put_f64.
// Assigning a double directly would bypass that conversion and could make numbers differ between
// writers.
void json_map_put_f64(Json& obj, std::string_view key, double x) { obj[std::string(key)] = f64_json(x); }
void json_map_put_bool(Json& obj, std::string_view key, bool b) { obj[std::string(key)] = b; }
void json_map_put_i64(Json& obj, std::string_view key, std::int64_t i) { obj[std::string(key)] = i; }
// The key is fixed to the name used in the layer row table. That table reads the field with I32,
// so a code meant to be read back has to stay within 2147483647 although the parameter is
// unsigned.
void json_map_put_layer_type(Json& obj, std::uint32_t code) { obj["layer_type"] = code; }
// Starting from Json::array() makes an empty list come out as an array with no elements. The array
// is complete before it is moved into the object.
void json_map_put_int_list(Json& obj, std::string_view key, std::span<const std::int32_t> list) {
    Json a = Json::array();
    for (std::int32_t v : list) a.push_back(v);
    obj[std::string(key)] = std::move(a);
}
void json_map_put_f64_list(Json& obj, std::string_view key, std::span<const double> list) {
    Json a = Json::array();
    for (double v : list) a.push_back(f64_json(v));
    obj[std::string(key)] = std::move(a);
}
// Writes the configuration form; the key is a parameter because a group row has six such fields,
// from thickness_error_params to k_error_params.
void json_map_put_error_params(Json& obj, std::string_view key, const ErrorParamsCfg& p) {
    obj[std::string(key)] = ErrorParamsCfgC::to_json(p);
}
void json_map_put_tab_data(Json& obj, std::string_view key, const std::optional<TabData>& t) {
    obj[std::string(key)] = Opt<TabDataC>::to_json(t);
}
// Writes under "layers", the key that StructureCfg and DesignSegmentCfg read, and keeps the order
// of the rows.
void json_map_put_layer_rows(Json& obj, std::span<const LayerRow> rows) {
    Json a = Json::array();
    for (const auto& row : rows) a.push_back(LayerRowC::to_json(row));
    obj["layers"] = std::move(a);
}
void json_map_put_params(Json& obj, const Json& params) { obj["params"] = params; }
// Writes the "gradient" key whether or not a gradient is present, leaving the form of an absent
// one to Opt. It shares its key with json_map_put_gradient, so calling both on one object keeps
// the later value.
void json_map_put_opt_gradient(Json& obj, const std::optional<GradientSpec>& g) {
    obj["gradient"] = Opt<GradientSpecC>::to_json(g);
}
void json_map_put_gradient(Json& obj, const GradientSpec& g) { obj["gradient"] = GradientSpecC::to_json(g); }
// No record table above lists "inh_mode", so the record codecs do not read it back; a caller takes
// the value out and passes it to inh_mode_from_value.
void json_map_put_inh_mode(Json& obj, const InhMode& m) { obj["inh_mode"] = InhModeC::to_json(m); }
// Does the same as json_map_put_f64 but is meant for a variant's payload object, so key should be
// one of the payload's field names, such as "alpha" for PowerLaw.
void json_variant_put_f64(Json& payload, std::string_view key, double x) { payload[std::string(key)] = f64_json(x); }

}  // namespace corlith
