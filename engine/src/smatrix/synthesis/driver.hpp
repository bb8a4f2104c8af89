// The set-up of a flat design run: the stack assembled from evaluated arrays,
// the contrast map from the seeds, the demands folded, the settings validated,
// the evaluation context and the pipeline built, then the run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "smatrix/synthesis/pipeline.hpp"

namespace corlith::driver {

struct DesignRun {
    RunReport report;
    DesignStack stack;                  // the final stack
    std::vector<std::string> warnings;  // the set-up's, in order, then the run's
};

// Absent settings take their defaults.
Result<DesignRun> run_design(std::string ambient_name, ComplexBuf ambient_nk, std::string substrate_name,
                             ComplexBuf substrate_nk, const std::vector<FilmInput>& films, const GroupValues& groups,
                             const std::vector<SeedInput>& seeds, std::span<const double> wavelengths,
                             std::span<const double> angles_deg, const MeritSpec& spec,
                             std::optional<PipelineConfig> pipeline_config,
                             std::optional<NeedleCycleConfig> needle_config, std::optional<LmConfig> lm,
                             const ProgressHook& hook);

}  // namespace corlith::driver
