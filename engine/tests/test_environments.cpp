// Environments at run time: assembling one stack per environment from the
// design, following needle insertions into every template, and the copy on
// write of a shared set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smatrix/synthesis/environments.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

// Spectrum length shared by the stack rows and boundaries here. The refusal test builds a seed one
// entry longer and its expected text spells out the lengths 3 and 2, so changing this value means
// changing that text too.
constexpr std::size_t kEnvWavs = 2;

// The index comes from the length of the name: "H" gets 1.4, "LL" 1.5, "exit" 1.7. Names of equal
// length, such as "H" and "S", get identical spectra, so tests have to tell rows apart by name or
// thickness, not by index.
LayerSpec env_row(const std::string& material, double thickness) {
    return make_layer_spec(material, ComplexBuf(kEnvWavs, cplx(1.3 + 0.1 * material.size(), 0.0)),
                           thickness);
}
LayerSpec env_boundary(double n) { return make_layer_spec("b", ComplexBuf(kEnvWavs, cplx(n, 0.0)), 0.0); }

// Takes the films by value so they can be moved into the stack. The check is EXPECT_TRUE because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one.
DesignStack env_stack(std::vector<LayerSpec> films) {
    auto r = DesignStack::create(env_boundary(1.0), env_boundary(1.52), std::move(films));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// Two environments sharing design films A (material "H") and B ("LL") of
// segment "core": env "bare" is just the design, env "covered" adds a fixed
// cover row above and an exit row below.
EnvironmentSet two_envs() {
    EnvironmentSet set;
    set.roster = {"bare", "covered"};
    set.templates.push_back(env_stack({env_row("H", 100), env_row("LL", 50)}));
    // The design rows are 90 and 40 here against 100 and 50 in "bare". The difference is
    // deliberate: it shows whether a thickness came from the design or was left over from the
    // template.
    set.templates.push_back(env_stack({env_row("cov", 10), env_row("H", 90), env_row("LL", 40), env_row("exit", 5)}));
    auto core = share_text("core");
    // Film handle, segment handle and position within the segment. The film handles are taken from
    // template 0's own rows rather than made anew.
    set.design_layers = {{set.templates[0].films[0].material, core, 0},
                         {set.templates[0].films[1].material, core, 1}};
    // Indexed by design layer, then by environment, giving the span that hosts the layer. The
    // cover row pushes everything in "covered" down by one, so H is span 0 in "bare" and span 1 in
    // "covered".
    set.slots = {{0, 1}, {1, 2}};
    return set;
}

using test::thicknesses;

}  // namespace

TEST(EnvironmentRuntime, AssemblyCopiesDesignThicknessesIntoEveryTemplate) {
    auto set = two_envs();
    // Works on a copy, so the edit below leaves template 0 at its original 50 and only the design
    // carries 61.5.
    DesignStack design = set.templates[0];
    ASSERT_TRUE(design.set_thickness(1, 61.5).ok());
    auto r = assemble_environment_stacks(set, design);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(thicknesses((*r)[0]), (std::vector<double>{100, 61.5}));
    // The two design rows follow the design (90 becomes 100, 40 becomes 61.5), while the cover's
    // 10 and the exit's 5 have no design layer and keep the template's values.
    EXPECT_EQ(thicknesses((*r)[1]), (std::vector<double>{10, 100, 61.5, 5}));
    EXPECT_EQ(thicknesses(set.templates[1]), (std::vector<double>{10, 90, 40, 5}));  // untouched
    EXPECT_EQ((*r)[1].films[1].nk, set.templates[1].films[1].nk);  // rows share their spectra
}

