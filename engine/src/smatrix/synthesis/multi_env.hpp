// One shared design against several environments: the joint needle sweep
// (every environment's assembly scanned, the needle values of each design
// position summed over the environments, the winning seed inserted into the
// design and into every environment) and the design run over a compiled
// environment set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "smatrix/synthesis/environments.hpp"
#include "smatrix/synthesis/pipeline.hpp"

namespace corlith {

// The needle step's inner loop when the context carries an environment set:
// up to cfg.max_needles joint inner steps on the design stack `design`
// (environment 0's assembly). The caller has refined the stack already. One
// record per inner step that got as far as a decision; `on_state`, when given,
// sees the design after each of them.
Result<std::vector<NeedleStepRecord>> run_joint_needle_steps(SmatrixContext& ctx, DesignStack& design,
                                                             const FoldedNeedleInputs& folded,
                                                             const ContrastMap& contrast,
                                                             const NeedleCycleConfig& cfg,
                                                             const NeedleStateHook& on_state = {});

struct EnvironmentRun {
    RunReport report;
    DesignStack stack;  // the final design: its films with environment 0's surroundings
};

// The design run over a compiled request. Checks that the spec scores the
// same environments in the same order and, with several environments, that
// the settings never remove a design film; then runs the macro loop on a copy
// of environment 0's assembly, counting the design's films without that
// environment's surroundings. The grid is the one the request was compiled
// on, which the caller has checked (check_design_grid) before compiling.
// Absent settings take their defaults.
Result<EnvironmentRun> run_environments(EnvironmentBuild build, std::span<const double> wavelengths,
                                        std::span<const double> angles_deg, const MeritSpec& spec,
                                        std::optional<PipelineConfig> pipeline_config,
                                        std::optional<NeedleCycleConfig> needle_config,
                                        std::optional<LmConfig> lm, const ProgressHook& hook);

}  // namespace corlith
