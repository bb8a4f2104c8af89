// Material descriptions: the MaterialSpec record {model, params}, its JSON
// form, the parameter readers with their refusal texts, the evaluation of a
// spec on a wavelength grid, the MixRule of graded films, and the checks of a
// material definition row.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"
#include "materials/ema.hpp"

namespace corlith {

// The closed vocabulary of model names, in the order the unknown-model message
// lists them.
enum class MaterialModel : std::uint8_t {
    Konstant,
    Table,
    Cauchy,
    CauchyUrbach,
    Sellmeier,
    SellmeierUrbach,
    Lorentz,
    Drude,
    DrudeLorentz,
    CodyLorentz,
    ForouhiBloomerSingle,
    ForouhiBloomerMulti,
    ForouhiBloomerMetal,
    ForouhiBloomerMetal2021,
    TaucLorentz,
    UBF,
    Bruggeman,
    MaxwellGarnett,
    Looyenga,
    Lichtenecker,
    MoriTanaka,
    PowerLaw,
    Roughness,
};

inline constexpr std::size_t MATERIAL_MODEL_COUNT = 23;
const char* material_model_name(MaterialModel m);
// Exact, case-sensitive match of the whole text.
std::optional<MaterialModel> parse_material_model(std::string_view name);

struct MaterialSpec {
    std::string model;
    Json params = Json::object();  // name -> JSON value; keys in byte order
};

// The JSON form: {"model": text, "params": object} (other keys ignored) or the
// two-element list [model, params]. Errors are the record reader's own texts,
// and the nesting limits below, checked before anything is copied.
Result<MaterialSpec> material_spec_from_json(const Json& value);
Json material_spec_to_json(const MaterialSpec& spec);

// ---- parameter readers -------------------------------------------------------

Result<std::vector<double>> require_spec_params(std::string_view model, const Json& params,
                                                std::initializer_list<std::string_view> names);
Result<double> require_spec_param(std::string_view model, const Json& params,
                                  std::string_view name);
double spec_param_or(const Json& params, std::string_view name, double dflt);
double spec_param_alias(const Json& params, std::string_view name, std::string_view alternative);
Result<OwnedMatrix> spec_oscillators(std::string_view model, const Json& params,
                                     std::string_view key, std::size_t width);
Result<std::pair<RealBuf, RealBuf>> spec_table_pair(std::string_view model, const Json& params,
                                                    std::string_view key);
std::optional<RealBuf> json_number_list(const Json& value);
Result<MaterialSpec> nested_material_spec(const Json& params, std::string_view key);
// (A_fe, B_fe, C_fe) of a Forouhi-Bloomer metal spec.
Result<std::vector<double>> read_fb_free_electron(const Json& params);

// ---- evaluation ----------------------------------------------------------------

// Mixtures may nest mixtures; nesting deeper than this is refused so that a
// crafted document cannot exhaust the native stack.
inline constexpr std::size_t MAX_SPEC_NESTING = 64;
// The readers copy a spec document only when it is nested no deeper than this
// (in JSON levels, the document itself being level 1), since a copy recurses
// once per level. Specs nested MAX_SPEC_NESTING deep take about twice as many.
inline constexpr std::size_t MAX_SPEC_JSON_DEPTH = 512;

Result<NkArray> evaluate_material_spec(const MaterialSpec& spec, std::span<const double> wavelengths);
// Where a material is read under its name, its tables are checked at once: the
// first Table (the spec itself or one nested in a mixture or roughness) whose
// n_data or k_data wavelengths are not finite and ascending, as the text the
// evaluation would refuse it with.
std::optional<std::string> table_wavelength_error(const MaterialSpec& spec);

// ---- mixing rule of graded films ---------------------------------------------

struct MixRule {
    enum class Kind : std::uint8_t {
        Bruggeman = 0,
        MaxwellGarnett = 1,
        Looyenga = 2,
        Lichtenecker = 3,
        MoriTanaka = 4,
        PowerLaw = 5,
    };
    Kind kind = Kind::Bruggeman;
    std::uint64_t max_iter = 100;      // Bruggeman
    double tol = 1e-9;                 // Bruggeman
    double l = 0.3333333333333333;     // MoriTanaka depolarisation factor
    double alpha = 0.5;                // PowerLaw exponent
};

const char* mix_rule_name(MixRule::Kind kind);
// The permittivities of the mixture (inclusion n_i at fraction f in host n_h).
ComplexBuf apply_mix_rule(const MixRule& rule, CplxSpan n_i, CplxSpan n_h, double f);

// ---- material definition rows ----------------------------------------------------

// Checks a material row (model text, params, whether n_data is present): the
// first problem as a text, or nothing when the row is acceptable.
std::optional<std::string> validate_material_definition(std::string_view model, const Json& params,
                                                        bool has_n_data);

}  // namespace corlith
