// The analytic Jacobian chain (curve terms, lookups, transforms, kinds,
// weights, spans) against central differences of the residuals, on a synthetic
// simulation whose curves are smooth functions of the film thicknesses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "smatrix/synthesis/jacobian.hpp"

using namespace corlith;
using namespace corlith::curve_codes;

namespace {

const std::vector<double> kSim{400.0, 450.0, 500.0, 550.0, 600.0};
// kNw has to equal kSim.size(): curves() reads kSim[w] for w below kNw, and each run handed to the
// lookups is kNw long.
constexpr std::size_t kNw = 5, kJacAngles = 2, kFilms = 3;

// Rs, Rp, Ts, Tp at (angle a, wavelength index w) for film thicknesses t.
std::array<double, 4> curves(const std::array<double, 3>& t, std::size_t a, std::size_t w) {
    const double lam = kSim[w], ang = static_cast<double>(a);
    // Of the four curves only rs, and ts through it, depends on the angle. Film 1 likewise enters
    // only through rs and ts.
    const double rs = 0.2 + 0.1 * std::sin(0.02 * t[0] + 0.3 * ang) * std::cos(0.013 * t[1]) + 1e-4 * t[2] * lam / 500;
    const double rp = 0.25 + 0.1 * std::cos(0.017 * t[0] + 0.01 * t[2] + lam / 300);
    const double ts = 0.7 - 0.5 * rs + 0.02 * std::sin(0.011 * t[1] * t[2] / 100);
    const double tp = 0.65 - 0.4 * rp + 0.03 * std::cos(0.009 * t[0] + 0.002 * lam);
    return {rs, rp, ts, tp};
}

struct Sim {
    std::vector<double> rows[6];  // Rs, Rp, Ru, Ts, Tp, Tu, angle-major
};

// Maps the two parameters to three thicknesses: x[1] is shared 1:3 by films 1 and 2, so {120, 260}
// becomes {120, 65, 195}. The parameter map in the first test must repeat these weights.
std::array<double, 3> films_of(std::span<const double> x) { return {x[0], 0.25 * x[1], 0.75 * x[1]}; }

Sim simulate(std::span<const double> x) {
    Sim s;
    for (auto& r : s.rows) r.resize(kJacAngles * kNw);
    const auto t = films_of(x);
    for (std::size_t a = 0; a < kJacAngles; ++a)
        for (std::size_t w = 0; w < kNw; ++w) {
            auto c = curves(t, a, w);
            const std::size_t p = a * kNw + w;
            s.rows[Rs][p] = c[0], s.rows[Rp][p] = c[1], s.rows[Ts][p] = c[2], s.rows[Tp][p] = c[3];
            // Deposits exist for the four polarised curves only, so the Jacobian rows of Ru and Tu
            // must reproduce these equal halves.
            s.rows[Ru][p] = 0.5 * (c[0] + c[1]), s.rows[Tu][p] = 0.5 * (c[2] + c[3]);
        }
    return s;
}

struct Target {
    std::uint8_t curve;
    std::size_t angle;
    std::vector<double> wl, values, tol, band;
    std::uint8_t kind, transform;
    double norm_factor, weight;
    std::optional<double> count_norm;
    bool integral;
    // The order differs from the members above. Arguments are positional, and kind and transform
    // share one type, so swapping them would still compile. Curve and angle stay out because
    // append_target_recipes takes them separately.
    TargetView view() const { return TargetView{wl, values, tol, band, norm_factor, weight, count_norm, integral, kind, transform}; }
};

// Residuals and recipes both walk this list in order, which is what pairs their rows: 3 + 4 + 1 +
// 2 + 2 = 12, the integral target giving one. The one-sided targets sit on their active side (Ru
// above 0, Tu below 0.9), so their rows do not vanish.
const std::vector<Target>& targets() {
    static const std::vector<Target> t = {
        // direct lookup, linear, plain kind
        {Rs, 0, {450, 500, 550}, {0.3, 0.25, 0.2}, {0.01, 0.01, 0.02}, {}, 0, 0, 2.0, 4.0, {}, false},
        // absorptance, interpolated (one point held past the grid), log, 'c' with a band
        {As, 1, {420, 475, 590, 650}, {-1.0, -0.8, -0.9, -1.1}, {0.05, 0.05, 0.05, 0.05}, {0.001, 0.001, 0.0, 0.002},
         4, 1, 1.0, 1.0, 4.0, false},
        // integral target, 'r'
        {Tp, 1, {400, 500, 600}, {0.5, 0.6, 0.55}, {0.01, 0.02, 0.01}, {0.0001, 0.0001, 0.0001}, 3, 0, 1.0, 2.0, {}, true},
        // unpolarised curves, one-sided kinds
        {Ru, 0, {430, 560}, {0.0, 0.0}, {0.01, 0.01}, {}, 2, 0, 1.0, 1.0, {}, false},
        {Tu, 1, {500, 600}, {0.9, 0.9}, {0.02, 0.02}, {}, 1, 0, 1.0, 1.0, {}, false},
    };
    return t;
}

double kind_value(std::uint8_t kind, double o, double x, double n) {
    switch (kind) {
        case 0: return o / x;
        case 1: return o < 0 ? o / x : 0.0;
        case 2: return o > 0 ? o / x : 0.0;
        case 3: {
            // A band of zero makes the tolerance the dead zone. With o = -0.3, x = 0.01, n = 0.1
            // the value is (0.3 - 0.1) / 0.01 = 20; it carries no sign, so its slope is negative
            // for negative o.
            const double i = n > 0 ? n : x;
            return std::fabs(o) <= i ? 0.0 : (std::fabs(o) - i) / x;
        }
        default: {
            // Inside the band the value is o / n, outside it a root that starts at 1, so both
            // forms give 1 at o = n. For o = 0.3, x = 0.01, n = 0.1 it is sqrt(20^2 + 1).
            if (n > 0) return n >= std::fabs(o) ? o / n : std::sqrt(std::pow((std::fabs(o) - n) / x, 2) + 1);
            return o / x;
        }
    }
}

std::span<const double> run_of(const Sim& s, std::uint8_t curve, std::size_t a) {
    // Codes up to Tu index the stored rows directly. Any other code yields an empty run, the sign
    // of a missing curve.
    const std::size_t slot = curve <= Tu ? curve : 99;
    if (slot == 99) return {};
    // The span points into s, so the Sim must outlive every run taken from it.
    return std::span<const double>(s.rows[slot]).subspan(a * kNw, kNw);
}

// The residuals of the targets, straight from the scoring rules.
std::vector<double> residuals(std::span<const double> x) {
    const Sim s = simulate(x);
    std::vector<double> out;
    for (const Target& t : targets()) {
        // Terms and lookups come from the same functions the analytic chain uses; the transform,
        // kinds, weights and averaging are written out here independently.
        const CurveTerms terms = curve_terms(t.curve);
        const auto lookups = target_point_lookups(kSim, t.wl);
        // The root makes the squared residual carry weight / count_norm: 2 for the first target,
        // sqrt(1 / 4) = 0.5 for the absorptance one.
        const double k = std::sqrt(t.weight / t.count_norm.value_or(1.0));
        double so = 0, sx = 0, sn = 0;
        for (std::size_t i = 0; i < t.wl.size(); ++i) {
            double h = terms.constant;
            for (const CurveTerm& term : terms.terms) {
                auto run = run_of(s, term.curve, t.angle);
                const PointLookup& lk = lookups[i];
                // The upper neighbour is read only when interpolating, so a point held at the last
                // index does not run past the end. At 420 the index is 0 and the fraction 0.4.
                const double v = lk.interpolated ? run[lk.index] + lk.fraction * (run[lk.index + 1] - run[lk.index])
                                                 : run[lk.index];
                h += term.coefficient * v;
            }
            // The floor keeps the logarithm finite for h at or below zero and makes it flat there,
            // hence a zero derivative. The factor applies after the logarithm and before the
            // target value is subtracted.
            const double o = (t.transform == 1 ? std::log10(std::fmax(h, 1e-12)) : h) * t.norm_factor - t.values[i];
            const double n = i < t.band.size() ? t.band[i] : 0.0;
            if (t.integral) {
                // Offsets, tolerances and bands are averaged before scoring, so offsets of
                // opposite sign cancel within an integral target.
                so += o, sx += t.tol[i], sn += n;
            } else {
                out.push_back(kind_value(t.kind, o, t.tol[i], n) * k);
            }
        }
        if (t.integral) {
            const double m = static_cast<double>(t.wl.size());
            out.push_back(kind_value(t.kind, so / m, std::fmax(sx / m, 1e-300), sn / m) * k);
        }
    }
    return out;
}

}  // namespace

