#include "smatrix/synthesis/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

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
    ctx.grid_scorable = static_cast<bool>(check_design_grid("SmatrixContext", ctx.wavelengths, ctx.angles_deg));
    return ctx;
}

Status SmatrixContext::scored_grid(std::string_view operation) const {
    if (grid_scorable) return ok_status();
    return check_design_grid(operation, wavelengths, angles_deg);
}

// ---------------------------------------------------------------------------
// Simulation

namespace {

// The R and T rows (and the transmission amplitudes) one pass over the grid fills.
struct RtRows {
    RealBuf rs, rp, ts, tp;
    ComplexBuf amp_s, amp_p;

    RtRows(std::size_t n_points, bool want_complex)
        : rs(n_points), rp(n_points), ts(n_points), tp(n_points), amp_s(want_complex ? n_points : 0),
          amp_p(want_complex ? n_points : 0) {}
};

// One pass over the grid's points of the rows `arr` (their indices) solved by
// `sv` (a Solver on the same rows, holding the thicknesses simulated): R and T
// into `rt` when given, with the transmission amplitudes when `want_complex`,
// and the deposits of `parameter_films` into `dep`, whose buffers the caller
// has sized. R and T come from the Solver's own point kernel, so a stack
// simulated here and the same rows given to the Solver agree bit for bit.
void grid_pass(const SmatrixContext& ctx, const StackArrays& arr, const Solver& sv,
               std::span<const std::size_t> parameter_films, bool transmittance_deposits, bool want_complex,
               RtRows* rt, SimDeposits& dep) {
    const std::size_t rows = arr.n_rows;
    const std::size_t nw = ctx.wavelengths.size();
    const std::size_t na = ctx.angles_deg.size();
    const std::size_t n_points = nw * na;
    const std::size_t n_par = parameter_films.size();
    const SolveFlags rt_flags{true, true, false, false};
    const SolveFlags amp_flags{true, true, false, true};
    const PointBatches rt_batches(sv, rt_flags), amp_batches(sv, amp_flags);
    // On one worker, splitting the range only costs.
    const bool alone = pool_has_one_worker();

    if (n_par == 0) {
        if (!rt) return;
        // Curves alone, as the Solver's own solve walks them: each run of
        // wavelengths through every angle (consecutive batches read the same
        // rows), handed to the kernel in runs. A point's bits do not depend on
        // the batch or the run it rides in.
        const std::size_t per_angle = (nw + kLaneBatch - 1) / kLaneBatch;
        const std::size_t n_batches = per_angle * na;
        parallel_chunks(n_batches, alone ? n_batches + 1 : 2, [&](std::size_t b, std::size_t e) {
            PointBatches::BatchAt run[PointBatches::kRun];
            PointResponse resp[kLaneBatch];
            std::size_t n = 0;
            auto flush = [&] {
                rt_batches.intensities_run({run, n}, rt->rs.data(), rt->rp.data(), rt->ts.data(), rt->tp.data());
                n = 0;
            };
            for (std::size_t k = b; k < e; ++k) {
                const std::size_t a = k % na, w0 = (k / na) * kLaneBatch;
                const std::size_t count = std::min(kLaneBatch, nw - w0);
                run[n++] = {a, w0, count};
                if (n == PointBatches::kRun) flush();
                if (!want_complex) continue;
                amp_batches.responses_at(a, w0, count, resp);
                for (std::size_t i = 0; i < count; ++i) {
                    rt->amp_s[a * nw + w0 + i] = resp[i].ts;
                    rt->amp_p[a * nw + w0 + i] = resp[i].tp;
                }
            }
            if (n > 0) flush();
        });
        return;
    }
    // The films' rows in the solver arrays (row 0 is the ambient).
    std::vector<std::size_t> film_rows(parameter_films.begin(), parameter_films.end());
    for (std::size_t& j : film_rows) ++j;

    // Every batch of points is its own task and writes only its own slots; a
    // point's result does not depend on the batch it rides in, so the output
    // does not depend on how the pool splits the range.
    const std::size_t n_batches = (n_points + kLaneBatch - 1) / kLaneBatch;
    const LaneTables tables{sv.n_stack.data(), sv.n_recip_stack.data(), sv.row_stride(), sv.thicknesses.data(),
                            sv.rough_vals.data(), sv.rough_types.data(), rows};
    parallel_chunks(n_batches, alone ? n_batches + 1 : 1, [&](std::size_t b_begin, std::size_t b_end) {
        std::unique_ptr<LaneRow[]> lane_rows = std::make_unique_for_overwrite<LaneRow[]>(rows);
        PointResponse resp[kLaneBatch];
        for (std::size_t b = b_begin; b < b_end; ++b) {
            const std::size_t p0 = b * kLaneBatch;
            const std::size_t count = std::min(kLaneBatch, n_points - p0);
            if (rt) {
                rt_batches.intensities(p0, count, rt->rs.data(), rt->rp.data(), rt->ts.data(), rt->tp.data());
                if (want_complex) {
                    amp_batches.responses(p0, count, resp);
                    for (std::size_t i = 0; i < count; ++i) {
                        rt->amp_s[p0 + i] = resp[i].ts;
                        rt->amp_p[p0 + i] = resp[i].tp;
                    }
                }
            }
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
            to.p_as_s = at_normal_incidence(batch);
            to.d_r[0] = dep.d_rs.data() + p0 * n_par;
            to.d_r[1] = dep.d_rp.data() + p0 * n_par;
            if (transmittance_deposits) {
                to.d_t[0] = dep.d_ts.data() + p0 * n_par;
                to.d_t[1] = dep.d_tp.data() + p0 * n_par;
            }
            // The thicknesses simulated are the Solver's: a problem's cached
            // rows keep the thicknesses they were built with.
            thickness_deposits_lanes(lane_rows.get(), rows - 1, sv.thicknesses.data(), film_rows, to);
        }
    });
}

// What a merit reads of a simulation beyond its R and T rows.
struct CurveNeeds {
    bool complex = false;       // the transmission amplitudes (a phase target)
    bool differential = false;  // the films' total thickness and the reference indices
    bool ru = true, tu = true;  // stored unpolarised rows
};

// The needs of `spec`; with `stored_unpolarised_only_if_read` the unpolarised
// rows are stored only when a key reads them (a recipe reads stored rows; the
// merit forms absent ones from s and p the same way).
CurveNeeds curve_needs(const MeritSpec& spec, bool stored_unpolarised_only_if_read) {
    CurveNeeds needs;
    needs.complex = any_phase_target(spec);
    needs.differential = any_differential_target(spec);
    if (stored_unpolarised_only_if_read) {
        needs.ru = needs.tu = false;
        for (const KeyGroup& key : spec.keys) {
            needs.ru = needs.ru || key.curve == CurveId::Ru || key.curve == CurveId::Au;
            needs.tu = needs.tu || key.curve == CurveId::Tu || key.curve == CurveId::Au;
        }
    }
    return needs;
}

// The grid and reference rows of a simulation's curves: the real parts of the
// entrance and exit indices when `references`, else only the unit row.
struct CurveFrame {
    SharedReal angles, wavelengths, unit, n_front_re, n_back_re;
};

CurveFrame curve_frame(const SmatrixContext& ctx, const StackArrays& arr, bool references) {
    CurveFrame f;
    f.angles = share(RealBuf(ctx.angles_deg.begin(), ctx.angles_deg.end()));
    f.wavelengths = share(RealBuf(ctx.wavelengths.begin(), ctx.wavelengths.end()));
    f.unit = share(RealBuf{1.0});
    if (references) {
        const std::size_t rows = arr.n_rows, nw = ctx.wavelengths.size();
        RealBuf front(nw), back(nw);
        for (std::size_t w = 0; w < nw; ++w) {
            front[w] = arr.indices[w * rows].real();
            back[w] = arr.indices[w * rows + rows - 1].real();
        }
        f.n_front_re = share(std::move(front));
        f.n_back_re = share(std::move(back));
    }
    return f;
}

// The curves of one pass: the frame's grid and references, the rows of `rt`,
// the unpolarised rows asked for (the means of s and p, formed as the merit
// forms them) and, for a differential target, the films' total thickness.
SimCurves finish_curves(const CurveFrame& frame, const CurveNeeds& needs, std::span<const double> thicknesses,
                        RtRows&& rt) {
    SimCurves sim;
    sim.angles = frame.angles;
    sim.wavelengths = frame.wavelengths;
    const std::size_t n_points = rt.rs.size();
    if (needs.ru) {
        RealBuf ru(n_points);
        for (std::size_t p = 0; p < n_points; ++p) ru[p] = 0.5 * (rt.rs[p] + rt.rp[p]);
        sim.front[curve_code(CurveId::Ru)] = share(std::move(ru));
    }
    if (needs.tu) {
        RealBuf tu(n_points);
        for (std::size_t p = 0; p < n_points; ++p) tu[p] = 0.5 * (rt.ts[p] + rt.tp[p]);
        sim.front[curve_code(CurveId::Tu)] = share(std::move(tu));
    }
    sim.front[curve_code(CurveId::Rs)] = share(std::move(rt.rs));
    sim.front[curve_code(CurveId::Rp)] = share(std::move(rt.rp));
    sim.front[curve_code(CurveId::Ts)] = share(std::move(rt.ts));
    sim.front[curve_code(CurveId::Tp)] = share(std::move(rt.tp));
    if (needs.complex) {
        sim.front_complex[curve_code(CurveId::Ts)] = share(std::move(rt.amp_s));
        sim.front_complex[curve_code(CurveId::Tp)] = share(std::move(rt.amp_p));
    }
    sim.total_d = 0.0;
    sim.n_front_re = sim.n_back_re = frame.unit;
    if (needs.differential) {
        double total = 0.0;
        for (std::size_t j = 1; j + 1 < thicknesses.size(); ++j) total += thicknesses[j];
        sim.total_d = total;
        sim.n_front_re = frame.n_front_re;
        sim.n_back_re = frame.n_back_re;
    }
    return sim;
}

// Deposit buffers of n_points x n_par each, zero.
void zero_deposits(SimDeposits& dep, std::span<const std::size_t> parameter_films, std::size_t n_points) {
    const std::size_t n_par = parameter_films.size();
    dep.parameter_films.assign(parameter_films.begin(), parameter_films.end());
    dep.n_points = n_points;
    dep.n_par = n_par;
    dep.d_rs.assign(n_points * n_par, 0.0);
    dep.d_rp.assign(n_points * n_par, 0.0);
    dep.d_ts.assign(n_points * n_par, 0.0);
    dep.d_tp.assign(n_points * n_par, 0.0);
}

}  // namespace

