#include "smatrix/synthesis/cycle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "smatrix/synthesis/environments.hpp"
#include "smatrix/synthesis/multi_env.hpp"
#include "smatrix/synthesis/pipeline.hpp"

namespace corlith {

NeedleBlockScanInputs whole_stack_block(const StackArrays& arrays, const FoldedNeedleInputs& folded,
                                        const LayerSpec& tmpl, const SpectralInputs& inputs) {
    NeedleBlockScanInputs in;
    in.n_stack_cache = std::span<const double>(reinterpret_cast<const double*>(arrays.indices.data()),
                                               2 * arrays.indices.size());
    in.thicknesses = arrays.thicknesses;
    in.rough_types = std::span<const std::int32_t>(arrays.rough_types.data(), arrays.rough_types.size());
    in.rough_vals = arrays.rough_vals;
    in.wavls = folded.wavelengths;
    in.sin_theta_arr = folded.sin_theta;
    in.needle_n_per_wav = tmpl.nk_values();
    in.n_layers = arrays.n_rows;
    in.start_idx = 0;
    in.end_idx = arrays.n_rows - 1;
    in.inputs = &inputs;
    return in;
}


namespace {

// A row the clean-up may remove: free to move, thinner than the threshold, and
// the last row of its span's bulk.
bool removal_candidate(const DesignStack& stack, std::size_t row, double threshold) {
    const LayerSpec& f = stack.films[row];
    if (!f.optimize || !(f.thickness < threshold)) return false;
    const Span& s = stack.spans[stack.span_of_row(row)];
    return s.end - s.bulk_start == 1;
}

// A key that orders doubles by their total order (-NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN) as unsigned integers.
std::uint64_t total_order_key(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

struct BestSeed {
    std::size_t film_idx = 0;
    double depth = 0.0;
    bool face = false;  // on an outer face: the seed becomes a new outer film
    double p = 0.0;
    const LayerSpec* tmpl = nullptr;
};

// The seed of a template: its name and index, the configured thickness.
LayerSpec seed_of(const LayerSpec& tmpl, const NeedleCycleConfig& cfg) {
    LayerSpec seed;
    seed.material = tmpl.material;
    seed.nk = tmpl.nk;
    seed.thickness = cfg.needle_seed_thickness_nm;
    return seed;
}

Status insert_into_stack(DesignStack& stack, const BestSeed& at, const LayerSpec& seed) {
    if (stack.films.empty()) {
        // The one face of a bare substrate: the seed is the design's only film.
        stack.films.push_back(seed);
        stack.spans.push_back(Span{0, 1, 0, false, 0});
        stack.recipes.push_back(nullptr);
        stack.check_span_partition();
        return ok_status();
    }
    if (Status st = stack.insert_needle_seed(at.film_idx, at.depth, seed); !st) return st;
    if (at.face) {
        // A seed on an outer face splits its film into an empty part and the
        // whole film; the empty part is no film at all.
        const std::size_t empty = at.depth == 0.0 ? at.film_idx : at.film_idx + 2;
        if (auto gone = stack.remove_film(empty); !gone) return Err{gone.error()};
    }
    return ok_status();
}

// Inserts the seed into the design and, in a joint run, into every
// environment of the context's set (copied first when shared, so a handle
// saved before stays the set before the seed).
Status insert_seed_at(SmatrixContext& ctx, DesignStack& stack, const BestSeed& at, const NeedleCycleConfig& cfg) {
    const LayerSpec seed = seed_of(*at.tmpl, cfg);
    if (!ctx.environments) return insert_into_stack(stack, at, seed);
    // The design layer whose film hosts the seed: the one environment 0
    // carries in the host row's span.
    const EnvironmentSet& set = *ctx.environments;
    CORLITH_ENSURE(at.film_idx < stack.films.size(), "the host film lies in the design stack");
    const std::size_t span = stack.span_of_row(at.film_idx);
    std::optional<std::size_t> slot;
    for (std::size_t k = 0; k < set.slots.size() && !slot; ++k)
        if (!set.slots[k].empty() && set.slots[k][0] == span) slot = k;
    if (!slot) return Err{"joint needle: design parameter " + std::to_string(span) + " has no host row in environment 0"};
    if (Status st = insert_into_stack(stack, at, seed); !st) return st;
    EnvironmentSet* envs = make_environments_mut(ctx.environments);
    if (!envs) return Err{lost_environments_error()};
    return at.face ? insert_face_seed(*envs, *slot, at.depth != 0.0, seed) : insert_seed(*envs, *slot, at.depth, seed);
}

// The same design to a picometre: the same materials in the same order, each
// film within 1e-3 nm of the other's thickness.
bool same_films(std::span<const LayerSpec> a, std::span<const LayerSpec> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].material_name() != b[i].material_name() || !(std::fabs(a[i].thickness - b[i].thickness) <= 1e-3))
            return false;
    return true;
}

// What a refinement leaves in the context besides the stack: the running
// clamp report, the films held at the floor and, in a joint run, the
// environments (a seed goes into them too). Saved around refinements whose
// stack may be thrown away.
struct ContextMark {
    std::vector<std::string> removed_spans;
    std::uint64_t spans_capped = 0, rows_removed = 0, rows_held = 0;
    SharedEnvironmentSet environments;
    static ContextMark of(const SmatrixContext& ctx) {
        return {ctx.removed_spans, ctx.spans_capped_total, ctx.rows_removed_total, ctx.rows_held_total,
                ctx.environments};
    }
    void restore(SmatrixContext& ctx) const {
        ctx.removed_spans = removed_spans;
        ctx.spans_capped_total = spans_capped;
        ctx.rows_removed_total = rows_removed;
        ctx.rows_held_total = rows_held;
        ctx.environments = environments;
    }
};

// What the inner steps of one call tell the next: outer-face seeds are tried
// only at a design the refinement has brought to rest (its last refinement did
// not stop on its iteration limit), and only while no seed the scan chose has
// gone in during the call (after one the design is still on its way).
struct StepState {
    bool scan_inserted = false;
    bool at_rest = false;
    // The scan's last choice came to nothing: the next inner step takes the
    // scan as offering nothing and turns to the outer faces.
    bool scan_failed = false;
};

bool refined_to_rest(const std::pair<double, std::optional<LmOutcome>>& refined) {
    return !refined.second || refined.second->report.termination != Termination::MaxIterations;
}

struct FaceTrial {
    BestSeed at;
    DesignStack stack;
    double merit = 0.0;
    ContextMark after;
    bool at_rest = false;
};

// At a design the scan finds no gain in, a seed on an outer face is judged by
// trying it: the first-order value there is the outer film's own thickness
// gradient times a constant factor (for indices without dispersion), which the
// refinement has just brought to zero, yet a finite seed refined with its
// neighbours can lower the merit a great deal. Each allowed face and template
// is seeded on a copy and refined; the lowest merit wins, ties to the first
// in template order, top face before bottom.
//
// Trials that found nothing are not repeated on the same design (the same films
// to a picometre), which a stalled run meets in every cycle until it ends.
Result<std::optional<FaceTrial>> try_face_seeds(SmatrixContext& ctx, const DesignStack& stack,
                                                const NeedleScope& scope, const NeedleCycleConfig& cfg,
                                                double merit_before) {
    std::optional<FaceTrial> best;
    // A gain of the threshold needs a merit of at least the threshold.
    if ((ctx.face_trials_rejected && same_films(*ctx.face_trials_rejected, stack.films)) ||
        cfg.convergence_threshold > merit_before)
        return best;

    const ContextMark saved = ContextMark::of(ctx);
    for (const LayerSpec* tmpl : scope.templates()) {
        auto loci = scope.faces(stack, *tmpl, cfg);
        if (!loci) return Err{loci.error()};
        for (const NeedleLocus& l : *loci) {
            FaceTrial trial{BestSeed{l.film_idx, l.depth_into_layer_nm, true, 0.0, tmpl}, stack, 0.0, {}, false};
            Status st = insert_seed_at(ctx, trial.stack, trial.at, cfg);
            auto refined = st ? ctx.optimize_thicknesses(trial.stack)
                              : Result<std::pair<double, std::optional<LmOutcome>>>{Err{st.error()}};
            trial.after = ContextMark::of(ctx);
            saved.restore(ctx);
            if (!refined) return Err{refined.error()};
            trial.merit = refined->first;
            trial.at_rest = refined_to_rest(*refined);
            if (trial.merit < (best ? best->merit : merit_before)) best = std::move(trial);
        }
    }
    if (!best || cfg.convergence_threshold > merit_before - best->merit) ctx.face_trials_rejected = stack.films;
    return best;
}

// One inner step. Returns false when the inner loop stops.
Result<bool> needle_inner_step(SmatrixContext& ctx, DesignStack& stack, NeedleScope& scope,
                               const NeedleCycleConfig& cfg, std::uint64_t cycle,
                               std::vector<NeedleStepRecord>& records, StepState& state) {
    auto any = scope.begin_step(ctx, stack, cfg);
    if (!any) return Err{any.error()};
    if (!*any) return false;

    // Seeds that came to nothing at this design are not chosen again; the
    // list starts over whenever the design has moved.
    if (!same_films(ctx.seeds_rejected_at, stack.films)) {
        ctx.seeds_rejected.clear();
        ctx.seeds_rejected_at = stack.films;
    }
    auto rejected = [&](const ScannedSeed& l, const LayerSpec& tmpl) {
        return std::any_of(ctx.seeds_rejected.begin(), ctx.seeds_rejected.end(), [&](const auto& r) {
            return r.film_idx == l.film_idx && r.depth == l.depth && r.material == tmpl.material_name();
        });
    };

    const std::vector<const LayerSpec*>& templates = scope.templates();
    std::optional<BestSeed> best;
    for (std::size_t t = 0; t < templates.size(); ++t) {
        auto scan = scope.scan(t, stack, cfg);
        if (!scan) return Err{scan.error()};
        const ScannedSeed* pick = nullptr;
        for (const ScannedSeed& s : *scan)
            if (!rejected(s, *templates[t]) && (!pick || total_order_key(s.p) < total_order_key(pick->p))) pick = &s;
        if (!pick || !(pick->p < 0.0)) continue;
        if (!best || pick->p < best->p) best = BestSeed{pick->film_idx, pick->depth, pick->face, pick->p, templates[t]};
    }

    NeedleStepRecord rec;
    rec.cycle = cycle;
    auto before = ctx.evaluate_merit(stack);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.merit_after = *before;
    const double shift = scope.gain_shift();
    if (best) {
        rec.best_p = best->p;
        rec.predicted_improvement = -(best->p + shift) * cfg.needle_seed_thickness_nm;
    }
    if (!best || cfg.convergence_threshold > *rec.predicted_improvement || state.scan_failed) {
        // The scan offers nothing: try the outer faces with real seeds. A face
        // seed is kept when its refined merit gains at least the threshold;
        // its record carries the seed's secant slope as the needle value and
        // the gain it made as the prediction.
        Result<std::optional<FaceTrial>> trial = std::optional<FaceTrial>{};
        if (!state.scan_inserted && state.at_rest) trial = try_face_seeds(ctx, stack, scope, cfg, *before);
        if (!trial) return Err{trial.error()};
        if (*trial && !(cfg.convergence_threshold > *before - (*trial)->merit)) {
            FaceTrial& won = **trial;
            stack = std::move(won.stack);
            state.at_rest = won.at_rest;
            won.after.restore(ctx);
            rec.best_p = (won.merit - *before) / cfg.needle_seed_thickness_nm;
            rec.predicted_improvement = *before - won.merit;
            rec.merit_after = won.merit;
            rec.layer_count = stack.film_count();
            rec.insertion = NeedleInsertion{won.at.film_idx, won.at.depth, won.at.tmpl->material};
            records.push_back(std::move(rec));
            return true;
        }
        rec.layer_count = stack.film_count();
        records.push_back(std::move(rec));
        return false;
    }
    // Name and index come from the template whose scan won: the needle value
    // was computed for that index.
    DesignStack start = stack;
    const ContextMark start_mark = ContextMark::of(ctx);
    if (Status st = insert_seed_at(ctx, stack, *best, cfg); !st) return Err{st.error()};
    auto refined = ctx.optimize_thicknesses(stack);
    if (!refined) return Err{refined.error()};
    const bool floor_acted =
        ctx.rows_removed_total > start_mark.rows_removed || ctx.rows_held_total > start_mark.rows_held;
    if (floor_acted && !(refined->first < *before)) {
        // The seed came to nothing: the clamp floor acted in its refinement
        // (the clamp pass took a film away, or a film was held at the floor)
        // and the merit ended no lower than the design the step started from.
        // The step keeps that design, records the seed as not inserted, and
        // turns to the outer faces in its next inner step instead of the
        // scan's next-best depth (most often a neighbour of this one).
        stack = std::move(start);
        start_mark.restore(ctx);
        ctx.seeds_rejected.push_back({best->tmpl->material_name(), best->film_idx, best->depth});
        rec.layer_count = stack.film_count();
        records.push_back(std::move(rec));
        state.scan_failed = true;
        return true;
    }
    rec.merit_after = refined->first;
    rec.layer_count = stack.film_count();
    rec.insertion = NeedleInsertion{best->film_idx, best->depth, best->tmpl->material};
    records.push_back(std::move(rec));
    state.scan_inserted = true;
    state.at_rest = refined_to_rest(*refined);
    return true;
}

// One stack: the design as it stands.
class SingleScope final : public NeedleScope {
public:
    SingleScope(const FoldedNeedleInputs& folded, const ContrastMap& contrast)
        : folded_(folded), contrast_(contrast), working_(folded.inputs.front()) {}

