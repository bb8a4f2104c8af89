// The evaluation context of a design: one grid of wavelengths and angles, one
// MeritSpec, the refinement settings and the thickness clamps. It
// simulates a design stack (the whole stack as one coherent block, with the
// thickness derivatives of Rs, Rp, Ts and Tp on request), scores it, and
// refines the thicknesses of its optimize-flagged films in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/synthesis/environments.hpp"
#include "smatrix/synthesis/jacobian.hpp"
#include "smatrix/synthesis/merit.hpp"
#include "smatrix/synthesis/structure.hpp"
#include "smatrix/synthesis/thick_opt.hpp"

namespace corlith {

// Thickness derivatives of Rs, Rp, Ts and Tp (per nm) at every grid point with
// respect to the parameter films: n_points x n_par each, row-major by point.
struct SimDeposits {
    std::vector<std::size_t> parameter_films;
    RealBuf d_rs, d_rp, d_ts, d_tp;
    std::size_t n_points = 0;
    std::size_t n_par = 0;
};

struct SimResult {
    SimCurves curves;
    std::optional<SimDeposits> deposits;
};

// One refinement parameter: a single film row (weights empty), or a span's bulk
// rows moving together (row j receives weights[j] x value).
using ThicknessParam = ParamFilms;

struct SmatrixContext {
    RealBuf wavelengths;
    RealBuf angles_deg;
    RealBuf sin_angles;
    MeritSpec spec;
    std::vector<std::string> removed_spans;
    std::uint64_t spans_capped_total = 0;
    std::uint64_t rows_removed_total = 0;
    LmConfig lm;
    double clamp_min = 2.0;
    double clamp_max = 1000.0;
    SharedEnvironmentSet environments;
    ThinLayerPolicy thin_layer_policy = ThinLayerPolicy::Remove;
    // The films of the last design whose outer-face seeds the needle step tried
    // without a gain: a run whose design stays put tries them once. Absent
    // until a trial has been made (a bare substrate's films are empty too).
    std::optional<std::vector<LayerSpec>> face_trials_rejected;
    // Seeds the scan chose at one design (its films) that came to nothing: the
    // clamp floor acted in their refinement (a film removed or held at the
    // floor) and the merit ended no lower than before the seed. The needle
    // step undoes them and does not choose them again while the design stays
    // put.
    struct RejectedSeed {
        std::string material;
        std::size_t film_idx = 0;
        double depth = 0.0;
    };
    std::vector<LayerSpec> seeds_rejected_at;
    std::vector<RejectedSeed> seeds_rejected;
    // Set by design runs: when a refinement thins single-row films below
    // clamp_min, which the clamp pass would take away, it is made again with
    // those films held at clamp_min, and the design with the lower merit is
    // kept. A design run would otherwise lose a needle refined to just under
    // the floor, ending worse than before the needle, and insert it again.
    bool hold_gainful_thin = false;
    std::uint64_t rows_held_total = 0;  // films so held, over the context's life
    // Set by design runs: the clamp pass after a refinement leaves the films
    // it does not refine (fixed films, an environment's own rows) as given.
    bool keep_fixed_rows = false;
    // Whether the merit's lookup can read the grid (check_design_grid), found
    // once by create: the grid never changes after it, and every merit
    // evaluation and refinement asks.
    bool grid_scorable = true;

    // Checks the grids and clamps, and refuses a spec this context could never
    // score: several environments without an environment set, or a target on a
    // curve the simulation does not fill.
    static Result<SmatrixContext> create(MeritSpec spec, RealBuf angles_deg, RealBuf wavelengths,
                                         double clamp_min, double clamp_max, LmConfig lm,
                                         ThinLayerPolicy policy, SharedEnvironmentSet environments = nullptr);

    std::size_t n_points() const { return wavelengths.size() * angles_deg.size(); }

    // Ok when the grid can be scored, else the grid's refusal under `operation`.
    Status scored_grid(std::string_view operation) const;
    Result<SimCurves> simulate(const DesignStack& stack) const;
    Result<double> evaluate_merit(const DesignStack& stack) const;
    // Refines in place; the outcome is absent when no film is a parameter.
    // The clamp pass after the solve follows the policy's in-cycle rule, or
    // with `final_pass` (the refinement that ends a design run) its final
    // one: under "clamp_up_final" a film the solve thins under the floor is
    // then raised to it rather than taken out. `operation` names the caller
    // in the refusal of a grid the merit cannot read.
    Result<std::pair<double, std::optional<LmOutcome>>> optimize_thicknesses(
        DesignStack& stack, bool final_pass = false,
        std::string_view operation = "SmatrixContext.optimize_thicknesses");
};

// sin(angle x pi / 180), the product taken first.
double sine_of_degrees(double angle_deg);

// The stack on the context's grid, with deposits for `parameter_films` when it
// is not empty; without `transmittance_deposits` the transmittance deposits stay
// zero (for a caller that reads reflectance deposits only).
Result<SimResult> simulate_grid(const SmatrixContext& ctx, const DesignStack& stack,
                                std::span<const std::size_t> parameter_films, bool transmittance_deposits = true);

// The environment runtime's simulations: with an environment set attached, one
// SimCurves per environment in roster order (the roster order is the
// environment numbering of the MeritSpec), each the simulation of that
// environment's assembly around the design's current films; the first error
// drops the partial list. Without a set, the one simulation of the design.
Result<std::vector<SimCurves>> build_environment_contexts(const SmatrixContext& ctx, const DesignStack& stack);

// The refinement parameters of a stack, span by span.
std::vector<ThicknessParam> thickness_params(const DesignStack& stack);
double param_value(const DesignStack& stack, const ThicknessParam& p);
Status apply_thickness_params(std::vector<LayerSpec>& films, std::span<const ThicknessParam> params,
                              std::span<const double> values);

// What a refinement problem keeps between its evaluations (evaluator.cpp): a
// refinement moves thicknesses only, so what follows from the rows' materials
// and the grid is built once, and the Jacobian at the point just evaluated
// reuses that evaluation's R and T. A copy of the handle starts empty.
struct ProblemMemo;
class ProblemMemoHandle {
public:
    ProblemMemoHandle();
    ProblemMemoHandle(const ProblemMemoHandle&);
    ProblemMemoHandle& operator=(const ProblemMemoHandle&);
    ~ProblemMemoHandle();
    ProblemMemo& get() const { return *memo_; }

private:
    std::unique_ptr<ProblemMemo> memo_;
};

// What the refinement drivers evaluate: private copies of everything. The
// evaluations of one problem may run on several threads at once.
struct ThicknessProblem {
    DesignStack stack;
    std::vector<ThicknessParam> params;
    SmatrixContext context;
    ProblemMemoHandle memo{};

    Status residuals(std::span<const double> x, RealBuf& out) const;
    Result<std::optional<std::size_t>> analytic_jacobian(std::span<const double> x, RealBuf& jac) const;
};

}  // namespace corlith
