#include "smatrix/synthesis/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/format.hpp"

namespace corlith {

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// The policy's variant name, as text forms show engine enumerations.
const char* policy_display_name(ThinLayerPolicy p) {
    switch (p) {
        case ThinLayerPolicy::Remove: return "Remove";
        case ThinLayerPolicy::ClampUpFinal: return "ClampUpFinal";
        case ThinLayerPolicy::ClampUpAlways: return "ClampUpAlways";
    }
    return "Remove";
}

}  // namespace

std::vector<std::string> seed_warnings(const DesignStack& start, const ContrastMap& contrast,
                                       const PipelineConfig& config, std::string_view seeds_name) {
    if (config.max_macro_cycles == 0 || config.needles_per_cycle == 0) return {};
    if (contrast.empty())
        return {"the run has no seeds (" + std::string(seeds_name) +
                " is empty), so no needle is ever tried and no film is ever added"};
    // A bare substrate's face takes any seed, so every host may come to exist.
    if (start.films.empty()) return {};
    // A host offers its seed while a film of its material is in the design:
    // one of the start's, or one a seed on offer inserts. While no film of the
    // design has an entry, every seed is on offer (on the outer faces).
    std::vector<std::string> films;
    std::set<std::string, std::less<>> present;
    for (const LayerSpec& f : start.films)
        if (present.insert(f.material_name()).second) films.push_back(f.material_name());
    auto live = [&] {
        return std::any_of(contrast.begin(), contrast.end(), [&](const auto& e) { return present.count(e.first); });
    };
    if (!live())
        for (const auto& [host, tmpl] : contrast) present.insert(tmpl.material_name());
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [host, tmpl] : contrast)
            if (present.count(host) && present.insert(tmpl.material_name()).second) grew = true;
    }
    std::vector<std::string> dead;
    for (const auto& [host, tmpl] : contrast)
        if (!present.count(host)) dead.push_back("'" + host + "'");
    if (dead.empty()) return {};
    return {fmt::format("seed host(s) {} name no film of the start and no seed the run could insert, so their "
                        "seeds are offered only while no film of the design has a contrast entry, and then on its "
                        "outer faces alone (the start's films: {})",
                        fmt::join(dead, ", "), fmt::join(films, ", "))};
}

Result<PipelineConfig> PipelineConfig::validate() {
    if (!cleanup_min_nm) cleanup_min_nm = clamp_min_nm;
    // Written as negations so that a NaN bound is refused: a NaN floor or
    // ceiling would make every clamp comparison false and pass any thickness.
    if (!(clamp_min_nm >= 0.0)) return Err{"clamp_min_nm must be non-negative."};
    if (!(clamp_min_nm < clamp_max_nm)) return Err{"clamp_max_nm must be greater than clamp_min_nm."};
    if (stagnation_window < 2) return Err{"stagnation_window must be >= 2."};
    return *this;
}

std::string pipeline_config_repr(const PipelineConfig& cfg) {
    return "PipelineConfig(cycles=" + std::to_string(cfg.max_macro_cycles) +
           ", needles_per_cycle=" + std::to_string(cfg.needles_per_cycle) +
           ", cleanup=" + bool_text(cfg.enable_cleanup) + ", inflate=" + bool_text(cfg.enable_inflate) +
           ", policy=" + policy_display_name(cfg.thin_layer_policy) + ")";
}

Result<NeedleCycleConfig> make_needle_cycle_config(std::uint64_t max_needles, double convergence_threshold,
                                                   double needle_seed_thickness_nm, double scan_step_nm,
                                                   bool refold_per_cycle) {
    if (!finite_positive(scan_step_nm)) return Err{"scan_step_nm must be finite and > 0"};
    if (!finite_positive(needle_seed_thickness_nm)) return Err{"needle_seed_thickness_nm must be finite and > 0"};
    return NeedleCycleConfig{max_needles, convergence_threshold, needle_seed_thickness_nm, scan_step_nm,
                             refold_per_cycle};
}

