// The weaver material provider: curves woven out of an optical weaver, brought
// onto the target grid, joined into n + ik and memoised per material.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "structure/weaver.hpp"

using namespace corlith;
using namespace corlith::spectralweave;

namespace {

// Stores one woven curve under its angle, label and material. The grid comes before the values
// here, while weaver_set_data takes the values first. A failed ASSERT only leaves this helper, so
// the calling test still runs on.
void put(WeaverStore& w, double angle, const char* label, const char* material, std::vector<double> grid,
         std::vector<double> values) {
    ASSERT_TRUE(weaver_set_data(w, curve_key_from_parts(angle, label, material), values, grid).ok());
}

// The handle is moved into the provider, but callers pass a copy of theirs. Both then refer to the
// same store, which lets a test put new curves behind a provider that already exists.
WeaverMaterialProvider provider_on(WeaverHandle w, std::vector<double> target) {
    WeaverMaterialProvider p;
    p.weaver = std::move(w);
    p.set_target(target);
    return p;
}

const std::vector<double> kTarget{400.0, 500.0, 600.0};

}  // namespace

TEST(WeaverProvider, JoinsNAndKAndTreatsAMissingKCurveAsLossless) {
    auto w = new_weaver_store(8);
    put(*w, 0.0, "n", "TiO2", kTarget, {2.4, 2.3, 2.2});
    put(*w, 0.0, "k", "TiO2", kTarget, {0.03, 0.02, 0.01});
    put(*w, 0.0, "n", "SiO2", kTarget, {1.47, 1.46, 1.45});
    auto p = provider_on(w, kTarget);

    // TiO2 has both curves, so index 1 joins 2.3 and 0.02 into 2.3 + 0.02i. SiO2 has only n, and
    // its imaginary parts must be exactly 0, not merely small.
    auto tio2 = p.get_nk("TiO2", kTarget);
    ASSERT_TRUE(tio2.ok()) << tio2.error();
    EXPECT_EQ(tio2->at(1), cplx(2.3, 0.02));
    auto sio2 = p.get_nk("SiO2", kTarget);
    ASSERT_TRUE(sio2.ok());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sio2->at(i).imag(), 0.0);
    EXPECT_TRUE(p.contains("SiO2") && p.is_exact("SiO2"));
}

TEST(WeaverProvider, MaterialWithoutAnNCurveIsNotFoundEvenWithAKCurve) {
    auto w = new_weaver_store(8);
    // Only k is stored. The n curve decides whether a material exists, so get_nk, contains and
    // is_exact must all agree that Ag is absent.
    put(*w, 0.0, "k", "Ag", kTarget, {3.0, 3.5, 4.0});
    auto p = provider_on(w, kTarget);
    auto r = p.get_nk("Ag", kTarget);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "WeaverMaterialProvider: material 'Ag' not found.");
    EXPECT_FALSE(p.contains("Ag"));
    EXPECT_FALSE(p.is_exact("Ag"));
}

TEST(WeaverProvider, KeyPrefixNegativeZeroReadsZeroAndNanFindsNothing) {
    auto w = new_weaver_store(8);
    put(*w, 0.0, "n", "A", kTarget, {1.5, 1.5, 1.5});
    auto p = provider_on(w, kTarget);
    p.key_prefix = -0.0;
    EXPECT_TRUE(p.get_nk("A", kTarget).ok());
    p.key_prefix = std::numeric_limits<double>::quiet_NaN();
    // The successful lookup above memoised A. Dropping that entry first means the NaN prefix has
    // to be looked up in the store and cannot be answered from the memo.
    p.invalidate(std::nullopt);
    EXPECT_FALSE(p.contains("A"));
    EXPECT_EQ(p.get_nk("A", kTarget).error(), "WeaverMaterialProvider: material 'A' not found.");
}

TEST(WeaverProvider, SolveGridMustBeTheTargetGridBitForBit) {
    auto w = new_weaver_store(8);
    put(*w, 0.0, "n", "A", {0.0, 1.0, 2.0}, {1.5, 1.5, 1.5});
    auto p = provider_on(w, {0.0, 1.0, 2.0});
    // Equal counts: the refusal says where the values part.
    const std::vector<std::pair<std::vector<double>, std::string>> refused{
        {{0.0, 1.0, 2.5}, "index 2 (solve 2.5, target 2)"}, {{-0.0, 1.0, 2.0}, "index 0 (solve -0, target 0)"}};
    // The second grid differs from the target only in the sign of its zero. The two zeros compare
    // equal as numbers, so naming index 0 proves that the bits are compared.
    for (const auto& [g, where] : refused)
        EXPECT_EQ(p.get_nk("A", g).error(),
                  "WeaverMaterialProvider: solve grid (3 points) != provider target grid (3 points): the values "
                  "differ first at " + where + "; re-weave onto the solve grid or set target_wavelength first.");
    // With 2 points against 3 the counts already explain the refusal, so this text names no index.
    EXPECT_EQ(p.get_nk("A", std::vector<double>{0.0, 1.0}).error(),
              "WeaverMaterialProvider: solve grid (2 points) != provider target grid (3 points); re-weave onto "
              "the solve grid or set target_wavelength first.");
}

