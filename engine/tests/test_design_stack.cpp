// The design stack: construction checks, the span partition, the edits
// (remove, merge, needle seed) and the clamp pass, each checked on the rows,
// the spans and the recipe slots it leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "smatrix/synthesis/structure.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

using test::kInf;
using test::kNaN;
// The expected messages below spell this out as length 3, so changing it means changing those
// texts too.
constexpr std::size_t kStackWavs = 3;

ComplexBuf flat_nk(cplx v, std::size_t n = kStackWavs) { return ComplexBuf(n, v); }

// Rows of one material share one index buffer, as rows copied inside a stack do.
LayerSpec stack_row(const std::string& material, double thickness, bool optimize = true) {
    // Names other than H and L, such as I, G and S, all get the same weakly absorbing index.
    cplx v = material == "H" ? cplx(2.3, 0.0) : material == "L" ? cplx(1.46, 0.0) : cplx(1.8, 0.01);
    // The one optimize argument sets both the optimize and the needle flag, so a fixed row takes
    // no needles either. Tests that need the two to differ change the field afterwards.
    return make_layer_spec(material, flat_nk(v), thickness, true, 0, 0.0, optimize, optimize);
}

LayerSpec stack_boundary(double n) { return make_layer_spec("b", flat_nk(cplx(n, 0.0)), 0.0); }

// Only the total is filled in. It serves as a tag by which the tests recognise a recipe after an
// edit has moved or dropped it.
RecipeSlot recipe(double total) {
    auto r = std::make_shared<SpanRecipe>();
    r->total_nm = total;
    return r;
}

