// The program loader: a complete document loads into live objects that expand
// and solve exactly like the same coating built by hand; the section readers'
// refusals; the load prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/program.hpp"
#include "config/program_rows.hpp"
#include "config/record_io.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "structure/expansion.hpp"

using namespace corlith;

namespace {

// Both spellings of a record are mixed on purpose: objects with named fields, and rows whose
// fields go by position. In a full layer row the third entry is coherence, the fifth the roughness
// type, the tenth and eleventh switch off optimize and needle, and the twelfth is the layer type
// (0 ambient, 2 substrate). Short rows such as ["H", 61.0] leave the rest at defaults. The tests
// below depend on these exact numbers, so a change here must be repeated in the coating built by
// hand.
const char* const COMPLETE = R"({
  "kind": "program", "schema_version": 2, "name": "dichroic",
  "sections": {
    "materials": [
      {"name": "air", "model": "Konstant", "params": {"n": 1.0}},
      {"name": "titania", "code": "H", "model": "Cauchy", "params": {"A": 2.2, "B": 0.021, "C": 0.0004}},
      {"name": "silica", "code": "L", "model": "Sellmeier",
       "params": {"B1": 0.6961663, "C1": 0.0046791, "B2": 0.4079426, "C2": 0.0135121, "B3": 0.8974794, "C3": 97.934}},
      ["glass", "sub", "TableMaterial", {}, {"wavelengths": [350, 600, 900], "values": [1.53, 1.52, 1.51]},
       {"wavelengths": [350, 900], "values": [0.001, 0.0]}]
    ],
    "groups": [
      {"name": "H", "thick_factor": 1.02, "n_factor": 0.99, "k_factor": 1.0},
      ["L", 0.98, 1.5]
    ],
    "structures": [
      {"label": "top", "layers": [["air", 0, true, 0, 0, false, 0.1, false, 0, false, false, 0],
                                  {"material_code": "H", "thickness_nm": 55.0},
                                  ["sub", 0, true, 0, 0, false, 0.1, false, 0, false, false, 2]]},
      {"label": "pair", "layers": [["H", 61.0], {"material_code": "L", "thickness_nm": 93.5, "roughness_nm": 1.5}]},
      {"label": "base", "layers": [["air", 0, true, 0, 0, false, 0.1, false, 0, false, false, 0], ["L", 120.0],
                                   ["sub", 0, false, 0, 0, false, 0.1, false, 0, false, false, 2]]},
      {"label": "spare", "layers": [["L", 10]], "groups": [{"name": "L", "thick_summand": 2.5}]}
    ],
    "architect": {"blocks": [
      {"structure": "top", "kind": 0, "label": "cap"},
      ["pair", false, 3, "mirror", 1],
      ["pair", true, 2, "inverted", 1],
      {"structure": "base", "kind": 0}
    ]},
    "design": {"core": {"layers": [["H", 80.0], ["L", 100.0]]}},
    "environments": [
      {"name": "air", "stack": [{"layers": [["air", 0, true, 0, 0, false, 0.1, false, 0, false, false, 0]]},
                                {"design": "core"}, [[["sub", 0]]]]},
      ["immersed", [[[{"material_code": "oil", "thickness_nm": 0, "layer_type": 0}]], [null, "core"], {}]]
    ]
  }
})";

// Gives 31 points, 400 to 850 nm in steps of 15. These values are exact in a double, so the
// running sum lands on 850.0 and the <= keeps that last point. The range stays inside the 350 to
// 900 nm tables of the glass.
std::vector<double> loader_grid() {
    std::vector<double> wl;
    for (double w = 400.0; w <= 850.0; w += 15.0) wl.push_back(w);
    return wl;
}

// The grid is the one loader_grid returns on each call, so a test that later expands a loaded
// program has to pass an equal grid. Without a prefix the names stay as written.
Result<LoadedProgram> load(const std::string& text, Prefix prefix = std::nullopt) {
    const auto wl = loader_grid();
    return load_program_json_prefixed(text, wl, prefix);
}

// The argument is pasted in as raw JSON, so it must itself be a complete object; nothing is
// escaped or checked here.
std::string program(const std::string& sections) {
    return R"({"kind": "program", "schema_version": 1, "sections": )" + sections + "}";
}

// Rs, Rp, Ts, Tp at normal and oblique incidence, every wavelength.
std::vector<double> spectrum(const SolverArrays& arrays, const std::vector<double>& wl) {
    // Angles are passed as sines: 0 is normal incidence, sin(0.6) an oblique angle of 0.6 rad.
    // Wavelength runs fastest over the points, so the first wl.size() points are the
    // normal-incidence ones, which the closed-form test uses for its index.
    const std::vector<double> sines{0.0, std::sin(0.6)};
    auto solver = solver_from_arrays(arrays, wl, sines, 0);
    EXPECT_TRUE(solver.ok()) << solver.error();
    const SolveFlags flags = solve_flags(bit(REQ_RS) | bit(REQ_RP) | bit(REQ_TS) | bit(REQ_TP));
    std::vector<double> out;
    for (std::size_t pt = 0; pt < sines.size() * wl.size(); ++pt) {
        const PointResponse r = solve_point(*solver, pt, flags);
        // Four values per point, so the value at 4 * pt + q is Rs, Rp, Ts or Tp for q = 0 to 3.
        // Callers step by 4 and add 2 to get from a reflectance to the transmittance of the same
        // polarization.
        out.insert(out.end(), {r.Rs, r.Rp, r.Ts, r.Tp});
    }
    return out;
}