Result<SimResult> simulate_grid(const SmatrixContext& ctx, const DesignStack& stack,
                                std::span<const std::size_t> parameter_films, bool transmittance_deposits) {
    if (Status st = check_stack_grid(ctx, stack); !st) return Err{st.error()};
    const StackArrays arr = stack_solver_arrays(stack);
    const std::size_t rows = arr.n_rows;
    const std::size_t n_points = ctx.n_points();
    const std::size_t n_par = parameter_films.size();
    for (std::size_t f : parameter_films)
        CORLITH_ENSURE(f + 2 < rows, "simulate_grid: parameter film past the last film");
    const Solver sv = stack_solver(ctx, arr);
    const CurveNeeds needs = curve_needs(ctx.spec, false);
    RtRows rt(n_points, needs.complex);
    SimDeposits dep;
    if (n_par > 0) zero_deposits(dep, parameter_films, n_points);
    grid_pass(ctx, arr, sv, parameter_films, transmittance_deposits, needs.complex, &rt, dep);
    SimResult out;
    out.curves = finish_curves(curve_frame(ctx, arr, needs.differential), needs, sv.thicknesses, std::move(rt));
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
    // A context may be built on any grid, to simulate on it; only a grid the
    // merit's lookup can read is scored.
    if (Status grid = scored_grid("SmatrixContext.evaluate_merit"); !grid) return Err{grid.error()};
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

namespace {

// Writes parameter values into film thicknesses through set(film, thickness):
// a single row takes its value, a span's rows their weights' shares.
template <class Set>
Status write_params(std::size_t n_films, std::span<const ThicknessParam> params, std::span<const double> values,
                    Set&& set) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ThicknessParam& p = params[i];
        if (p.weights.empty()) {
            const std::size_t f = p.films.front();
            if (f >= n_films) return Err{fmt::format("film_idx {} out of range", f)};
            set(f, values[i]);
            continue;
        }
        const std::size_t n = std::min(p.films.size(), p.weights.size());
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t f = p.films[j];
            if (f >= n_films) return Err{fmt::format("film_idx {} out of range", f)};
            set(f, p.weights[j] * values[i]);
        }
    }
    return ok_status();
}

}  // namespace

