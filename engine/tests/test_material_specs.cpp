// MaterialSpec reading, evaluation and material definition checks: engine
// pieces that Python reaches only through the structure model's providers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "materials/cody_lorentz.hpp"
#include "materials/table.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"
#include "structure/specs.hpp"

namespace corlith {
namespace {

// Parsing throws on malformed text, so a typo in a test literal ends the test with an exception
// instead of looking like a refusal.
Json J(const char* text) { return Json::parse(text); }

// Use this only with texts that the spec reader accepts. EXPECT_TRUE records a failure but does
// not return, so the value is taken from the result either way. Tests of reader refusals call
// material_spec_from_json themselves.
MaterialSpec S(const char* text) {
    auto r = material_spec_from_json(J(text));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// Wavelengths in nanometres. They correspond to photon energies from about 3.54 down to 1.24 eV,
// inside the 0.01 to 80 eV grid of the Kramers-Kronig models, so those models can be evaluated on
// the default grid too.
const std::vector<double> kSpecWl = {350.0, 500.0, 633.0, 1000.0};

// Evaluates a spec that must succeed. ASSERT macros cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and an empty array comes back. A caller that only
// loops over the result then checks nothing more, but the test has already failed.
NkArray eval_ok(const char* text, const std::vector<double>& wl = kSpecWl) {
    auto r = evaluate_material_spec(S(text), wl);
    EXPECT_TRUE(r.ok()) << text << " -> " << r.error();
    return r.ok() ? std::move(r).value() : NkArray{};
}

// The view does not own its data, so the vector must outlive it. A step of 1 marks the grid as
// contiguous, which the per-wavelength models require once a grid is large.
StridedView<double> view(const std::vector<double>& v) { return StridedView<double>{v.data(), v.size(), 1}; }

// ---- readers -------------------------------------------------------------------

TEST(SpecReaders, RequiredParams) {
    // Whole JSON numbers are accepted and converted to double, one value for each requested name.
    auto ints = require_spec_params("Cauchy", J(R"({"A": 1, "B": 2, "C": 3})"), {"A", "B", "C"});
    ASSERT_TRUE(ints.ok());
    EXPECT_EQ(*ints, (std::vector<double>{1.0, 2.0, 3.0}));
    auto neg = require_spec_param("X", J(R"({"v": -7})"), "v");
    EXPECT_EQ(*neg, -7.0);

    // The type of the names that are present is checked before absent names are reported. `{"A":
    // "1.0"}` also lacks B and C, yet the text speaks only of A. A null counts as present and not
    // numeric, and a number written as text is not converted. If the present values are fine, the
    // missing names are listed together.
    struct Case {
        const char* params;
        const char* text;
    } cases[] = {
        {R"({"A": "1.0"})", "Cauchy param 'A' must be numeric"},
        {R"({"C": null, "A": 1})", "Cauchy param 'C' must be numeric"},
        {R"({})", "Cauchy missing params: [A, B, C]"},
        {R"({"A": 1.45})", "Cauchy missing params: [B, C]"},
        {R"({"B": 0.1})", "Cauchy missing params: [A, C]"},
    };
    for (const auto& c : cases) {
        auto r = require_spec_params("Cauchy", J(c.params), {"A", "B", "C"});
        ASSERT_FALSE(r.ok()) << c.params;
        EXPECT_EQ(r.error(), c.text);
    }
}

// Optional parameters never cause an error in these reads. A boolean, a numeric string, a list and
// an absent key are treated alike and give the fallback.
TEST(SpecReaders, DefaultsAndAliases) {
    const Json p = J(R"({"t": true, "s": "2.5", "l": [1], "x": 4, "alt": 9})");
    for (const char* k : {"t", "s", "l", "absent"}) EXPECT_EQ(spec_param_or(p, k, 0.25), 0.25) << k;
    EXPECT_EQ(spec_param_or(p, "x", 0.25), 4.0);
    EXPECT_EQ(spec_param_alias(p, "x", "alt"), 4.0);
    // "s" is present but holds text, so the lookup moves on to the alternative name just as it
    // does for an absent key. A usable first name wins over the second, and 0 is the result when
    // neither gives a number.
    EXPECT_EQ(spec_param_alias(p, "s", "alt"), 9.0);
    EXPECT_EQ(spec_param_alias(p, "none", "alt"), 9.0);
    EXPECT_EQ(spec_param_alias(p, "none", "nothing"), 0.0);
}

TEST(SpecReaders, Oscillators) {
    auto ok = spec_oscillators("Lorentz", J(R"({"osc": [[1, 2, 3], [4.5, 5, 6]]})"), "osc", 3);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->rows, 2u);
    // The view is indexed by row, then column: this is the first number of the second oscillator.
    EXPECT_EQ(ok->view()(1, 0), 4.5);
    // The reported width is that of the first row that does not fit. A row containing something
    // other than a number counts as width 0, and so does an entry that is no list. A value that is
    // not a list at all reads as missing, while an empty list has a text of its own.
    struct Case {
        const char* params;
        const char* text;
    } cases[] = {
        {R"({"osc": [[1, 2, 3], [4, 5]]})", "Lorentz osc needs an (N, 3) array, got a row of width 2"},
        {R"({"osc": [[1, "2", 3]]})", "Lorentz osc needs an (N, 3) array, got a row of width 0"},
        {R"({"osc": [5]})", "Lorentz osc needs an (N, 3) array, got a row of width 0"},
        {R"({"osc": []})", "Lorentz osc needs at least one oscillator"},
        {R"({"osc": 3})", "Lorentz osc needs an (N, 3) array, got missing"},
        {R"({})", "Lorentz osc needs an (N, 3) array, got missing"},
    };
    for (const auto& c : cases) {
        auto r = spec_oscillators("Lorentz", J(c.params), "osc", 3);
        ASSERT_FALSE(r.ok()) << c.params;
        EXPECT_EQ(r.error(), c.text);
    }
}

// One text covers every malformed pair here: empty lists, unequal lengths, a third list, a value
// that is not a number, null and an absent key.
TEST(SpecReaders, TablePairs) {
    for (const char* bad : {R"({"n": [[], []]})", R"({"n": [[400, 500], [1.5]]})", R"({"n": [[400], [1.5], [2]]})",
                            R"({"n": [[400, "x"], [1.5, 1.4]]})", R"({"n": null})", R"({})"}) {
        auto r = spec_table_pair("Table", J(bad), "n");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "Table n needs a (wavelengths, values) pair");
    }
    // A single point is a valid pair for the reader. The demand for at least two points comes
    // later, from table_nk, as RefusalTexts shows for the same data.
    auto one = spec_table_pair("Table", J(R"({"n": [[400], [1.5]]})"), "n");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->first.size(), 1u);
}

