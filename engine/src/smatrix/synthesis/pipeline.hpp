// The design run: its settings, the pipeline a run works on, and the records a
// run produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "smatrix/synthesis/cycle.hpp"
#include "smatrix/synthesis/inflate.hpp"
#include "smatrix/synthesis/needle_pass.hpp"
#include "smatrix/synthesis/stagnation.hpp"
#include "smatrix/synthesis/structure.hpp"

namespace corlith {

// Controls of the macro loop.
struct PipelineConfig {
    std::uint64_t max_film_layers = 40;
    double max_total_thickness_nm = 5000.0;
    std::uint64_t max_macro_cycles = 50;
    double merit_target = 0.0;  // checked only when above 0
    double clamp_min_nm = 2.0;
    double clamp_max_nm = 1000.0;
    std::uint64_t needles_per_cycle = 3;
    bool enable_cleanup = true;
    std::optional<double> cleanup_min_nm;  // absent: clamp_min_nm (filled in by validate)
    std::optional<std::uint64_t> cleanup_max_removals;
    bool enable_inflate = false;
    double inflate_addon_qwot = 2.0;
    double inflate_reference_wl = 550.0;
    std::optional<std::uint64_t> inflate_max_layers;
    std::uint64_t stagnation_window = 5;
    double stagnation_gradient_tol = 1e-4;
    double stagnation_oscillation_ratio = 0.75;
    std::uint64_t stagnation_divergence_count = 3;
    ThinLayerPolicy thin_layer_policy = ThinLayerPolicy::Remove;

    // Fills in an absent cleanup_min_nm (in this record, even when a check then
    // fails), checks the clamp bounds and the stagnation window, and returns the
    // completed copy.
    Result<PipelineConfig> validate();
};

// "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=Remove)"
std::string pipeline_config_repr(const PipelineConfig& cfg);

// Controls of the needle step. scan_step_nm and needle_seed_thickness_nm are
// finite and above 0 (make_needle_cycle_config refuses anything else).
struct NeedleCycleConfig {
    std::uint64_t max_needles = 10;
    double convergence_threshold = 1e-4;
    double needle_seed_thickness_nm = 5.0;
    double scan_step_nm = 2.0;
    bool refold_per_cycle = true;
};

Result<NeedleCycleConfig> make_needle_cycle_config(std::uint64_t max_needles, double convergence_threshold,
                                                   double needle_seed_thickness_nm, double scan_step_nm,
                                                   bool refold_per_cycle);

// "NeedleCycleConfig(max_needles=10, seed=5nm, step=2nm, refold=true)"
std::string needle_cycle_config_repr(const NeedleCycleConfig& cfg);

struct PhaseRecord;
struct RunReport;

// Called after every recorded cycle with its number and record; false ends the
// run as a user abort (the bridges to Python also return false to stop a run
// that was interrupted).
using ProgressHook = std::function<bool(std::uint64_t, const PhaseRecord&)>;

// What a design run works on. The pipeline owns everything in it.
struct NeedlePipeline {
    PipelineConfig config;  // validated: cleanup_min_nm present
    DesignStack stack;
    FoldedNeedleInputs inputs;
    StagnationDetector detector;
    NeedleCycleConfig needle;
    ContrastMap contrast;
    // Where the design lies in the stack. In a request's run (one environment
    // or several) the stack is environment 0's assembly, and its surroundings
    // are that environment's own fixed rows, under their auto-names: the
    // budgets and the counts a run reports leave them out, and the needle
    // step seeds around them. A flat run's stack is all design.
    DesignFrame frame;

    // Validates `config` (completing it in place), refuses a pinned multi-row
    // span above the ceiling and the policy that could never eliminate a seed,
    // then takes everything over. The surroundings rows are not checked: no
    // clamp pass of the run touches them, as no pass touches another
    // environment's. The refusals name `door`, the call the caller made.
    static Result<NeedlePipeline> create(DesignStack stack, FoldedNeedleInputs inputs, PipelineConfig& config,
                                         NeedleCycleConfig needle, ContrastMap contrast, DesignFrame frame = {},
                                         std::string_view door = "NeedlePipeline");

    // The macro loop and the final pass on this pipeline's stack, which ends
    // as the best design the run met (the stack after every step of every
    // cycle, from the needle step's refined start; within the layer and
    // thickness budgets first), given the same final pass, which does not
    // refine a design beyond a budget it kept. A design handed back beyond a
    // budget is named in the report's warnings. The merit history is not
    // emptied here (a reused pipeline does that first).
    Result<RunReport> run(SmatrixContext& ctx, const ProgressHook& hook);
};

// What keeps a run's seeds from being offered as asked, as warning texts: a
// run without seeds, and seed hosts that name no film of the start and no seed
// the run could insert (a misspelt host), whose seeds go on the outer faces at
// most. Empty when the settings ask for no needle
// (no cycle, or no needle per cycle). `seeds_name` says where the caller's
// seeds come from.
std::vector<std::string> seed_warnings(const DesignStack& start, const ContrastMap& contrast,
                                       const PipelineConfig& config, std::string_view seeds_name);

// ---------------------------------------------------------------------------
// Records of a run

enum class PipelineTermination : std::uint8_t {
    LayerBudgetReached = 0,
    ThicknessBudgetReached = 1,
    StagnationPlateau = 2,
    StagnationOscillation = 3,
    StagnationDivergence = 4,
    MaxIterationsReached = 5,
    MeritTargetReached = 6,
    UserAbort = 7,
};

// "LAYER_BUDGET_REACHED", ..., "USER_ABORT"
const char* pipeline_termination_text(PipelineTermination t);

struct PhaseRecord {
    std::uint64_t macro_cycle = 0;
    double mf_after_needle = 0.0;
    std::optional<double> mf_after_cleanup;
    std::optional<double> mf_after_inflate;
    double mf_end = 0.0;
    std::uint64_t layer_count = 0;  // logical films
    double total_thickness_nm = 0.0;
    std::vector<NeedleStepRecord> needle_results;
    std::optional<CleanupRecord> cleanup;
    std::optional<InflateRecord> inflate;
    std::optional<ClampReport> clamp_report;  // absent when empty
};

struct RunReport {
    std::vector<PhaseRecord> phases;
    std::optional<std::string> stagnation_detail;
    std::optional<ClampReport> clamp_report;  // the final pass; absent when empty
    double final_mf = 0.0;
    std::uint64_t final_layer_count = 0;
    double final_total_thickness_nm = 0.0;
    PipelineTermination termination = PipelineTermination::MaxIterationsReached;
    // What the caller should hear about the design handed back: a layer or
    // thickness budget it exceeds. The binding re-emits them as warnings.
    std::vector<std::string> warnings;
};

bool clamp_report_empty(const ClampReport& r);
// Appends the added report's removed spans and adds its counts.
void merge_pass_stats(ClampReport& into, const ClampReport& add);

// Film rows summed in row order from -0.0.
double summed_film_thickness(const DesignStack& stack);

}  // namespace corlith
