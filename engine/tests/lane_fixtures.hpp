// Small fixtures the lane kernels' tests share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "fixtures.hpp"
#include "smatrix/coherent_lanes.hpp"

namespace corlith::test {

inline void set_lane(LaneCplx& v, std::size_t i, cplx z) {
    v.re[i] = z.real();
    v.im[i] = z.imag();
}

// A gathered batch of `points` points (the lanes past them repeat the last):
// point p at wavelength lam[p], its rows at p * rows of a point-major index
// table n, and an in-plane invariant of sin_step * p times its ambient index.
inline LaneBatch gathered_batch(const std::vector<double>& lam, const std::vector<cplx>& n, std::size_t rows,
                                std::size_t points, double sin_step) {
    LaneBatch batch;
    batch.count = points;
    batch.layout = LaneLayout::Gather;
    for (std::size_t i = 0; i < kLaneBatch; ++i) {
        const std::size_t p = std::min(i, points - 1);
        batch.lam[i] = lam[p];
        batch.nsin_re[i] = (sin_step * static_cast<double>(p)) * n[p * rows].real();
        batch.nsin_im[i] = 0.0;
        batch.offset[i] = p * rows;
    }
    return batch;
}

// Runs `body` once per instruction set the kernels were built for and this
// machine supports, then restores normal dispatch.
template <class F>
void for_each_target(F&& body) {
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace corlith::test
