// Building design stacks from design layers and from evaluated film arrays:
// film conversion (pinned, optimised and homogenised profiles), the warnings,
// the recipes and their rebuild after a thickness change, the assembly checks
// and the contrast map.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "smatrix/synthesis/structure.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

// Drives DesignStack through its two ways in, design layers and evaluated film arrays, and
// compares the resulting rows, spans, recipes and message texts with hand-worked values. Small
// helpers build layers, gradients and constant spectra on one shared five-point grid. A span maps
// a source layer to its run of film rows, and the recipe slot at the same index is filled when
// that layer keeps a depth profile. The resync tests change thicknesses first, then call
// refresh_profiles, then compare with a stack built directly at the new thickness. Message wording
// and check order are pinned too, so changing either breaks tests.
const std::vector<double> kAssemblyGrid{400, 450, 500, 550, 600};

// The default length matches the five points of kAssemblyGrid; tests pass another length on
// purpose to reach the length refusals.
ComplexBuf flat_index(double n, std::size_t len = 5) { return ComplexBuf(len, cplx(n, 0.0)); }

LayerSpec bound(double n, std::size_t len = 5) { return boundary_layer_spec("b", flat_index(n, len)); }

// needle follows optimize, so passing false turns both flags off. For from_design that alone does
// not keep a graded film's profile: such a film is still homogenised unless its name is in the
// background set.
Layer design_layer(const std::string& name, double t, bool optimize = true) {
    Layer L;
    L.material_name = name;
    L.thickness = t;
    L.optimize = optimize;
    L.needle = optimize;
    return L;
}

// Adds a depth variation to a plain layer. The mode stays at its default here, and the resync test
// overrides it to make the profile depend on thickness.
Layer graded(const std::string& name, double t, bool optimize) {
    Layer L = design_layer(name, t, optimize);
    L.inhomogen = true;
    L.inh_delta = 0.2;
    return L;
}

// Material a is the host and b the inclusion, so a fraction f is the share of b. For H to L at f =
// 0.4 the tests expect 40 % L in H.
GradientSpec gradient(const std::string& a, const std::string& b, GradientMode mode) {
    GradientSpec g;
    g.material_a = a;
    g.material_b = b;
    g.ema.kind = MixRule::Kind::Looyenga;
    g.mode = mode;
    return g;
}

GradientMode fixed_span(double f0, double f1) {
    GradientMode m;
    m.kind = GradientMode::Kind::FixedSpan;
    m.f_start = f0;
    m.f_end = f1;
    return m;
}

// The fraction is held between fmin and fmax, so the profile of a film depends on its absolute
// thickness and not just on relative depth. That is what makes these profiles need a rebuild after
// a thickness change.
GradientMode rate_capped(double f0, double rate, double ref, double fmin, double fmax) {
    GradientMode m;
    m.kind = GradientMode::Kind::RateCapped;
    m.f_start = f0;
    m.rate = rate;
    m.ref_thickness = ref;
    m.f_min = fmin;
    m.f_max = fmax;
    return m;
}

// X and Y are left out so that the refusal tests can name gradient materials the table does not
// carry.
const NkTable kTable{{"H", flat_index(2.3)}, {"L", flat_index(1.46)}, {"M", flat_index(1.8)}};

// background holds the names of films to pin. It is empty by default, so a graded or gradient film
// that is not optimised comes back homogenised with a warning.
Result<DesignStack> design(const std::vector<Layer>& layers, NameSet background = {},
                           const NkTable& table = kTable) {
    return DesignStack::from_design(bound(1.0), bound(1.52), layers, table, {}, kAssemblyGrid, background);
}

using test::thicknesses;

// Looyenga's rule for real indices: eps^(1/3) mixes linearly.
double looyenga(double n_incl, double n_host, double f) {
    // Permittivity is n squared, so the cube roots are taken of n squared, and the mixed value is
    // cubed and then square-rooted to get back to an index. With 2.3 and 1.46 at f = 0.5: 1.742
    // and 1.287 average to 1.515, whose cube is 3.475, giving n of about 1.864.
    const double c = f * std::cbrt(n_incl * n_incl) + (1 - f) * std::cbrt(n_host * n_host);
    return std::sqrt(c * c * c);
}

}  // namespace