TEST(SpecReaders, NestedSpecForms) {
    // A nested spec may be written as a two-item list of model name and parameters, with the same
    // result as the object form.
    auto list = nested_material_spec(J(R"({"host": ["Konstant", {"n": 1.5}]})"), "host");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->model, "Konstant");
    EXPECT_EQ(list->params, J(R"({"n": 1.5})"));
    // Unknown keys next to model and params are dropped without an error.
    auto extra = nested_material_spec(J(R"({"host": {"model": "Konstant", "params": {"n": 2}, "note": 1}})"), "host");
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(extra->params, J(R"({"n": 2})"));

    // Null is treated like an absent key. Other wrong forms are called malformed, with the cause
    // in parentheses. Lists of the wrong length have two wordings: too short names the two
    // expected elements, too long asks for fewer.
    struct Case {
        const char* params;
        const char* text;
    } cases[] = {
        {R"({})", "Composite material missing 'host' spec"},
        {R"({"host": null})", "Composite material missing 'host' spec"},
        {R"({"host": 5})", "Composite material 'host' spec malformed (invalid type: integer `5`, expected struct MaterialSpec)"},
        {R"({"host": "Konstant"})",
         "Composite material 'host' spec malformed (invalid type: string \"Konstant\", expected struct MaterialSpec)"},
        {R"({"host": {"params": {}}})", "Composite material 'host' spec malformed (missing field `model`)"},
        {R"({"host": {"model": "Konstant"}})", "Composite material 'host' spec malformed (missing field `params`)"},
        {R"({"host": ["Konstant"]})",
         "Composite material 'host' spec malformed (invalid length 1, expected struct MaterialSpec with 2 elements)"},
        {R"({"host": []})",
         "Composite material 'host' spec malformed (invalid length 0, expected struct MaterialSpec with 2 elements)"},
        {R"({"host": ["Konstant", {}, 3]})",
         "Composite material 'host' spec malformed (invalid length 3, expected fewer elements in array)"},
    };
    for (const auto& c : cases) {
        auto r = nested_material_spec(J(c.params), "host");
        ASSERT_FALSE(r.ok()) << c.params;
        EXPECT_EQ(r.error(), c.text);
    }
}

// The coefficients come either as three separate keys or as one fe list. The separate keys are
// used only if all three are present, so A_fe alone gives way to the list and the result is 4, 5,
// 6. Once all three are there, a value that is not a number is reported by name.
TEST(SpecReaders, FreeElectronCoefficients) {
    struct Case {
        const char* params;
        std::vector<double> fe;
        // A null text marks a row that must succeed, and fe is then the expected result. In the
        // other rows fe stays empty and is not looked at.
        const char* text;
    } cases[] = {
        {R"({"A_fe": 1, "B_fe": 2, "C_fe": 3})", {1, 2, 3}, nullptr},
        {R"({"A_fe": 1, "fe": [4, 5, 6]})", {4, 5, 6}, nullptr},
        {R"({"fe": [1, 2]})", {}, "ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)"},
        {R"({"fe": [1, 2, "3"]})", {}, "ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)"},
        {R"({})", {}, "ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)"},
        {R"({"A_fe": 1, "B_fe": "x", "C_fe": 3})", {}, "ForouhiBloomerMetal param 'B_fe' must be numeric"},
    };
    for (const auto& c : cases) {
        auto r = read_fb_free_electron(J(c.params));
        if (c.text) {
            ASSERT_FALSE(r.ok()) << c.params;
            EXPECT_EQ(r.error(), c.text);
        } else {
            ASSERT_TRUE(r.ok()) << c.params << r.error();
            EXPECT_EQ(*r, c.fe);
        }
    }
}

// ---- evaluation refusals ------------------------------------------------------------

