// The solve driver: evaluates every (angle, wavelength) point of a Solver for a
// request mask, in parallel on the pool, and returns the requested outputs by
// name. Point i is angle i / n_wavs at wavelength i % n_wavs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"

namespace corlith {

// Group delay and its next three derivatives over angular frequency, for one
// phase channel; label "R_s", "R_p", "T_s" or "T_p".
struct DispersionSet {
    std::string label;
    RealBuf gd, gdd, tod, fod;
};

// Every buffer holds n_angles * n_wavs values in point order. Only requested
// outputs appear, in a fixed order independent of how the mask was built.
struct SolveResult {
    std::vector<std::pair<std::string, RealBuf>> real;
    std::vector<std::pair<std::string, ComplexBuf>> complex;
    std::vector<DispersionSet> dispersion;
    std::size_t n_angles = 0;
    std::size_t n_wavs = 0;
};

// Angular frequency in rad/fs of a vacuum wavelength in nm (2 pi c, c in nm/fs).
inline constexpr double kOmegaPerInverseNm = 1883.6515673088534;

Result<SolveResult> solve_requested(const Solver& solver, std::uint64_t requested);

}  // namespace corlith
