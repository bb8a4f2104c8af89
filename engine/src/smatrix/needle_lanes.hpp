// Per-depth arithmetic of a needle scan in SIMD lanes (one depth per lane),
// dispatched at run time to the widest instruction set the machine has.
//
// A depth's value never depends on the lanes beside it: every depth of a run,
// the last partial vector included, goes through the same vector arithmetic,
// so a depth scan gives each depth the bits that depth alone gets.
#pragma once

#include <cstddef>

#include "common/buffers.hpp"

namespace corlith {

// Arrays passed below are read and written in whole vectors: every one must
// have room for `count` rounded up to a multiple of kNeedleLanePad.
inline constexpr std::size_t kNeedleLanePad = 8;

// The split of a host row at a run of offsets o (nm below the row's top):
// x = exp(2 i kz o) and y = exp(2 i kz (d - o)), d the row's thickness and
// e_host2 = exp(2 i kz d). y is e_host2 / x unless either is too small to
// divide by (|.|^2 <= 1e-280), then its own exponential.
void needle_split_run(const double* offsets, std::size_t count, cplx kz, double thickness,
                      cplx e_host2, double* xr, double* xi, double* yr, double* yi);

// out[i] = Re(a x_i + b y_i) + c over a run of split factors; writes exactly
// `count` values (the factors are read in whole vectors).
void needle_linear_run(std::size_t count, const double* xr, const double* xi, const double* yr,
                       const double* yi, cplx a, cplx b, double c, double* out);

}  // namespace corlith
