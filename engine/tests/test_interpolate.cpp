// Floater-Hormann weights are not visible from Python; check them against their
// closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "interpolate/interpolate.hpp"

using corlith::interp::floater_hormann_weights;

TEST(InterpolateWeights, ClosedForms) {
    const std::vector<double> x = {0.0, 1.0, 2.0, 3.0};
    struct Case {
        std::uint64_t d;
        std::vector<double> expected;
    };
    // d = 0 is Berrut's interpolant; d = n - 1 gives (-1)^i / prod_{j != i} |x_i - x_j|,
    // the weights of the polynomial through all knots.
    const Case cases[] = {
        {0, {1.0, -1.0, 1.0, -1.0}},
        {1, {1.0, -2.0, 2.0, -1.0}},
        {3, {1.0 / 6.0, -0.5, 0.5, -1.0 / 6.0}},
    };
    for (const auto& c : cases) {
        const auto w = floater_hormann_weights(x, c.d);
        ASSERT_EQ(w.size(), c.expected.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_DOUBLE_EQ(w[i], c.expected[i]) << "d=" << c.d << " i=" << i;
        }
    }
}

TEST(InterpolateWeights, NonUniformPolynomialWeights) {
    // d = n - 1 on uneven knots: each weight is (-1)^i / prod |x_i - x_j|.
    const std::vector<double> x = {0.0, 0.5, 2.0, 2.25, 4.0};
    const auto w = floater_hormann_weights(x, 4);
    for (std::size_t i = 0; i < x.size(); ++i) {
        double p = 1.0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (j != i) p *= std::abs(x[i] - x[j]);
        }
        const double expected = (i % 2 == 0 ? 1.0 : -1.0) / p;
        EXPECT_NEAR(w[i], expected, 1e-14 * std::abs(expected)) << "i=" << i;
    }
}