std::string needle_cycle_config_repr(const NeedleCycleConfig& cfg) {
    return "NeedleCycleConfig(max_needles=" + std::to_string(cfg.max_needles) +
           ", seed=" + fmt_plain(cfg.needle_seed_thickness_nm) + "nm, step=" + fmt_plain(cfg.scan_step_nm) +
           "nm, refold=" + bool_text(cfg.refold_per_cycle) + ")";
}

Result<NeedlePipeline> NeedlePipeline::create(DesignStack stack, FoldedNeedleInputs inputs, PipelineConfig& config,
                                              NeedleCycleConfig needle, ContrastMap contrast, DesignFrame frame,
                                              std::string_view door) {
    auto valid = config.validate();
    if (!valid) return Err{valid.error()};
    const PipelineConfig& cfg = *valid;

    const std::vector<bool> designed = design_spans(stack, frame.surroundings);
    // A multi-row span whose bulk is not entirely free cannot be rescaled by the
    // clamp passes; above the ceiling it could never be brought under it.
    for (std::size_t si = 0; si < stack.spans.size(); ++si) {
        const Span& s = stack.spans[si];
        if (s.rows() < 2 || !designed[si]) continue;
        bool free_bulk = s.end - s.bulk_start >= 2;
        for (std::size_t r = s.bulk_start; free_bulk && r < s.end; ++r) free_bulk = stack.films[r].optimize;
        if (free_bulk) continue;
        const double total = stack.span_total(s);
        if (total > cfg.clamp_max_nm)
            return Err{std::string(door) + ": span '" + stack.films[s.start].material_name() + "' is " +
                       fmt_fixed(total, 1) + " nm thick, above the clamp_max_nm ceiling of " +
                       fmt_fixed(cfg.clamp_max_nm, 1) +
                       " nm - refusing rather than rescaling a pinned profile"};
    }
    if (cfg.thin_layer_policy == ThinLayerPolicy::ClampUpAlways && cfg.needles_per_cycle != 0)
        return Err{std::string(door) + ": thin_layer_policy 'clamp_up_always' conflicts with needles_per_cycle = " +
                   std::to_string(cfg.needles_per_cycle) +
                   " - with the floor as a hard LM bound nothing can ever be eliminated, so a rejected seed "
                   "parks at the floor and the layer count only ever grows. Use 'clamp_up_final' (the policy meant "
                   "for needle runs) or set needles_per_cycle = 0."};

    // Films the run leaves where they are never move, so where the design
    // meets the ambient and the substrate is known from the start.
    frame.meets = design_meets(stack, frame.ambient_side, frame.substrate_side);

    StagnationDetector detector;
    detector.window = std::max<std::size_t>(cfg.stagnation_window, 2);
    detector.gradient_tol = cfg.stagnation_gradient_tol;
    detector.oscillation_ratio = cfg.stagnation_oscillation_ratio;
    detector.divergence_count = std::max<std::size_t>(cfg.stagnation_divergence_count, 2);
    return NeedlePipeline{cfg,    std::move(stack),    std::move(inputs),      std::move(detector),
                          needle, std::move(contrast), std::move(frame)};
}

const char* pipeline_termination_text(PipelineTermination t) {
    switch (t) {
        case PipelineTermination::LayerBudgetReached: return "LAYER_BUDGET_REACHED";
        case PipelineTermination::ThicknessBudgetReached: return "THICKNESS_BUDGET_REACHED";
        case PipelineTermination::StagnationPlateau: return "STAGNATION_PLATEAU";
        case PipelineTermination::StagnationOscillation: return "STAGNATION_OSCILLATION";
        case PipelineTermination::StagnationDivergence: return "STAGNATION_DIVERGENCE";
        case PipelineTermination::MaxIterationsReached: return "MAX_ITERATIONS_REACHED";
        case PipelineTermination::MeritTargetReached: return "MERIT_TARGET_REACHED";
        case PipelineTermination::UserAbort: return "USER_ABORT";
    }
    return "USER_ABORT";
}

bool clamp_report_empty(const ClampReport& r) {
    return r.spans_removed.empty() && r.spans_capped == 0 && r.rows_removed == 0;
}