// Goes through create, which gives each film a span of its own and an empty recipe slot.
DesignStack plain_stack(const std::vector<LayerSpec>& films) {
    auto r = DesignStack::create(stack_boundary(1.0), stack_boundary(1.52), films);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// Goes through from_parts, for layouts create does not build, such as multi-row spans, slices and
// filled recipes. There must be one recipe slot per span.
DesignStack parts(std::vector<LayerSpec> films, std::vector<Span> spans,
                  std::vector<RecipeSlot> recipes) {
    auto r = DesignStack::from_parts(stack_boundary(1.0), stack_boundary(1.52), std::move(films),
                                     std::move(spans), std::move(recipes));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

using test::materials;
using test::thicknesses;

// Recipes identified by their recorded total; -1 marks an empty slot.
std::vector<double> recipe_tags(const DesignStack& s) {
    std::vector<double> t;
    for (const auto& r : s.recipes) t.push_back(r ? r->total_nm : -1.0);
    return t;
}

// Thicknesses are compared by value, so -0.0 and 0.0 count as equal here. Spans are compared with
// their labels and slice data, not just their row ranges.
void expect_same_stack(const DesignStack& a, const DesignStack& b) {
    EXPECT_EQ(materials(a), materials(b));
    EXPECT_EQ(thicknesses(a), thicknesses(b));
    EXPECT_EQ(a.spans, b.spans);
    EXPECT_EQ(a.recipes, b.recipes);
}

// Turns the thrown fault into its text. An empty result means the check passed, so it cannot be
// mistaken for one of the expected messages.
std::string fault_text(const DesignStack& s) {
    try {
        s.check_span_partition();
    } catch (const Fault& f) {
        return f.what();
    }
    return "";
}

// A film with an interface slice (rows "I" then "H") between two plain films.
DesignStack sliced_stack() {
    // A span reads as start, end (exclusive), logical label, slice flag, bulk start. The middle
    // span covers rows 1 and 2, its slice is row 1 and its bulk begins at row 2, and its recipe
    // total is 0.5 + 80 = 80.5.
    return parts({stack_row("L", 50), stack_row("I", 0.5, false), stack_row("H", 80), stack_row("L", 60)},
                 {{0, 1, 0, false, 0}, {1, 3, 1, true, 2}, {3, 4, 2, false, 3}},
                 {recipe(50), recipe(80.5), recipe(60)});
}

}  // namespace

TEST(DesignStackModel, ConstructionRefusalsInCheckOrder) {
    auto longer = make_layer_spec("H", flat_nk(cplx(2.3, 0), kStackWavs + 1), 10.0);
    auto incoherent = stack_row("H", 10.0);
    incoherent.coherent = false;
    // Has two faults at once, a wrong length and coherent = false, to show which of them is
    // reported.
    auto both = longer;
    both.coherent = false;
    // The cases fix the order of the checks: the substrate length comes before the film lengths,
    // and a film's length before its coherence. Each input with two faults must name the earlier
    // one.
    struct Case {
        LayerSpec substrate;
        std::vector<LayerSpec> films;
        std::string text;
    } cases[] = {
        {make_layer_spec("s", flat_nk(1.5, 2), 0.0), {longer},
         "substrate nk length 2 != ambient nk length 3"},
        {stack_boundary(1.5), {stack_row("L", 1), longer}, "film 1 ('H') nk length 4 != ambient nk length 3"},
        {stack_boundary(1.5), {both}, "film 0 ('H') nk length 4 != ambient nk length 3"},
    };
    for (auto& c : cases) {
        auto r = DesignStack::create(stack_boundary(1.0), c.substrate, c.films);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    // The lengths are right here, so the coherence refusal is reached. Only its beginning and its
    // advice are compared, not the text between them.
    auto r = DesignStack::create(stack_boundary(1.0), stack_boundary(1.5), {stack_row("L", 1), incoherent});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("film 1 ('H') is marked coherent = false, but synthesis solves the "
                              "whole stack as ONE coherent block.",
                              0),
              0u);
    EXPECT_NE(r.error().find("To synthesize, set coherent = true."), std::string::npos);

    // The single span is valid for the single film, which leaves the missing recipe slot as the
    // only fault.
    auto misaligned = DesignStack::from_parts(stack_boundary(1.0), stack_boundary(1.5), {stack_row("L", 1)},
                                              {{0, 1, 0, false, 0}}, {});
    ASSERT_FALSE(misaligned.ok());
    EXPECT_EQ(misaligned.error(),
              "recipes length 0 != spans length 1 - the recipe vector must be aligned "
              "index-for-index with the span partition");
}

TEST(DesignStackModel, NewBuildsOneSpanPerFilmAndEmptyStackIsValid) {
    auto s = plain_stack({stack_row("H", 10), stack_row("L", 20), stack_row("H", 30)});
    EXPECT_EQ(s.spans, (std::vector<Span>{{0, 1, 0, false, 0}, {1, 2, 1, false, 1}, {2, 3, 2, false, 2}}));
    EXPECT_EQ(recipe_tags(s), (std::vector<double>{-1, -1, -1}));
    EXPECT_EQ(s.num_wavs, kStackWavs);
    EXPECT_EQ(s.total_thickness(), 60.0);

    auto empty = plain_stack({});
    EXPECT_EQ(empty.film_count(), 0u);
    // The total of no films must be negative zero. A plain comparison with 0.0 could not tell the
    // two zeros apart, so the sign bit is read.
    EXPECT_TRUE(std::signbit(empty.total_thickness()));
    auto arrays = stack_solver_arrays(empty);
    // Even without films the solver gets the ambient and the substrate row, so there are 2 indices
    // at each of the 3 wavelengths.
    EXPECT_EQ(arrays.n_rows, 2u);
    EXPECT_EQ(arrays.indices.size(), 2 * kStackWavs);
}

TEST(DesignStackModel, SpanCheckFaultsNameTheFirstViolation) {
    DesignStack s = plain_stack({stack_row("H", 1), stack_row("L", 1), stack_row("H", 1)});
    // Walking the spans, each must start where the one before ended. In the second case the first
    // span ends at 1 and the next starts at 2, hence the gap at row 1. The last two cases end
    // cleanly but too early, at rows 2 and 0 of 3.
    struct Case {
        std::vector<Span> spans;
        std::size_t recipes;
        std::string text;
    } cases[] = {
        {{{0, 3, 0, false, 0}}, 2, "recipes must stay aligned index-for-index with spans"},
        {{{0, 1, 0, false, 0}, {2, 3, 1, false, 2}}, 2,
         "spans must be contiguous and ordered (gap at row 1)"},
        {{{0, 1, 0, false, 0}, {1, 1, 1, false, 1}}, 2, "span 1 is empty"},
        {{{0, 4, 0, false, 0}}, 1,
         "span Span { start: 0, end: 4, logical: 0, slice: false, bulk_start: 0 } exceeds film "
         "rows (3)"},
        {{{0, 3, 7, true, 4}}, 1,
         "span Span { start: 0, end: 3, logical: 7, slice: true, bulk_start: 4 } has bulk_start "
         "outside its rows"},
        {{{0, 2, 0, false, 0}}, 1, "spans must cover every film row exactly once (stopped at 2 of 3)"},
        {{}, 0, "spans must cover every film row exactly once (stopped at 0 of 3)"},
    };
    for (auto& c : cases) {
        // Writing the fields directly goes round the construction checks, which is how a broken
        // partition gets into a stack here. The slots are sized apart from the spans so that the
        // first case can have one too many.
        s.spans = c.spans;
        s.recipes.assign(c.recipes, nullptr);
        EXPECT_EQ(fault_text(s), c.text);
    }
}

// An index sits at wavelength * n_rows + row, with ambient as row 0, the films from row 1 and the
// substrate last. With 4 rows, the first film at wavelength 1 is at 1 * 4 + 1 = 5 and the
// substrate at wavelength 2 is at 2 * 4 + 3 = 11.
TEST(DesignStackModel, SolverArraysAreWavelengthMajorWithBoundariesOutside) {
    auto a = make_layer_spec("a", ComplexBuf{{1.0, 0}, {1.1, 0}, {1.2, 0}}, 0.0);
    auto f0 = make_layer_spec("H", ComplexBuf{{2.0, 0.1}, {2.1, 0.2}, {2.2, 0.3}}, 10.0, true, 2, 0.5);
    auto f1 = make_layer_spec("L", ComplexBuf{{1.4, 0}, {1.5, 0}, {1.6, 0}}, 20.0);
    auto sub = make_layer_spec("s", ComplexBuf{{3.0, 0}, {3.1, 0}, {3.2, 0}}, 7.0);
    auto s = DesignStack::create(a, sub, {f0, f1});
    ASSERT_TRUE(s.ok()) << s.error();
    auto arr = stack_solver_arrays(*s);
    ASSERT_EQ(arr.n_rows, 4u);
    EXPECT_EQ(arr.indices[5], cplx(2.1, 0.2));  // wavelength 1, first film
    EXPECT_EQ(arr.indices[4], cplx(1.1, 0.0));  // wavelength 1, ambient
    EXPECT_EQ(arr.indices[11], cplx(3.2, 0.0));  // wavelength 2, substrate
    // The substrate's 7 nm is passed on as given, not replaced by zero.
    EXPECT_EQ(std::vector<double>(arr.thicknesses.begin(), arr.thicknesses.end()),
              (std::vector<double>{0, 10, 20, 7}));
    // Film 0 is solver row 1, because the ambient takes row 0. The same shift holds for every
    // per-row array.
    EXPECT_EQ(arr.rough_types[1], 2);
    EXPECT_EQ(arr.rough_vals[1], 0.5);
    EXPECT_EQ(arr.incoherent_flags[2], 0);
}

TEST(DesignStackEdits, SetThicknessChecksIndexAndValue) {
    auto s = plain_stack({stack_row("H", 10), stack_row("L", 20)});
    ASSERT_TRUE(s.set_thickness(1, 25.0).ok());
    EXPECT_EQ(s.films[1].thickness, 25.0);
    // Negative zero satisfies >= 0 and is finite, so it is accepted, unlike -5.
    ASSERT_TRUE(s.set_thickness(0, -0.0).ok());
    struct Case {
        std::size_t idx;
        double t;
        std::string text;
    } cases[] = {
        {2, 5.0, "film_idx 2 out of range"},
        {0, -5.0, "set_thickness: thickness must be finite and >= 0 (got -5)"},
        {0, kNaN, "set_thickness: thickness must be finite and >= 0 (got NaN)"},
        {0, kInf, "set_thickness: thickness must be finite and >= 0 (got inf)"},
    };
    for (auto& c : cases) {
        auto r = s.set_thickness(c.idx, c.t);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    // None of the refused calls changed a thickness: only the two accepted values are there.
    EXPECT_EQ(thicknesses(s), (std::vector<double>{-0.0, 25.0}));
}

// The index counts film rows, not spans, so in the sliced stack rows 1 and 2 both belong to span
// 1. Removing part of a span empties its recipe, since the total of 80.5 no longer fits, while the
// recipes of the other spans move along with them.
TEST(DesignStackEdits, RemoveFilmRebuildsSpansAndRecipes) {
    struct Case {
        std::size_t idx;
        std::vector<std::string> materials;
        std::vector<Span> spans;
        std::vector<double> recipes;
    } cases[] = {
        // the only row of a single-row span: span and recipe go, later spans shift up
        {0, {"I", "H", "L"}, {{0, 2, 1, true, 1}, {2, 3, 2, false, 2}}, {80.5, 60}},
        // the slice row of a sliced span: one plain row remains, recipe emptied
        {1, {"L", "H", "L"}, {{0, 1, 0, false, 0}, {1, 2, 1, false, 1}, {2, 3, 2, false, 2}},
         {50, -1, 60}},
        // the bulk row: the slice row stays alone, still a slice
        {2, {"L", "I", "L"}, {{0, 1, 0, false, 0}, {1, 2, 1, true, 2}, {2, 3, 2, false, 2}},
         {50, -1, 60}},
        // the last row
        {3, {"L", "I", "H"}, {{0, 1, 0, false, 0}, {1, 3, 1, true, 2}}, {50, 80.5}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.idx);
        auto s = sliced_stack();
        // Read before the removal, because afterwards the same index refers to the next row or to
        // none.
        const std::string removed_material = s.films[c.idx].material_name();
        auto r = s.remove_film(c.idx);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->material_name(), removed_material);
        EXPECT_EQ(materials(s), c.materials);
        EXPECT_EQ(s.spans, c.spans);
        EXPECT_EQ(recipe_tags(s), c.recipes);
    }
    // An index equal to the row count is the first one out of range. The refusal must leave the
    // stack at three films.
    auto s = plain_stack({stack_row("H", 1), stack_row("L", 1), stack_row("H", 1)});
    auto r = s.remove_film(3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "film_idx 3 out of range (3 films)");
    EXPECT_EQ(s.film_count(), 3u);
}

TEST(DesignStackEdits, MergeAdjacentRunsAcrossSpans) {
    // A, A, B, A as plain spans: the first two merge, the second span goes with its recipe.
    {
        // The count returned is the number of rows that disappeared. Here 10 and 5 become one row
        // of 15, and the last H stays apart because the L row lies between.
        auto s = parts({stack_row("H", 10), stack_row("H", 5), stack_row("L", 20), stack_row("H", 7)},
                       {{0, 1, 0, false, 0}, {1, 2, 1, false, 1}, {2, 3, 2, false, 2}, {3, 4, 3, false, 3}},
                       {recipe(10), recipe(5), recipe(20), recipe(7)});
        s.films[1].optimize = false;  // flags of a merged row come from the run's first row
        EXPECT_EQ(s.merge_adjacent(), 1u);
        EXPECT_EQ(materials(s), (std::vector<std::string>{"H", "L", "H"}));
        EXPECT_EQ(thicknesses(s), (std::vector<double>{15, 20, 7}));
        EXPECT_TRUE(s.films[0].optimize);
        // The logical numbers 2 and 3 stay as they were although the spans moved up, so a label is
        // not a position in the list.
        EXPECT_EQ(s.spans, (std::vector<Span>{{0, 1, 0, false, 0}, {1, 2, 2, false, 1}, {2, 3, 3, false, 2}}));
        // the first span's run ends past its own end: its recipe no longer describes its rows
        EXPECT_EQ(recipe_tags(s), (std::vector<double>{-1, 20, 7}));
    }
    // A run that runs on into the next span absorbs it and empties the recipe of the
    // span it starts in; the slice flag stays with the span's own first row.
    {
        // The run of H rows begins inside span 0 and ends with span 1: 10 + 10 + 4 = 24, two rows
        // fewer. Span 1 disappears, and span 0 shrinks from three rows to two while its bulk still
        // starts at row 1.
        auto s = parts({stack_row("L", 3), stack_row("H", 10), stack_row("H", 10), stack_row("H", 4), stack_row("L", 1)},
                       {{0, 3, 0, true, 1}, {3, 4, 1, false, 3}, {4, 5, 2, false, 4}},
                       {recipe(23), recipe(4), recipe(1)});
        EXPECT_EQ(s.merge_adjacent(), 2u);
        EXPECT_EQ(thicknesses(s), (std::vector<double>{3, 24, 1}));
        EXPECT_EQ(s.spans, (std::vector<Span>{{0, 2, 0, true, 1}, {2, 3, 2, false, 2}}));
        EXPECT_EQ(recipe_tags(s), (std::vector<double>{-1, 1}));
    }
    // Same name with another index, and NaN indices, never merge; nothing changes.
    {
        // Differs from the H of stack_row only in its index, 2.31 against 2.3, so a merge by name
        // alone would wrongly join the two.
        auto other = make_layer_spec("H", flat_nk(cplx(2.31, 0)), 5.0);
        auto nan_a = make_layer_spec("N", flat_nk(cplx(kNaN, 0)), 1.0);
        auto nan_b = nan_a;  // same buffer, still NaN
        auto s = plain_stack({stack_row("H", 10), other, nan_a, nan_b});
        auto before = s;
        EXPECT_EQ(s.merge_adjacent(), 0u);
        expect_same_stack(s, before);
    }
    auto empty = plain_stack({});
    EXPECT_EQ(empty.merge_adjacent(), 0u);
}

TEST(DesignStackEdits, MergeOfARunKeepsFixedFilmsApart) {
    // Fixed H, designed H, designed H, fixed H, fixed H, then an H row that
    // may be refined but takes no needle.
    auto s = plain_stack({stack_row("H", 100, false), stack_row("H", 10), stack_row("H", 5), stack_row("H", 3000, false),
                          stack_row("H", 1, false), stack_row("H", 7)});
    s.films[5].needle = false;
    // Copied before the merge, so that both modes work on the same six rows.
    auto outside = s;
    // With true, rows join only when their optimize and needle flags agree as well. That gives 10
    // + 5 = 15 and 3000 + 1 = 3001, while the last row stays apart from its fixed neighbour.
    EXPECT_EQ(s.merge_adjacent(true), 2u);
    EXPECT_EQ(thicknesses(s), (std::vector<double>{100, 15, 3001, 7}));
    std::vector<std::pair<bool, bool>> flags;
    for (const LayerSpec& f : s.films) flags.emplace_back(f.optimize, f.needle);
    EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}, {false, false}, {true, false}}));
    // Each merged span keeps the label of its first row, which is why the labels run 0, 1, 3, 5.
    EXPECT_EQ(s.spans, (std::vector<Span>{{0, 1, 0, false, 0}, {1, 2, 1, false, 1}, {2, 3, 3, false, 2},
                                          {3, 4, 5, false, 3}}));
    // Outside a run the merge joins by material and index alone.
    EXPECT_EQ(outside.merge_adjacent(), 5u);
    EXPECT_EQ(thicknesses(outside), (std::vector<double>{3123}));
}

