// The evaluation context: simulation of a design stack against the Solver on
// the same rows, thickness derivatives and the analytic Jacobian against
// central differences of the residuals, refinement parameters from spans, and
// the refusals of stacks and specs a context cannot serve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "smatrix/core_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "smatrix/synthesis/evaluator.hpp"

using namespace corlith;

namespace {

// Seven unevenly spaced points. Targets below use some of them exactly (455.5, 480.0) and others
// in between (500.0), and the refusal test has the count 7 in its expected text.
const RealBuf kCtxWl{420.0, 455.5, 480.0, 530.0, 575.25, 610.0, 690.0};
const RealBuf kCtxAngles{0.0, 38.0};

// The index falls with wavelength as n + slope * (550 / wavelength)^2, while k stays constant.
// With n = 2.2 and slope = 0.02 it is about 2.234 at 420 nm and 2.213 at 690 nm. A slope of 0
// gives a flat index.
ComplexBuf dispersive(double n, double k, double slope) {
    ComplexBuf out(kCtxWl.size());
    for (std::size_t w = 0; w < kCtxWl.size(); ++w) out[w] = cplx(n + slope * (550.0 / kCtxWl[w]) * (550.0 / kCtxWl[w]), k);
    return out;
}

// The optimize flag fills both of the last two arguments of make_layer_spec, so a film made with
// false has both switched off.
LayerSpec ctx_film(const char* name, double n, double k, double d, std::int32_t rough_type = 0, double rough = 0.0,
               bool optimize = true) {
    return make_layer_spec(name, dispersive(n, k, 0.02), d, true, rough_type, rough, optimize, optimize);
}

// Six films, two absorbing, two rough interfaces; the last two films form one
// logical film (a span of two bulk rows).
DesignStack test_stack() {
    std::vector<LayerSpec> films{ctx_film("H", 2.2, 0.0, 95.0),        ctx_film("L", 1.46, 0.0, 130.0, 1, 1.5),
                                 ctx_film("M", 1.9, 0.02, 60.0),       ctx_film("H", 2.3, 0.0, 45.0, 5, 0.8),
                                 ctx_film("S", 1.7, 0.004, 35.0),      ctx_film("S", 1.75, 0.004, 70.0)};
    // Spans are half-open row ranges: the first four hold one film each and the last holds rows 4
    // and 5. Six films therefore give five spans and, further down, five thickness parameters.
    std::vector<Span> spans;
    for (std::size_t i = 0; i < 4; ++i) spans.push_back(Span{i, i + 1, i, false, i});
    spans.push_back(Span{4, 6, 4, false, 4});
    std::vector<RecipeSlot> recipes(spans.size());
    auto r = DesignStack::from_parts(boundary_layer_spec("air", dispersive(1.0, 0.0, 0.0)),
                                     boundary_layer_spec("sub", dispersive(1.52, 0.001, 0.0)), films, spans,
                                     recipes);
    // ASSERT cannot be used in a function that returns a value. After a failed EXPECT the code
    // runs on, and value() then throws on the error.
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

SharedReal ctx_row(std::initializer_list<double> v) { return share(RealBuf(v)); }

// Fills only the common fields; callers set weight, band, count_norm, integral, phase and env_idx
// afterwards. A phase target needs both the Phase transform given here and its phase flag set by
// the caller.
MeritTarget target(std::uint32_t key, SharedReal wl, SharedReal values, SharedReal tol, TargetKind kind,
                   TargetTransform transform, double norm = 1.0) {
    MeritTarget t;
    t.key_idx = key;
    t.wavelengths = std::move(wl);
    t.normalized = std::move(values);
    t.tolerances = std::move(tol);
    t.kind = kind;
    t.transform = transform;
    t.norm_factor = norm;
    return t;
}

// Every context made here has the same two grids, so a test's stack must hold seven index values
// per film.
SmatrixContext context_for(MeritSpec spec, LmConfig lm = {}) {
    auto r = SmatrixContext::create(std::move(spec), kCtxAngles, kCtxWl, 2.0, 1000.0, lm, ThinLayerPolicy::Remove);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// Every kind, both intensity transforms, every front curve, interpolated and
// on-grid wavelengths, bands, integral targets and weights.
MeritSpec intensity_spec() {
    MeritSpec spec;
    // add_key returns the index that a target stores as key_idx, so the keys come first. Several
    // targets may share a key, as the first two share rs. The angles 40 and 35 are not in
    // kCtxAngles, which holds 0 and 38.
    const std::uint32_t rs = spec.add_key(0.0, CurveId::Rs), tp = spec.add_key(40.0, CurveId::Tp),
                        ru = spec.add_key(0.0, CurveId::Ru), tu = spec.add_key(35.0, CurveId::Tu),
                        as = spec.add_key(0.0, CurveId::As), au = spec.add_key(38.0, CurveId::Au),
                        rp = spec.add_key(38.0, CurveId::Rp), ts = spec.add_key(0.0, CurveId::Ts);
    auto push = [&](MeritTarget t) { EXPECT_TRUE(spec.push_target(std::move(t)).ok()); };
    push(target(rs, ctx_row({455.5, 480.0, 530.0}), ctx_row({0.01, 0.02, 0.0}), ctx_row({0.01, 0.02, 0.01}), TargetKind::E,
                TargetTransform::Linear, 1.3));
    // 430.0 and 500.0 fall between grid points and 700.0 lies beyond the last one, 690.0.
    push(target(rs, ctx_row({430.0, 500.0, 700.0}), ctx_row({-1.5, -1.2, -1.0}), ctx_row({0.1, 0.1, 0.2}), TargetKind::E,
                TargetTransform::Log));
    MeritTarget a = target(tp, ctx_row({440.0, 600.0}), ctx_row({0.99, 0.2}), ctx_row({0.02, 0.03}), TargetKind::A,
                           TargetTransform::Linear);
    a.weight = 2.5;
    push(a);
    push(target(ru, ctx_row({420.0, 455.5, 690.0}), ctx_row({0.0, 0.0, 0.0}), ctx_row({0.05, 0.05, 0.05}), TargetKind::B,
                TargetTransform::Linear));
    MeritTarget r = target(tu, ctx_row({470.0, 520.0, 650.0}), ctx_row({0.5, 0.95, 0.7}), ctx_row({0.02, 0.02, 0.02}),
                           TargetKind::R, TargetTransform::Linear);
    // A band holds one value per wavelength of its target; the 0.0 in the middle leaves that point
    // without any width.
    r.band = ctx_row({0.01, 0.0, 0.02});
    push(r);
    MeritTarget c = target(as, ctx_row({455.5, 575.25}), ctx_row({0.01, 0.2}), ctx_row({0.01, 0.02}), TargetKind::C,
                           TargetTransform::Linear);
    // The band and the count norm are set on the same target, so their combined effect on the
    // residuals and their derivatives is covered as well.
    c.band = ctx_row({0.002, 0.003});
    c.count_norm = 2.0;
    push(c);
    MeritTarget integral = target(au, ctx_row({450.0, 500.0, 550.0, 600.0}), ctx_row({0.02, 0.02, 0.02, 0.02}),
                                  ctx_row({0.01, 0.01, 0.01, 0.01}), TargetKind::E, TargetTransform::Linear);
    integral.integral = true;
    push(integral);
    push(target(rp, ctx_row({480.0, 530.0}), ctx_row({-2.0, -1.0}), ctx_row({0.3, 0.3}), TargetKind::C, TargetTransform::Log,
                0.8));
    // Both wavelengths lie below 420.0, where the grid starts. These are the 2 that the Jacobian
    // test takes off n_residuals().
    push(target(ts, ctx_row({300.0, 350.0}), ctx_row({0.9, 0.9}), ctx_row({0.1, 0.1}), TargetKind::E,
                TargetTransform::Linear));  // misses the grid: no residual
    return spec;
}

// Returns a pointer into r, valid only as long as r lives, or null when the solve did not produce
// that row. Callers check it before reading.
const RealBuf* find_real(const SolveResult& r, const char* name) {
    for (const auto& [n, v] : r.real)
        if (n == name) return &v;
    return nullptr;
}

// Central differences of the residual vector.
RealBuf central_jacobian(const ThicknessProblem& problem, std::span<const double> x, double h, std::size_t& m) {
    const std::size_t n = x.size();
    RealBuf plus, minus, jac;
    for (std::size_t q = 0; q < n; ++q) {
        // Both points start from x again for each column, so that a step in one parameter does not
        // carry over into the next.
        RealBuf xp(x.begin(), x.end()), xm(x.begin(), x.end());
        xp[q] += h;
        xm[q] -= h;
        EXPECT_TRUE(problem.residuals(xp, plus).ok());
        EXPECT_TRUE(problem.residuals(xm, minus).ok());
        m = plus.size();
        // Sized on the first column only. The later columns rely on the residual count staying the
        // same at every stepped point.
        if (jac.empty()) jac.assign(m * n, 0.0);
        // Taking the difference on both sides cancels the second-order term, so the error shrinks
        // with h squared rather than with h.
        for (std::size_t i = 0; i < m; ++i) jac[i * n + q] = (plus[i] - minus[i]) / (2.0 * h);
    }
    return jac;
}

}  // namespace

using test::same_bits;

// The Solver built from the stack's flattened rows, on the context's sines.
Result<SolveResult> solve_rows(const DesignStack& stack, const SmatrixContext& ctx, std::uint64_t request) {
    const StackArrays arr = stack_solver_arrays(stack);
    // The stack is flattened wavelength-major; the solver reads a dispersive
    // table row by row.
    ComplexBuf by_row(arr.indices.size());
    // Transposes the table. With seven wavelengths, row 1 at wavelength 2 moves from 2 * n_rows +
    // 1 to 1 * 7 + 2 = 9.
    for (std::size_t w = 0; w < kCtxWl.size(); ++w)
        for (std::size_t r = 0; r < arr.n_rows; ++r) by_row[r * kCtxWl.size() + w] = arr.indices[w * arr.n_rows + r];
    // The sines are taken from the context and not computed again from degrees: the callers
    // compare bits, and a sine differing in its last digit would spoil that.
    auto solver = init_solver(kCtxWl, ctx.sin_angles, std::move(by_row), true, arr.n_rows, arr.thicknesses,
                              arr.incoherent_flags, arr.rough_types, arr.rough_vals, 0);
    if (!solver) return Err{solver.error()};
    return solve_requested(*solver, request);
}

// Simulates one stack in two ways, through the context and through the Solver, and asks for
// identical bits in the s and p curves and the complex transmission rows. A second part checks
// what a context without targets fills.
TEST(SmatrixContext, SimulationEqualsTheSolverOnTheSameRows) {
    // The fixture's substrate is also tried as an incoherent row (a thick
    // slab): the simulation and the Solver both keep one coherent block.
    for (const bool incoherent_substrate : {false, true}) {
        SCOPED_TRACE(incoherent_substrate ? "incoherent substrate" : "coherent rows");
        DesignStack stack = test_stack();
        // Only the flag of the exit row changes; indices and films stay those of the fixture.
        stack.substrate.coherent = !incoherent_substrate;
        // One phase target makes the simulation fill the complex Ts and Tp rows.
        MeritSpec phase_spec;
        // The target's value and tolerance play no part, because the test simulates and never
        // scores. Its presence alone decides whether the complex rows are filled.
        MeritTarget t = target(phase_spec.add_key(0.0, CurveId::Ts), ctx_row({480.0}), ctx_row({0.0}), ctx_row({1.0}),
                               TargetKind::E, TargetTransform::Phase);
        t.phase = true;
        ASSERT_TRUE(phase_spec.push_target(std::move(t)).ok());
        const SmatrixContext ctx = context_for(phase_spec);
        auto sim = ctx.simulate(stack);
        ASSERT_TRUE(sim.ok()) << sim.error();
        auto solved = solve_rows(stack, ctx, 0x3F);
        ASSERT_TRUE(solved.ok()) << solved.error();
        // The real curves and the complex amplitudes come from two separate solves of the same
        // rows.
        auto amplitudes = solve_rows(stack, ctx, bit(REQ_TS_C) | bit(REQ_TP_C));
        ASSERT_TRUE(amplitudes.ok()) << amplitudes.error();
        // Seven wavelengths at two angles make 14 points.
        const std::size_t n = kCtxWl.size() * kCtxAngles.size();
        const std::pair<const char*, CurveId> rows[] = {
            {"Rs", CurveId::Rs}, {"Rp", CurveId::Rp}, {"Ts", CurveId::Ts}, {"Tp", CurveId::Tp}};
        for (const auto& [name, id] : rows) {
            const RealBuf* want = find_real(*solved, name);
            ASSERT_NE(want, nullptr) << name;
            const SharedReal& got = sim->front[curve_code(id)];
            // A curve that was not filled is a null pointer, so the pointer is tested before its
            // size.
            ASSERT_TRUE(got && got->size() == n) << name;
            for (std::size_t p = 0; p < n; ++p)
                EXPECT_TRUE(same_bits((*got)[p], (*want)[p])) << name << " " << p << ": " << (*got)[p] << " vs "
                                                              << (*want)[p];
        }
        for (const auto& [name, id] : {std::pair{"ts_c", CurveId::Ts}, std::pair{"tp_c", CurveId::Tp}}) {
            const ComplexBuf* want = nullptr;
            // Searched by hand because find_real looks only through the real rows.
            for (const auto& [k, v] : amplitudes->complex)
                if (k == name) want = &v;
            ASSERT_NE(want, nullptr) << name;
            const SharedComplex& got = sim->front_complex[curve_code(id)];
            ASSERT_TRUE(got && got->size() == n) << name;
            for (std::size_t p = 0; p < n; ++p) EXPECT_TRUE(same_bits((*got)[p], (*want)[p])) << name << " " << p;
        }
    }
    const DesignStack stack = test_stack();
    // A spec without targets still gets its intensity curves, but no complex ones.
    const SmatrixContext ctx = context_for(MeritSpec{});
    auto sim = ctx.simulate(stack);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::size_t n = kCtxWl.size() * kCtxAngles.size();
    // Unpolarised rows are the means of s and p; no complex row without a phase target.
    for (std::size_t p = 0; p < n; ++p) {
        // Slots 0, 1 and 2 hold Rs, Rp and Ru, and slots 3, 4 and 5 hold Ts, Tp and Tu. The
        // comparison is exact, so the simulation must average with the same rounding as 0.5 * (s +
        // p).
        EXPECT_EQ((*sim->front[2])[p], 0.5 * ((*sim->front[0])[p] + (*sim->front[1])[p]));
        EXPECT_EQ((*sim->front[5])[p], 0.5 * ((*sim->front[3])[p] + (*sim->front[4])[p]));
    }
    EXPECT_FALSE(sim->front_complex[3]);
    EXPECT_EQ(sim->total_d, 0.0);
    ASSERT_EQ(sim->n_front_re->size(), 1u);
    EXPECT_EQ(sim->angles->at(1), 38.0);
}

// Passing film indices to simulate_grid yields one derivative column per listed film. The test
// checks each column against central differences of full simulations.
TEST(SmatrixContext, DepositsAreTheThicknessDerivativesOfTheCurves) {
    DesignStack stack = test_stack();
    const SmatrixContext ctx = context_for(MeritSpec{});
    // The list is neither sorted nor free of repeats, and it leaves out films 2 and 4: columns
    // follow the list and not the stack. Film 5 is one row of the two-row span, so the derivative
    // belongs to a single row here, not to the logical film.
    const std::vector<std::size_t> films{0, 3, 1, 3, 5};
    auto base = simulate_grid(ctx, stack, films);
    ASSERT_TRUE(base.ok() && base->deposits);
    const SimDeposits& dep = *base->deposits;
    // Small enough for the squared-step error to vanish, yet large enough that dividing rounding
    // noise by 2h stays far below the tolerance.
    const double h = 1e-4;
    for (std::size_t k = 0; k < films.size(); ++k) {
        // Each pair starts from the unchanged stack, so exactly one thickness differs.
        DesignStack up = stack, down = stack;
        up.films[films[k]].thickness += h;
        down.films[films[k]].thickness -= h;
        auto su = ctx.simulate(up), sd = ctx.simulate(down);
        const RealBuf* d[] = {&dep.d_rs, &dep.d_rp, &dep.d_ts, &dep.d_tp};
        const std::size_t curve[] = {0, 1, 3, 4};
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t p = 0; p < dep.n_points; ++p) {
                const double fd = ((*su->front[curve[c]])[p] - (*sd->front[curve[c]])[p]) / (2 * h);
                // Points are the rows and listed films the columns: point 2, list entry 2 is at 2
                // * 5 + 2 = 12. The absolute part of the tolerance covers derivatives close to
                // zero, where a relative bound alone would be too strict.
                EXPECT_NEAR((*d[c])[p * dep.n_par + k], fd, 1e-7 + 1e-6 * std::fabs(fd)) << k << " " << c << " " << p;
            }
    }
    // A film listed twice has two identical columns.
    for (std::size_t p = 0; p < dep.n_points; ++p) EXPECT_EQ(dep.d_ts[p * 5 + 1], dep.d_ts[p * 5 + 3]);
}

// Compares the analytic Jacobian with differences of the residuals on a spec that mixes target
// kinds and transforms, at the stack's own thicknesses.
TEST(SmatrixContext, AnalyticJacobianAgreesWithCentralDifferences) {
    DesignStack stack = test_stack();
    const SmatrixContext ctx = context_for(intensity_spec());
    ThicknessProblem problem{stack, thickness_params(stack), ctx};
    ASSERT_EQ(problem.params.size(), 5u);
    ASSERT_EQ(problem.params[4].films.size(), 2u);  // the two-row span moves as one
    // A parameter over several films has their summed thickness as its value, so the point is 95,
    // 130, 60, 45 and 35 + 70 = 105.
    RealBuf x;
    for (const auto& p : problem.params) x.push_back(param_value(stack, p));
    RealBuf jac;
    auto rows = problem.analytic_jacobian(x, jac);
    ASSERT_TRUE(rows.ok()) << rows.error();
    // The result has two levels: an error, or an optional row count that is empty when no analytic
    // Jacobian is available.
    ASSERT_TRUE(rows->has_value());
    std::size_t m = 0;
    const RealBuf fd = central_jacobian(problem, x, 1e-4, m);
    ASSERT_EQ(**rows, m);
    ASSERT_EQ(m, ctx.spec.n_residuals() - 2);  // the off-grid target has no residual
    // The largest entry sets one tolerance for the whole matrix, because small entries carry the
    // same absolute difference noise as large ones.
    double scale = 0.0;
    for (double v : fd) scale = std::fmax(scale, std::fabs(v));
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < jac.size(); ++i) {
        EXPECT_NEAR(jac[i], fd[i], 1e-6 * scale) << "row " << i / x.size() << " column " << i % x.size();
        nonzero += jac[i] != 0.0;
    }
    // Two matrices of zeros would agree perfectly; this makes sure there was something to compare.
    EXPECT_GT(nonzero, jac.size() / 2);
}

