/*
 * Minimises a sum of squared residuals inside box bounds, and builds the settings and error texts
 * that go with it. The driver checks the bounds, clamps the start into them, then wraps the
 * residual and derivative callables in a JacobianStep and hands that to the chosen solver. The
 * Levenberg-Marquardt solver here takes one Jacobian per accepted point, from the analytic
 * callable if it delivers one and from central differences otherwise, and then tries dampings
 * until the cost falls. Differencing calls the residual callable from several threads at once, so
 * that callable must tolerate it. Failures travel back as Result or Status values.
 */
#include "smatrix/synthesis/thick_opt.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/format.hpp"
#include "common/parallel.hpp"
#include "smatrix/synthesis/linalg.hpp"
#include "smatrix/synthesis/trf.hpp"

namespace corlith {

// ---------------------------------------------------------------------------
// Names and settings
// ---------------------------------------------------------------------------

const char* damping_text(Damping d) { return d == Damping::GainRatio ? "gain_ratio" : "fixed"; }

const char* jacobian_mode_text(JacobianMode m) { return m == JacobianMode::Analytic ? "analytic" : "fd"; }

const char* optimizer_backend_text(OptimizerBackend b) {
    switch (b) {
        case OptimizerBackend::Builtin: return "builtin";
        case OptimizerBackend::MinpackLm: return "minpack_lm";
        case OptimizerBackend::Trf: return "trf";
        case OptimizerBackend::ArgminGaussNewton: return "argmin_gauss_newton";
        case OptimizerBackend::ArgminTrustRegion: return "argmin_trust_region";
    }
    // Reached only when the value matches none of the enumerators, such as an integer cast to the
    // type. The switch has no default, so compilers that warn about unhandled enumerators can
    // point here when one is added.
    fault("optimizer_backend_text: invalid code");
}

const char* termination_text(Termination t) {
    switch (t) {
        case Termination::Gradient: return "Gradient";
        case Termination::Step: return "Step";
        case Termination::Cost: return "Cost";
        case Termination::MaxIterations: return "MaxIterations";
        case Termination::Stalled: return "Stalled";
    }
    fault("termination_text: invalid code");
}

// Matches against optimizer_backend_text, so each name that function prints parses back to the
// same value. Success means only that the name is known; make_lm_config asks backend_available
// separately. The names in the error text are written out by hand and have to follow kAllBackends.
Result<OptimizerBackend> parse_optimizer_backend(std::string_view text) {
    for (OptimizerBackend b : kAllBackends)
        if (text == optimizer_backend_text(b)) return b;
    return Err{fmt::format("unknown optimizer backend {} (expected one of: builtin, minpack_lm, trf, "
                           "argmin_gauss_newton, argmin_trust_region)",
                           quote_text(text))};
}

// Has to agree with run_bounded_least_squares, which tests for the same two values itself instead
// of calling this.
bool backend_available(OptimizerBackend b) {
    return b == OptimizerBackend::Builtin || b == OptimizerBackend::Trf;
}

namespace {

// What follows either refusal: no rebuild can help (the build options that
// name these back-ends are refused at configure time), so the text names the
// back-ends that do run instead.
std::vector<std::string_view> backends_this_build_runs() {
    // The views point at the string literals from optimizer_backend_text, so they stay valid after
    // this function returns.
    std::vector<std::string_view> runs;
    for (OptimizerBackend b : kAllBackends)
        if (backend_available(b)) runs.emplace_back(optimizer_backend_text(b));
    return runs;
}

std::string backend_refusal_hint() {
    return fmt::format("this source tree has no implementation of it, so no build option provides it; the "
                       "back-ends this build runs are {} (available_optimizers() lists them)",
                       fmt::join(backends_this_build_runs(), ", "));
}

}  // namespace

std::string backend_unavailable_error(OptimizerBackend b) {
    return fmt::format("optimizer backend {} is not compiled in: {}", quote_text(optimizer_backend_text(b)),
                       backend_refusal_hint());
}

std::string backend_not_in_build_error(OptimizerBackend b) {
    return fmt::format("optimizer {} is not available in this build: {}", quote_text(optimizer_backend_text(b)),
                       backend_refusal_hint());
}

// Checks run in a fixed order: the six tolerances and damping factors, the two counts, then the
// damping, jacobian and optimizer names. With several bad arguments the caller sees only the
// earliest in that order. LmConfig is a plain struct that can also be filled directly, so the
// solver can still meet values refused here, such as zero iterations.
Result<LmConfig> make_lm_config(std::uint64_t max_iterations, std::uint64_t max_evals, double ftol,
                                double xtol, double gtol, double lambda_init, double lambda_up,
                                double lambda_down, std::string_view damping,
                                bool gtol_scale_invariant, std::string_view jacobian,
                                std::string_view optimizer) {
    const std::pair<const char*, double> positive[] = {
        {"ftol", ftol},           {"xtol", xtol},           {"gtol", gtol},
        {"lambda_init", lambda_init}, {"lambda_up", lambda_up}, {"lambda_down", lambda_down},
    };
    // Writing the test as !(v > 0.0) also refuses NaN, for which every ordered comparison is
    // false; isfinite then refuses positive infinity.
    for (const auto& [name, v] : positive)
        if (!(v > 0.0) || !std::isfinite(v)) return Err{fmt::format("{} must be finite and > 0", name)};
    if (max_iterations == 0 || max_evals == 0) return Err{"max_iterations/max_evals must be > 0"};
    LmConfig c;
    c.max_iterations = max_iterations;
    c.max_evals = max_evals;
    c.ftol = ftol;
    c.xtol = xtol;
    c.gtol = gtol;
    c.lambda_init = lambda_init;
    c.lambda_up = lambda_up;
    c.lambda_down = lambda_down;
    c.gtol_scale_invariant = gtol_scale_invariant;
    if (damping == "gain_ratio")
        c.damping = Damping::GainRatio;
    else if (damping == "fixed")
        c.damping = Damping::Fixed;
    else
        return Err{fmt::format("damping must be 'gain_ratio' or 'fixed', got {}", quote_text(damping))};
    if (jacobian == "analytic")
        c.jacobian = JacobianMode::Analytic;
    else if (jacobian == "fd")
        c.jacobian = JacobianMode::Fd;
    else
        return Err{fmt::format("jacobian must be 'analytic' or 'fd', got {}", quote_text(jacobian))};
    Result<OptimizerBackend> b = parse_optimizer_backend(optimizer);
    // Of the five names the parser knows, only some run here: say which.
    if (!b) return Err{fmt::format("{}; the back-ends this build runs are {} (available_optimizers() lists them)",
                                   b.error(), fmt::join(backends_this_build_runs(), ", "))};
    if (!backend_available(*b)) return Err{backend_not_in_build_error(*b)};
    c.optimizer = *b;
    return c;
}

std::string lm_config_repr(const LmConfig& c) {
    // Prints five of the twelve fields, so two configurations that differ only in, say, xtol give
    // the same text.
    return fmt::format("LmConfig(max_iterations={}, ftol={}, damping={}, jacobian={}, optimizer={})",
                       c.max_iterations, fmt_sci_prec(c.ftol, 1),
                       c.damping == Damping::GainRatio ? "GainRatio" : "Fixed",
                       c.jacobian == JacobianMode::Analytic ? "Analytic" : "Fd",
                       quote_text(optimizer_backend_text(c.optimizer)));
}

// ---------------------------------------------------------------------------
// Finite-difference Jacobian
// ---------------------------------------------------------------------------

namespace {

// The cube root of the float64 machine epsilon (the double nearest 2^(-52/3)).
constexpr double kFdStep = 6.0554544523933395e-06;
constexpr const char* kInconsistentLength = "levenberg_marquardt: inconsistent residual length";

// One central-difference column: the two probes around x_j, or an error.
Status fd_column(ResidualFn residuals, std::span<const double> x, std::size_t j, RealBuf& probe,
                 RealBuf& r_plus, RealBuf& r_minus) {
    // The step is relative for |x_j| above 1 and absolute below: x_j = 100 gives about 6.06e-4,
    // x_j = 0 gives about 6.06e-6 instead of a zero step. A cube-root step balances the truncation
    // error of central differences, which grows as h squared, against rounding error, which grows
    // as epsilon / h. Bounds are not known here, so when x_j sits on a bound one probe lies h
    // outside it and the residual function has to accept that.
    const double h = kFdStep * std::fmax(std::fabs(x[j]), 1.0);
    probe.assign(x.begin(), x.end());
    probe[j] = x[j] + h;
    if (Status s = residuals(probe, r_plus); !s) return s;
    probe[j] = x[j] - h;
    if (Status s = residuals(probe, r_minus); !s) return s;
    if (r_plus.size() != r_minus.size()) return Err{kInconsistentLength};
    const double inv = 1.0 / (2.0 * h);
    // The column replaces r_plus in place, so after success the caller reads the derivative from
    // r_plus, not a residual.
    for (std::size_t i = 0; i < r_plus.size(); ++i) r_plus[i] = inv * (r_plus[i] - r_minus[i]);
    return ok_status();
}

}  // namespace

// Column 0 is computed before the parallel part because its length m is needed to size jac. The
// other tasks then write into a buffer that is no longer resized. After an error jac may be partly
// filled and must not be used.
Result<std::size_t> fd_jacobian(ResidualFn residuals, std::span<const double> x, RealBuf& jac) {
    const std::size_t n = x.size();
    CORLITH_ENSURE(n >= 1, "fd_jacobian: no parameters");
    RealBuf probe, col, minus;
    if (Status s = fd_column(residuals, x, 0, probe, col, minus); !s) return Err{s.error()};
    const std::size_t m = col.size();
    jac.resize(m * n);
    for (std::size_t i = 0; i < m; ++i) jac[i * n] = col[i];
    if (n > 1) {
        // The flag only lets columns that have not started skip their work, so relaxed ordering is
        // enough; the error text itself is guarded by the mutex. If several columns fail, the one
        // that takes the lock first is reported, which can differ between runs. Reading
        // first_error after the loop without the lock relies on parallel_for returning only when
        // its tasks are done.
        std::atomic<bool> stop{false};
        std::mutex slot_lock;
        std::optional<std::string> first_error;
        parallel_for(n - 1, 2, [&](std::size_t k) {
            if (stop.load(std::memory_order_relaxed)) return;
            const std::size_t j = k + 1;
            RealBuf p, rp, rm;
            Status s = fd_column(residuals, x, j, p, rp, rm);
            // fd_column has compared only its own two probes with each other. Without this
            // comparison against column 0, a shorter column would be read past its end in the copy
            // below.
            if (s && rp.size() != m) s = Err{kInconsistentLength};
            if (!s) {
                std::lock_guard<std::mutex> g(slot_lock);
                if (!first_error) first_error = s.error();
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            // Each column writes its own entries only.
            for (std::size_t i = 0; i < m; ++i) jac[i * n + j] = rp[i];
        });
        if (first_error) return Err{*first_error};
    }
    return 2 * n;
}

// ---------------------------------------------------------------------------
// The Jacobian step of both back-ends
// ---------------------------------------------------------------------------

Status JacobianStep::operator()(std::span<const double> x, std::size_t m, RealBuf& jac,
                                std::uint64_t& evals, std::uint64_t& analytic_count) const {
    const std::size_t n = x.size();
    if (analytic) {
        // Three outcomes are kept apart: an error ends the run, an empty optional falls through to
        // differencing, and a row count means jac was filled and must pass the shape check.
        Result<std::optional<std::size_t>> a = (*analytic)(x, jac);
        if (!a) return Err{a.error()};
        if (a->has_value()) {
            const std::size_t rows = **a;
            // Both tests are needed: with m = 5 and n = 3, a result of 5 rows but 10 entries has
            // the right row count and only two columns.
            if (rows != m || jac.size() != m * n) {
                if (trf_shape_text)
                    return Err{fmt::format("{}analytic jacobian is {} rows where the residual vector is {} long",
                                           prefix, rows, m)};
                return Err{fmt::format("{}analytic jacobian is {}x{} where the residual vector is {} long", prefix,
                                       rows, rows == 0 ? std::size_t{0} : jac.size() / rows, m)};
            }
            ++analytic_count;
            return ok_status();
        }
    }
    // Only differencing is charged to evals, at 2n per Jacobian; an analytic Jacobian raises its
    // own counter instead. Anything the analytic callable left in jac is overwritten, since
    // fd_jacobian resizes it and fills every entry.
    Result<std::size_t> spent = fd_jacobian(residuals, x, jac);
    if (!spent) return Err{spent.error()};
    evals += *spent;
    // The residual vector changed length between the point and its probes.
    if (jac.size() != m * n) {
        if (trf_shape_text)
            return Err{fmt::format("{}residual length changed from {} to {}", prefix, m, jac.size() / n)};
        return Err{kInconsistentLength};
    }
    return ok_status();
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

Result<LmOutcome> run_bounded_least_squares(ResidualFn residuals, const AnalyticJacobianFn* analytic,
                                            std::span<const double> x0, std::span<const double> lb,
                                            std::span<const double> ub, const LmConfig& config) {
    // Within this function a null analytic is what selects differencing; config.jacobian is not
    // consulted.
    const bool trf = config.optimizer == OptimizerBackend::Trf;
    if (!trf && config.optimizer != OptimizerBackend::Builtin)
        return Err{backend_unavailable_error(config.optimizer)};
    const char* prefix = trf ? "trust_region_reflective: " : "levenberg_marquardt: ";
    if (x0.size() != lb.size() || x0.size() != ub.size())
        return Err{fmt::format("{}bound length mismatch", prefix)};
    CORLITH_ENSURE(!x0.empty(), "bounded least squares over no parameters");

    // A start value outside finite-or-infinite (but not NaN) bounds starts from
    // its value clamped into them: a fresh seed thinner than the lower clamp is
    // a normal start, not a refusal. NaN has no place to go and is refused.
    RealBuf start(x0.begin(), x0.end());
    for (std::size_t i = 0; i < x0.size(); ++i) {
        // A NaN bound makes this comparison false and is caught by the next test. Equal bounds are
        // allowed and pin the parameter: with both at 3 the start becomes 3 and the
        // Levenberg-Marquardt solver cannot move it.
        if (lb[i] > ub[i]) return Err{fmt::format("{}lb[{}] > ub[{}]", prefix, i, i)};
        if (std::isnan(x0[i]) || std::isnan(lb[i]) || std::isnan(ub[i]))
            return Err{fmt::format("{}x0[{}]={} outside [{}, {}]", prefix, i, fmt_plain(x0[i]),
                                   fmt_plain(lb[i]), fmt_plain(ub[i]))};
        start[i] = std::fmin(ub[i], std::fmax(lb[i], x0[i]));
        if (trf && (!std::isfinite(lb[i]) || !std::isfinite(ub[i])))
            return Err{fmt::format("trust_region_reflective: bound {} is not finite ([{}, {}]) \u2014 the "
                                   "Coleman-Li scaling is a distance to the bound, so an infinite one has "
                                   "nothing to measure",
                                   i, fmt_plain(lb[i]), fmt_plain(ub[i]))};
    }

    // The step borrows the callables and does not own them, so it must not outlive this call.
    JacobianStep step{residuals, analytic, prefix, trf};
    Result<LmOutcome> out = trf ? run_trust_region_reflective(step, start, lb, ub, config)
                                : run_levenberg_marquardt(step, start, lb, ub, config);
    // The Levenberg-Marquardt solver leaves the backend field at its default, so the driver
    // records which one ran.
    if (out) out->report.backend = config.optimizer;
    return out;
}

// ---------------------------------------------------------------------------
// Builtin Levenberg-Marquardt with projected bounds
// ---------------------------------------------------------------------------

namespace {

double sum_squares(std::span<const double> v) {
    double s = 0.0;
    for (double e : v) s += e * e;
    return s;
}

double norm2_sum_squares(std::span<const double> v) { return std::sqrt(sum_squares(v)); }

// The floor applies to the squared column norm, so the smallest column scale is its square root,
// 1e-7. An all-zero column therefore still gets some damping.
constexpr double kColumnScaleFloor = 1e-14;
constexpr double kDampingCeiling = 1e18;
constexpr int kMaxTrials = 40;
constexpr double kCostFloor = 1e-300;

}  // namespace

// The outer loop computes a Jacobian at x; the inner loop tries steps from that point with growing
// damping until one lowers the cost. At the head of the outer loop x, r and f_cost belong to the
// same point, and x lies within the bounds because the driver clamped it. The cost is the plain
// sum of squares, without a factor of one half, and the formulas below depend on that.
Result<LmOutcome> run_levenberg_marquardt(const JacobianStep& jstep, std::span<const double> x0,
                                          std::span<const double> lb, std::span<const double> ub,
                                          const LmConfig& cfg) {
    const std::size_t n = x0.size();
    LmOutcome out;
    // x and rep refer into out, which finish moves away, so nothing may use them after finish.
    // Trial points live in xt, so a stalled run returns the last accepted point.
    RealBuf& x = out.x;
    LmReport& rep = out.report;
    x.assign(x0.begin(), x0.end());

    RealBuf r;
    if (Status s = jstep.residuals(x, r); !s) return Err{s.error()};
    // This length holds for the whole run; a later residual vector of another length ends it with
    // an error.
    std::size_t m = r.size();
    double f_cost = sum_squares(r);
    rep.evals = 1;
    rep.iterations = 0;
    rep.gain_ratio = std::numeric_limits<double>::quiet_NaN();
    double lambda = cfg.lambda_init;
    double nu = 2.0;

    auto finish = [&](Termination t, double cost) -> Result<LmOutcome> {
        rep.termination = t;
        rep.cost = cost;
        return std::move(out);
    };
    // With no iterations allowed, the start and its cost are returned before any Jacobian is
    // computed.
    if (cfg.max_iterations == 0) return finish(Termination::MaxIterations, f_cost);

    // d holds the column scales; it starts at 0 so that the first Jacobian sets it.
    RealBuf jac, g(n), diag(n), d(n, 0.0), qr_a, qr_b, xt(n), h(n), jh, r_trial, dl, gram, kernel;
    NormalWork normal;
    QrWork qr_work;
    StackedWork step_work;
    for (;;) {
        // Jacobian, gradient and column scales at x.
        if (Status s = jstep(x, m, jac, rep.evals, rep.analytic_jacobians); !s) return Err{s.error()};
        // g is J^T r, half the gradient of the cost, and gtol is compared with this half.
        mat_t_vec(jac, r, m, n, g);
        for (std::size_t k = 0; k < n; ++k) diag[k] = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < n; ++k) diag[k] += jac[i * n + k] * jac[i * n + k];
        // Each column scale is the largest column norm seen so far in this run,
        // not the current one alone (as MINPACK keeps it). A column that turns
        // almost flat near a minimum would otherwise get almost no damping: its
        // step grows huge, the bound clips it, the damping rises to compensate
        // and the steps of the other columns shrink with it, so the run creeps
        // and stalls far from the minimum.
        for (std::size_t k = 0; k < n; ++k)
            d[k] = std::fmax(d[k], std::sqrt(std::fmax(diag[k], kColumnScaleFloor)));

        double gmax = 0.0;
        for (double e : g)
            if (!std::isnan(e)) gmax = std::fmax(gmax, std::fabs(e));
        if (gmax < cfg.gtol) return finish(Termination::Gradient, f_cost);
        // This measure is |g_k| / (|J_k| |r|), the cosine of the angle between the residual and a
        // Jacobian column, so rescaling a parameter or the residuals leaves it unchanged. A column
        // (3, 4) with residual (1, 0) gives 3 / (5 * 1) = 0.6. Zero columns are skipped to avoid
        // dividing by zero, and a zero cost leaves s at 0, which stops the run.
        if (cfg.gtol_scale_invariant) {
            double s = 0.0;
            if (f_cost != 0.0) {
                const double sf = std::sqrt(f_cost);
                for (std::size_t k = 0; k < n; ++k) {
                    if (!(diag[k] > 0.0)) continue;
                    const double c = std::fabs(g[k]) / (std::sqrt(diag[k]) * sf);
                    if (!std::isnan(c)) s = std::fmax(s, c);
                }
            }
            if (s <= cfg.gtol) return finish(Termination::Gradient, f_cost);
        }

        // The factorisation works on copies because the fallback solvers and the predicted
        // reduction still need the original jac and r.
        qr_a.assign(jac.begin(), jac.end());
        qr_b.assign(r.begin(), r.end());
        const bool have_qr = static_cast<bool>(householder_qr(qr_a, qr_b, m, n, qr_work));
        // After a successful factorisation the leading n * n entries hold the triangular factor
        // and the first n entries of qr_b the transformed residual. If it failed, both spans are
        // empty and the QR solve is skipped.
        std::span<const double> rfac(qr_a.data(), have_qr ? n * n : 0);
        std::span<const double> qtr(qr_b.data(), have_qr ? n : 0);

        // The normal equations are formed at most once per Jacobian and solved
        // for every damping the trials try; a Jacobian with fewer rows than
        // columns (which the QR cannot take) is solved through its m x m system.
        bool have_gram = false, have_kernel = false;
        int trials = 0;
        double f_new = 0.0, pred = 0.0;
        for (;;) {
            // Each pass counts as a trial, including those whose solve fails or whose step is
            // zero, so the loop ends even when no evaluation is spent. Running out of evaluations
            // here, before any improvement, reports Stalled; running out just after an accepted
            // step reports MaxIterations. A differenced Jacobian can carry evals past the limit
            // before this test sees it.
            if (trials >= kMaxTrials || rep.evals >= cfg.max_evals) return finish(Termination::Stalled, f_cost);
            ++trials;
            bool solved = false;
            // QR goes first because it avoids forming J^T J, which squares the condition number.
            // The other solvers are tried in turn only if it gives no step. Swapping the result
            // into dl avoids a copy and leaves the old buffer for reuse.
            if (have_qr) {
                if (damped_step_qr(rfac, qtr, d, lambda, n, step_work)) {
                    dl.swap(step_work.x);
                    solved = true;
                }
            }
            if (!solved && m < n) {
                if (!have_kernel) {
                    // The kernel depends on the column scales but not on lambda. The scales stay
                    // fixed until the next Jacobian, so one kernel serves all trials at this
                    // point.
                    scaled_row_gram(jac, d, m, n, kernel);
                    have_kernel = true;
                }
                if (solve_damped_dual(kernel, jac, r, d, lambda, m, n, normal)) {
                    dl.swap(normal.x);
                    solved = true;
                }
            }
            if (!solved) {
                if (!have_gram) {
                    gram_matrix(jac, m, n, gram);
                    have_gram = true;
                }
                if (solve_damped_gram(gram, g, d, lambda, n, normal)) {
                    dl.swap(normal.x);
                    solved = true;
                }
            }
            if (!solved) {
                lambda *= cfg.lambda_up;
                if (lambda > kDampingCeiling) return finish(Termination::Stalled, f_cost);
                continue;
            }
            bool moved = false;
            for (std::size_t k = 0; k < n; ++k) {
                if (x[k] <= lb[k] && dl[k] < 0.0) dl[k] = 0.0;
                if (x[k] >= ub[k] && dl[k] > 0.0) dl[k] = 0.0;
                xt[k] = std::fmin(ub[k], std::fmax(lb[k], x[k] + dl[k]));
                // h is the move left after clamping, not the step the solver asked for: x = 9, ub
                // = 10 and dl = 3 give xt = 10 and h = 1. The predicted reduction and the step
                // test both use h, so they describe the point that is actually evaluated.
                h[k] = xt[k] - x[k];
                if (h[k] != 0.0) moved = true;
            }
            // No coordinate changed, because the bounds block the step or it vanished in rounding.
            // Evaluating the same point again could not lower the cost, so only the damping is
            // raised.
            if (!moved) {
                if (lambda > kDampingCeiling) return finish(Termination::Stalled, f_cost);
                lambda *= cfg.lambda_up;
                continue;
            }
            jh.resize(m);
            mat_vec(jac, h, m, n, jh);
            double gh = 0.0;
            for (std::size_t k = 0; k < n; ++k) gh += g[k] * h[k];
            // This is the drop of the linear model, |r|^2 - |r + J h|^2 = -2 g.h - |J h|^2. With r
            // = 2, J = 1 and h = -1, g is 2 and pred is 4 - 1 = 3, matching a model cost that
            // falls from 4 to 1. Clamping can turn the step so that pred is zero or negative.
            pred = -2.0 * gh - sum_squares(jh);

            Status ev = jstep.residuals(xt, r_trial);
            rep.evals += 1;
            if (ev && r_trial.size() != m) return Err{kInconsistentLength};
            // A residual error at a trial point counts as a rejected step, and more damping
            // normally brings the next trial closer to x. An error at the start point, by
            // contrast, ends the run. There is no ceiling test on this path; the trial limit
            // bounds it.
            if (!ev) {
                lambda *= cfg.lambda_up;
                continue;
            }
            f_new = sum_squares(r_trial);
            // The decrease must be strict. A NaN cost also fails this comparison, so such a point
            // is rejected and never becomes x.
            if (f_cost > f_new) break;
            if (cfg.damping == Damping::GainRatio) {
                // Successive rejections raise the damping ever faster: from lambda = 1 and nu = 2
                // it goes to 2, 8 and 64.
                lambda *= nu;
                nu *= 2.0;
            } else {
                lambda *= cfg.lambda_up;
            }
            if (lambda > kDampingCeiling) return finish(Termination::Stalled, f_cost);
        }

        // Accept the trial point.
        x.swap(xt);
        // The trial residual already belongs to the new x, so the next round needs no fresh
        // evaluation of it.
        r.swap(r_trial);
        rep.gain_ratio = std::numeric_limits<double>::quiet_NaN();
        if (pred > 0.0) {
            const double rho = (f_cost - f_new) / pred;
            rep.gain_ratio = rho;
            if (cfg.damping == Damping::GainRatio) {
                const double t = 2.0 * rho - 1.0;
                // The factor follows how well the model predicted the drop. rho = 1 gives 0,
                // lifted to the floor of 1/3; rho = 0.5 leaves lambda unchanged; rho = 0.1 gives t
                // = -0.8 and a factor of 1.512, so a poor step raises the damping although it was
                // accepted.
                lambda *= std::fmax(1.0 / 3.0, 1.0 - t * t * t);
                nu = 2.0;
            } else {
                lambda /= cfg.lambda_down;
            }
        } else {
            // The cost fell although the model predicted no drop, so a ratio would mean nothing.
            // gain_ratio stays NaN and the fixed divisor is used in both damping modes.
            lambda /= cfg.lambda_down;
        }

        const double s = std::fmax(std::fabs(f_cost), kCostFloor);
        // The actual and the predicted relative drop must both be small. A tiny actual gain alone
        // does not stop the run while the model still promises more, and a negative prediction
        // does not count as convergence.
        if ((f_cost - f_new) / s < cfg.ftol && pred / s >= 0.0 && pred / s < cfg.ftol)
            return finish(Termination::Cost, f_new);
        // The added xtol keeps the threshold above zero when x is at the origin: with xtol = 1e-12
        // it is 1e-24 there.
        if (norm2_sum_squares(h) <= cfg.xtol * (norm2_sum_squares(x) + cfg.xtol)) return finish(Termination::Step, f_new);
        if (rep.evals >= cfg.max_evals) return finish(Termination::MaxIterations, f_new);
        // The stopping tests above return before this line, so the accepted step that ends a run
        // through them is not counted; a run that converges on its first step reports 0
        // iterations.
        rep.iterations += 1;
        if (rep.iterations >= cfg.max_iterations) return finish(Termination::MaxIterations, f_new);
        // The old cost is replaced only here because the gain ratio and the cost test above
        // compare against it.
        f_cost = f_new;
    }
}

}  // namespace corlith