// Sets just the three fields that a short layer row carries and leaves the others at the Layer
// defaults, so a hand-built layer and a loaded short row start from the same state.
Layer loader_film(const char* name, double t, LayerType type = LayerType::Film) {
    Layer l;
    l.material_name = name;
    l.thickness = t;
    l.layer_type = type;
    return l;
}

}  // namespace

// Checks the objects of each section against the values in COMPLETE, including which fields came
// from a positional row and which from defaults. No optics are computed here; the next test does
// that.
TEST(ProgramLoader, CompleteDocumentLoadsEverySection) {
    auto p = load(COMPLETE);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->name, "dichroic");
    ASSERT_TRUE(p->materials);
    // The key is the code where one is given, otherwise the name: titania is stored as "H", silica
    // as "L", glass as "sub", while air has no code and keeps its name.
    for (const char* key : {"air", "H", "L", "sub"}) EXPECT_TRUE(p->materials->contains(key)) << key;
    EXPECT_FALSE(p->materials->contains("silica"));
    EXPECT_EQ(p->materials->cached_count(), 0u);  // nothing evaluated while loading
    // std::get throws if the entry were held as an array, so this line also checks that the table
    // material is kept as an unevaluated spec.
    const auto& sub = std::get<MaterialSpec>(p->materials->entries().at("sub"));
    // The document says "TableMaterial", the loaded spec says "Table". Its k_data changes shape as
    // well, from an object with wavelengths and values to a pair of lists, wavelengths first.
    EXPECT_EQ(sub.model, "Table");
    EXPECT_EQ(sub.params.at("k_data"), Json::parse("[[350.0, 900.0], [0.001, 0.0]]"));

    ASSERT_EQ(p->groups.size(), 2u);
    EXPECT_EQ(p->groups.at("H").thick_factor, 1.02);
    // In the row ["L", 0.98, 1.5] the second entry is thick_factor and the third thick_summand.
    EXPECT_EQ(p->groups.at("L").thick_summand, 1.5);

    ASSERT_EQ(p->structures.size(), 4u);
    {
        // The inner braces end the lifetime of the three read handles before the rest of the test
        // looks at the same structures through the chain.
        auto pair = p->structures.at("pair").read();
        ASSERT_EQ(pair->layer_list.size(), 2u);
        EXPECT_EQ(pair->layer_list[1].roughness, 1.5);
        EXPECT_EQ(pair->group_dict.at("L").snapshot().thick_summand, 1.5);
        // The structure's own group replaces the library group of that name.
        auto spare = p->structures.at("spare").read();
        EXPECT_EQ(spare->group_dict.at("L").snapshot().thick_summand, 2.5);
        // The replacement is complete, not a merge by field: thick_factor is back at its default
        // 1.0 instead of the library's 0.98.
        EXPECT_EQ(spare->group_dict.at("L").snapshot().thick_factor, 1.0);
        // "spare" has no H layer and still carries the H group. A structure receives the whole
        // library, not just the groups its layers name.
        EXPECT_EQ(spare->group_dict.at("H").snapshot().thick_factor, 1.02);
        auto top = p->structures.at("top").read();
        EXPECT_EQ(top->layer_list[0].layer_type, LayerType::Ambient);
        EXPECT_FALSE(top->layer_list[0].optimize);
        // The H film says nothing about optimize, and in a structure the default is true; the
        // ambient layer above is false because its row says so.
        EXPECT_TRUE(top->layer_list[1].optimize);
    }

    ASSERT_EQ(p->design.size(), 1u);
    EXPECT_EQ(p->design.at("core").layers.size(), 2u);
    ASSERT_EQ(p->environments.size(), 2u);
    EXPECT_EQ(p->environments[0].name, "air");
    ASSERT_EQ(p->environments[0].stack.size(), 3u);
    // The second segment refers to the design by name instead of holding layers. The first is an
    // object and the third a nested row, so the three forms a stack accepts are mixed in one list.
    EXPECT_EQ(p->environments[0].stack[1].design, "core");
    // An empty object is accepted as a segment and leaves its layers unset, which is different
    // from an empty layer list.
    EXPECT_FALSE(p->environments[1].stack[2].layers);
    // This layer gives no optimize field and still reads false, the opposite of the default for a
    // structure layer. Its material "oil" is not in the materials section either, so loading does
    // not resolve the names in environment layers.
    EXPECT_FALSE((*p->environments[1].stack[0].layers)[0].optimize);

    ASSERT_TRUE(p->architect);
    const Chain& chain = *p->architect;
    ASSERT_EQ(chain.size(), 4u);
    // A block row is structure, inverted, repeat count, label, kind: ["pair", false, 3, "mirror",
    // 1] repeats three times, is not inverted and has kind 1, Films. Kind 0 is Stack.
    EXPECT_EQ(chain[1].repeat_count, 3u);
    EXPECT_TRUE(chain[2].inverted);
    EXPECT_EQ(chain[0].kind, BlockKind::Stack);
    EXPECT_EQ(chain[1].label, "mirror");
    // Blocks naming one label share its cell with the structures map.
    EXPECT_TRUE(chain[1].structure.same_cell(chain[2].structure));
    // With one shared cell, an edit made through the structures map reaches both the upright and
    // the inverted block. Separate copies would let them drift apart.
    EXPECT_TRUE(chain[1].structure.same_cell(p->structures.at("pair")));
}