TEST(SmatrixContext, PhaseTargetsLeaveTheJacobianToDifferences) {
    // All the intensity targets stay in the spec, so a single phase target is enough to switch the
    // analytic Jacobian off for the whole problem.
    MeritSpec spec = intensity_spec();
    MeritTarget phase = target(spec.add_key(0.0, CurveId::Ts), ctx_row({500.0, 600.0}), ctx_row({0.1, 0.2}),
                               ctx_row({0.1, 0.1}), TargetKind::E, TargetTransform::Phase);
    phase.phase = true;
    ASSERT_TRUE(spec.push_target(phase).ok());
    DesignStack stack = test_stack();
    const SmatrixContext ctx = context_for(std::move(spec));
    auto sim = ctx.simulate(stack);
    // The target reads only Ts, yet both transmission rows are filled; the reflection row stays
    // null.
    ASSERT_TRUE(sim->front_complex[3] && sim->front_complex[4]);
    EXPECT_FALSE(sim->front_complex[0]);
    ThicknessProblem problem{stack, thickness_params(stack), ctx};
    // Any point will do, since only the absence of a Jacobian is checked.
    RealBuf x(problem.params.size(), 50.0), jac;
    auto rows = problem.analytic_jacobian(x, jac);
    // Having no analytic Jacobian is not an error: the call succeeds and its optional is empty.
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_FALSE(rows->has_value());
}