std::string all_models() {
    // Order and quoting must match the refusal for an unknown model, which is compared in full. A
    // model added to the evaluator or moved in its list has to be changed here as well.
    return "[\"Konstant\", \"Table\", \"Cauchy\", \"CauchyUrbach\", \"Sellmeier\", \"SellmeierUrbach\", "
           "\"Lorentz\", \"Drude\", \"DrudeLorentz\", \"CodyLorentz\", \"ForouhiBloomerSingle\", "
           "\"ForouhiBloomerMulti\", \"ForouhiBloomerMetal\", \"ForouhiBloomerMetal2021\", \"TaucLorentz\", "
           "\"UBF\", \"Bruggeman\", \"MaxwellGarnett\", \"Looyenga\", \"Lichtenecker\", \"MoriTanaka\", "
           "\"PowerLaw\", \"Roughness\"]";
}

// Each spec passes the reader, so the refusal comes from evaluation. Many rows contain more than
// one problem and so fix the order of checks. An empty grid is reported before the unknown name
// Nope, CodyLorentz names the missing Et before the malformed osc, and the second UBF oscillator
// reports its missing Gamma before its negative Eu. For Looyenga, the host's own missing n is
// reported before the absent inclusion.
TEST(SpecEvaluation, RefusalTexts) {
    const std::string K15 = R"({"model": "Konstant", "params": {"n": 1.5}})";
    struct Case {
        std::string spec;
        // The whole message is compared. In the Sellmeier row, 150 nm is 0.15 um, whose square is
        // 0.0225. With B1 = 1 and C1 = 0.04, n^2 = 1 + 0.0225 / (0.0225 - 0.04), about -0.29, so
        // there is no real index. The terms with zero strength are not listed as poles, and the
        // resonance at 200 nm is the square root of C1.
        std::string text;
        // Rows that give no grid use the default. An explicit {} in a row means an empty grid
        // instead, which is what the first row tests.
        std::vector<double> wl = kSpecWl;
    } cases[] = {
        {R"({"model": "Nope", "params": {}})", "wavelength_nm must be a non-empty 1-D array", {}},
        {R"({"model": "konstant", "params": {"n": 1}})", "Unknown material model konstant. Available: " + all_models()},
        {R"({"model": "Konstant ", "params": {"n": 1}})", "Unknown material model Konstant . Available: " + all_models()},
        {R"({"model": "Konstant", "params": {"n": "1.5"}})", "Konstant param 'n' must be numeric"},
        {R"({"model": "Drude", "params": {"wp": 9, "gamma": 0.1, "epsilon_inf": 1}})", "Drude missing params: [omega_p]"},
        {R"({"model": "CodyLorentz", "params": {"Eg": 1, "Eu": 0.1, "osc": 3}})", "CodyLorentz missing params: [Et]"},
        {R"({"model": "CodyLorentz", "params": {"Eg": 1, "Et": 1.2, "Eu": 0.1, "osc": [[1, 2, 3]]}})",
         "CodyLorentz osc needs an (N, 4) array, got a row of width 3"},
        {R"({"model": "Table", "params": {"n_data": [[400, 500], [1.5, 1.4]], "interpolation_type_n": "spline"}})",
         "Table interpolation_type_n=spline unsupported: native core is linear-only, resample the table offline"},
        {R"({"model": "Table", "params": {"n_data": [[400, 500], [1.5, 1.4]], "interpolation_type_k": "cubic"}})",
         "Table interpolation_type_k=cubic unsupported: native core is linear-only, resample the table offline"},
        {R"({"model": "Table", "params": {"n_data": [[400], [1.5]]}})", "table_nk needs at least 2 grid points, got 1"},
        {R"({"model": "Table", "params": {"n_data": [[400, 500], [1.5, 1.4]], "k_data": null}})",
         "Table k_data needs a (wavelengths, values) pair"},
        {R"({"model": "Table", "params": {}})", "Table n_data needs a (wavelengths, values) pair"},
        {R"({"model": "UBF", "params": {}})", "UBF osc needs a list of oscillator dicts, got missing"},
        {R"({"model": "UBF", "params": {"osc": []}})", "UBF osc needs at least one oscillator"},
        {R"({"model": "UBF", "params": {"osc": [7]}})", "UBF oscillator 0 missing key 'Eg'"},
        {R"({"model": "UBF", "params": {"osc": [{"Eg": 1, "Ec": 3, "Eu": 0, "A": 1, "Gamma": 1, "gamma": 2}]}})",
         "UBF oscillator 0: Eu must be > 0"},
        {R"({"model": "UBF", "params": {"osc": [{"Eg": 1, "Ec": 3, "Eu": 0.1, "A": 1, "Gamma": 1, "gamma": 2},
                                                {"Eg": 1, "Ec": 3, "Eu": -1, "A": 1, "gamma": 2}]}})",
         "UBF oscillator 1 missing key 'Gamma'"},
        {R"({"model": "UBF", "params": {"osc": [{"Eg": 1, "Ec": 3, "Eu": 0.1, "A": 1, "Gamma": 1, "gamma": 2}]}})",
         "UBF: target energies [123.9842, 123.9842] eV exceed KK grid [0.0100, 80.0000] eV", {10.0}},
        {R"({"model": "TaucLorentz", "params": {"Eg": 1.5, "osc": [[100, 4, 1]]}})",
         "TaucLorentz: target energies [0.0062, 0.0062] eV exceed KK grid [0.0100, 80.0000] eV", {200000.0}},
        {R"({"model": "CodyLorentz", "params": {"Eg": 1.5, "Et": 1.7, "Eu": 0.1, "osc": [[4, 50, 1, 1]]}})",
         "CodyLorentz: target energies [2.4797, 123.9842] eV exceed KK grid [0.0100, 80.0000] eV", {500.0, 10.0}},
        {R"({"model": "ForouhiBloomerMetal2021", "params": {}})", "ForouhiBloomerMetal2021 ib needs an (N, 4) array, got missing"},
        {R"({"model": "ForouhiBloomerMetal2021", "params": {"ib": [[1, 2, 3, 4]], "fe": [1, 2]}})",
         "ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)"},
        {R"({"model": "Bruggeman", "params": {"inclusion": )" + K15 + "}}", "Composite material missing 'host' spec"},
        {R"({"model": "Bruggeman", "params": {"host": )" + K15 + R"(, "inclusion": )" + K15 + "}}",
         "Bruggeman missing params: [fraction]"},
        {R"({"model": "Looyenga", "params": {"host": {"model": "Konstant", "params": {}}, "fraction": 0.5}})",
         "Konstant missing params: [n]"},
        {R"({"model": "Roughness", "params": {"bottom": )" + K15 + "}}", "Composite material missing 'top' spec"},
        {R"({"model": "Sellmeier", "params": {"B1": 1, "C1": 0.04, "B2": 0, "C2": 0, "B3": 0, "C3": 0}})",
         "Sellmeier: wavelength 150.000000 nm (lambda^2 = 0.022500 um^2) is on the short side of a resonance, where "
         "n^2 < 0 and sqrt gives NaN, and its poles are C1=0.04 um^2 (resonance at 200.0000 nm). Restrict the grid "
         "to one side of the nearest resonance, or use coefficients fitted for this range -- a non-finite index "
         "propagates as NaN through every layer of the stack with nothing left to say where it started.",
         {500.0, 150.0}},
    };
    for (const auto& c : cases) {
        auto r = evaluate_material_spec(S(c.spec.c_str()), c.wl);
        ASSERT_FALSE(r.ok()) << c.spec;
        EXPECT_EQ(r.error(), c.text) << c.spec;
    }
}