Status apply_thickness_params(std::vector<LayerSpec>& films, std::span<const ThicknessParam> params,
                              std::span<const double> values) {
    return write_params(films.size(), params, values,
                        [&](std::size_t f, double d) { films[f].thickness = d; });
}

// ---------------------------------------------------------------------------
// The refinement problem

namespace {

// The rows of a problem's stack as every evaluation simulates them: only the
// parameters' thicknesses differ from one evaluation to the next.
struct RowTables {
    std::vector<LayerSpec> rows;  // ambient, films, substrate, as the tables were built from them
    StackArrays arr;              // thicknesses: the stack's own
    CurveFrame frame;             // also the grid the tables were built on
    RealBuf sin_angles;           // and the sines the Solvers take
};

// What the Jacobians of one problem reuse: the deposit buffers (every pass
// writes all reflectance deposits, and all transmittance ones when asked for)
// and the recipes' storage.
struct JacobianScratch {
    SimDeposits dep;
    bool transmittance_written = false;
    FlatRecipes recipes;
};

// The point and the curves of the last residual evaluation.
struct Evaluation {
    RealBuf x;
    SimCurves curves;
};

}  // namespace

struct ProblemMemo {
    std::once_flag built;
    std::shared_ptr<const RowTables> tables;  // null when the stack is not on the context's grid
    std::mutex lock;                           // guards what follows
    std::vector<std::unique_ptr<Solver>> idle_solvers;
    std::vector<std::unique_ptr<JacobianScratch>> idle_scratch;
    std::shared_ptr<const Evaluation> last;
};

