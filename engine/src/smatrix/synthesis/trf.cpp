/*
 * Minimises half the sum of squared residuals over a box by trust-region steps in scaled
 * variables. run_trust_region_reflective drives the work: an outer pass scales the Jacobian by the
 * distances to the bounds, factors one augmented matrix, then tries steps until one lowers the
 * cost. A trial runs from solve_trust_region_subproblem, which leaves its scaled step in
 * SubproblemWork, through choose_step, which fits it to the box, to a fresh residual evaluation
 * that sets the next radius. The radius delta and the parameter alpha carry over between trials
 * and passes. Steps ending in _h are scaled; multiplying by d gives the step in the variables.
 */
#include "smatrix/synthesis/trf.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "smatrix/synthesis/linalg.hpp"

namespace corlith {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Reported as the gain ratio when the run ends before a trial step was scored, for example when
// the gradient test already holds at the start.
constexpr double kGainUnset = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = 2.220446049250313e-16;
// Relative to max(1, |bound|): a start lying on a lower bound of 200 is moved to 200 + 2e-8.
constexpr double kStartShift = 1e-10;
constexpr int kSubproblemPasses = 10;

double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

double norm2_dot(std::span<const double> v) { return std::sqrt(dot(v, v)); }

// sum_i a_i * w_i * b_i
double weighted_dot(std::span<const double> a, std::span<const double> w, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * w[i] * b[i];
    return s;
}

// The quadratic model 1/2 (|J_h s|^2 + s diag_h s) + g_h . s.
struct Model {
    // The spans are borrowed, so the arrays behind them must outlive the model.
    std::span<const double> jh;
    std::size_t m, n;
    std::span<const double> diag_h, g_h;
    mutable RealBuf tmp;

    // The result is a view of tmp, which the next apply or value call overwrites. A caller that
    // needs two products at once has to copy the first.
    std::span<const double> apply(std::span<const double> s) const {
        tmp.resize(m);
        mat_vec(jh, s, m, n, tmp);
        return tmp;
    }
    // The change of the cost that the model expects for the scaled step s, so a negative value is
    // a decrease.
    double value(std::span<const double> s) const {
        auto js = apply(s);
        return 0.5 * (dot(js, js) + weighted_dot(s, diag_h, s)) + dot(g_h, s);
    }
};

// The smallest of t (a t + b) + c over [lo, hi]: the ends, then the vertex when
// it lies strictly inside; a later candidate wins only when strictly smaller.
std::pair<double, double> minimize_quadratic_1d(double a, double b, double lo, double hi, double c) {
    auto val = [&](double t) { return t * (a * t + b) + c; };
    double best_t = lo, best_v = val(lo);
    double vu = val(hi);
    if (vu < best_v) best_t = hi, best_v = vu;
    // A straight line has no vertex. For a < 0 the vertex is a maximum and loses the comparison
    // below. With a = 1, b = -2, c = 0 on [0, 3] the ends give 0 and 3, the vertex t = 1 gives -1,
    // and the result is {1, -1}.
    if (a != 0.0) {
        const double ext = -b / (2.0 * a);
        if (lo < ext && ext < hi) {
            double ve = val(ext);
            if (ve < best_v) best_t = ext, best_v = ve;
        }
    }
    return {best_t, best_v};
}

}  // namespace

RealBuf shift_strictly_inside(std::span<const double> x, std::span<const double> lb,
                              std::span<const double> ub, double rstep) {
    RealBuf out(x.begin(), x.end());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i], l = lb[i], u = ub[i];
        bool at_lower = false, at_upper = false;
        if (rstep != 0.0) {
            // A bound counts as active only when it is also the nearer one, so a point close to
            // both is pushed off one side; a tie goes to the lower bound.
            if (std::isfinite(l) && xi - l <= std::fmin(u - xi, rstep * std::fmax(1.0, std::fabs(l))))
                at_lower = true;
            else if (std::isfinite(u) && u - xi <= std::fmin(xi - l, rstep * std::fmax(1.0, std::fabs(u))))
                at_upper = true;
        } else {
            // With rstep = 0 only a point on or beyond a bound is moved; one that is inside,
            // however close, keeps its exact value.
            if (xi <= l)
                at_lower = true;
            else if (xi >= u)
                at_upper = true;
        }
        double v = xi;
        if (at_lower)
            v = rstep != 0.0 ? l + rstep * std::fmax(1.0, std::fabs(l)) : std::nextafter(l, u);
        else if (at_upper)
            v = rstep != 0.0 ? u - rstep * std::fmax(1.0, std::fabs(u)) : std::nextafter(u, l);
        // In the box [0, 1e-12] a shift of 1e-10 off the lower bound would leave through the upper
        // one, so the midpoint 5e-13 is taken.
        if (v < l || v > u) v = (l + u) * 0.5;
        out[i] = v;
    }
    return out;
}