// Both coatings go through the same expand_chain and spectrum calls on the same grid, so a
// difference in the results can come only from the objects the loader built. That is why the
// comparison can be exact instead of within a tolerance.
TEST(ProgramLoader, LoadedChainSolvesBitForBitLikeTheCoatingBuiltByHand) {
    const auto wl = loader_grid();
    auto p = load(COMPLETE);
    ASSERT_TRUE(p.ok()) << p.error();
    auto loaded = expand_chain(*p->architect, *p->materials, wl, {});
    ASSERT_TRUE(loaded.ok()) << loaded.error();

    // The same coating from engine objects: specs, groups, structures, chain.
    MaterialEntries e;
    e["air"] = MaterialSpec{"Konstant", Json::parse(R"({"n": 1.0})")};
    e["H"] = MaterialSpec{"Cauchy", Json::parse(R"({"A": 2.2, "B": 0.021, "C": 0.0004})")};
    e["L"] = MaterialSpec{"Sellmeier", Json::parse(R"({"B1": 0.6961663, "C1": 0.0046791, "B2": 0.4079426,
                                                       "C2": 0.0135121, "B3": 0.8974794, "C3": 97.934})")};
    // This is the form the loader turns the glass row into: model "Table" with each curve as a
    // pair of lists. The values are those of the row in COMPLETE.
    e["sub"] = MaterialSpec{"Table", Json::parse(R"({"n_data": [[350, 600, 900], [1.53, 1.52, 1.51]],
                                                     "k_data": [[350, 900], [0.001, 0.0]]})")};
    // The provider is built on the grid that is later passed to expand_chain, because a
    // SpecProvider refuses a request on any other grid.
    auto provider = SpecProvider::create(std::move(e), RealBuf(wl.begin(), wl.end()));
    ASSERT_TRUE(provider.ok());
    Group h("H");
    h.thick_factor = 1.02;
    h.n_factor = 0.99;
    Group lib_l("L");
    lib_l.thick_factor = 0.98;
    lib_l.thick_summand = 1.5;
    // Takes the structure by value and gives it new cells for both library groups, whether or not
    // its layers use them, as the loader does. The groups h and lib_l must have their final values
    // before the first call, since their values go into the cells at that moment.
    auto with_groups = [&](Structure s) {
        s.group_dict.emplace("H", GroupCell(h));
        s.group_dict.emplace("L", GroupCell(lib_l));
        return StructureCell(std::move(s));
    };
    Layer amb = loader_film("air", 0, LayerType::Ambient);
    // The row in COMPLETE has false in both places, so both flags are cleared; loader_film alone
    // would leave them at their defaults.
    amb.optimize = amb.needle = false;
    Layer mid_sub = loader_film("sub", 0, LayerType::Substrate);
    mid_sub.optimize = mid_sub.needle = false;
    Layer base_sub = loader_film("sub", 0, LayerType::Substrate);
    // The one optical difference between the two substrates: the row in "base" has false as its
    // third entry, the row in "top" has true. Using one layer for both would change the result.
    base_sub.coherent = false;
    base_sub.optimize = base_sub.needle = false;
    Layer rough_l = loader_film("L", 93.5);
    rough_l.roughness = 1.5;
    auto top = with_groups(Structure{{amb, loader_film("H", 55.0), mid_sub}, {}});
    auto pair = with_groups(Structure{{loader_film("H", 61.0), rough_l}, {}});
    auto base = with_groups(Structure{{amb, loader_film("L", 120.0), base_sub}, {}});
    Chain chain;
    ASSERT_TRUE(architect_push_block(chain, top, false, 1, "cap", BlockKind::Stack).ok());
    ASSERT_TRUE(architect_push_block(chain, pair, false, 3, "mirror", BlockKind::Films).ok());
    // The same cell is pushed a second time, now inverted and repeated twice, to match the shared
    // cell of the loaded chain.
    ASSERT_TRUE(architect_push_block(chain, pair, true, 2, "inverted", BlockKind::Films).ok());
    // The document gives neither a label nor a repeat count for this block, so the values written
    // here, an empty label and 1, are the defaults the loader has to fill in.
    ASSERT_TRUE(architect_push_block(chain, base, false, 1, "", BlockKind::Stack).ok());
    auto by_hand = expand_chain(chain, *provider, wl, {});
    ASSERT_TRUE(by_hand.ok()) << by_hand.error();

    const auto a = spectrum(loaded->arrays, wl);
    const auto b = spectrum(by_hand->arrays, wl);
    // Equal lengths must be established first, as the loop below indexes b by the size of a. With
    // 31 wavelengths, two angles and four quantities there are 248 values.
    ASSERT_EQ(a.size(), b.size());
    // ASSERT_EQ on doubles compares without tolerance and stops at the first difference. The
    // printed index divided by 4 gives the point, the remainder the quantity.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
    // An absorbing substrate and rough interfaces only lose light.
    for (std::size_t i = 0; i < a.size(); i += 4) EXPECT_LE(a[i] + a[i + 2], 1.0 + 1e-12);
}