TEST(EnvironmentRuntime, AssemblyRefusesADesignThatDriftedFromItsTemplates) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"span count",
         "environment 'bare': the design stack now has 1 spans, compiled with 2 - under K > 1 the "
         "only structural move is `insert_seed`, which splits every environment's template at "
         "once, so a mismatch here is a driver or caller gap, not a pending feature"},
        {"row count",
         "design film 'H' (segment 'core') is 2 row(s) in environment 'bare' and 1 in 'bare' - the "
         "shared design must expand identically everywhere"},
        {"material",
         "design film 'LL' (segment 'core') routes to material 'LL' in environment 'bare' but 'Q' "
         "in 'covered' - the routing table and the stacks have drifted apart"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set for each case, since the material case edits a template. Each case breaks a
        // single agreement and keeps the others intact, so the refusal can be pinned to one check.
        auto set = two_envs();
        DesignStack design = set.templates[0];
        if (std::string(c.name) == "span count") {
            ASSERT_TRUE(design.remove_film(0).ok());
        } else if (std::string(c.name) == "row count") {
            // The first span covers rows 0 and 1 and the second row 2. There are still two spans,
            // so the span count agrees and the mismatch is in H's rows: two in the design against
            // one in the template.
            auto r = DesignStack::from_parts(env_boundary(1.0), env_boundary(1.52),
                                             {env_row("I", 1), env_row("H", 100), env_row("LL", 50)},
                                             {{0, 2, 0, true, 1}, {2, 3, 1, false, 2}}, {nullptr, nullptr});
            ASSERT_TRUE(r.ok()) << r.error();
            design = *r;
        } else {
            // Row 2 of "covered" is the design film LL, below the cover and H. Thickness and row
            // count stay the same, leaving the material name as the difference.
            set.templates[1].films[2] = env_row("Q", 40);
        }
        auto r = assemble_environment_stacks(set, design);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(EnvironmentRuntime, InsertSeedSplitsEveryTemplateAndRenumbersLayers) {
    auto set = two_envs();
    DesignStack design = set.templates[0];
    // the design's host is thicker than the template's placeholder row
    ASSERT_TRUE(design.insert_needle_seed(0, 95.0, env_row("S", 1.0)).ok());
    // The set needs the same insertion as the design, or the span counts would no longer match at
    // assembly. Depth 95 fits the design's 100 thick host but lies beyond the 90 thick one in
    // "covered".
    ASSERT_TRUE(insert_seed(set, 0, 95.0, env_row("S", 1.0)).ok());
    // A seed inside a film adds two spans, the seed itself and the lower part of the split host,
    // so 2 becomes 4 here and 4 becomes 6 in "covered".
    EXPECT_EQ(set.templates[0].spans.size(), 4u);
    EXPECT_EQ(set.templates[1].spans.size(), 6u);
    EXPECT_EQ(set.slots, (std::vector<std::vector<std::size_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    std::vector<std::string> films;
    std::vector<std::size_t> index;
    for (const auto& l : set.design_layers) {
        films.push_back(*l.film);
        index.push_back(l.index_in_segment);
        EXPECT_EQ(*l.segment, "core");
    }
    EXPECT_EQ(films, (std::vector<std::string>{"H", "S", "H", "LL"}));
    EXPECT_EQ(index, (std::vector<std::size_t>{0, 1, 2, 3}));
    // The depth is held at the host's thickness: 90 above the seed and 0 below. The empty lower
    // part stays as a row, which keeps the spans in step with the design.
    EXPECT_EQ(thicknesses(set.templates[1]), (std::vector<double>{10, 90, 1, 0, 40, 5}));

    ASSERT_TRUE(design.set_thickness(4 - 1, 44.0).ok());  // film LL of the design
    auto r = assemble_environment_stacks(set, design);
    ASSERT_TRUE(r.ok()) << r.error();
    // The design's split of 95, 1 and 5 replaces the template's 90, 1 and 0, so the held depth
    // does not reach the assembled stack.
    EXPECT_EQ(thicknesses((*r)[1]), (std::vector<double>{10, 95, 1, 5, 44, 5}));
}

TEST(EnvironmentRuntime, InsertSeedRefusals) {
    auto set = two_envs();
    auto r = insert_seed(set, 2, 1.0, env_row("S", 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "insert_seed: slot 2 of 2 does not exist");
    // Drops the "covered" entry of design layer 1. The row is now one entry short, and the refusal
    // names the environment whose host is absent.
    set.slots[1].pop_back();
    r = insert_seed(set, 1, 1.0, env_row("S", 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "insert_seed: slot 1 has no host in environment \"covered\"");
    set = two_envs();
    auto bad = make_layer_spec("S", ComplexBuf(kEnvWavs + 1, cplx(1.5, 0)), 1.0);
    r = insert_seed(set, 0, 1.0, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "environment \"bare\": insert_needle_seed: seed ('S') nk length 3 != stack nk "
              "length 2");
    // The refused seed added no design layer.
    EXPECT_EQ(set.design_layers.size(), 2u);
}

TEST(EnvironmentRuntime, FaceSeedIsANewFilmBesideItsHostInEveryTemplate) {
    struct Case {
        std::size_t slot;
        bool bottom;
        std::vector<std::string> films;                 // design layers after the seed
        std::vector<std::vector<std::size_t>> slots;    // per design layer: span per environment
        std::vector<std::string> covered;               // the second template's rows
    } cases[] = {
        {0, false, {"S", "H", "LL"}, {{0, 1}, {1, 2}, {2, 3}}, {"cov", "S", "H", "LL", "exit"}},
        {1, true, {"H", "LL", "S"}, {{0, 1}, {1, 2}, {2, 3}}, {"cov", "H", "LL", "S", "exit"}},
        {0, true, {"H", "S", "LL"}, {{0, 1}, {1, 2}, {2, 3}}, {"cov", "H", "S", "LL", "exit"}},
    };
    for (const Case& c : cases) {
        auto set = two_envs();
        // A seed at a face leaves its host whole, so it adds one design layer and one span per
        // template, where a seed inside a film adds two.
        ASSERT_TRUE(insert_face_seed(set, c.slot, c.bottom, env_row("S", 1.0)).ok());
        std::vector<std::string> films, covered;
        std::vector<std::size_t> index;
        for (const auto& l : set.design_layers) {
            films.push_back(*l.film);
            index.push_back(l.index_in_segment);
        }
        for (const auto& f : set.templates[1].films) covered.push_back(f.material_name());
        EXPECT_EQ(films, c.films);
        EXPECT_EQ(index, (std::vector<std::size_t>{0, 1, 2}));
        EXPECT_EQ(set.slots, c.slots);
        EXPECT_EQ(covered, c.covered);
        EXPECT_EQ(set.templates[1].spans.size(), 5u);

        // The design takes the same seed at the same face and still assembles.
        DesignStack design = two_envs().templates[0];
        const std::size_t host = c.slot;
        const double depth = c.bottom ? design.films[host].thickness : 0.0;
        ASSERT_TRUE(design.insert_needle_seed(host, depth, env_row("S", 1.0)).ok());
        // The needle insertion splits the host even at a face, leaving a part of zero thickness.
        // That part sits above the seed for a top face and two places on for a bottom face. For
        // slot 1 at the bottom the design reads H, LL, S, LL(0), and film 3 is removed.
        ASSERT_TRUE(design.remove_film(c.bottom ? host + 2 : host).ok());
        auto r = assemble_environment_stacks(set, design);
        ASSERT_TRUE(r.ok()) << r.error();
        std::vector<std::string> assembled;
        for (const auto& f : (*r)[1].films) assembled.push_back(f.material_name());
        EXPECT_EQ(assembled, c.covered);
    }
    auto set = two_envs();
    auto r = insert_face_seed(set, 2, false, env_row("S", 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "insert_face_seed: slot 2 of 2 does not exist");
}

TEST(EnvironmentRuntime, AnEmptiedSegmentKeepsItsPlaceInEveryTemplate) {
    auto set = two_envs();
    auto core = set.design_layers[0].segment;
    // One layout per template, listing its spans from the top: a segment handle for a design span
    // and null for a fixed one. This is what still locates the segment once its films are gone.
    set.layouts = {{core}, {nullptr, core, nullptr}};
    // The run's clamp takes both design films out: the segment has no films,
    // yet each template still knows where it sits.
    const std::vector<std::size_t> both{0, 1};
    ASSERT_TRUE(remove_environment0_spans(set, both).ok());
    EXPECT_TRUE(set.design_layers.empty());
    EXPECT_EQ(segment_place(set, 0, "core"), 0u);
    EXPECT_EQ(segment_place(set, 1, "core"), 1u);  // below the cover row
    ASSERT_TRUE(insert_segment_seed(set, core, false, env_row("S", 1.0)).ok());
    std::vector<std::string> covered;
    for (const auto& f : set.templates[1].films) covered.push_back(f.material_name());
    EXPECT_EQ(covered, (std::vector<std::string>{"cov", "S", "exit"}));
    // The one design layer left is span 0 in "bare" and span 1 in "covered", under the cover row.
    EXPECT_EQ(set.slots, (std::vector<std::vector<std::size_t>>{{0, 1}}));
    ASSERT_EQ(set.design_layers.size(), 1u);
    EXPECT_EQ(*set.design_layers[0].segment, "core");

    // A second seed at the segment's bottom follows it there in every template.
    ASSERT_TRUE(insert_segment_seed(set, core, true, env_row("T", 1.0)).ok());
    covered.clear();
    for (const auto& f : set.templates[1].films) covered.push_back(f.material_name());
    EXPECT_EQ(covered, (std::vector<std::string>{"cov", "S", "T", "exit"}));
    EXPECT_EQ(set.slots, (std::vector<std::vector<std::size_t>>{{0, 1}, {1, 2}}));

    // A layout that no longer adds up to a template tells no place.
    set.layouts[1].pop_back();
    EXPECT_FALSE(segment_place(set, 1, "core").has_value());
    auto r = insert_segment_seed(set, core, false, env_row("U", 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "insert_segment_seed: design segment \"core\" has no place in environment \"covered\"");
}

TEST(EnvironmentRuntime, CopyOnWriteLeavesOtherHoldersUnchanged) {
    SharedEnvironmentSet none;
    EXPECT_EQ(make_environments_mut(none), nullptr);

    auto mine = std::make_shared<EnvironmentSet>(two_envs());
    // A raw pointer, because a second shared_ptr would raise the use count and force the copy that
    // the next check rules out.
    EnvironmentSet* before = mine.get();
    EXPECT_EQ(make_environments_mut(mine), before);  // sole holder: in place

    SharedEnvironmentSet other = mine;
    // With two holders the call clones the set and points `mine` at the clone, so the edit through
    // `w` shows up in `mine` and not in `other`.
    EnvironmentSet* w = make_environments_mut(mine);
    ASSERT_NE(w, before);
    ASSERT_TRUE(insert_seed(*w, 0, 1.0, env_row("S", 1.0)).ok());
    EXPECT_EQ(other->templates[0].spans.size(), 2u);
    EXPECT_EQ(mine->templates[0].spans.size(), 4u);
    // `mine` has let go of the original, which leaves `other` as its sole holder.
    EXPECT_EQ(other.use_count(), 1);
    // the copy shares the design layers' name handles
    EXPECT_EQ(mine->design_layers[0].film, other->design_layers[0].film);
}

TEST(EnvironmentRuntime, UnitIndexAndLostSetText) {
    auto three = unit_nk_array(3);
    ASSERT_EQ(three->size(), 3u);
    for (cplx v : *three) EXPECT_EQ(v, cplx(1.0, 0.0));
    // A length of zero gives an empty array, not a null handle.
    EXPECT_TRUE(unit_nk_array(0)->empty());
    EXPECT_EQ(lost_environments_error(), "joint needle: the context lost its environments");
}
