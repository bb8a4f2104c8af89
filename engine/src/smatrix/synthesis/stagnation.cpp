/*
 * Judges from a history of samples whether a run has stopped improving, where lower values count
 * as better. The verdict combines three measures: the run of non-falling steps at the end of the
 * whole history, and the share of direction changes and the relative slope, both over the last
 * `window` samples. Nothing is cached, so each call reads the samples as they stand.
 */
#include "smatrix/synthesis/stagnation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "common/format.hpp"

namespace corlith {

namespace {

// The view points into `samples`, so it must not outlive a change to that vector.
std::span<const double> window_of(const StagnationDetector& d) {
    const std::size_t m = std::min(d.window, d.samples.size());
    return std::span<const double>(d.samples).subspan(d.samples.size() - m);
}

}  // namespace

std::size_t StagnationDetector::consecutive_up() const {
    std::size_t count = 0;
    for (std::size_t i = samples.size(); i >= 2; --i) {
        const double now = samples[i - 1], before = samples[i - 2];
        // `now >= before` is false for a NaN on either side, which ends the run too.
        if (!(now >= before)) break;
        // A tie counts as a step up: 5, 3, 3, 4 gives 2.
        ++count;
    }
    return count;
}

double StagnationDetector::measured_oscillation_ratio() const {
    if (samples.size() < 3) return 0.0;
    const auto w = window_of(*this);
    std::vector<int> signs;
    for (std::size_t j = 0; j + 1 < w.size(); ++j) {
        const double d = w[j + 1] - w[j];
        // Flat and NaN steps leave no sign, so 5, 3, 3, 4 still shows one change out of one.
        if (d > 0.0) signs.push_back(1);
        else if (d < 0.0) signs.push_back(-1);
    }
    if (signs.size() < 2) return 0.0;
    std::size_t changes = 0;
    for (std::size_t j = 0; j + 1 < signs.size(); ++j)
        if (signs[j] != signs[j + 1]) ++changes;
    return static_cast<double>(changes) / static_cast<double>(signs.size() - 1);
}

double StagnationDetector::normalised_slope() const {
    if (samples.size() < 2) return -std::numeric_limits<double>::infinity();
    const auto w = window_of(*this);
    const std::size_t m = w.size();
    double sum = -0.0;
    for (double v : w) sum += v;
    const double mean = sum / static_cast<double>(m);
    if (mean == 0.0) return 0.0;
    // Least-squares slope about the middle index, divided by the mean's size: 4, 3, 2 gives -2 / 2
    // / 3, about -0.33 per sample.
    const double xc = static_cast<double>(m - 1) * 0.5;
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double dx = static_cast<double>(j) - xc;
        sxy += dx * (w[j] - mean);
        sxx += dx * dx;
    }
    if (sxx == 0.0) return 0.0;
    return sxy / sxx / std::fabs(mean);
}

StagnationVerdict StagnationDetector::verdict() const {
    if (samples.size() < window) return StagnationVerdict::None;
    // Tested first, so a long enough flat tail reports Divergence, not Plateau.
    if (consecutive_up() >= divergence_count) return StagnationVerdict::Divergence;
    if (measured_oscillation_ratio() >= oscillation_ratio) return StagnationVerdict::Oscillation;
    const double slope = normalised_slope();
    // A NaN slope fails both tests and yields None.
    if (slope > 0.0 || std::fabs(slope) < gradient_tol) return StagnationVerdict::Plateau;
    return StagnationVerdict::None;
}

std::string StagnationDetector::describe() const {
    const double slope = normalised_slope();
    // A NaN slope carries no sign.
    const std::string gradient = std::isnan(slope) ? "NaN" : fmt_sci_prec(slope, 2, true);
    return "StagnationDetector(samples=" + std::to_string(samples.size()) + ", gradient=" + gradient +
           ", oscillation=" + fmt_fixed(measured_oscillation_ratio() * 100.0, 0) +
           "%, consecutive_up=" + std::to_string(consecutive_up()) + ")";
}

}  // namespace corlith
