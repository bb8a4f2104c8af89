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

// A position of the joint sweep: the design layer, its place in that layer's
// film and, inside the film, the position's ordinal among the film's scan
// positions. The same key names the same position in every environment.
using JointKey = std::tuple<std::size_t, LocusPlace, std::size_t>;

// A position's needle values summed over the environments, with where it lies
// in the design stack (environment 0's assembly).
struct JointLocus {
    std::size_t film_idx = 0;
    double depth = 0.0;
    double p_sum = 0.0;
    std::size_t env_count = 0;
    bool seen_in_design = false;
    std::optional<std::size_t> face_id;
};

// An open outer face of the design: a face of design layer `slot` (its bottom
// face when `bottom`), or the design's place at the top (bottom) of design
// segment `segment`, beyond a film the run leaves where it is or where the
// segment has no films; with the seat it gives a seed in the design stack.
struct JointFace {
    std::size_t slot = 0;
    bool bottom = false;
    SharedText segment;  // set for a place
    ScannedSeed seat;
    std::size_t at_span = 0;  // where the seed goes in the design stack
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

// The names of environment 0's own rows: the rows of its assembly in the spans
// that carry no design layer. (A request without environments has none.)
NameSet surroundings_of(const EnvironmentSet& set) {
    NameSet names;
    if (set.templates.empty()) return names;
    const DesignStack& stack = set.templates[0];
    std::vector<bool> design(stack.spans.size(), false);
    for (const std::vector<std::size_t>& slot : set.slots)
        if (!slot.empty() && slot[0] < design.size()) design[slot[0]] = true;
    for (std::size_t k = 0; k < stack.spans.size(); ++k)
        if (!design[k])
            for (std::size_t r = stack.spans[k].start; r < stack.spans[k].end; ++r)
                names.insert(stack.films[r].material_name());
    return names;
}

// Where the design lies in a request's environments as a run starts: the
// surroundings of environment 0 (its stack is the design stack), whether a
// design segment lies at its ambient and its substrate side, and in every
// environment whether the design meets the ambient and the substrate.
DesignFrame request_frame(const EnvironmentSet& set) {
    DesignFrame frame;
    frame.surroundings = surroundings_of(set);
    for (std::size_t e = 0; e < set.templates.size(); ++e) {
        const bool known = e < set.layouts.size() && !set.layouts[e].empty();
        const bool ambient_side = !known || set.layouts[e].front() != nullptr;
        const bool substrate_side = !known || set.layouts[e].back() != nullptr;
        if (e == 0) {
            frame.ambient_side = ambient_side;
            frame.substrate_side = substrate_side;
        }
        frame.environments.push_back(design_meets(set.templates[e], ambient_side, substrate_side));
    }
    return frame;
}

double gain_shift_sum(const SpectralInputs& in) {
    return ((in.gain_shift[0] + in.gain_shift[1]) + in.gain_shift[2]) + in.gain_shift[3];
}

// The design in every environment of the context's set. A design position is
// scanned in every environment's assembly and its needle values are summed;
// the step then decides as it does on one stack.
class JointScope final : public NeedleScope {
public:
    JointScope(const FoldedNeedleInputs& folded, const ContrastMap& contrast, const DesignFrame& frame)
        : folded_(folded), contrast_(contrast), frame_(frame),
          demanded_(demanded_environments(folded.spec, folded.inputs.size())) {}

    Result<bool> begin_step(SmatrixContext& ctx, const DesignStack& design, const NeedleCycleConfig& cfg) override {
        if (!ctx.environments) return Err{"joint_needle_sweep: the context has no environments"};
        set_ = ctx.environments;
        auto stacks = assemble_environment_stacks(*set_, design);
        if (!stacks) return Err{stacks.error()};
        stacks_ = std::move(*stacks);
        const std::size_t n_envs = stacks_.size();
        CORLITH_ENSURE(n_envs > 0, "an environment set assembles at least one stack");
        CORLITH_ENSURE(folded_.inputs.size() >= n_envs, "folded needle inputs for every environment");

        layer_of_span_.clear();
        for (std::size_t e = 0; e < n_envs; ++e)
            layer_of_span_.push_back(design_layer_of_span(*set_, e, stacks_[e].spans.size()));

        // The seeds on offer, by the design's films in environment 0.
        SeedOffer offer = seeds_on_offer(design, design_of(0), contrast_);
        templates_ = std::move(offer.templates);
        faces_only_ = offer.faces_only;

        // Each environment's fold: the one made at set-up, or a fresh one
        // against the environment's simulation.
        inputs_.clear();
        arrays_.clear();
        gain_ = 0.0;
        for (std::size_t h = 0; h < n_envs; ++h) {
            inputs_.push_back(folded_.inputs[h]);
            if (cfg.refold_per_cycle) {
                // A failed simulation or fold keeps the fold made at set-up.
                if (auto sim = ctx.simulate(stacks_[h])) {
                    if (auto refolded = SpectralInputs::from_spec(folded_.spec, folded_.angles_deg,
                                                                  folded_.wavelengths, &*sim,
                                                                  static_cast<std::uint32_t>(h)))
                        inputs_.back() = std::move(*refolded);
                }
            }
            gain_ += gain_shift_sum(inputs_.back());
            arrays_.push_back(stacks_[h].films.empty() ? StackArrays{} : stack_solver_arrays(stacks_[h]));
        }

        find_faces(design);
        bool any = false;
        for (const auto& f : faces_) any = any || !f.empty();
        if (!any && !faces_only_) {
            auto loci = needle_scan_positions(design.films, design.spans, cfg.scan_step_nm);
            if (!loci) return Err{loci.error()};
            for (const NeedleLocus& l : *loci) {
                if (!layer_of_span_[0][design.span_of_row(l.film_idx)]) continue;
                for (const LayerSpec* tmpl : templates_) any = any || takes_seed_inside(design.films[l.film_idx], *tmpl);
            }
        }
        idle_.clear();
        if (!any && !templates_.empty()) idle_ = no_position_reason(templates_, faces_only_);
        return any;
    }

