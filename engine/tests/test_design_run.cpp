// Design runs end to end on the broadband anti-reflection problem: the needle
// value against the merit change of a real thin seed, the terminations of the
// macro loop, the seeds' names and indices, and thread-count independence.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "smatrix/synthesis/driver.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

// Steps of 10 from 420 are exact in a double, so the inclusive bound does reach 680 and the grid
// has 27 points.
std::vector<double> band_grid() {
    std::vector<double> wl;
    for (double w = 420.0; w <= 680.0; w += 10.0) wl.push_back(w);
    return wl;
}

using test::constant;
using test::film;

// Rs = 0 at normal incidence over the grid, tolerance 0.01.
MeritSpec ar_spec(const std::vector<double>& wl) {
    // The three filled buffers run parallel to the wavelengths, one entry per grid point, while
    // band stays empty. The push is checked with EXPECT because ASSERT returns void and cannot be
    // used in a function that returns a value.
    MeritSpec spec;
    MeritTarget t;
    t.key_idx = spec.add_key(0.0, CurveId::Rs);
    t.wavelengths = share(RealBuf(wl.begin(), wl.end()));
    t.normalized = share(RealBuf(wl.size(), 0.0));
    t.tolerances = share(RealBuf(wl.size(), 0.01));
    t.band = share(RealBuf{});
    EXPECT_TRUE(spec.push_target(t).ok());
    return spec;
}

// Members initialise in declaration order, and spec, films and seeds all read wl, so wl has to
// stay first. In each seed the index belongs to the second name: 2.35 to H, 1.46 to L.
struct Problem {
    std::vector<double> wl = band_grid();
    std::vector<double> angles{0.0};
    MeritSpec spec = ar_spec(wl);
    std::vector<FilmInput> films{film("L", 1.46, 250.0, wl.size())};
    std::vector<SeedInput> seeds{{"L", "H", constant(wl.size(), 2.35)}, {"H", "L", constant(wl.size(), 1.46)}};

    // Being const, a run leaves the problem as it was, so one Problem serves many runs and each
    // starts from the same single 250 nm film.
    Result<driver::DesignRun> run(PipelineConfig cfg, const ProgressHook& hook = {},
                                  NeedleCycleConfig needle = {}) const {
        return driver::run_design("air", constant(wl.size(), 1.0), "glass", constant(wl.size(), 1.52), films,
                                  GroupValues{}, seeds, wl, angles, spec, cfg, needle, LmConfig{}, hook);
    }
};

}  // namespace

// Compares the scan's predicted slope with a forward difference: the merit with a seed of
// thickness h, minus the merit without it, divided by h.
TEST(DesignRun, NeedleValueIsTheMeritSlopeOfARealSeed) {
    Problem pr;
    const std::size_t nw = pr.wl.size();
    auto stack = assemble_stack(constant(nw, 1.0), "air", constant(nw, 1.52), "glass",
                                {film("L", 1.46, 250.0, nw), film("H", 2.35, 80.0, nw)}, GroupValues{}, pr.wl);
    ASSERT_TRUE(stack.ok()) << stack.error();
    auto ctx = SmatrixContext::create(clone_merit_spec(pr.spec), RealBuf{0.0}, RealBuf(pr.wl.begin(), pr.wl.end()),
                                      0.0, 1000.0, LmConfig{}, ThinLayerPolicy::Remove);
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    auto folded = fold_environment_inputs(pr.spec, pr.angles, pr.wl);
    ASSERT_TRUE(folded.ok());
    const ComplexBuf seed_nk = constant(nw, 2.35);
    const StackArrays a = stack_solver_arrays(*stack);
    NeedleBlockScanInputs in;
    // The scan takes the complex indices as interleaved real and imaginary doubles, hence the
    // doubled length. This span is a view into a, which must outlive the scan.
    in.n_stack_cache = std::span<const double>(reinterpret_cast<const double*>(a.indices.data()), 2 * a.indices.size());
    in.thicknesses = a.thicknesses;
    in.rough_types = std::span<const std::int32_t>(a.rough_types.data(), a.rough_types.size());
    in.rough_vals = a.rough_vals;
    in.wavls = folded->wavelengths;
    in.sin_theta_arr = folded->sin_theta;
    in.needle_n_per_wav = seed_nk;
    in.n_layers = a.n_rows;
    // The rows are ambient, two films and substrate, so n_rows is 4 and the end index 3 is the
    // substrate row.
    in.end_idx = a.n_rows - 1;
    in.inputs = &folded->inputs[0];
    auto scan = scan_needle_block(in, stack->films, stack->spans, 2.0);
    ASSERT_TRUE(scan.ok()) << scan.error();
    // Picks the most negative value, the place where a thin seed should lower the merit fastest.
    std::size_t k = 0;
    for (std::size_t i = 1; i < scan->p_values.size(); ++i)
        if (scan->p_values[i] < scan->p_values[k]) k = i;
    // The tolerance below is relative to this value, so it has to be clearly a descent and not
    // zero.
    ASSERT_LT(scan->p_values[k], 0.0);
    const double m0 = *ctx->evaluate_merit(*stack);
    // Small enough that the curvature term of the difference stays within the 0.1 % tolerance, yet
    // large enough that the merit change is not lost in rounding.
    const double h = 1e-3;
    // The seed goes into a copy. The film index and depth come from the same scan entry as the
    // value being tested, so the slope is taken at exactly that place.
    DesignStack seeded = *stack;
    ASSERT_TRUE(seeded.insert_needle_seed(scan->loci[k].film_idx, scan->loci[k].depth_into_layer_nm,
                                          make_layer_spec("H", seed_nk, h)).ok());
    const double slope = (*ctx->evaluate_merit(seeded) - m0) / h;
    EXPECT_NEAR(slope, scan->p_values[k], 1e-3 * std::fabs(scan->p_values[k]));
}