    Result<bool> begin_step(SmatrixContext& ctx, const DesignStack& stack, const NeedleCycleConfig& cfg) override {
        if (cfg.refold_per_cycle) {
            // A failed simulation or fold keeps the previous fold in use.
            if (auto sim = ctx.simulate(stack)) {
                if (auto refolded = build_needle_targets(folded_.spec, folded_.angles_deg, folded_.wavelengths, &*sim))
                    working_ = std::move(*refolded);
            }
        }
        // One template per distinct seed of the host materials with a
        // contrast entry, in order of first occurrence.
        templates_.clear();
        std::set<std::string, std::less<>> seen;
        for (const LayerSpec& f : stack.films) {
            auto it = contrast_.find(f.material_name());
            if (it != contrast_.end() && seen.insert(f.material_name()).second)
                add_distinct_template(templates_, it->second);
        }
        // A bare substrate has no host film: every seed may go on its one face.
        bare_ = stack.films.empty();
        if (bare_)
            for (const auto& [host, tmpl] : contrast_) add_distinct_template(templates_, tmpl);
        auto loci = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm);
        if (!loci) return Err{loci.error()};
        bool any = bare_ && !templates_.empty();
        for (const NeedleLocus& l : *loci)
            if (contrast_.find(stack.films[l.film_idx].material_name()) != contrast_.end()) any = true;
        for (const LayerSpec* tmpl : templates_) {
            if (any) break;
            auto faces = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm, faces_for(stack, *tmpl));
            if (!faces) return Err{faces.error()};
            any = faces->size() > loci->size();
        }
        if (any && !bare_) arrays_ = stack_solver_arrays(stack);
        return any;
    }

    const std::vector<const LayerSpec*>& templates() const override { return templates_; }

    double gain_shift() const override {
        return ((working_.gain_shift[0] + working_.gain_shift[1]) + working_.gain_shift[2]) + working_.gain_shift[3];
    }

    Result<std::vector<ScannedSeed>> scan(std::size_t t, const DesignStack& stack,
                                          const NeedleCycleConfig& cfg) override {
        std::vector<ScannedSeed> out;
        if (bare_) return out;  // no block to scan; the face is tried with real seeds
        const LayerSpec& tmpl = *templates_[t];
        auto loci = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm, faces_for(stack, tmpl));
        if (!loci) return Err{loci.error()};
        std::erase_if(*loci, [&](const NeedleLocus& l) { return of_own_index(stack.films[l.film_idx], tmpl); });
        auto scanned = scan_needle_loci(whole_stack_block(arrays_, folded_, tmpl, working_), std::move(*loci));
        if (!scanned) return Err{scanned.error()};
        out.reserve(scanned->loci.size());
        for (std::size_t i = 0; i < scanned->loci.size(); ++i) {
            const NeedleLocus& l = scanned->loci[i];
            out.push_back({l.film_idx, l.depth_into_layer_nm, is_face_locus(l, stack.films), scanned->p_values[i]});
        }
        return out;
    }

    Result<std::vector<NeedleLocus>> faces(const DesignStack& stack, const LayerSpec& tmpl,
                                           const NeedleCycleConfig& cfg) const override {
        // A bare substrate has one face, between the ambient and the substrate.
        if (stack.films.empty()) return std::vector<NeedleLocus>{NeedleLocus{0, 0.0, 0.0}};
        auto loci = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm, faces_for(stack, tmpl));
        if (!loci) return Err{loci.error()};
        std::erase_if(*loci, [&](const NeedleLocus& l) { return !is_face_locus(l, stack.films); });
        return loci;
    }

