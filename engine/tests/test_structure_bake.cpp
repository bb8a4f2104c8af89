// Baking: table names, film and material bakes of structures and chains
// (all-or-nothing, shared cells), and the optics of a baked structure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "smatrix/core_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "structure/bake.hpp"
#include "structure/state.hpp"

using namespace corlith;

namespace {

// Builds a plain film of 100 nm; tests add interfaces, grading or half-space types afterwards.
Layer bake_layer(const char* material, double thickness = 100.0) {
    Layer l;
    l.material_name = material;
    l.thickness = thickness;
    return l;
}

// Takes only the n and k factors, which decide whether a material bake is needed; thickness and
// the summands are set by the tests that use them.
Group group(const char* name, double n_factor = 1.0, double k_factor = 1.0) {
    Group g(name);
    g.n_factor = n_factor;
    g.k_factor = k_factor;
    return g;
}

// The providers and most bakes share this grid, so baked values can be worked out by hand without
// interpolation.
const std::vector<double> kBakeWl{400.0, 500.0, 600.0};

// Gives each material one complex index at all three wavelengths.
DictProvider constant_provider(std::initializer_list<std::pair<const char*, cplx>> materials) {
    MaterialEntries entries;
    for (const auto& [name, n] : materials) entries.emplace(name, NkArray(kBakeWl.size(), n));
    return DictProvider(std::move(entries), RealBuf(kBakeWl.begin(), kBakeWl.end()));
}

// Serialises the whole structure, so comparing two texts finds a change in any stored field, not
// just in those a test thinks of.
std::string doc(const Structure& s) { return structure_to_state(s).dump(); }

}  // namespace

TEST(Bake, NextTableNames) {
    // A name ending in "table", in any letter case, gets lower-case "table" and the next number,
    // starting at 2. Other names get "_table", so the bare "7" is not read as a counter. A number
    // that cannot be raised within 64 bits, such as 2^64 - 1, restarts at 2.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"TiO2", "TiO2_table"},       {"TiO2_table", "TiO2_table2"}, {"TiO2_table2", "TiO2_table3"},
        {"SiO2_table7", "SiO2_table8"}, {"MyTABLE", "Mytable2"},     {"table", "table2"},
        {"7", "7_table"},             {"", "_table"},                {"x_table99999999999999999999", "x_table2"},
        {"x_table18446744073709551615", "x_table2"},
    };
    for (const auto& c : cases) EXPECT_EQ(next_table_name(c.in), c.out) << c.in;
}

TEST(Bake, FilmBakeRefusesNkScalingBeforeChangingAnything) {
    Structure s;
    s.layer_list = {bake_layer("A", 10.0), bake_layer("B")};
    Group a = group("A");
    // A alone could be baked. If the bake changed layers as it went, A would already be 20 nm
    // thick when B is refused.
    a.thick_factor = 2.0;
    s.group_dict.emplace("A", GroupCell(a));
    // The key is B but the group's own name is "B group", and the message quotes the latter.
    s.group_dict.emplace("B", GroupCell(group("B group", 1.0, 0.5)));
    const std::string before = doc(s);
    EXPECT_EQ(structure_bake_films(s).error(),
              "bake_films: group 'B group' has n/k scaling (1, 0.5); run bake_materials() first.");
    EXPECT_EQ(doc(s), before);
}

