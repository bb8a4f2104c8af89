// The steps of a macro cycle that change the stack's structure: the needle step
// (seed insertion at the scan's best depth) and the clean-up step (merging and
// removal of thin films), with the records they report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// value: inside film `film_idx` at `depth` from its top, or on an outer face
// of the design (`face`), where the seed becomes a film of its own: beside
// film `film_idx` (its top face at depth 0, its bottom face at its thickness),
// or, where a design segment has no films left, in its place (the row the
// seed takes there, depth 0). `face_id` names the face in its scope.
struct ScannedSeed {
    std::size_t film_idx = 0;
    double depth = 0.0;
    bool face = false;
    double p = 0.0;
    std::size_t face_id = 0;
};

// ---------------------------------------------------------------------------
// Where a needle step seeds. One rule for a run over one stack and a joint run
// over several environments:
// - the seeds on offer are the contrast entries of the design's films (one
//   per distinct seed, in the order of the films); when no film of the design
//   has an entry, every entry is on offer, for the open faces alone, as on a
//   bare substrate;
// - a seed may go inside every film of the design whose needle flag is set and
//   whose index is not the seed's;
// - and on every open outer face of the design, unless the film there is of
//   the seed's name or index (the seed would only thicken it). A face is open
//   where, in an environment with demands, the design meets the ambient or
//   the substrate. A film the run leaves where it is (a fixed film without
//   needles, or an environment's own row) stands between: the design meets
//   the ambient or the substrate where the start's outermost film on that
//   side is one the run may change, and keeps meeting it there when that
//   film goes (a design that lost its last such film, or never had one, has
//   its place there). A start with no film the run may change meets the
//   ambient (the substrate when an environment's own row closes the ambient
//   side).

// The seeds on offer at `stack`, whose spans `design_span` marks as the
// design's (the others are an environment's own rows).
struct SeedOffer {
    std::vector<const LayerSpec*> templates;
    bool faces_only = false;  // no film of the design has an entry
};
SeedOffer seeds_on_offer(const DesignStack& stack, const std::vector<bool>& design_span,
                         const ContrastMap& contrast);

// Whether a seed of `tmpl` may go inside design film `film`.
bool takes_seed_inside(const LayerSpec& film, const LayerSpec& tmpl);
// Whether a seed of `tmpl` may go on an outer face that `film` touches: one of
// the film's own name or index would only thicken it.
bool face_takes_seed(const LayerSpec& film, const LayerSpec& tmpl);

// Whether the run leaves span `span` of `stack` where it is: none of its rows
// is refined or takes needles.
bool anchored_span(const DesignStack& stack, const Span& span);

// Whether the design of the start `start` meets the ambient (first) and the
// substrate (second). `ambient_side` and `substrate_side` say whether a
// design segment lies at that side at all (a request's environment; true for
// a flat stack).
std::array<bool, 2> design_meets(const DesignStack& start, bool ambient_side, bool substrate_side);

// One end of a stack as a needle step sees it: closed, the outer face of span
// `span`, or the design's place there (span position `span`: 0 at the top,
// the span count at the bottom), where it meets the ambient or the substrate
// beyond a film the run leaves where it is, or in a stack without films.
struct StackEnd {
    enum class Kind : std::uint8_t { Closed, Face, Place };
    Kind kind = Kind::Closed;
    std::size_t span = 0;
};
// The top and the bottom end of `stack`, given which spans are the design's
// and whether the design meets the ambient and the substrate. A stack without
// films has one place, at the top.
std::array<StackEnd, 2> design_ends(const DesignStack& stack, const std::vector<bool>& design_span,
                                    const std::array<bool, 2>& meets);

// The film a seed laid at `end` (the top end when `side` is 0, the bottom end
// when 1) would touch: the outermost row of the span at a face, the film
// beyond a place; none in a stack without films. A seed of that film's name
// or index does not go there (face_takes_seed).
const LayerSpec* film_at_end(const DesignStack& stack, const StackEnd& end, std::size_t side);