// A chain of Looyenga mixtures `levels` deep around a Konstant core, as a
// document (built by moves, so no step recurses through it).
Json nested_chain(std::size_t levels) {
    // Zero levels return this core alone. Each round then makes the result so far the host of a
    // new mixture, so the count equals the number of mixtures around the core.
    Json spec = J(R"({"model": "Konstant", "params": {"n": 1.5, "k": 0.1}})");
    for (std::size_t i = 0; i < levels; ++i) {
        Json outer = J(R"({"model": "Looyenga", "params": {"fraction": 0.5}})");
        outer["params"]["host"] = std::move(spec);
        // Inclusion and core are the same material, and a mixture of a material with itself is
        // that material. The expected index therefore stays 1.5 + 0.1i at any depth.
        outer["params"]["inclusion"] = J(R"({"model": "Konstant", "params": {"n": 1.5, "k": 0.1}})");
        spec = std::move(outer);
    }
    return spec;
}

TEST(SpecEvaluation, NestingIsBounded) {
    const std::string too_deep = "Composite material nested deeper than 64 levels";
    // The limit counts mixtures and not the core: 64 of them around a Konstant are still accepted.
    auto ok = evaluate_material_spec(*material_spec_from_json(nested_chain(MAX_SPEC_NESTING)), kSpecWl);
    ASSERT_TRUE(ok.ok()) << ok.error();
    // Not compared exactly, because rounding from the 64 mixing steps adds up.
    EXPECT_NEAR(std::abs((*ok)[0] - cplx(1.5, 0.1)), 0.0, 1e-12);
    // one level more: refused by the reader, and by evaluation of a spec built directly
    Json deeper = nested_chain(MAX_SPEC_NESTING + 1);
    EXPECT_EQ(material_spec_from_json(deeper).error(), too_deep);
    // A spec put together in code never passes the reader, so evaluation has to count levels
    // itself. The outer Looyenga and the 64 mixtures in its host make 65.
    auto direct = evaluate_material_spec(MaterialSpec{"Looyenga", deeper["params"]}, kSpecWl);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), too_deep);
    // a document far deeper than any stack could copy is refused before the
    // readers copy anything, by both readers
    Json params = Json::object();
    params["host"] = nested_chain(10000);
    EXPECT_EQ(material_spec_from_json(params["host"]).error(), too_deep);
    EXPECT_EQ(nested_material_spec(params, "host").error(), too_deep);
    // deep JSON that is no spec nesting: bounded by its own limit
    Json list = Json::array();
    // Lists inside lists are not nested specs, so the limit of 64 levels does not apply to them.
    // Moving each list into the next avoids copying the growing tree in every round.
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(list));
        list = std::move(outer);
    }
    Json flat = J(R"({"model": "Konstant", "params": {"n": 1.5}})");
    // The note has no meaning for Konstant, yet it is part of the params, so its depth has to be
    // bounded before the spec is taken over.
    flat["params"]["note"] = std::move(list);
    EXPECT_EQ(material_spec_from_json(flat).error(), "material spec nested deeper than 512 JSON levels");
}

