// Thickness refinement: dense kernels, central differences, the driver and the
// two back-ends, on residual problems with known optima.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include <hwy/targets.h>
#include <tbb/global_control.h>

#include "fixtures.hpp"
#include "smatrix/synthesis/linalg.hpp"
#include "smatrix/synthesis/thick_opt.hpp"
#include "smatrix/synthesis/trf.hpp"

using namespace corlith;

namespace {

using test::kInf;
using test::kNaN;

// A residual problem over a plain function; counts its evaluations.
struct FnProblem {
    std::function<Status(std::span<const double>, RealBuf&)> f;
    mutable std::atomic<int> calls{0};
    Status residuals(std::span<const double> x, RealBuf& out) const {
        ++calls;
        return f(x, out);
    }
};

// The same problem with an analytic Jacobian supplied by a second function.
struct AnalyticProblem {
    std::function<Status(std::span<const double>, RealBuf&)> f;
    std::function<Result<std::optional<std::size_t>>(std::span<const double>, RealBuf&)> jac;
    Status residuals(std::span<const double> x, RealBuf& out) const { return f(x, out); }
    Result<std::optional<std::size_t>> analytic_jacobian(std::span<const double> x, RealBuf& j) const {
        return jac(x, j);
    }
};

FnProblem rosenbrock() {
    return FnProblem{[](std::span<const double> x, RealBuf& r) {
        r = {10.0 * (x[1] - x[0] * x[0]), 1.0 - x[0]};
        return ok_status();
    }};
}

// y = a exp(-b t) + c sampled at 40 points, exact data from (2.5, 1.3, 0.5).
FnProblem exp_fit() {
    return FnProblem{[](std::span<const double> x, RealBuf& r) {
        r.resize(40);
        for (std::size_t i = 0; i < 40; ++i) {
            const double t = 0.1 * static_cast<double>(i);
            const double y = 2.5 * std::exp(-1.3 * t) + 0.5;
            r[i] = x[0] * std::exp(-x[1] * t) + x[2] - y;
        }
        return ok_status();
    }};
}

LmConfig config_for(OptimizerBackend b) {
    LmConfig c;
    c.optimizer = b;
    return c;
}

bool same_buf(const RealBuf& a, const RealBuf& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dense kernels
// ---------------------------------------------------------------------------

TEST(RefineLinalg, HouseholderOneByOneAndLeastSquares) {
    RealBuf a{3.0}, b{2.0};
    ASSERT_TRUE(householder_qr(a, b, 1, 1));
    EXPECT_EQ(a[0], -3.0);
    EXPECT_EQ(b[0], -2.0);

    // A 4x2 least-squares fit through QR equals the normal-equation solution.
    const RealBuf j{1, 0.5, 1, 1.5, 1, 2.5, 1, 4.0};
    const RealBuf y{1.0, 2.0, 2.9, 4.2};
    RealBuf qa = j, qb = y;
    ASSERT_TRUE(householder_qr(qa, qb, 4, 2));
    for (std::size_t k = 2; k < 4; ++k) EXPECT_EQ(qa[k * 2], 0.0);
    EXPECT_EQ(qa[2], 0.0);  // below the diagonal of R
    auto x = back_substitute(qa, qb, 2);
    ASSERT_TRUE(x);
    // Closed form of the straight-line fit.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < 4; ++i) {
        const double t = j[2 * i + 1];
        sx += t, sy += y[i], sxx += t * t, sxy += t * y[i];
    }
    const double slope = (4 * sxy - sx * sy) / (4 * sxx - sx * sx);
    const double icpt = (sy - slope * sx) / 4;
    EXPECT_NEAR((*x)[0], icpt, 1e-14);
    EXPECT_NEAR((*x)[1], slope, 1e-14);
}

TEST(RefineLinalg, HouseholderRefusals) {
    RealBuf a{1, 2, 3, 4, 5, 6}, b{1, 2};
    EXPECT_EQ(householder_qr(a, b, 2, 3).error(), "householder_qr: fewer rows than columns");
    struct Case {
        RealBuf a;
    } cases[] = {{{1, 0, 1, 0, 1, 0}}, {{1, kNaN, 1, 1, 1, 1}}, {{1, 2, 1, 2, 1, 2}}};
    for (auto& c : cases) {
        RealBuf bb{1, 1, 1};
        EXPECT_EQ(householder_qr(c.a, bb, 3, 2).error(), "householder_qr: degenerate or non-finite column");
    }
}

TEST(RefineLinalg, TriangularPivots) {
    struct Case {
        double pivot;
        bool ok;
    } cases[] = {{-2.0, true}, {1e-300, true}, {-1e-300, true}, {1e-301, false},
                 {kNaN, false}, {kInf, false}, {0.0, false}};
    for (const auto& c : cases) {
        // The pivot under test sits at (0, 0), the other one is 1.
        const RealBuf r{c.pivot, 2.0, 0.0, 1.0};
        const RealBuf rhs{3.0, 4.0};
        auto x = back_substitute(r, rhs, 2);
        auto y = forward_substitute_transpose(r, rhs, 2);
        EXPECT_EQ(static_cast<bool>(x), c.ok) << c.pivot;
        EXPECT_EQ(static_cast<bool>(y), c.ok) << c.pivot;
        if (c.ok) {
            EXPECT_EQ((*x)[1], 4.0);
            EXPECT_DOUBLE_EQ((*x)[0] * c.pivot, -5.0);
            EXPECT_DOUBLE_EQ((*y)[0] * c.pivot, 3.0);
            EXPECT_DOUBLE_EQ((*y)[1], 4.0 - 6.0 / c.pivot);
        } else {
            EXPECT_EQ(x.error(), "back_substitute: singular triangular factor");
            EXPECT_EQ(y.error(), "forward_substitute_transpose: singular triangular factor");
        }
    }
}

TEST(RefineLinalg, DampedStepAgreesWithNormalEquations) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t m = 9, n = 4;
    RealBuf j(m * n), r(m), d(n);
    for (auto& e : j) e = u(rng);
    for (auto& e : r) e = u(rng);
    for (auto& e : d) e = 0.5 + std::fabs(u(rng));
    RealBuf g(n);
    mat_t_vec(j, r, m, n, g);
    RealBuf qa = j, qb = r;
    ASSERT_TRUE(householder_qr(qa, qb, m, n));
    for (double lambda : {0.0, 1e-3, 10.0}) {
        auto a = damped_step_qr(std::span<const double>(qa.data(), n * n), std::span<const double>(qb.data(), n), d,
                                lambda, n);
        auto b = solve_normal_equations(j, g, d, lambda, m, n);
        ASSERT_TRUE(a && b);
        // Both solve (J^T J + lambda D^2) x = -J^T r; check the residual of that system.
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR((*a)[k], (*b)[k], 1e-12 * (1 + std::fabs((*b)[k])));
        RealBuf jx(m), jtjx(n);
        mat_vec(j, *a, m, n, jx);
        mat_t_vec(j, jx, m, n, jtjx);
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_NEAR(jtjx[k] + lambda * d[k] * d[k] * (*a)[k], -g[k], 1e-12);
    }
}