ProblemMemoHandle::ProblemMemoHandle() : memo_(std::make_unique<ProblemMemo>()) {}
ProblemMemoHandle::ProblemMemoHandle(const ProblemMemoHandle&) : ProblemMemoHandle() {}
ProblemMemoHandle& ProblemMemoHandle::operator=(const ProblemMemoHandle&) {
    memo_ = std::make_unique<ProblemMemo>();
    return *this;
}
ProblemMemoHandle::~ProblemMemoHandle() = default;

namespace {

bool same_row(const LayerSpec& a, const LayerSpec& b) {
    return a.nk == b.nk && a.thickness == b.thickness && a.coherent == b.coherent && a.rough_type == b.rough_type &&
           a.rough_val == b.rough_val;
}

std::shared_ptr<const RowTables> build_tables(const SmatrixContext& ctx, const DesignStack& stack) {
    if (!check_stack_grid(ctx, stack)) return nullptr;
    auto t = std::make_shared<RowTables>();
    t->rows.reserve(stack.films.size() + 2);
    t->rows.push_back(stack.ambient);
    t->rows.insert(t->rows.end(), stack.films.begin(), stack.films.end());
    t->rows.push_back(stack.substrate);
    for (const LayerSpec& row : t->rows)
        if (row.nk_len() != ctx.wavelengths.size()) return nullptr;
    t->arr = stack_solver_arrays(stack);
    t->frame = curve_frame(ctx, t->arr, true);
    t->sin_angles = ctx.sin_angles;
    return t;
}

// Bit for bit.
bool same_points(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The problem's tables while its stack and grid are still those they were
// built from, else null (the evaluation then builds everything afresh).
const RowTables* tables_for(const ThicknessProblem& pb) {
    ProblemMemo& memo = pb.memo.get();
    std::call_once(memo.built, [&] { memo.tables = build_tables(pb.context, pb.stack); });
    const RowTables* t = memo.tables.get();
    if (!t || t->rows.size() != pb.stack.films.size() + 2 || pb.stack.num_wavs != pb.context.wavelengths.size())
        return nullptr;
    if (!same_points(*t->frame.wavelengths, pb.context.wavelengths) ||
        !same_points(*t->frame.angles, pb.context.angles_deg) || !same_points(t->sin_angles, pb.context.sin_angles))
        return nullptr;
    if (!same_row(t->rows.front(), pb.stack.ambient) || !same_row(t->rows.back(), pb.stack.substrate)) return nullptr;
    for (std::size_t i = 0; i < pb.stack.films.size(); ++i)
        if (!same_row(t->rows[i + 1], pb.stack.films[i])) return nullptr;
    return t;
}

// One item of a pool for the length of an evaluation: concurrent evaluations
// each get their own, and an item goes back to the pool afterwards.
template <class T>
class Lease {
public:
    template <class Make>
    Lease(std::mutex& lock, std::vector<std::unique_ptr<T>>& idle, Make&& make) : lock_(lock), idle_(idle) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!idle_.empty()) {
                item_ = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!item_) item_ = make();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        try {
            std::lock_guard<std::mutex> g(lock_);
            idle_.push_back(std::move(item_));
        } catch (...) {
            // A pool that cannot take the item back only loses it.
        }
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

private:
    std::mutex& lock_;
    std::vector<std::unique_ptr<T>>& idle_;
    std::unique_ptr<T> item_;
};

// A Solver on the tables' rows; the caller writes the parameters' thicknesses.
auto new_solver(const SmatrixContext& ctx, const RowTables& t) {
    return [&ctx, &t] { return std::make_unique<Solver>(stack_solver(ctx, t.arr)); };
}

// The stack's thicknesses with the parameters' written in (a pooled Solver
// holds some earlier evaluation's).
Status write_solver_params(Solver& sv, const RowTables& t, std::span<const ThicknessParam> params,
                           std::span<const double> x) {
    sv.thicknesses.assign(t.arr.thicknesses.begin(), t.arr.thicknesses.end());
    return write_params(t.rows.size() - 2, params, x, [&](std::size_t f, double d) { sv.thicknesses[f + 1] = d; });
}

std::string missing_curve_error(std::uint8_t status) {
    return std::string("missing curve ") + curve_text(static_cast<CurveId>(status));
}

// The recipes of environment `env`'s rows, in the order the residuals take
// them (key by key, each key's targets of that environment in order), read
// against that environment's simulated curves.
Status append_env_recipes(const SmatrixContext& context, const SimCurves& curves, std::uint32_t env,
                          FlatRecipes& recipes) {
    const MeritSpec& spec = context.spec;
    const std::size_t nw = context.wavelengths.size();
    const std::span<const double> sim_wl(context.wavelengths.data(), nw);
    const std::span<const double> sim_angles(context.angles_deg.data(), context.angles_deg.size());
    for (std::size_t k = 0; k < spec.keys.size(); ++k) {
        const KeyGroup& key = spec.keys[k];
        const std::size_t a = nearest_index(sim_angles, key.angle);
        auto runs = [&](std::uint8_t code) -> std::span<const double> {
            if (code > 5 || !curves.front[code]) return {};
            return std::span<const double>(curves.front[code]->data() + a * nw, nw);
        };
        for (const MeritTarget& tg : spec.targets) {
            if (tg.key_idx != k || tg.env_idx != env) continue;
            const TargetView view{std::span<const double>(*tg.wavelengths),
                                  std::span<const double>(*tg.normalized),
                                  std::span<const double>(*tg.tolerances),
                                  tg.band ? std::span<const double>(*tg.band) : std::span<const double>(),
                                  tg.norm_factor,
                                  tg.weight,
                                  tg.count_norm,
                                  tg.integral,
                                  static_cast<std::uint8_t>(tg.kind),
                                  static_cast<std::uint8_t>(tg.transform)};
            if (Status st = append_target_recipes(view, curve_code(key.curve), runs, sim_wl, a, recipes); !st)
                return st;
        }
    }
    return ok_status();
}

// The Jacobian of a joint refinement: each environment's rows from that
// environment's own deposits, the parameters' films found where the
// environment carries them, stacked in the residuals' environment order.
// Absent (the caller differences instead) when a parameter is a film that
// only environment 0 carries.
Result<std::optional<std::size_t>> joint_analytic_jacobian(const ThicknessProblem& problem,
                                                           std::span<const double> x, bool transmittance_rows,
                                                           RealBuf& jac) {
    const SmatrixContext& context = problem.context;
    const EnvironmentSet& set = *context.environments;
    DesignStack design = problem.stack;
    if (Status st = apply_thickness_params(design.films, problem.params, x); !st) return Err{st.error()};
    Result<std::vector<DesignStack>> stacks = assemble_environment_stacks(set, design);
    if (!stacks) return Err{stacks.error()};
    // The design layer environment 0 carries in each span of the design.
    std::vector<std::optional<std::size_t>> layer_of_span(design.spans.size());
    for (std::size_t k = 0; k < set.slots.size(); ++k)
        if (!set.slots[k].empty() && set.slots[k][0] < layer_of_span.size()) layer_of_span[set.slots[k][0]] = k;
    const std::size_t n_params = problem.params.size();
    jac.clear();
    RealBuf part;
    FlatRecipes recipes;
    std::size_t rows = 0;
    for (std::size_t e = 0; e < stacks->size(); ++e) {
        const DesignStack& stack = (*stacks)[e];
        std::vector<ThicknessParam> params = problem.params;
        for (ThicknessParam& p : params)
            for (std::size_t& film : p.films) {
                const std::size_t span = design.span_of_row(film);
                if (!layer_of_span[span]) return std::optional<std::size_t>{};
                film = stack.spans[set.slots[*layer_of_span[span]][e]].start + (film - design.spans[span].start);
            }
        Result<SimResult> sim = simulate_grid(context, stack, flat_parameter_films(params), transmittance_rows);
        if (!sim) return Err{sim.error()};
        if (!sim->deposits) return Err{"simulate_with_deposits: deposits not produced"};
        recipes.clear();
        if (Status st = append_env_recipes(context, sim->curves, static_cast<std::uint32_t>(e), recipes); !st)
            return Err{st.error()};
        const SimDeposits& dep = *sim->deposits;
        const DepositView view{dep.d_rs, dep.d_rp, dep.d_ts, dep.d_tp, dep.n_points, dep.n_par};
        if (Status st = assemble_flat_jacobian(recipes, view, params, context.wavelengths.size(), part); !st)
            return Err{st.error()};
        jac.insert(jac.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(recipes.size() * n_params));
        rows += recipes.size();
    }
    return std::optional<std::size_t>{rows};
}

}  // namespace