// What one evaluation of a problem leaves behind never changes another: each
// residual vector and Jacobian has the bits of a fresh problem's at the same
// point, whatever the problem evaluated before, and also after its stack,
// grid or merit change between evaluations.
TEST(SmatrixContext, EvaluationsDoNotDependOnWhatTheProblemEvaluatedBefore) {
    struct Eval {
        RealBuf residuals, jac;
        std::optional<std::size_t> rows;
    };
    // The order of the two calls is a parameter because either one may leave something behind that
    // the other picks up.
    auto eval = [](const ThicknessProblem& pb, const RealBuf& x, bool residuals_first) {
        Eval e;
        if (residuals_first) {
            EXPECT_TRUE(pb.residuals(x, e.residuals).ok());
        }
        auto rows = pb.analytic_jacobian(x, e.jac);
        EXPECT_TRUE(rows.ok()) << rows.error();
        // The EXPECT above does not stop the lambda, so the error case is kept from being
        // dereferenced.
        if (rows.ok()) e.rows = *rows;
        if (!residuals_first) {
            EXPECT_TRUE(pb.residuals(x, e.residuals).ok());
        }
        return e;
    };
    // Compares bytes, so signed zeros and NaNs count too. Empty buffers are handled first because
    // their data pointer may be null, which memcmp does not accept.
    auto same = [](const RealBuf& a, const RealBuf& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    // A copy of a problem starts with nothing remembered.
    auto expect_fresh = [&](const ThicknessProblem& pb, const RealBuf& x, const std::string& label) {
        const ThicknessProblem fresh = pb;
        // The Jacobian goes first in the first round, so it directly meets whatever pb evaluated
        // last, possibly at another point. The second round then starts from residuals at x.
        for (bool residuals_first : {false, true}) {
            const Eval got = eval(pb, x, residuals_first), want = eval(fresh, x, false);
            EXPECT_TRUE(same(got.residuals, want.residuals)) << label;
            EXPECT_EQ(got.rows, want.rows) << label;
            EXPECT_TRUE(same(got.jac, want.jac)) << label;
        }
    };

    DesignStack stack = test_stack();
    ThicknessProblem pb{stack, thickness_params(stack), context_for(intensity_spec())};
    RealBuf x0, x1;
    for (const auto& p : pb.params) {
        x0.push_back(param_value(stack, p));
        // Every parameter moves by 7 percent, for example 95 to 101.65, so a value kept from x1
        // cannot pass for one at x0.
        x1.push_back(1.07 * x0.back());
    }
    // The Jacobian at another point than the last residuals, then at the same.
    RealBuf r;
    // Leaves pb with an evaluation at x1, so that the next call at x0 has something outdated to
    // trip over.
    ASSERT_TRUE(pb.residuals(x1, r).ok());
    expect_fresh(pb, x0, "after x1");
    expect_fresh(pb, x1, "back at x1");

    // (what changes between evaluations)
    const std::pair<const char*, std::function<void(ThicknessProblem&)>> changes[] = {
        {"a film's index", [](ThicknessProblem& p) { p.stack.films[2].nk = share_nk(dispersive(1.6, 0.01, 0.0)); }},
        {"the substrate", [](ThicknessProblem& p) { p.stack.substrate.nk = share_nk(dispersive(1.7, 0.0, 0.0)); }},
        {"a film's roughness", [](ThicknessProblem& p) { p.stack.films[1].rough_val = 2.5; }},
        {"a parameter fewer", [](ThicknessProblem& p) { p.params.erase(p.params.begin()); }},
        {"a fixed film's thickness",
         [](ThicknessProblem& p) {
             // The thickness is changed and the film's parameter removed together. With the
             // parameter still there, the evaluated point would overwrite the 80.0.
             p.stack.films[0].thickness = 80.0;
             p.params.erase(p.params.begin());
         }},
        {"a wavelength", [](ThicknessProblem& p) { p.context.wavelengths[3] = 531.0; }},
        {"an angle",
         [](ThicknessProblem& p) {
             // The context stores degrees and sines separately, so both must change or they would
             // describe different angles.
             p.context.angles_deg[1] = 39.0;
             p.context.sin_angles[1] = sine_of_degrees(39.0);
         }},
        {"a phase target",
         [](ThicknessProblem& p) {
             // The target is added to a context that already exists, so a problem that had an
             // analytic Jacobian before the change has none after it. The row counts are then both
             // empty and still compare equal.
             MeritTarget phase = target(p.context.spec.add_key(0.0, CurveId::Tp), ctx_row({480.0, 610.0}),
                                        ctx_row({0.3, -0.2}), ctx_row({0.1, 0.1}), TargetKind::E, TargetTransform::Phase);
             phase.phase = true;
             // A failed ASSERT leaves only this lambda; the loop below carries on with the check.
             ASSERT_TRUE(p.context.spec.push_target(phase).ok());
         }},
    };
    for (const auto& [label, change] : changes) {
        // Each change is applied to its own copy, so the changes do not pile up.
        ThicknessProblem p = pb;
        // Evaluated on the copy itself, and before the change: a copy remembers nothing, so
        // without this call there would be no earlier state for the change to make stale.
        ASSERT_TRUE(p.residuals(x1, r).ok());
        change(p);
        // Takes the values from the end because the changes drop parameters from the front. With
        // four left, the point is 130, 60, 45, 105, which still lines up with the films.
        RealBuf x(x0.end() - p.params.size(), x0.end());
        expect_fresh(p, x, label);
    }
}

// Checks how the rows of one span become parameters, and how a parameter's value is spread over
// its films again.
TEST(SmatrixContext, RefinementParametersFollowTheSpans) {
    // (thicknesses of a three-row span, optimize flags) -> parameters
    struct Case {
        std::array<double, 3> d;
        std::array<bool, 3> opt;
        std::vector<std::vector<std::size_t>> films;
        std::vector<double> weights;  // of the first parameter
    };
    // With all rows free the span is one parameter, weighted by share of thickness: 10 of 60 gives
    // 1/6. One fixed row breaks that up, and each free row becomes a parameter of its own without
    // weights. Thicknesses that sum to 0 would make the shares a division by zero, so these rows
    // are separate too.
    const Case cases[] = {
        {{10, 20, 30}, {true, true, true}, {{0, 1, 2}}, {1.0 / 6, 1.0 / 3, 0.5}},
        {{10, 20, 30}, {true, false, true}, {{0}, {2}}, {}},
        {{10, 20, 30}, {false, true, false}, {{1}}, {}},
        {{0, 0, 0}, {true, true, true}, {{0}, {1}, {2}}, {}},  // no proportions to keep
    };
    for (const Case& c : cases) {
        std::vector<LayerSpec> films;
        for (std::size_t i = 0; i < 3; ++i) films.push_back(ctx_film("S", 1.7, 0.0, c.d[i], 0, 0.0, c.opt[i]));
        auto stack = DesignStack::from_parts(boundary_layer_spec("air", dispersive(1.0, 0, 0)),
                                             boundary_layer_spec("sub", dispersive(1.52, 0, 0)), films,
                                             {Span{0, 3, 0, false, 0}}, {RecipeSlot{}});
        ASSERT_TRUE(stack.ok()) << stack.error();
        const auto params = thickness_params(*stack);
        ASSERT_EQ(params.size(), c.films.size());
        for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i].films, c.films[i]);
        ASSERT_EQ(params[0].weights.size(), c.weights.size());
        for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_DOUBLE_EQ(params[0].weights[i], c.weights[i]);
        // Only the first case has three weights, so the round trip below runs on a parameter that
        // covers the whole span.
        if (c.weights.size() == 3) {
            EXPECT_EQ(param_value(*stack, params[0]), 60.0);
            // Twice the old total of 60; weights 1/6, 1/3 and 1/2 split it into 20, 40 and 60, so
            // the proportions hold.
            const double v = 120.0;
            ASSERT_TRUE(apply_thickness_params(stack->films, params, std::span<const double>(&v, 1)).ok());
            EXPECT_DOUBLE_EQ(stack->films[0].thickness, 20.0);
            EXPECT_DOUBLE_EQ(stack->films[1].thickness, 40.0);
            EXPECT_DOUBLE_EQ(stack->films[2].thickness, 60.0);
        }
    }
    std::vector<LayerSpec> films{ctx_film("S", 1.7, 0.0, 5.0)};
    // Names film 3 in a list of one film. The call must answer with an error instead of writing
    // past the end.
    const ThicknessParam past{{3}, {}};
    const double v = 1.0;
    EXPECT_EQ(apply_thickness_params(films, std::span<const ThicknessParam>(&past, 1), std::span<const double>(&v, 1))
                  .error(),
              "film_idx 3 out of range");
}