    const std::vector<const LayerSpec*>& templates() const override { return templates_; }

    double gain_shift() const override { return gain_; }

    Result<std::vector<ScannedSeed>> scan(std::size_t t, const DesignStack& design,
                                          const NeedleCycleConfig& cfg) override {
        (void)design;
        const LayerSpec& tmpl = *templates_[t];
        const std::size_t n_envs = stacks_.size();
        std::map<JointKey, JointLocus> table;
        for (std::size_t h = 0; h < n_envs; ++h) {
            const DesignStack& stack = stacks_[h];
            if (stack.films.empty()) continue;
            auto all = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm);
            if (!all) return Err{all.error()};
            // The positions inside design films (not a surrounding film, not a
            // film of the seed's own index), keyed by their ordinal in the film.
            std::vector<NeedleLocus> loci;
            std::vector<JointKey> keys;
            std::vector<std::optional<std::size_t>> ids;
            std::map<std::size_t, std::size_t> steps_in_film;
            for (const NeedleLocus& l : *all) {
                const std::size_t step = steps_in_film[l.film_idx]++;
                const std::optional<std::size_t> slot = layer_of_span_[h][stack.span_of_row(l.film_idx)];
                if (!slot || faces_only_ || !takes_seed_inside(stack.films[l.film_idx], tmpl)) continue;
                loci.push_back(l);
                keys.emplace_back(*slot, LocusPlace::Inside, step);
                ids.emplace_back();
            }
            // The design's open faces, at the same design layer's face here,
            // wherever it sits. A place has no film to read it from: the trials
            // judge it with real seeds.
            for (const ScannedSeed& f : faces_[t]) {
                const JointFace& face = seats_[f.face_id];
                if (face.segment) continue;
                const std::size_t span = set_->slots[face.slot][h];
                CORLITH_ENSURE(span < stack.spans.size(), "every design layer has a span in every environment");
                const std::size_t row = face.bottom ? stack.spans[span].end - 1 : stack.spans[span].start;
                double z0 = 0.0;
                for (std::size_t j = 0; j < row; ++j) z0 += stack.films[j].thickness;
                const double depth = face.bottom ? stack.films[row].thickness : 0.0;
                loci.push_back(NeedleLocus{row, depth, z0 + depth});
                keys.emplace_back(face.slot, face.bottom ? LocusPlace::BottomFace : LocusPlace::TopFace, 0);
                ids.emplace_back(f.face_id);
            }
            if (loci.empty()) continue;
            const std::vector<NeedleLocus> kept = loci;
            auto scanned = scan_needle_loci(whole_stack_block(arrays_[h], folded_, tmpl, inputs_[h]), std::move(loci));
            if (!scanned) return Err{scanned.error()};
            for (std::size_t i = 0; i < kept.size(); ++i) {
                JointLocus& entry = table[keys[i]];
                if (h == 0) {
                    entry.film_idx = ids[i] ? seats_[*ids[i]].seat.film_idx : kept[i].film_idx;
                    entry.depth = ids[i] ? seats_[*ids[i]].seat.depth : kept[i].depth_into_layer_nm;
                    entry.seen_in_design = true;
                    entry.face_id = ids[i];
                }
                entry.p_sum += scanned->p_values[i];
                ++entry.env_count;
            }
        }
        for (const auto& [key, entry] : table)
            if (entry.env_count != n_envs || !entry.seen_in_design)
                return Err{"joint needle sweep: the locus (slot " + u(std::get<0>(key)) + ", step " +
                           u(std::get<2>(key)) + ", seed " + tmpl.material_name() + ") appears in " +
                           u(entry.env_count) + " of " + u(n_envs) +
                           " environments - the assemblies no longer share the design's scan grid"};
        // In the design's order, as one stack is scanned: film by film, a
        // film's top face, then the positions inside it, then its bottom face.
        std::vector<std::pair<std::tuple<std::size_t, LocusPlace, std::size_t>, ScannedSeed>> ordered;
        ordered.reserve(table.size());
        for (const auto& [key, entry] : table) {
            const LocusPlace place = std::get<1>(key);
            ScannedSeed seed{entry.film_idx, entry.depth, place != LocusPlace::Inside, entry.p_sum,
                             entry.face_id.value_or(0)};
            ordered.push_back({{entry.film_idx, place, std::get<2>(key)}, seed});
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<ScannedSeed> out;
        out.reserve(ordered.size());
        for (auto& [order, seed] : ordered) out.push_back(seed);
        return out;
    }