TEST(RefineJacobian, ChainAgreesWithCentralDifferences) {
    const std::vector<double> x{120.0, 260.0};
    // The second entry must match the split in films_of, or the second Jacobian column would
    // disagree with the differences.
    const std::vector<ParamFilms> params{{{0}, {}}, {{1, 2}, {0.25, 0.75}}};
    const std::vector<std::size_t> flat = flat_parameter_films(params);
    ASSERT_EQ(flat, (std::vector<std::size_t>{0, 1, 2}));

    // Deposits: d curve / d film thickness at every grid point, by fine central
    // differences of the synthetic curves.
    const std::size_t n_points = kJacAngles * kNw, n_par = flat.size();
    std::vector<double> dep[4];
    for (auto& d : dep) d.assign(n_points * n_par, 0.0);
    const auto t = films_of(x);
    for (std::size_t k = 0; k < n_par; ++k) {
        auto tp = t, tm = t;
        const double h = 1e-4;
        tp[flat[k]] += h, tm[flat[k]] -= h;
        for (std::size_t a = 0; a < kJacAngles; ++a)
            for (std::size_t w = 0; w < kNw; ++w) {
                auto cp = curves(tp, a, w), cm = curves(tm, a, w);
                // Layout is point by point with n_par columns each: angle 1, wavelength 2, column
                // 1 lands at 7 * 3 + 1 = 22. The derivative is per film; combining films into
                // parameters is left to the assembly.
                for (int c = 0; c < 4; ++c) dep[c][(a * kNw + w) * n_par + k] = (cp[c] - cm[c]) / (2 * h);
            }
    }

    const Sim sim = simulate(x);
    std::vector<RowRecipe> recipes;
    for (const Target& tg : targets()) {
        auto runs = [&](std::uint8_t c) { return run_of(sim, c, tg.angle); };
        ASSERT_TRUE(append_target_recipes(tg.view(), tg.curve, runs, kSim, tg.angle, recipes));
    }
    // Only the length of r0 is used, to check the row count and size the loops.
    const std::vector<double> r0 = residuals(x);
    ASSERT_EQ(recipes.size(), r0.size());

    DepositView dv{dep[0], dep[1], dep[2], dep[3], n_points, n_par};
    RealBuf jac;
    ASSERT_TRUE(assemble_analytic_jacobian(recipes, dv, params, kNw, jac));
    ASSERT_EQ(jac.size(), r0.size() * 2);

    std::size_t nonzero = 0;
    for (std::size_t q = 0; q < 2; ++q) {
        auto xp = x, xm = x;
        // The step is relative, 0.012 and 0.026 here. It must stay small enough not to straddle a
        // kink of the kinds, where a central difference mixes two slopes.
        const double h = 1e-4 * x[q];
        xp[q] += h, xm[q] -= h;
        auto rp = residuals(xp), rm = residuals(xm);
        for (std::size_t i = 0; i < r0.size(); ++i) {
            const double fd = (rp[i] - rm[i]) / (2 * h);
            const double an = jac[i * 2 + q];
            // The tolerance is absolute up to a slope of 1 and relative beyond it.
            EXPECT_NEAR(an, fd, 1e-6 * std::fmax(1.0, std::fabs(fd))) << "row " << i << " param " << q;
            if (an != 0.0) ++nonzero;
        }
    }
    // At least 13 of the 24 entries must be non-zero.
    EXPECT_GT(nonzero, r0.size());  // the comparison is not between zeros
}