TEST(SmatrixContext, RefusesWhatItCannotServe) {
    // A stack sampled on another grid, shorter or longer.
    const SmatrixContext ctx = context_for(intensity_spec());
    // Six and eight values against a grid of seven.
    for (std::size_t n : {kCtxWl.size() - 1, kCtxWl.size() + 1}) {
        ComplexBuf nk(n, cplx(1.5, 0.0));
        // The stack itself is valid, as all its rows have the same length. The mismatch shows only
        // once it meets a context.
        auto stack = DesignStack::create(make_layer_spec("air", ComplexBuf(n, 1.0), 0.0),
                                         make_layer_spec("sub", ComplexBuf(n, 1.52), 0.0),
                                         {make_layer_spec("L", nk, 100.0)});
        ASSERT_TRUE(stack.ok());
        const std::string text = fmt::format(
            "the stack's index arrays hold {} wavelength(s), but the context's grid has 7 - evaluate the films on the "
            "context's wavelengths",
            n);
        // Simulation, merit and refinement must all refuse with the same text.
        EXPECT_EQ(ctx.simulate(*stack).error(), text);
        EXPECT_EQ(ctx.evaluate_merit(*stack).error(), text);
        SmatrixContext copy = ctx;
        EXPECT_EQ(copy.optimize_thicknesses(*stack).error(), text);
    }
    // Specs a context without environments could never score.
    MeritSpec two_envs;
    // No target is pushed: declaring two environments is already enough for the refusal.
    ASSERT_TRUE(two_envs.set_n_envs(2).ok());
    EXPECT_EQ(SmatrixContext::create(two_envs, kCtxAngles, kCtxWl, 2.0, 1000.0, {}, ThinLayerPolicy::Remove).error(),
              "SmatrixContext: the MeritSpec declares 2 environments, but the context has no environment set - it "
              "simulates one stack, so demands tagged with the other environments could never be scored");
    MeritSpec back;
    // The spec accepts the back-side target; it is the context that refuses it, at creation and
    // not at the first evaluation.
    ASSERT_TRUE(back.push_target(target(back.add_key(0.0, CurveId::RBs), ctx_row({500.0}), ctx_row({0.0}), ctx_row({1.0}),
                                        TargetKind::E, TargetTransform::Linear))
                    .ok());
    EXPECT_EQ(SmatrixContext::create(back, kCtxAngles, kCtxWl, 2.0, 1000.0, {}, ThinLayerPolicy::Remove).error(),
              "SmatrixContext: target 0 reads RBs, a curve the stack simulation does not fill (back-side curves and "
              "reflection phases are not simulated)");
}

