/*
 * Adds optical thickness to chosen films of a design and lets the refinement settle the result,
 * recording merit and total thickness before and after. The addons are computed for the whole
 * stack first, so an unusable index is refused while the design is still untouched. Under a cap,
 * films compete on copies of the stack, and the real one changes only once the choice is made. The
 * caller's stack is then edited in place and refined through the context.
 */
#include "smatrix/synthesis/inflate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/format.hpp"
#include "smatrix/synthesis/needle_pass.hpp"
#include "smatrix/synthesis/pipeline.hpp"

namespace corlith {

namespace {

// A negative addon can thin a film but not below zero: 30 nm with an addon of -50 nm gives 0.
double thickened(double thickness, double addon) { return std::max(thickness + addon, 0.0); }

}  // namespace

Result<InflateRecord> run_inflate(SmatrixContext& ctx, DesignStack& stack, std::span<const double> wavelengths,
                                  double addon_qwot, double reference_wl, std::optional<std::uint64_t> max_layers) {
    CORLITH_ENSURE(!wavelengths.empty(), "inflate step on an empty wavelength grid");
    InflateRecord rec;
    rec.addon_qwot = addon_qwot;
    rec.reference_wavelength = reference_wl;
    auto before = ctx.evaluate_merit(stack);
    if (!before) return Err{before.error()};
    rec.merit_before = *before;
    rec.total_thickness_before = summed_film_thickness(stack);

    const std::size_t ref = nearest_index(wavelengths, reference_wl);
    std::vector<double> addon(stack.film_count());
    for (std::size_t j = 0; j < stack.film_count(); ++j) {
        const auto nk = stack.films[j].nk_values();
        CORLITH_ENSURE(ref < nk.size(), "film index list shorter than the grid");
        const double n = nk[ref].real();
        // A NaN index passes: only a known non-positive one is refused.
        if (n <= 0.0)
            return Err{"material has non-positive n=" + fmt_plain(n) + " at wl=" + fmt_plain(wavelengths[ref]) +
                       " nm"};
        // The configured wavelength sets the length, while the index comes from the nearest grid
        // point. One quarter wave at 550 nm with n = 2.0 is 550 / 8 = 68.75 nm.
        addon[j] = addon_qwot * reference_wl / (4.0 * n);
    }

    // A film the refinement may not change is not thickened: nothing after
    // this step would take the addon off again.
    std::vector<std::size_t> eligible;
    // Only spans with a single bulk row qualify, so films whose rows move together by weights are
    // left alone.
    for (std::size_t j = 0; j < stack.film_count(); ++j) {
        const Span& s = stack.spans[stack.span_of_row(j)];
        if (s.end - s.bulk_start == 1 && stack.films[j].optimize) eligible.push_back(j);
    }

    std::vector<std::size_t> selected = eligible;
    // Trials cost one merit evaluation per eligible film, so they are skipped when the cap would
    // exclude none. A cap of 0 selects nothing and the step only refines.
    if (max_layers && *max_layers < eligible.size()) {
        struct Trial {
            std::size_t row;
            double merit;
        };
        std::vector<Trial> trials;
        for (std::size_t j : eligible) {
            DesignStack trial = stack;
            trial.films[j].thickness = thickened(trial.films[j].thickness, addon[j]);
            auto merit = ctx.evaluate_merit(trial);
            if (!merit) return Err{merit.error()};
            trials.push_back({j, *merit});
        }
        // Ascending and stable; a NaN merit sorts after every number.
        std::stable_sort(trials.begin(), trials.end(), [](const Trial& a, const Trial& b) {
            if (std::isnan(a.merit)) return false;
            return std::isnan(b.merit) || a.merit < b.merit;
        });
        selected.clear();
        for (std::size_t k = 0; k < *max_layers; ++k) selected.push_back(trials[k].row);
    }
    for (std::size_t j : selected) stack.films[j].thickness = thickened(stack.films[j].thickness, addon[j]);

    if (!stack.films.empty()) {
        auto refined = ctx.optimize_thicknesses(stack);
        if (!refined) return Err{refined.error()};
        rec.merit_after = refined->first;
    } else {
        auto merit = ctx.evaluate_merit(stack);
        if (!merit) return Err{merit.error()};
        rec.merit_after = *merit;
    }
    // Read after the refinement, whose clamp pass can take films out, so the row count may be
    // lower than at the start.
    rec.total_thickness_after = summed_film_thickness(stack);
    rec.layer_count = stack.film_count();
    return rec;
}

}  // namespace corlith