// ---- evaluation values ---------------------------------------------------------------

void expect_same(const NkArray& a, const NkArray& b, double tol = 0.0) {
    // ASSERT returns from this helper only, not from the calling test. That is enough to keep the
    // loop from indexing past the shorter array.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The default tolerance asks for identical values, which is fair where both sides run the
        // same core on the same arguments. Any other tolerance is relative to the size of b, so an
        // expected value of zero would still have to be met exactly.
        if (tol == 0.0) {
            EXPECT_EQ(a[i], b[i]) << i;
        } else {
            EXPECT_NEAR(std::abs(a[i] - b[i]), 0.0, tol * std::abs(b[i])) << i;
        }
    }
}

// The reference in most of these checks is a direct call of the core with the same numbers. A
// parameter read under a wrong name or passed in a wrong position shows up as a difference.
TEST(SpecEvaluation, ModelsReadTheirParameters) {
    for (const cplx& v : eval_ok(R"({"model": "Konstant", "params": {"n": 1.5}})")) EXPECT_EQ(v, cplx(1.5, 0.0));
    // The list form is accepted at the top level as well. The optional k is given as text and
    // therefore ignored, leaving k = 0, whereas the required n would be refused as text.
    for (const cplx& v : eval_ok(R"(["Konstant", {"n": 2, "k": "0.3"}])")) EXPECT_EQ(v, cplx(2.0, 0.0));

    expect_same(eval_ok(R"({"model": "Cauchy", "params": {"A": 1.5, "B": 0.004, "C": 0.0001}})"),
                cauchy_nk(view(kSpecWl), 1.5, 0.004, 0.0001));
    expect_same(eval_ok(R"({"model": "SellmeierUrbach", "params": {"B1": 0.69, "C1": 0.0047, "B2": 0.41,
                        "C2": 0.0135, "B3": 0.9, "C3": 97.9, "alpha0": 1e5, "Eu": 0.1, "lambda_g": 450}})"),
                sellmeier_urbach_nk(view(kSpecWl), 0.69, 0.0047, 0.41, 0.0135, 0.9, 97.9, 1e5, 0.1, 450));

    // Drude-Lorentz takes wp and gamma as alternative names, 0 when neither is given.
    const double osc[3] = {3.0, 0.2, 1.0};
    // One row of three columns, followed by the distance between rows and between columns, here 3
    // and 1.
    const MatrixView ov{osc, 1, 3, 3, 1};
    // The spec gives no epsilon_inf, and the core call shows the value that stands in for it: 1.0.
    // The next check sets it to 2 and leaves out wp and gamma.
    expect_same(eval_ok(R"({"model": "DrudeLorentz", "params": {"wp": 9, "gamma": 0.1, "osc": [[3, 0.2, 1]]}})"),
                drude_lorentz_nk(view(kSpecWl), 9, 0.1, 1.0, ov));
    expect_same(eval_ok(R"({"model": "DrudeLorentz", "params": {"osc": [[3, 0.2, 1]], "epsilon_inf": 2}})"),
                drude_lorentz_nk(view(kSpecWl), 0, 0, 2.0, ov));

    const char* fb = R"({"model": "%s", "params": {"ib": [[1.5, 0.3, 7, 13]], "n_inf": 1.9,
                         "A_fe": 0.2, "B_fe": 0.5, "C_fe": 4}})";
    // The longest model name must still fit with the template. snprintf cuts longer text off at
    // the buffer size, and what remains would no longer parse as JSON.
    char buf[256];
    std::vector<NkArray> fbs;
    for (const char* name : {"ForouhiBloomerSingle", "ForouhiBloomerMulti", "ForouhiBloomerMetal",
                             "ForouhiBloomerMetal2021"}) {
        std::snprintf(buf, sizeof buf, fb, name);
        fbs.push_back(eval_ok(buf));
    }
    // Four names share one set of parameters. The single and multi forms must agree exactly, and
    // so must the two metal forms.
    expect_same(fbs[0], fbs[1]);
    expect_same(fbs[2], fbs[3]);
    // The free-electron coefficients are the difference between the two groups. Without this
    // check, metal models that ignored A_fe, B_fe and C_fe would still pass the comparisons above.
    EXPECT_NE(fbs[0][0], fbs[2][0]);

    // UBF oscillators are given with Eu and stored with 1/Eu.
    const double ubf[6] = {1.8, 3.8, 1.0 / 0.08, 0.1, 1.5, 2.0};
    // The third column of the direct table is 1 / 0.08 = 12.5, while the spec states Eu = 0.08.
    // Handing Eu through unchanged would make the results differ.
    expect_same(eval_ok(R"({"model": "UBF", "params": {"epsilon_inf": 1.3,
                        "osc": [{"Eg": 1.8, "Ec": 3.8, "Eu": 0.08, "A": 0.1, "Gamma": 1.5, "gamma": 2}]}})"),
                *ubf_nk(view(kSpecWl), MatrixView{ubf, 1, 6, 6, 1}, 1.3));
    const double tl[3] = {100, 4, 1};
    expect_same(eval_ok(R"({"model": "TaucLorentz", "params": {"Eg": 1.5, "osc": [[100, 4, 1]]}})"),
                *tauc_lorentz_nk(view(kSpecWl), 1.5, MatrixView{tl, 1, 3, 3, 1}, 1.0));
}