// Scores one design in two environments at once and compares that with the sum of two ordinary
// contexts, one per assembled stack. It then covers a design that no longer fits the templates,
// the Jacobian, and a refinement.
TEST(SmatrixContext, AnEnvironmentSetScoresAsItsSingleEnvironmentContexts) {
    // Two environments sharing design films "H" and "L": the bare design, and
    // the design under a cover row above a second exit row.
    auto plain = [](std::vector<LayerSpec> films) {
        auto r = DesignStack::create(boundary_layer_spec("air", dispersive(1.0, 0, 0)),
                                     boundary_layer_spec("sub", dispersive(1.52, 0, 0)), std::move(films));
        EXPECT_TRUE(r.ok()) << r.error();
        return std::move(r).value();
    };
    auto set = std::make_shared<EnvironmentSet>();
    set->roster = {"bare", "covered"};
    set->templates.push_back(plain({ctx_film("H", 2.3, 0.0, 100.0), ctx_film("L", 1.46, 0.0, 50.0)}));
    // The cover and exit rows are not free to move, and the cover pushes H and L down by one row.
    set->templates.push_back(plain({ctx_film("cov", 1.6, 0.01, 10.0, 0, 0.0, false), ctx_film("H", 2.3, 0.0, 90.0),
                                    ctx_film("L", 1.46, 0.0, 40.0), ctx_film("exit", 1.33, 0.0, 500.0, 0, 0.0, false)}));
    auto core = share_text("core");
    set->design_layers = {{set->templates[0].films[0].material, core, 0},
                          {set->templates[0].films[1].material, core, 1}};
    // For each environment, the rows where the design films sit: 0 and 1 in the bare stack, 1 and
    // 2 under the cover.
    set->slots = {{0, 1}, {1, 2}};

    // The same two targets, one per environment.
    auto one_target = [](std::uint32_t env) {
        // Key 0 is right for both specs below, since each of them adds exactly one key, the same
        // one.
        MeritTarget t = target(0, ctx_row({430.0, 500.0, 640.0}), ctx_row({0.05, 0.0, 0.1}), ctx_row({0.01, 0.01, 0.02}),
                               TargetKind::E, TargetTransform::Linear);
        t.env_idx = env;
        return t;
    };
    MeritSpec both;
    both.add_key(0.0, CurveId::Ru);
    ASSERT_TRUE(both.set_n_envs(2).ok());
    ASSERT_TRUE(both.push_target(one_target(0)).ok());
    ASSERT_TRUE(both.push_target(one_target(1)).ok());
    MeritSpec single;
    single.add_key(0.0, CurveId::Ru);
    // The single context knows one environment, so its target carries index 0 even when it scores
    // the covered stack.
    ASSERT_TRUE(single.push_target(one_target(0)).ok());

    // Passing the set is what makes a spec with two environments acceptable; the test above shows
    // the refusal without it.
    auto env_ctx = SmatrixContext::create(both, kCtxAngles, kCtxWl, 2.0, 1000.0, {}, ThinLayerPolicy::Remove, set);
    ASSERT_TRUE(env_ctx.ok()) << env_ctx.error();
    const SmatrixContext single_ctx = context_for(single);
    DesignStack design = set->templates[0];
    // 61.5 matches neither template's L (50 and 40), so the design differs from the template it
    // was copied from.
    ASSERT_TRUE(design.set_thickness(1, 61.5).ok());
    auto stacks = assemble_environment_stacks(*set, design);
    ASSERT_TRUE(stacks.ok()) << stacks.error();
    const double want = *single_ctx.evaluate_merit((*stacks)[0]) + *single_ctx.evaluate_merit((*stacks)[1]);
    // An exact comparison: the joint merit must round just as the sum of the two separate merits
    // does.
    EXPECT_EQ(*env_ctx->evaluate_merit(design), want);
    // The runtime's simulations are those of the assemblies, in roster order.
    auto sims = build_environment_contexts(*env_ctx, design);
    ASSERT_TRUE(sims.ok()) << sims.error();
    ASSERT_EQ(sims->size(), 2u);
    for (std::size_t e = 0; e < 2; ++e)
        EXPECT_EQ(*(*sims)[e].front[curve_code(CurveId::Ru)],
                  *single_ctx.simulate((*stacks)[e])->front[curve_code(CurveId::Ru)]);
    // Without an environment set the same call gives one simulation, that of the design itself.
    auto lone = build_environment_contexts(single_ctx, design);
    ASSERT_TRUE(lone.ok());
    EXPECT_EQ(lone->size(), 1u);
    // A design whose spans no longer match the templates fails as a whole.
    DesignStack drifted = design;
    // Leaves one span where the templates were compiled with two. The error names the first
    // environment of the roster, and no partial list is returned.
    ASSERT_TRUE(drifted.remove_film(1).ok());
    auto broken = build_environment_contexts(*env_ctx, drifted);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("environment 'bare': the design stack now has 1 spans, compiled with 2", 0), 0u)
        << broken.error();

    // With environments the Jacobian is analytic too: a row per residual of
    // every environment.
    ThicknessProblem problem{design, thickness_params(design), *env_ctx};
    // The design's current thicknesses in parameter order, H and then L.
    RealBuf x{100.0, 61.5}, jac, residuals;
    auto rows = problem.analytic_jacobian(x, jac);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_TRUE(rows->has_value());
    ASSERT_TRUE(problem.residuals(x, residuals).ok());
    EXPECT_EQ(**rows, residuals.size());
    auto refined = env_ctx->optimize_thicknesses(design);
    ASSERT_TRUE(refined.ok()) << refined.error();
    ASSERT_TRUE(refined->second.has_value());
    // Shows that the refinement really used the analytic Jacobian and did not fall back to
    // differences.
    EXPECT_GT(refined->second->report.analytic_jacobians, 0u);
    // The merit must end strictly below the starting value computed from the separate contexts.
    EXPECT_LT(refined->first, want);
}