private:
    const FoldedNeedleInputs& folded_;
    const ContrastMap& contrast_;
    // Lives for one call: every call starts again from the fold made when the
    // pipeline was built.
    SpectralInputs working_;
    std::vector<const LayerSpec*> templates_;
    bool bare_ = false;
    StackArrays arrays_;
};

}  // namespace

Result<std::vector<NeedleStepRecord>> run_needle_steps(SmatrixContext& ctx, DesignStack& stack, NeedleScope& scope,
                                                       const NeedleCycleConfig& cfg, bool at_rest,
                                                       const NeedleStateHook& on_state) {
    std::vector<NeedleStepRecord> records;
    StepState state;
    state.at_rest = at_rest;
    for (std::uint64_t cycle = 1; cycle <= cfg.max_needles; ++cycle) {
        const std::size_t recorded = records.size();
        auto go_on = needle_inner_step(ctx, stack, scope, cfg, cycle, records, state);
        if (!go_on) return Err{go_on.error()};
        // A recorded step leaves the stack at its merit_after; one without a
        // record left the stack as it was.
        if (on_state && records.size() > recorded) on_state(stack, records.back().merit_after);
        if (!*go_on) break;
    }
    return records;
}

Result<std::vector<NeedleStepRecord>> run_needle_cycle(SmatrixContext& ctx, DesignStack& stack,
                                                       const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                       const NeedleCycleConfig& cfg,
                                                       const NeedleStateHook& on_state) {
    auto refined = ctx.optimize_thicknesses(stack);
    if (!refined) return Err{refined.error()};
    if (on_state) on_state(stack, refined->first);
    CORLITH_ENSURE(!folded.inputs.empty(), "needle step without folded inputs");
    std::unique_ptr<NeedleScope> scope;
    if (ctx.environments)
        scope = joint_needle_scope(folded, contrast);
    else
        scope = std::make_unique<SingleScope>(folded, contrast);
    return run_needle_steps(ctx, stack, *scope, cfg, refined_to_rest(*refined), on_state);
}

