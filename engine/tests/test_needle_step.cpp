// The needle step against its own claim: the seed goes where the scan of the
// refined stack is lowest over every locus and every seed template, and the
// needle value there is the merit's slope for a real thin seed of the chosen
// material.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "smatrix/synthesis/cycle.hpp"
#include "smatrix/synthesis/pipeline.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

using test::constant;
using test::film;

NeedleBlockScan scan_with(const DesignStack& stack, const FoldedNeedleInputs& folded, const LayerSpec& tmpl, double step) {
    const StackArrays a = stack_solver_arrays(stack);
    NeedleBlockScanInputs in;
    in.n_stack_cache = std::span<const double>(reinterpret_cast<const double*>(a.indices.data()), 2 * a.indices.size());
    in.thicknesses = a.thicknesses;
    in.rough_types = std::span<const std::int32_t>(a.rough_types.data(), a.rough_types.size());
    in.rough_vals = a.rough_vals;
    in.wavls = folded.wavelengths;
    in.sin_theta_arr = folded.sin_theta;
    in.needle_n_per_wav = tmpl.nk_values();
    in.n_layers = a.n_rows;
    in.end_idx = a.n_rows - 1;
    in.inputs = &folded.inputs[0];
    auto scan = scan_needle_block(in, stack.films, stack.spans, step);
    EXPECT_TRUE(scan.ok()) << scan.error();
    return scan.ok() ? *scan : NeedleBlockScan{};
}

}  // namespace

TEST(NeedleStep, SeedGoesToTheLowestNeedleValueWhichIsTheMeritSlope) {
    std::vector<double> wl;
    for (double w = 420.0; w <= 680.0; w += 10.0) wl.push_back(w);
    const std::size_t nw = wl.size();
    // Reflectance 0 at normal incidence, where the fold's sum over the two
    // polarisations is the merit's own.
    MeritSpec spec;
    MeritTarget t;
    t.key_idx = spec.add_key(0.0, CurveId::Rs);
    t.wavelengths = share(RealBuf(wl.begin(), wl.end()));
    t.normalized = share(RealBuf(nw, 0.0));
    t.tolerances = share(RealBuf(nw, 0.01));
    t.band = share(RealBuf{});
    ASSERT_TRUE(spec.push_target(t).ok());
    const std::vector<double> angles{0.0};

    // The high-index film comes first, so its template (a low-index seed) is
    // scanned first, while the lowest value lies in the low-index film: the
    // step must compare across templates, not keep the first that offers one.
    auto assembled = assemble_stack(constant(nw, 1.0), "air", constant(nw, 1.52), "glass",
                                    {film("H", 2.35, 150.0, nw), film("L", 1.46, 250.0, nw)},
                                    GroupValues{}, wl);
    ASSERT_TRUE(assembled.ok()) << assembled.error();
    auto ctx = SmatrixContext::create(clone_merit_spec(spec), RealBuf{0.0}, RealBuf(wl.begin(), wl.end()), 2.0,
                                      1000.0, LmConfig{}, ThinLayerPolicy::Remove);
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    auto folded = fold_environment_inputs(spec, angles, wl);
    ASSERT_TRUE(folded.ok()) << folded.error();
    auto contrast = contrast_map_from_seeds({{"L", "H", constant(nw, 2.35)}, {"H", "L", constant(nw, 1.46)}}, nw);
    ASSERT_TRUE(contrast.ok()) << contrast.error();

    // The step refines before it scans; the refinement is deterministic, so a
    // copy refined here is the stack the step scanned.
    DesignStack refined = *assembled;
    ASSERT_TRUE(ctx->optimize_thicknesses(refined).ok());

    NeedleCycleConfig cfg;
    cfg.max_needles = 1;
    DesignStack stepped = *assembled;
    auto records = run_needle_cycle(*ctx, stepped, *folded, *contrast, cfg);
    ASSERT_TRUE(records.ok()) << records.error();
    ASSERT_EQ(records->size(), 1u);
    const NeedleStepRecord& rec = records->front();
    ASSERT_TRUE(rec.insertion.has_value() && rec.best_p.has_value());

    // Both templates (a high-index seed in the low-index films and the other
    // way round) over every locus of the refined stack.
    double lowest = std::numeric_limits<double>::infinity();
    NeedleLocus at{};
    const LayerSpec* winner = nullptr;
    std::size_t loci = 0;
    for (const char* host : {"L", "H"}) {
        const NeedleBlockScan s = scan_with(refined, *folded, contrast->at(host), cfg.scan_step_nm);
        loci += s.loci.size();
        for (std::size_t i = 0; i < s.p_values.size(); ++i)
            if (s.p_values[i] < lowest) {
                lowest = s.p_values[i];
                at = s.loci[i];
                winner = &contrast->at(host);
            }
    }
    ASSERT_GT(loci, 100u);
    ASSERT_LT(lowest, 0.0);
    EXPECT_EQ(*rec.best_p, lowest);
    EXPECT_EQ(rec.insertion->film_idx, at.film_idx);
    EXPECT_EQ(rec.insertion->depth_into_layer_nm, at.depth_into_layer_nm);
    EXPECT_EQ(std::string(*rec.insertion->material), winner->material_name());

    // A real 1e-3 nm seed of that material at that depth changes the merit by
    // the needle value times its thickness.
    const double h = 1e-3;
    const double m0 = *ctx->evaluate_merit(refined);
    DesignStack seeded = refined;
    ASSERT_TRUE(seeded.insert_needle_seed(at.film_idx, at.depth_into_layer_nm,
                                          make_layer_spec(winner->material_name(),
                                                          ComplexBuf(winner->nk_values().begin(), winner->nk_values().end()), h))
                    .ok());
    const double slope = (*ctx->evaluate_merit(seeded) - m0) / h;
    EXPECT_NEAR(slope, lowest, 1e-3 * std::fabs(lowest));
}