// Each table row changes only the settings it needs on a default configuration, and states the
// termination and the number of recorded phases it must lead to.
TEST(DesignRun, Terminations) {
    Problem pr;
    auto cfg = [](auto change) {
        PipelineConfig c;
        change(c);
        return c;
    };
    struct Case {
        const char* what;
        PipelineConfig cfg;
        PipelineTermination want;
        std::size_t phases;
    };
    // The problem starts with one film, so a layer budget of 1 is already used up before a cycle,
    // while a budget of 2 lets the first needle step begin. The row with two cycles and no needles
    // stops before the stagnation detector has the five samples it reports further down.
    const Case cases[] = {
        {"no cycle", cfg([](auto& c) { c.max_macro_cycles = 0; }), PipelineTermination::MaxIterationsReached, 0},
        {"layer budget before the first cycle", cfg([](auto& c) { c.max_film_layers = 1; }),
         PipelineTermination::LayerBudgetReached, 0},
        {"thickness budget 0", cfg([](auto& c) { c.max_total_thickness_nm = 0.0; }),
         PipelineTermination::ThicknessBudgetReached, 0},
        {"merit target met at once", cfg([](auto& c) { c.merit_target = 1e12; }),
         PipelineTermination::MeritTargetReached, 0},
        {"a negative merit target is off", cfg([](auto& c) { c.merit_target = -1.0; c.max_macro_cycles = 1; }),
         PipelineTermination::MaxIterationsReached, 1},
        {"the cycle limit", cfg([](auto& c) { c.needles_per_cycle = 0; c.max_macro_cycles = 2; }),
         PipelineTermination::MaxIterationsReached, 2},
        // One seed splits the film into three: the budget fires after the needle step.
        {"a budget reached by the needle step", cfg([](auto& c) { c.max_film_layers = 2; }),
         PipelineTermination::LayerBudgetReached, 1},
    };
    // The hook must run once for each recorded phase and receive that phase's own cycle number. A
    // run that stops before its first cycle must not call it at all.
    for (const Case& c : cases) {
        std::size_t calls = 0;
        auto r = pr.run(c.cfg, [&](std::uint64_t k, const PhaseRecord& p) {
            ++calls;
            EXPECT_EQ(k, p.macro_cycle);
            return true;
        });
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(r->report.termination, c.want) << c.what;
        EXPECT_EQ(r->report.phases.size(), c.phases) << c.what;
        EXPECT_EQ(calls, c.phases) << c.what;
        EXPECT_FALSE(r->report.stagnation_detail.has_value()) << c.what;
        // The reported layer count is the number of spans, not of film rows, since one span may
        // hold several rows.
        EXPECT_EQ(r->report.final_layer_count, r->stack.spans.size()) << c.what;
    }
    // A pinned film without needles keeps the merit exactly constant: equal
    // merits are no improvement, so the detector reads divergence as soon as it
    // may judge.
    Problem pinned;
    // With the thickness fixed here and no needles below, nothing can move the merit. Five samples
    // give four comparisons, each counted as a step up, which is the consecutive_up=4 in the
    // expected text.
    pinned.films[0].optimize = false;
    auto flat = pinned.run(cfg([](auto& c) { c.needles_per_cycle = 0; }));
    ASSERT_TRUE(flat.ok()) << flat.error();
    EXPECT_EQ(flat->report.termination, PipelineTermination::StagnationDivergence);
    EXPECT_EQ(flat->report.phases.size(), 5u);
    EXPECT_EQ(flat->report.stagnation_detail.value_or(""),
              "StagnationDetector(samples=5, gradient=+0.00e0, oscillation=0%, consecutive_up=4)");
    // The cut-short cycle keeps its needle merit as its end and has no clean-up.
    auto cut = pr.run(cfg([](auto& c) { c.max_film_layers = 2; }));
    ASSERT_TRUE(cut.ok());
    const PhaseRecord& p = cut->report.phases.at(0);
    EXPECT_FALSE(p.cleanup.has_value());
    EXPECT_EQ(p.mf_end, p.mf_after_needle);
    ASSERT_FALSE(p.needle_results.empty());
    EXPECT_TRUE(p.needle_results[0].insertion.has_value());
    // A hook that fails ends the run after its cycle, with the final pass.
    std::size_t calls = 0;
    // The hook returns true on its first call and false on its second, so the second cycle is
    // still recorded and the report holds two phases.
    auto aborted = pr.run(PipelineConfig{}, [&](std::uint64_t k, const PhaseRecord&) { return ++calls < 2; });
    ASSERT_TRUE(aborted.ok());
    EXPECT_EQ(aborted->report.termination, PipelineTermination::UserAbort);
    EXPECT_EQ(aborted->report.phases.size(), 2u);
    // A refused configuration is an error, not a report.
    auto refused = pr.run(cfg([](auto& c) { c.thin_layer_policy = ThinLayerPolicy::ClampUpAlways; }));
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(refused.error().rfind("run_design: thin_layer_policy 'clamp_up_always'", 0), 0u);
}

