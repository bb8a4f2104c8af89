// Kramers-Kronig grid, FFT transform and clamped interpolation: the pieces the
// Python functions reach only through a whole model evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/result.hpp"
#include "fixtures.hpp"
#include "materials/cody_lorentz.hpp"
#include "materials/kk.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"

namespace corlith {
namespace {

using test::kNaN;

TEST(KkGrid, EndpointsAndStep) {
    const RealBuf g = kk_grid();
    ASSERT_EQ(g.size(), GRID_N);
    EXPECT_EQ(g[0], 0.01);
    EXPECT_EQ(g[GRID_N - 1], 80.0);
    EXPECT_EQ(g[GRID_N - 2], 0.01 + 8190 * 0.00976559638627762);
    for (std::size_t i = 1; i < GRID_N; ++i) ASSERT_LT(g[i - 1], g[i]) << i;
}

TEST(KkFft, ZeroAbsorptionGivesEpsInfEverywhere) {
    const RealBuf eps1 = kk_fft(RealBuf(GRID_N, 0.0), 3.5);
    ASSERT_EQ(eps1.size(), GRID_N);
    for (double v : eps1) ASSERT_EQ(v, 3.5);
}

// A Lorentz oscillator is a Kramers-Kronig pair in closed form: the transform
// of its eps2 must give its eps1, also right next to the resonance.
TEST(KkFft, LorentzOscillatorPair) {
    const double e0 = 5.0, gamma = 0.5, f = 10.0;
    const RealBuf g = kk_grid();
    RealBuf eps2(GRID_N);
    for (std::size_t i = 0; i < GRID_N; ++i) {
        const double e = g[i];
        const double d = e0 * e0 - e * e;
        eps2[i] = f * gamma * e / (d * d + gamma * gamma * e * e);
    }
    const RealBuf eps1 = kk_fft(eps2, 1.0);
    double worst = 0.0;
    for (std::size_t i = 0; i < GRID_N; ++i) {
        const double e = g[i];
        const double d = e0 * e0 - e * e;
        const double exact = 1.0 + f * d / (d * d + gamma * gamma * e * e);
        worst = std::max(worst, std::fabs(eps1[i] - exact));
    }
    EXPECT_LT(worst, 1e-3);
}

// The plans are shared; every call must work on buffers of its own.
TEST(KkFft, ConcurrentCallsAgreeBitwise) {
    RealBuf eps2(GRID_N);
    const RealBuf g = kk_grid();
    for (std::size_t i = 0; i < GRID_N; ++i) eps2[i] = 1.0 / (1.0 + (g[i] - 4.0) * (g[i] - 4.0));
    const RealBuf want = kk_fft(eps2, 2.0);
    std::vector<RealBuf> got(32);
    parallel_for(got.size(), 0, [&](std::size_t k) { got[k] = kk_fft(eps2, 2.0); });
    for (const RealBuf& r : got) ASSERT_TRUE(r == want);
}

TEST(KkFft, WrongLengthIsAFault) {
    EXPECT_THROW((void)kk_fft(RealBuf(GRID_N - 1, 0.0), 1.0), Fault);
}

struct InterpCase {
    const char* name;
    std::vector<double> xs, ys;
    double x;
    double want;  // NaN means: the result must be NaN
};

class InterpLinearClamped : public ::testing::TestWithParam<InterpCase> {};

TEST_P(InterpLinearClamped, Value) {
    const InterpCase& c = GetParam();
    const double got = interp_linear_clamped(c.x, c.xs, c.ys);
    if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(got, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterpLinearClamped,
    ::testing::Values(
        InterpCase{"below_first", {1, 2, 4}, {10, 20, 40}, -5, 10},
        InterpCase{"above_last", {1, 2, 4}, {10, 20, 40}, 9, 40},
        InterpCase{"inner_abscissa_exact", {1, 2, 4}, {0.1, 0.7, 0.3}, 2, 0.7},
        InterpCase{"midpoint_is_mean", {1, 2, 4}, {10, 20, 40}, 3, 30},
        // Repeated abscissa: a step, the right-hand value from the point on.
        InterpCase{"repeat_left", {0, 1, 1, 2}, {0, 1, 5, 5}, 0.5, 0.5},
        InterpCase{"repeat_at", {0, 1, 1, 2}, {0, 1, 5, 5}, 1, 5},
        // ys longer than xs: the extra ordinates are ignored.
        InterpCase{"extra_ordinates", {0, 1}, {0, 2, 99}, 0.25, 0.5},
        InterpCase{"single_point", {3}, {7}, 1, 7},
        // A NaN target must neither select an endpoint nor index before xs[0].
        InterpCase{"nan_target", {1, 2, 4}, {10, 20, 40}, kNaN, kNaN},
        InterpCase{"nan_target_single_point", {3}, {7}, kNaN, kNaN},
        // NaN abscissae make every comparison false; stay inside the arrays.
        InterpCase{"nan_first_abscissa", {kNaN, 2, 4}, {10, 20, 40}, 3, 30},
        InterpCase{"nan_first_abscissa_first_segment", {kNaN, 2, 4}, {10, 20, 40}, 1.5, kNaN},
        InterpCase{"nan_last_abscissa", {1, 2, kNaN}, {10, 20, 40}, 1.5, 15},
        InterpCase{"nan_only_abscissa", {kNaN}, {7}, 1, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterpLinearClampedFaults, EmptyAbscissaeOrShortOrdinates) {
    const std::vector<double> xs{1, 2, 3}, ys{1, 2};
    EXPECT_THROW((void)interp_linear_clamped(1.5, {}, {}), Fault);
    EXPECT_THROW((void)interp_linear_clamped(1.5, xs, ys), Fault);
}

// kk_model_nk itself, through the thinnest model: Tauc-Lorentz without rows
// (eps2 = 0, eps1 = eps_inf everywhere).
Result<ComplexBuf> tl_flat(const std::vector<double>& wl, double eps_inf) {
    return tauc_lorentz_nk(contiguous_view(wl), 1.0, MatrixView{}, eps_inf);
}

TEST(KkModel, NoOscillatorsGiveRootOfEpsInf) {
    const std::vector<double> wl{15.498024804150035, 500, 123984.19843320028};
    auto pos = tl_flat(wl, 2.25);
    ASSERT_TRUE(pos.ok()) << pos.error();
    for (cplx z : *pos) {
        EXPECT_EQ(z.real(), 1.5);
        EXPECT_EQ(z.imag(), 0.0);
    }
    auto neg = tl_flat(wl, -4.0);
    ASSERT_TRUE(neg.ok());
    for (cplx z : *neg) EXPECT_EQ(z, cplx(0.0, 2.0));
}

TEST(KkModel, RangeRefusalTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> wl;
        const char* text;
    };
    const Case cases[] = {
        {{500, 10}, "target energies [2.4797, 123.9842] eV exceed KK grid [0.0100, 80.0000] eV"},
        {{200000}, "target energies [0.0062, 0.0062] eV exceed KK grid [0.0100, 80.0000] eV"},
        {{500, 0}, "target energies [2.4797, inf] eV exceed KK grid [0.0100, 80.0000] eV"},
        {{-500}, "target energies [-2.4797, -2.4797] eV exceed KK grid [0.0100, 80.0000] eV"},
        {{inf}, "target energies [0.0000, 0.0000] eV exceed KK grid [0.0100, 80.0000] eV"},
        // NaN energies are skipped when the bounds are taken.
        {{kNaN, 10}, "target energies [123.9842, 123.9842] eV exceed KK grid [0.0100, 80.0000] eV"},
    };
    for (const Case& c : cases) {
        auto r = tl_flat(c.wl, 1.0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(KkModel, NanWavelengthGivesNanIndexOnly) {
    const std::vector<double> wl{500, kNaN, 600};
    const double osc[] = {100.0, 3.5, 1.0};
    auto r = tauc_lorentz_nk(contiguous_view(wl), 1.5, MatrixView{osc, 1, 3, 3, 1}, 1.0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(std::isnan((*r)[1].real()));
    EXPECT_TRUE(std::isnan((*r)[1].imag()));
    EXPECT_TRUE(std::isfinite((*r)[0].real()));
    EXPECT_TRUE(std::isfinite((*r)[2].real()));
    // Without oscillators eps2 is 0 even at NaN; the index must still be NaN.
    auto bare = tl_flat(wl, 2.25);
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(std::isnan((*bare)[1].real()));
    EXPECT_TRUE(std::isnan((*bare)[1].imag()));
}

TEST(KkModel, StridedViewMatchesContiguousCopy) {
    std::vector<double> wl;
    for (int i = 0; i < 64; ++i) wl.push_back(200.0 + 13.0 * i);
    const double osc[] = {100.0, 3.5, 1.0};
    const MatrixView m{osc, 1, 3, 3, 1};
    // Every second wavelength, read backwards.
    const StridedView<double> strided{wl.data() + 62, 32, -2};
    std::vector<double> copy;
    for (std::size_t i = 0; i < strided.size; ++i) copy.push_back(strided[i]);
    auto a = tauc_lorentz_nk(strided, 1.5, m, 1.0);
    auto b = tauc_lorentz_nk(contiguous_view(copy), 1.5, m, 1.0);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i], (*b)[i]) << i;
}

// The Python functions refuse narrow tables themselves; a core handed one must
// stop rather than read past its rows, even with no wavelength to evaluate.
TEST(KkModel, NarrowOscillatorRowsAreAFault) {
    const double five[5] = {1, 2, 3, 4, 5};
    const MatrixView narrow{five, 1, 5, 5, 1};
    for (const std::vector<double>& wl : {std::vector<double>{500.0}, std::vector<double>{}}) {
        const StridedView<double> w = contiguous_view(wl);
        EXPECT_THROW((void)ubf_nk(w, narrow, 1.0), Fault);
        EXPECT_THROW((void)cody_lorentz_nk(w, 1.0, 1.5, 0.1, MatrixView{five, 1, 3, 5, 1}, 1.0), Fault);
        EXPECT_THROW((void)tauc_lorentz_nk(w, 1.0, MatrixView{five, 1, 2, 5, 1}, 1.0), Fault);
    }
    // Wide enough: the leading columns are read, the rest ignored.
    EXPECT_TRUE(tauc_lorentz_nk(contiguous_view(std::vector<double>{500.0}), 1.0, narrow, 1.0).ok());
}

}  // namespace
}  // namespace corlith
