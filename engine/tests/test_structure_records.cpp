// Layer, group and structure records: defaults, integer codes, the group
// lookup by key, shared cells; and the error draws on a group's laws.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "structure/group.hpp"
#include "structure/structure.hpp"

using namespace corlith;

TEST(StructureRecords, FreshLayerAndGroupDefaults) {
    const Layer l;
    EXPECT_EQ(l.thickness, 1.0);
    EXPECT_EQ(l.material_name, "");
    EXPECT_TRUE(l.coherent);
    EXPECT_EQ(l.inh_delta, 0.1);
    EXPECT_EQ(l.layer_type, LayerType::Film);
    EXPECT_EQ(l.inh_mode.kind, InhMode::Kind::Fixed);
    EXPECT_FALSE(l.gradient.has_value());

    const Group g("G");
    EXPECT_EQ(g.error_mask, (std::array<std::int32_t, 6>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g.optimization_mask, (std::array<std::int32_t, 7>{1, 1, 1, 1, 1, 1, 1}));
    for (auto ch : {ErrorChannel::Thickness, ErrorChannel::N, ErrorChannel::K, ErrorChannel::Roughness,
                    ErrorChannel::InhDelta, ErrorChannel::Interface}) {
        EXPECT_EQ(g.error_type(ch), ErrorType::Gaussian);
        const double spread = ch == ErrorChannel::Roughness ? 0.001 : 0.01;
        const ErrorParams& p = g.error_params(ch);
        EXPECT_EQ(p.abs_std_dev, spread);
        EXPECT_EQ(p.abs_variance, spread);
        EXPECT_EQ(p.rel_std_dev, 1.0);
        EXPECT_EQ(p.rel_variance, 1.0);
        EXPECT_EQ(p.abs_mean_delta_g, 0.0);
    }
    // Equality by value: -0.0 agrees with 0.0, a NaN never agrees.
    Group z("G");
    z.thick_summand = -0.0;
    EXPECT_EQ(z, g);
    z.thick_summand = std::nan("");
    EXPECT_FALSE(z == z);

    // error_mask order: index 3 is roughness, index 4 inh_delta.
    Group m("M");
    m.error_mask[3] = 1;
    EXPECT_TRUE(m.channel_on(ErrorChannel::Roughness));
    EXPECT_FALSE(m.channel_on(ErrorChannel::InhDelta));
}

TEST(StructureRecords, IntegerCodesAndTheirRefusals) {
    EXPECT_EQ(*layer_type_from_int(2), LayerType::Substrate);
    EXPECT_EQ(layer_type_from_int(3).error(), "LayerType: invalid discriminant 3 (valid: 0, 1, 2).");
    EXPECT_EQ(layer_type_from_int(-1).error(), "LayerType: invalid discriminant -1 (valid: 0, 1, 2).");
    EXPECT_EQ(static_cast<int>(*roughness_type_from_int(5)), 5);
    EXPECT_EQ(roughness_type_from_int(6).error(),
              "RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5).");
    EXPECT_EQ(*error_type_from_int(1), ErrorType::Uniform);
    EXPECT_EQ(error_type_from_int(3).error(), "ErrorType: invalid discriminant 3 (valid: 0, 1, 2).");
}

TEST(StructureRecords, GroupLookupIsByExactKeyAndCellsShareEdits) {
    Structure s;
    GroupCell cell(Group("named-differently"));
    s.group_dict.emplace("TiO2", cell);
    EXPECT_EQ(group_for_material(s.group_dict, "TiO2").group_name, "named-differently");
    EXPECT_EQ(group_for_material(s.group_dict, "tio2").group_name, "_default_");
    EXPECT_EQ(group_for_material(s.group_dict, "named-differently").group_name, "_default_");

    // An edit through one holder shows through the other; a snapshot does not follow.
    const Group before = cell.snapshot();
    cell.write()->thick_factor = 2.0;
    EXPECT_EQ(s.group_dict.at("TiO2").read()->thick_factor, 2.0);
    EXPECT_EQ(before.thick_factor, 1.0);
    // A writer while a reader is held is a broken invariant, not an error text.
    auto r = cell.read();
    EXPECT_THROW(cell.write(), Fault);
}

TEST(ErrorDraws, DegenerateLawsReturnTheMeanTermsAndDrawNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ErrorParams p{};
    p.abs_mean_delta_g = 0.5;
    p.rel_mean_delta_g = 0.25;
    auto rng = ChaCha12Rng::from_seed(1);
    // Gaussian and combined: v + a + r v; uniform: v.
    EXPECT_EQ(draw_error(10.0, ErrorType::Gaussian, p, rng), 10.0 * 0.25 + (0.5 + 10.0));
    EXPECT_EQ(draw_error(10.0, ErrorType::Uniform, p, rng), 10.0);
    EXPECT_EQ(draw_error(10.0, ErrorType::Both, p, rng), 10.0 * 0.25 + (0.5 + 10.0));
    p.abs_std_dev = nan;
    p.rel_std_dev = -1.0;
    p.abs_variance = 1e308;  // 2h overflows: no uniform term
    EXPECT_EQ(draw_error(10.0, ErrorType::Both, p, rng), 10.0 * 0.25 + (0.5 + 10.0));
    EXPECT_EQ(draw_error_terms(ErrorType::Both, p, rng), std::make_pair(0.5, 0.25));
    EXPECT_EQ(rng.words_used(), 0u);
}

TEST(ErrorDraws, WordsTakenPerLawAndReproducibility) {
    ErrorParams p{};
    p.abs_std_dev = 1.0;  // the Gaussian absolute draw takes at least one word pair
    p.abs_variance = 0.5;
    p.rel_variance = 0.5;
    struct Case {
        ErrorType type;
        bool terms;
        std::uint64_t at_least, at_most;  // 32-bit words
    } cases[] = {
        // uniform draw_error: discarded Gaussian (>= 2 words) + two uniforms (4 words)
        {ErrorType::Uniform, false, 6, 64},
        // uniform terms: no Gaussian, exactly the two uniforms
        {ErrorType::Uniform, true, 4, 4},
    };
    for (const auto& c : cases) {
        auto rng = ChaCha12Rng::from_seed(9);
        if (c.terms) (void)draw_error_terms(c.type, p, rng);
        else (void)draw_error(1.0, c.type, p, rng);
        EXPECT_GE(rng.words_used(), c.at_least);
        EXPECT_LE(rng.words_used(), c.at_most);
    }
    auto a = ChaCha12Rng::from_seed(5), b = ChaCha12Rng::from_seed(5);
    for (auto t : {ErrorType::Gaussian, ErrorType::Uniform, ErrorType::Both})
        EXPECT_EQ(draw_error(3.0, t, p, a), draw_error(3.0, t, p, b));
    // With value 0 the relative terms have no effect.
    p.rel_std_dev = 5.0;
    auto c = ChaCha12Rng::from_seed(2), d = ChaCha12Rng::from_seed(2);
    const double with_rel = draw_error(0.0, ErrorType::Gaussian, p, c);
    EXPECT_EQ(with_rel, sample_normal(d, 0.0, 1.0));
}
