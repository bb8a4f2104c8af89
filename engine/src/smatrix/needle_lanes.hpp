// The needle scan's per-depth arithmetic in SIMD lanes (one point of a batch
// per lane) and the films' propagation factors (one film per lane), dispatched
// at run time to the widest instruction set the machine has.
//
// A value never depends on the lanes beside it: every lane, the spare ones of
// a partial batch included, goes through the same vector arithmetic, and every
// choice between paths follows the depth grid or the lane's own data, so the
// results never depend on how points are grouped or on the thread count.
#pragma once

#include <cstddef>

#include "common/buffers.hpp"

namespace corlith {

// The propagation factors' arrays are read and written in whole vectors: every
// one must have room for `count` rounded up to a multiple of kNeedleLanePad.
inline constexpr std::size_t kNeedleLanePad = 8;

// A batch of points scanned together, one point per lane, through the same
// runs of depths: lane l of every array below belongs to the batch's l-th point.
inline constexpr std::size_t kNeedleBatch = 8;

// The most outputs a scan evaluates: seven channels and the phase derivative,
// s and p.
inline constexpr std::size_t kNeedleMaxOutputs = 16;

// One host row as the lanes of a batch see it: the row's kz (with |Im|),
// thickness d and e_host2 = exp(2 i kz d).
struct NeedleHostLanes {
    alignas(64) double kz_re[kNeedleBatch];
    alignas(64) double kz_im[kNeedleBatch];
    alignas(64) double d[kNeedleBatch];
    alignas(64) double e2_re[kNeedleBatch];
    alignas(64) double e2_im[kNeedleBatch];
};

// Depths first .. first + count - 1, all in the host row of slot `host`.
struct NeedleRun {
    std::size_t first = 0, count = 0, host = 0;
};

// One output over one host row, per lane: Re(a x + b y) + c of the split factors.
struct NeedleFormLanes {
    alignas(64) double a_re[kNeedleBatch];
    alignas(64) double a_im[kNeedleBatch];
    alignas(64) double b_re[kNeedleBatch];
    alignas(64) double b_im[kNeedleBatch];
    alignas(64) double c[kNeedleBatch];
};

// Evaluates `n_outs` outputs of a batch over every run: hosts[h] is host slot
// h, forms[h * n_outs + j] output j over that host, rows[j * kNeedleBatch + l]
// the row (depth 0) that receives lane l's values of output j, null where
// nothing is stored; n_outs <= kNeedleMaxOutputs. The runs follow each other
// through depths 0, 1, ... in order; every run's depths are written, nothing
// else.
//
// Lanes advance through a run's depths together: x and y come from fresh
// exponentials at the run's first depth and every few depths after, and are
// carried between them by the run's step factors (corrected to first order for
// the rounding-sized deviations of the actual advances) where the depths
// advance by one step; a lane whose row attenuates too strongly to carry takes
// fresh exponentials at every depth. Which depths are fresh follows the depth
// grid alone, so a lane's values never depend on the other lanes.
//
// `advance` comes from needle_scan_advances over the same offsets and runs.
void needle_scan_batch(const double* offsets, const double* advance, const NeedleRun* runs, std::size_t n_runs,
                       const NeedleHostLanes* hosts, const NeedleFormLanes* forms, std::size_t n_outs,
                       double* const* rows);

// How each depth of the runs advances from the one before, for the scan:
// twice the advance's deviation from its run's step (the first advance) where
// the deviation is rounding-sized, NaN where the depth cannot be carried to
// (and at each run's first depth). It depends on the depth grid alone, so one
// call serves every batch.
void needle_scan_advances(const double* offsets, const NeedleRun* runs, std::size_t n_runs, double* advance);

// exp(i kz d) of `count` films with the decay enforced (|Im(kz d)| taken), as the
// coherent kernel's propagation factor, from the vector exp and sincos. All
// five arrays are read and written in whole vectors (see kNeedleLanePad).
void needle_propagation_lanes(const double* kz_re, const double* kz_im, const double* d,
                              std::size_t count, double* p_re, double* p_im);

}  // namespace corlith