TEST(WeaverProvider, OnGridTestComparesByValueSoNegativeZeroNeedsNoResampling) {
    auto w = new_weaver_store(8);
    put(*w, 0.0, "n", "A", {-0.0, 1.0, 2.0}, {1.5, 1.6, 1.7});
    auto p = provider_on(w, {0.0, 1.0, 2.0});
    // Strict mode refuses a curve that is off the target grid. Success here therefore shows that
    // the stored -0.0 was accepted as equal to the target's 0.0, a looser test than the one for
    // the solve grid.
    p.strict = true;
    p.method = "no-such-method";  // would be refused if an interpolator were built
    EXPECT_TRUE(p.is_exact("A"));
    auto r = p.get_nk("A", std::vector<double>{0.0, 1.0, 2.0});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at(2), cplx(1.7, 0.0));
}

TEST(WeaverProvider, OffGridCurvesAreRefusedInStrictModeAndResampledOtherwise) {
    auto w = new_weaver_store(8);
    // n = 1 + lambda / 1000 on a coarse grid: linear resampling and linear
    // extrapolation must reproduce the line on the target, whose ends lie outside.
    put(*w, 0.0, "n", "A", {450.0, 500.0, 550.0}, {1.45, 1.5, 1.55});
    // k has its own grid of two points, so each curve is resampled separately. Its slope is 0.1 /
    // 100 = 0.001 per unit, which gives 0 - 50 * 0.001 = -0.05 at 400 and 0.15 at 600. The
    // negative value is passed on, not clamped to 0.
    put(*w, 0.0, "k", "A", {450.0, 550.0}, {0.0, 0.1});
    auto p = provider_on(w, kTarget);
    p.strict = true;
    // Both grids hold three points, so equal counts are not enough to be on the grid. Both curves
    // are off it, and the refusal names n.
    EXPECT_EQ(p.get_nk("A", kTarget).error(),
              "WeaverMaterialProvider(strict): weave (0, 'n', 'A') is not on the target grid (3 vs 3 points); "
              "re-weave onto the target grid or disable strict mode.");
    EXPECT_FALSE(p.is_exact("A"));
    p.strict = false;
    auto r = p.get_nk("A", kTarget);
    ASSERT_TRUE(r.ok()) << r.error();
    const double want_n[] = {1.4, 1.5, 1.6}, want_k[] = {-0.05, 0.05, 0.15};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(r->at(i).real(), want_n[i], 1e-14);
        EXPECT_NEAR(r->at(i).imag(), want_k[i], 1e-14);
    }
}

TEST(WeaverProvider, InterpolatorRefusalsOnlyWhenResamplingIsNeeded) {
    auto w = new_weaver_store(8);
    put(*w, 0.0, "n", "A", {450.0, 550.0}, {1.5, 1.6});
    // Two overlapping frames weave to wavelengths that do not increase.
    put(*w, 0.0, "n", "B", {400.0, 500.0, 600.0}, {1.5, 1.5, 1.5});
    // This adds a second frame to B beside the first. Whichever frame comes first, the joined
    // wavelengths step back, from 600 to 450 or from 550 to 400.
    put(*w, 0.0, "n", "B", {450.0, 550.0}, {1.5, 1.5});
    auto p = provider_on(w, kTarget);
    p.method = "Bogus";
    // The method name is folded to lower case before it is reported, so "Bogus" comes back as
    // "bogus".
    EXPECT_EQ(p.get_nk("A", kTarget).error(), "WeaverMaterialProvider: resample (0, 'n', 'A'): Unknown method: bogus");
    p.method = "linear";
    EXPECT_EQ(p.get_nk("B", kTarget).error(), "WeaverMaterialProvider: resample (0, 'n', 'B'): x must be strictly increasing");
    EXPECT_TRUE(p.memo.empty());  // failures are not memoised
}

TEST(WeaverProvider, MemoHoldsUntilInvalidateOrSetTarget) {
    auto w = new_weaver_store(8);
    put(*w, 0.0, "n", "A", kTarget, {1.5, 1.5, 1.5});
    auto p = provider_on(w, kTarget);
    ASSERT_EQ(p.get_nk("A", kTarget)->at(0).real(), 1.5);
    // Writing to the store does not reach the provider's memo, so callers must invalidate after
    // changing a curve.
    put(*w, 0.0, "n", "A", kTarget, {2.0, 2.0, 2.0});
    EXPECT_EQ(p.get_nk("A", kTarget)->at(0).real(), 1.5);  // memo answers
    // Invalidation by name is selective: dropping B leaves the old A in place, and only dropping A
    // brings in 2.0.
    p.invalidate("B");
    EXPECT_EQ(p.get_nk("A", kTarget)->at(0).real(), 1.5);
    p.invalidate("A");
    EXPECT_EQ(p.get_nk("A", kTarget)->at(0).real(), 2.0);
    put(*w, 0.0, "n", "A", kTarget, {2.5, 2.5, 2.5});
    // Setting the very same grid again still clears the memo, so 2.5 is read without a call to
    // invalidate.
    p.set_target(kTarget);
    EXPECT_EQ(p.get_nk("A", kTarget)->at(0).real(), 2.5);
}
