#include "smatrix/synthesis/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/deposit_lanes.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "smatrix/needle_operator.hpp"

namespace corlith {

namespace {

constexpr double kMissingPenalty = 1e6;

Status check_stack_grid(const SmatrixContext& ctx, const DesignStack& stack) {
    // The point loop reads each row's index at the context's wavelength
    // position: a stack sampled on another grid would be read past its end or
    // scored against the wrong wavelengths.
    if (stack.num_wavs != ctx.wavelengths.size())
        return Err{fmt::format("the stack's index arrays hold {} wavelength(s), but the context's grid has {} - "
                               "evaluate the films on the context's wavelengths",
                               stack.num_wavs, ctx.wavelengths.size())};
    return ok_status();
}

bool any_phase_target(const MeritSpec& spec) {
    return std::any_of(spec.targets.begin(), spec.targets.end(), [](const MeritTarget& t) { return t.phase; });
}

bool any_differential_target(const MeritSpec& spec) {
    return std::any_of(spec.targets.begin(), spec.targets.end(),
                       [](const MeritTarget& t) { return t.differential_passes.has_value(); });
}

// The stack's rows as a Solver on the context's grid: the dispersive table
// row by row, the reciprocals the Solver forms, the whole stack one coherent
// block. Built directly rather than through init_solver, whose refusal of
// optical gain is not the simulation's to make.
Solver stack_solver(const SmatrixContext& ctx, const StackArrays& arr) {
    const std::size_t rows = arr.n_rows, nw = ctx.wavelengths.size();
    Solver sv;
    sv.dispersive = true;
    sv.n_stack.resize(rows * nw);
    sv.n_recip_stack.resize(rows * nw);
    for (std::size_t w = 0; w < nw; ++w)
        for (std::size_t r = 0; r < rows; ++r) {
            const cplx n = arr.indices[w * rows + r];
            sv.n_stack[r * nw + w] = n;
            sv.n_recip_stack[r * nw + w] = recip_hypot(n);
        }
    sv.wavelengths.assign(ctx.wavelengths.begin(), ctx.wavelengths.end());
    sv.sin_theta.assign(ctx.sin_angles.begin(), ctx.sin_angles.end());
    sv.thicknesses.assign(arr.thicknesses.begin(), arr.thicknesses.end());
    sv.incoherent_flags.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) sv.incoherent_flags[r] = arr.incoherent_flags[r] != 0 ? 1 : 0;
    sv.rough_types.assign(arr.rough_types.begin(), arr.rough_types.end());
    sv.rough_vals.assign(arr.rough_vals.begin(), arr.rough_vals.end());
    sv.n_layers = rows;
    sv.coherence_mode = static_cast<std::uint32_t>(CoherenceMode::FullyCoherent);
    return sv;
}

}  // namespace

double sine_of_degrees(double angle_deg) { return std::sin(angle_deg * kPi / 180.0); }

Result<SmatrixContext> SmatrixContext::create(MeritSpec spec, RealBuf angles_deg, RealBuf wavelengths,
                                              double clamp_min, double clamp_max, LmConfig lm,
                                              ThinLayerPolicy policy, SharedEnvironmentSet environments) {
    if (angles_deg.empty() || wavelengths.empty()) return Err{"angles/wavelengths must be non-empty"};
    if (!(clamp_min >= 0.0 && clamp_max > clamp_min)) return Err{"need 0 <= clamp_min < clamp_max"};
    if (!environments && spec.n_envs != 1)
        return Err{fmt::format("SmatrixContext: the MeritSpec declares {} environments, but the context has no "
                               "environment set - it simulates one stack, so demands tagged with the other "
                               "environments could never be scored",
                               spec.n_envs)};
    if (auto unfilled = first_unfilled_curve(spec))
        return Err{fmt::format("SmatrixContext: target {} reads {}{}, a curve the stack simulation does not fill "
                               "(back-side curves and reflection phases are not simulated)",
                               unfilled->target, curve_text(unfilled->curve), unfilled->phase ? " phase" : "")};
    for (std::size_t i = 0; i < spec.color_demands.size(); ++i) {
        const CurveId c = spec.keys[spec.color_demands[i].key_idx].curve;
        if (!simulation_fills(c, false))
            return Err{fmt::format("SmatrixContext: colour demand {} reads {}, a curve the stack simulation does not "
                                   "fill (back-side curves are not simulated)",
                                   i, curve_text(c))};
    }
    SmatrixContext ctx;
    ctx.sin_angles.resize(angles_deg.size());
    for (std::size_t i = 0; i < angles_deg.size(); ++i) ctx.sin_angles[i] = sine_of_degrees(angles_deg[i]);
    ctx.wavelengths = std::move(wavelengths);
    ctx.angles_deg = std::move(angles_deg);
    ctx.spec = std::move(spec);
    ctx.lm = lm;
    ctx.clamp_min = clamp_min;
    ctx.clamp_max = clamp_max;
    ctx.environments = std::move(environments);
    ctx.thin_layer_policy = policy;
    return ctx;
}

