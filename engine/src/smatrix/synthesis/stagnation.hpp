// The stagnation detector of a design run: it watches the merit each macro
// cycle ends with and tells the loop when more cycles are unlikely to help -
// the merit keeps failing to improve (divergence), keeps changing direction
// (oscillation), or has flattened out or turned upwards (plateau).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corlith {

// Verdict codes; 2..4 are the matching termination codes of a design run.
enum class StagnationVerdict : std::uint8_t {
    Plateau = 2,
    Oscillation = 3,
    Divergence = 4,
    None = 255,
};

struct StagnationDetector {
    std::vector<double> samples;  // one merit per recorded cycle, oldest first
    std::size_t window = 5;
    double gradient_tol = 1e-4;
    double oscillation_ratio = 0.75;  // threshold on the share of direction changes
    std::size_t divergence_count = 3;

    // Trailing run of non-improving steps over the whole history (an equal
    // merit does not improve; a NaN on either side ends the run).
    std::size_t consecutive_up() const;
    // Share of direction changes among the non-zero steps of the window, in [0, 1].
    double measured_oscillation_ratio() const;
    // Least-squares slope of the window per cycle relative to |mean|; -inf
    // with fewer than two samples, 0 for a zero mean.
    double normalised_slope() const;

    StagnationVerdict verdict() const;
    // "StagnationDetector(samples=.., gradient=.., oscillation=..%, consecutive_up=..)"
    std::string describe() const;
};

}  // namespace corlith
