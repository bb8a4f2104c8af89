// Architect chains: block kinds, flattening, group merging, chain checks, the
// arithmetic mapping of global indices, row totals, optimisation entries and
// (against the solver) the reciprocity of an inverted block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "smatrix/core_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "structure/architect.hpp"
#include "structure/state.hpp"

using namespace corlith;

namespace {

// The default is a 10 nm film, so that tests spell out only the half-spaces and the thicknesses
// they depend on.
Layer arch_layer(const char* material, double thickness = 10.0, LayerType type = LayerType::Film) {
    Layer l;
    l.material_name = material;
    l.thickness = thickness;
    l.layer_type = type;
    return l;
}

// Returns a shared cell: copies of it placed in several blocks refer to one structure, and an edit
// through one block shows in the others.
StructureCell structure_of(std::vector<Layer> layers) {
    Structure s;
    s.layer_list = std::move(layers);
    return StructureCell(std::move(s));
}

// The kind comes second here but last in ArchitectBlock, so the rarely changed fields can be left
// to their defaults.
ArchitectBlock block(StructureCell s, BlockKind kind, bool inverted = false, std::uint64_t repeat = 1,
                     std::string label = "") {
    return ArchitectBlock{std::move(s), inverted, repeat, std::move(label), kind};
}

// Keeps the findings in the order they were reported, so comparing the texts also checks that
// order.
std::vector<std::string> issue_texts(const std::vector<ValidationIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.message);
    return out;
}

// Writes the layers as one string in chain order, with an apostrophe after each flipped one: an
// inverted block of d and e reads "e'd'".
std::string flat_names(const std::vector<FlatLayer>& flat) {
    std::string out;
    for (const auto& f : flat) out += f.layer.material_name + (f.flipped ? "'" : "");
    return out;
}

}  // namespace

TEST(Architect, BlockKindsAndPushRefusals) {
    EXPECT_EQ(*block_kind_from_int(0), BlockKind::Stack);
    EXPECT_EQ(*block_kind_from_int(1), BlockKind::Films);
    EXPECT_EQ(block_kind_from_int(-1).error(), "BlockKind: invalid discriminant -1 (valid: 0, 1).");
    EXPECT_EQ(block_kind_from_int(2).error(), "BlockKind: invalid discriminant 2 (valid: 0, 1).");
    Chain chain;
    // A repeat count of 0 is refused before the block is appended, which the empty chain below
    // confirms.
    EXPECT_EQ(architect_push_block(chain, structure_of({}), false, 0, "x", BlockKind::Stack).error(),
              "repeat_count must be >= 1");
    EXPECT_TRUE(chain.empty());
    EXPECT_TRUE(architect_push_block(chain, structure_of({}), false, 1, "x", BlockKind::Stack).ok());
    EXPECT_EQ(chain.size(), 1u);
}

TEST(Architect, FlattenLaysInvertedBlocksLastToFirstAndEmptyStructuresAddNothing) {
    // The first block gives abc twice, the empty one adds nothing even at 1000 repetitions, and
    // the inverted block gives e'd' twice.
    const Chain chain{block(structure_of({arch_layer("a"), arch_layer("b"), arch_layer("c")}), BlockKind::Stack, false, 2),
                      block(structure_of({}), BlockKind::Films, false, 1000),
                      block(structure_of({arch_layer("d"), arch_layer("e")}), BlockKind::Stack, true, 2)};
    auto flat = flatten_chain(chain);
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat_names(*flat), "abcabce'd'e'd'");
}