// The host row becomes three rows: the part above the cut, the seed and the part below. Both parts
// keep the host's logical label, while the seed's label is its own row number. Labels may
// therefore repeat, as 1 does in the first case, where the seed and the sliced span share it.
TEST(DesignStackEdits, InsertNeedleSeedSplitsHostSpans) {
    auto seed = stack_row("S", 1.0);
    // A slice stays with the part it touches. In the second case the full 0.5 nm stays above the
    // seed as a slice with no bulk, its bulk start equal to its end, and a zero-thickness slice
    // row stays on the bulk below. In the third the bulk is cut 80 = 30 + 50 and only the upper
    // part keeps the slice. The spans cut from the host lose its recipe.
    struct Case {
        std::size_t host;
        double depth;
        std::vector<double> thick;
        std::vector<Span> spans;
        std::vector<double> recipes;
    } cases[] = {
        // a plain single-row span at depth 0: zero-thickness top part
        {0, 0.0, {0, 1, 50, 0.5, 80, 60},
         {{0, 1, 0, false, 0}, {1, 2, 1, false, 1}, {2, 3, 0, false, 2}, {3, 5, 1, true, 4},
          {5, 6, 2, false, 5}},
         {-1, -1, -1, 80.5, 60}},
        // the slice row of a sliced span, cut at its full thickness
        {1, 0.5, {50, 0.5, 1, 0, 80, 60},
         {{0, 1, 0, false, 0}, {1, 2, 1, true, 2}, {2, 3, 2, false, 2}, {3, 5, 1, true, 4},
          {5, 6, 2, false, 5}},
         {50, -1, -1, -1, 60}},
        // the bulk row of a sliced span
        {2, 30.0, {50, 0.5, 30, 1, 50, 60},
         {{0, 1, 0, false, 0}, {1, 3, 1, true, 2}, {3, 4, 3, false, 3}, {4, 5, 1, false, 4},
          {5, 6, 2, false, 5}},
         {50, -1, -1, -1, 60}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto s = sliced_stack();
        auto r = s.insert_needle_seed(c.host, c.depth, seed);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(thicknesses(s), c.thick);
        EXPECT_EQ(s.films[c.host + 1].material_name(), "S");
        // The part below the seed must carry the same index as the part above, since both come
        // from one film.
        EXPECT_EQ(s.films[c.host + 2].nk, s.films[c.host].nk);
        EXPECT_EQ(s.spans, c.spans);
        EXPECT_EQ(recipe_tags(s), c.recipes);
    }
}

TEST(DesignStackEdits, InsertSpanAddsAFilmOfItsOwnAndKeepsTheRest) {
    // The position counts spans, not rows: position 2 lies behind the sliced span, so the new row
    // is number 3. A position equal to the span count appends. No existing span is cut, so all the
    // old recipes survive and only the new slot is empty.
    struct Case {
        std::size_t at;
        std::vector<double> thick;
        std::vector<Span> spans;
        std::vector<double> recipes;
    } cases[] = {
        {0, {1, 50, 0.5, 80, 60}, {{0, 1, 0, false, 0}, {1, 2, 0, false, 1}, {2, 4, 1, true, 3}, {4, 5, 2, false, 4}},
         {-1, 50, 80.5, 60}},
        // beside a sliced span: the slice stays with its film
        {2, {50, 0.5, 80, 1, 60}, {{0, 1, 0, false, 0}, {1, 3, 1, true, 2}, {3, 4, 3, false, 3}, {4, 5, 2, false, 4}},
         {50, 80.5, -1, 60}},
        {3, {50, 0.5, 80, 60, 1}, {{0, 1, 0, false, 0}, {1, 3, 1, true, 2}, {3, 4, 2, false, 3}, {4, 5, 4, false, 4}},
         {50, 80.5, 60, -1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto s = sliced_stack();
        auto r = s.insert_span(c.at, stack_row("S", 1.0));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(thicknesses(s), c.thick);
        EXPECT_EQ(s.spans, c.spans);
        EXPECT_EQ(recipe_tags(s), c.recipes);
    }
    const auto before = sliced_stack();
    auto s = before;
    // Three spans allow positions 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(s.insert_span(4, stack_row("S", 1.0)).error(), "insert_span: span position 4 out of range (3 spans)");
    EXPECT_EQ(s.insert_span(0, make_layer_spec("S", flat_nk(cplx(1.5, 0), kStackWavs - 1), 1.0)).error(),
              "insert_span: seed ('S') nk length 2 != stack nk length 3");
    expect_same_stack(s, before);
}

TEST(DesignStackEdits, InsertNeedleSeedRefusesBeforeAnyChange) {
    // The two G rows form one multi-row span without a slice flag. A sliced span with a single
    // bulk row can host a seed, but this one cannot.
    auto graded = parts({stack_row("L", 50), stack_row("G", 10), stack_row("G", 10)},
                        {{0, 1, 0, false, 0}, {1, 3, 1, false, 1}}, {nullptr, recipe(20)});
    auto short_seed = make_layer_spec("S", flat_nk(cplx(1.5, 0), kStackWavs - 1), 1.0);
    auto incoherent_seed = stack_row("S", 1.0);
    incoherent_seed.coherent = false;
    // Both ends of the film are allowed depths, 0 and the full thickness, so the refused ones lie
    // just outside 0..50 or are NaN. The last case has a valid host and depth and fails on the
    // seed's own thickness.
    struct Case {
        std::size_t host;
        double depth;
        LayerSpec seed;
        std::string text;
    } cases[] = {
        {3, 1.0, stack_row("S", 1), "film_idx 3 out of range (3 films)"},
        {2, 1.0, stack_row("S", 1),
         "insert_needle_seed: film 2 ('G') lies in solver rows 1..3, a multi-row span - not an "
         "admissible needle host"},
        {0, 1.0, short_seed, "insert_needle_seed: seed ('S') nk length 2 != stack nk length 3"},
        {0, 1.0, incoherent_seed,
         "insert_needle_seed: seed ('S') is marked coherent = false; every film of a design stack "
         "is coherent"},
        {0, kNaN, stack_row("S", 1),
         "insert_needle_seed: depth NaN nm is not within film 0 ('L', 0..50 nm)"},
        {0, -0.5, stack_row("S", 1),
         "insert_needle_seed: depth -0.5 nm is not within film 0 ('L', 0..50 nm)"},
        {0, 50.25, stack_row("S", 1),
         "insert_needle_seed: depth 50.25 nm is not within film 0 ('L', 0..50 nm)"},
        {0, 1.0, stack_row("S", kInf),
         "insert_needle_seed: seed thickness must be finite and >= 0 (got inf)"},
    };
    for (auto& c : cases) {
        // Each case starts from a fresh copy, which is then compared with the untouched original
        // to show that a refusal changes nothing.
        auto s = graded;
        auto r = s.insert_needle_seed(c.host, c.depth, c.seed);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
        expect_same_stack(s, graded);
    }
}

TEST(ClampPass, ThinLayerPolicyDecidesRemovalOrRaise) {
    using P = ThinLayerPolicy;
    // The middle film of 1.5 nm is under the 2 nm floor. Remove drops it in either pass,
    // clamp_up_final raises it only in the final pass, and clamp_up_always raises it in both.
    struct Case {
        P policy;
        bool final_pass;
        bool raised;
    } cases[] = {
        {P::Remove, false, false},       {P::Remove, true, false},
        {P::ClampUpFinal, false, false}, {P::ClampUpFinal, true, true},
        {P::ClampUpAlways, false, true}, {P::ClampUpAlways, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(thin_layer_policy_name(c.policy)) + (c.final_pass ? " final" : ""));
        auto s = parts({stack_row("H", 100), stack_row("L", 1.5), stack_row("H", 90)},
                       {{0, 1, 0, false, 0}, {1, 2, 1, false, 1}, {2, 3, 2, false, 2}},
                       {recipe(100), recipe(1.5), recipe(90)});
        auto r = s.clamp_all(2.0, 1000.0, c.policy, c.final_pass);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->spans_capped, 0u);
        if (c.raised) {
            EXPECT_EQ(thicknesses(s), (std::vector<double>{100, 2, 90}));
            EXPECT_TRUE(r->spans_removed.empty());
            EXPECT_EQ(r->rows_removed, 0u);
        } else {
            // The two H films are now neighbours but stay separate rows, because the clamp does
            // not merge. Joining them is left to merge_adjacent.
            EXPECT_EQ(thicknesses(s), (std::vector<double>{100, 90}));
            EXPECT_EQ(r->spans_removed, (std::vector<std::string>{"L (1.5 nm)"}));
            EXPECT_EQ(r->rows_removed, 1u);
            // later spans move up; logical indices stay labels
            EXPECT_EQ(s.spans, (std::vector<Span>{{0, 1, 0, false, 0}, {1, 2, 2, false, 1}}));
            EXPECT_EQ(recipe_tags(s), (std::vector<double>{100, 90}));
        }
    }
}

TEST(ClampPass, RemovedSpansReadAsUnderTheFloor) {
    // One decimal where it reads as under the floor, else as many as it takes.
    struct Case {
        double thickness, floor;
        const char* label;
    } cases[] = {
        {1.5, 2.0, "L (1.5 nm)"},          {1.96, 2.0, "L (1.96 nm)"},
        {1.999, 2.0, "L (1.999 nm)"},      {1.9999999999999998, 2.0, "L (1.9999999999999998 nm)"},
        {2.04, 2.05, "L (2.0 nm)"},        {0.04, 0.05, "L (0.0 nm)"},
        {0.0, 2.0, "L (0.0 nm)"},          {4.9999, 5.0, "L (4.9999 nm)"},
    };
    for (const Case& c : cases) {
        auto s = plain_stack({stack_row("H", 100), stack_row("L", c.thickness)});
        auto r = s.clamp_all(c.floor, 1000.0, ThinLayerPolicy::Remove, false);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->spans_removed, (std::vector<std::string>{c.label}));
    }
}

TEST(ClampPass, SpanShapesUnderFloorAndCeiling) {
    // A graded row, optimised by default. Passing false makes it fixed, and a span of such rows
    // must not be rescaled.
    auto G = [](double t, bool opt = true) { return stack_row("G", t, opt); };
    // With a slice and one bulk row only the bulk moves: 0.5 + 1.0 is short of 2, so the bulk
    // becomes 1.5. A graded span scales as a whole: 500 + 1000 is multiplied by 1000/1500, and
    // 0.25 + 0.75 by 2. Where no ratio exists the limit is shared equally, 2/4 = 0.5 for the zeros
    // and 1000/2 = 500 for the infinite one. A pinned span under the floor is removed even though
    // the policy is to raise.
    struct Case {
        const char* name;
        std::vector<LayerSpec> films;
        std::vector<Span> spans;
        std::vector<double> thick;
        std::size_t capped;
        std::size_t rows_removed;
    } cases[] = {
        {"single row capped", {stack_row("H", 1200)}, {{0, 1, 0, false, 0}}, {1000}, 1, 0},
        {"slice plus one bulk row raised to the floor", {stack_row("I", 0.5, false), stack_row("H", 1.0)},
         {{0, 2, 0, true, 1}}, {0.5, 1.5}, 0, 0},
        {"scalable graded span scaled down", {G(500), G(1000)}, {{0, 2, 0, false, 0}},
         {500 * (1000.0 / 1500.0), 1000 * (1000.0 / 1500.0)}, 1, 0},
        {"scalable graded span raised proportionally", {G(0.25), G(0.75)}, {{0, 2, 0, false, 0}},
         {0.5, 1.5}, 0, 0},
        // a zero-thickness graded span has no proportions: the floor is spread evenly
        {"zero graded span spread evenly", {G(0), G(0), G(0), G(0)}, {{0, 4, 0, false, 0}},
         {0.5, 0.5, 0.5, 0.5}, 0, 0},
        {"infinite graded span spread under the ceiling", {G(kInf), G(10)}, {{0, 2, 0, false, 0}},
         {500, 500}, 1, 0},
        {"pinned graded span below the floor removed", {G(0.5, false), G(0.5, false), stack_row("H", 40)},
         {{0, 2, 0, false, 0}, {2, 3, 1, false, 2}}, {40}, 0, 2},
        {"nothing to do", {stack_row("H", 100), G(20, false), G(30, false)},
         {{0, 1, 0, false, 0}, {1, 3, 1, false, 1}}, {100, 20, 30}, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = parts(c.films, c.spans, std::vector<RecipeSlot>(c.spans.size()));
        auto r = s.clamp_all(2.0, 1000.0, ThinLayerPolicy::ClampUpAlways, false);
        ASSERT_TRUE(r.ok()) << r.error();
        // Must stop the test on a mismatch, since the loop below indexes the films by the expected
        // count.
        ASSERT_EQ(s.film_count(), c.thick.size());
        for (std::size_t i = 0; i < c.thick.size(); ++i) EXPECT_DOUBLE_EQ(s.films[i].thickness, c.thick[i]);
        EXPECT_EQ(r->spans_capped, c.capped);
        EXPECT_EQ(r->rows_removed, c.rows_removed);
        // Guards against a scale factor taken from a zero or infinite total, which would leave NaN
        // or infinity in a row.
        for (const auto& f : s.films) EXPECT_TRUE(std::isfinite(f.thickness));
    }
}

TEST(ClampPass, ARunsCeilingBoundsEachDesignedFilmWhateverItsNeedleFlags) {
    // Two designed rows of one material are one film to the ceiling, even
    // where the run's merges keep them apart; a fixed row beside them is
    // exempt and the designed film beside it is bounded alone.
    auto s = plain_stack({stack_row("H", 700), stack_row("H", 700), stack_row("L", 100), stack_row("L", 800, false),
                          stack_row("L", 600)});
    // Splits the two H rows by their needle flag alone, so a merge in a run keeps them apart
    // although both are designed.
    s.films[1].needle = false;
    // The H pair adds up to 1400, over the 1000 ceiling, so each row becomes 500 and the pair
    // counts as one capped span. The fixed 800 is not added to the 600 beside it; together they
    // would be 1400 and the 600 would have been cut.
    auto r = s.clamp_all(2.0, 1000.0, ThinLayerPolicy::Remove, false, nullptr, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(thicknesses(s), (std::vector<double>{500, 500, 100, 800, 600}));
    EXPECT_EQ(r->spans_capped, 1u);
    EXPECT_EQ(s.merge_adjacent(true), 0u);
}

TEST(ClampPass, PinnedProfileAboveCeilingRefusesWholePass) {
    // The pinned span is 700 + 800 = 1500, above the ceiling. The 1200 film before it could be
    // capped, which makes a pass that edits as it goes visible in the comparison at the end.
    auto s = parts({stack_row("H", 1200), stack_row("G", 700, false), stack_row("G", 800, false)},
                   {{0, 1, 0, false, 0}, {1, 3, 1, false, 1}}, {nullptr, nullptr});
    auto before = s;
    auto r = s.clamp_all(2.0, 1000.0, ThinLayerPolicy::Remove, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "clamp_all: span 'G' is 1500.0 nm thick, above the 1000.0 nm ceiling - refusing "
              "rather than rescaling a profile");
    expect_same_stack(s, before);  // the single-row span above was not capped either
}

TEST(ClampPass, PolicyTexts) {
    EXPECT_EQ(*parse_thin_layer_policy("clamp_up_final"), ThinLayerPolicy::ClampUpFinal);
    EXPECT_EQ(*parse_thin_layer_policy("clamp_up_always"), ThinLayerPolicy::ClampUpAlways);
    EXPECT_EQ(*parse_thin_layer_policy("remove"), ThinLayerPolicy::Remove);
    // The refused value is quoted in the message with its quotes and newline escaped, so the
    // message stays on one line.
    auto r = parse_thin_layer_policy("Remove \"x\"\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got "
              "\"Remove \\\"x\\\"\\n\"");
}

TEST(DesignStackModel, AmbientAbsorptionIsDroppedWithOneWarning) {
    // An index without an imaginary part needs no correction, and the empty result says so without
    // a warning.
    EXPECT_FALSE(drop_ambient_absorption(ComplexBuf(5, cplx(1.0, 0.0))).has_value());
    // Two entries have an imaginary part, one of each sign. Both count, because the size is
    // measured as |Im(n)|, and the first of them is at index 1.
    ComplexBuf nk{{1.0, 0}, {1.0, 1e-3}, {1.1, 0}, {1.2, -1e-3}, {1.3, 0}};
    auto fix = drop_ambient_absorption(nk);
    ASSERT_TRUE(fix.has_value());
    // Only the imaginary parts may change: the real parts have to come back exactly, at every
    // wavelength.
    for (std::size_t j = 0; j < nk.size(); ++j) {
        EXPECT_EQ(fix->nk[j].real(), nk[j].real());
        EXPECT_EQ(fix->nk[j].imag(), 0.0);
    }
    EXPECT_EQ(fix->warning.rfind("the incident medium (layer 0) is absorbing at 2 of 5 wavelengths "
                                 "(first at index 1: 1+0.001i; largest |Im(n)| = 0.001). Its "
                                 "absorption has been dropped -- ",
                                 0),
              0u);
}
