// Trust-region-reflective back-end of the thickness refinement (Branch,
// Coleman and Li): Coleman-Li scaling by the distance to the bound the
// gradient points at, the exact trust-region subproblem in the scaled
// variables solved with QR factorisations, and a step that is taken up to the
// first bound, reflected off it, or replaced by a scaled anti-gradient step,
// whichever the quadratic model likes best. Every iterate stays strictly
// inside the (finite) box.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/synthesis/linalg.hpp"
#include "smatrix/synthesis/thick_opt.hpp"

namespace corlith {

// A copy of x moved strictly inside [lb, ub]: by rstep * max(1, |bound|) off
// an active bound, or with rstep = 0 to the next representable value inside;
// the midpoint when the box is narrower than that.
RealBuf shift_strictly_inside(std::span<const double> x, std::span<const double> lb,
                              std::span<const double> ub, double rstep);

// (v, dv): the distance to the bound the negative gradient points at (1 when
// that bound is infinite or the gradient is 0) and its sign.
void coleman_li_scaling(std::span<const double> x, std::span<const double> g, std::span<const double> lb,
                        std::span<const double> ub, RealBuf& v, RealBuf& dv);

struct BoundDistance {
    double t;
    std::vector<bool> hit;  // components that reach a bound at t
};
// The largest t with x + t s inside the box.
BoundDistance distance_to_bounds(std::span<const double> x, std::span<const double> s,
                                 std::span<const double> lb, std::span<const double> ub);

// Buffers of the subproblem, kept by the caller between calls; p holds the
// step of the last call.
struct SubproblemWork {
    StackedWork stacked;
    RealBuf neg_uf, e, p, q;
};
// The scaled step of the trust-region subproblem for the factor R (n x n) of
// the augmented system and uf, its transformed right-hand side, into work.p;
// returns the Levenberg-Marquardt parameter alpha that is carried between
// calls.
Result<double> solve_trust_region_subproblem(std::span<const double> r, std::span<const double> uf, std::size_t m,
                                             std::size_t n, double gn, double delta, double alpha,
                                             SubproblemWork& work);

struct ChosenStep {
    RealBuf step;    // in the variables
    RealBuf step_h;  // scaled
    double predicted;
};
// Picks among the (bound-cut) trust-region step, its reflection and the scaled
// anti-gradient step by the value of the quadratic model.
ChosenStep choose_step(std::span<const double> x, std::span<const double> jh, std::size_t m,
                       std::span<const double> diag_h, std::span<const double> g_h, RealBuf p, RealBuf p_h,
                       std::span<const double> d, double delta, std::span<const double> lb,
                       std::span<const double> ub, double theta);

Result<LmOutcome> run_trust_region_reflective(const JacobianStep& step, std::span<const double> x0,
                                              std::span<const double> lb, std::span<const double> ub,
                                              const LmConfig& config);

}  // namespace corlith
