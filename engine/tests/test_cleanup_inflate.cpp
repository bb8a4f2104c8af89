// The clean-up and inflate steps of a macro cycle, on stacks whose kept films
// are pinned (not optimise-flagged) so that only the step's own moves change
// the stack.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "smatrix/synthesis/cycle.hpp"
#include "smatrix/synthesis/inflate.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

const std::vector<double> kInflateGrid = {500.0, 550.0, 600.0};

struct Film {
    const char* name;
    double n;
    double d;
    bool optimize = false;
};

DesignStack inflate_stack(const std::vector<Film>& films, std::vector<double> n_second = {}) {
    std::vector<LayerSpec> rows;
    for (const Film& f : films)
        rows.push_back(make_layer_spec(f.name, ComplexBuf(kInflateGrid.size(), cplx(f.n, 0.0)), f.d, true, 0, 0.0,
                                       f.optimize, true));
    auto s = DesignStack::create(boundary_layer_spec("air", ComplexBuf(kInflateGrid.size(), cplx(1.0, 0.0))),
                                 boundary_layer_spec("glass", ComplexBuf(kInflateGrid.size(), cplx(1.52, 0.0))),
                                 std::move(rows));
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(*s);
}

// Reflectance 0 at normal incidence on the given wavelengths, tolerance 0.01.
// `lm` with max_iterations 0 makes a refinement that moves no film.
SmatrixContext context(std::vector<double> target_wl = kInflateGrid, LmConfig lm = {}) {
    MeritSpec spec;
    const auto key = spec.add_key(0.0, CurveId::Rs);
    MeritTarget t;
    t.key_idx = key;
    t.wavelengths = share(RealBuf(target_wl.begin(), target_wl.end()));
    t.normalized = share(RealBuf(target_wl.size(), 0.0));
    t.tolerances = share(RealBuf(target_wl.size(), 0.01));
    t.band = share(RealBuf{});
    EXPECT_TRUE(spec.push_target(t).ok());
    auto ctx = SmatrixContext::create(std::move(spec), RealBuf{0.0}, RealBuf(kInflateGrid.begin(), kInflateGrid.end()), 0.0,
                                      1000.0, lm, ThinLayerPolicy::Remove);
    EXPECT_TRUE(ctx.ok()) << ctx.error();
    return std::move(*ctx);
}

// The inflate step's thickening as it left it: films free to move under a
// refinement that moves nothing.
LmConfig still() {
    LmConfig lm;
    lm.max_iterations = 0;
    return lm;
}

using test::materials;

}  // namespace

TEST(Cleanup, RemovalsAndMerges) {
    struct Case {
        const char* what;
        std::vector<Film> films;
        std::optional<double> threshold;
        std::optional<std::uint64_t> budget;
        std::vector<std::string> left;
        std::uint64_t removed, merged;
    };
    const Case cases[] = {
        {"nothing thin", {{"H", 2.3, 100}, {"L", 1.46, 120}}, 2.0, {}, {"H", "L"}, 0, 0},
        {"a thin film goes and its neighbours merge",
         {{"H", 2.3, 100}, {"L", 1.46, 0.3, true}, {"H", 2.3, 50}, {"L", 1.46, 80}}, 2.0, {}, {"H", "L"}, 1, 1},
        {"the first merge is counted too", {{"H", 2.3, 50}, {"H", 2.3, 50}, {"L", 1.46, 80}}, 2.0, {}, {"H", "L"}, 0, 1},
        // X and Y have the same index: removing either leaves the same optics.
        {"equal merits remove the earlier film",
         {{"X", 1.5, 0.3, true}, {"Y", 1.5, 0.3, true}, {"H", 2.3, 100}}, 2.0, 1, {"Y", "H"}, 1, 0},
        {"a film exactly at the threshold stays", {{"L", 1.46, 0.5, true}, {"H", 2.3, 100}}, {}, {}, {"L", "H"}, 0, 0},
        {"the default threshold is 0.5 nm", {{"L", 1.46, 0.4, true}, {"H", 2.3, 100}}, {}, {}, {"H"}, 1, 0},
        {"a thin pinned film stays", {{"L", 1.46, 0.3}, {"H", 2.3, 100}}, 2.0, {}, {"L", "H"}, 0, 0},
        {"a budget of 0 removes nothing", {{"L", 1.46, 0.3, true}, {"H", 2.3, 100}}, 2.0, 0, {"L", "H"}, 0, 0},
    };
    for (const Case& c : cases) {
        SmatrixContext ctx = context();
        DesignStack s = inflate_stack(c.films);
        auto rec = run_cleanup(ctx, s, c.threshold, c.budget);
        ASSERT_TRUE(rec.ok()) << c.what << ": " << rec.error();
        EXPECT_EQ(materials(s), c.left) << c.what;
        EXPECT_EQ(rec->layers_before, c.films.size()) << c.what;
        EXPECT_EQ(rec->layers_after, c.left.size()) << c.what;
        EXPECT_EQ(rec->layers_removed_thin, c.removed) << c.what;
        EXPECT_EQ(rec->layers_merged, c.merged) << c.what;
        EXPECT_EQ(rec->merit_after, *ctx.evaluate_merit(s)) << c.what;
    }
}

TEST(Cleanup, RemovingTheLastFilmLeavesBareGlass) {
    SmatrixContext ctx = context();
    DesignStack s = inflate_stack({{"L", 1.46, 0.3, true}});
    auto rec = run_cleanup(ctx, s, 1.0, {});
    ASSERT_TRUE(rec.ok()) << rec.error();
    EXPECT_EQ(rec->layers_after, 0u);
    // Bare glass: the Fresnel reflectance at every target wavelength.
    const double r = (1.0 - 1.52) / (1.0 + 1.52), R = r * r;
    EXPECT_NEAR(rec->merit_after, 3.0 * (R / 0.01) * (R / 0.01), 1e-12);
}