TEST(DesignRun, AntiReflectionDesignIsThreadIndependentAndSeedsKeepTheirIndex) {
    Problem pr;
    auto all = pr.run(PipelineConfig{});
    ASSERT_TRUE(all.ok()) << all.error();
    // Declared outside the block so that the result outlives the thread limit. It starts as an
    // error, so it passes the check below only if the run assigned a good result.
    Result<driver::DesignRun> one = Err{""};
    {
        // The limit of one thread lasts as long as this object, so the run has to happen inside
        // the block.
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = pr.run(PipelineConfig{});
    }
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(all->stack.films.size(), one->stack.films.size());
    // Comparing bytes allows no tolerance: a change in the order of a floating-point sum that
    // moves the last bit would fail here.
    for (std::size_t i = 0; i < all->stack.films.size(); ++i)
        EXPECT_EQ(std::memcmp(&all->stack.films[i].thickness, &one->stack.films[i].thickness, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&all->report.final_mf, &one->report.final_mf, sizeof(double)), 0);

    // The design improves on the single layer and every film carries the index of its name.
    ASSERT_FALSE(all->report.phases.empty());
    EXPECT_LT(all->report.final_mf, all->report.phases[0].needle_results.at(0).merit_before);
    EXPECT_GT(all->stack.films.size(), 1u);
    for (const LayerSpec& f : all->stack.films) {
        // Any film not named H must carry 1.46, so a seed inserted under the wrong name or with
        // the other seed's index is caught.
        const double n = f.material_name() == "H" ? 2.35 : 1.46;
        EXPECT_EQ((*f.nk)[0], cplx(n, 0.0)) << f.material_name();
    }
}