// ---------------------------------------------------------------------------
// Simulation

Result<SimResult> simulate_grid(const SmatrixContext& ctx, const DesignStack& stack,
                                std::span<const std::size_t> parameter_films, bool transmittance_deposits) {
    if (Status st = check_stack_grid(ctx, stack); !st) return Err{st.error()};
    const StackArrays arr = stack_solver_arrays(stack);
    const std::size_t rows = arr.n_rows;
    const std::size_t nw = ctx.wavelengths.size();
    const std::size_t na = ctx.angles_deg.size();
    const std::size_t n_points = nw * na;
    const std::size_t n_par = parameter_films.size();
    for (std::size_t f : parameter_films)
        CORLITH_ENSURE(f + 2 < rows, "simulate_grid: parameter film past the last film");

    // R and T come from the Solver's own point kernel on a Solver holding
    // these rows, so a stack simulated here and the same rows given to the
    // Solver agree bit for bit. The derivatives keep the one-point needle path.
    const Solver sv = stack_solver(ctx, arr);
    const SolveFlags rt_flags{true, true, false, false};
    const SolveFlags amp_flags{true, true, false, true};

    RealBuf rs(n_points), rp(n_points), ts(n_points), tp(n_points);
    const bool want_complex = any_phase_target(ctx.spec);
    ComplexBuf amp_s(want_complex ? n_points : 0), amp_p(want_complex ? n_points : 0);
    SimDeposits dep;
    if (n_par > 0) {
        dep.parameter_films.assign(parameter_films.begin(), parameter_films.end());
        dep.n_points = n_points;
        dep.n_par = n_par;
        dep.d_rs.assign(n_points * n_par, 0.0);
        dep.d_rp.assign(n_points * n_par, 0.0);
        dep.d_ts.assign(n_points * n_par, 0.0);
        dep.d_tp.assign(n_points * n_par, 0.0);
    }
    // The films' rows in the solver arrays (row 0 is the ambient).
    std::vector<std::size_t> film_rows(parameter_films.begin(), parameter_films.end());
    for (std::size_t& j : film_rows) ++j;

    // Every batch of points is its own task and writes only its own slots; a
    // point's result does not depend on the batch it rides in, so the output
    // does not depend on how the pool splits the range.
    const std::size_t n_batches = (n_points + kLaneBatch - 1) / kLaneBatch;
    const PointBatches rt_batches(sv, rt_flags), amp_batches(sv, amp_flags);
    const LaneTables tables{sv.n_stack.data(), sv.n_recip_stack.data(), sv.row_stride(), sv.thicknesses.data(),
                            sv.rough_vals.data(), sv.rough_types.data(), rows};
    parallel_chunks(n_batches, 1, [&](std::size_t b_begin, std::size_t b_end) {
        std::unique_ptr<LaneRow[]> lane_rows;
        if (n_par > 0) lane_rows = std::make_unique_for_overwrite<LaneRow[]>(rows);
        PointResponse resp[kLaneBatch];
        for (std::size_t b = b_begin; b < b_end; ++b) {
            const std::size_t p0 = b * kLaneBatch;
            const std::size_t count = std::min(kLaneBatch, n_points - p0);
            rt_batches.intensities(p0, count, rs.data(), rp.data(), ts.data(), tp.data());
            if (want_complex) {
                amp_batches.responses(p0, count, resp);
                for (std::size_t i = 0; i < count; ++i) {
                    amp_s[p0 + i] = resp[i].ts;
                    amp_p[p0 + i] = resp[i].tp;
                }
            }
            if (n_par == 0) continue;
            // The partial stacks around every film, both polarisations, for the
            // batch's points in lanes (of the backward stacks the derivatives
            // read the reflections alone); each film's derivatives then cost a
            // few products, in lanes too.
            LaneBatch batch;
            batch.count = count;
            // A full batch at one angle reads its wavelengths side by side.
            batch.layout = count == kLaneBatch && p0 % nw + kLaneBatch <= nw ? LaneLayout::Contiguous
                                                                                : LaneLayout::Gather;
            for (std::size_t i = 0; i < kLaneBatch; ++i) {
                const std::size_t p = p0 + std::min(i, count - 1);
                const std::size_t a = p / nw, w = p % nw;
                const cplx n0 = arr.indices[w * rows];
                batch.lam[i] = ctx.wavelengths[w];
                batch.nsin_re[i] = n0.real() * ctx.sin_angles[a];
                batch.nsin_im[i] = n0.imag() * ctx.sin_angles[a];
                batch.offset[i] = w;
            }
            block_partial_stacks_rows(0, rows - 1, tables, batch, lane_rows.get(), true);
            DepositOutputs to;
            to.stride = n_par;
            to.count = count;
            to.d_r[0] = dep.d_rs.data() + p0 * n_par;
            to.d_r[1] = dep.d_rp.data() + p0 * n_par;
            if (transmittance_deposits) {
                to.d_t[0] = dep.d_ts.data() + p0 * n_par;
                to.d_t[1] = dep.d_tp.data() + p0 * n_par;
            }
            thickness_deposits_lanes(lane_rows.get(), rows - 1, arr.thicknesses.data(), film_rows, to);
        }
    });

    SimResult out;
    SimCurves& sim = out.curves;
    sim.angles = share(RealBuf(ctx.angles_deg.begin(), ctx.angles_deg.end()));
    sim.wavelengths = share(RealBuf(ctx.wavelengths.begin(), ctx.wavelengths.end()));
    // Unpolarised rows are the means of s and p, formed as the merit forms them.
    RealBuf ru(n_points), tu(n_points);
    for (std::size_t p = 0; p < n_points; ++p) {
        ru[p] = 0.5 * (rs[p] + rp[p]);
        tu[p] = 0.5 * (ts[p] + tp[p]);
    }
    sim.front[curve_code(CurveId::Rs)] = share(std::move(rs));
    sim.front[curve_code(CurveId::Rp)] = share(std::move(rp));
    sim.front[curve_code(CurveId::Ru)] = share(std::move(ru));
    sim.front[curve_code(CurveId::Ts)] = share(std::move(ts));
    sim.front[curve_code(CurveId::Tp)] = share(std::move(tp));
    sim.front[curve_code(CurveId::Tu)] = share(std::move(tu));
    if (want_complex) {
        sim.front_complex[curve_code(CurveId::Ts)] = share(std::move(amp_s));
        sim.front_complex[curve_code(CurveId::Tp)] = share(std::move(amp_p));
    }
    if (any_differential_target(ctx.spec)) {
        double total = 0.0;
        for (std::size_t j = 1; j + 1 < rows; ++j) total += arr.thicknesses[j];
        sim.total_d = total;
        RealBuf front(nw), back(nw);
        for (std::size_t w = 0; w < nw; ++w) {
            front[w] = arr.indices[w * rows].real();
            back[w] = arr.indices[w * rows + rows - 1].real();
        }
        sim.n_front_re = share(std::move(front));
        sim.n_back_re = share(std::move(back));
    } else {
        sim.total_d = 0.0;
        sim.n_front_re = share(RealBuf{1.0});
        sim.n_back_re = share(RealBuf{1.0});
    }
    if (n_par > 0) out.deposits = std::move(dep);
    return out;
}