TEST(Bake, FilmBakeFoldsGroupValuesAndFloorsLikeTheExpansion) {
    Structure s;
    Layer l = bake_layer("A", 10.0);
    l.inh_delta = 0.1;
    l.roughness = 1.0;
    l.interface_thickness = 2.0;
    s.layer_list = {l, bake_layer("plain", 7.0)};
    Group a = group("A");
    // The sums for A: thickness 10 * 0.5 - 20 = -15, inh_delta 0.1 - 0.3 = -0.2, roughness 1.0 +
    // 0.5 = 1.5, interface 2 - 5 = -3. The three negative ones become 0.
    a.thick_factor = 0.5;
    a.thick_summand = -20.0;
    a.inh_delta_summand = -0.3;
    a.roughness_summand = 0.5;
    a.interface_summand = -5.0;
    a.error_mask = {1, 1, 1, 1, 1, 1};
    s.group_dict.emplace("A", GroupCell(a));
    auto n = structure_bake_films(s);
    ASSERT_TRUE(n.ok());
    // Counts the layer with a group; "plain" has none and keeps its thickness.
    EXPECT_EQ(*n, 1u);
    const Layer& baked = s.layer_list[0];
    EXPECT_EQ(baked.thickness, 0.0);
    EXPECT_EQ(baked.inh_delta, 0.0);  // floored at 0, as the expansion floors it
    EXPECT_EQ(baked.roughness, 1.5);
    EXPECT_EQ(baked.interface_thickness, 0.0);
    EXPECT_EQ(s.layer_list[1].thickness, 7.0);
    const Group g = s.group_dict.at("A").snapshot();
    // The group must return to neutral values once they are in the layer, otherwise the next
    // expansion would apply them a second time.
    EXPECT_EQ(g.thick_factor, 1.0);
    EXPECT_EQ(g.thick_summand + g.inh_delta_summand + g.roughness_summand + g.interface_summand, 0.0);
    EXPECT_EQ(g.error_mask[0], 1);  // masks and laws stay
    // The count is 1 again although nothing changes, so it does not tell whether a bake had any
    // effect.
    EXPECT_EQ(*structure_bake_films(s), 1u);  // a second bake changes nothing
    EXPECT_EQ(s.layer_list[0].roughness, 1.5);
}

TEST(Bake, FilmBakeLeavesAGroupSharedWithAnotherStructureAlone) {
    Group g = group("A");
    g.thick_factor = 2.0;
    // Both structures receive this one cell, so resetting the group in place would also change s2.
    const GroupCell shared(g);
    Structure s1, s2;
    s1.layer_list = {bake_layer("A", 10.0)};
    s2.layer_list = {bake_layer("A", 10.0)};
    s1.group_dict.emplace("A", shared);
    s2.group_dict.emplace("A", shared);
    const std::string s2_before = doc(s2);
    ASSERT_TRUE(structure_bake_films(s1).ok());
    // The factor of 2 is now part of the layer: 10 nm has become 20 nm.
    EXPECT_EQ(s1.layer_list[0].thickness, 20.0);
    EXPECT_EQ(s1.group_dict.at("A").read()->thick_factor, 1.0);
    EXPECT_EQ(doc(s2), s2_before);  // s2 still scales its own layer by 2
    // The bake gave s1 a cell of its own with the neutral group. Had it written through the shared
    // one, s2 would lose its factor without its layer having been scaled.
    EXPECT_FALSE(s1.group_dict.at("A").same_cell(shared));
}

TEST(Bake, ChainFilmBakeFoldsASharedGroupIntoEveryStructureHoldingIt) {
    Group g = group("A");
    g.thick_summand = 5.0;
    const GroupCell shared(g);
    auto make = [&](double t) {
        Structure s;
        s.layer_list = {bake_layer("A", t)};
        s.group_dict.emplace("A", shared);
        return StructureCell(std::move(s));
    };
    const auto s1 = make(10.0), s2 = make(20.0);
    // s1 stands in two blocks and s2 is repeated three times, yet the summand of 5 must be added
    // to each structure once. Folding per block would give s1 20 nm instead of 15.
    const Chain chain{ArchitectBlock{s1, false, 1, "", BlockKind::Stack},
                      ArchitectBlock{s2, true, 3, "", BlockKind::Films},
                      ArchitectBlock{s1, false, 1, "", BlockKind::Stack}};
    auto n = architect_bake_films(chain);
    ASSERT_TRUE(n.ok());
    // Two, not three: the count follows the distinct structures, not the blocks or their
    // repetitions.
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(s1.read()->layer_list[0].thickness, 15.0);
    EXPECT_EQ(s2.read()->layer_list[0].thickness, 25.0);
    // Both structures keep one group between them, reset; the handle held
    // here (outside the chain) keeps the values it had.
    const GroupCell& g1 = s1.read()->group_dict.at("A");
    // The replacement cell is shared as well, so a later change to the group still reaches both
    // structures.
    EXPECT_TRUE(g1.same_cell(s2.read()->group_dict.at("A")));
    EXPECT_EQ(g1.read()->thick_summand, 0.0);
    EXPECT_EQ(shared.read()->thick_summand, 5.0);
}

