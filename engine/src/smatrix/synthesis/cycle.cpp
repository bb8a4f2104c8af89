#include "smatrix/synthesis/cycle.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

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
    double p = 0.0;
    const LayerSpec* tmpl = nullptr;
};

// One single-environment inner step. Returns false when the inner loop stops.
Result<bool> single_needle_step(SmatrixContext& ctx, DesignStack& stack, const FoldedNeedleInputs& folded,
                                const ContrastMap& contrast, const NeedleCycleConfig& cfg, SpectralInputs& working,
                                std::uint64_t cycle, std::vector<NeedleStepRecord>& records) {
    if (cfg.refold_per_cycle) {
        // A failed simulation or fold keeps the previous fold in use.
        if (auto sim = ctx.simulate(stack)) {
            if (auto refolded = build_needle_targets(folded.spec, folded.angles_deg, folded.wavelengths, &*sim))
                working = std::move(*refolded);
        }
    }
    auto loci = needle_scan_positions(stack.films, stack.spans, cfg.scan_step_nm);
    if (!loci) return Err{loci.error()};
    bool any = false;
    for (const NeedleLocus& l : *loci)
        if (contrast.find(stack.films[l.film_idx].material_name()) != contrast.end()) any = true;
    if (!any) return false;

    const StackArrays arrays = stack_solver_arrays(stack);
    // One template per distinct host material with a contrast entry, in order
    // of first occurrence.
    // Hosts that share a seed (the same material and the same indices bit for
    // bit) would scan the same block twice with the same result, and the later
    // scan could never win the strict comparison below: scan each seed once.
    std::vector<const LayerSpec*> templates;
    std::set<std::string, std::less<>> seen;
    for (const LayerSpec& f : stack.films) {
        auto it = contrast.find(f.material_name());
        if (it == contrast.end() || !seen.insert(f.material_name()).second) continue;
        const LayerSpec& t = it->second;
        const auto nk = t.nk_values();
        const bool repeat = std::any_of(templates.begin(), templates.end(), [&](const LayerSpec* o) {
            const auto onk = o->nk_values();
            return o->material_name() == t.material_name() && onk.size() == nk.size() &&
                   (nk.empty() || std::memcmp(onk.data(), nk.data(), nk.size_bytes()) == 0);
        });
        if (!repeat) templates.push_back(&t);
    }
    std::optional<BestSeed> best;
    for (const LayerSpec* tmpl : templates) {
        auto scan =
            scan_needle_block(whole_stack_block(arrays, folded, *tmpl, working), stack.films, stack.spans, cfg.scan_step_nm);
        if (!scan) return Err{scan.error()};
        if (scan->p_values.empty()) continue;
        std::size_t k = 0;
        for (std::size_t i = 1; i < scan->p_values.size(); ++i)
            if (total_order_key(scan->p_values[i]) < total_order_key(scan->p_values[k])) k = i;
        const double p = scan->p_values[k];
        if (!(p < 0.0)) continue;
        if (!best || p < best->p)
            best = BestSeed{scan->loci[k].film_idx, scan->loci[k].depth_into_layer_nm, p, tmpl};
    }

    NeedleStepRecord rec;
    rec.cycle = cycle;
    auto before = ctx.evaluate_merit(stack);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.merit_after = *before;
    if (!best) {
        rec.layer_count = stack.film_count();
        records.push_back(std::move(rec));
        return false;
    }
    const double shift = ((working.gain_shift[0] + working.gain_shift[1]) + working.gain_shift[2]) +
                         working.gain_shift[3];
    rec.best_p = best->p;
    rec.predicted_improvement = -(best->p + shift) * cfg.needle_seed_thickness_nm;
    if (cfg.convergence_threshold > *rec.predicted_improvement) {
        rec.layer_count = stack.film_count();
        records.push_back(std::move(rec));
        return false;
    }
    // Name and index come from the template whose scan won: the needle value
    // was computed for that index.
    LayerSpec seed;
    seed.material = best->tmpl->material;
    seed.nk = best->tmpl->nk;
    seed.thickness = cfg.needle_seed_thickness_nm;
    if (Status st = stack.insert_needle_seed(best->film_idx, best->depth, seed); !st) return Err{st.error()};
    auto refined = ctx.optimize_thicknesses(stack);
    if (!refined) return Err{refined.error()};
    rec.merit_after = refined->first;
    rec.layer_count = stack.film_count();
    rec.insertion = NeedleInsertion{best->film_idx, best->depth, seed.material};
    records.push_back(std::move(rec));
    return true;
}

}  // namespace

Result<std::vector<NeedleStepRecord>> run_needle_cycle(SmatrixContext& ctx, DesignStack& stack,
                                                       const FoldedNeedleInputs& folded, const ContrastMap& contrast,
                                                       const NeedleCycleConfig& cfg) {
    auto refined = ctx.optimize_thicknesses(stack);
    if (!refined) return Err{refined.error()};
    CORLITH_ENSURE(!folded.inputs.empty(), "needle step without folded inputs");
    if (ctx.environments) return run_joint_needle_steps(ctx, stack, folded, contrast, cfg);
    SpectralInputs working = folded.inputs.front();
    std::vector<NeedleStepRecord> records;
    for (std::uint64_t cycle = 1; cycle <= cfg.max_needles; ++cycle) {
        auto go_on = single_needle_step(ctx, stack, folded, contrast, cfg, working, cycle, records);
        if (!go_on) return Err{go_on.error()};
        if (!*go_on) break;
    }
    return records;
}

Result<CleanupRecord> run_cleanup(SmatrixContext& ctx, DesignStack& stack, std::optional<double> cleanup_min_nm,
                                  std::optional<std::uint64_t> cleanup_max_removals) {
    CleanupRecord rec;
    auto before = ctx.evaluate_merit(stack);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.layers_before = stack.film_count();
    const std::size_t first_merge = stack.merge_adjacent();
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

    rec.layers_merged = first_merge + stack.merge_adjacent();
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

}  // namespace corlith