Result<SimCurves> SmatrixContext::simulate(const DesignStack& stack) const {
    Result<SimResult> r = simulate_grid(*this, stack, {});
    if (!r) return Err{r.error()};
    return std::move(r->curves);
}

Result<std::vector<SimCurves>> build_environment_contexts(const SmatrixContext& ctx, const DesignStack& stack) {
    std::vector<SimCurves> sims;
    if (!ctx.environments) {
        Result<SimCurves> one = ctx.simulate(stack);
        if (!one) return Err{one.error()};
        sims.push_back(std::move(*one));
        return sims;
    }
    Result<std::vector<DesignStack>> stacks = assemble_environment_stacks(*ctx.environments, stack);
    if (!stacks) return Err{stacks.error()};
    for (const DesignStack& s : *stacks) {
        Result<SimCurves> one = ctx.simulate(s);
        if (!one) return Err{one.error()};
        sims.push_back(std::move(*one));
    }
    return sims;
}

Result<double> SmatrixContext::evaluate_merit(const DesignStack& stack) const {
    Result<std::vector<SimCurves>> sims = build_environment_contexts(*this, stack);
    if (!sims) return Err{sims.error()};
    return merit_multi(spec, *sims, kMissingPenalty);
}

// ---------------------------------------------------------------------------
// Parameters

