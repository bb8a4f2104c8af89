// The steps of a macro cycle that change the stack's structure: the needle step
// (seed insertion at the scan's best depth) and the clean-up step (merging and
// removal of thin films), with the records they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "smatrix/synthesis/evaluator.hpp"
#include "smatrix/synthesis/needle_pass.hpp"
#include "smatrix/synthesis/structure.hpp"

namespace corlith {

struct NeedleInsertion {
    std::uint64_t film_idx = 0;  // the film row split, counted before the split
    double depth_into_layer_nm = 0.0;
    SharedText material;  // the seed's material
};

struct NeedleStepRecord {
    std::uint64_t cycle = 0;  // inner step, from 1 within one needle step
    double merit_before = 0.0;
    double merit_after = 0.0;
    std::optional<double> best_p;
    std::optional<double> predicted_improvement;
    std::uint64_t layer_count = 0;  // film rows
    std::optional<NeedleInsertion> insertion;
};

struct CleanupRecord {
    double merit_before = 0.0;
    double merit_after = 0.0;
    std::uint64_t layers_before = 0;
    std::uint64_t layers_after = 0;
    std::uint64_t layers_removed_thin = 0;
    std::uint64_t layers_merged = 0;
};

struct NeedleCycleConfig;

// A position a seed may take, in the design stack's terms, with its needle
// value: inside film `film_idx` at `depth` from its top, or on one of its
// faces (depth 0 or its thickness) where the seed becomes a film of its own.
struct ScannedSeed {
    std::size_t film_idx = 0;
    double depth = 0.0;
    bool face = false;
    double p = 0.0;
};

// What the needle step scans: one stack, or the design in every environment
// with the values of a position summed over them. The step's decisions (which
// seed, whether it pays, the face trials, the undo) are made once for both.
class NeedleScope {
public:
    virtual ~NeedleScope() = default;
    // Readies one inner step at the design `stack` (refolds where asked, the
    // templates, the stacks to scan). False when no position is offered.
    virtual Result<bool> begin_step(SmatrixContext& ctx, const DesignStack& stack, const NeedleCycleConfig& cfg) = 0;
    // The seed templates of this inner step, in the order ties keep.
    virtual const std::vector<const LayerSpec*>& templates() const = 0;
    // The summed gain shifts of the folds in use.
    virtual double gain_shift() const = 0;
    // The needle value of every position a seed of templates()[t] may take,
    // in the order ties keep.
    virtual Result<std::vector<ScannedSeed>> scan(std::size_t t, const DesignStack& stack,
                                                  const NeedleCycleConfig& cfg) = 0;
    // The outer faces of the design a seed of `tmpl` may go on, as positions
    // in the design stack (depth 0 for a top face, the film's thickness for a
    // bottom face).
    virtual Result<std::vector<NeedleLocus>> faces(const DesignStack& stack, const LayerSpec& tmpl,
                                                   const NeedleCycleConfig& cfg) const = 0;
};

// Shown each design the needle step passes through, with its merit: the
// refined start and the stack after every recorded inner step.
using NeedleStateHook = std::function<void(const DesignStack&, double)>;

// The needle step: refine, then up to cfg.max_needles times scan every
// needle-flagged film for the depth where a seed of each contrast template
// lowers the merit most, insert the best seed when its predicted gain reaches
// the threshold, and refine again. One record per inner step that got as far
// as a decision. The seed carries the name and the index of the template whose
// scan won. `on_state`, when given, sees every design the step passes through
// (the run keeps the best one it met, and the step may move past it).
Result<std::vector<NeedleStepRecord>> run_needle_cycle(SmatrixContext& ctx, DesignStack& stack,
                                                       const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                       const NeedleCycleConfig& cfg,
                                                       const NeedleStateHook& on_state = {});

// The inner steps of the needle step on a refined stack (`at_rest`: its
// refinement did not stop on its iteration limit), scanned through `scope`.
Result<std::vector<NeedleStepRecord>> run_needle_steps(SmatrixContext& ctx, DesignStack& stack, NeedleScope& scope,
                                                       const NeedleCycleConfig& cfg, bool at_rest,
                                                       const NeedleStateHook& on_state = {});

// Merges same-material neighbours, then removes thin optimise-flagged films one
// at a time (each time the one whose removal leaves the lowest merit, refining
// after each), merges again and refines. Without a threshold 0.5 nm; without a
// budget as many removals as rows after the first merge.
Result<CleanupRecord> run_cleanup(SmatrixContext& ctx, DesignStack& stack, std::optional<double> cleanup_min_nm,
                                  std::optional<std::uint64_t> cleanup_max_removals);

// Scan inputs that cover every row of one assembled stack, with the seed index of `tmpl`.
NeedleBlockScanInputs whole_stack_block(const StackArrays& arrays, const FoldedNeedleInputs& folded,
                                        const LayerSpec& tmpl, const SpectralInputs& inputs);

// Whether a seed of `tmpl` changes `film` at all: a seed of the film's own
// index (every value equal) inside it, or on its face under its name, would only
// thicken it.
bool of_own_index(const LayerSpec& film, const LayerSpec& tmpl);

// The outer faces of `stack` a seed of `tmpl` may go on: at an outer face a
// seed named otherwise than the film it touches, and of another index, is a
// new film; one alike would only thicken that film.
OuterFaces faces_for(const DesignStack& stack, const LayerSpec& tmpl);
bool face_takes_seed(const LayerSpec& film, const LayerSpec& tmpl);

// The joint scope: the design in every environment of the context's set.
std::unique_ptr<NeedleScope> joint_needle_scope(const FoldedNeedleInputs& folded, const ContrastMap& contrast);

// Adds the seed template `t` to `templates` unless one already there seeds the
// same thing (the same material and the same indices bit for bit). Hosts that
// share a seed would scan the same block twice with the same values, and the
// later scan could never win a strict comparison, so each seed is scanned once.
void add_distinct_template(std::vector<const LayerSpec*>& templates, const LayerSpec& t);

}  // namespace corlith