namespace {

// Householder QR as the textbook writes it, a column at a time: each sum a dot
// product over the rows below the diagonal in order with the diagonal row's
// term added last, each update one product and one subtraction. Both
// factorisation paths, and the lanes on every instruction set, must give its
// bits.
bool column_householder(RealBuf& a, RealBuf& b, std::size_t m, std::size_t n) {
    RealBuf v(m);
    for (std::size_t i = 0; i < n; ++i) {
        double sq = 0.0;
        for (std::size_t k = i + 1; k < m; ++k) sq += a[k * n + i] * a[k * n + i];
        const double x = a[i * n + i];
        const double s = x * x + sq;
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        for (std::size_t k = i; k < m; ++k) v[k] = a[k * n + i];
        const double alpha = x >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        v[i] -= alpha;
        const double w = v[i] * v[i] + sq;
        a[i * n + i] = alpha;
        for (std::size_t k = i + 1; k < m; ++k) a[k * n + i] = 0.0;
        if (w <= 0.0) continue;
        auto below_then_diagonal = [&](auto at) {
            double dot = 0.0;
            for (std::size_t k = i + 1; k < m; ++k) dot += v[k] * at(k);
            return dot + v[i] * at(i);
        };
        for (std::size_t j = i + 1; j < n; ++j) {
            const double t = 2.0 * below_then_diagonal([&](std::size_t k) { return a[k * n + j]; }) / w;
            for (std::size_t k = i; k < m; ++k) a[k * n + j] -= t * v[k];
        }
        const double t = 2.0 * below_then_diagonal([&](std::size_t k) { return b[k]; }) / w;
        for (std::size_t k = i; k < m; ++k) b[k] -= t * v[k];
    }
    return true;
}

}  // namespace