Result<CleanupRecord> run_cleanup(SmatrixContext& ctx, DesignStack& stack, std::optional<double> cleanup_min_nm,
                                  std::optional<std::uint64_t> cleanup_max_removals) {
    CleanupRecord rec;
    auto before = ctx.evaluate_merit(stack);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.layers_before = stack.film_count();
    // Both merges keep a fixed film apart from a designed neighbour of its
    // material: joined, one would take the other's flags.
    const std::size_t first_merge = stack.merge_adjacent(true);
    const double threshold = cleanup_min_nm.value_or(0.5);
    const std::uint64_t budget = cleanup_max_removals.value_or(stack.film_count());

    std::uint64_t removed = 0;
    while (removed < budget) {
        if (stack.films.empty()) break;
        std::optional<std::size_t> best;
        double best_merit = std::numeric_limits<double>::infinity();
        for (std::size_t row = 0; row < stack.film_count(); ++row) {
            if (!removal_candidate(stack, row, threshold)) continue;
            DesignStack trial = stack;
            auto gone = trial.remove_film(row);
            if (!gone) return Err{gone.error()};
            auto merit = ctx.evaluate_merit(trial);
            if (!merit) return Err{merit.error()};
            // Strictly lower: ties keep the earlier film, and NaN or +inf never win.
            if (*merit < best_merit) {
                best = row;
                best_merit = *merit;
            }
        }
        if (!best) break;
        auto gone = stack.remove_film(*best);
        if (!gone) return Err{gone.error()};
        if (!stack.films.empty()) {
            auto refined = ctx.optimize_thicknesses(stack);
            if (!refined) return Err{refined.error()};
        }
        ++removed;
    }

    rec.layers_merged = first_merge + stack.merge_adjacent(true);
    if (!stack.films.empty()) {
        auto refined = ctx.optimize_thicknesses(stack);
        if (!refined) return Err{refined.error()};
        rec.merit_after = refined->first;
        rec.layers_after = stack.film_count();
    } else {
        auto merit = ctx.evaluate_merit(stack);
        if (!merit) return Err{merit.error()};
        rec.merit_after = *merit;
        rec.layers_after = 0;
    }
    rec.layers_removed_thin = removed;
    return rec;
}

bool of_own_index(const LayerSpec& film, const LayerSpec& tmpl) {
    const auto a = film.nk_values(), b = tmpl.nk_values();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool face_takes_seed(const LayerSpec& film, const LayerSpec& tmpl) {
    return tmpl.material_name() != film.material_name() && !of_own_index(film, tmpl);
}

OuterFaces faces_for(const DesignStack& stack, const LayerSpec& tmpl) {
    OuterFaces faces;
    if (!stack.films.empty()) {
        faces.top = face_takes_seed(stack.films.front(), tmpl);
        faces.bottom = face_takes_seed(stack.films.back(), tmpl);
    }
    return faces;
}

void add_distinct_template(std::vector<const LayerSpec*>& templates, const LayerSpec& t) {
    const auto nk = t.nk_values();
    const bool repeat = std::any_of(templates.begin(), templates.end(), [&](const LayerSpec* o) {
        const auto onk = o->nk_values();
        return o->material_name() == t.material_name() && onk.size() == nk.size() &&
               (nk.empty() || std::memcmp(onk.data(), nk.data(), nk.size_bytes()) == 0);
    });
    if (!repeat) templates.push_back(&t);
}

}  // namespace corlith