TEST(Bake, MaterialBakeNamesTablesAndMovesGroupsAndLayers) {
    // A_table is already a material here, so the first name that would be tried for A is taken.
    const auto provider = constant_provider({{"TiO2", {2.4, 0.01}}, {"A", {1.5, 0.1}}, {"A_table", {1.6, 0.2}},
                                             {"plain", {1.3, 0.0}}});
    Structure s;
    s.layer_list = {bake_layer("TiO2"), bake_layer("A"), bake_layer("A_table"), bake_layer("plain"), bake_layer("A")};
    s.group_dict.emplace("TiO2", GroupCell(group("TiO2", 1.05)));
    s.group_dict.emplace("A", GroupCell(group("A", 1.0, 0.0)));
    s.group_dict.emplace("A_table", GroupCell(group("A_table", 2.0)));
    s.group_dict.emplace("plain", GroupCell(group("plain")));
    TargetShelf shelf;
    // A name already on the shelf is also taken, which pushes TiO2 on to TiO2_table2 and keeps
    // this entry from being overwritten.
    shelf.specs.emplace("TiO2_table", MaterialSpec{"Konstant", Json::object()});
    auto map = structure_bake_materials(s, kBakeWl, provider, shelf);
    ASSERT_TRUE(map.ok()) << map.error();
    // A skips the existing A_table and takes A_table2. A_table would come next to that same name,
    // finds it used by this very bake, and takes A_table3. The group of "plain" scales nothing, so
    // it gets no table.
    const BakeNameMap want{{"A", "A_table2"}, {"A_table", "A_table3"}, {"TiO2", "TiO2_table2"}};
    EXPECT_EQ(*map, want);
    EXPECT_EQ(s.layer_list[1].material_name, "A_table2");
    // Each layer of the material is renamed, not just the first; one left behind would lose its
    // group, whose key has moved too.
    EXPECT_EQ(s.layer_list[4].material_name, "A_table2");
    EXPECT_EQ(s.layer_list[3].material_name, "plain");
    const Group moved = s.group_dict.at("A_table2").snapshot();
    EXPECT_EQ(moved.group_name, "A_table2");
    // The factor is in the table now, so the moved group has to be neutral, or k would be scaled
    // twice.
    EXPECT_EQ(moved.k_factor, 1.0);
    EXPECT_FALSE(s.group_dict.contains("A"));
    ASSERT_TRUE(shelf.grid.has_value());
    // Each data set is a row of wavelengths followed by a row of values. The k factor of 0 turns
    // 0.1 into 0, while n stays 1.5.
    EXPECT_EQ(shelf.specs.at("A_table2").params.dump(),
              R"({"k_data":[[400.0,500.0,600.0],[0.0,0.0,0.0]],"n_data":[[400.0,500.0,600.0],[1.5,1.5,1.5]]})");
    EXPECT_EQ(shelf.specs.at("TiO2_table2").params["n_data"][1][0].get<double>(), 2.4 * 1.05);
}

TEST(Bake, MaterialBakeIsAllOrNothing) {
    const auto provider = constant_provider({{"A", {1.5, 0.1}}});
    Structure s;
    s.layer_list = {bake_layer("A"), bake_layer("Z")};
    // A can be baked by itself, so this test would catch a bake that stored its table or renamed
    // its layer before reaching Z.
    s.group_dict.emplace("A", GroupCell(group("A", 1.1)));
    s.group_dict.emplace("Z", GroupCell(group("Z", 1.1)));  // Z is not in the provider
    const std::string before = doc(s);
    TargetShelf shelf;
    EXPECT_EQ(structure_bake_materials(s, kBakeWl, provider, shelf).error(), "DictProvider: unknown material 'Z'.");
    EXPECT_EQ(doc(s), before);
    // The refusal leaves the shelf as it was too, with neither a table for A nor a grid.
    EXPECT_TRUE(shelf.specs.empty());
    EXPECT_FALSE(shelf.grid.has_value());

    const std::vector<double> one{500.0};
    EXPECT_EQ(structure_bake_materials(s, one, provider, shelf).error(),
              "bake_materials: a baked table needs at least 2 wavelengths, got 1.");

    // Without groups nothing is baked; the shelf only takes the grid.
    Structure bare;
    bare.layer_list = {bake_layer("A")};
    auto none = structure_bake_materials(bare, kBakeWl, provider, shelf);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(shelf.grid.has_value());
}