TEST(RefineLinalg, HouseholderLanesGiveTheColumnWiseBits) {
    // Widths around the vector sizes (a partial last vector, whole vectors,
    // more than one block of columns), narrow ones without lanes, and a
    // Jacobian-like one; columns of very different scales, and in the wider
    // ones a column that nearly repeats the one before, so that little is left
    // of it below the diagonal.
    struct Shape {
        std::size_t m, n;
    } shapes[] = {{5, 1}, {9, 3}, {12, 4}, {17, 7}, {17, 8}, {20, 9}, {40, 17}, {70, 33}, {90, 41}, {830, 30}};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        for (const auto& sh : shapes) {
            SCOPED_TRACE(testing::Message() << sh.m << "x" << sh.n);
            const std::size_t m = sh.m, n = sh.n;
            RealBuf a(m * n), b(m);
            for (std::size_t k = 0; k < m; ++k)
                for (std::size_t j = 0; j < n; ++j) a[k * n + j] = u(rng) * std::pow(10.0, double(j % 5) - 2.0);
            for (auto& e : b) e = u(rng);
            if (n >= 8)
                for (std::size_t k = 0; k < m; ++k) a[k * n + 3] = a[k * n + 2] * (1.0 + 1e-9 * u(rng));
            RealBuf ra = a, rb = b, la = a, lb = b;
            ASSERT_TRUE(column_householder(ra, rb, m, n));
            QrWork work;
            // Twice through the same work buffers: a reused buffer changes nothing.
            for (int rep = 0; rep < 2; ++rep) {
                la = a, lb = b;
                ASSERT_TRUE(householder_qr(la, lb, m, n, work));
                EXPECT_TRUE(same_buf(la, ra));
                EXPECT_TRUE(same_buf(lb, rb));
            }
            // And the factor is one: |R x| = |A x| for a probe x, |Q^T b| = |b|.
            RealBuf x(n), ax(m), rx(n, 0.0);
            for (auto& e : x) e = u(rng);
            mat_vec(a, x, m, n, ax);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i; j < n; ++j) rx[i] += la[i * n + j] * x[j];
            double nax = 0, nrx = 0, nb = 0, nqb = 0;
            for (double e : ax) nax += e * e;
            for (double e : rx) nrx += e * e;
            for (double e : b) nb += e * e;
            for (double e : lb) nqb += e * e;
            EXPECT_NEAR(nrx / nax, 1.0, 1e-12);
            EXPECT_NEAR(nqb / nb, 1.0, 1e-12);
        }
        // A degenerate column is refused on every path.
        RealBuf a{1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0}, b(4, 1.0);
        EXPECT_EQ(householder_qr(a, b, 4, 5).error(), "householder_qr: fewer rows than columns");
        RealBuf z(5 * 4, 1.0), bz(5, 1.0);
        for (std::size_t k = 0; k < 5; ++k) z[k * 4 + 2] = kNaN;
        EXPECT_EQ(householder_qr(z, bz, 5, 4).error(), "householder_qr: degenerate or non-finite column");
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(RefineLinalg, ColumnPassesInLanes) {
    // J diag(d) into two outputs with the squared column sums, and J^T v, both
    // summed over the rows in row order, on every instruction set, against the
    // plain loops; widths below, at and between vector sizes and past one
    // block of columns.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        for (std::size_t n : {1, 3, 8, 13, 30, 41}) {
            const std::size_t m = 37;
            RealBuf j(m * n), d(n), vec(m), want(m * n), want_sq(n, 0.0), want_jtv(n, 0.0);
            for (auto& e : j) e = u(rng);
            for (auto& e : d) e = u(rng);
            for (auto& e : vec) e = u(rng);
            for (std::size_t k = 0; k < m; ++k)
                for (std::size_t c = 0; c < n; ++c) {
                    want[k * n + c] = j[k * n + c] * d[c];
                    want_sq[c] += want[k * n + c] * want[k * n + c];
                    want_jtv[c] += vec[k] * j[k * n + c];
                }
            RealBuf jtv(n, kNaN);
            mat_t_vec(j, vec, m, n, jtv);
            EXPECT_TRUE(same_buf(jtv, want_jtv)) << n;
            RealBuf out1(m * n, kNaN), out2((m + n) * n, kNaN), sq(n, kNaN);
            scale_columns(j, d, m, n, out1, out2, sq);
            EXPECT_TRUE(same_buf(out1, want)) << n;
            EXPECT_TRUE(same_buf(RealBuf(out2.begin(), out2.begin() + long(m * n)), want)) << n;
            EXPECT_TRUE(std::isnan(out2[m * n])) << "rows past m are left alone";
            EXPECT_TRUE(same_buf(sq, want_sq)) << n;
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(RefineLinalg, StackedSolveEqualsTheWholeFactorisation) {
    // [R; diag(e)] solved visiting only the rows that can be nonzero gives the
    // bits of householder_qr and back_substitute on the whole 2n x n matrix; a
    // zero diagonal (no damping), a zero entry of e, and a non-finite e (which
    // takes the whole factorisation) included.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t n : {1, 2, 5, 12, 30}) {
        const std::size_t m = 3 * n + 4;
        RealBuf j(m * n), r(m);
        for (auto& e : j) e = u(rng);
        for (auto& e : r) e = u(rng);
        ASSERT_TRUE(householder_qr(j, r, m, n));
        RealBuf rhs(n);
        for (std::size_t i = 0; i < n; ++i) rhs[i] = -r[i];
        RealBuf e_scaled(n), e_zero_entry(n), e_nan(n, 0.5);
        for (std::size_t i = 0; i < n; ++i) {
            e_scaled[i] = 0.1 + std::fabs(u(rng));
            e_zero_entry[i] = i == n / 2 ? 0.0 : 1e-3;
        }
        e_nan[0] = kNaN;
        StackedWork work;
        for (const RealBuf& e : {RealBuf(n, 0.0), e_scaled, e_zero_entry, e_nan}) {
            RealBuf s(2 * n * n, 0.0), sb(2 * n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = i; c < n; ++c) s[i * n + c] = j[i * n + c];
                s[(n + i) * n + i] = e[i];
                sb[i] = rhs[i];
            }
            const Status whole_qr = householder_qr(s, sb, 2 * n, n);
            const Status st = solve_stacked_triangular(std::span<const double>(j.data(), n * n), rhs, e, n, work);
            ASSERT_EQ(static_cast<bool>(st), static_cast<bool>(whole_qr)) << n;
            if (!whole_qr) {
                EXPECT_EQ(st.error(), whole_qr.error());
                continue;
            }
            auto x = back_substitute(s, sb, n);
            ASSERT_TRUE(x);
            EXPECT_TRUE(same_buf(work.x, *x)) << n;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = i; c < n; ++c) EXPECT_EQ(work.s[i * n + c], s[i * n + c]);
        }
    }
}

TEST(RefineLinalg, NormalEquationsPaths) {
    // One column: x = -g / (sum j^2 + lambda d^2) through the Cholesky path.
    const RealBuf j1{1.0, 2.0, 2.0};
    auto x1 = solve_normal_equations(j1, RealBuf{3.0}, RealBuf{2.0}, 0.25, 3, 1);
    ASSERT_TRUE(x1);
    EXPECT_DOUBLE_EQ((*x1)[0], -3.0 / 10.0);

    // A zero column still factorises once damped.
    const RealBuf jz{1.0, 0.0, 2.0, 0.0};
    EXPECT_TRUE(solve_normal_equations(jz, RealBuf{1.0, 0.0}, RealBuf{1.0, 1.0}, 1e-3, 2, 2));

    // Rank-deficient and undamped: Cholesky fails and elimination finds no pivot.
    const RealBuf jr{1.0, 1.0};
    EXPECT_EQ(solve_normal_equations(jr, RealBuf{1.0, 1.0}, RealBuf{1.0, 1.0}, 0.0, 1, 2).error(),
              "singular normal-equation system");

    // Cholesky refuses a pivot of 1e-310, the pivoting elimination solves it:
    // A = [[1e-310, 1e-155], [1e-155, 2]], -g = [-1e-155, 0] -> x = [-2e155, 1].
    const RealBuf jt{1e-155, 1.0, 0.0, 1.0};
    auto xt = solve_normal_equations(jt, RealBuf{1e-155, 0.0}, RealBuf{0.0, 0.0}, 0.0, 2, 2);
    ASSERT_TRUE(xt);
    EXPECT_NEAR((*xt)[0] / -2e155, 1.0, 1e-12);
    EXPECT_NEAR((*xt)[1], 1.0, 1e-12);
}

