// Thickness refinement: the settings (`LmConfig`), the run report (`LmReport`),
// the finite-difference Jacobian, and the driver over a residual problem that
// runs the builtin bounded Levenberg-Marquardt back-end or the
// trust-region-reflective one (trf.hpp).
//
// The driver is generic over the kind of residual problem. A problem is any
// type with
//
//   Status residuals(std::span<const double> x, RealBuf& out) const;
//
// callable from several threads at once (the Jacobian columns run on the
// pool), which fills `out` with the residual vector at x (resizing it) or
// returns an error text. A problem that can also differentiate itself offers
//
//   Result<std::optional<std::size_t>> analytic_jacobian(std::span<const double> x,
//                                                         RealBuf& jac) const;
//
// which returns the number of rows written (row-major, one column per
// parameter), nullopt when it cannot express the Jacobian (the driver then
// differences), or an error text.
//
// `bounded_least_squares_fd` always differences; `bounded_least_squares_analytic`
// asks the problem first. Both return the solution vector and the report, or an
// error text that begins with the back-end's prefix ("levenberg_marquardt: " or
// "trust_region_reflective: ") unless it comes from the problem itself.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith {

enum class Damping : std::uint8_t { GainRatio = 0, Fixed = 1 };
enum class JacobianMode : std::uint8_t { Analytic = 0, Fd = 1 };
enum class OptimizerBackend : std::uint8_t {
    Builtin = 0,
    MinpackLm = 1,
    Trf = 2,
    ArgminGaussNewton = 3,
    ArgminTrustRegion = 4,
};
enum class Termination : std::uint8_t { Gradient = 0, Step = 1, Cost = 2, MaxIterations = 3, Stalled = 4 };

inline constexpr OptimizerBackend kAllBackends[] = {
    OptimizerBackend::Builtin, OptimizerBackend::MinpackLm, OptimizerBackend::Trf,
    OptimizerBackend::ArgminGaussNewton, OptimizerBackend::ArgminTrustRegion};

// "gain_ratio", "fixed" / "analytic", "fd" / "builtin", "minpack_lm", ... /
// "Gradient", "Step", ...
const char* damping_text(Damping d);
const char* jacobian_mode_text(JacobianMode m);
const char* optimizer_backend_text(OptimizerBackend b);
const char* termination_text(Termination t);

// Exact, case-sensitive match of one of the five back-end names.
Result<OptimizerBackend> parse_optimizer_backend(std::string_view text);
// Whether this build has an implementation of the back-end.
bool backend_available(OptimizerBackend b);
// The driver's refusal of a back-end without implementation, naming the
// back-ends this build runs.
std::string backend_unavailable_error(OptimizerBackend b);
// The settings refusal of the same (what `LmConfig` construction raises).
std::string backend_not_in_build_error(OptimizerBackend b);

struct LmConfig {
    std::uint64_t max_iterations = 200;
    std::uint64_t max_evals = 100000;
    double ftol = 1e-12;
    double xtol = 1e-12;
    double gtol = 1e-10;
    double lambda_init = 1e-3;
    double lambda_up = 5.0;
    double lambda_down = 3.0;
    Damping damping = Damping::GainRatio;
    bool gtol_scale_invariant = true;
    JacobianMode jacobian = JacobianMode::Analytic;
    OptimizerBackend optimizer = OptimizerBackend::Builtin;
};

// Builds a validated LmConfig from its twelve fields as a caller spells them;
// the first failing check is the error.
Result<LmConfig> make_lm_config(std::uint64_t max_iterations, std::uint64_t max_evals, double ftol,
                                double xtol, double gtol, double lambda_init, double lambda_up,
                                double lambda_down, std::string_view damping,
                                bool gtol_scale_invariant, std::string_view jacobian,
                                std::string_view optimizer);

// "LmConfig(max_iterations=200, ftol=1.0e-12, damping=GainRatio, jacobian=Analytic, optimizer=\"builtin\")"
std::string lm_config_repr(const LmConfig& c);

struct LmReport {
    std::uint64_t iterations = 0;
    std::uint64_t evals = 0;
    double cost = 0.0;
    Termination termination = Termination::Stalled;
    double gain_ratio = 0.0;
    std::uint64_t analytic_jacobians = 0;
    OptimizerBackend backend = OptimizerBackend::Builtin;
};