Status ThicknessProblem::residuals(std::span<const double> x, RealBuf& out) const {
    const RowTables* t = context.environments ? nullptr : tables_for(*this);
    if (!t) {
        DesignStack trial = stack;
        if (Status st = apply_thickness_params(trial.films, params, x); !st) return st;
        Result<std::vector<SimCurves>> sims = build_environment_contexts(context, trial);
        if (!sims) return Err{sims.error()};
        const std::uint8_t status = residuals_multi(context.spec, *sims, out);
        if (status != kCurvesPresent) return Err{missing_curve_error(status)};
        return ok_status();
    }
    ProblemMemo& m = memo.get();
    auto ev = std::make_shared<Evaluation>();
    {
        const Lease<Solver> sv(m.lock, m.idle_solvers, new_solver(context, *t));
        if (Status st = write_solver_params(*sv, *t, params, x); !st) return st;
        const CurveNeeds needs = curve_needs(context.spec, true);
        RtRows rt(context.n_points(), needs.complex);
        SimDeposits none;
        grid_pass(context, t->arr, *sv, {}, false, needs.complex, &rt, none);
        ev->curves = finish_curves(t->frame, needs, sv->thicknesses, std::move(rt));
    }
    const std::uint8_t status = residuals_multi(context.spec, std::span<const SimCurves>(&ev->curves, 1), out);
    if (status != kCurvesPresent) return Err{missing_curve_error(status)};
    ev->x.assign(x.begin(), x.end());
    std::lock_guard<std::mutex> g(m.lock);
    m.last = std::move(ev);
    return ok_status();
}