TEST(RefineLinalg, ScaledRowGramIsTheEntryByEntrySum) {
    // K = J diag(d)^-2 J^T with fewer rows than columns: every entry must carry
    // the bits of its own dot product, (J(a, c) / d_c^2) J(b, c) summed over c
    // in order for a <= b, and K must be symmetric; a second call reuses the
    // buffer.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    RealBuf k;
    for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{7, 13}, {3, 40}}) {
        RealBuf j(m * n), d(n);
        for (double& x : j) x = u(rng) * std::exp(8.0 * u(rng));
        for (double& x : d) x = 0.1 + std::fabs(u(rng));
        scaled_row_gram(j, d, m, n, k);
        ASSERT_EQ(k.size(), m * m);
        for (std::size_t a = 0; a < m; ++a)
            for (std::size_t b = a; b < m; ++b) {
                double want = 0.0;
                for (std::size_t c = 0; c < n; ++c) want += j[a * n + c] * (1.0 / (d[c] * d[c])) * j[b * n + c];
                const double got = k[a * m + b], mirror = k[b * m + a];
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << a << " " << b;
                EXPECT_EQ(std::memcmp(&got, &mirror, sizeof got), 0) << a << " " << b;
            }
    }
}

// ---------------------------------------------------------------------------
// Central differences
// ---------------------------------------------------------------------------

TEST(RefineFd, StepsColumnsAndCount) {
    std::mutex lock;
    std::vector<std::pair<double, double>> probes;
    FnProblem p{[&](std::span<const double> x, RealBuf& r) {
        {
            std::lock_guard<std::mutex> g(lock);
            probes.emplace_back(x[0], x[1]);
        }
        r = {x[0] * x[0], x[0] * x[1], std::sin(x[1])};
        return ok_status();
    }};
    const RealBuf x{0.0, 500.0};
    RealBuf jac;
    auto n = fd_jacobian(p, x, jac);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    ASSERT_EQ(jac.size(), 6u);
    const double c = 6.0554544523933395e-06;
    // Column 0 first, on the caller: +c then -c around 0.
    EXPECT_EQ(probes[0].first, c);
    EXPECT_EQ(probes[1].first, -c);
    bool saw_upper = false;
    for (auto& pr : probes)
        if (pr.second == 500.0 + 500.0 * c) saw_upper = true;
    EXPECT_TRUE(saw_upper);
    const double expect[] = {0.0, 0.0, 500.0, 0.0, 0.0, std::cos(500.0)};
    // Central differences are exact for the quadratics; sin has an h^2/6 error.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(jac[i], expect[i], i == 5 ? 2e-6 : 1e-7) << i;

    // n = 1: the serial column alone.
    RealBuf j1;
    FnProblem q{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] * x[0], 3.0 * x[0]};
        return ok_status();
    }};
    auto n1 = fd_jacobian(q, RealBuf{2.0}, j1);
    ASSERT_TRUE(n1);
    EXPECT_EQ(*n1, 2u);
    ASSERT_EQ(j1.size(), 2u);
    EXPECT_NEAR(j1[0], 4.0, 1e-8);
    EXPECT_NEAR(j1[1], 3.0, 1e-8);
}

TEST(RefineFd, Failures) {
    // Forward probe of column 0 one entry longer.
    FnProblem longer{[](std::span<const double> x, RealBuf& r) {
        r.assign(x[0] > 1.0 ? 3 : 2, 1.0);
        return ok_status();
    }};
    RealBuf jac;
    EXPECT_EQ(fd_jacobian(longer, RealBuf{1.0, 1.0}, jac).error(), "levenberg_marquardt: inconsistent residual length");
    // A later column whose probes are fine but shorter than column 0's.
    FnProblem later{[](std::span<const double> x, RealBuf& r) {
        r.assign(x[2] != 1.0 ? 2 : 3, 1.0);
        return ok_status();
    }};
    EXPECT_EQ(fd_jacobian(later, RealBuf{1.0, 1.0, 1.0}, jac).error(),
              "levenberg_marquardt: inconsistent residual length");
    // A column that fails to evaluate passes its error through.
    FnProblem failing{[](std::span<const double> x, RealBuf& r) {
        if (x[3] != 1.0) return Status(Err{"missing curve Rs"});
        r.assign(2, 0.0);
        return ok_status();
    }};
    EXPECT_EQ(fd_jacobian(failing, RealBuf{1.0, 1.0, 1.0, 1.0, 1.0}, jac).error(), "missing curve Rs");
}