TEST(Bake, NonFiniteProviderValuesAreStoredAsNull) {
    MaterialEntries entries;
    // The NaN sits in the middle, so the test shows that its neighbours keep their places.
    entries.emplace("A", NkArray{{1.5, 0.0}, {std::nan(""), 0.0}, {1.5, 0.0}});
    const DictProvider provider(std::move(entries), RealBuf(kBakeWl.begin(), kBakeWl.end()));
    Structure s;
    s.layer_list = {bake_layer("A")};
    s.group_dict.emplace("A", GroupCell(group("A", 2.0)));
    TargetShelf shelf;
    ASSERT_TRUE(structure_bake_materials(s, kBakeWl, provider, shelf).ok());
    // JSON has no NaN. A null keeps the row as long as the wavelength row, where dropping the
    // value would shift 3.0 from 600 to 500.
    EXPECT_EQ(shelf.specs.at("A_table").params["n_data"][1].dump(), "[3.0,null,3.0]");
}

TEST(Bake, ChainMaterialBakeGivesEveryStructureHoldingTheGroupTheSameTable) {
    const auto provider = constant_provider({{"A", {1.5, 0.1}}, {"B", {2.0, 0.0}}});
    // One cell for both structures: its factor of 1.2 must lead to one table, not to A_table for
    // the first and A_table2 for the second.
    const GroupCell shared(group("A", 1.2));
    auto make = [&](std::vector<Layer> layers, bool with_b) {
        Structure s;
        s.layer_list = std::move(layers);
        s.group_dict.emplace("A", shared);
        if (with_b) s.group_dict.emplace("B", GroupCell(group("B", 0.9)));
        return StructureCell(std::move(s));
    };
    const auto s1 = make({bake_layer("A")}, false), s2 = make({bake_layer("A"), bake_layer("B")}, true);
    const Chain chain{ArchitectBlock{s1, false, 1, "", BlockKind::Stack},
                      ArchitectBlock{s2, false, 1, "", BlockKind::Stack}};
    TargetShelf shelf;
    auto map = architect_bake_materials(chain, kBakeWl, provider, shelf);
    ASSERT_TRUE(map.ok()) << map.error();
    EXPECT_EQ(*map, (BakeNameMap{{"A", "A_table"}, {"B", "B_table"}}));
    // Two tables for three group entries, as the two entries for A are the same group.
    EXPECT_EQ(shelf.specs.size(), 2u);
    EXPECT_EQ(s1.read()->layer_list[0].material_name, "A_table");
    EXPECT_EQ(s2.read()->layer_list[0].material_name, "A_table");
    // The renamed group stays one cell, so sharing survives the move to the new key.
    EXPECT_TRUE(s1.read()->group_dict.at("A_table").same_cell(s2.read()->group_dict.at("A_table")));

    // A refusal in a later structure leaves the earlier ones unbaked.
    const auto t1 = make({bake_layer("A")}, false), t2 = make({bake_layer("C")}, false);
    // Group C scales a material the provider does not have, which makes t2 fail after t1 has been
    // found bakeable.
    t2.write()->group_dict.emplace("C", GroupCell(group("C", 1.1)));
    const Chain failing{ArchitectBlock{t1, false, 1, "", BlockKind::Stack},
                        ArchitectBlock{t2, false, 1, "", BlockKind::Stack}};
    const std::string t1_before = doc(*t1.read());
    TargetShelf other;
    EXPECT_EQ(architect_bake_materials(failing, kBakeWl, provider, other).error(), "DictProvider: unknown material 'C'.");
    EXPECT_EQ(doc(*t1.read()), t1_before);
}

