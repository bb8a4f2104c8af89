#include "smatrix/synthesis/driver.hpp"

#include <cmath>

namespace corlith::driver {

Result<DesignRun> run_design(std::string ambient_name, ComplexBuf ambient_nk, std::string substrate_name,
                             ComplexBuf substrate_nk, const std::vector<FilmInput>& films, const GroupValues& groups,
                             const std::vector<SeedInput>& seeds, std::span<const double> wavelengths,
                             std::span<const double> angles_deg, const MeritSpec& spec,
                             std::optional<PipelineConfig> pipeline_config,
                             std::optional<NeedleCycleConfig> needle_config, std::optional<LmConfig> lm,
                             const ProgressHook& hook) {
    if (Status grid = check_design_grid("run_design", wavelengths, angles_deg); !grid) return Err{grid.error()};
    auto stack = assemble_stack(std::move(ambient_nk), std::move(ambient_name), std::move(substrate_nk),
                                std::move(substrate_name), films, groups, wavelengths);
    if (!stack) return Err{stack.error()};
    std::vector<std::string> warnings = std::move(stack.warnings());
    auto contrast = contrast_map_from_seeds(seeds, wavelengths.size());
    if (!contrast) return Err{contrast.error()};
    if (auto gain = refuse_gain(*stack); !gain) return Err{gain.error()};
    if (auto gain = refuse_gain(seeds); !gain) return Err{gain.error()};
    auto folded = fold_environment_inputs(spec, angles_deg, wavelengths);
    if (!folded) return Err{folded.error()};
    PipelineConfig cfg = pipeline_config.value_or(PipelineConfig{});
    auto valid = cfg.validate();
    if (!valid) return Err{valid.error()};
    // What the run cannot do as asked is said beside the assembly's warnings.
    for (std::string& w : grid_coverage_warnings(spec, angles_deg, wavelengths)) warnings.push_back(std::move(w));
    for (std::string& w : seed_warnings(*stack, *contrast, *valid, "seeds")) warnings.push_back(std::move(w));
    auto ctx = SmatrixContext::create(clone_merit_spec(spec), RealBuf(angles_deg.begin(), angles_deg.end()),
                                      RealBuf(wavelengths.begin(), wavelengths.end()), valid->clamp_min_nm,
                                      valid->clamp_max_nm, lm.value_or(LmConfig{}), valid->thin_layer_policy);
    if (!ctx) return Err{ctx.error()};
    // A flat run turns degrees into radians with one precomputed factor; a
    // reused pipeline's context takes the product with pi first. The two
    // sines can differ in the last bit at oblique incidence.
    for (std::size_t i = 0; i < angles_deg.size(); ++i)
        ctx->sin_angles[i] = std::sin(angles_deg[i] * 0.017453292519943295);
    auto pipeline = NeedlePipeline::create(std::move(*stack), std::move(*folded), cfg,
                                           needle_config.value_or(NeedleCycleConfig{}), std::move(*contrast),
                                           DesignFrame{}, "run_design");
    if (!pipeline) return Err{pipeline.error()};
    auto report = pipeline->run(*ctx, hook);
    if (!report) return Err{report.error()};
    // What the run says of the design it returns follows what the set-up said.
    for (std::string& w : report->warnings) warnings.push_back(std::move(w));
    report->warnings.clear();
    return DesignRun{std::move(*report), std::move(pipeline->stack), std::move(warnings)};
}

}  // namespace corlith::driver