std::vector<ThicknessParam> thickness_params(const DesignStack& stack) {
    std::vector<ThicknessParam> out;
    for (const Span& span : stack.spans) {
        const std::size_t bulk = span.end - span.bulk_start;
        bool all = bulk >= 2;
        double total = 0.0;
        for (std::size_t r = span.bulk_start; r < span.end; ++r) {
            all = all && stack.films[r].optimize;
            total += stack.films[r].thickness;
        }
        // A span whose rows sum to nothing has no proportions to keep: its
        // rows become parameters of their own instead of weights 0/0.
        if (all && total > 0.0 && std::isfinite(total)) {
            ThicknessParam p;
            for (std::size_t r = span.bulk_start; r < span.end; ++r) {
                p.films.push_back(r);
                p.weights.push_back(stack.films[r].thickness / total);
            }
            out.push_back(std::move(p));
            continue;
        }
        for (std::size_t r = span.bulk_start; r < span.end; ++r)
            if (stack.films[r].optimize) out.push_back(ThicknessParam{{r}, {}});
    }
    return out;
}

double param_value(const DesignStack& stack, const ThicknessParam& p) {
    if (p.weights.empty()) return stack.films[p.films.front()].thickness;
    double total = 0.0;
    for (std::size_t f : p.films) total += stack.films[f].thickness;
    return total;
}

Status apply_thickness_params(std::vector<LayerSpec>& films, std::span<const ThicknessParam> params,
                              std::span<const double> values) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ThicknessParam& p = params[i];
        if (p.weights.empty()) {
            const std::size_t f = p.films.front();
            if (f >= films.size()) return Err{fmt::format("film_idx {} out of range", f)};
            films[f].thickness = values[i];
            continue;
        }
        const std::size_t n = std::min(p.films.size(), p.weights.size());
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t f = p.films[j];
            if (f >= films.size()) return Err{fmt::format("film_idx {} out of range", f)};
            films[f].thickness = p.weights[j] * values[i];
        }
    }
    return ok_status();
}

// ---------------------------------------------------------------------------
// The refinement problem

Status ThicknessProblem::residuals(std::span<const double> x, RealBuf& out) const {
    DesignStack trial = stack;
    if (Status st = apply_thickness_params(trial.films, params, x); !st) return st;
    Result<std::vector<SimCurves>> sims = build_environment_contexts(context, trial);
    if (!sims) return Err{sims.error()};
    const std::uint8_t status = residuals_multi(context.spec, *sims, out);
    if (status != kCurvesPresent)
        return Err{std::string("missing curve ") + curve_text(static_cast<CurveId>(status))};
    return ok_status();
}