TEST(Inflate, AddonsSelectionAndRecord) {
    // A quarter wave of 1.38 on the glass is the classic single-layer coating at
    // 550 nm; a film of the glass's own index under it is invisible.
    const double qw = 550.0 / (4.0 * 1.38);
    {
        SmatrixContext ctx = context({550.0}, still());
        DesignStack s = inflate_stack({{"MgF2", 1.38, qw, true}, {"Glass", 1.52, 50, true}});
        auto rec = run_inflate(ctx, s, kInflateGrid, 1.0, 550.0, 1);
        ASSERT_TRUE(rec.ok()) << rec.error();
        // One quarter wave more would turn the coating into an absentee layer;
        // thickening the index-matched film changes nothing, so it is chosen.
        EXPECT_EQ(s.films[0].thickness, qw);
        EXPECT_DOUBLE_EQ(s.films[1].thickness, 50.0 + 550.0 / (4.0 * 1.52));
        EXPECT_EQ(rec->merit_after, rec->merit_before);
        EXPECT_DOUBLE_EQ(rec->total_thickness_after - rec->total_thickness_before, 550.0 / (4.0 * 1.52));
        EXPECT_EQ(rec->layer_count, 2u);
        EXPECT_EQ(rec->addon_qwot, 1.0);
        EXPECT_EQ(rec->reference_wavelength, 550.0);
    }
    struct Case {
        const char* what;
        double qwot, ref;
        std::optional<std::uint64_t> max_layers;
        std::vector<double> after;
    };
    const Case cases[] = {
        {"2 quarter waves of n = 2 at 550 nm", 2.0, 550.0, {}, {237.5, 137.5 * 2.0 / 1.5 + 40}},
        {"a cap at the number of films thickens all", 2.0, 550.0, 2, {237.5, 137.5 * 2.0 / 1.5 + 40}},
        {"a cap of 0 thickens nothing", 2.0, 550.0, 0, {100, 40}},
        {"a negative addon stops at 0", -2.0, 550.0, {}, {0.0, 0.0}},
        // 551 is nearest to 550; the record keeps 551.
        {"the nearest grid wavelength", 2.0, 551.0, {}, {100 + 551.0 / 4.0, 551.0 / 3.0 + 40}},
    };
    for (const Case& c : cases) {
        SmatrixContext ctx = context(kInflateGrid, still());
        DesignStack s = inflate_stack({{"H", 2.0, 100, true}, {"L", 1.5, 40, true}});
        auto rec = run_inflate(ctx, s, kInflateGrid, c.qwot, c.ref, c.max_layers);
        ASSERT_TRUE(rec.ok()) << c.what << ": " << rec.error();
        EXPECT_DOUBLE_EQ(s.films[0].thickness, c.after[0]) << c.what;
        EXPECT_DOUBLE_EQ(s.films[1].thickness, c.after[1]) << c.what;
        EXPECT_EQ(rec->reference_wavelength, c.ref) << c.what;
    }
    // A fixed film is no film to thicken: nothing after the step would take
    // the addon off again. Capped at one film, the step thickens the free one.
    for (std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
        SmatrixContext ctx = context(kInflateGrid, still());
        DesignStack s = inflate_stack({{"H", 2.0, 100}, {"L", 1.5, 40, true}});
        auto rec = run_inflate(ctx, s, kInflateGrid, 2.0, 550.0, cap);
        ASSERT_TRUE(rec.ok()) << rec.error();
        EXPECT_EQ(s.films[0].thickness, 100.0);
        EXPECT_DOUBLE_EQ(s.films[1].thickness, 137.5 * 2.0 / 1.5 + 40);
    }
}

TEST(Inflate, ReferenceIndexAndRefusal) {
    // Halfway between 500 and 600 (a grid without 550) the earlier point is read.
    const std::vector<double> grid = {500.0, 600.0};
    std::vector<LayerSpec> rows{make_layer_spec("D", ComplexBuf{cplx(2.0, 0), cplx(4.0, 0)}, 10, true, 0, 0, true,
                                                true)};
    MeritSpec spec;
    spec.add_key(0.0, CurveId::Rs);
    auto ctx = SmatrixContext::create(std::move(spec), RealBuf{0.0}, RealBuf(grid.begin(), grid.end()), 0.0, 1000.0,
                                      still(), ThinLayerPolicy::Remove);
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    auto s = DesignStack::create(boundary_layer_spec("air", ComplexBuf(2, cplx(1, 0))),
                                 boundary_layer_spec("glass", ComplexBuf(2, cplx(1.52, 0))), rows);
    ASSERT_TRUE(s.ok());
    auto rec = run_inflate(*ctx, *s, grid, 2.0, 550.0, {});
    ASSERT_TRUE(rec.ok()) << rec.error();
    EXPECT_DOUBLE_EQ(s->films[0].thickness, 10.0 + 137.5);

    // A non-positive index fails the step even in a film that is not eligible
    // (here a two-row span), and leaves the stack unchanged.
    DesignStack two = inflate_stack({{"H", 2.0, 100}, {"Z", 0.0, 40}, {"Z", 0.0, 40}});
    two.spans = {two.spans[0], Span{1, 3, 1, false, 1}};
    two.recipes.resize(2);
    SmatrixContext ctx3 = context();
    auto bad = run_inflate(ctx3, two, kInflateGrid, 2.0, 550.0, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "material has non-positive n=0 at wl=550 nm");
    EXPECT_EQ(two.films[0].thickness, 100.0);
}
