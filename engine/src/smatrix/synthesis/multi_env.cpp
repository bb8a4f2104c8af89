#include "smatrix/synthesis/multi_env.hpp"

#include "common/format.hpp"
#include "smatrix/synthesis/cycle.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace corlith {

namespace {

std::string joined(const std::vector<std::string>& names, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
    return out;
}

// Where a position lies in its design layer's film: on its top face, inside
// it, or on its bottom face (the order in which a film's positions are met).
enum class LocusPlace : std::uint8_t { TopFace = 0, Inside = 1, BottomFace = 2 };

// One candidate position of the joint sweep, summed over the environments.
// A position is keyed by the seed template it was scanned with (not only by
// the seed's name: two hosts may name their seeds alike with different
// indices, and their values must never be added up), the design layer, its
// place in that layer's film and, inside the film, the position's ordinal.
struct JointLocus {
    std::size_t tmpl = 0;
    std::size_t slot = 0;  // design layer
    LocusPlace place = LocusPlace::Inside;
    std::size_t step = 0;
    double depth_into_layer_nm = 0.0;
    double p_sum = 0.0;
    std::size_t env_count = 0;
};

// An outer face of the design that a template may seed: the top face of the
// first film or the bottom face of the last film of environment 0's assembly,
// when that film is a design layer of its own (as the single-environment step
// offers them). In every other environment the same design layer's face is
// scanned, wherever the layer sits there.
struct DesignFace {
    std::size_t tmpl = 0;
    std::size_t slot = 0;
    bool bottom = false;
};

// For every span of environment e's assembly, the first design layer that
// environment e carries in it.
std::vector<std::optional<std::size_t>> design_layer_of_span(const EnvironmentSet& set, std::size_t e,
                                                             std::size_t n_spans) {
    std::vector<std::optional<std::size_t>> out(n_spans);
    for (std::size_t k = 0; k < set.slots.size(); ++k) {
        if (e >= set.slots[k].size()) continue;
        const std::size_t span = set.slots[k][e];
        if (span < n_spans && !out[span]) out[span] = k;
    }
    return out;
}

double gain_shift_sum(const SpectralInputs& in) {
    return ((in.gain_shift[0] + in.gain_shift[1]) + in.gain_shift[2]) + in.gain_shift[3];
}

// One joint inner step. Returns false when the inner loop stops.
Result<bool> joint_needle_sweep(SmatrixContext& ctx, DesignStack& design, const FoldedNeedleInputs& folded,
                                const ContrastMap& contrast, const NeedleCycleConfig& cfg, std::uint64_t cycle,
                                std::vector<NeedleStepRecord>& records) {
    if (!ctx.environments) return Err{"joint_needle_sweep: the context has no environments"};
    const EnvironmentSet& set = *ctx.environments;
    auto stacks = assemble_environment_stacks(set, design);
    if (!stacks) return Err{stacks.error()};
    const std::size_t n_envs = stacks->size();
    CORLITH_ENSURE(n_envs > 0, "an environment set assembles at least one stack");
    CORLITH_ENSURE(folded.inputs.size() >= n_envs, "folded needle inputs for every environment");

    std::vector<std::vector<std::optional<std::size_t>>> layer_of_span;
    for (std::size_t e = 0; e < n_envs; ++e)
        layer_of_span.push_back(design_layer_of_span(set, e, (*stacks)[e].spans.size()));

    // Seed templates: one per distinct seed of the host materials of the
    // design films of environment 0 that have a contrast entry, in order of
    // first occurrence.
    const DesignStack& env0 = (*stacks)[0];
    std::vector<const LayerSpec*> templates;
    std::set<std::string, std::less<>> seen;
    for (std::size_t row = 0; row < env0.films.size(); ++row) {
        if (!layer_of_span[0][env0.span_of_row(row)]) continue;
        const std::string& host = env0.films[row].material_name();
        auto it = contrast.find(host);
        if (it != contrast.end() && seen.insert(host).second) add_distinct_template(templates, it->second);
    }

    // The outer faces of environment 0's assembly each template may seed (as
    // in the single-environment step: a film of its own, needle-flagged, and
    // a seed named otherwise than the film it touches).
    std::vector<DesignFace> faces;
    for (std::size_t t = 0; t < templates.size(); ++t) {
        auto face_loci = needle_scan_positions(env0.films, env0.spans, cfg.scan_step_nm,
                                               faces_for(env0, *templates[t]));
        if (!face_loci) return Err{face_loci.error()};
        for (const NeedleLocus& l : *face_loci) {
            if (!is_face_locus(l, env0.films)) continue;
            const std::optional<std::size_t> slot = layer_of_span[0][env0.span_of_row(l.film_idx)];
            if (slot) faces.push_back(DesignFace{t, *slot, l.depth_into_layer_nm != 0.0});
        }
    }

    std::map<std::tuple<std::size_t, std::size_t, LocusPlace, std::size_t>, JointLocus> table;
    double gain_sum = 0.0;
    std::size_t env0_contributions = 0;
    for (std::size_t h = 0; h < n_envs; ++h) {
        const DesignStack& stack = (*stacks)[h];
        SpectralInputs inputs = folded.inputs[h];
        if (cfg.refold_per_cycle) {
            // A failed simulation or fold keeps the fold made at set-up.
            if (auto sim = ctx.simulate(stack)) {
                if (auto refolded = SpectralInputs::from_spec(folded.spec, folded.angles_deg, folded.wavelengths,
                                                              &*sim, static_cast<std::uint32_t>(h)))
                    inputs = std::move(*refolded);
            }
        }
        gain_sum += gain_shift_sum(inputs);
        const StackArrays arrays = stack_solver_arrays(stack);
        for (std::size_t t = 0; t < templates.size(); ++t) {
            auto loci = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm);
            if (!loci) return Err{loci.error()};
            const std::size_t n_inside = loci->size();
            // The design's outer faces, at the face of the same design layer
            // here, after the positions inside the films.
            std::vector<const DesignFace*> face_at;
            for (const DesignFace& f : faces) {
                if (f.tmpl != t) continue;
                const std::size_t span = set.slots[f.slot][h];
                CORLITH_ENSURE(span < stack.spans.size(), "every design layer has a span in every environment");
                const std::size_t row = stack.spans[span].bulk_start;
                double z0 = 0.0;
                for (std::size_t j = 0; j < row; ++j) z0 += stack.films[j].thickness;
                const double depth = f.bottom ? stack.films[row].thickness : 0.0;
                loci->push_back(NeedleLocus{row, depth, z0 + depth});
                face_at.push_back(&f);
            }
            auto scan = scan_needle_loci(whole_stack_block(arrays, folded, *templates[t], inputs), std::move(*loci));
            if (!scan) return Err{scan.error()};
            std::map<std::size_t, std::size_t> steps_in_film;
            for (std::size_t i = 0; i < scan->loci.size(); ++i) {
                const NeedleLocus& l = scan->loci[i];
                std::optional<std::size_t> slot;
                LocusPlace place = LocusPlace::Inside;
                std::size_t step = 0;
                if (i < n_inside) {
                    step = steps_in_film[l.film_idx]++;
                    slot = layer_of_span[h][stack.span_of_row(l.film_idx)];
                    if (!slot) continue;  // a fixed surrounding row: not a design parameter
                } else {
                    const DesignFace& f = *face_at[i - n_inside];
                    slot = f.slot;
                    place = f.bottom ? LocusPlace::BottomFace : LocusPlace::TopFace;
                }
                if (h == 0) ++env0_contributions;
                auto [it, fresh] = table.try_emplace({t, *slot, place, step});
                if (fresh) it->second = JointLocus{t, *slot, place, step, l.depth_into_layer_nm, 0.0, 0};
                it->second.p_sum += scan->p_values[i];
                ++it->second.env_count;
            }
        }
    }