void coleman_li_scaling(std::span<const double> x, std::span<const double> g, std::span<const double> lb,
                        std::span<const double> ub, RealBuf& v, RealBuf& dv) {
    const std::size_t n = x.size();
    // These defaults stay for a zero or NaN gradient and for an infinite bound, leaving such a
    // variable unscaled.
    v.assign(n, 1.0);
    dv.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // A negative gradient means descent raises x, so the upper bound matters. With x = 3, ub =
        // 5 and g = -2 this gives v = 2 and dv = -1, and the product g * dv = 2 that the caller
        // puts on the model's diagonal is never negative.
        if (g[i] < 0.0 && std::isfinite(ub[i])) {
            v[i] = ub[i] - x[i];
            dv[i] = -1.0;
        }
        if (g[i] > 0.0 && std::isfinite(lb[i])) {
            v[i] = x[i] - lb[i];
            dv[i] = 1.0;
        }
    }
}

BoundDistance distance_to_bounds(std::span<const double> x, std::span<const double> s,
                                 std::span<const double> lb, std::span<const double> ub) {
    const std::size_t n = x.size();
    // A component that does not move never reaches a bound, so its distance stays infinite.
    RealBuf t(n, kInf);
    double best = kInf;
    for (std::size_t i = 0; i < n; ++i) {
        // For x inside the box one quotient is the bound behind and the other the bound ahead; the
        // larger is the one ahead. With x = 1, s = 2 and the box [0, 4] they are -0.5 and 1.5, so
        // t = 1.5.
        if (s[i] != 0.0 || std::isnan(s[i])) t[i] = std::fmax((lb[i] - x[i]) / s[i], (ub[i] - x[i]) / s[i]);
        if (!std::isnan(t[i])) best = std::fmin(best, t[i]);
    }
    BoundDistance out{best, std::vector<bool>(n, false)};
    // Exact equality works because best is one of the t values, and components that tie are all
    // marked. The test on s keeps unmoving components out when best is infinite.
    for (std::size_t i = 0; i < n; ++i) out.hit[i] = (s[i] != 0.0 || std::isnan(s[i])) && t[i] == best;
    return out;
}