// Results do not depend on the number of pool threads: the Jacobian and a
// whole refinement with either back-end, bit for bit.
TEST(RefineFd, SameBitsOnOneAndAllThreads) {
    auto p = exp_fit();
    const RealBuf x0{1.0, 0.5, 0.0}, lb{0.0, 0.0, -1.0}, ub{10.0, 10.0, 1.0};
    auto run_all = [&] {
        RealBuf jac;
        EXPECT_TRUE(fd_jacobian(p, x0, jac));
        auto a = bounded_least_squares_fd(p, x0, lb, ub, config_for(OptimizerBackend::Builtin));
        auto b = bounded_least_squares_fd(p, x0, lb, ub, config_for(OptimizerBackend::Trf));
        EXPECT_TRUE(a && b);
        return std::vector<RealBuf>{jac, a->x, b->x, RealBuf{a->report.cost, b->report.cost}};
    };
    std::vector<RealBuf> one;
    {
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
        one = run_all();
    }
    auto all = run_all();
    for (std::size_t k = 0; k < one.size(); ++k) EXPECT_TRUE(same_buf(one[k], all[k])) << k;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

TEST(RefineDriver, Refusals) {
    auto p = rosenbrock();
    struct Case {
        OptimizerBackend b;
        RealBuf x0, lb, ub;
        const char* error;
    } cases[] = {
        {OptimizerBackend::Builtin, {1, 1}, {0}, {2, 2}, "levenberg_marquardt: bound length mismatch"},
        {OptimizerBackend::Trf, {1, 1}, {0, 0}, {2}, "trust_region_reflective: bound length mismatch"},
        {OptimizerBackend::Builtin, {1, 3}, {0, 5}, {2, 1}, "levenberg_marquardt: lb[1] > ub[1]"},
        {OptimizerBackend::Trf, {3, 1}, {5, 0}, {1, 2}, "trust_region_reflective: lb[0] > ub[0]"},
        {OptimizerBackend::Builtin, {kNaN, 1}, {0, 0}, {2, 2}, "levenberg_marquardt: x0[0]=NaN outside [0, 2]"},
        {OptimizerBackend::Trf, {kNaN, 1}, {0.5, -kInf}, {2, kInf}, "trust_region_reflective: x0[0]=NaN outside [0.5, 2]"},
        {OptimizerBackend::Trf, {1, 1}, {0, 0}, {2, kInf},
         "trust_region_reflective: bound 1 is not finite ([0, inf]) \u2014 the Coleman-Li scaling is a distance to "
         "the bound, so an infinite one has nothing to measure"},
        {OptimizerBackend::MinpackLm, {kNaN}, {0}, {1},
         "optimizer backend \"minpack_lm\" is not compiled in: this source tree has no implementation of it, so "
         "no build option provides it; the back-ends this build runs are builtin, trf (available_optimizers() "
         "lists them)"},
        {OptimizerBackend::ArgminTrustRegion, {1, 1}, {0, 0}, {2, 2},
         "optimizer backend \"argmin_trust_region\" is not compiled in: this source tree has no implementation of "
         "it, so no build option provides it; the back-ends this build runs are builtin, trf "
         "(available_optimizers() lists them)"},
    };
    for (const auto& c : cases) {
        auto out = bounded_least_squares_fd(p, c.x0, c.lb, c.ub, config_for(c.b));
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error(), c.error);
    }
    EXPECT_EQ(p.calls.load(), 0);  // nothing is evaluated before the checks pass

    // The builtin back-end accepts infinite bounds.
    auto free_run = bounded_least_squares_fd(p, RealBuf{-1.2, 1.0}, RealBuf{-kInf, -kInf}, RealBuf{kInf, kInf},
                                             config_for(OptimizerBackend::Builtin));
    ASSERT_TRUE(free_run);
    EXPECT_NEAR(free_run->x[0], 1.0, 1e-9);
    EXPECT_NEAR(free_run->x[1], 1.0, 1e-9);
    EXPECT_EQ(free_run->report.backend, OptimizerBackend::Builtin);
}

// A start outside its bounds (a fresh seed thinner than the clamp) starts from
// the value clamped into them instead of refusing the run.
TEST(RefineDriver, StartOutsideBoundsIsClamped) {
    std::vector<double> first;
    std::mutex lock;
    FnProblem p{[&](std::span<const double> x, RealBuf& r) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (first.empty()) first.assign(x.begin(), x.end());
        }
        r = {x[0] - 1.0, x[1] - 20.0};
        return ok_status();
    }};
    const RealBuf x0{0.5, 40.0}, lb{2.0, 0.0}, ub{1000.0, 30.0};
    auto lm = bounded_least_squares_fd(p, x0, lb, ub, config_for(OptimizerBackend::Builtin));
    ASSERT_TRUE(lm) << lm.error();
    EXPECT_EQ(first, (std::vector<double>{2.0, 30.0}));
    EXPECT_EQ(lm->x[0], 2.0);  // pressed onto the lower bound
    EXPECT_NEAR(lm->x[1], 20.0, 1e-9);

    first.clear();
    auto trf = bounded_least_squares_fd(p, x0, lb, ub, config_for(OptimizerBackend::Trf));
    ASSERT_TRUE(trf) << trf.error();
    // The trust-region start is moved 1e-10 * |bound| inside.
    EXPECT_EQ(first[0], 2.0 + 2e-10);
    EXPECT_EQ(first[1], 30.0 - 30e-10);
    EXPECT_GT(trf->x[0], 2.0);
    EXPECT_LT(trf->x[0], 2.0 + 1e-9);
    EXPECT_NEAR(trf->x[1], 20.0, 1e-9);
}