void merge_pass_stats(ClampReport& into, const ClampReport& add) {
    into.spans_removed.insert(into.spans_removed.end(), add.spans_removed.begin(), add.spans_removed.end());
    into.spans_capped += add.spans_capped;
    into.rows_removed += add.rows_removed;
}

namespace {

// Takes the context's running clamp report, leaving an empty one.
ClampReport drain(SmatrixContext& ctx) {
    ClampReport r;
    r.spans_removed = std::move(ctx.removed_spans);
    ctx.removed_spans.clear();
    r.spans_capped = ctx.spans_capped_total;
    r.rows_removed = ctx.rows_removed_total;
    ctx.spans_capped_total = 0;
    ctx.rows_removed_total = 0;
    return r;
}

std::optional<ClampReport> unless_empty(ClampReport r) {
    if (clamp_report_empty(r)) return std::nullopt;
    return r;
}

using Budget = std::optional<PipelineTermination>;

// The design's own films as a run counts them against its budgets and reports
// them: physical films (neighbours of one material and index count once, as
// the clean-up and the final pass merge them, and a fixed film with a designed
// neighbour of its material, which they keep apart, is still one film with it)
// and their summed thickness. In a request's run the design stack also holds
// environment 0's own rows; they are no part of the design, and counting them
// would make the counts depend on whether the request names one environment
// or several, and which it names first. A joint run hands its films back
// unmerged (its environments follow insertions and removals, not merges) but
// counts them as a single run does, so that both decide alike.
struct DesignCount {
    std::size_t films = 0;
    double thickness = -0.0;
};

DesignCount design_count(const DesignStack& stack, const NameSet& surroundings) {
    const std::size_t n = stack.films.size();
    const std::vector<bool> spans = design_spans(stack, surroundings);
    std::vector<bool> designed(n, false);
    for (std::size_t k = 0; k < stack.spans.size(); ++k)
        if (spans[k])
            for (std::size_t r = stack.spans[k].start; r < stack.spans[k].end; ++r) designed[r] = true;
    // As merge_adjacent joins them: runs of rows of one material and index,
    // each run going to the span that holds its first row; a span in which no
    // run starts is absorbed by an earlier one. A logical film that survives
    // counts when it holds a row of the design.
    DesignCount c;
    std::optional<std::size_t> counted_span;
    for (std::size_t begin = 0, i = 1; i <= n; ++i) {
        if (i < n && one_physical_film(stack.films[begin], stack.films[i])) continue;
        bool any = false;
        for (std::size_t r = begin; r < i; ++r)
            if (designed[r]) {
                any = true;
                c.thickness += stack.films[r].thickness;
            }
        const std::size_t span = stack.span_of_row(begin);
        if (any && counted_span != span) {
            ++c.films;
            counted_span = span;
        }
        begin = i;
    }
    return c;
}

Result<Budget> budget_test(const PipelineConfig& cfg, const NameSet& surroundings, SmatrixContext& ctx,
                           const DesignStack& stack) {
    const DesignCount c = design_count(stack, surroundings);
    if (c.films >= cfg.max_film_layers) return Budget{PipelineTermination::LayerBudgetReached};
    if (c.thickness >= cfg.max_total_thickness_nm) return Budget{PipelineTermination::ThicknessBudgetReached};
    if (cfg.merit_target > 0.0) {
        auto m = ctx.evaluate_merit(stack);
        if (!m) return Err{m.error()};
        if (*m <= cfg.merit_target) return Budget{PipelineTermination::MeritTargetReached};
    }
    return Budget{};
}

// A design the run could hand back, with the merit it was met at and the
// environments that go with it, judged by its merit, and first by whether it
// keeps within the layer and thickness budgets.
struct Candidate {
    DesignStack stack;
    SharedEnvironmentSet environments;
    double merit = 0.0;
    bool within = false;
};

bool within_budgets(const PipelineConfig& cfg, const NameSet& surroundings, const DesignStack& stack) {
    const DesignCount c = design_count(stack, surroundings);
    return c.films <= cfg.max_film_layers && c.thickness <= cfg.max_total_thickness_nm;
}

// Strictly better: ties keep the design found first, and a NaN merit never wins.
bool better(bool within, double merit, bool than_within, double than_merit) {
    if (within != than_within) return within;
    if (std::isnan(than_merit)) return !std::isnan(merit);
    return merit < than_merit;
}

Status clamp_pass(const PipelineConfig& cfg, DesignStack& stack, ClampReport& into, bool final_pass) {
    auto r = stack.clamp_all(cfg.clamp_min_nm, cfg.clamp_max_nm, cfg.thin_layer_policy, final_pass, nullptr, true);
    if (!r) return Err{r.error()};
    merge_pass_stats(into, *r);
    return ok_status();
}

struct FinalPass {
    double merit = 0.0;
    std::optional<ClampReport> clamp_report;
};

// Refinement (unless `refine` is false), final clamp pass, merge of
// same-material neighbours (so that the design handed back and its counts are
// physical films; a fixed film stays apart from a designed neighbour, which the
// counts take as one film with it) and the last merit.
Result<FinalPass> final_pass(const PipelineConfig& cfg, SmatrixContext& ctx, DesignStack& stack, bool refine) {
    if (refine) {
        // Its clamp follows the final rule, as the pass after it does: under
        // "clamp_up_final" a film the refinement thins under the floor comes
        // back at the floor.
        auto refined = ctx.optimize_thicknesses(stack, true);
        if (!refined) return Err{refined.error()};
    }
    ClampReport final_clamp;
    if (Status st = clamp_pass(cfg, stack, final_clamp, true); !st) return Err{st.error()};
    if (!ctx.environments) stack.merge_adjacent(true);
    if (Status st = refresh_profiles(stack); !st) return Err{st.error()};
    auto merit = ctx.evaluate_merit(stack);
    if (!merit) return Err{merit.error()};
    ClampReport run_clamps = drain(ctx);
    merge_pass_stats(run_clamps, final_clamp);
    return FinalPass{*merit, unless_empty(std::move(run_clamps))};
}

// The final pass of a design the run may hand back; `met` says whether the run
// met it (false for the start as given: no cycle was recorded). The final
// refinement is not bound by the budgets, and the clamp can end it above
// where it started: a film the refinement thinned is taken out, or held or
// raised to the floor. A design the run met is then handed back as it was met
// (clamped and merged, not refined again), with the environments it was met
// with, whenever that is better: within a budget the refinement left, or of a
// lower merit. Both are judged as the final pass hands them back, its clamp
// included, so a film the final rule keeps at the floor is weighed as kept,
// not as the cycle that met the design left it. The run so never hands back a
// design worse than one it met.
Result<FinalPass> finish(const PipelineConfig& cfg, const NameSet& surroundings, SmatrixContext& ctx,
                         DesignStack& stack, bool met) {
    if (!met) return final_pass(cfg, ctx, stack, true);
    DesignStack as_met_stack = stack;
    const SharedEnvironmentSet met_envs = ctx.environments;
    const ClampReport entering = drain(ctx);
    const std::uint64_t held = ctx.rows_held_total;
    auto refined = final_pass(cfg, ctx, stack, true);
    if (!refined) return refined;
    const bool refined_within = within_budgets(cfg, surroundings, stack);
    DesignStack refined_stack = std::move(stack);
    const SharedEnvironmentSet refined_envs = ctx.environments;
    const std::uint64_t refined_held = ctx.rows_held_total;
    stack = std::move(as_met_stack);
    ctx.environments = met_envs;
    ctx.rows_held_total = held;
    auto as_met = final_pass(cfg, ctx, stack, false);
    if (!as_met) return as_met;
    if (better(within_budgets(cfg, surroundings, stack), as_met->merit, refined_within, refined->merit)) {
        refined = std::move(as_met);
    } else {
        stack = std::move(refined_stack);
        ctx.environments = refined_envs;
        ctx.rows_held_total = refined_held;
    }
    ClampReport all = entering;
    if (refined->clamp_report) merge_pass_stats(all, *refined->clamp_report);
    refined->clamp_report = unless_empty(std::move(all));
    return refined;
}

// What the run says when the design it hands back is beyond a budget: the
// budgets end the run but cannot undo what its start or one step already
// exceeded.
std::vector<std::string> budget_warnings(const PipelineConfig& cfg, const DesignCount& c, bool met_within) {
    const std::string why = met_within ? "its final pass took the best design within the budgets beyond them"
                                       : "the run met no design within the budgets";
    std::vector<std::string> out;
    if (c.films > cfg.max_film_layers)
        out.push_back("the design returned has " + std::to_string(c.films) + (c.films == 1 ? " film" : " films") +
                      ", above max_film_layers = " + std::to_string(cfg.max_film_layers) + ": " + why);
    if (c.thickness > cfg.max_total_thickness_nm)
        out.push_back("the design returned is " + fmt_fixed(c.thickness, 2) +
                      " nm thick, above max_total_thickness_nm = " + fmt_plain(cfg.max_total_thickness_nm) +
                      " nm: " + why);
    return out;
}

}  // namespace