TEST(Architect, GlobalIndicesMapArithmeticallyAndInsertIntoTheSharedStructure) {
    const auto xyz = structure_of({arch_layer("x"), arch_layer("y"), arch_layer("z")});
    const Chain chain{block(structure_of({arch_layer("amb", 0, LayerType::Ambient)}), BlockKind::Stack),
                      block(xyz, BlockKind::Films, true, 2)};
    // The chain has 1 + 3 * 2 = 7 layers. Global 4 is position 3 within the second block, so
    // repetition 3 / 3 = 1 and offset 3 % 3 = 0; inversion turns offset 0 into the last local
    // layer, 2.
    struct Case {
        std::size_t global;
        std::size_t block, repetition, local;
    } cases[] = {{0, 0, 0, 0}, {1, 1, 0, 2}, {2, 1, 0, 1}, {4, 1, 1, 2}, {6, 1, 1, 0}};
    for (const auto& c : cases) {
        auto at = locate_global_index(chain, c.global);
        ASSERT_TRUE(at.ok()) << c.global;
        EXPECT_EQ(at->block, c.block);
        EXPECT_EQ(at->repetition, c.repetition);
        EXPECT_EQ(at->local, c.local) << c.global;
    }
    EXPECT_EQ(locate_global_index(chain, 7).error(), "Global index 7 out of bounds (total logical layers: 7)");
    EXPECT_EQ(locate_global_index(Chain{}, 0).error(), "Global index 0 out of bounds (total logical layers: 0)");

    // Global 1 is the first layer of the inverted block in chain order: z. The
    // new layer goes before z locally, so it stands after z in every repetition.
    ASSERT_TRUE(edit_layer_at_global(chain, 1, arch_layer("new")).ok());
    // Locally the structure is now x, y, new, z. One insertion appears in both repetitions because
    // they read the same structure.
    EXPECT_EQ(flat_names(*flatten_chain(chain)), "ambz'new'y'x'z'new'y'x'");
    // The total has grown from 7 to 1 + 4 * 2 = 9, so the bound is taken from the structures as
    // they are now.
    EXPECT_EQ(edit_layer_at_global(chain, 99, arch_layer("lost")).error(),
              "Global index 99 out of bounds (total logical layers: 9)");
    // The edit reached the structure through its shared cell although the chain is const, and the
    // refused edit added no layer.
    EXPECT_EQ(xyz.read()->layer_list.size(), 4u);
}

TEST(Architect, HugeRepeatCountsAreMappedWithoutAllocatingAndOverflowIsRefused) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Two layers repeated 2^64 - 1 times plus one more make 2^65 - 1 layers, which does not fit in
    // 64 bits.
    const Chain chain{block(structure_of({arch_layer("a"), arch_layer("b")}), BlockKind::Stack, false, huge),
                      block(structure_of({arch_layer("c")}), BlockKind::Stack, false, 1)};
    // The index is 2^64 - 8, still inside the first block. Finding it must not depend on a total
    // for the whole chain, since that total overflows.
    auto far = locate_global_index(chain, std::numeric_limits<std::size_t>::max() - 7);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(far->block, 0u);
    EXPECT_EQ(far->local, 0u);  // (2^64 - 8) is even
    // Overflow is reported as an empty optional, so a caller cannot mistake a wrapped number for a
    // count.
    EXPECT_FALSE(chain_logical_layers(chain).has_value());
    auto flat = flatten_chain(chain);
    ASSERT_FALSE(flat.ok());
    EXPECT_EQ(flat.error(), "Corlith_Architect: the chain's number of logical layers overflows; lower a repeat_count.");
    // Counted from the layers, saturating rather than wrapping.
    EXPECT_EQ(architect_total_sub_layers(chain, nullptr, {}), std::numeric_limits<std::size_t>::max());

    // A total that fits but cannot be held is refused, not aborted.
    const Chain big{block(structure_of({arch_layer("a")}), BlockKind::Stack, false, std::uint64_t{1} << 60)};
    // 2^60 layers can be counted but not stored. The failed allocation has to come back as an
    // error; its text is left open here.
    auto too_big = flatten_chain(big);
    ASSERT_FALSE(too_big.ok());
}