Result<std::optional<std::size_t>> ThicknessProblem::analytic_jacobian(std::span<const double> x,
                                                                        RealBuf& jac) const {
    const MeritSpec& spec = context.spec;
    const std::vector<std::size_t> films = flat_parameter_films(params);
    if (films.empty()) return Err{"simulate_with_deposits: no parameter films"};
    for (std::size_t f : films)
        if (f >= stack.films.size()) return Err{fmt::format("simulate_with_deposits: film {} out of range", f)};
    // Phase rows and colour demands have no recipe: the whole Jacobian is then
    // differenced, so the deposits are not worth simulating.
    if (!spec.color_demands.empty()) return std::optional<std::size_t>{};
    for (const MeritTarget& tg : spec.targets)
        if (tg.phase && target_overlaps_grid(context.wavelengths, *tg.wavelengths)) return std::optional<std::size_t>{};

    // A merit of reflectances alone reads no transmittance deposits.
    bool transmittance_rows = false;
    for (const KeyGroup& key : spec.keys)
        if (key.curve != CurveId::Rs && key.curve != CurveId::Rp && key.curve != CurveId::Ru) transmittance_rows = true;
    if (context.environments) return joint_analytic_jacobian(*this, x, transmittance_rows, jac);

    // With the problem's tables the thicknesses go straight into a Solver on
    // its rows; else into a copy of the stack.
    const RowTables* t = tables_for(*this);
    ProblemMemo& m = memo.get();
    std::optional<Lease<Solver>> sv;
    DesignStack trial;
    if (t) {
        sv.emplace(m.lock, m.idle_solvers, new_solver(context, *t));
        if (Status st = write_solver_params(**sv, *t, params, x); !st) return Err{st.error()};
    } else {
        trial = stack;
        if (Status st = apply_thickness_params(trial.films, params, x); !st) return Err{st.error()};
    }

    SimCurves curves;
    const SimDeposits* dep = nullptr;
    std::optional<SimResult> sim;
    std::optional<Lease<JacobianScratch>> scratch;
    FlatRecipes own_recipes;
    FlatRecipes* recipes = &own_recipes;
    if (t) {
        // The drivers ask for the Jacobian at the point they have just
        // evaluated: its R and T are that evaluation's (the same kernel on the
        // same rows), so only the deposits are simulated.
        std::shared_ptr<const Evaluation> last;
        {
            std::lock_guard<std::mutex> g(m.lock);
            last = m.last;
        }
        const bool same_point = last && same_points(last->x, x);
        scratch.emplace(m.lock, m.idle_scratch, [] { return std::make_unique<JacobianScratch>(); });
        JacobianScratch& s = **scratch;
        recipes = &s.recipes;
        const std::size_t n_points = context.n_points();
        if (s.dep.d_rs.size() != n_points * films.size() || s.dep.parameter_films != films) {
            zero_deposits(s.dep, films, n_points);
            s.transmittance_written = false;
        } else if (!transmittance_rows && s.transmittance_written) {
            std::fill(s.dep.d_ts.begin(), s.dep.d_ts.end(), 0.0);
            std::fill(s.dep.d_tp.begin(), s.dep.d_tp.end(), 0.0);
            s.transmittance_written = false;
        }
        s.transmittance_written = s.transmittance_written || transmittance_rows;
        const CurveNeeds needs = curve_needs(spec, true);
        std::optional<RtRows> rt;
        if (!same_point) rt.emplace(n_points, needs.complex);
        grid_pass(context, t->arr, **sv, films, transmittance_rows, needs.complex, rt ? &*rt : nullptr, s.dep);
        curves = same_point ? last->curves : finish_curves(t->frame, needs, (*sv)->thicknesses, std::move(*rt));
        dep = &s.dep;
    } else {
        Result<SimResult> r = simulate_grid(context, trial, films, transmittance_rows);
        if (!r) return Err{r.error()};
        if (!r->deposits) return Err{"simulate_with_deposits: deposits not produced"};
        sim.emplace(std::move(*r));
        curves = sim->curves;
        dep = &*sim->deposits;
    }
    const std::size_t nw = context.wavelengths.size();
    recipes->clear();
    if (Status st = append_env_recipes(context, curves, 0, *recipes); !st) return Err{st.error()};
    const DepositView view{dep->d_rs, dep->d_rp, dep->d_ts, dep->d_tp, dep->n_points, dep->n_par};
    if (Status st = assemble_flat_jacobian(*recipes, view, params, nw, jac); !st) return Err{st.error()};
    return std::optional<std::size_t>{recipes->size()};
}