// Compares the loaded program with a formula instead of with other engine objects, so an error
// shared by the loader and the hand-built coating would still show here.
TEST(ProgramLoader, LoadedQuarterWaveMatchesItsClosedForm) {
    // n = 2.3, 60 nm: a quarter wave at 4 * 2.3 * 60 = 552 nm on n = 1.52, where
    // R = ((1.52 - 2.3^2) / (1.52 + 2.3^2))^2 at normal incidence.
    const std::string doc = program(R"({
      "materials": [{"name": "air", "model": "Konstant", "params": {"n": 1.0}},
                    {"name": "H", "model": "Konstant", "params": {"n": 2.3}},
                    {"name": "sub", "model": "Konstant", "params": {"n": 1.52}}],
      "structures": [{"label": "qw", "layers": [["air", 0], ["H", 60.0], ["sub", 0]]}]})");
    std::vector<double> wl = loader_grid();
    // 552 is not a point of the 15 nm grid, so it is added at the end, out of order. The program
    // has to be loaded with this extended grid, because the same wl is used for the expansion.
    wl.push_back(552.0);
    auto p = load_program_json_prefixed(doc, wl, std::nullopt);
    ASSERT_TRUE(p.ok()) << p.error();
    std::vector<FlatLayer> flat;
    for (const Layer& l : p->structures.at("qw").snapshot().layer_list) flat.push_back({l, false});
    auto arrays = expand_to_solver_arrays(flat, *p->materials, wl, {}, {});
    ASSERT_TRUE(arrays.ok()) << arrays.error();
    const auto s = spectrum(*arrays, wl);
    // With numbers: 2.3 squared is 5.29, so r = -3.77 / 6.81, about -0.5536, and the reflectance
    // is about 0.3065.
    const double r = (1.52 - 2.3 * 2.3) / (1.52 + 2.3 * 2.3);
    // With 32 wavelengths the index is 4 * 31 = 124, which is Rs at the last wavelength, 552 nm,
    // in the normal-incidence block.
    EXPECT_NEAR(s[4 * (wl.size() - 1)], r * r, 1e-12);
    // All three indices are real, so nothing is absorbed and R + T must be 1 for both
    // polarizations at both angles, not just bounded by 1 as in the test above.
    for (std::size_t i = 0; i < s.size(); i += 4) {
        EXPECT_NEAR(s[i] + s[i + 2], 1.0, 1e-12);
        EXPECT_NEAR(s[i + 1] + s[i + 3], 1.0, 1e-12);
    }
}

// Pins what counts as an acceptable small document: an empty sections object, a standalone kind
// with its list at the top level, and a bare object with no kind at all.
TEST(ProgramLoader, EmptyProgramAndStandaloneDocuments) {
    auto empty = load(R"({"kind": "program", "schema_version": 1, "name": "n", "sections": {}})", "pre_");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->name, "n");  // never prefixed
    // A missing materials section leaves no provider, not an empty one. Callers have to test the
    // pointer before they use it.
    EXPECT_FALSE(empty->materials);
    EXPECT_TRUE(empty->groups.empty() && empty->structures.empty() && empty->design.empty() &&
                empty->environments.empty());

    // The two items name one group in the two spellings. The second replaces the first, so one
    // group remains, with the factor 3.0 from the row.
    auto groups = load(R"({"kind": "groups", "schema_version": 1, "groups": [{"name": "H"}, ["H", 3.0]]})");
    ASSERT_TRUE(groups.ok()) << groups.error();
    ASSERT_EQ(groups->groups.size(), 1u);
    EXPECT_EQ(groups->groups.at("H").thick_factor, 3.0);  // the later item of a name wins
    EXPECT_FALSE(groups->materials);

    // A standalone groups document without its list is read as an empty list, not refused.
    auto none = load(R"({"kind": "groups", "schema_version": 1})");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->groups.empty());

    // There is no kind and no schema_version here; the materials key alone is enough for the
    // document to be taken as a materials document.
    auto mats = load(R"({"materials": [{"name": "x", "model": "Konstant", "params": {"n": 1.4}}]})");
    ASSERT_TRUE(mats.ok()) << mats.error();
    EXPECT_TRUE(mats->materials && mats->materials->contains("x"));

    // An empty design map passes without environments. The refusal tested below needs at least one
    // design segment that nothing could reach.
    auto design_no_env = load(program(R"({"design": {}})"));
    EXPECT_TRUE(design_no_env.ok());
}