TEST(Architect, ProviderFreeRowTotals) {
    Layer graded = arch_layer("g", 100.0);
    // The grading splits this film into sub-layers, so it takes several rows where a plain film
    // takes one.
    graded.inhomogen = true;
    Layer with_interface = arch_layer("i");
    with_interface.interface = true;
    // 11 rows for the graded film; the interface flag counts everywhere except
    // on the chain's very first entry.
    const Chain chain{block(structure_of({with_interface, graded}), BlockKind::Stack, false, 3)};
    // One repetition is a film row, its interface row and 11 graded rows, 13 in total. Three give
    // 39, less the interface row of the chain's first entry: 38.
    EXPECT_EQ(architect_total_sub_layers(chain, nullptr, {}), 3 * (1 + 1 + 11) - 1);
    // Inversion puts the graded film first. The layer with the interface is then never the chain's
    // first entry, so the full 39 rows remain.
    const Chain inverted{block(structure_of({with_interface, graded}), BlockKind::Stack, true, 3)};
    EXPECT_EQ(architect_total_sub_layers(inverted, nullptr, {}), 3 * (1 + 1 + 11));
    EXPECT_EQ(architect_total_sub_layers(Chain{}, nullptr, {}), 0u);
}

TEST(Architect, ChainFindingsInOrder) {
    const auto amb = arch_layer("air", 0, LayerType::Ambient);
    const auto sub = arch_layer("glass", 0, LayerType::Substrate);
    const auto films = structure_of({arch_layer("a"), arch_layer("b")});
    // The whole list must match, so a row fails on an extra finding as well as on a missing or
    // reordered one.
    struct Case {
        const char* name;
        Chain chain;
        std::vector<std::string> want;
    } cases[] = {
        {"empty", {}, {"Corlith_Architect chain is empty."}},
        {"one FILMS block",
         {block(films, BlockKind::Films)},
         {"Chain must start with a STACK block.", "Chain must end with a STACK block."}},
        {"STACK of films only", {block(films, BlockKind::Stack, false, 1, "f")}, {}},
        {"markers inside",
         {block(structure_of({amb, arch_layer("a"), amb, sub}), BlockKind::Stack, false, 1, "s")},
         {"Block 0 ('s'): half-space markers inside the film sequence."}},
        {"no ambient",
         {block(structure_of({arch_layer("a"), sub}), BlockKind::Stack, false, 1, "s")},
         {"Block 0 ('s'): STACK must open with an AMBIENT row."}},
        {"empty block and a FILMS block with a half-space",
         {block(structure_of({amb, sub}), BlockKind::Stack), block(structure_of({}), BlockKind::Films, false, 1, "e"),
          block(structure_of({sub}), BlockKind::Films, false, 1, "m"), block(structure_of({amb, sub}), BlockKind::Stack)},
         {"Block 1 ('e'): empty structure.", "Block 2 ('m'): FILMS block must hold FILM rows only.",
          "Structure contains no layers."}},
        {"open and close",
         {block(structure_of({arch_layer("a"), amb}), BlockKind::Stack, false, 1, "p"),
          block(structure_of({amb, sub}), BlockKind::Stack)},
         {"Block 0 ('p'): STACK must open with an AMBIENT row.", "Block 0 ('p'): STACK must close with a SUBSTRATE row."}},
    };
    // A lone FILMS block is both first and last, hence its two messages. The missing-layers
    // finding of an empty structure comes after the findings about the blocks, even those of later
    // blocks.
    for (const auto& c : cases) EXPECT_EQ(issue_texts(validate_chain(c.chain, nullptr)), c.want) << c.name;

    const auto bad = structure_of({arch_layer("a", -1.0)});
    // Two blocks hold the same cell, so the fault inside the structure is reported once, not once
    // per block.
    const Chain twice{block(bad, BlockKind::Stack, false, 1, "one"), block(bad, BlockKind::Stack, false, 1, "two")};
    EXPECT_EQ(issue_texts(validate_chain(twice, nullptr)),
              (std::vector<std::string>{"Layer 0 (a): Negative thickness -1 nm."}));
}