Result<double> solve_trust_region_subproblem(std::span<const double> r, std::span<const double> uf, std::size_t m,
                                             std::size_t n, double gn, double delta, double alpha,
                                             SubproblemWork& w) {
    // The step for a given alpha is no longer than gn / alpha, so at this alpha it already fits in
    // the radius and the root cannot lie above it.
    double alpha_upper = gn / delta;
    double alpha_lower = 0.0;
    double dmin = kInf, dmax = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(r[i * n + i]);
        dmin = std::fmin(dmin, a);
        dmax = std::fmax(dmax, a);
    }
    // The smallest diagonal entry of R is judged against rounding error in the largest. With m =
    // 100 a ratio below about 2.2e-14 counts as rank deficient.
    const bool full_rank = m >= n && dmin > kEps * static_cast<double>(m) * dmax;
    RealBuf& neg_uf = w.neg_uf;
    RealBuf& p = w.p;
    neg_uf.resize(n);
    p.resize(n);
    w.q.resize(n);
    for (std::size_t i = 0; i < n; ++i) neg_uf[i] = -uf[i];

    if (full_rank) {
        if (Status st = back_substitute(r, neg_uf, n, p); !st) return Err{st.error()};
        const double pn = norm2_dot(p);
        // The plain Gauss-Newton step fits the region, so no damping is needed; it stays in w.p
        // and alpha becomes 0.
        if (pn <= delta) return 0.0;
        if (Status st = forward_substitute_transpose(r, p, n, w.q); !st) return Err{st.error()};
        const double qn = norm2_dot(w.q);
        // The slope at alpha = 0 of phi(alpha) = |p(alpha)| - delta, found by solving R^T q = p.
        // The Newton step from 0 then gives a lower limit for the root.
        const double phi_prime = -(qn * qn) / pn;
        alpha_lower = phi_prime == 0.0 ? 0.0 : -(pn - delta) / phi_prime;
    } else if (alpha == 0.0) {
        // A deficient R cannot be solved undamped, so an alpha of 0 is replaced by a thousandth of
        // the upper limit.
        alpha = std::fmax(0.001 * alpha_upper, std::sqrt(alpha_upper * 0.0));
    }

    // Whether the passes ran out with the step still short of the boundary.
    bool short_of_boundary = false;
    for (int pass = 0; pass < kSubproblemPasses; ++pass) {
        short_of_boundary = false;
        // An alpha carried over from another radius, or a Newton step that overshot, may lie
        // outside the bracket. With limits 1 and 4 it is reset to max(0.004, 2) = 2.
        if (alpha < alpha_lower || alpha > alpha_upper)
            alpha = std::fmax(0.001 * alpha_upper, std::sqrt(alpha_lower * alpha_upper));
        w.e.assign(n, std::sqrt(std::fmax(alpha, 0.0)));
        if (Status st = solve_stacked_triangular(r, neg_uf, w.e, n, w.stacked); !st) return Err{st.error()};
        // The swap hands over the solution without a copy and leaves the old buffer to the next
        // solve.
        p.swap(w.stacked.x);
        if (Status st = forward_substitute_transpose(w.stacked.s, p, n, w.q); !st) return Err{st.error()};
        const double pn = norm2_dot(p);
        const double qn = norm2_dot(w.q);
        const double phi = pn - delta;
        const double phi_prime = pn * pn > 0.0 ? -(qn * qn) / pn : 0.0;
        if (phi_prime == 0.0) break;
        const double ratio = phi / phi_prime;
        // The Newton step for 1/|p|, which is closer to linear in alpha than |p| is. With delta =
        // 1, |p| = 2 and phi' = -0.5 the ratio is -2 and alpha grows by 4, where plain Newton
        // would add 2.
        const double alpha_new = alpha - (phi + delta) * ratio / delta;
        // A length within 1% of the radius is accepted; the rescaling after the loop removes the
        // remainder.
        if (std::fabs(phi) < 0.01 * delta) {
            alpha = alpha_new;
            break;
        }
        // The bracket is tightened from both sides: the plain Newton point bounds the root from
        // below, and an alpha whose step falls short of the radius bounds it from above.
        alpha_lower = std::fmax(alpha_lower, alpha - ratio);
        if (phi < 0.0) alpha_upper = alpha;
        alpha = alpha_new;
        short_of_boundary = phi < 0.0;
    }
    // Without full rank the Gauss-Newton step is never tried, and when the
    // least-squares step already lies inside the region no alpha >= 0 reaches
    // the boundary: alpha then falls towards 0 pass after pass, and p tends to
    // the minimum-norm least-squares step, which is the subproblem's solution.
    // Stretching it onto the boundary would overshoot the model's minimum by
    // Delta / |p| (an unbounded factor) and leave the radius to be cut by the
    // bounds instead of the ratio test, so such a step is returned as it is.
    if (!full_rank && short_of_boundary) return alpha;
    const double pn = norm2_dot(p);
    // A zero step has no direction to stretch and is returned unchanged.
    if (pn > 0.0) {
        const double k = delta / pn;
        for (double& e : p) e *= k;
    }
    return alpha;
}

