#include "smatrix/synthesis/cycle.hpp"

#include <limits>

namespace corlith {

namespace {

// A row the clean-up may remove: free to move, thinner than the threshold, and
// the last row of its span's bulk.
bool removal_candidate(const DesignStack& stack, std::size_t row, double threshold) {
    const LayerSpec& f = stack.films[row];
    if (!f.optimize || !(f.thickness < threshold)) return false;
    const Span& s = stack.spans[stack.span_of_row(row)];
    return s.end - s.bulk_start == 1;
}

}  // namespace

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