TEST(Architect, GroupsThatCannotBeMergedRefuseExpansionAndOptimisationEntries) {
    const std::string conflict =
        "Group name 'G' defined differently in two structures. Cannot merge automatically. Use unique group names or "
        "ensure consistency.";
    // The dictionary key, the layer's material and the group's name are all G, so two such
    // structures compete for one name in the merged dictionary.
    auto with_group = [](GroupCell g) {
        Structure s;
        s.layer_list = {arch_layer("G")};
        s.group_dict.emplace("G", std::move(g));
        return StructureCell(std::move(s));
    };
    Group g1("G"), g2("G");
    // One differing value is enough to make the two definitions of G irreconcilable.
    g2.thick_factor = 1.5;
    const Chain chain{block(with_group(GroupCell(g1)), BlockKind::Stack),
                      block(with_group(GroupCell(g2)), BlockKind::Stack)};
    auto findings = validate_chain(chain, nullptr);
    ASSERT_FALSE(findings.empty());
    // The conflict must come first; what may follow it is not checked. The merge and the
    // optimisation entries below must refuse with the same text.
    EXPECT_EQ(findings.front().message, conflict);
    EXPECT_EQ(merge_block_groups(chain).error(), conflict);
    EXPECT_EQ(architect_optimization_entries(chain).error(), conflict);

    // One cell in two structures merges, unless it holds a NaN.
    GroupCell shared{Group("G")};
    // Both blocks lead to one group cell here, so its two appearances agree in every ordinary
    // value.
    const Chain same{block(with_group(shared), BlockKind::Stack), block(with_group(shared), BlockKind::Stack)};
    EXPECT_TRUE(merge_block_groups(same).ok());
    // NaN is unequal to itself, so a group holding one fails the comparison even against its own
    // cell.
    shared.write()->thick_summand = std::nan("");
    EXPECT_EQ(merge_block_groups(same).error(), conflict);
    // With one structure there is no second definition to compare, so the NaN does not stand in
    // the way.
    const Chain single{block(with_group(shared), BlockKind::Stack)};
    EXPECT_TRUE(merge_block_groups(single).ok());
}

TEST(Architect, OptimisationEntriesOncePerStructureHonourTheFirstMaskEntry) {
    Structure s;
    // This layer has nothing special of its own; the group F below is what keeps it out of the
    // entries.
    Layer frozen = arch_layer("F");
    Layer off = arch_layer("a");
    off.optimize = false;
    s.layer_list = {arch_layer("a"), frozen, off, arch_layer("b")};
    Group f("F");
    // The leading 0 excludes F although the other mask values are 1.
    f.optimization_mask = {0, 1, 1, 1, 1, 1, 1};
    // The reverse case: the leading 1 keeps b in although the rest of the mask is 0.
    Group b("b");
    b.optimization_mask = {1, 0, 0, 0, 0, 0, 0};
    s.group_dict.emplace("F", GroupCell(f));
    s.group_dict.emplace("b", GroupCell(b));
    const StructureCell cell(std::move(s));
    const Chain chain{block(structure_of({arch_layer("x")}), BlockKind::Stack), block(cell, BlockKind::Films, false, 5),
                      block(cell, BlockKind::Films, true, 2)};
    auto entries = architect_optimization_entries(chain);
    ASSERT_TRUE(entries.ok());
    // The pairs are block index and local layer index. In block 1, layer 1 is excluded by its
    // group and layer 2 by its own flag. Block 2 holds the same cell and adds nothing, and the
    // repeat count of 5 adds no duplicates.
    const std::vector<std::pair<std::size_t, std::size_t>> want{{0, 0}, {1, 0}, {1, 3}};
    EXPECT_EQ(*entries, want);
}

