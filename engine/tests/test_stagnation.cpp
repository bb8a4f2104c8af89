// The stagnation detector's verdicts and description over small merit histories.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "smatrix/synthesis/stagnation.hpp"

using namespace corlith;

namespace {

// Sets the three fields the tests vary. With the defaults, a verdict other than None needs five
// samples, and divergence needs a rising run of three.
StagnationDetector detector(std::vector<double> samples, std::size_t window = 5, std::size_t count = 3) {
    StagnationDetector d;
    d.samples = std::move(samples);
    d.window = window;
    d.divergence_count = count;
    return d;
}

}  // namespace

TEST(Stagnation, VerdictTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<double> samples;
        std::size_t window;
        std::size_t count;
        StagnationVerdict want;
    };
    // In the equal-merits row the fall from 10 ends the run, leaving three level steps, which
    // reach the count of 3. The slight-rise row ends with a fall, so its run is 0 and its positive
    // slope, about 0.06 of the mean, is judged a plateau.
    const Case cases[] = {
        {"fewer samples than the window, whatever their values", {1, 2, 3, 4}, 5, 3, StagnationVerdict::None},
        {"equal merits count as not improving", {10, 9, 9, 9, 9}, 5, 3, StagnationVerdict::Divergence},
        {"alternating merits", {5, 6, 5, 6, 5}, 5, 3, StagnationVerdict::Oscillation},
        {"steady fall", {10, 8, 6, 4, 2}, 5, 3, StagnationVerdict::None},
        {"window mean exactly 0 gives slope 0", {2, 1, 0, -1, -2}, 5, 3, StagnationVerdict::Plateau},
        {"a slight overall rise, not at the end", {1.0, 1.1, 1.2, 1.3, 1.25}, 5, 3, StagnationVerdict::Plateau},
        {"a fall below the tolerance", {1.0, 0.99999, 0.99998, 0.99997, 0.99996}, 5, 3, StagnationVerdict::Plateau},
        {"a NaN slope is no plateau", {5, 4, nan, 3, 2}, 5, 3, StagnationVerdict::None},
        // The rising run is counted over the whole history, not only the window.
        {"divergence beyond the window", {1, 2, 3, 4}, 2, 3, StagnationVerdict::Divergence},
        // Divergence is asked before oscillation.
        {"divergence wins over oscillation", {5, 6, 5, 6, 6, 6}, 5, 2, StagnationVerdict::Divergence},
    };
    // The last row qualifies twice: its final three steps give a run of 3 against a count of 2,
    // while the non-zero steps within its last five samples, - then +, alternate fully.
    for (const Case& c : cases) {
        EXPECT_EQ(detector(c.samples, c.window, c.count).verdict(), c.want) << c.what;
    }
}

TEST(Stagnation, MeasuresBehindTheVerdict) {
    const auto osc = detector({5, 6, 5, 6, 5});
    EXPECT_EQ(osc.consecutive_up(), 0u);
    EXPECT_EQ(osc.measured_oscillation_ratio(), 1.0);
    // Zero steps are dropped before the changes are counted: +, 0, -, + -> 2 of 2.
    EXPECT_EQ(detector({1, 2, 2, 1, 2}).measured_oscillation_ratio(), 1.0);
    // A single step has no neighbour to change sign against, so the ratio is 0 rather than 0/0.
    EXPECT_EQ(detector({1, 2}).measured_oscillation_ratio(), 0.0);
    const auto fall = detector({10, 8, 6, 4, 2});
    // The merit falls by 2 per sample around a mean of 6.
    EXPECT_DOUBLE_EQ(fall.normalised_slope(), -2.0 / 6.0);
    // One sample defines no line; the result is minus infinity, which cannot pass for a flat
    // history.
    EXPECT_EQ(detector({3}).normalised_slope(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(detector({10, 9, 9, 9, 9}).consecutive_up(), 3u);
}

TEST(Stagnation, Description) {
    EXPECT_EQ(detector({10, 8, 6, 4, 2}).describe(),
              "StagnationDetector(samples=5, gradient=-3.33e-1, oscillation=0%, consecutive_up=0)");
    EXPECT_EQ(detector({5, 6, 5, 6, 5}).describe(),
              "StagnationDetector(samples=5, gradient=+0.00e0, oscillation=100%, consecutive_up=0)");
    EXPECT_EQ(detector({7}).describe(), "StagnationDetector(samples=1, gradient=-inf, oscillation=0%, consecutive_up=0)");
    // Two samples are fewer than the default window but are still measured: a rise of 1 over a
    // mean of 1.5 gives 0.667.
    EXPECT_EQ(detector({1, 2}).describe(),
              "StagnationDetector(samples=2, gradient=+6.67e-1, oscillation=0%, consecutive_up=1)");
}