TEST(RefineDriver, AnalyticJacobianCountsAndShapes) {
    auto f = [](std::span<const double> x, RealBuf& r) {
        r = {10.0 * (x[1] - x[0] * x[0]), 1.0 - x[0]};
        return ok_status();
    };
    auto exact = [](std::span<const double> x, RealBuf& j) -> Result<std::optional<std::size_t>> {
        j = {-20.0 * x[0], 10.0, -1.0, 0.0};
        return std::optional<std::size_t>(2);
    };
    const RealBuf x0{-1.2, 1.0}, lb{-5, -5}, ub{5, 5};
    for (OptimizerBackend b : {OptimizerBackend::Builtin, OptimizerBackend::Trf}) {
        AnalyticProblem p{f, exact};
        auto out = bounded_least_squares_analytic(p, x0, lb, ub, config_for(b));
        ASSERT_TRUE(out) << out.error();
        EXPECT_NEAR(out->x[0], 1.0, 1e-9);
        const LmReport& rep = out->report;
        EXPECT_GT(rep.analytic_jacobians, 0u);
        // No Jacobian costs an evaluation: one at the start plus one per trial.
        auto fd = bounded_least_squares_fd(p, x0, lb, ub, config_for(b));
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd->report.analytic_jacobians, 0u);
        EXPECT_LT(rep.evals, fd->report.evals);

        // Not available: differenced, counted as 0 analytic and 2n evaluations each.
        AnalyticProblem na{f, [](std::span<const double>, RealBuf&) -> Result<std::optional<std::size_t>> {
                               return std::optional<std::size_t>();
                           }};
        auto fb = bounded_least_squares_analytic(na, x0, lb, ub, config_for(b));
        ASSERT_TRUE(fb);
        EXPECT_EQ(fb->report.analytic_jacobians, 0u);
        EXPECT_EQ(fb->report.evals, fd->report.evals);
        EXPECT_TRUE(same_buf(fb->x, fd->x));

        // Errors pass through.
        AnalyticProblem err{f, [](std::span<const double>, RealBuf&) -> Result<std::optional<std::size_t>> {
                                return Err{"simulate_with_deposits: no parameter films"};
                            }};
        EXPECT_EQ(bounded_least_squares_analytic(err, x0, lb, ub, config_for(b)).error(),
                  "simulate_with_deposits: no parameter films");
    }
    // Wrong shapes.
    AnalyticProblem rows3{f, [](std::span<const double>, RealBuf& j) -> Result<std::optional<std::size_t>> {
                              j.assign(6, 0.0);
                              return std::optional<std::size_t>(3);
                          }};
    EXPECT_EQ(bounded_least_squares_analytic(rows3, x0, lb, ub, config_for(OptimizerBackend::Builtin)).error(),
              "levenberg_marquardt: analytic jacobian is 3x2 where the residual vector is 2 long");
    EXPECT_EQ(bounded_least_squares_analytic(rows3, x0, lb, ub, config_for(OptimizerBackend::Trf)).error(),
              "trust_region_reflective: analytic jacobian is 3 rows where the residual vector is 2 long");
    AnalyticProblem short_buf{f, [](std::span<const double>, RealBuf& j) -> Result<std::optional<std::size_t>> {
                                  j.assign(3, 0.0);
                                  return std::optional<std::size_t>(2);
                              }};
    EXPECT_EQ(bounded_least_squares_analytic(short_buf, x0, lb, ub, config_for(OptimizerBackend::Builtin)).error(),
              "levenberg_marquardt: analytic jacobian is 2x1 where the residual vector is 2 long");
}

TEST(RefineDriver, SettingsAndNames) {
    auto ok = make_lm_config(200, 100000, 1e-12, 1e-12, 1e-10, 1e-3, 5.0, 3.0, "gain_ratio", true, "analytic",
                             "builtin");
    ASSERT_TRUE(ok);
    EXPECT_EQ(lm_config_repr(*ok),
              "LmConfig(max_iterations=200, ftol=1.0e-12, damping=GainRatio, jacobian=Analytic, "
              "optimizer=\"builtin\")");
    auto trf = make_lm_config(200, 100000, 2.5e-7, 1e-12, 1e-10, 1e-3, 5.0, 3.0, "fixed", true, "fd", "trf");
    ASSERT_TRUE(trf);
    EXPECT_EQ(lm_config_repr(*trf),
              "LmConfig(max_iterations=200, ftol=2.5e-7, damping=Fixed, jacobian=Fd, optimizer=\"trf\")");
    EXPECT_EQ(parse_optimizer_backend("TRF").error(),
              "unknown optimizer backend \"TRF\" (expected one of: builtin, minpack_lm, trf, argmin_gauss_newton, "
              "argmin_trust_region)");
    EXPECT_EQ(make_lm_config(1, 1, 0.0, kNaN, 1, 1, 1, 1, "x", true, "x", "x").error(), "ftol must be finite and > 0");
    EXPECT_EQ(make_lm_config(1, 1, 1, 1, 1, 1, 1, kInf, "x", true, "x", "x").error(),
              "lambda_down must be finite and > 0");
    EXPECT_EQ(make_lm_config(1, 0, 1, 1, 1, 1, 1, 1, "x", true, "x", "x").error(),
              "max_iterations/max_evals must be > 0");
    EXPECT_EQ(make_lm_config(1, 1, 1, 1, 1, 1, 1, 1, "Fixed", true, "x", "x").error(),
              "damping must be 'gain_ratio' or 'fixed', got \"Fixed\"");
    EXPECT_EQ(make_lm_config(1, 1, 1, 1, 1, 1, 1, 1, "fixed", true, "a\"b\\", "x").error(),
              "jacobian must be 'analytic' or 'fd', got \"a\\\"b\\\\\"");
    EXPECT_EQ(make_lm_config(1, 1, 1, 1, 1, 1, 1, 1, "fixed", true, "fd", "minpack_lm").error(),
              "optimizer \"minpack_lm\" is not available in this build: this source tree has no implementation of "
              "it, so no build option provides it; the back-ends this build runs are builtin, trf "
              "(available_optimizers() lists them)");
}

// ---------------------------------------------------------------------------
// Builtin Levenberg-Marquardt
// ---------------------------------------------------------------------------

TEST(RefineLm, ReachesKnownOptima) {
    {
        auto p = rosenbrock();
        auto out = bounded_least_squares_fd(p, RealBuf{-1.2, 1.0}, RealBuf{-10, -10}, RealBuf{10, 10},
                                            config_for(OptimizerBackend::Builtin));
        ASSERT_TRUE(out);
        EXPECT_NEAR(out->x[0], 1.0, 1e-9);
        EXPECT_NEAR(out->x[1], 1.0, 1e-9);
        EXPECT_LT(out->report.cost, 1e-20);
        EXPECT_EQ(p.calls.load(), static_cast<int>(out->report.evals));
    }
    {
        auto p = exp_fit();
        auto out = bounded_least_squares_fd(p, RealBuf{1.0, 0.5, 0.0}, RealBuf{0, 0, -1}, RealBuf{10, 10, 1},
                                            config_for(OptimizerBackend::Builtin));
        ASSERT_TRUE(out);
        EXPECT_NEAR(out->x[0], 2.5, 1e-8);
        EXPECT_NEAR(out->x[1], 1.3, 1e-8);
        EXPECT_NEAR(out->x[2], 0.5, 1e-8);
        EXPECT_EQ(p.calls.load(), static_cast<int>(out->report.evals));
    }
}

