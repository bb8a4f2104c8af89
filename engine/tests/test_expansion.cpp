// Expansion into solver rows: group factors, interface rows, roughness
// carriage, flipped layers, error draws and their floors, graded and gradient
// sublayers, and the refusals (empty input, provider answers, huge counts).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "structure/expansion.hpp"
#include "structure/validation.hpp"

using namespace corlith;

namespace {

bool same_arrays(const SolverArrays& a, const SolverArrays& b) {
    auto eq = [](const auto& x, const auto& y) {
        return x.size() == y.size() &&
               (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    return eq(a.thicknesses, b.thicknesses) && eq(a.indices, b.indices) && eq(a.rough_vals, b.rough_vals) &&
           eq(a.rough_types, b.rough_types) && eq(a.incoherent_flags, b.incoherent_flags) && a.spans == b.spans;
}

// Looyenga mixture written out independently: eps = (f e1^(1/3) + (1-f) e2^(1/3))^3.
cplx looyenga_nk(cplx n1, cplx n2, double f) {
    const std::complex<double> e1 = n1 * n1, e2 = n2 * n2;
    const std::complex<double> m = f * std::pow(e1, 1.0 / 3.0) + (1.0 - f) * std::pow(e2, 1.0 / 3.0);
    return std::sqrt(m * m * m);
}

struct ExpansionFixture {
    std::vector<double> wl;
    DictProvider provider;
    GroupValues groups;

    explicit ExpansionFixture(std::vector<double> w = {500.0}) : wl(std::move(w)) {
        const std::pair<const char*, cplx> mats[] = {
            {"air", {1.0, 0.0}}, {"H", {2.3, 0.01}}, {"L", {1.46, 0.0}}, {"M", {1.8, 0.002}}, {"sub", {1.52, 0.0}},
        };
        MaterialEntries e;
        for (const auto& [name, n] : mats) {
            NkArray a(wl.size());
            // A gentle dispersion so that wavelengths differ.
            for (std::size_t i = 0; i < wl.size(); ++i) a[i] = n * (1.0 + 1e-5 * static_cast<double>(i));
            e.emplace(name, std::move(a));
        }
        provider = DictProvider(std::move(e), RealBuf(wl.begin(), wl.end()));
    }

    Result<ExpansionResult> expand(const std::vector<FlatLayer>& layers, DrawSpec draw = {}) const {
        return expand_layers(layers, provider, wl, groups, draw);
    }
    cplx nk(const char* name, std::size_t w = 0) const { return (*provider.get_nk(name, wl))[w]; }
};

Layer make_layer(std::string name, double t, double rough = 0.0) {
    Layer l;
    l.material_name = std::move(name);
    l.thickness = t;
    l.roughness = rough;
    return l;
}

std::vector<FlatLayer> flat_layers(std::initializer_list<Layer> ls, bool flipped = false) {
    std::vector<FlatLayer> out;
    for (const Layer& l : ls) out.push_back({l, flipped});
    return out;
}

}  // namespace

TEST(Expansion, PlainLayersGroupFactorsAndTheEmptyRefusal) {
    ExpansionFixture f;
    auto r = f.expand(flat_layers({make_layer("air", 0), make_layer("H", 100, 1.5), make_layer("sub", 0, 0.5)}));
    ASSERT_TRUE(r.ok()) << r.error();
    const SolverArrays& a = r->arrays;
    EXPECT_EQ(std::vector<double>(a.thicknesses.begin(), a.thicknesses.end()), (std::vector<double>{0, 100, 0}));
    EXPECT_EQ(a.row(1)[0], f.nk("H"));
    EXPECT_EQ(std::vector<double>(a.rough_vals.begin(), a.rough_vals.end()), (std::vector<double>{0, 1.5, 0.5}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a.spans[i], (RowSpan{i, i + 1, i, i, false}));

    Group g("H");
    g.thick_factor = 2.0;
    g.thick_summand = -300.0;
    g.n_factor = 0.5;
    g.roughness_summand = -10.0;
    f.groups.emplace("H", g);
    auto s = f.expand(flat_layers({make_layer("air", 0), make_layer("H", 100, 1.5), make_layer("sub", 0)}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->arrays.thicknesses[1], 0.0);  // floored, not -100
    EXPECT_EQ(s->arrays.rough_vals[1], 0.0);
    EXPECT_EQ(s->arrays.row(1)[0], cplx(f.nk("H").real() * 0.5, f.nk("H").imag()));
    EXPECT_EQ(s->layer_nk[1][0], s->arrays.row(1)[0]);

    EXPECT_EQ(f.expand({}).error(), "_LayerExpander.expand: No layers to expand. Empty layer sequence provided.");
    EXPECT_EQ(f.expand(flat_layers({make_layer("nope", 1)})).error(), "DictProvider: unknown material 'nope'.");
}

TEST(Expansion, ProviderAnswerOfTheWrongLengthIsRefusedBeforeAnyRow) {
    // A grid-less dictionary serves arrays as stored, whatever was asked.
    DictProvider p(MaterialEntries{{"A", NkArray{1.5, 1.5, 1.5}}, {"B", NkArray{1.7, 1.7}}});
    const std::vector<double> wl{400.0, 500.0};
    auto r = expand_layers(flat_layers({make_layer("B", 1), make_layer("A", 10)}), p, wl, {}, {});
    EXPECT_EQ(r.error(), "_LayerExpander.expand: provider returned 3 n/k values for 'A' on 2 wavelengths.");

    Layer g = make_layer("B", 50);
    g.gradient = GradientSpec{"B", "A", MixRule{}, GradientMode{GradientMode::Kind::FixedSpan, 0, 1}, GradientShape::Linear, std::nullopt};
    auto e = expand_layers(flat_layers({g}), p, wl, {}, {});
    EXPECT_EQ(e.error(), "layer 'B': gradient B -> A: provider returned 3 n/k values for 'A' on 2 wavelengths.");
}

TEST(Expansion, InterfaceRowsAreCarvedAndMixed) {
    ExpansionFixture f({450.0, 600.0});
    Layer film = make_layer("H", 50, 2.0);
    film.interface = true;
    film.interface_thickness = 5;
    Layer first = make_layer("L", 80);
    first.interface = true;  // on the first layer: no row
    first.interface_thickness = 5;
    auto r = f.expand(flat_layers({first, film, make_layer("sub", 0)}));
    ASSERT_TRUE(r.ok()) << r.error();
    const SolverArrays& a = r->arrays;
    ASSERT_EQ(a.n_rows(), 4u);
    EXPECT_EQ(a.spans[0], (RowSpan{0, 1, 0, 0, false}));
    EXPECT_EQ(a.spans[1], (RowSpan{1, 3, 1, 2, true}));
    EXPECT_EQ(a.thicknesses[1], 5.0);
    EXPECT_EQ(a.thicknesses[2], 45.0);
    EXPECT_EQ(a.rough_vals[1], 0.0);
    EXPECT_EQ(a.rough_vals[2], 2.0);
    EXPECT_EQ(a.incoherent_flags[1], 0);
    for (std::size_t w = 0; w < 2; ++w) {
        const cplx want = looyenga_nk(f.nk("H", w), f.nk("L", w), 0.5);
        EXPECT_NEAR(std::abs(a.row(1)[w] - want), 0.0, 1e-12);
    }

    // An interface wider than the film takes all of it.
    film.thickness = 20;
    film.interface_thickness = 30;
    auto w = f.expand(flat_layers({make_layer("L", 80), film}));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->arrays.thicknesses[1], 20.0);
    EXPECT_EQ(w->arrays.thicknesses[2], 0.0);
}

TEST(Expansion, FlippedLayersTakeRoughnessAndInterfaceFromTheLayerAbove) {
    // Block x, y, z laid down inverted: z y x. z's interface belongs between z and y.
    ExpansionFixture f;
    Layer z = make_layer("H", 40, 3.0);
    z.interface = true;
    z.interface_thickness = 4.0;
    Layer y = make_layer("L", 60, 1.0);
    Layer x = make_layer("M", 70, 2.0);
    std::vector<FlatLayer> layers{{make_layer("air", 0), false}, {z, true}, {y, true}, {x, true},
                                  {make_layer("sub", 0), false}};
    auto r = f.expand(layers);
    ASSERT_TRUE(r.ok()) << r.error();
    const SolverArrays& a = r->arrays;
    // z: first flipped layer, no interface row and no roughness.
    EXPECT_EQ(a.spans[1], (RowSpan{1, 2, 1, 1, false}));
    EXPECT_EQ(a.rough_vals[1], 0.0);
    EXPECT_EQ(a.thicknesses[1], 36.0);  // carved by y's interface row
    // y: interface row of z's mixture with y, then y carrying z's roughness.
    EXPECT_EQ(a.spans[2], (RowSpan{2, 4, 2, 3, true}));
    EXPECT_EQ(a.thicknesses[2], 4.0);
    EXPECT_EQ(a.thicknesses[3], 60.0);
    EXPECT_EQ(a.rough_vals[3], 3.0);
    EXPECT_NEAR(std::abs(a.row(2)[0] - looyenga_nk(f.nk("H"), f.nk("L"), 0.5)), 0.0, 1e-12);
    // x carries y's roughness; y has no interface, so no row.
    EXPECT_EQ(a.spans[3], (RowSpan{4, 5, 3, 4, false}));
    EXPECT_EQ(a.rough_vals[4], 1.0);
    EXPECT_EQ(r->interface_source[1], std::make_pair(false, std::size_t{1}));
    EXPECT_EQ(r->interface_source[2], std::make_pair(true, std::size_t{1}));
}

TEST(Expansion, DrawsAreSeededOptionalAndFloored) {
    ExpansionFixture f({400.0, 500.0, 600.0});
    Group g("H");
    g.error_mask = {1, 1, 1, 1, 1, 1};
    f.groups.emplace("H", g);
    Layer h = make_layer("H", 100, 1.0);
    h.interface = true;
    h.interface_thickness = 2;
    h.inhomogen = true;
    const auto layers = flat_layers({make_layer("air", 0), h, make_layer("L", 80), make_layer("sub", 0)});
    auto nominal = f.expand(layers);
    ASSERT_TRUE(nominal.ok());
    // No draw without perturb, whatever the mask and seed say.
    EXPECT_TRUE(same_arrays(f.expand(layers, {7, false})->arrays, nominal->arrays));
    auto a = f.expand(layers, {7, true}), b = f.expand(layers, {7, true}), c = f.expand(layers, {8, true});
    EXPECT_TRUE(same_arrays(a->arrays, b->arrays));
    EXPECT_FALSE(same_arrays(a->arrays, c->arrays));
    EXPECT_FALSE(same_arrays(a->arrays, nominal->arrays));
    // The unseeded path draws from the thread's generator.
    EXPECT_FALSE(same_arrays(f.expand(layers, {std::nullopt, true})->arrays, nominal->arrays));

    // A zero mask draws nothing: the rows are the nominal ones bit for bit.
    f.groups.at("H").error_mask = {0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(same_arrays(f.expand(layers, {7, true})->arrays, nominal->arrays));

    // A draw that would push n or k below zero stops at zero: no gain, no negative index.
    Group& d = f.groups.at("H");
    d.error_mask = {0, 1, 1, 0, 0, 0};
    for (auto ch : {ErrorChannel::N, ErrorChannel::K}) {
        d.error_params(ch) = ErrorParams{};
        d.error_params(ch).abs_mean_delta_g = -50.0;
    }
    auto neg = f.expand(flat_layers({make_layer("H", 100)}), {1, true});
    ASSERT_TRUE(neg.ok());
    for (const cplx& z : neg->arrays.indices) EXPECT_EQ(z, cplx(0.0, 0.0));
}

TEST(GradedSublayers, CountsFromRawFields) {
    struct Case {
        double d;
        bool inhomogen;
        double delta;
        std::optional<InhMode> mode;
        std::uint32_t count;
    } cases[] = {
        {100, true, 0.1, std::nullopt, 11},   // ceil(100^0.4) * 1.5 = 10.5
        {100, true, 0.0, std::nullopt, 8},    // zero strength: 7 + 1 identical sublayers
        {0, true, 0.1, std::nullopt, 1},
        {100, false, 0.5, std::nullopt, 1},
        {-5, true, 0.1, std::nullopt, 1},
        // min(0.1 * 100 / 100, 0.05) = 0.05: 7 * 1.25 = 8.75
        {100, true, 9.9, InhMode{InhMode::Kind::RateCapped, 0.1, 100, 0.05}, 9},
        // a NaN rate loses to the cap
        {100, true, 9.9, InhMode{InhMode::Kind::RateCapped, NAN, 100, 0.1}, 11},
        // saturates at 2^32 - 1 and the added one wraps to 0
        {1e30, true, 0.1, std::nullopt, 0},
        {100, true, NAN, std::nullopt, 1},  // NaN count gives 0, plus one
    };
    for (const auto& c : cases) {
        Layer l = make_layer("H", c.d);
        l.inhomogen = c.inhomogen;
        l.inh_delta = c.delta;
        if (c.mode) l.inh_mode = *c.mode;
        EXPECT_EQ(graded_sublayer_count(l), c.count) << c.d << " " << c.delta;
    }
}

TEST(GradedSublayers, ScalesThicknessesOrderAndTheSignFloor) {
    ExpansionFixture f({500.0, 700.0});
    Layer l = make_layer("H", 100, 1.25);
    l.inhomogen = true;
    for (bool flipped : {false, true}) {
        // The flipped layer sits under a non-flipped one so it keeps no roughness.
        auto r = f.expand({{make_layer("air", 0), false}, {l, flipped}});
        ASSERT_TRUE(r.ok());
        const SolverArrays& a = r->arrays;
        ASSERT_EQ(a.spans[1].end - a.spans[1].start, 11u);
        for (std::size_t i = 0; i < 11; ++i) {
            const std::size_t row = 1 + i;
            EXPECT_DOUBLE_EQ(a.thicknesses[row], 100.0 / 11.0);
            const double want = flipped ? 1.05 - 0.01 * i : 0.95 + 0.01 * i;
            for (std::size_t w = 0; w < 2; ++w) {
                EXPECT_NEAR(a.row(row)[w].real() / f.nk("H", w).real(), want, 1e-14);
                EXPECT_NEAR(a.row(row)[w].imag() / f.nk("H", w).imag(), want, 1e-14);
            }
            EXPECT_EQ(a.rough_vals[row], (i == 0 && !flipped) ? 1.25 : 0.0);
        }
    }
    // A summand that takes the half-strength past 1 would flip the top's signs: held at 0.
    Group g("H");
    g.inh_delta_summand = 5.0;
    f.groups.emplace("H", g);
    auto r = f.expand(flat_layers({l}));
    ASSERT_TRUE(r.ok());
    for (const cplx& z : r->arrays.indices) {
        EXPECT_GE(z.real(), 0.0);
        EXPECT_GE(z.imag(), 0.0);
    }
    EXPECT_EQ(r->arrays.row(0)[0], cplx(0.0, 0.0));
    // A negative summand is floored with the strength: no reversed profile.
    f.groups.at("H").inh_delta_summand = -1.0;
    auto flat_profile = f.expand(flat_layers({l}));
    for (std::size_t row = 0; row < 11; ++row) EXPECT_EQ(flat_profile->arrays.row(row)[0], f.nk("H"));
}

TEST(GradedSublayers, ACountTooLargeToAllocateIsAnError) {
    std::vector<double> wl(1000);
    for (std::size_t i = 0; i < wl.size(); ++i) wl[i] = 400.0 + static_cast<double>(i);
    ExpansionFixture f(wl);
    Layer l = make_layer("H", 3.2e21);  // ~6e8 sublayers x 1000 wavelengths
    l.inhomogen = true;
    auto r = f.expand(flat_layers({l}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("sub-layers are too many to allocate"), std::string::npos) << r.error();
}

TEST(GradientSublayers, CountsFractionsAndEndMaterials) {
    ExpansionFixture f({400.0, 800.0});
    auto gradient_layer = [](double t, GradientMode mode, std::optional<std::uint32_t> n) {
        Layer l = make_layer("L", t, 0.75);
        MixRule rule;
        rule.kind = MixRule::Kind::Looyenga;
        l.gradient = GradientSpec{"L", "H", rule, mode, GradientShape::Linear, n};
        return l;
    };
    const GradientMode span01{GradientMode::Kind::FixedSpan, 0.0, 1.0};
    struct Case {
        double t;
        std::optional<std::uint32_t> n;
        std::size_t rows;
    } cases[] = {{100, 1, 2}, {100, 1000, 256}, {100, 3, 3},
                 // automatic: step = min(400 / (10 * 2.3), 20) = 17.39 -> ceil(100 / 17.39) = 6
                 {100, std::nullopt, 6}, {10, std::nullopt, 3}, {2000, std::nullopt, 64}};
    for (const auto& c : cases) {
        auto r = f.expand(flat_layers({gradient_layer(c.t, span01, c.n)}));
        ASSERT_TRUE(r.ok()) << r.error();
        const SolverArrays& a = r->arrays;
        EXPECT_EQ(a.n_rows(), c.rows) << c.t;
        double sum = 0;
        for (double t : a.thicknesses) sum += t;
        EXPECT_NEAR(sum, c.t, 1e-12 * c.t);
        EXPECT_EQ(a.rough_vals[0], 0.75);
        for (std::size_t i = 1; i < a.n_rows(); ++i) EXPECT_EQ(a.rough_vals[i], 0.0);
        // The top is pure material_a, the bottom pure material_b.
        for (std::size_t w = 0; w < 2; ++w) {
            EXPECT_NEAR(std::abs(a.row(0)[w] - f.nk("L", w)), 0.0, 1e-12);
            EXPECT_NEAR(std::abs(a.row(a.n_rows() - 1)[w] - f.nk("H", w)), 0.0, 1e-12);
        }
    }
    // Three sublayers: the middle one is the 50/50 mixture.
    auto three = f.expand(flat_layers({gradient_layer(90, span01, 3)}));
    EXPECT_NEAR(std::abs(three->arrays.row(1)[0] - looyenga_nk(f.nk("H"), f.nk("L"), 0.5)), 0.0, 1e-12);
    // The example of a 400 nm shortest wavelength and indices up to 2.0 gives 5.
    DictProvider two(MaterialEntries{{"A", NkArray{1.5, 1.5}}, {"B", NkArray{2.0, 2.0}}}, RealBuf{400.0, 800.0});
    Layer ab = make_layer("A", 100);
    ab.gradient = GradientSpec{"A", "B", MixRule{}, span01, GradientShape::Linear, std::nullopt};
    EXPECT_EQ(expand_layers(flat_layers({ab}), two, f.wl, {}, {})->arrays.n_rows(), 5u);

    // Flipped: the same sublayers bottom first.
    auto fwd = f.expand(flat_layers({gradient_layer(100, span01, 4)}));
    auto inv = f.expand(flat_layers({gradient_layer(100, span01, 4)}, true));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(inv->arrays.row(i)[1], fwd->arrays.row(3 - i)[1]);

    // Refusals name the layer (and the gradient for an end material).
    Layer both = gradient_layer(100, span01, 3);
    both.inhomogen = true;
    EXPECT_EQ(f.expand(flat_layers({both})).error().rfind("layer 'L': gradient and inhomogen are both set", 0), 0u);
    Layer missing = gradient_layer(100, span01, 3);
    missing.gradient->material_b = "Q";
    EXPECT_EQ(f.expand(flat_layers({missing})).error(), "layer 'L': gradient L -> Q: DictProvider: unknown material 'Q'.");
}

TEST(GradientSublayers, EndMaterialsDrawTheirOwnErrors) {
    // The layer's own material is not an end: both ends come from the provider
    // and each draws with its own group.
    ExpansionFixture f;
    for (const char* name : {"L", "H"}) {
        Group g(name);
        g.error_mask = {0, 1, 0, 0, 0, 0};
        f.groups.emplace(name, g);
    }
    Layer l = make_layer("M", 100);
    MixRule rule;
    rule.kind = MixRule::Kind::Looyenga;
    l.gradient = GradientSpec{"L", "H", rule, GradientMode{GradientMode::Kind::FixedSpan, 0, 1},
                              GradientShape::Linear, 3};
    auto nominal = f.expand(flat_layers({l}));
    auto drawn = f.expand(flat_layers({l}), {11, true});
    ASSERT_TRUE(nominal.ok() && drawn.ok());
    EXPECT_NE(drawn->arrays.row(0)[0], nominal->arrays.row(0)[0]);
    EXPECT_NE(drawn->arrays.row(2)[0], nominal->arrays.row(2)[0]);
    // The two ends moved by different draws.
    const double ra = drawn->arrays.row(0)[0].real() / nominal->arrays.row(0)[0].real();
    const double rb = drawn->arrays.row(2)[0].real() / nominal->arrays.row(2)[0].real();
    EXPECT_NE(ra, rb);
}

TEST(Expansion, RepeatedInterfaceMixturesAreSharedAndASingleLayerFailsCleanly) {
    ExpansionFixture f({450.0, 650.0});
    std::vector<FlatLayer> layers{{make_layer("L", 100), false}};
    for (int i = 0; i < 6; ++i) {
        Layer l = make_layer(i % 2 ? "L" : "H", 60);
        l.interface = true;
        l.interface_thickness = 3;
        layers.push_back({l, false});
    }
    auto r = f.expand(layers);
    ASSERT_TRUE(r.ok());
    SolverArrays a = r->arrays;
    for (std::size_t p = 1; p < layers.size(); ++p) {
        const std::size_t row = a.spans[p].start;
        const char* self = p % 2 ? "H" : "L";
        const char* above = p % 2 ? "L" : "H";
        for (std::size_t w = 0; w < 2; ++w)
            EXPECT_NEAR(std::abs(a.row(row)[w] - looyenga_nk(f.nk(self, w), f.nk(above, w), 0.5)), 0.0, 1e-12);
    }

    // Appending one layer that fails after its interface row leaves the arrays as they were.
    const SolverArrays before = a;
    Layer bad = make_layer("H", 80);
    bad.interface = true;
    bad.interface_thickness = 5;
    bad.gradient = GradientSpec{"H", "nowhere", MixRule{}, GradientMode{GradientMode::Kind::FixedSpan, 0, 1},
                                GradientShape::Linear, std::nullopt};
    const Group g = default_group();
    const NkArray prev = *f.provider.get_nk("L", f.wl);
    LayerRowInput in;
    in.layer = &bad;
    in.group = &g;
    in.logical = layers.size();
    in.nk = *f.provider.get_nk("H", f.wl);
    in.thickness = 80;
    in.interface_used = true;
    in.source = &bad;
    in.source_group = &g;
    in.prev_nk = &prev;
    auto fail = expand_layer_rows(a, in, f.provider, f.wl, {}, {}, nullptr);
    EXPECT_EQ(fail.error(), "layer 'H': gradient H -> nowhere: DictProvider: unknown material 'nowhere'.");
    EXPECT_TRUE(same_arrays(a, before));
    // The same layer without the broken gradient appends its two rows.
    bad.gradient.reset();
    auto ok = expand_layer_rows(a, in, f.provider, f.wl, {}, {}, nullptr);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(a.n_rows(), before.n_rows() + 2);
    EXPECT_EQ(a.spans.back(), (RowSpan{before.n_rows(), before.n_rows() + 2, layers.size(), before.n_rows() + 1, true}));
}