TEST(DesignFromLayers, PlainFilmsAndInterfaceSlices) {
    // The 5 nm interface is taken out of the 50 nm film and not added to it, so three layers
    // become four rows and the total stays 230 nm.
    Layer second = design_layer("H", 50.0);
    second.interface = true;
    second.interface_thickness = 5.0;
    second.roughness = 1.5;
    auto r = design({design_layer("L", 100.0), second, design_layer("L", 80.0, false)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.warnings().empty());
    const DesignStack& s = *r;
    EXPECT_EQ(thicknesses(s), (std::vector<double>{100, 5, 45, 80}));
    // Row ranges are half-open: the second layer owns rows 1 and 2. The last number is the first
    // bulk row, which is 2 there because the interface slice comes first, and equals the start for
    // films without a slice.
    EXPECT_EQ(s.spans, (std::vector<Span>{{0, 1, 0, false, 0}, {1, 3, 1, true, 2}, {3, 4, 2, false, 3}}));
    // Three empty slots: plain films and interface slices have no depth profile to rebuild, yet
    // the slot list still lines up with the spans.
    EXPECT_EQ(s.recipes, (std::vector<RecipeSlot>(3)));
    // the slice row is neither refined nor needled; the bulk keeps the layer's flags and roughness
    EXPECT_FALSE(s.films[1].optimize || s.films[1].needle);
    EXPECT_TRUE(s.films[2].optimize && s.films[2].needle);
    EXPECT_EQ(s.films[2].rough_val, 1.5);
    EXPECT_FALSE(s.films[3].optimize);
    // The slice carries the name of the layer it was cut from, although its index is a mixture, so
    // a name alone does not identify a spectrum.
    EXPECT_EQ(s.films[1].material_name(), "H");
    // the slice is the Looyenga half-and-half mixture of its neighbours
    EXPECT_NEAR(s.films[1].nk_values()[2].real(), looyenga(2.3, 1.46, 0.5), 1e-12);
}

// Covers the three outcomes for a graded film. A background name wins over the optimise flag,
// keeps the profile and silences the warning; without it the flag decides whether the profile
// survives.
TEST(DesignFromLayers, GradedFilmsArePinnedKeptOrHomogenised) {
    struct Case {
        const char* name;
        bool optimize;
        NameSet background;
        bool warned;
        bool profile_kept;
    } cases[] = {
        {"not optimised: homogenised", false, {}, true, false},
        {"background: pinned with its profile", true, {"M"}, false, true},
        {"optimised: kept", true, {}, false, true},
        {"background naming another material: no effect", false, {"Q"}, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = design({design_layer("L", 100.0), graded("M", 120.0, c.optimize)}, c.background);
        ASSERT_TRUE(r.ok()) << r.error();
        if (c.warned) {
            ASSERT_EQ(r.warnings().size(), 1u);
            EXPECT_EQ(r.warnings()[0],
                      "DesignStack::from_design: film 'M' is graded (inhomogen) - the pipeline treats "
                      "it as homogeneous (base index, profile dropped); needle/thickness steps assume "
                      "uniform slabs. Pin it (optimize=False, needle=False) to keep the profile as "
                      "background.");
        } else {
            EXPECT_TRUE(r.warnings().empty());
        }
        const Span& sp = r->spans[1];
        // A homogenised film collapses to one row, while a kept profile needs several. The row
        // count and the presence of a recipe must agree.
        EXPECT_EQ(sp.rows() > 1, c.profile_kept);
        EXPECT_EQ(r->recipes[1] != nullptr, c.profile_kept);
        if (c.profile_kept) {
            // The recipe records the thickness it was built for. refresh_profiles relies on that
            // number to tell whether the span has moved since.
            EXPECT_DOUBLE_EQ(r->recipes[1]->total_nm, r->span_total(sp));
        }
        // Pinning clears both flags even where the layer asked for optimisation, as in the second
        // case. The last case has a non-empty set that lacks M, so the film does not count as
        // pinned.
        const bool pinned = !c.background.empty() && c.background.count("M");
        EXPECT_EQ(r->films[sp.start].optimize, c.optimize && !pinned);
        EXPECT_EQ(r->films[sp.start].needle, c.optimize && !pinned);
    }
}

// The mid fraction is (0.2 + 0.6) / 2 = 0.4. Two films share the name H, so the mixed index must
// not be stored under plain H, or the first film would lose its 2.3.
TEST(DesignFromLayers, GradientFilmHomogenisedAtMidFractionUnderItsOwnKey) {
    Layer g = design_layer("H", 200.0, false);
    g.gradient = gradient("H", "L", fixed_span(0.2, 0.6));
    // another film of the same material keeps its own index
    auto r = design({design_layer("H", 50.0), g, design_layer("M", 10.0)});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.warnings().size(), 1u);
    EXPECT_EQ(r.warnings()[0],
              "DesignStack::from_design: film 'H' carries a gradient ('H' -> 'L', Looyenga); the "
              "pipeline treats it as homogeneous (EMA at f_mid = 0.400000); pin it (optimize=False, "
              "needle=False) to keep the profile as background.");
    ASSERT_EQ(r->film_count(), 3u);
    EXPECT_EQ(r->films[0].nk_values()[0], cplx(2.3, 0.0));
    EXPECT_EQ(r->films[1].material_name(), "H");
    // L goes first because it is the inclusion. At 0.4 the order matters, unlike the half-and-half
    // slice, and the expected index is about 1.949.
    EXPECT_NEAR(r->films[1].nk_values()[3].real(), looyenga(1.46, 2.3, 0.4), 1e-12);
    EXPECT_EQ(r->recipes[1], nullptr);

    Layer rc = design_layer("H", 200.0, false);
    // At 200 nm, twice the reference thickness, the end fraction sits at its upper limit of 0.5,
    // so the midpoint is (0 + 0.5) / 2 = 0.25.
    rc.gradient = gradient("H", "L", rate_capped(0.0, 1.0, 100.0, 0.0, 0.5));
    auto r2 = design({rc});
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_NE(r2.warnings()[0].find("(EMA at f_mid = 0.250000)"), std::string::npos);
}

TEST(DesignFromLayers, Refusals) {
    Layer missing_b = design_layer("H", 100.0, false);
    missing_b.gradient = gradient("H", "X", fixed_span(0.2, 0.6));
    Layer missing_a = design_layer("H", 100.0, false);
    missing_a.gradient = gradient("Y", "L", fixed_span(0.2, 0.6));
    Layer same = design_layer("H", 100.0, false);
    same.gradient = gradient("H", "H", fixed_span(0.2, 0.6));
    // Each case pairs layers with its own table. In the one with Z no layer uses that entry, yet
    // its four points are refused, so the whole table is held to the grid length.
    struct Case {
        std::vector<Layer> layers;
        NkTable table;
        std::string text;
    } cases[] = {
        {{missing_b}, kTable,
         "layer 'H': gradient H -> X: the provider does not carry 'X' (nk_b must ride the film dict)"},
        {{missing_a}, kTable,
         "layer 'H': gradient Y -> L: the provider does not carry 'Y' (the film's own nk rides its name)"},
        {{missing_b}, {{"H", flat_index(2.3)}, {"X", flat_index(1.5, 4)}},
         "layer 'H': gradient H -> X: endpoint spectrum length 5 / 4 != grid length 5"},
        {{design_layer("H", 10.0)}, {{"H", flat_index(2.3)}, {"Z", flat_index(1.5, 4)}}, "DictProvider: 'Z' has 4 points, grid has 5."},
        {{}, kTable, "_LayerExpander.expand: No layers to expand. Empty layer sequence provided."},
    };
    for (auto& c : cases) {
        auto r = design(c.layers, {}, c.table);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    auto finding = design({same});
    ASSERT_FALSE(finding.ok());
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test
    // that leaves the rest of the message free.
    EXPECT_EQ(finding.error().rfind("layer 'H': gradient materials are identical", 0), 0u);

    // the boundary check comes after the film conversion
    auto r = DesignStack::from_design(bound(1.0, 6), bound(1.52, 6), {missing_b}, kTable, {}, kAssemblyGrid, {});
    // Both faults are present, six-point boundaries and a missing X. Seeing the gradient message
    // proves the order; the next call removes the film fault and reaches the boundary check.
    EXPECT_NE(r.error().find("nk_b must ride"), std::string::npos);
    r = DesignStack::from_design(bound(1.0, 6), bound(1.52, 6), {design_layer("H", 1)}, kTable, {}, kAssemblyGrid, {});
    EXPECT_EQ(r.error(), "DesignStack::from_design: boundary nk length != grid length.");
}

TEST(DesignFromLayers, AbsorbingAmbientWarnsFirst) {
    // Loss at indices 3 and 4 gives the "2 of 5" count, with 3 as the first index and 0.002 as the
    // largest value.
    ComplexBuf amb = flat_index(1.0);
    amb[3] = cplx(1.0, 1e-3);
    amb[4] = cplx(1.0, 2e-3);
    auto r = DesignStack::from_design(boundary_layer_spec("air", amb), bound(1.52),
                                      {graded("M", 100.0, false)}, kTable, {}, kAssemblyGrid, {});
    ASSERT_TRUE(r.ok()) << r.error();
    // The second warning comes from the graded film being homogenised, which shows that the
    // ambient check reports ahead of the film conversion.
    ASSERT_EQ(r.warnings().size(), 2u);
    EXPECT_EQ(r.warnings()[0].rfind("the incident medium (layer 0) is absorbing at 2 of 5 wavelengths "
                                    "(first at index 3: 1+0.001i; largest |Im(n)| = 0.002).",
                                    0),
              0u);
    // The stack keeps the real part of the ambient index only: the 0.002 at this point is gone.
    EXPECT_EQ(r->ambient.nk_values()[4], cplx(1.0, 0.0));
}

TEST(SpanResync, RebuildsOnlyThicknessShapedProfilesThatMoved) {
    // Its shape depends on thickness, so scaling the rows is not enough. The fixed-span gradient
    // below keeps the same shape at any thickness and serves as the counterexample.
    Layer rate = graded("M", 100.0, true);
    rate.inh_mode.kind = InhMode::Kind::RateCapped;
    rate.inh_mode.rate = 0.2;
    rate.inh_mode.ref_thickness = 100.0;
    rate.inh_mode.cap = 0.9;
    Layer fixed_grad = design_layer("H", 100.0, false);
    fixed_grad.gradient = gradient("H", "L", fixed_span(0.1, 0.7));

    // H is named as background because the gradient film is not optimised and would otherwise lose
    // its profile and its recipe. M keeps its profile by being optimised.
    auto built = design({fixed_grad, rate, design_layer("L", 30.0)}, {"H"});
    ASSERT_TRUE(built.ok()) << built.error();
    // Works on a copy, so built still holds the original row count for the comparison further
    // down.
    DesignStack s = *built;
    ASSERT_NE(s.recipes[0], nullptr);
    ASSERT_NE(s.recipes[1], nullptr);

    // Nothing moved: nothing to do.
    DesignStack same = s;
    ASSERT_TRUE(refresh_profiles(same).ok());
    EXPECT_EQ(thicknesses(same), thicknesses(s));

    // Scale both profiled spans by 3, as a refinement scales a span total.
    for (std::size_t si : {0u, 1u})
        for (std::size_t i = s.spans[si].start; i < s.spans[si].end; ++i)
            s.films[i].thickness *= 3.0;
    // Taken after the scaling and before the refresh, so the later exact comparison shows that the
    // refresh left these rows alone.
    const std::vector<LayerSpec> fixed_rows(s.films.begin() + s.spans[0].start,
                                            s.films.begin() + s.spans[0].end);
    // Read before the refresh replaces the rows: 100 nm scaled by 3, so about 300 nm.
    const double target = s.span_total(s.spans[1]);
    ASSERT_TRUE(refresh_profiles(s).ok());

    // The fixed-span gradient keeps its scaled rows.
    for (std::size_t i = 0; i < fixed_rows.size(); ++i) {
        EXPECT_EQ(s.films[i].thickness, fixed_rows[i].thickness);
        EXPECT_EQ(s.films[i].nk, fixed_rows[i].nk);
    }
    // The rate-capped graded span equals a fresh expansion of the layer at its new total.
    Layer thick = rate;
    thick.thickness = target;
    // Uses the same neighbours and background as the first build, so the two stacks can differ in
    // nothing but how the thick film's rows came about.
    auto fresh = design({fixed_grad, thick, design_layer("L", 30.0)}, {"H"});
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    const Span& a = s.spans[1];
    const Span& b = fresh->spans[1];
    ASSERT_EQ(a.rows(), b.rows());
    EXPECT_NE(a.rows(), built->spans[1].rows());  // a thicker rate-capped film grades into more rows
    for (std::size_t l = 0; l < a.rows(); ++l) {
        EXPECT_DOUBLE_EQ(s.films[a.start + l].thickness, fresh->films[b.start + l].thickness);
        EXPECT_EQ(s.films[a.start + l].nk_values()[1], fresh->films[b.start + l].nk_values()[1]);
    }
    EXPECT_EQ(s.spans[2].start, a.end);  // the following span moved with it
    EXPECT_EQ(s.films[s.spans[2].start].material_name(), "L");
    // The new total must be recorded along with the new rows; otherwise the next call would see a
    // difference again and rebuild once more.
    EXPECT_DOUBLE_EQ(s.recipes[1]->total_nm, s.span_total(a));

    // Nothing moved since: a second call changes nothing.
    DesignStack again = s;
    ASSERT_TRUE(refresh_profiles(again).ok());
    EXPECT_EQ(thicknesses(again), thicknesses(s));

    // A recipe whose recorded total is NaN is always rebuilt.
    auto nan_recipe = std::make_shared<SpanRecipe>(*again.recipes[1]);
    // NaN compares unequal to any number, so it marks a recipe as out of date. The recipe is
    // cloned first because stack copies share it through the pointer.
    nan_recipe->total_nm = std::nan("");
    again.recipes[1] = nan_recipe;
    ASSERT_TRUE(refresh_profiles(again).ok());
    // This comparison fails on NaN, so passing it proves that the rebuild also replaced the
    // recorded total.
    EXPECT_DOUBLE_EQ(again.recipes[1]->total_nm, again.span_total(again.spans[1]));

    // A recipe built with error draws is refused before any thickness test.
    auto drawn = std::make_shared<SpanRecipe>(*again.recipes[0]);
    // Set on the fixed-span recipe, which would not be rebuilt for a thickness change, so the
    // refusal cannot depend on one.
    drawn->apply_errors = true;
    again.recipes[0] = drawn;
    auto r = refresh_profiles(again);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "refresh_profiles: span 'H' was built with apply_errors = true - refreshing would "
              "re-roll the error ensemble; span recipes are construction-only (deterministic) today");
}

TEST(SpanResync, RateCappedGradientRebuiltAfterClampRaise) {
    Layer g = design_layer("H", 15.0, true);
    g.gradient = gradient("H", "L", rate_capped(0.0, 1.0, 10.0, 0.0, 0.8));
    // A set number of sublayers lets the 15 nm and 20 nm versions be compared row by row below.
    g.gradient->sublayers = 4;
    auto built = design({design_layer("L", 50.0), g, design_layer("M", 40.0)});
    ASSERT_TRUE(built.ok()) << built.error();
    DesignStack s = *built;
    ASSERT_NE(s.recipes[1], nullptr);
    // Lifts the 15 nm film to the 20 nm minimum. The neighbours at 50 and 40 nm already lie within
    // the limits, so just the gradient span changes.
    auto rep = s.clamp_all(20.0, 1000.0, ThinLayerPolicy::ClampUpAlways, false);
    ASSERT_TRUE(rep.ok()) << rep.error();
    EXPECT_DOUBLE_EQ(s.span_total(s.spans[1]), 20.0);

    Layer at20 = g;
    at20.thickness = 20.0;
    auto fresh = design({design_layer("L", 50.0), at20, design_layer("M", 40.0)});
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    // merely scaled, the profile is not the one a 20 nm film has
    bool differs = false;
    for (std::size_t i = s.spans[1].start; i < s.spans[1].end; ++i)
        differs |= s.films[i].nk_values()[0] != fresh->films[i].nk_values()[0];
    // Guards the test itself: if scaling alone gave the right profile, the match after the refresh
    // would prove nothing.
    EXPECT_TRUE(differs);

    ASSERT_TRUE(refresh_profiles(s).ok());
    ASSERT_EQ(s.film_count(), fresh->film_count());
    for (std::size_t i = 0; i < s.film_count(); ++i) {
        // A small tolerance is needed because scaled and rebuilt thicknesses may round
        // differently.
        EXPECT_NEAR(s.films[i].thickness, fresh->films[i].thickness, 1e-12) << i;
        EXPECT_NEAR(std::abs(s.films[i].nk_values()[0] - fresh->films[i].nk_values()[0]), 0.0, 1e-12) << i;
    }
}

namespace {

FilmInput input(const std::string& name, double t, double n = 1.8, std::size_t len = 5) {
    FilmInput f;
    f.name = name;
    f.nk = flat_index(n, len);
    f.d_nm = t;
    return f;
}

// Names the film itself as gradient host, as the assembly requires, and clears both flags so that
// the film counts as background and keeps its profile without a warning.
FilmInput with_gradient(FilmInput f, const std::string& b, double nb, std::size_t len = 5) {
    GradientInput g;
    g.material_a = f.name;
    g.material_b = b;
    g.nk_b = flat_index(nb, len);
    g.mode = fixed_span(0.1, 0.5);
    g.ema.kind = MixRule::Kind::Looyenga;
    f.gradient = g;
    f.optimize = false;
    f.needle = false;
    return f;
}

Result<DesignStack> assemble(const std::vector<FilmInput>& films) {
    return assemble_stack(flat_index(1.0), "air", flat_index(1.52), "glass", films, {}, kAssemblyGrid);
}

}  // namespace

// Several cases carry more than one fault, so the expected text also fixes which check runs first.
// The first has a repeated name and a seven-point array, and the name clash is reported ahead of
// the length.
TEST(StackAssembly, RefusalsInCheckOrder) {
    FilmInput rough = input("A", 10.0);
    rough.rough_type = 6;
    FilmInput host = with_gradient(input("A", 10.0), "B", 1.5);
    // Breaks the rule that the host is the film's own name, which the helper had satisfied.
    host.gradient->material_a = "Z";
    struct Case {
        std::vector<FilmInput> films;
        std::string text;
    } cases[] = {
        {{input("A", 1), input("B", 1), input("A", 1, 1.8, 7)},
         "film name \"A\" is given two different nk arrays (films 0 and 2; film names key the nk table)"},
        {{input("A", 1, 1.8, 6)}, "film \"A\": nk length 6 != 5 wavelengths"},
        {{rough}, "film \"A\": RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5)."},
        {{with_gradient(input("A", 10), "B", 1.5, 4)}, "film \"A\": gradient nk_b length 4 != 5 wavelengths"},
        {{host},
         "film \"A\": gradient host 'Z' is not the film's own name; the design path resolves the host "
         "spectrum through the film's registered nk"},
        // two gradients naming one second material with different spectra: the earlier fails
        {{with_gradient(input("A", 10), "B", 1.5), with_gradient(input("C", 10), "B", 1.6)},
         "film \"A\": gradient material_b \"B\" is shadowed by another film of the same name"},
        // material_b names a later film with another spectrum
        {{with_gradient(input("A", 10), "B", 1.5), input("B", 10, 1.7)},
         "film \"A\": gradient material_b \"B\" is shadowed by another film of the same name"},
        // ... or an earlier one, whose index would otherwise be replaced silently
        {{input("B", 10, 1.7), with_gradient(input("A", 10), "B", 1.5)},
         "film \"A\": gradient material_b \"B\" is shadowed by another film of the same name"},
    };
    for (auto& c : cases) {
        auto r = assemble(c.films);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    auto neg = assemble({input("A", 10), input("N\"eg", -2.0), input("A2", 1, 1.8, 9)});
    ASSERT_FALSE(neg.ok());
    EXPECT_EQ(neg.error(), "film \"A2\": nk length 9 != 5 wavelengths");  // lengths are checked first
    // Two films are negative but one issue is reported, so the check stops at the first film with
    // a blocking finding. The quote inside its name comes out escaped.
    neg = assemble({input("A", 10), input("N\"eg", -2.0), input("Q", -1.0)});
    EXPECT_EQ(neg.error(),
              "assemble_stack: 1 blocking issue(s): film \"N\\\"eg\": Negative thickness -2 nm.");
}

TEST(StackAssembly, WarningsBackgroundAndBoundaries) {
    FilmInput iface = input("A", 3.0);
    iface.interface = true;
    iface.interface_thickness = 5.0;
    FilmInput pinned = input("G", 100.0);
    pinned.inhomogen = true;
    pinned.optimize = pinned.needle = false;
    FilmInput free_graded = input("F", 100.0);
    free_graded.inhomogen = true;
    free_graded.optimize = false;  // needle stays on: not background, so homogenised
    // E and E2 both name B with the same spectrum, which is allowed; the shadowing refusal needs
    // spectra that differ.
    auto r = assemble({input("L", 50.0, 1.46), iface, pinned, free_graded,
                       with_gradient(input("E", 10), "B", 1.5), with_gradient(input("E2", 10), "B", 1.5)});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.warnings().size(), 2u);
    EXPECT_EQ(r.warnings()[0],
              "film \"A\": Interface thickness (5) >= layer thickness (3); clamped at expansion.");
    EXPECT_NE(r.warnings()[1].find("film 'F' is graded"), std::string::npos);
    // Indexed by span and not by row, since the earlier films may take more than one row.
    EXPECT_GT(r->spans[2].rows(), 1u);  // the pinned graded film keeps its profile
    EXPECT_EQ(r->spans[3].rows(), 1u);
    EXPECT_EQ(r->ambient.material_name(), "air");
    EXPECT_EQ(r->substrate.material_name(), "glass");
    for (const LayerSpec* b : {&r->ambient, &r->substrate}) {
        EXPECT_EQ(b->thickness, 0.0);
        EXPECT_FALSE(b->optimize || b->needle);
    }
}

TEST(StackAssembly, ContrastMapFromSeeds) {
    auto m = contrast_map_from_seeds({{"H", "L", flat_index(1.46)}, {"H", "M", flat_index(1.8)}, {"L", "H", flat_index(2.3)}}, 5);
    ASSERT_TRUE(m.ok()) << m.error();
    // Two rows share host H and collapse into one entry, where the later row, M, replaces L.
    ASSERT_EQ(m->size(), 2u);
    const LayerSpec& seed = m->at("H");
    EXPECT_EQ(seed.material_name(), "M");
    EXPECT_EQ(seed.thickness, 0.0);
    EXPECT_TRUE(seed.optimize && seed.needle && seed.coherent);
    auto bad = contrast_map_from_seeds({{"H", "L", flat_index(1.46, 3)}}, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "contrast 'H': nk length 3 != 5 wavelengths");
    std::vector<ValidationIssue> findings{issue_warning("w"), issue_error("e1"), issue_error("e2")};
    // Warnings are left out of both the count and the joined text, and a list with warnings alone
    // yields no error at all.
    EXPECT_EQ(*blocking_issues_error(findings, "ctx"), "ctx: 2 blocking issue(s): e1; e2");
    EXPECT_FALSE(blocking_issues_error({issue_warning("w")}, "ctx").has_value());
}