    std::vector<ScannedSeed> faces(std::size_t t) const override { return faces_[t]; }

    Status insert(SmatrixContext& ctx, DesignStack& design, const ScannedSeed& at,
                  const LayerSpec& seed) const override {
        if (!ctx.environments) return Err{lost_environments_error()};
        if (at.face) {
            const JointFace& face = seats_.at(at.face_id);
            if (Status st = design.insert_span(face.at_span, seed); !st) return st;
            EnvironmentSet* envs = make_environments_mut(ctx.environments);
            if (!envs) return Err{lost_environments_error()};
            return face.segment ? insert_segment_seed(*envs, face.segment, face.bottom, seed)
                                : insert_face_seed(*envs, face.slot, face.bottom, seed);
        }
        // The design layer whose film hosts the seed: the one environment 0
        // carries in the host row's span.
        const EnvironmentSet& set = *ctx.environments;
        CORLITH_ENSURE(at.film_idx < design.films.size(), "the host film lies in the design stack");
        const std::size_t span = design.span_of_row(at.film_idx);
        std::optional<std::size_t> slot;
        for (std::size_t k = 0; k < set.slots.size() && !slot; ++k)
            if (!set.slots[k].empty() && set.slots[k][0] == span) slot = k;
        if (!slot)
            return Err{"joint needle: design parameter " + std::to_string(span) + " has no host row in environment 0"};
        if (Status st = design.insert_needle_seed(at.film_idx, at.depth, seed); !st) return st;
        EnvironmentSet* envs = make_environments_mut(ctx.environments);
        if (!envs) return Err{lost_environments_error()};
        return insert_seed(*envs, *slot, at.depth, seed);
    }

    const std::string& idle_reason() const override { return idle_; }

private:
    // Which spans of environment e's assembly carry the design.
    std::vector<bool> design_of(std::size_t e) const {
        std::vector<bool> out(layer_of_span_[e].size());
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = layer_of_span_[e][k].has_value();
        return out;
    }

    // The open outer faces of the design for every seed on offer: the faces
    // an environment with demands leaves open, each a candidate in every
    // environment, so the candidates depend neither on the roster's order nor
    // on environments that score nothing.
    void find_faces(const DesignStack& design) {
        seats_.clear();
        faces_.assign(templates_.size(), {});
        for (std::size_t t = 0; t < templates_.size(); ++t) {
            std::set<std::pair<std::size_t, bool>> film_faces;
            std::map<std::pair<std::string, bool>, SharedText> places;
            for (std::size_t e = 0; e < stacks_.size(); ++e) {
                if (!demanded_[e] || e >= frame_.environments.size() || e >= set_->layouts.size() ||
                    set_->layouts[e].empty())
                    continue;
                const DesignStack& stack = stacks_[e];
                const std::vector<SharedText>& layout = set_->layouts[e];
                const auto ends = design_ends(stack, design_of(e), frame_.environments[e]);
                for (std::size_t side = 0; side < 2; ++side) {
                    const StackEnd& end = ends[side];
                    if (const LayerSpec* film = film_at_end(stack, end, side);
                        film && !face_takes_seed(*film, *templates_[t]))
                        continue;
                    if (end.kind == StackEnd::Kind::Face) {
                        film_faces.insert({*layer_of_span_[e][end.span], side == 1});
                    } else if (end.kind == StackEnd::Kind::Place) {
                        // The design meets this side in a segment of its own.
                        const SharedText& segment = side == 0 || stack.spans.empty() ? layout.front() : layout.back();
                        if (segment) places.emplace(std::pair{*segment, side == 1 && !stack.spans.empty()}, segment);
                    }
                }
            }
            for (const auto& [slot, bottom] : film_faces) {
                const std::size_t s0 = set_->slots[slot][0];
                const Span& sp = design.spans[s0];
                JointFace face;
                face.slot = slot;
                face.bottom = bottom;
                face.seat.face = true;
                face.seat.film_idx = bottom ? sp.end - 1 : sp.start;
                face.seat.depth = bottom ? design.films[face.seat.film_idx].thickness : 0.0;
                face.at_span = s0 + (bottom ? 1 : 0);
                add_seat(t, std::move(face));
            }
            for (const auto& [key, segment] : places) {
                const bool bottom = key.second;
                auto at = segment_place(*set_, 0, *segment, bottom);
                if (!at) continue;
                JointFace face;
                face.segment = segment;
                face.bottom = bottom;
                face.seat.face = true;
                face.seat.film_idx = *at < design.spans.size() ? design.spans[*at].start : design.films.size();
                face.at_span = *at;
                add_seat(t, std::move(face));
            }
            // Top first, as one stack offers them.
            std::stable_sort(faces_[t].begin(), faces_[t].end(), [&](const ScannedSeed& a, const ScannedSeed& b) {
                return seats_[a.face_id].at_span < seats_[b.face_id].at_span;
            });
        }
    }