    std::vector<const JointLocus*> entries;
    entries.reserve(table.size());
    for (const auto& [key, entry] : table) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(), [&](const JointLocus* a, const JointLocus* b) {
        const std::string& ma = templates[a->tmpl]->material_name();
        const std::string& mb = templates[b->tmpl]->material_name();
        return std::tie(ma, a->slot, a->place, a->step, a->tmpl) < std::tie(mb, b->slot, b->place, b->step, b->tmpl);
    });
    for (const JointLocus* e : entries)
        if (e->env_count != n_envs)
            return Err{"joint needle sweep: the locus (slot " + u(e->slot) + ", step " + u(e->step) + ", seed " +
                       templates[e->tmpl]->material_name() + ") appears in " + u(e->env_count) + " of " +
                       u(n_envs) + " environments - the assemblies no longer share the design's scan grid"};
    const JointLocus* best = nullptr;
    for (const JointLocus* e : entries)
        if (e->p_sum < 0.0 && (!best || e->p_sum < best->p_sum)) best = e;
    if (env0_contributions == 0) return false;

    NeedleStepRecord rec;
    rec.cycle = cycle;
    auto before = ctx.evaluate_merit(design);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.merit_after = *before;
    rec.layer_count = design.film_count();
    if (!best) {
        records.push_back(std::move(rec));
        return false;
    }
    rec.best_p = best->p_sum;
    rec.predicted_improvement = -(gain_sum + best->p_sum) * cfg.needle_seed_thickness_nm;
    if (cfg.convergence_threshold > *rec.predicted_improvement) {
        records.push_back(std::move(rec));
        return false;
    }

    const std::size_t slot = best->slot;
    const double depth = best->depth_into_layer_nm;
    if (slot >= set.design_layers.size() || slot >= set.slots.size() || set.slots[slot].empty())
        return Err{"joint needle: design parameter " + u(slot) + " has no host row in environment 0"};
    const std::size_t host_span = set.slots[slot][0];
    CORLITH_ENSURE(host_span < design.spans.size(), "the design holds environment 0's spans");
    const std::size_t host = design.spans[host_span].bulk_start;
    CORLITH_ENSURE(host < design.films.size(), "the host film lies in the design stack");

    // Name and index come from the template whose scan won: the summed needle
    // value was computed for that index.
    const LayerSpec& tmpl = *templates[best->tmpl];
    LayerSpec seed;
    seed.material = tmpl.material;
    seed.nk = tmpl.nk;
    seed.thickness = cfg.needle_seed_thickness_nm;
    const bool face = best->place != LocusPlace::Inside;
    const bool bottom = best->place == LocusPlace::BottomFace;
    if (Status st = design.insert_needle_seed(host, depth, seed); !st) return Err{st.error()};
    if (face) {
        // A seed on an outer face splits its host into an empty part and the
        // whole film; the empty part is no film at all.
        if (auto gone = design.remove_film(bottom ? host + 2 : host); !gone) return Err{gone.error()};
    }
    // `set` may be replaced by a private copy from here on: not used again.
    EnvironmentSet* envs = make_environments_mut(ctx.environments);
    if (!envs) return Err{lost_environments_error()};
    if (Status st = face ? insert_face_seed(*envs, slot, bottom, seed) : insert_seed(*envs, slot, depth, seed); !st)
        return Err{st.error()};
    auto refined = ctx.optimize_thicknesses(design);
    if (!refined) return Err{refined.error()};
    rec.merit_after = refined->first;
    rec.layer_count = design.film_count();
    rec.insertion = NeedleInsertion{host, depth, seed.material};
    records.push_back(std::move(rec));
    return true;
}

}  // namespace