// Many of these documents hold more than one fault, so the expected text fixes the order of the
// checks as well as the wording. Moving a check in the loader can therefore fail a case even if
// the same documents are still refused.
TEST(ProgramLoader, LoaderRefusals) {
    struct Case {
        std::string doc;
        std::string message;
    };
    // A valid material that the structure cases splice in, so that they get past the provider
    // check and reach the fault they are meant to show.
    const std::string mat = R"({"name": "H", "model": "Konstant", "params": {"n": 2}})";
    const std::string layers = R"([["H", 10]])";
    // Some orders that the cases fix: unknown section names are reported sorted, so zeta and
    // extras come out as "extras, zeta". An error_mask of 5 entries is reported before an
    // optimization_mask that is also wrong, and thickness_error_type 3 before k_error_type 7. In a
    // block the label is checked first, then the repeat count, then the kind: ["x", false, 0]
    // fails on the label, ["s", false, -4, "", 2] on the count. An empty environments list counts
    // as not defined when a design exists.
    const std::vector<Case> cases = {
        {program(R"({"materials": [], "zeta": 1, "extras": 2})"),
         "program section(s) extras, zeta unknown (expected one of materials, groups, structures, architect, "
         "design, environments) - refusing rather than dropping a payload this build does not read."},
        {program(R"({"materials": {}, "design": [], "groups": 1})"), "materials section must be a list."},
        {program(R"({"materials": [{"name": "H"}]})"), "material: invalid section: missing field `model`"},
        {program(R"({"materials": [["H", "Konstant"]]})"),
         "material: invalid section: invalid length 2, expected struct MaterialDef with 6 elements"},
        {program(R"({"materials": [{"name": "H", "model": "Table"}]})"), "TableMaterial requires n_data"},
        {program(R"({"design": [], "groups": 1})"),
         "program section 'design': invalid type: sequence, expected a map"},
        {program(R"({"design": {"a": {"layers": [], "x": 1}}, "environments": []})"),
         "program section 'design': unknown field `x`, expected `layers`"},
        {program(R"({"environments": {}})"),
         "program section 'environments': invalid type: map, expected a sequence"},
        {program(R"({"environments": [{"name": "e", "stack": [{"layers": [], "extra": 1}]}]})"),
         "program section 'environments': unknown field `extra`, expected `layers` or `design`"},
        {program(R"({"environments": [{"name": "e", "stack": [[null, null, null]]}]})"),
         "program section 'environments': invalid length 3, expected fewer elements in array"},
        {program(R"({"environments": [{"name": "e", "stack": [{"layers": [["SiO2"]]}]}]})"),
         "program section 'environments': invalid length 1, expected struct FixedLayerRow with 13 elements"},
        {program(R"({"design": {"core": {"layers": []}}})"),
         "program section 'design' is defined but 'environments' is not - a design segment is only reachable "
         "through an environment that references it."},
        {program(R"({"design": {"core": {"layers": []}}, "environments": []})"),
         "program section 'design' is defined but 'environments' is not - a design segment is only reachable "
         "through an environment that references it."},
        {program(R"({"groups": {}})"), "groups section must be a list."},
        {program(R"({"groups": [{"thick_factor": 1}]})"), "group: invalid section: missing field `name`"},
        {program(R"({"groups": [{"name": "a\tb", "error_mask": [0, 0, 0, 0, 0], "optimization_mask": [2]}]})"),
         "group \"a\\tb\": error_mask needs 6 entries"},
        {program(R"({"groups": [{"name": "g", "optimization_mask": [1, 1, 1, 1, 1, 1]}]})"),
         "group \"g\": optimization_mask needs 7 binary entries"},
        {program(R"({"groups": [{"name": "g", "optimization_mask": [1, 1, 1, 1, 1, 1, -1]}]})"),
         "group \"g\": optimization_mask must be binary"},
        {program(R"({"groups": [{"name": "g", "thickness_error_type": 3, "k_error_type": 7}]})"),
         "group \"g\": ErrorType: invalid discriminant 3 (valid: 0, 1, 2)."},
        {program(R"({"structures": {}})"), "structures section must be a list."},
        {program(R"({"structures": [{"label": "s", "layers": )" + layers + "}]}"),
         "structure section needs materials: no provider given."},
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "s"}]})"),
         "structure: invalid section: missing field `layers`"},
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "s", "layers": [["X", 1]]}]})"),
         "material code \"X\" not found in provider"},
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "s", "layers": [["H", 1, true, 0, 6]]}]})"),
         "rough_type: RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5)."},
        {program(R"({"materials": [)" + mat +
                 R"(], "structures": [{"label": "s", "layers": [["H", 1, true, 0, 0, false, 0.1, false, 0, true, true, 3]]}]})"),
         "LayerType: invalid discriminant 3 (valid: 0, 1, 2)."},
        // A duplicate label is refused before the second record is built.
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "m", "layers": []},
                                                                 {"label": "m", "layers": [["X", 1]]}]})"),
         "duplicate structure label 'm'."},
        // Design is read before groups, materials before both.
        {program(R"({"materials": 1, "design": 1, "groups": 1})"), "materials section must be a list."},
        {program(R"({"design": 1, "groups": 1})"),
         "program section 'design': invalid type: integer `1`, expected a map"},
        {R"({"kind": "structure", "schema_version": 1, "label": "s", "layers": []})",
         "structure section needs materials: no provider given."},
        {R"({"kind": "structure", "schema_version": 1, "layers": []})",
         "structure: invalid section: missing field `label`"},
        {R"({"layers": [["H", 10]]})", "structure section needs materials: no provider given."},
        {R"({"kind": "architect", "schema_version": 1, "blocks": []})",
         "standalone architect document needs 'structures' + 'blocks'."},
        {R"({"kind": "architect", "schema_version": 1, "structures": [{"label": "s", "layers": []}], "blocks": []})",
         "structure section needs materials: no provider given."},
        {R"({"kind": "architect", "schema_version": 1, "structures": []})", "architect section needs 'blocks'."},
        {program(R"({"architect": []})"), "architect section needs 'blocks'."},
        {program(R"({"architect": {"blocks": {}}})"), "architect section needs 'blocks'."},
        {program(R"({"architect": {"blocks": [{"structure": "x"}]}})"),
         "architect block 0: unknown structure label 'x'."},
        {program(R"({"architect": {"blocks": [{"inverted": true}]}})"),
         "block: invalid section: missing field `structure`"},
        {program(R"({"architect": {"blocks": [["x", false, 2.0]]}})"),
         "block: invalid section: invalid type: floating point `2.0`, expected i64"},
        {program(R"({"architect": {"blocks": [["x", false, 1, "", 1, 0]]}})"),
         "block: invalid section: invalid length 6, expected fewer elements in array"},
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "s", "layers": []}],
                    "architect": {"blocks": [["s"], ["x", false, 0]]}})"),
         "architect block 1: unknown structure label 'x'."},
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "s", "layers": []}],
                    "architect": {"blocks": [["s"], ["s", false, -4, "", 2]]}})"),
         "architect block 1: repeat_count must be >= 1."},
        {program(R"({"materials": [)" + mat + R"(], "structures": [{"label": "s", "layers": []}],
                    "architect": {"blocks": [["s", false, 1, "", 2]]}})"),
         "architect block 0: BlockKind: invalid discriminant 2 (valid: 0, 1)."},
    };
    for (const Case& c : cases) {
        auto p = load(c.doc);
        // Must be an ASSERT: the next line reads the error, which exists only when the load
        // failed. The document is printed because the cases have no names.
        ASSERT_FALSE(p.ok()) << c.doc;
        // The whole message is compared, not a part of it, so a change of wording in a reader has
        // to be made here too.
        EXPECT_EQ(p.error(), c.message) << c.doc;
    }
}

