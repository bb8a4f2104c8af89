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
    ScannedSeed at;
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
    const std::vector<const LayerSpec*>& templates = scope.templates();
    for (std::size_t t = 0; t < templates.size(); ++t) {
        for (const ScannedSeed& l : scope.faces(t)) {
            FaceTrial trial{BestSeed{l, templates[t]}, stack, 0.0, {}, false};
            Status st = scope.insert(ctx, trial.stack, l, seed_of(*templates[t], cfg));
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
        if (!best || pick->p < best->at.p) best = BestSeed{*pick, templates[t]};
    }

    NeedleStepRecord rec;
    rec.cycle = cycle;
    auto before = ctx.evaluate_merit(stack);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.merit_after = *before;
    const double shift = scope.gain_shift();
    if (best) {
        rec.best_p = best->at.p;
        rec.predicted_improvement = -(best->at.p + shift) * cfg.needle_seed_thickness_nm;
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
            rec.insertion = NeedleInsertion{won.at.at.film_idx, won.at.at.depth, won.at.tmpl->material};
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
    if (Status st = scope.insert(ctx, stack, best->at, seed_of(*best->tmpl, cfg)); !st) return Err{st.error()};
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
        ctx.seeds_rejected.push_back({best->tmpl->material_name(), best->at.film_idx, best->at.depth});
        rec.layer_count = stack.film_count();
        records.push_back(std::move(rec));
        state.scan_failed = true;
        return true;
    }
    rec.merit_after = refined->first;
    rec.layer_count = stack.film_count();
    rec.insertion = NeedleInsertion{best->at.film_idx, best->at.depth, best->tmpl->material};
    records.push_back(std::move(rec));
    state.scan_inserted = true;
    state.at_rest = refined_to_rest(*refined);
    return true;
}

// One stack: the design as it stands, and the rows around it.
class SingleScope final : public NeedleScope {
public:
    SingleScope(const FoldedNeedleInputs& folded, const ContrastMap& contrast, const DesignFrame& frame)
        : folded_(folded), contrast_(contrast), frame_(frame), working_(folded.inputs.front()) {}

    Result<bool> begin_step(SmatrixContext& ctx, const DesignStack& stack, const NeedleCycleConfig& cfg) override {
        if (cfg.refold_per_cycle) {
            // A failed simulation or fold keeps the previous fold in use.
            if (auto sim = ctx.simulate(stack)) {
                if (auto refolded = build_needle_targets(folded_.spec, folded_.angles_deg, folded_.wavelengths, &*sim))
                    working_ = std::move(*refolded);
            }
        }
        const std::vector<bool> design = design_spans(stack, frame_.surroundings);
        SeedOffer offer = seeds_on_offer(stack, design, contrast_);
        templates_ = std::move(offer.templates);
        inside_.assign(templates_.size(), {});
        faces_.assign(templates_.size(), {});
        if (!offer.faces_only) {
            auto loci = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm);
            if (!loci) return Err{loci.error()};
            std::erase_if(*loci, [&](const NeedleLocus& l) { return !design[stack.span_of_row(l.film_idx)]; });
            for (std::size_t t = 0; t < templates_.size(); ++t)
                for (const NeedleLocus& l : *loci)
                    if (takes_seed_inside(stack.films[l.film_idx], *templates_[t])) inside_[t].push_back(l);
        }
        const auto ends = design_ends(stack, design, frame_.meets);
        bool any = false;
        for (std::size_t t = 0; t < templates_.size(); ++t) {
            for (std::size_t side = 0; side < 2; ++side) {
                const StackEnd& end = ends[side];
                if (end.kind == StackEnd::Kind::Closed) continue;
                if (const LayerSpec* film = film_at_end(stack, end, side);
                    film && !face_takes_seed(*film, *templates_[t]))
                    continue;
                ScannedSeed face;
                face.face = true;
                face.face_id = side;
                if (end.kind == StackEnd::Kind::Place) {
                    face.film_idx = end.span < stack.spans.size() ? stack.spans[end.span].start : stack.films.size();
                } else {
                    const Span& sp = stack.spans[end.span];
                    face.film_idx = side == 0 ? sp.start : sp.end - 1;
                    face.depth = side == 0 ? 0.0 : stack.films[face.film_idx].thickness;
                }
                faces_[t].push_back(face);
            }
            any = any || !inside_[t].empty() || !faces_[t].empty();
        }
        ends_ = ends;
        for (std::size_t side = 0; side < 2; ++side)
            at_span_[side] = ends[side].kind == StackEnd::Kind::Face ? ends[side].span + side : ends[side].span;
        idle_.clear();
        if (!any && !templates_.empty()) idle_ = no_position_reason(templates_, offer.faces_only);
        arrays_ = any && !stack.films.empty() ? stack_solver_arrays(stack) : StackArrays{};
        return any;
    }

    const std::vector<const LayerSpec*>& templates() const override { return templates_; }

    double gain_shift() const override {
        return ((working_.gain_shift[0] + working_.gain_shift[1]) + working_.gain_shift[2]) + working_.gain_shift[3];
    }

    Result<std::vector<ScannedSeed>> scan(std::size_t t, const DesignStack& stack,
                                          const NeedleCycleConfig&) override {
        std::vector<ScannedSeed> out;
        // The faces of a film are read with the positions inside it: the top
        // face first, the bottom face last. A place has no film to read it
        // from; the trials judge it with real seeds, as on a bare substrate.
        std::vector<NeedleLocus> loci;
        std::vector<ScannedSeed> seats;
        auto add = [&](const NeedleLocus& l, const ScannedSeed& seat) {
            loci.push_back(l);
            seats.push_back(seat);
        };
        const ScannedSeed* top = nullptr;
        const ScannedSeed* bottom = nullptr;
        for (const ScannedSeed& f : faces_[t])
            if (ends_[f.face_id].kind == StackEnd::Kind::Face) (f.face_id == 0 ? top : bottom) = &f;
        if (top) add(NeedleLocus{top->film_idx, 0.0, 0.0}, *top);
        for (const NeedleLocus& l : inside_[t]) add(l, ScannedSeed{l.film_idx, l.depth_into_layer_nm, false, 0.0, 0});
        if (bottom) add(NeedleLocus{bottom->film_idx, bottom->depth, stack.total_thickness()}, *bottom);
        if (loci.empty()) return out;
        auto scanned = scan_needle_loci(whole_stack_block(arrays_, folded_, *templates_[t], working_), std::move(loci));
        if (!scanned) return Err{scanned.error()};
        out.reserve(seats.size());
        for (std::size_t i = 0; i < seats.size(); ++i) {
            out.push_back(seats[i]);
            out.back().p = scanned->p_values[i];
        }
        return out;
    }

    std::vector<ScannedSeed> faces(std::size_t t) const override { return faces_[t]; }

    Status insert(SmatrixContext&, DesignStack& stack, const ScannedSeed& at, const LayerSpec& seed) const override {
        if (at.face) return stack.insert_span(at_span_[at.face_id], seed);
        return stack.insert_needle_seed(at.film_idx, at.depth, seed);
    }

    const std::string& idle_reason() const override { return idle_; }