ChosenStep choose_step(std::span<const double> x, std::span<const double> jh, std::size_t m,
                       std::span<const double> diag_h, std::span<const double> g_h, RealBuf p, RealBuf p_h,
                       std::span<const double> d, double delta, std::span<const double> lb,
                       std::span<const double> ub, double theta) {
    const std::size_t n = x.size();
    Model model{jh, m, n, diag_h, g_h, {}};

    bool inside = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = x[i] + p[i];
        // Written as a negation so that a NaN component counts as outside.
        if (!(xi >= lb[i] && xi <= ub[i])) inside = false;
    }
    // When the whole step fits, the reflected and anti-gradient steps are not considered.
    if (inside) {
        const double v = model.value(p_h);
        return ChosenStep{std::move(p), std::move(p_h), -v};
    }

    // Cut the step at the first bound and reflect it off the bounds it hits.
    BoundDistance bd = distance_to_bounds(x, p, lb, ub);
    const double p_stride = bd.t;
    RealBuf r_h(p_h.begin(), p_h.end());
    // The reflection is made in the scaled variables and brought back through d below, so r and
    // r_h describe the same direction.
    for (std::size_t i = 0; i < n; ++i)
        if (bd.hit[i]) r_h[i] = -r_h[i];
    RealBuf r(n), x_on(n);
    for (std::size_t i = 0; i < n; ++i) {
        r[i] = d[i] * r_h[i];
        p[i] *= p_stride;
        p_h[i] *= p_stride;
        x_on[i] = x[i] + p[i];
    }

    bool reflect = true;
    double to_tr = 0.0;
    {
        // The coefficients of |p_h + t r_h|^2 = delta^2, with b as half the linear one. If c > 0
        // the cut step is already beyond the radius and no reflection is tried.
        const double a = dot(r_h, r_h), b = dot(p_h, r_h), c = dot(p_h, p_h) - delta * delta;
        const double disc = b * b - a * c;
        if (a == 0.0 || c > 0.0 || disc < 0.0) {
            reflect = false;
        } else {
            // Giving the root the sign of b avoids cancellation; c / q and q / a are the two
            // solutions. For a = 1, b = 0, c = -4, q is -2 and the larger solution is 2.
            const double q = -(b + std::copysign(std::sqrt(disc), b));
            to_tr = std::fmax(c / q, q / a);
        }
    }
    double r_value = kInf;
    RealBuf r_step, r_step_h;
    if (reflect) {
        const double to_bound = distance_to_bounds(x_on, r, lb, ub).t;
        const double r_stride = std::fmin(to_bound, to_tr);
        if (r_stride > 0.0) {
            // The reflected part has to be long enough to leave the bound just hit, and theta
            // keeps it short of the next one. An empty range leaves r_value infinite, so this
            // candidate cannot win.
            const double lower = (1.0 - theta) * p_stride / r_stride;
            const double upper = r_stride == to_bound ? theta * to_bound : to_tr;
            if (lower <= upper) {
                auto jr_view = model.apply(r_h);
                // Copied because the next apply call reuses the model's buffer.
                RealBuf jr(jr_view.begin(), jr_view.end());
                auto jp = model.apply(p_h);
                const double a = 0.5 * (dot(jr, jr) + weighted_dot(r_h, diag_h, r_h));
                const double b = dot(g_h, r_h) + dot(jp, jr) + weighted_dot(p_h, diag_h, r_h);
                // The constant is the model's value at the cut step, so r_value can be compared
                // directly with the other two candidates.
                const double c0 = 0.5 * dot(jp, jp) + dot(g_h, p_h) + 0.5 * weighted_dot(p_h, diag_h, p_h);
                auto [t, val] = minimize_quadratic_1d(a, b, lower, upper, c0);
                r_value = val;
                r_step_h.resize(n);
                r_step.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    r_step_h[i] = p_h[i] + t * r_h[i];
                    r_step[i] = d[i] * r_step_h[i];
                }
            }
        }
    }

    // Step back from the bound.
    for (std::size_t i = 0; i < n; ++i) {
        // Done only after the reflection, which starts from the unshortened point on the bound.
        p[i] *= theta;
        p_h[i] *= theta;
    }
    const double p_value = model.value(p_h);

    // Scaled anti-gradient.
    RealBuf ag_h(n), ag(n);
    for (std::size_t i = 0; i < n; ++i) ag_h[i] = -g_h[i];
    double ag_value = kInf;
    const double agn = norm2_dot(ag_h);
    if (agn > 0.0) {
        for (std::size_t i = 0; i < n; ++i) ag[i] = d[i] * ag_h[i];
        const double ag_to_tr = delta / agn;
        const double ag_to_bound = distance_to_bounds(x, ag, lb, ub).t;
        const double hi = ag_to_bound < ag_to_tr ? theta * ag_to_bound : ag_to_tr;
        auto jag = model.apply(ag_h);
        const double a = 0.5 * (dot(jag, jag) + weighted_dot(ag_h, diag_h, ag_h));
        // This equals -|g_h|^2, so the model falls at first along the direction; the search runs
        // up to the radius or to just short of the nearest bound.
        const double b = dot(g_h, ag_h);
        auto [t, val] = minimize_quadratic_1d(a, b, 0.0, hi, 0.0);
        ag_value = val;
        for (std::size_t i = 0; i < n; ++i) {
            ag_h[i] *= t;
            ag[i] *= t;
        }
    }

    // Both tests are strict, so the anti-gradient step is what remains when neither of the others
    // is the clear minimum.
    if (p_value < r_value && p_value < ag_value) return ChosenStep{std::move(p), std::move(p_h), -p_value};
    if (r_value < p_value && r_value < ag_value)
        return ChosenStep{std::move(r_step), std::move(r_step_h), -r_value};
    return ChosenStep{std::move(ag), std::move(ag_h), -ag_value};
}