    void add_seat(std::size_t t, JointFace face) {
        face.seat.face_id = seats_.size();
        faces_[t].push_back(face.seat);
        seats_.push_back(std::move(face));
    }

    const FoldedNeedleInputs& folded_;
    const ContrastMap& contrast_;
    const DesignFrame& frame_;
    std::vector<bool> demanded_;
    SharedEnvironmentSet set_;
    std::vector<DesignStack> stacks_;
    std::vector<std::vector<std::optional<std::size_t>>> layer_of_span_;
    std::vector<const LayerSpec*> templates_;
    bool faces_only_ = false;
    std::vector<JointFace> seats_;
    std::vector<std::vector<ScannedSeed>> faces_;  // per template
    std::vector<SpectralInputs> inputs_;
    std::vector<StackArrays> arrays_;
    double gain_ = 0.0;
    std::string idle_;
};

}  // namespace

std::unique_ptr<NeedleScope> joint_needle_scope(const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                const DesignFrame& frame) {
    return std::make_unique<JointScope>(folded, contrast, frame);
}

Result<std::vector<NeedleStepRecord>> run_joint_needle_steps(SmatrixContext& ctx, DesignStack& design,
                                                             const FoldedNeedleInputs& folded,
                                                             const ContrastMap& contrast,
                                                             const NeedleCycleConfig& cfg,
                                                             const NeedleStateHook& on_state) {
    if (!ctx.environments) return Err{"joint_needle_sweep: the context has no environments"};
    const DesignFrame frame = request_frame(*ctx.environments);
    JointScope scope(folded, contrast, frame);
    return run_needle_steps(ctx, design, scope, cfg, true, on_state);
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
        // Every environment follows the design through the needle step (a seed
        // goes into each) and the refinement (a film its clamp pass takes out
        // goes from each). Clean-up, inflate and the clamp passes outside a
        // refinement work on the design stack, environment 0's assembly, alone:
        // their merges and removals would leave the other environments behind.
        // Under 'clamp_up_final' the final pass raises a film instead of
        // taking it out.
        std::vector<std::string> refused;
        if (cfg.enable_cleanup) refused.emplace_back("enable_cleanup");
        if (cfg.enable_inflate) refused.emplace_back("enable_inflate");
        if (cfg.thin_layer_policy == ThinLayerPolicy::Remove) refused.emplace_back("thin_layer_policy 'remove'");
        if (!refused.empty())
            return Err{"run_design_environments: " + u(n_envs) + " environments need a PipelineConfig with "
                       "enable_cleanup=False, enable_inflate=False and thin_layer_policy 'clamp_up_final' (or run "
                       "one environment), and the run's settings have " + joined(refused, " and ") +
                       " - a joint run keeps the environments in step with the design through the needle step and "
                       "the refinement only; clean-up, inflate and the final clamp pass under 'remove' work on the "
                       "first environment's stack alone"};
    }

    DesignStack design = build.set.templates[0];
    // The design's own films are what the run counts, with one environment as
    // with several.
    DesignFrame frame = request_frame(build.set);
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
                                           needle_config.value_or(NeedleCycleConfig{}), std::move(build.contrast),
                                           std::move(frame), "run_design_environments");
    if (!pipeline) return Err{pipeline.error()};
    auto report = pipeline->run(*ctx, hook);
    if (!report) return Err{report.error()};
    return EnvironmentRun{std::move(*report), std::move(pipeline->stack)};
}

}  // namespace corlith