private:
    const FoldedNeedleInputs& folded_;
    const ContrastMap& contrast_;
    const DesignFrame& frame_;
    // Lives for one call: every call starts again from the fold made when the
    // pipeline was built.
    SpectralInputs working_;
    std::vector<const LayerSpec*> templates_;
    std::vector<std::vector<NeedleLocus>> inside_;    // per template
    std::vector<std::vector<ScannedSeed>> faces_;     // per template: top, then bottom
    std::array<StackEnd, 2> ends_{};
    std::array<std::size_t, 2> at_span_{};            // where a seed on each end goes
    std::string idle_;
    StackArrays arrays_;
};

}  // namespace

Result<std::vector<NeedleStepRecord>> run_needle_steps(SmatrixContext& ctx, DesignStack& stack, NeedleScope& scope,
                                                       const NeedleCycleConfig& cfg, bool at_rest,
                                                       const NeedleStateHook& on_state, std::string* idle) {
    std::vector<NeedleStepRecord> records;
    StepState state;
    state.at_rest = at_rest;
    for (std::uint64_t cycle = 1; cycle <= cfg.max_needles; ++cycle) {
        const std::size_t recorded = records.size();
        auto go_on = needle_inner_step(ctx, stack, scope, cfg, cycle, records, state);
        if (!go_on) return Err{go_on.error()};
        if (idle && !*go_on && records.size() == recorded && !scope.idle_reason().empty())
            *idle = scope.idle_reason();
        // A recorded step leaves the stack at its merit_after; one without a
        // record left the stack as it was.
        if (on_state && records.size() > recorded) on_state(stack, records.back().merit_after);
        if (!*go_on) break;
    }
    return records;
}