TEST(SpecEvaluation, Mixtures) {
    const char* host = R"({"model": "Konstant", "params": {"n": 1.0}})";
    const char* incl = R"({"model": "Konstant", "params": {"n": 1.5, "k": 0.1}})";
    // Builds a mixture of 30 % inclusion in the host. The extra text is pasted in after the
    // fraction, so it must be empty or begin with a comma.
    auto mix = [&](const char* model, const char* extra) {
        std::string s = std::string(R"({"model": ")") + model + R"(", "params": {"host": )" + host +
                        R"(, "inclusion": )" + incl + R"(, "fraction": 0.3)" + extra + "}}";
        return eval_ok(s.c_str());
    };
    // Worked values of the mixing rules for this pair.
    const cplx br = mix("Bruggeman", "")[0];
    // The rules mix permittivities, so the index is squared before it is compared. The host has
    // permittivity 1 and the inclusion (1.5 + 0.1i)^2 = 2.24 + 0.3i.
    EXPECT_NEAR(std::abs(br * br - cplx(1.3018178, 0.0602469)), 0.0, 1e-7);
    const cplx mg = mix("MaxwellGarnett", "")[0];
    // With b = (1.24 + 0.3i) / (4.24 + 0.3i), about 0.29598 + 0.04981i, the rule gives (1 + 0.6b)
    // / (1 - 0.3b), which is the expected value.
    EXPECT_NEAR(std::abs(mg * mg - cplx(1.2914519, 0.0539801)), 0.0, 1e-7);
    // Without L, MoriTanaka falls back to the case that Maxwell Garnett describes, up to rounding.
    // The next check gives L = 0.1 and expects another result, which proves that the parameter is
    // read.
    expect_same(mix("MoriTanaka", ""), mix("MaxwellGarnett", ""), 1e-14);
    EXPECT_NE(mix("MoriTanaka", R"(, "L": 0.1)")[0], mix("MaxwellGarnett", "")[0]);
    // A power mean takes the root 1 / alpha, which does not exist at alpha = 0. Its limit there is
    // the logarithmic rule of Lichtenecker, and the two must agree exactly.
    expect_same(mix("PowerLaw", R"(, "alpha": 0)"), mix("Lichtenecker", ""));
    // Shows that a missing alpha is read as 0.5.
    expect_same(mix("PowerLaw", ""), mix("PowerLaw", R"(, "alpha": 0.5)"));

    // Roughness takes bottom and top in place of host and inclusion, and this spec needs no
    // fraction. With one material on both sides the result must be that material.
    auto rough = eval_ok((std::string(R"({"model": "Roughness", "params": {"bottom": )") + incl + R"(, "top": )" +
                          incl + "}}").c_str());
    for (const cplx& v : rough) EXPECT_NEAR(std::abs(v - cplx(1.5, 0.1)), 0.0, 1e-14);

    // Two levels on one grid: a Looyenga mixture whose host is a Bruggeman mixture.
    const std::string brug = std::string(R"({"model": "Bruggeman", "params": {"host": )") + host +
                             R"(, "inclusion": )" + incl + R"(, "fraction": 0.3}})";
    const std::string outer = R"({"model": "Looyenga", "params": {"host": )" + brug + R"(, "inclusion": )" + incl +
                              R"(, "fraction": 0.6}})";
    const NkArray inner = eval_ok(brug.c_str());
    const NkArray in2 = eval_ok(incl);
    // The mixing function takes the inclusion first and the host second, the reverse of the order
    // in the spec. It works on indices but returns a permittivity, hence the conversion before
    // comparing.
    expect_same(eval_ok(outer.c_str()), eps_to_nk(ema_looyenga(in2, inner, 0.6)));
}

TEST(SpecEvaluation, TableInterpolatesKOnItsOwnWavelengths) {
    // The grid reaches beyond both ends of the tables, meets table points at 500 nm and also falls
    // between them, so clamping and interpolation are both covered.
    const std::vector<double> wl = {300.0, 450.0, 500.0, 550.0, 700.0, 900.0};
    // Same grids: exactly the table with k sampled at the n wavelengths.
    const std::vector<double> g = {400, 500, 600, 800}, n = {1.6, 1.55, 1.52, 1.5}, k = {0.02, 0.01, 0.004, 0.0};
    auto same = eval_ok(R"({"model": "Table", "params": {"n_data": [[400, 500, 600, 800], [1.6, 1.55, 1.52, 1.5]],
                        "k_data": [[400, 500, 600, 800], [0.02, 0.01, 0.004, 0.0]], "n_factor": 2, "k_factor": 3}})",
                        wl);
    // The k values are passed without wavelengths of their own, which places them on the n grid.
    // Both routes then do the same arithmetic and must agree exactly, factors included.
    expect_same(same, *table_nk(view(wl), g, n, TableK{k, std::nullopt}, 2.0, 3.0));
    // Different k grid with a different number of points.
    auto own = eval_ok(R"({"model": "Table", "params": {"n_data": [[400, 500, 600, 800], [1.6, 1.55, 1.52, 1.5]],
                       "k_data": [[500, 700], [0.1, 0.3]]}})",
                       wl);
    // The k table runs from 500 to 700 nm and is held constant outside, so 300 and 450 nm give 0.1
    // and 900 nm gives 0.3. At 550 nm the value is 0.1 + 0.2 * 50 / 200 = 0.15.
    const double expect_k[] = {0.1, 0.1, 0.1, 0.15, 0.3, 0.3};
    for (std::size_t i = 0; i < wl.size(); ++i) {
        EXPECT_NEAR(own[i].imag(), expect_k[i], 1e-15) << i;
        // The first spec doubled n with n_factor and this one leaves the factor out. Halving a
        // double is exact here, so the comparison needs no tolerance, and it also shows that the
        // separate k grid leaves n alone.
        EXPECT_EQ(own[i].real(), same[i].real() / 2.0) << i;
    }
    // Without k_data k is exactly 0; a non-text interpolation type is ignored.
    for (const cplx& v : eval_ok(R"({"model": "Table", "params": {"n_data": [[400, 500], [1.5, 1.4]],
                                 "interpolation_type_n": 1, "interpolation_type_k": "linear"}})"))
        EXPECT_EQ(v.imag(), 0.0);
}