TEST(RefineJacobian, PiecesOfTheChain) {
    // An interpolated point splits its derivative between the two neighbours.
    const auto lk = target_point_lookups(kSim, std::vector<double>{412.5, 700.0});
    EXPECT_TRUE(lk[0].interpolated);
    EXPECT_EQ(lk[0].index, 0u);
    EXPECT_EQ(lk[0].fraction, 0.25);
    EXPECT_FALSE(lk[1].interpolated);  // held at the last grid point
    EXPECT_EQ(lk[1].index, 4u);
    RowRecipe row;
    // Absorptance takes Rs and Ts with coefficient -1 each. Scale 2 and shares 0.75 and 0.25 give
    // -1.5 and -0.5, two entries per term.
    push_deposits(row, curve_terms(As), 1, lk[0], 2.0);
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].curve, Rs);
    EXPECT_EQ(row[0].coefficient, -1.5);
    EXPECT_EQ(row[1].wavelength, 1u);
    EXPECT_EQ(row[1].coefficient, -0.5);
    EXPECT_EQ(row[3].curve, Ts);
    // Zero scale or a zero share stores nothing; NaN is stored.
    RowRecipe none;
    push_deposits(none, curve_terms(Rs), 0, lk[0], 0.0);
    // Fraction 0 leaves the upper neighbour no share, so one entry is added instead of two.
    push_deposits(none, curve_terms(Rs), 0, PointLookup{true, 2, 0.0}, 1.0);
    EXPECT_EQ(none.size(), 1u);
    // Dropping a NaN would turn a bad value into a plausible zero derivative.
    push_deposits(none, curve_terms(Rs), 0, PointLookup{false, 2, 0.0}, std::nan(""));
    EXPECT_EQ(none.size(), 2u);
    // Same wavelengths one ulp off the grid are interpolated.
    const auto shifted = target_point_lookups(kSim, std::vector<double>{std::nextafter(450.0, 500.0), 500.0});
    EXPECT_TRUE(shifted[0].interpolated);

    // Kind derivatives (O, X, N).
    struct Case {
        std::uint8_t kind;
        double o, x, n, want;
    } cases[] = {
        {0, 0.3, 0.01, 0, 100.0},  {1, 0.3, 0.01, 0, 0.0},  {1, -0.3, 0.01, 0, 100.0}, {2, -0.3, 0.01, 0, 0.0},
        {3, 0.1, 0.01, 0.1, 0.0},  {3, -0.3, 0.01, 0.1, -100.0},  {4, 0.05, 0.01, 0.1, 10.0},
        {4, 0.3, 0.01, 0.1, 20.0 / (std::sqrt(401.0) * 0.01)},  {4, 0.3, 0.01, 0.0, 100.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(kind_derivative(c.kind, c.o, c.x, c.n), c.want) << int(c.kind);
    // 1e-13 lies below the 1e-12 floor of the logarithm.
    EXPECT_EQ(transform_derivative(1, 1e-13, 2.0), 0.0);  // a log target at 1e-13 has a zero row
    EXPECT_DOUBLE_EQ(transform_derivative(1, 0.5, 2.0), 2.0 / (0.5 * std::log(10.0)));
}

TEST(RefineJacobian, ConsistencyErrors) {
    std::vector<double> d(4 * 2, 1.0);
    DepositView dv{d, d, d, d, 4, 2};
    const std::vector<ParamFilms> one{{{0}, {}}};
    RealBuf jac;
    // The map is checked against the deposit columns even when there are no rows to assemble.
    EXPECT_EQ(assemble_analytic_jacobian({}, dv, one, 2, jac).error(),
              "analytic jacobian: the parameter map covers 1 row(s), but the deposits cover 2 - the flat list and the "
              "map disagree");
    const std::vector<ParamFilms> two{{{0}, {}}, {{1}, {}}};
    std::vector<RowRecipe> back{{{0, 0, 1.0, RBs}}};
    EXPECT_EQ(assemble_analytic_jacobian(back, dv, two, 2, jac).error(),
              "analytic jacobian: no deposits for curve RBs (row 0)");
    // Angle 2 with two wavelengths per angle is point 2 * 2 + 0 = 4, one past the last. The empty
    // row before it shows that empty rows count in the reported number.
    std::vector<RowRecipe> far{{}, {{2, 0, 1.0, Rs}}};
    EXPECT_EQ(assemble_analytic_jacobian(far, dv, two, 2, jac).error(),
              "analytic jacobian: row 1 reads grid point 4, but the deposits cover 4 points");
    // A missing curve run names the target's curve.
    std::vector<RowRecipe> out;
    auto nothing = [](std::uint8_t) { return std::span<const double>(); };
    const std::vector<double> wl{500.0}, v{0.0}, tol{0.01};
    EXPECT_EQ(append_target_recipes(TargetView{wl, v, tol, {}, 1, 1, {}, false, 0, 0}, Ap, nothing, kSim, 0, out).error(),
              "missing curve Ap");
}