Result<std::vector<NeedleStepRecord>> run_needle_cycle(SmatrixContext& ctx, DesignStack& stack,
                                                       const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                       const NeedleCycleConfig& cfg, const NeedleStateHook& on_state,
                                                       const DesignFrame& frame, std::string* idle) {
    auto refined = ctx.optimize_thicknesses(stack);
    if (!refined) return Err{refined.error()};
    if (on_state) on_state(stack, refined->first);
    CORLITH_ENSURE(!folded.inputs.empty(), "needle step without folded inputs");
    std::unique_ptr<NeedleScope> scope;
    if (ctx.environments)
        scope = joint_needle_scope(folded, contrast, frame);
    else
        scope = std::make_unique<SingleScope>(folded, contrast, frame);
    return run_needle_steps(ctx, stack, *scope, cfg, refined_to_rest(*refined), on_state, idle);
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

bool takes_seed_inside(const LayerSpec& film, const LayerSpec& tmpl) {
    return film.needle && !of_own_index(film, tmpl);
}

SeedOffer seeds_on_offer(const DesignStack& stack, const std::vector<bool>& design_span,
                         const ContrastMap& contrast) {
    SeedOffer offer;
    std::set<std::string, std::less<>> seen;
    for (std::size_t k = 0; k < stack.spans.size(); ++k) {
        if (!design_span[k]) continue;
        for (std::size_t r = stack.spans[k].start; r < stack.spans[k].end; ++r) {
            const std::string& host = stack.films[r].material_name();
            auto it = contrast.find(host);
            if (it != contrast.end() && seen.insert(host).second) add_distinct_template(offer.templates, it->second);
        }
    }
    if (offer.templates.empty()) {
        offer.faces_only = true;
        for (const auto& [host, tmpl] : contrast) add_distinct_template(offer.templates, tmpl);
    }
    return offer;
}

bool anchored_span(const DesignStack& stack, const Span& span) {
    for (std::size_t r = span.start; r < span.end; ++r)
        if (stack.films[r].optimize || stack.films[r].needle) return false;
    return true;
}

std::array<bool, 2> design_meets(const DesignStack& start, bool ambient_side, bool substrate_side) {
    const std::size_t n = start.spans.size();
    std::size_t first = n, last = n;
    for (std::size_t k = 0; k < n; ++k)
        if (!anchored_span(start, start.spans[k])) {
            if (first == n) first = k;
            last = k;
        }
    if (first == n) return {ambient_side, !ambient_side && substrate_side};
    return {first == 0, last + 1 == n};
}

std::array<StackEnd, 2> design_ends(const DesignStack& stack, const std::vector<bool>& design_span,
                                    const std::array<bool, 2>& meets) {
    using Kind = StackEnd::Kind;
    std::array<StackEnd, 2> ends{};
    const std::size_t n = stack.spans.size();
    if (n == 0) {
        // Ambient and substrate meet: one place.
        if (meets[0] || meets[1]) ends[0] = StackEnd{Kind::Place, 0};
        return ends;
    }
    // A film of the design the run may change has a face of its own there.
    auto open = [&](std::size_t k) { return design_span[k] && !anchored_span(stack, stack.spans[k]); };
    if (open(0))
        ends[0] = StackEnd{Kind::Face, 0};
    else if (meets[0])
        ends[0] = StackEnd{Kind::Place, 0};
    if (open(n - 1))
        ends[1] = StackEnd{Kind::Face, n - 1};
    else if (meets[1])
        ends[1] = StackEnd{Kind::Place, n};
    return ends;
}

const LayerSpec* film_at_end(const DesignStack& stack, const StackEnd& end, std::size_t side) {
    if (end.kind == StackEnd::Kind::Closed || stack.films.empty()) return nullptr;
    if (end.kind == StackEnd::Kind::Face) {
        const Span& sp = stack.spans[end.span];
        return &stack.films[side == 0 ? sp.start : sp.end - 1];
    }
    return side == 0 ? &stack.films.front() : &stack.films.back();
}

std::vector<bool> design_spans(const DesignStack& stack, const NameSet& surroundings) {
    std::vector<bool> designed(stack.spans.size(), true);
    if (surroundings.empty()) return designed;
    // A surroundings row keeps its auto-name and its flags through the whole
    // run: no step refines, removes, splits or merges a fixed row of a name of
    // its own, and a row a run makes is refined. So the rule holds however
    // clean-up, merges and removals have edited the stack.
    for (std::size_t k = 0; k < stack.spans.size(); ++k) {
        bool around = true;
        for (std::size_t r = stack.spans[k].start; around && r < stack.spans[k].end; ++r) {
            const LayerSpec& f = stack.films[r];
            around = !f.optimize && !f.needle && surroundings.count(f.material_name()) != 0;
        }
        designed[k] = !around;
    }
    return designed;
}

std::vector<bool> demanded_environments(const MeritSpec& spec, std::size_t n_envs) {
    std::vector<bool> demanded(n_envs, false);
    for (const MeritTarget& t : spec.targets)
        if (t.points() != 0 && t.weight != 0.0 && t.env_idx < n_envs) demanded[t.env_idx] = true;
    for (const ColorDemand& d : spec.color_demands)
        if (d.weight != 0.0 && d.env_idx < n_envs) demanded[d.env_idx] = true;
    return demanded;
}

std::string no_position_reason(const std::vector<const LayerSpec*>& templates, bool faces_only) {
    std::string names;
    for (const LayerSpec* t : templates) names += (names.empty() ? "" : ", ") + t->material_name();
    const std::string faces =
        "no outer face of the design that meets the ambient or the substrate in an environment with demands takes "
        "a seed of another name and index than its film";
    if (faces_only)
        return "no film of the design has a contrast entry, so every seed (" + names +
               ") goes on the design's outer faces only, and " + faces;
    return "no film of the design takes a needle of another index than the seeds on offer (" + names +
           "), as its needle flag is off or its index is the seed's, and " + faces;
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