TEST(RefineLm, BoundsVetoAndLanding) {
    // The optimum 5 lies past the upper bound 3: the step lands exactly on it.
    FnProblem up{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] - 5.0};
        return ok_status();
    }};
    auto a = bounded_least_squares_fd(up, RealBuf{1.0}, RealBuf{0.0}, RealBuf{3.0}, config_for(OptimizerBackend::Builtin));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->x[0], 3.0);

    // Every component pinned: the zero step repeats with lambda x5 until it
    // passes 1e18 on the 32nd trial; nothing is evaluated after the Jacobian.
    FnProblem down{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] + 1.0, x[1] + 2.0};
        return ok_status();
    }};
    auto b = bounded_least_squares_fd(down, RealBuf{0.0, 0.0}, RealBuf{0.0, 0.0}, RealBuf{10.0, 10.0},
                                      config_for(OptimizerBackend::Builtin));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->report.termination, Termination::Stalled);
    EXPECT_EQ(b->report.evals, 5u);  // 1 + 2n
    EXPECT_EQ(b->report.iterations, 0u);
    EXPECT_EQ(b->x[0], 0.0);
    EXPECT_EQ(b->report.cost, 5.0);
    EXPECT_TRUE(std::isnan(b->report.gain_ratio));
}

TEST(RefineLm, ReportCountsAndStops) {
    // A perfect fit stops with Gradient before any trial.
    FnProblem perfect{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] - 2.0, x[1] - 3.0, x[0] - x[1] + 1.0};
        return ok_status();
    }};
    for (OptimizerBackend b : {OptimizerBackend::Builtin, OptimizerBackend::Trf}) {
        auto out = bounded_least_squares_fd(perfect, RealBuf{2.0, 3.0}, RealBuf{0, 0}, RealBuf{10, 10}, config_for(b));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->report.termination, Termination::Gradient);
        EXPECT_EQ(out->report.iterations, 0u);
        EXPECT_EQ(out->report.evals, 5u);
        EXPECT_EQ(out->report.cost, 0.0);
        EXPECT_TRUE(std::isnan(out->report.gain_ratio));
    }

    // The iteration budget ends the run with MaxIterations after max_iterations.
    auto p = rosenbrock();
    LmConfig c = config_for(OptimizerBackend::Builtin);
    c.max_iterations = 3;
    auto it = bounded_least_squares_fd(p, RealBuf{-1.2, 1.0}, RealBuf{-10, -10}, RealBuf{10, 10}, c);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->report.termination, Termination::MaxIterations);
    EXPECT_EQ(it->report.iterations, 3u);

    // The evaluation budget: reached by an accepted step -> MaxIterations;
    // reached inside the trial loop -> Stalled.
    FnProblem line{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] - 2.0};
        return ok_status();
    }};
    c = config_for(OptimizerBackend::Builtin);
    c.max_evals = 4;  // 1 + 2 (Jacobian) + 1 accepted trial
    auto ev = bounded_least_squares_fd(line, RealBuf{0.0}, RealBuf{-10}, RealBuf{10}, c);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->report.evals, 4u);
    EXPECT_EQ(ev->report.termination, Termination::MaxIterations);
    EXPECT_EQ(ev->report.iterations, 0u);
    EXPECT_NEAR(ev->x[0], 2.0 / (1.0 + 1e-3), 1e-9);  // the damped Gauss-Newton step
    c.max_evals = 3;  // spent by the Jacobian: the trial loop cannot start
    auto st = bounded_least_squares_fd(line, RealBuf{0.0}, RealBuf{-10}, RealBuf{10}, c);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->report.termination, Termination::Stalled);
    EXPECT_EQ(st->report.evals, 3u);
    EXPECT_EQ(st->x[0], 0.0);
    EXPECT_EQ(st->report.cost, 4.0);
}

TEST(RefineLm, FixedDampingAndDeadParameter) {
    // A parameter with no effect gives a zero Jacobian column: the QR fails and
    // the damped normal equations carry the iteration.
    FnProblem dead{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] - 1.5, 2.0 * (x[0] - 1.5), 0.25};
        return ok_status();
    }};
    for (Damping dmp : {Damping::GainRatio, Damping::Fixed}) {
        LmConfig c = config_for(OptimizerBackend::Builtin);
        c.damping = dmp;
        auto out = bounded_least_squares_fd(dead, RealBuf{4.0, 7.0}, RealBuf{0, 0}, RealBuf{10, 10}, c);
        ASSERT_TRUE(out) << out.error();
        EXPECT_NEAR(out->x[0], 1.5, 1e-9);
        EXPECT_EQ(out->x[1], 7.0);
        EXPECT_NEAR(out->report.cost, 0.0625, 1e-15);
    }
    // Trial evaluation errors only raise the damping.
    FnProblem picky{[](std::span<const double> x, RealBuf& r) {
        if (x[0] > 3.0) return Status(Err{"missing curve Rs"});
        r = {x[0] - 2.0};
        return ok_status();
    }};
    auto ok = bounded_least_squares_fd(picky, RealBuf{0.0}, RealBuf{-10}, RealBuf{10},
                                       config_for(OptimizerBackend::Builtin));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_NEAR(ok->x[0], 2.0, 1e-9);
    // An error at the start point ends the run.
    EXPECT_EQ(bounded_least_squares_fd(picky, RealBuf{5.0}, RealBuf{-10}, RealBuf{10},
                                       config_for(OptimizerBackend::Builtin))
                  .error(),
              "missing curve Rs");
}

// ---------------------------------------------------------------------------
// Trust-region reflective
// ---------------------------------------------------------------------------