// The transmittance of a stack between equal half-spaces does not depend on
// the side the light enters from, absorbing films included: an inverted middle
// block must give the forward block's T, which checks that flipped layers take
// their roughness and interface rows from the right neighbour.
TEST(Architect, InvertedBlockBetweenEqualHalfSpacesGivesTheForwardTransmittance) {
    const std::vector<double> wl{450.0, 550.0, 650.0, 800.0};
    MaterialEntries entries;
    // The index does not vary with wavelength, but the provider still needs one value per grid
    // point.
    const auto constant = [&](cplx n) { return NkArray(wl.size(), n); };
    entries.emplace("air", constant({1.0, 0.0}));
    entries.emplace("x", constant({2.3, 0.0}));
    entries.emplace("y", constant({1.46, 0.02}));
    entries.emplace("z", constant({1.9, 0.005}));
    const DictProvider provider(std::move(entries), RealBuf(wl.begin(), wl.end()));

    // x | interface | y | interface | z, the interfaces carved out of y and z.
    Layer y = arch_layer("y", 85.0), z = arch_layer("z", 120.0);
    y.interface = true;
    y.interface_thickness = 6.0;
    z.interface = true;
    z.interface_thickness = 4.0;
    const auto films = structure_of({arch_layer("x", 60.0), y, z});
    // The same air pair is used at both ends. It puts air on either side of the films, and it lets
    // the chain open and close with a STACK block.
    const auto ends = structure_of({arch_layer("air", 0, LayerType::Ambient), arch_layer("air", 0, LayerType::Substrate)});

    // Runs the full path from chain to solver output. The checks inside are EXPECT because gtest's
    // ASSERT macros return without a value and cannot be used in a lambda that returns one.
    const auto transmittance = [&](bool inverted) {
        const Chain chain{block(ends, BlockKind::Stack), block(films, BlockKind::Films, inverted),
                          block(ends, BlockKind::Stack)};
        auto rows = expand_chain(chain, provider, wl, DrawSpec{});
        EXPECT_TRUE(rows.ok()) << rows.error();
        // Covers normal incidence and 0.6 rad; at the oblique angle s and p polarisation differ,
        // so Ts and Tp are separate checks.
        const double sines[] = {0.0, std::sin(0.6)};
        auto solver = solver_from_arrays(rows->arrays, wl, sines, 2);
        EXPECT_TRUE(solver.ok()) << solver.error();
        // Each requested quantity is one bit of the mask. Rs is requested only for the check that
        // inversion has an effect.
        auto out = solve_requested(*solver, (1ULL << REQ_TS) | (1ULL << REQ_TP) | (1ULL << REQ_RS));
        EXPECT_TRUE(out.ok());
        return std::make_pair(rows->arrays.n_rows(), *out);
    };
    const auto [forward_rows, forward] = transmittance(false);
    const auto [inverted_rows, inverted] = transmittance(true);
    EXPECT_EQ(forward_rows, 2u + 3u + 2u + 2u);  // four half-space rows, three films, two interface rows
    EXPECT_EQ(inverted_rows, forward_rows);
    // Equal transmittance alone would also result if the inverted flag were ignored. A reflectance
    // that differs somewhere shows that the block really was turned round.
    bool reflectance_differs = false;
    for (std::size_t k = 0; k < forward.real.size(); ++k) {
        const auto& [name, f] = forward.real[k];
        // Both runs request the same quantities, so entry k has the same name in both results and
        // can be compared directly.
        const auto& i = inverted.real[k].second;
        for (std::size_t p = 0; p < f.size(); ++p) {
            if (name == "Rs") {
                reflectance_differs |= std::abs(f[p] - i[p]) > 1e-6;  // absorption breaks R's symmetry
            } else {
                EXPECT_NEAR(f[p], i[p], 1e-12) << name << " point " << p;
            }
        }
    }
    EXPECT_TRUE(reflectance_differs);
}

TEST(Architect, StateStructuresAreReadOneAtATimeUntilTheFirstRefusal) {
    Structure s;
    s.layer_list = {arch_layer("a")};
    // A valid structure stands on each side of an object without a schema tag. The last one shows
    // whether reading goes on after an error.
    const Json structures = Json::array({structure_to_state(s), Json::object(), structure_to_state(s)});
    StateStructureReader reader(structures);
    auto first = reader.next();
    // The outer result tells success from refusal, the inner optional tells a structure from the
    // end of the input; both are needed before the value is read.
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->read()->layer_list[0].material_name, "a");
    EXPECT_EQ(reader.next().error(), "Corlith_Structure: missing schema_version tag (malformed state).");
    auto after = reader.next();  // the refusal ended the reading
    ASSERT_TRUE(after.ok());
    // The end is reported although a valid third structure remains, so a caller cannot collect a
    // list with a gap in it.
    EXPECT_FALSE(after->has_value());
}