Result<RunReport> NeedlePipeline::run(SmatrixContext& ctx, const ProgressHook& hook) {
    RunReport report;
    NeedleCycleConfig cycle_cfg = needle;
    cycle_cfg.max_needles = config.needles_per_cycle;
    std::optional<PipelineTermination> end;
    // A film the clamp floor would take away is held at the floor when losing
    // it would leave a refinement worse off than it started.
    ctx.hold_gainful_thin = true;
    // The floor and the ceiling bound what the run designs, not the films it
    // was handed.
    ctx.keep_fixed_rows = true;

    // The best design met so far: the stack after every step of every
    // recorded cycle, from the needle step's refined start through its inner
    // steps. A later step can make the design worse (an inflate whose
    // refinement lands in a poor minimum, a needle that never pays off), and
    // one needle step can pass a design within the budgets on its way to one
    // beyond them; the run hands back the best one it had. The start as given
    // is not among them: the run hands back designs it refined, and a start
    // within a budget that its refinement leaves is not a design within it.
    // (With no recorded cycle there is nothing to choose: the final pass
    // refines the start.)
    std::optional<Candidate> kept;
    bool kept_is_current = false;
    auto consider = [&](const DesignStack& met, double merit) {
        const bool within = within_budgets(config, frame.surroundings, met);
        kept_is_current = !kept || better(within, merit, kept->within, kept->merit);
        if (kept_is_current) kept = Candidate{met, ctx.environments, merit, within};
    };
    auto evaluated = [&]() -> Status {
        auto m = ctx.evaluate_merit(stack);
        if (!m) return Err{m.error()};
        consider(stack, *m);
        return ok_status();
    };
    const NeedleStateHook needle_state = consider;

    bool idle_said = false;
    for (std::uint64_t k = 1; k <= config.max_macro_cycles && !end; ++k) {
        if (Status st = refresh_profiles(stack); !st) return Err{st.error()};
        auto b = budget_test(config, frame.surroundings, ctx, stack);
        if (!b) return Err{b.error()};
        if (*b) {
            end = *b;
            break;
        }
        PhaseRecord rec;
        rec.macro_cycle = k;
        // The step shows the run every design it passes through, the one it
        // ends on last.
        std::string idle;
        auto steps = run_needle_cycle(ctx, stack, inputs, contrast, cycle_cfg, needle_state, frame, &idle);
        if (!steps) return Err{steps.error()};
        // Said once: a run whose needle steps find no place for a seed designs
        // nothing new, though its cycles go on refining.
        if (!idle.empty() && !idle_said) {
            report.warnings.push_back("the needle step of cycle " + std::to_string(k) +
                                      " tried no needle: " + idle);
            idle_said = true;
        }
        rec.needle_results = std::move(*steps);
        auto after_needle = ctx.evaluate_merit(stack);
        if (!after_needle) return Err{after_needle.error()};
        rec.mf_after_needle = *after_needle;

        auto mid = budget_test(config, frame.surroundings, ctx, stack);
        if (!mid) return Err{mid.error()};
        if (*mid) {
            // Recorded as it stands; no stagnation verdict is asked for.
            rec.mf_end = rec.mf_after_needle;
            const DesignCount now = design_count(stack, frame.surroundings);
            rec.layer_count = now.films;
            rec.total_thickness_nm = now.thickness;
            rec.clamp_report = unless_empty(drain(ctx));
            report.phases.push_back(std::move(rec));
            detector.samples.push_back(report.phases.back().mf_end);
            const bool ok = !hook || hook(k, report.phases.back());
            end = ok ? **mid : PipelineTermination::UserAbort;
            break;
        }

        ClampReport cycle_clamps;
        if (config.enable_cleanup) {
            auto c = run_cleanup(ctx, stack, config.cleanup_min_nm, config.cleanup_max_removals);
            if (!c) return Err{c.error()};
            rec.mf_after_cleanup = c->merit_after;
            rec.cleanup = *c;
            if (Status st = clamp_pass(config, stack, cycle_clamps, false); !st) return Err{st.error()};
            if (Status st = evaluated(); !st) return Err{st.error()};
        }
        if (config.enable_inflate) {
            auto f = run_inflate(ctx, stack, inputs.wavelengths, config.inflate_addon_qwot,
                                 config.inflate_reference_wl, config.inflate_max_layers);
            if (!f) return Err{f.error()};
            rec.mf_after_inflate = f->merit_after;
            rec.inflate = *f;
            if (Status st = clamp_pass(config, stack, cycle_clamps, false); !st) return Err{st.error()};
            if (Status st = evaluated(); !st) return Err{st.error()};
        }
        const DesignCount now = design_count(stack, frame.surroundings);
        rec.total_thickness_nm = now.thickness;
        rec.mf_end = rec.mf_after_inflate ? *rec.mf_after_inflate
                     : rec.mf_after_cleanup ? *rec.mf_after_cleanup
                                            : rec.mf_after_needle;
        merge_pass_stats(cycle_clamps, drain(ctx));
        rec.layer_count = now.films;
        rec.clamp_report = unless_empty(std::move(cycle_clamps));
        report.phases.push_back(std::move(rec));
        detector.samples.push_back(report.phases.back().mf_end);
        if (hook && !hook(k, report.phases.back())) {
            end = PipelineTermination::UserAbort;
            break;
        }
        const StagnationVerdict v = detector.verdict();
        if (v != StagnationVerdict::None) {
            report.stagnation_detail = detector.describe();
            end = static_cast<PipelineTermination>(static_cast<std::uint8_t>(v));
            break;
        }
        auto last = budget_test(config, frame.surroundings, ctx, stack);
        if (!last) return Err{last.error()};
        if (*last) end = *last;
    }
    report.termination = end.value_or(PipelineTermination::MaxIterationsReached);

    // The final pass runs after every termination, a user abort included.
    // Without a recorded cycle the stack is still the start as given; else it
    // is a design the run met, at the merit it has now.
    auto fin = finish(config, frame.surroundings, ctx, stack, kept.has_value());
    if (!fin) return Err{fin.error()};
    if (kept && !kept_is_current) {
        // The kept design gets the same final pass; it is handed back when it
        // still beats the last one.
        const SharedEnvironmentSet last_envs = ctx.environments;
        const bool last_within = within_budgets(config, frame.surroundings, stack);
        ctx.environments = kept->environments;
        auto alt = finish(config, frame.surroundings, ctx, kept->stack, true);
        if (!alt) return Err{alt.error()};
        if (better(within_budgets(config, frame.surroundings, kept->stack), alt->merit, last_within,
                   fin->merit)) {
            stack = std::move(kept->stack);
            fin = std::move(alt);
        } else {
            ctx.environments = last_envs;
        }
    }
    const DesignCount handed = design_count(stack, frame.surroundings);
    report.final_mf = fin->merit;
    report.clamp_report = std::move(fin->clamp_report);
    report.final_total_thickness_nm = handed.thickness;
    report.final_layer_count = handed.films;
    for (std::string& w : budget_warnings(config, handed, kept && kept->within)) report.warnings.push_back(std::move(w));
    return report;
}

double summed_film_thickness(const DesignStack& stack) {
    double sum = -0.0;
    for (const LayerSpec& f : stack.films) sum += f.thickness;
    return sum;
}

}  // namespace corlith
