// Per-depth arithmetic of a needle scan in SIMD lanes (one depth per lane),
// dispatched at run time to the widest instruction set the machine has.
//
// A depth's value never depends on the lanes beside it: every depth of a run,
// the last partial vector included, goes through the same vector arithmetic,
// and the grouping of depths into vectors follows the depth grid alone, so the
// results never depend on the thread count.
#pragma once

#include <cstddef>

#include "common/buffers.hpp"

namespace corlith {

// Arrays passed below are read and written in whole vectors: every one must
// have room for `count` rounded up to a multiple of kNeedleLanePad.
inline constexpr std::size_t kNeedleLanePad = 8;

// One output of a needle scan as a linear form of a host row's split factors
// x = exp(2 i kz o) and y = exp(2 i kz (d - o)) at each offset o below the row's
// top (d the row's thickness): out[i] = Re(a x_i + b y_i) + c.
struct NeedleLinearForm {
    cplx a{0.0, 0.0};
    cplx b{0.0, 0.0};
    double c = 0.0;
    double* out = nullptr;
};

// A run of depths in one host row: `count` offsets below the row's top (read
// in whole vectors: room for count rounded up to a multiple of
// kNeedleLanePad), the row's kz (with |Im|), thickness d and e_host2 =
// exp(2 i kz d), and the forms forms[first_form .. first_form + n_forms) of
// the run's values.
struct NeedleScanRun {
    const double* offsets = nullptr;
    std::size_t count = 0;
    cplx kz{0.0, 0.0};
    double thickness = 0.0;
    cplx e_host2{1.0, 0.0};
    std::size_t first_form = 0, n_forms = 0;
};

// Evaluates every run's forms, writing exactly `count` values into each form's
// output.
//
// x comes from its own exponential and y from x by one division (or its own
// exponential where either is too small to divide by). In a run that advances
// by one step (a uniform scan) x and y are carried from one vector to the next
// with the step's factors, corrected to first order for the rounding-sized
// deviations of the actual advances, with fresh exponentials every few vectors.
// The step factors of all runs are taken together, in full vectors; a run's
// values never depend on the other runs.
void needle_scan_runs(const NeedleScanRun* runs, std::size_t n_runs, const NeedleLinearForm* forms);

// exp(i kz d) of `count` films with the decay enforced (|Im(kz d)| taken), as the
// coherent kernel's propagation factor, from the vector exp and sincos. All
// five arrays are read and written in whole vectors (see kNeedleLanePad).
void needle_propagation_lanes(const double* kz_re, const double* kz_im, const double* d,
                              std::size_t count, double* p_re, double* p_im);

}  // namespace corlith