Result<LmOutcome> run_trust_region_reflective(const JacobianStep& jstep, std::span<const double> x0,
                                              std::span<const double> lb, std::span<const double> ub,
                                              const LmConfig& cfg) {
    const std::size_t n = x0.size();
    LmOutcome out;
    LmReport& rep = out.report;
    RealBuf& x = out.x;
    // The scaling needs positive distances to the bounds, so a start on a bound is moved off it
    // before the first evaluation.
    x = shift_strictly_inside(x0, lb, ub, kStartShift);

    RealBuf f;
    if (Status s = jstep.residuals(x, f); !s) return Err{s.error()};
    const std::size_t m = f.size();
    if (m == 0) return Err{"trust_region_reflective: empty residual vector"};
    double cost = 0.5 * dot(f, f);
    RealBuf jac;
    std::uint64_t nfev = 1;
    if (Status s = jstep(x, m, jac, nfev, rep.analytic_jacobians); !s) return Err{s.error()};
    RealBuf g(n);
    mat_t_vec(jac, f, m, n, g);

    RealBuf v, dv;
    coleman_li_scaling(x, g, lb, ub, v, dv);
    double delta = 0.0;
    {
        // The first radius is the length of x in scaled variables: x = 3 with v = 4 gives 1.5. A
        // start at zero or a non-finite sum falls back to 1.
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (v[i] > 0.0) s += x[i] * x[i] / v[i];
        delta = std::sqrt(s);
        if (!std::isfinite(delta) || !(delta > 0.0)) delta = 1.0;
    }
    double alpha = 0.0;
    double gain = kGainUnset;
    std::uint64_t iterations = 0;

    // Moves the outcome away, and x refers into it, so nothing may touch either after this call.
    auto finish = [&](Termination t) -> Result<LmOutcome> {
        rep.iterations = iterations;
        rep.evals = nfev;
        // cost carries the factor 1/2 internally; the report gives the full sum of squares.
        rep.cost = 2.0 * cost;
        rep.gain_ratio = gain;
        rep.termination = t;
        return std::move(out);
    };

    RealBuf d(n), diag_h(n), g_h(n), jh, aug, aug_rhs, rfac(n * n), uf(n), x_new, f_new, col_sq;
    QrWork aug_work;
    SubproblemWork sub_work;
    for (;;) {
        coleman_li_scaling(x, g, lb, ub, v, dv);
        double g_norm = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Weighting by v lets the test pass at a bound: a large gradient pushing against it is
            // multiplied by a tiny distance. NaN entries are left out of the maximum.
            const double e = std::fabs(g[i] * v[i]);
            if (!std::isnan(e)) g_norm = std::fmax(g_norm, e);
        }
        if (g_norm < cfg.gtol) return finish(Termination::Gradient);
        if (nfev >= cfg.max_evals) return finish(Termination::MaxIterations);
        if (iterations >= cfg.max_iterations) return finish(Termination::MaxIterations);

        for (std::size_t j = 0; j < n; ++j) {
            d[j] = std::sqrt(v[j]);
            diag_h[j] = g[j] * dv[j];
            g_h[j] = d[j] * g[j];
        }
        // The augmented system [J_h; diag(sqrt(diag_h))] against [f; 0]; a column
        // that is zero in both halves gets 1.0 so that the factorisation goes on.
        // The column sums of squares run over the rows in row order, taken as
        // the scaled rows are written.
        jh.resize(m * n);
        // Kept apart from jh because the factorisation overwrites aug, while choose_step still
        // needs the scaled Jacobian.
        aug.resize((m + n) * n);
        col_sq.resize(n);
        scale_columns(jac, d, m, n, jh, aug, col_sq);
        std::fill(aug.begin() + static_cast<std::ptrdiff_t>(m * n), aug.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j)
            aug[(m + j) * n + j] = col_sq[j] + diag_h[j] > 0.0 ? std::sqrt(std::fmax(diag_h[j], 0.0)) : 1.0;
        aug_rhs.assign(m + n, 0.0);
        std::copy(f.begin(), f.end(), aug_rhs.begin());
        if (!householder_qr(aug, aug_rhs, m + n, n, aug_work)) return finish(Termination::Stalled);
        for (std::size_t i = 0; i < n; ++i) {
            // Only the upper triangle of the factored matrix is R, so the entries below it are
            // written as zeros.
            for (std::size_t j = 0; j < n; ++j) rfac[i * n + j] = j >= i ? aug[i * n + j] : 0.0;
            uf[i] = aug_rhs[i];
        }
        const double gn = norm2_dot(g_h);
        // The fraction of the way to a bound that a step may use. It nears 1 as the gradient
        // vanishes: g_norm = 0.001 gives 0.999, while a large one gives 0.995.
        const double theta = std::isnan(g_norm) ? 0.995 : std::fmax(0.995, 1.0 - g_norm);

        // Starts negative so that at least one trial runs. Rejected trials reuse the factorisation
        // with a smaller radius.
        double actual = -1.0;
        std::optional<Termination> stop;
        while (actual <= 0.0 && nfev < cfg.max_evals) {
            Result<double> sub = solve_trust_region_subproblem(rfac, uf, m, n, gn, delta, alpha, sub_work);
            if (!sub) {
                stop = Termination::Stalled;
                break;
            }
            alpha = *sub;
            const RealBuf& p_h = sub_work.p;
            RealBuf p(n);
            for (std::size_t i = 0; i < n; ++i) p[i] = d[i] * p_h[i];
            ChosenStep cs = choose_step(x, jh, m, diag_h, g_h, std::move(p), RealBuf(p_h.begin(), p_h.end()), d,
                                        delta, lb, ub, theta);
            RealBuf moved(n);
            for (std::size_t i = 0; i < n; ++i) moved[i] = x[i] + cs.step[i];
            // Adding the step can round onto a bound; this puts the point back on the nearest
            // value inside.
            x_new = shift_strictly_inside(moved, lb, ub, 0.0);

            if (Status s = jstep.residuals(x_new, f_new); !s) return Err{s.error()};
            if (f_new.size() != m)
                return Err{fmt::format("trust_region_reflective: residual length changed from {} to {}", m,
                                       f_new.size())};
            nfev += 1;
            const double sh = norm2_dot(cs.step_h);
            bool finite = true;
            for (double e : f_new)
                if (!std::isfinite(e)) finite = false;
            if (!finite) {
                // The residuals could not be evaluated there, so the radius drops to a quarter of
                // the step and the trial repeats, with actual still not positive. A step too short
                // to be quartered ends the run.
                if (0.25 * sh > 0.0) {
                    delta = 0.25 * sh;
                    continue;
                }
                stop = Termination::Stalled;
                break;
            }
            const double cost_new = 0.5 * dot(f_new, f_new);
            actual = cost - cost_new;
            const double pred = cs.predicted;
            double ratio;
            if (pred > 0.0)
                ratio = actual / pred;
            else if (pred == 0.0 && actual == 0.0)
                ratio = 1.0;
            else
                ratio = 0.0;
            gain = ratio;
            double delta_new = delta;
            // A poor prediction shrinks the radius to a quarter of the step: length 2 gives 0.5.
            // It doubles only after a good prediction by a step that nearly filled the region.
            if (ratio < 0.25)
                delta_new = 0.25 * sh;
            else if (ratio > 0.75 && sh > 0.95 * delta)
                delta_new = 2.0 * delta;

            // Measured before the swap below, while x is still the point the step started from.
            const bool step_test = norm2_dot(cs.step) < cfg.xtol * (cfg.xtol + norm2_dot(x));
            const bool cost_test = actual < cfg.ftol * cost && ratio > 0.25;
            if (actual > 0.0) {
                x.swap(x_new);
                f.swap(f_new);
                cost = cost_new;
            }
            if (cost_test) {
                stop = Termination::Cost;
                break;
            }
            if (step_test) {
                stop = Termination::Step;
                break;
            }
            // Alpha varies roughly inversely with the radius, so a radius cut to a quarter starts
            // the next solve with four times the alpha.
            if (delta_new > 0.0) alpha *= delta / delta_new;
            if (!(delta_new > 0.0) || std::isinf(delta_new)) {
                stop = Termination::Stalled;
                break;
            }
            delta = delta_new;
        }
        iterations += 1;
        if (stop) return finish(*stop);
        // Without a lower cost x has not moved, so the Jacobian and gradient still hold; the
        // evaluation limit then ends the run at the top of the loop.
        if (actual > 0.0) {
            if (Status s = jstep(x, m, jac, nfev, rep.analytic_jacobians); !s) return Err{s.error()};
            mat_t_vec(jac, f, m, n, g);
        }
    }
}

}  // namespace corlith