struct LmOutcome {
    RealBuf x;
    LmReport report;
};

// ---------------------------------------------------------------------------
// Type-erased views of a problem, used by the back-ends.
// ---------------------------------------------------------------------------

// A non-owning reference to a callable.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
    FnRef(const F& f)  // NOLINT: implicit on purpose
        : obj_(static_cast<const void*>(&f)), call_([](const void* o, A... a) -> R {
              return (*static_cast<const F*>(o))(std::forward<A>(a)...);
          }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    const void* obj_;
    R (*call_)(const void*, A...);
};

using ResidualFn = FnRef<Status(std::span<const double>, RealBuf&)>;
using AnalyticJacobianFn = FnRef<Result<std::optional<std::size_t>>(std::span<const double>, RealBuf&)>;

// Central differences of the residual function at x into jac (resized to m x n,
// row-major). Column 0 runs on the calling thread and fixes m; the other
// columns run on the pool. Returns the number of evaluations, 2n.
Result<std::size_t> fd_jacobian(ResidualFn residuals, std::span<const double> x, RealBuf& jac);

template <class P>
concept ResidualProblem = requires(const P& p, std::span<const double> x, RealBuf& out) {
    { p.residuals(x, out) } -> std::same_as<Status>;
};

template <class P>
concept AnalyticResidualProblem =
    ResidualProblem<P> && requires(const P& p, std::span<const double> x, RealBuf& jac) {
        { p.analytic_jacobian(x, jac) } -> std::same_as<Result<std::optional<std::size_t>>>;
    };

// The non-generic core of both drivers; `analytic` is null for the
// finite-difference driver.
Result<LmOutcome> run_bounded_least_squares(ResidualFn residuals, const AnalyticJacobianFn* analytic,
                                            std::span<const double> x0, std::span<const double> lb,
                                            std::span<const double> ub, const LmConfig& config);

template <ResidualProblem P>
Result<LmOutcome> bounded_least_squares_fd(const P& problem, std::span<const double> x0,
                                           std::span<const double> lb, std::span<const double> ub,
                                           const LmConfig& config) {
    auto res = [&problem](std::span<const double> x, RealBuf& out) { return problem.residuals(x, out); };
    return run_bounded_least_squares(ResidualFn(res), nullptr, x0, lb, ub, config);
}

template <AnalyticResidualProblem P>
Result<LmOutcome> bounded_least_squares_analytic(const P& problem, std::span<const double> x0,
                                                 std::span<const double> lb,
                                                 std::span<const double> ub, const LmConfig& config) {
    auto res = [&problem](std::span<const double> x, RealBuf& out) { return problem.residuals(x, out); };
    auto jac = [&problem](std::span<const double> x, RealBuf& j) { return problem.analytic_jacobian(x, j); };
    AnalyticJacobianFn jac_fn(jac);
    return run_bounded_least_squares(ResidualFn(res), &jac_fn, x0, lb, ub, config);
}

template <ResidualProblem P>
Result<std::size_t> fd_jacobian(const P& problem, std::span<const double> x, RealBuf& jac) {
    auto res = [&problem](std::span<const double> xs, RealBuf& out) { return problem.residuals(xs, out); };
    return fd_jacobian(ResidualFn(res), x, jac);
}

// ---------------------------------------------------------------------------
// Shared by the two back-ends (thick_opt.cpp, trf.cpp).
// ---------------------------------------------------------------------------

// The Jacobian step of one outer iteration: analytic when offered and
// available, differenced otherwise. Adds the evaluations spent to `evals` and
// counts analytic Jacobians in `analytic_count`.
struct JacobianStep {
    ResidualFn residuals;
    const AnalyticJacobianFn* analytic;
    const char* prefix;  // "levenberg_marquardt: " or "trust_region_reflective: "
    bool trf_shape_text;

    Status operator()(std::span<const double> x, std::size_t m, RealBuf& jac, std::uint64_t& evals,
                      std::uint64_t& analytic_count) const;
};

Result<LmOutcome> run_levenberg_marquardt(const JacobianStep& step, std::span<const double> x0,
                                          std::span<const double> lb, std::span<const double> ub,
                                          const LmConfig& config);

}  // namespace corlith