Result<std::vector<NeedleStepRecord>> run_joint_needle_steps(SmatrixContext& ctx, DesignStack& design,
                                                             const FoldedNeedleInputs& folded,
                                                             const ContrastMap& contrast,
                                                             const NeedleCycleConfig& cfg,
                                                             const NeedleStateHook& on_state) {
    std::vector<NeedleStepRecord> records;
    for (std::uint64_t cycle = 1; cycle <= cfg.max_needles; ++cycle) {
        const std::size_t recorded = records.size();
        auto go_on = joint_needle_sweep(ctx, design, folded, contrast, cfg, cycle, records);
        if (!go_on) return Err{go_on.error()};
        if (on_state && records.size() > recorded) on_state(design, records.back().merit_after);
        if (!*go_on) break;
    }
    return records;
}

Result<EnvironmentRun> run_environments(EnvironmentBuild build, std::span<const double> wavelengths,
                                        std::span<const double> angles_deg, const MeritSpec& spec,
                                        std::optional<PipelineConfig> pipeline_config,
                                        std::optional<NeedleCycleConfig> needle_config,
                                        std::optional<LmConfig> lm, const ProgressHook& hook) {
    const std::vector<std::string>& names = build.set.roster;
    const std::size_t n_envs = names.size();
    CORLITH_ENSURE(n_envs > 0 && build.set.templates.size() == n_envs, "a compiled design has its environments");
    if (spec.n_envs != n_envs)
        return Err{"run_environments: the merit spec has " + u(spec.n_envs) + " environment(s) but the design "
                   "compiles to " + u(n_envs) + " (" + joined(names, ", ") +
                   ") - a demand would score against the wrong surroundings, or against none"};
    // A demand's environment is a position in the roster: the same names in
    // another order would score every demand against the wrong surroundings.
    if (!spec.roster.empty() && spec.roster != names)
        return Err{"run_environments: the merit spec was compiled against environments (" +
                   joined(spec.roster, ", ") + ") but the design compiles to (" + joined(names, ", ") +
                   ") - a demand's environment is a POSITION in that list, so this scores every demand against "
                   "the wrong surroundings. Pass the same roster in the same order: compile the spec with "
                   "compile_merit_spec from a target set whose \"environments\" are the request's environment "
                   "names, in the request's order"};
    // A request's library may evaluate to gain (a negative k); the run's
    // simulation would read it as neither gain nor loss.
    for (const DesignStack& t : build.set.templates)
        if (Status gain = refuse_gain(t); !gain) return Err{gain.error()};
    if (Status gain = refuse_gain(build.contrast); !gain) return Err{gain.error()};
    PipelineConfig cfg = pipeline_config.value_or(PipelineConfig{});
    if (n_envs > 1) {
        // The compile can follow a seed insertion into every environment but
        // not a removal, so nothing may take a design film out.
        std::vector<std::string> refused;
        if (cfg.enable_cleanup) refused.emplace_back("enable_cleanup");
        if (cfg.enable_inflate) refused.emplace_back("enable_inflate");
        if (cfg.thin_layer_policy == ThinLayerPolicy::Remove) refused.emplace_back("thin_layer_policy 'remove'");
        if (!refused.empty())
            return Err{"run_environments: " + u(n_envs) + " environments with " + joined(refused, " and ") +
                       " - removing a design parameter, or inserting one outside the needle path, changes the "
                       "shared design's span layout in a direction the compile cannot yet follow (it follows "
                       "`insert_seed`, not its inverse). Joint thickness optimization and joint needles run "
                       "today: use thin_layer_policy 'clamp_up_final' and leave cleanup and inflate off, or run "
                       "one environment."};
    }

    DesignStack design = build.set.templates[0];
    auto folded = fold_environment_inputs(spec, angles_deg, wavelengths);
    if (!folded) return Err{folded.error()};
    auto valid = cfg.validate();
    if (!valid) return Err{valid.error()};
    SharedEnvironmentSet environments;
    if (n_envs > 1) environments = std::make_shared<EnvironmentSet>(std::move(build.set));
    auto ctx = SmatrixContext::create(clone_merit_spec(spec), RealBuf(angles_deg.begin(), angles_deg.end()),
                                      RealBuf(wavelengths.begin(), wavelengths.end()), valid->clamp_min_nm,
                                      valid->clamp_max_nm, lm.value_or(LmConfig{}), valid->thin_layer_policy,
                                      std::move(environments));
    if (!ctx) return Err{ctx.error()};
    auto pipeline = NeedlePipeline::create(std::move(design), std::move(*folded), cfg,
                                           needle_config.value_or(NeedleCycleConfig{}), std::move(build.contrast));
    if (!pipeline) return Err{pipeline.error()};
    auto report = pipeline->run(*ctx, hook);
    if (!report) return Err{report.error()};
    return EnvironmentRun{std::move(*report), std::move(pipeline->stack)};
}

}  // namespace corlith