TEST(ProgramLoader, PrefixReachesEveryNameOnce) {
    // The gradient is the thirteenth entry of the TiO2 row and names two materials of its own,
    // which makes it a second place, besides the layer's material, where the prefix has to arrive.
    // The two blocks differ in having a label or not.
    const std::string doc = program(R"({
      "materials": [{"name": "SiO2", "model": "Konstant", "params": {"n": 1.46}},
                    {"name": "TiO2", "model": "Konstant", "params": {"n": 2.4}},
                    {"name": "glass", "code": "", "model": "Konstant", "params": {"n": 1.5}}],
      "groups": [{"name": "SiO2", "thick_factor": 2.0}],
      "structures": [{"label": "core", "layers": [
          ["SiO2", 100],
          ["TiO2", 50, true, 0, 0, false, 0.1, false, 0, true, true, 1,
           {"material_a": "SiO2", "material_b": "TiO2", "ema": "Looyenga",
            "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "shape": "Linear", "sublayers": 4}]]}],
      "architect": {"blocks": [{"structure": "core", "label": "mid"}, {"structure": "core"}]}})");
    auto p = load(doc, "lib_");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_TRUE(p->materials->contains("lib_SiO2"));
    EXPECT_TRUE(p->materials->contains("lib_"));  // an empty code with the prefix
    EXPECT_TRUE(p->groups.count("lib_SiO2"));
    // The map key and the name stored inside the group must change together; a prefix on just one
    // of them would leave the two disagreeing.
    EXPECT_EQ(p->groups.at("lib_SiO2").group_name, "lib_SiO2");
    ASSERT_TRUE(p->structures.count("lib_core"));
    const Structure core = p->structures.at("lib_core").snapshot();
    EXPECT_EQ(core.layer_list[0].material_name, "lib_SiO2");
    ASSERT_TRUE(core.layer_list[1].gradient);
    // The gradient's materials resolve like the layer's own, so the prefixed
    // structure expands.
    EXPECT_EQ(core.layer_list[1].gradient->material_a, "lib_SiO2");
    EXPECT_EQ(core.layer_list[1].gradient->material_b, "lib_TiO2");
    const auto wl = loader_grid();
    std::vector<FlatLayer> flat;
    for (const Layer& l : core.layer_list) flat.push_back({l, false});
    // Expansion looks up the layer and gradient materials in the prefixed provider, so it fails if
    // one name was missed or prefixed twice. wl equals the grid used for loading, which the
    // provider insists on.
    EXPECT_TRUE(expand_to_solver_arrays(flat, *p->materials, wl, {}, {}).ok());
    ASSERT_EQ(p->architect->size(), 2u);
    EXPECT_EQ((*p->architect)[0].label, "lib_mid");
    // An omitted label stays empty and does not turn into "lib_", unlike the empty material code
    // above.
    EXPECT_EQ((*p->architect)[1].label, "");

    // Without a prefix nothing changes; a plain code is found when the prefixed is not.
    auto plain = load(doc);
    ASSERT_TRUE(plain.ok()) << plain.error();
    const Structure c2 = plain->structures.at("core").snapshot();
    EXPECT_EQ(c2.layer_list[1].gradient->material_a, "SiO2");

    // The provider holds SiO2 under its plain name only and TiO2 under its prefixed name only, so
    // the two layers take the two different paths of the lookup.
    MaterialEntries e;
    e["SiO2"] = MaterialSpec{"Konstant", Json::parse(R"({"n": 1.46})")};
    e["lib_TiO2"] = MaterialSpec{"Konstant", Json::parse(R"({"n": 2.4})")};
    auto mixed = SpecProvider::create(std::move(e), RealBuf(wl.begin(), wl.end()));
    // Reading the record checks its form only. Nb2O5 is in neither spelling in the provider, yet
    // the read succeeds; names are resolved in structure_from_cfg.
    auto cfg = read_structure_cfg(Json::parse(R"({"label": "x", "layers": [["SiO2", 1], ["TiO2", 1], ["Nb2O5", 1]]})"));
    ASSERT_TRUE(cfg.ok());
    auto built = structure_from_cfg(*cfg, &*mixed, {}, "lib_");
    // Both spellings were missing, and the message gives the prefixed one.
    EXPECT_EQ(built.error(), "material code \"lib_Nb2O5\" not found in provider");
    // Removes the Nb2O5 layer, the last of the three, so that the remaining two can build.
    cfg->layers.pop_back();
    GroupValues library;
    library.emplace("SiO2", Group("SiO2"));
    built = structure_from_cfg(*cfg, &*mixed, library, "lib_");
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->layer_list[0].material_name, "SiO2");
    // The layer said "TiO2"; the name found in the provider is the one stored, so later lookups
    // need no prefix.
    EXPECT_EQ(built->layer_list[1].material_name, "lib_TiO2");
    EXPECT_TRUE(built->group_dict.count("SiO2"));  // library keys are taken as they are
}

TEST(ProgramLoader, LibraryGroupsAreCopiedPerStructure) {
    auto p = load(program(R"({
      "materials": [{"name": "H", "model": "Konstant", "params": {"n": 2}}],
      "groups": [{"name": "H", "thick_factor": 1.1}],
      "structures": [{"label": "a", "layers": [["H", 1]]}, {"label": "b", "layers": [["H", 1]]}]})"));
    ASSERT_TRUE(p.ok()) << p.error();
    auto a = p->structures.at("a");
    // Goes through a read handle on the structure to a write handle on the group cell inside it.
    // Both are temporaries and end with this statement, before the next lines take their
    // snapshots.
    a.read()->group_dict.at("H").write()->thick_factor = 5.0;
    // If the loader had put one group cell into both structures, this would read 5.0. The next
    // line checks the same for the program's own library.
    EXPECT_EQ(p->structures.at("b").snapshot().group_dict.at("H").snapshot().thick_factor, 1.1);
    EXPECT_EQ(p->groups.at("H").thick_factor, 1.1);
}

TEST(ProgramLoader, FileReadRefusesNulAndReportsTheSystemText) {
    // A failed ASSERT before the last line leaves this file in the temporary directory; the next
    // run overwrites it.
    const std::string path = ::testing::TempDir() + "program_doc.json";
    {
        // The braces close the stream, which writes out its buffer. Without them the read below
        // could see an incomplete file.
        std::ofstream out(path);
        out << COMPLETE;
    }
    auto text = read_program_file(path);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, COMPLETE);
    // The prefix before the NUL names a real file: it must not be opened.
    const std::string with_nul = path + std::string(1, '\0') + "x";
    auto nul = read_program_file(with_nul);
    ASSERT_FALSE(nul.ok());
    // The message repeats the path with its NUL and has no "(os error ...)" part, unlike the two
    // system failures below.
    EXPECT_EQ(nul.error(), "program: cannot read " + with_nul + ": Invalid argument");
    auto missing = read_program_file(path + ".absent");
    EXPECT_EQ(missing.error(), "program: cannot read " + path + ".absent: No such file or directory (os error 2)");
    auto dir = read_program_file(::testing::TempDir());
    // Reading a directory must be an error with the system's text, not an empty document. The
    // numbers 2 and 21 are the Linux values of ENOENT and EISDIR.
    EXPECT_EQ(dir.error(), "program: cannot read " + ::testing::TempDir() + ": Is a directory (os error 21)");
    std::remove(path.c_str());
}

TEST(ProgramLoader, LoadingTextEqualsLoadingTheGatedDocument) {
    // Loading text may move parts of its own document into the program (Table
    // number lists); the result must be what loading a gated copy gives.
    const std::vector<double> wl{400.0, 550.0, 700.0};
    // Each entry is a different way to give a table: lists as an object or as a pair, keys in
    // either order, a repeated n_data key, lists of unequal length, n_data next to a Konstant
    // model, and n_data inside params as well as in its own place. Integers, 5e2 and 900.25 stand
    // side by side so that a change of number type during the move would show.
    const std::string table_forms = R"({"kind": "materials", "schema_version": 2, "materials": [
      {"name": "a", "model": "TableMaterial", "n_data": {"wavelengths": [300, 5e2, 900.25], "values": [2, 1.5, -1]},
       "k_data": [[300, 900], [0, 1e-3]]},
      ["b", "B", "TableMaterial", {"n_data": "ignored", "x": 1}, [[300, 900], [1.4, 1.45]], null],
      ["c", null, "TableMaterial", {}, {"values": [1.6, 1.7], "wavelengths": [300, 900]}],
      {"name": "d", "model": "TableMaterial", "n_data": {"wavelengths": [1], "values": [9]},
       "n_data": {"wavelengths": [300, 900], "values": [1.3, 1.31]}},
      {"name": "e", "model": "TableMaterial", "n_data": {"wavelengths": [300, 400, 900], "values": [1.5]}},
      {"name": "f", "model": "Konstant", "params": {"n": 1.2}, "n_data": {"wavelengths": [300], "values": [7]}},
      {"name": "g", "model": "Table", "n_data": {"wavelengths": [300, 900], "values": [1.1, 1.2]}},
      ["h", null, "TableMaterial", {}, [[300, 900], [1.4, 1.5]], [[300, 900], [0.01, 0.02]]]]})";
    for (const std::string& text : {std::string(COMPLETE), table_forms}) {
        auto moved = load_program_json_prefixed(text, wl, std::nullopt);
        auto doc = parse_program_text(text);
        ASSERT_TRUE(doc.ok()) << doc.error();
        auto gated = gate_program_document(*doc);
        ASSERT_TRUE(gated.ok()) << gated.error();
        // The reference path takes the steps one by one: parse, gate, then load the sections from
        // a document that stays alive in this test.
        auto copied = load_program_sections(*gated, wl, std::nullopt);
        ASSERT_TRUE(copied.ok()) << copied.error();
        ASSERT_TRUE(moved.ok()) << moved.error();
        ASSERT_TRUE(moved->materials && copied->materials);
        const auto& a = moved->materials->entries();
        const auto& b = copied->materials->entries();
        ASSERT_EQ(a.size(), b.size());
        // Walks both maps in step; the size check above keeps ib from running past its end.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            EXPECT_EQ(ia->first, ib->first);
            // dump() tells integers from floats and keeps every float's bits
            EXPECT_EQ(material_spec_to_json(std::get<MaterialSpec>(ia->second)).dump(),
                      material_spec_to_json(std::get<MaterialSpec>(ib->second)).dump())
                << ia->first;
        }
        // For structures only the number is compared, and for the chain only its presence; the
        // entry-by-entry check is for materials, where the lists are moved. COMPLETE has an
        // architect section, table_forms has none.
        EXPECT_EQ(moved->structures.size(), copied->structures.size());
        EXPECT_EQ(moved->architect.has_value(), copied->architect.has_value());
    }
}