// Where the design lies in the stack of a run: the names of the rows around
// it that are no part of it (a request's environment rows, under their
// auto-names; a row a run makes is the design's), whether a design segment
// lies at the ambient side and at the substrate side of environment 0 (a flat
// stack is all design), and, filled in when a pipeline is built, whether the
// design meets the ambient and the substrate there and, in a joint run, in
// every environment.
struct DesignFrame {
    NameSet surroundings;
    bool ambient_side = true;
    bool substrate_side = true;
    std::array<bool, 2> meets{true, true};
    std::vector<std::array<bool, 2>> environments;
};

// Which spans of `stack` are the design's: every span but those made of
// surroundings rows alone.
std::vector<bool> design_spans(const DesignStack& stack, const NameSet& surroundings);

// What a run says when a needle step finds no position for any seed on offer.
std::string no_position_reason(const std::vector<const LayerSpec*>& templates, bool faces_only);

// Which environments of `spec` have demands: a target with points or a colour
// demand, of a weight other than 0. Only those open faces.
std::vector<bool> demanded_environments(const MeritSpec& spec, std::size_t n_envs);

// What the needle step scans: one stack, or the design in every environment
// with the values of a position summed over them. The step's decisions (which
// seed, whether it pays, the face trials, the undo) are made once for both,
// and both offer seeds by the rule above.
class NeedleScope {
public:
    virtual ~NeedleScope() = default;
    // Readies one inner step at the design `stack` (refolds where asked, the
    // seeds on offer, their positions, the stacks to scan). False when no seed
    // on offer has a position; idle_reason() then says why.
    virtual Result<bool> begin_step(SmatrixContext& ctx, const DesignStack& stack, const NeedleCycleConfig& cfg) = 0;
    // The seed templates of this inner step, in the order ties keep.
    virtual const std::vector<const LayerSpec*>& templates() const = 0;
    // The summed gain shifts of the folds in use.
    virtual double gain_shift() const = 0;
    // The needle value of every position a seed of templates()[t] may take
    // that the scan reads, in the order ties keep.
    virtual Result<std::vector<ScannedSeed>> scan(std::size_t t, const DesignStack& stack,
                                                  const NeedleCycleConfig& cfg) = 0;
    // The open outer faces (and places) a seed of templates()[t] may take,
    // top first, with no needle value.
    virtual std::vector<ScannedSeed> faces(std::size_t t) const = 0;
    // Puts `seed` at `at` into the design and into what follows it.
    virtual Status insert(SmatrixContext& ctx, DesignStack& stack, const ScannedSeed& at,
                          const LayerSpec& seed) const = 0;
    // Why the last begin_step offered nothing; empty when there was no seed
    // to offer at all (a run without contrast entries, said at its start).
    virtual const std::string& idle_reason() const = 0;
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
// `frame` places the design in the stack (without environments), and `idle`,
// when given, receives why an inner step found no position for any seed on
// offer (left as it is otherwise).
Result<std::vector<NeedleStepRecord>> run_needle_cycle(SmatrixContext& ctx, DesignStack& stack,
                                                       const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                       const NeedleCycleConfig& cfg,
                                                       const NeedleStateHook& on_state = {},
                                                       const DesignFrame& frame = {}, std::string* idle = nullptr);

// The inner steps of the needle step on a refined stack (`at_rest`: its
// refinement did not stop on its iteration limit), scanned through `scope`.
Result<std::vector<NeedleStepRecord>> run_needle_steps(SmatrixContext& ctx, DesignStack& stack, NeedleScope& scope,
                                                       const NeedleCycleConfig& cfg, bool at_rest,
                                                       const NeedleStateHook& on_state = {},
                                                       std::string* idle = nullptr);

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

// The joint scope: the design in every environment of the context's set, where
// `frame.environments` says whether it meets the ambient and the substrate.
std::unique_ptr<NeedleScope> joint_needle_scope(const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                const DesignFrame& frame);

// Adds the seed template `t` to `templates` unless one already there seeds the
// same thing (the same material and the same indices bit for bit). Hosts that
// share a seed would scan the same block twice with the same values, and the
// later scan could never win a strict comparison, so each seed is scanned once.
void add_distinct_template(std::vector<const LayerSpec*>& templates, const LayerSpec& t);

}  // namespace corlith