// ---- per-wavelength evaluation scheme ---------------------------------------------

// Strided grids are fine on the calling thread; the pool path needs one block.
TEST(PerWavelengthModels, StridedGrids) {
    // Twice as many samples as points, so a view with step 2 has 5000 points available. The copy
    // below holds the same values side by side and serves as the contiguous reference.
    std::vector<double> wl(2 * 5000);
    for (std::size_t i = 0; i < wl.size(); ++i) wl[i] = 300.0 + 0.1 * static_cast<double>(i);
    std::vector<double> every_second(5000);
    for (std::size_t i = 0; i < 5000; ++i) every_second[i] = wl[2 * i];

    // One point below the 4096 at which a strided grid is refused further down, so this is the
    // largest strided grid that the test expects to work.
    const StridedView<double> small{wl.data(), 4095, 2};
    const NkArray a = sellmeier_nk(small, 0.69, 0.0047, 0.41, 0.0135, 0.9, 97.9);
    const NkArray b = sellmeier_nk(StridedView<double>{every_second.data(), 4095, 1}, 0.69, 0.0047, 0.41,
                                   0.0135, 0.9, 97.9);
    expect_same(a, b);
    // Reversed views read from the end.
    const StridedView<double> reversed{every_second.data() + 9, 10, -1};
    // The view starts at the tenth sample and steps back, so the first result belongs to index 9,
    // which the single-point call below confirms.
    const NkArray r = cauchy_nk(reversed, 1.5, 0.01, 0.0);
    EXPECT_EQ(r[0], cauchy_nk(StridedView<double>{every_second.data() + 9, 1, 1}, 1.5, 0.01, 0.0)[0]);

    // Written as try and catch because the text of the fault is checked too, which EXPECT_THROW
    // cannot do. An exception of another type leaves the block and fails the test.
    try {
        (void)cauchy_nk(StridedView<double>{wl.data(), 4096, 2}, 1.5, 0.01, 0.0);
        FAIL() << "a strided grid of 4096 points must be refused";
    } catch (const Fault& f) {
        EXPECT_STREQ(f.what(), "contiguous view");
    }
    // konstant_nk has no parallel path and takes any view.
    EXPECT_EQ(konstant_nk(StridedView<double>{wl.data(), 4096, 2}, 1.5, 0.0).size(), 4096u);
}

// A core never reads past a table's rows: too narrow a table stops it once there
// is a wavelength to evaluate, and fe is checked on entry.
TEST(PerWavelengthModels, NarrowTablesAreAFault) {
    // A row of two columns is short for each core below: Lorentz oscillators have three columns
    // and the interband table has four.
    const double two[2] = {3.0, 0.1};
    const MatrixView narrow{two, 1, 2, 2, 1};
    const std::vector<double> none;
    // With no wavelength no row is read, so the narrow table is not noticed and the result is just
    // empty.
    EXPECT_TRUE(lorentz_nk(view(none), narrow, 1.0).empty());
    EXPECT_THROW((void)lorentz_nk(view(kSpecWl), narrow, 1.0), Fault);
    EXPECT_THROW((void)drude_lorentz_nk(view(kSpecWl), 9.0, 0.1, 1.0, narrow), Fault);
    EXPECT_THROW((void)fb_interband_nk(view(kSpecWl), 1.0, narrow), Fault);
    const double fe[2] = {0.2, 0.5};
    // Here the grid is empty and the fault is still expected, because fe holds two of the three
    // coefficients and its length does not depend on the grid.
    EXPECT_THROW((void)fb_metal_nk(view(none), 1.0, fe, MatrixView{}), Fault);
}

// ---- mixing rule dispatch -------------------------------------------------------------