TEST(RefineTrf, ShiftStrictlyInside) {
    struct Case {
        double x, lb, ub, rstep, want;
    } cases[] = {
        {0.0, 0.0, 10.0, 1e-10, 1e-10},
        {500.0, -kInf, 500.0, 1e-10, 500.0 - 500.0 * 1e-10},
        {1.0, 1.0, 1.0 + 1e-12, 1e-10, (1.0 + 1.0 + 1e-12) * 0.5},  // narrower than the shift
        {2.0, 2.0, 3.0, 0.0, std::nextafter(2.0, 3.0)},
        {3.5, 2.0, 3.0, 0.0, std::nextafter(3.0, 2.0)},
        {2.5, 2.0, 3.0, 0.0, 2.5},
        {2.5, 2.0, 3.0, 1e-10, 2.5},
    };
    for (const auto& c : cases) {
        RealBuf out = shift_strictly_inside(RealBuf{c.x}, RealBuf{c.lb}, RealBuf{c.ub}, c.rstep);
        EXPECT_EQ(out[0], c.want) << c.x << " in [" << c.lb << ", " << c.ub << "]";
    }
}

TEST(RefineTrf, ScalingAndBoundDistance) {
    RealBuf v, dv;
    coleman_li_scaling(RealBuf{100.0, 100.0, 100.0}, RealBuf{-1.0, 0.0, 2.0}, RealBuf{0, 0, 40}, RealBuf{1000, 1000, 1e9},
                       v, dv);
    EXPECT_EQ(v, (RealBuf{900.0, 1.0, 60.0}));
    EXPECT_EQ(dv, (RealBuf{-1.0, 0.0, 1.0}));
    auto bd = distance_to_bounds(RealBuf{1.0, 1.0, 1.0}, RealBuf{1.0, -2.0, 0.0}, RealBuf{0, 0, 0}, RealBuf{3, 3, 3});
    EXPECT_EQ(bd.t, 0.5);
    EXPECT_EQ(bd.hit, (std::vector<bool>{false, true, false}));
}

TEST(RefineTrf, ReachesKnownOptimaStrictlyInside) {
    {
        auto p = exp_fit();
        auto out = bounded_least_squares_fd(p, RealBuf{1.0, 0.5, 0.0}, RealBuf{0, 0, -1}, RealBuf{10, 10, 1},
                                            config_for(OptimizerBackend::Trf));
        ASSERT_TRUE(out);
        EXPECT_NEAR(out->x[0], 2.5, 1e-8);
        EXPECT_NEAR(out->x[1], 1.3, 1e-8);
        EXPECT_NEAR(out->x[2], 0.5, 1e-8);
        EXPECT_EQ(out->report.backend, OptimizerBackend::Trf);
        EXPECT_EQ(p.calls.load(), static_cast<int>(out->report.evals));
    }
    // A bound-seeking parameter ends strictly inside, within a few ulps-scale
    // steps of the bound; the free one reaches its optimum.
    FnProblem up{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] - 5.0, x[1] - 1.0};
        return ok_status();
    }};
    auto out = bounded_least_squares_fd(up, RealBuf{1.0, 0.0}, RealBuf{0, -3}, RealBuf{3, 3},
                                        config_for(OptimizerBackend::Trf));
    ASSERT_TRUE(out);
    EXPECT_LT(out->x[0], 3.0);
    EXPECT_GT(out->x[0], 3.0 - 1e-6);
    EXPECT_NEAR(out->x[1], 1.0, 1e-9);
    // A dead parameter: its augmented row carries 1.0 and the run goes on.
    FnProblem dead{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] - 1.5, 0.25};
        return ok_status();
    }};
    auto d = bounded_least_squares_fd(dead, RealBuf{4.0, 7.0}, RealBuf{0, 0}, RealBuf{10, 10},
                                      config_for(OptimizerBackend::Trf));
    ASSERT_TRUE(d) << d.error();
    EXPECT_NEAR(d->x[0], 1.5, 1e-9);
    EXPECT_NEAR(d->report.cost, 0.0625, 1e-15);
}

TEST(RefineTrf, NonFiniteTrialShrinksTheRegion) {
    // Residuals are infinite above 2: a long first step is retried shorter.
    FnProblem cliff{[](std::span<const double> x, RealBuf& r) {
        r = {x[0] > 2.0 ? kInf : x[0] - 1.9};
        return ok_status();
    }};
    auto out = bounded_least_squares_fd(cliff, RealBuf{0.5}, RealBuf{0.0}, RealBuf{100.0},
                                        config_for(OptimizerBackend::Trf));
    ASSERT_TRUE(out) << out.error();
    EXPECT_NEAR(out->x[0], 1.9, 1e-9);
    EXPECT_NE(out->report.termination, Termination::Stalled);

    // A residual vector that changes length ends the run.
    auto grow_len = [](double x) { return x > 1.0 ? std::size_t{3} : std::size_t{2}; };
    AnalyticProblem grows{[&](std::span<const double> x, RealBuf& r) {
                              r.assign(grow_len(x[0]), x[0] - 5.0);
                              return ok_status();
                          },
                          [&](std::span<const double> x, RealBuf& j) -> Result<std::optional<std::size_t>> {
                              j.assign(grow_len(x[0]), 1.0);
                              return std::optional<std::size_t>(j.size());
                          }};
    auto g = bounded_least_squares_analytic(grows, RealBuf{0.9}, RealBuf{0.0}, RealBuf{100.0},
                                            config_for(OptimizerBackend::Trf));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "trust_region_reflective: residual length changed from 2 to 3");

    FnProblem empty{[](std::span<const double>, RealBuf& r) {
        r.clear();
        return ok_status();
    }};
    EXPECT_EQ(bounded_least_squares_fd(empty, RealBuf{0.5}, RealBuf{0.0}, RealBuf{1.0}, config_for(OptimizerBackend::Trf))
                  .error(),
              "trust_region_reflective: empty residual vector");
}