// Baking moves the group adjustments into the layers and tables; the optics
// must not notice.
TEST(Bake, FilmAndMaterialBakesKeepReflectanceAndTransmittance) {
    const std::vector<double> wl{420.0, 510.0, 633.0, 780.0};
    MaterialEntries entries;
    entries.emplace("air", NkArray(wl.size(), cplx(1.0, 0.0)));
    // H, L and M vary with wavelength and partly absorb, so a table stored against the wrong
    // wavelength or without its k part would shift the results.
    entries.emplace("H", NkArray{{2.45, 0.002}, {2.38, 0.001}, {2.33, 0.0005}, {2.30, 0.0}});
    entries.emplace("L", NkArray{{1.48, 0.0}, {1.46, 0.0}, {1.45, 0.0}, {1.44, 0.0}});
    entries.emplace("M", NkArray{{1.9, 0.01}, {1.85, 0.004}, {1.82, 0.0}, {1.8, 0.0}});
    entries.emplace("glass", NkArray(wl.size(), cplx(1.52, 0.0)));
    DictProvider provider(std::move(entries), RealBuf(wl.begin(), wl.end()));

    Structure s;
    Layer amb = bake_layer("air", 0.0), sub = bake_layer("glass", 0.0);
    amb.layer_type = LayerType::Ambient;
    sub.layer_type = LayerType::Substrate;
    Layer h = bake_layer("H", 80.0), l = bake_layer("L", 110.0), h2 = bake_layer("M", 60.0);
    l.interface = true;
    l.interface_thickness = 3.0;
    l.roughness = 0.0;
    h2.inhomogen = true;
    h2.inh_delta = 0.05;
    // The L film occurs twice and its group applies to both, so the bake has to change each of
    // them.
    s.layer_list = {amb, h, l, h2, l, sub};
    Group gh = group("H", 1.03, 1.5);
    // Thickness is scaled before the summand is added: 80 * 1.02 - 1.5 = 80.1 nm for H. For L it
    // is 110 * 0.97 = 106.7 nm, with an interface of 3 + 1 = 4 nm.
    gh.thick_factor = 1.02;
    gh.thick_summand = -1.5;
    Group gl = group("L", 0.99, 1.0);
    gl.thick_factor = 0.97;
    gl.interface_summand = 1.0;
    s.group_dict.emplace("H", GroupCell(gh));
    s.group_dict.emplace("L", GroupCell(gl));
    // The graded film's group scales only n and k: its sub-layer count comes
    // from the raw thickness and inh_delta, which a film bake would change.
    s.group_dict.emplace("M", GroupCell(group("M", 1.01, 0.8)));

    const double sines[] = {0.0, 0.5};
    // Both solves take this same path, so a difference can come only from the structure or the
    // provider passed in.
    const auto solve = [&](const Structure& st, const MaterialProvider& p) {
        std::vector<FlatLayer> flat;
        for (const Layer& x : st.layer_list) flat.push_back(FlatLayer{x, false});
        // The groups are applied here, during expansion. After the bakes they are neutral and the
        // layers and tables carry the values instead.
        auto rows = expand_to_solver_arrays(flat, p, wl, snapshot_groups(st.group_dict), DrawSpec{});
        EXPECT_TRUE(rows.ok()) << rows.error();
        auto solver = solver_from_arrays(*rows, wl, sines, 2);
        EXPECT_TRUE(solver.ok()) << solver.error();
        auto out = solve_requested(*solver, (1ULL << REQ_RS) | (1ULL << REQ_RP) | (1ULL << REQ_TS) | (1ULL << REQ_TP));
        EXPECT_TRUE(out.ok());
        return *out;
    };
    // Has to be computed first, because the bakes change the structure in place.
    const auto reference = solve(s, provider);
    TargetShelf shelf;
    // Materials go first: the film bake refuses groups that still scale n or k, as H, L and M do
    // until their tables exist.
    ASSERT_TRUE(structure_bake_materials(s, wl, provider, shelf).ok());
    ASSERT_TRUE(structure_bake_films(s).ok());
    // One table each for H, L and M; air and glass have no group and keep their names.
    EXPECT_EQ(shelf.specs.size(), 3u);
    // The layers now name the baked tables, which so far exist only on the shelf. The provider
    // must receive them before the second solve can look them up.
    for (auto& [name, spec] : shelf.specs) ASSERT_TRUE(provider.insert(name, spec).ok());
    const auto after = solve(s, provider);
    // A fatal check, since the loop below indexes both results by the same k.
    ASSERT_EQ(after.real.size(), reference.real.size());
    for (std::size_t k = 0; k < after.real.size(); ++k)
        for (std::size_t p = 0; p < after.real[k].second.size(); ++p)
            EXPECT_NEAR(after.real[k].second[p], reference.real[k].second[p], 1e-12) << after.real[k].first;
}