// ---------------------------------------------------------------------------
// Refinement

Result<std::pair<double, std::optional<LmOutcome>>> SmatrixContext::optimize_thicknesses(DesignStack& stack,
                                                                                         bool final_pass,
                                                                                         std::string_view operation) {
    using Outcome = std::pair<double, std::optional<LmOutcome>>;
    if (Status grid = scored_grid(operation); !grid) return Err{grid.error()};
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
    const double floor = thin_layer_policy == ThinLayerPolicy::ClampUpAlways ? clamp_min : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x0[i] = std::clamp(param_value(stack, params[i]), 0.0, clamp_max);
        lb[i] = floor;
        ub[i] = clamp_max;
    }
    auto solve = [&](const DesignStack& from, std::span<const double> start, std::span<const double> lower) {
        ThicknessProblem problem{from, params, *this};
        return lm.jacobian == JacobianMode::Fd ? bounded_least_squares_fd(problem, start, lower, ub, lm)
                                               : bounded_least_squares_analytic(problem, start, lower, ub, lm);
    };
    Result<LmOutcome> run = solve(stack, x0, lb);
    if (!run) return Err{run.error()};
    const ThinLayerPolicy policy = thin_layer_policy;
    // With environments a film the clamp pass takes from the design goes
    // from every environment too (on a copy of the set: the set the solve
    // started from stays for the alternative below).
    const SharedEnvironmentSet start_envs = environments;
    auto clamp_pass = [&](DesignStack& s) -> Result<ClampReport> {
        std::vector<std::size_t> gone;
        environments = start_envs;
        Result<ClampReport> r = s.clamp_all(clamp_min, clamp_max, policy, final_pass, with_envs ? &gone : nullptr,
                                             keep_fixed_rows);
        if (r && !gone.empty()) {
            EnvironmentSet* envs = make_environments_mut(environments);
            if (!envs) return Err{lost_environments_error()};
            if (Status st = remove_environment0_spans(*envs, gone); !st) return Err{st.error()};
        }
        return r;
    };

    // Films of one row that the solution leaves below the floor, which the
    // clamp pass takes away unless it raises them.
    std::vector<std::size_t> thinned;
    if (hold_gainful_thin && floor < clamp_min)
        for (std::size_t i = 0; i < n; ++i)
            if (params[i].weights.empty() && run->x[i] >= 0.0 && run->x[i] < clamp_min &&
                stack.spans[stack.span_of_row(params[i].films.front())].rows() == 1)
                thinned.push_back(i);
    std::optional<DesignStack> held;
    if (!thinned.empty()) held = stack;

    if (Status st = apply_thickness_params(stack.films, params, run->x); !st) return Err{st.error()};
    Result<ClampReport> clamp = clamp_pass(stack);
    if (!clamp) return Err{clamp.error()};
    Result<double> m = evaluate_merit(stack);
    if (!m) return Err{m.error()};
    // The held alternative is solved against the set the clamp pass started from.
    const SharedEnvironmentSet clamped_envs = environments;
    environments = start_envs;

    if (held) {
        // The design without them can be worse than one with them at the
        // floor: a film refined to just under the floor has a minimum there,
        // and a seed the solver thinned to nothing may have a deeper one
        // beyond the floor. The refinement is made again from its solution with
        // those films raised to the floor and held there, and the design with
        // the lower merit is kept (ties keep the clamped one, so a film that
        // gains nothing is still removed).
        RealBuf held_lb = lb, held_x0(run->x.begin(), run->x.end());
        for (std::size_t i : thinned) {
            held_lb[i] = clamp_min;
            held_x0[i] = std::max(held_x0[i], clamp_min);
        }
        Result<LmOutcome> held_run = solve(*held, held_x0, held_lb);
        if (!held_run) return Err{held_run.error()};
        if (Status st = apply_thickness_params(held->films, params, held_run->x); !st) return Err{st.error()};
        Result<ClampReport> held_clamp = clamp_pass(*held);
        if (!held_clamp) return Err{held_clamp.error()};
        Result<double> held_m = evaluate_merit(*held);
        if (!held_m) return Err{held_m.error()};
        if (*held_m < *m) {
            stack = std::move(*held);
            clamp = std::move(held_clamp);
            run = std::move(held_run);
            m = held_m;
            rows_held_total += thinned.size();
        } else {
            environments = clamped_envs;
        }
    } else {
        environments = clamped_envs;
    }
    removed_spans.insert(removed_spans.end(), clamp->spans_removed.begin(), clamp->spans_removed.end());
    spans_capped_total += clamp->spans_capped;
    rows_removed_total += clamp->rows_removed;
    return Outcome{*m, std::move(*run)};
}

}  // namespace corlith
