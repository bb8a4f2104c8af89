// Merit pieces with no Python path: the NaN band of the row checks, the colour
// integration's overlap and steps, and the spec's environment operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "smatrix/synthesis/color_merit.hpp"
#include "smatrix/synthesis/merit.hpp"
#include "smatrix/synthesis/targets.hpp"

using namespace corlith;

TEST(TargetRows, NanBandIsRefusedLikeANegativeOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares false with everything, so a plain "band < 0" test would let it through. The
    // second band starts with a valid 1.0, so the check has to look past the first element.
    for (Band band : {Band{nan}, Band{std::vector<double>{1.0, nan}}}) {
        TargetSet set;
        SpectralTarget t;
        t.wavelengths = {400, 500};
        t.values = {1, 1};
        t.tolerances = {1, 1};
        t.band = band;
        set.spectral.push_back(t);
        EXPECT_EQ(check_target_rows(set).value_or(""), "band must be >= 0.");
    }
}

TEST(ColorIntegration, OverlapRangeAndSteps) {
    const auto& t = color::embedded_cie_defaults();
    // A grid beyond the tables on both sides overlaps 360..830 only.
    std::vector<double> grid, spectrum;
    for (double w = 300; w <= 1000; w += 10) {
        grid.push_back(w);
        // NaN sits only at grid indices 0 to 5 and 54 to 70, outside the tables, so a check
        // limited to the overlap would miss it.
        spectrum.push_back(w < 360 || w > 830 ? std::nan("") : 0.5);
    }
    // Non-finite values outside the overlap are still refused: every value is checked.
    EXPECT_EQ(color_xyz_on_grid(spectrum, grid, t.cmf, t.d65, std::nullopt).error(),
              "color: non-finite spectrum value.");
    for (auto& v : spectrum) v = 0.5;
    auto r = color_xyz_on_grid(spectrum, grid, t.cmf, t.d65, std::nullopt);
    ASSERT_TRUE(r.ok());
    // The indices count in the caller's grid, not within the overlap: (360 - 300) / 10 = 6.
    EXPECT_EQ(r->indices.front(), 6u);
    EXPECT_EQ(grid[r->indices.back()], 830.0);
    // A flat spectrum of 0.5 gives Y = 0.5 whatever the steps, because Y is normalised by the same
    // weighted sum over the illuminant.
    EXPECT_NEAR(r->tristimulus[1], 0.5, 1e-15);
    // Inclusive range bounds; the last step repeats the one before it.
    auto ranged = color_xyz_on_grid(spectrum, grid, t.cmf, t.d65, std::make_pair(400.0, 700.0));
    ASSERT_TRUE(ranged.ok());
    EXPECT_EQ(grid[ranged->indices.front()], 400.0);
    EXPECT_EQ(grid[ranged->indices.back()], 700.0);
    std::vector<double> g3{400, 410, 430}, s3{1, 1, 1};
    auto steps = color_xyz_on_grid(s3, g3, t.cmf, t.d65, std::nullopt);
    ASSERT_TRUE(steps.ok());
    // The forward differences are 410 - 400 = 10 and 430 - 410 = 20; the last point has no
    // successor and reuses 20.
    EXPECT_EQ(steps->steps, (std::vector<double>{10, 20, 20}));
    // 900 lies past 830, so only 500 is left.
    std::vector<double> g1{500, 900}, s1{1, 1};
    EXPECT_EQ(color_xyz_on_grid(s1, g1, t.cmf, t.d65, std::nullopt).error(),
              "color: table overlap is a single point (need >= 2).");
    // Both points lie inside the tables, so the refusal comes from their order and not from their
    // count.
    std::vector<double> gd{500, 400}, sd{1, 1};
    EXPECT_EQ(color_xyz_on_grid(sd, gd, t.cmf, t.d65, std::nullopt).error(),
              "color: sim grid not strictly increasing over the overlap.");
}

TEST(ColorMerit, GradientCoversTheOverlapWithGridPositions) {
    ColorTargetJson rec;
    rec.curve = "Rs";
    rec.illuminant = std::string("D65");
    rec.observer = std::string("1931_2deg");
    rec.quantity = "Lab";
    rec.reference = ColorReference{ColorReference::Form::Triple, {60.0, 5.0, -5.0}};
    rec.distance = "DeltaE2000";
    auto d = compile_color_demand(rec);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->key_idx, kKeyUnset);
    std::vector<double> grid, spectrum;
    for (double w = 350; w <= 850; w += 5) {
        grid.push_back(w);
        spectrum.push_back(0.4 + 0.1 * std::sin(w / 50));
    }
    auto lin = linearize_color_objective(*d, spectrum, grid);
    ASSERT_TRUE(lin.ok());
    ASSERT_EQ(lin->gradient.size(), 95u);  // 360..830 in 5 nm steps
    // Each gradient entry carries its position in the full grid: 350 + 2 * 5 = 360 is the first
    // wavelength inside the tables.
    EXPECT_EQ(lin->gradient.front().first, 2u);
    // The chain rule against a difference of the whole objective.
    const std::size_t j = 40;
    const double h = 1e-6;
    auto up = spectrum, down = spectrum;
    up[j] += h;
    down[j] -= h;
    // The gradient belongs to the squared residual, so the residuals are squared before they are
    // differenced.
    const double fp = std::pow(linearize_color_objective(*d, up, grid, false)->residual, 2);
    const double fm = std::pow(linearize_color_objective(*d, down, grid, false)->residual, 2);
    // Gradient entry 0 is grid index 2, so grid index j = 40 (550 nm) is entry 38. The tolerance
    // is relative to the difference quotient.
    EXPECT_NEAR(lin->gradient[j - 2].second, (fp - fm) / (2 * h), 1e-4 * std::fabs((fp - fm) / (2 * h)));
}

TEST(MeritSpecEnvironments, CountsAndRosters) {
    MeritSpec s;
    ASSERT_TRUE(s.set_n_envs(3).ok());
    s.add_key(0.0, CurveId::Rs);
    MeritTarget t;
    // Environment indices start at 0, so 2 is the last of three, and shrinking to two would leave
    // only 0 and 1.
    t.env_idx = 2;
    t.wavelengths = share(RealBuf{500.0});
    t.normalized = share(RealBuf{0.0});
    t.tolerances = share(RealBuf{1.0});
    ASSERT_TRUE(s.push_target(t).ok());
    EXPECT_EQ(s.set_n_envs(2).error(),
              "MeritSpec: n_envs=2 would orphan a demand already registered against environment 2");
    MeritSpec r;
    EXPECT_EQ(r.set_roster({"a", "b", "a"}).error(), "MeritSpec: duplicate roster name \"a\"");
    EXPECT_EQ(r.set_roster({"a", ""}).error(), "MeritSpec: roster[1] is empty");
    ASSERT_TRUE(r.set_roster({"a", "b"}).ok());
    EXPECT_EQ(r.set_n_envs(3).error(),
              "MeritSpec: n_envs=3 contradicts the recorded roster of 2 (a, b) - set the roster instead");
    // Once a roster is recorded, one of another length is refused with the same message as the
    // bare count, and the refused calls leave n_envs at 2.
    EXPECT_EQ(r.set_roster({"x", "y", "z"}).error(), r.set_n_envs(3).error());
    EXPECT_EQ(r.n_envs, 2u);
    MeritTarget bad;
    bad.env_idx = 5;
    EXPECT_EQ(r.push_target(bad).error(), "MeritTarget env_idx=5 but the spec has 2 environment(s)");
}