TEST(MixRules, TagsCallTheirRules) {
    const std::vector<cplx> a = {{1.5, 0.1}, {2.0, 0.0}}, b = {{1.0, 0.0}, {1.3, 0.01}};
    // One rule object is reused and only its tag and the matching parameter change. By the end l
    // and alpha still hold values from earlier steps, so the Looyenga check also shows that a rule
    // ignores fields that are not its own.
    MixRule r;
    EXPECT_STREQ(mix_rule_name(r.kind), "Bruggeman");
    // Fixes the defaults of a fresh rule: Bruggeman with at most 100 iterations and a tolerance of
    // 1e-9. The tolerance zero of expect_same would reveal other settings if they changed the
    // result.
    expect_same(apply_mix_rule(r, a, b, 0.4), ema_bruggeman(a, b, 0.4, 100, 1e-9));
    r.kind = MixRule::Kind::MoriTanaka;
    r.l = 0.2;
    expect_same(apply_mix_rule(r, a, b, 0.4), ema_mori_tanaka(a, b, 0.4, 0.2));
    r.kind = MixRule::Kind::PowerLaw;
    r.alpha = 0.7;
    expect_same(apply_mix_rule(r, a, b, 0.4), ema_power_law(a, b, 0.4, 0.7));
    r.kind = MixRule::Kind::Looyenga;
    expect_same(apply_mix_rule(r, a, b, 0.4), ema_looyenga(a, b, 0.4));
}

// ---- material definition rows -------------------------------------------------------

TEST(MaterialDefinition, Checks) {
    // These names and rules are separate from those of evaluate_material_spec. The table model is
    // called TableMaterial here and plain Table is unknown, as is Lorentz, although evaluation
    // accepts both. A required parameter given as text is refused, while the optional k given as
    // "-1" is passed over. The third Sellmeier term may be left out, but a B3 that is given must
    // not be negative.
    struct Case {
        const char* model;
        const char* params;
        // States whether table data come with the definition, since they are not part of params.
        // TableMaterial checks this first, so a negative n_factor is reported only when the data
        // are there.
        bool n_data;
        const char* text;  // nullptr: accepted
    } cases[] = {
        {"Konstant", R"({"n": 1.5})", false, nullptr},
        {"Konstant", R"({"n": 0})", false, "Konstant: 'n' must be > 0."},
        {"Konstant", R"({})", false, "Konstant: 'n' must be a number."},
        {"Konstant", R"({"n": "1.5"})", false, "Konstant: 'n' must be a number."},
        {"Konstant", R"({"n": 1.5, "k": -0.1})", false, "Konstant: 'k' must be >= 0."},
        {"Konstant", R"({"n": 1.5, "k": "-1"})", false, nullptr},
        {"Konstant", R"({"n": -2})", false, "Konstant: 'n' must be > 0."},
        {"Sellmeier", R"({"B1": 1.0, "C1": 0.01, "B2": 0.2, "C2": 0.04})", false, nullptr},
        {"Sellmeier", R"({"B1": 1.0, "C1": 0.01, "B2": 0.2, "C2": 0})", false, "Sellmeier: 'C2' must be > 0."},
        {"Sellmeier", R"({"B1": 1, "C1": 1, "B2": 1, "C2": 1, "B3": -1})", false, "Sellmeier: 'B3' must be >= 0."},
        {"Cauchy", R"({"A": 1.45, "B": -0.01, "C": 0})", false, nullptr},
        {"Cauchy", R"({})", false, "Cauchy: 'A' must be a number."},
        {"TableMaterial", R"({"n_factor": -1})", false, "TableMaterial requires n_data"},
        {"TableMaterial", R"({"n_factor": -1})", true, "TableMaterial: 'n_factor' must be >= 0."},
        {"TableMaterial", R"({"k_factor": 0})", true, nullptr},
        {"CauchyUrbach", R"({"A": 1, "B": 0, "C": 0, "alpha0": 1, "Eu": 0, "lambda_g": 400})", false,
         "CauchyUrbach: 'Eu' must be > 0."},
        {"CauchyUrbach", R"({"A": 1, "B": 0, "C": 0, "Eu": 0})", false, "CauchyUrbach: 'alpha0' must be a number."},
        {"SellmeierUrbach", R"({"B1": 1, "C1": 1, "B2": 1, "C2": 1, "B3": 0, "alpha0": 1, "Eu": 0.1, "lambda_g": 400})",
         false, nullptr},
        {"SellmeierUrbach", R"({"B1": 1, "C1": 1, "B2": 1, "C2": 1, "alpha0": 1, "Eu": 0.1})", false,
         "SellmeierUrbach: 'lambda_g' must be a number."},
        {"Table", R"({})", true, "Unknown model: Table"},
        {"table", R"({})", true, "Unknown model: table"},
        {"Lorentz", R"({})", false, "Unknown model: Lorentz"},
    };
    for (const auto& c : cases) {
        // The result is empty for an accepted definition and otherwise holds one text, the first
        // problem met. In the second CauchyUrbach row that is the missing alpha0, although Eu = 0
        // is not allowed either.
        auto r = validate_material_definition(c.model, J(c.params), c.n_data);
        if (c.text == nullptr) {
            // Reading *r is fine in this message, because it is evaluated only when the check
            // fails, and then r holds a text.
            EXPECT_FALSE(r.has_value()) << c.model << " " << c.params << " -> " << *r;
        } else {
            // Must stop the test on failure, since the next line reads the text out of r.
            ASSERT_TRUE(r.has_value()) << c.model << " " << c.params;
            EXPECT_EQ(*r, c.text);
        }
    }
}

}  // namespace
}  // namespace corlith