Result<std::optional<std::size_t>> ThicknessProblem::analytic_jacobian(std::span<const double> x,
                                                                        RealBuf& jac) const {
    const MeritSpec& spec = context.spec;
    if (context.environments) return std::optional<std::size_t>{};
    DesignStack trial = stack;
    if (Status st = apply_thickness_params(trial.films, params, x); !st) return Err{st.error()};
    const std::vector<std::size_t> films = flat_parameter_films(params);
    if (films.empty()) return Err{"simulate_with_deposits: no parameter films"};
    for (std::size_t f : films)
        if (f >= trial.films.size()) return Err{fmt::format("simulate_with_deposits: film {} out of range", f)};
    // Phase rows and colour demands have no recipe: the whole Jacobian is then
    // differenced, so the deposits are not worth simulating.
    if (!spec.color_demands.empty()) return std::optional<std::size_t>{};
    for (const MeritTarget& t : spec.targets)
        if (t.phase && target_overlaps_grid(context.wavelengths, *t.wavelengths)) return std::optional<std::size_t>{};

    // A merit of reflectances alone reads no transmittance deposits.
    bool transmittance_rows = false;
    for (const KeyGroup& key : spec.keys)
        if (key.curve != CurveId::Rs && key.curve != CurveId::Rp && key.curve != CurveId::Ru) transmittance_rows = true;
    Result<SimResult> sim = simulate_grid(context, trial, films, transmittance_rows);
    if (!sim) return Err{sim.error()};
    if (!sim->deposits) return Err{"simulate_with_deposits: deposits not produced"};
    const SimCurves& curves = sim->curves;
    const SimDeposits& dep = *sim->deposits;
    const std::size_t nw = context.wavelengths.size();
    const std::span<const double> sim_wl(context.wavelengths.data(), nw);
    const std::span<const double> sim_angles(context.angles_deg.data(), context.angles_deg.size());

    std::vector<RowRecipe> recipes;
    recipes.reserve(spec.n_residuals());
    for (std::size_t k = 0; k < spec.keys.size(); ++k) {
        const KeyGroup& key = spec.keys[k];
        const std::size_t a = nearest_index(sim_angles, key.angle);
        auto runs = [&](std::uint8_t code) -> std::span<const double> {
            if (code > 5 || !curves.front[code]) return {};
            return std::span<const double>(curves.front[code]->data() + a * nw, nw);
        };
        for (const MeritTarget& t : spec.targets) {
            if (t.key_idx != k) continue;
            const TargetView view{std::span<const double>(*t.wavelengths),
                                  std::span<const double>(*t.normalized),
                                  std::span<const double>(*t.tolerances),
                                  t.band ? std::span<const double>(*t.band) : std::span<const double>(),
                                  t.norm_factor,
                                  t.weight,
                                  t.count_norm,
                                  t.integral,
                                  static_cast<std::uint8_t>(t.kind),
                                  static_cast<std::uint8_t>(t.transform)};
            if (Status st = append_target_recipes(view, curve_code(key.curve), runs, sim_wl, a, recipes); !st)
                return Err{st.error()};
        }
    }
    const DepositView view{dep.d_rs, dep.d_rp, dep.d_ts, dep.d_tp, dep.n_points, dep.n_par};
    if (Status st = assemble_analytic_jacobian(recipes, view, params, nw, jac); !st) return Err{st.error()};
    return std::optional<std::size_t>{recipes.size()};
}

// ---------------------------------------------------------------------------
// Refinement

Result<std::pair<double, std::optional<LmOutcome>>> SmatrixContext::optimize_thicknesses(DesignStack& stack) {
    using Outcome = std::pair<double, std::optional<LmOutcome>>;
    if (Status st = check_stack_grid(*this, stack); !st) return Err{st.error()};
    std::vector<ThicknessParam> params = thickness_params(stack);
    if (params.empty()) {
        Result<double> m = evaluate_merit(stack);
        if (!m) return Err{m.error()};
        return Outcome{*m, std::nullopt};
    }
    const bool with_envs = environments != nullptr;
    const std::size_t n = params.size();
    RealBuf x0(n), lb(n), ub(n);
    const double floor = (thin_layer_policy == ThinLayerPolicy::ClampUpAlways || with_envs) ? clamp_min : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x0[i] = std::clamp(param_value(stack, params[i]), 0.0, clamp_max);
        lb[i] = floor;
        ub[i] = clamp_max;
    }
    ThicknessProblem problem{stack, params, *this};
    Result<LmOutcome> run = lm.jacobian == JacobianMode::Fd
                                ? bounded_least_squares_fd(problem, x0, lb, ub, lm)
                                : bounded_least_squares_analytic(problem, x0, lb, ub, lm);
    if (!run) return Err{run.error()};
    if (Status st = apply_thickness_params(stack.films, params, run->x); !st) return Err{st.error()};
    const ThinLayerPolicy policy = with_envs ? ThinLayerPolicy::ClampUpAlways : thin_layer_policy;
    Result<ClampReport> clamp = stack.clamp_all(clamp_min, clamp_max, policy, false);
    if (!clamp) return Err{clamp.error()};
    removed_spans.insert(removed_spans.end(), clamp->spans_removed.begin(), clamp->spans_removed.end());
    spans_capped_total += clamp->spans_capped;
    rows_removed_total += clamp->rows_removed;
    Result<double> m = evaluate_merit(stack);
    if (!m) return Err{m.error()};
    return Outcome{*m, std::move(*run)};
}

}  // namespace corlith
