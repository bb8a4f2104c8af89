// Partial stacks of a needle scan swept in lanes against the one-point sweeps:
// every forward and backward stack of both polarisations on an absorbing,
// rough stack with a metal-like row, a partial batch of points at different
// wavelengths and angles, and rows outside the sweeps left alone. Every
// instruction set this machine can run is checked.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <hwy/targets.h>

#include "smatrix/coherent_lanes.hpp"
#include "smatrix/needle_operator.hpp"

using namespace corlith;

// The reference is precompute_needle_block, run once per point and polarisation. Points,
// wavelengths and output slots have to be paired the same way when the batch is filled and when it
// is compared.
TEST(NeedleStacks, LanesAgreeWithTheOnePointSweeps) {
    std::mt19937_64 rng(19);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr std::size_t kRows = 12, kWavs = 3, kPoints = 5;  // a partial batch
    std::vector<cplx> n(kWavs * kRows), n_recip(kWavs * kRows);
    std::vector<double> d(kRows, 0.0), rv(kRows, 0.0), lam(kWavs);
    std::vector<std::int32_t> rt(kRows, 0);
    for (std::size_t w = 0; w < kWavs; ++w) lam[w] = 400.0 + 500.0 * u(rng);
    for (std::size_t l = 0; l < kRows; ++l) {
        // Rows 3 and 8 get a small real part and a large imaginary part, like a metal. Row 0 has
        // no absorption, which keeps n sin(theta) real for every point.
        const double re = l % 5 == 3 ? 0.2 + 0.3 * u(rng) : 1.3 + 1.2 * u(rng);
        const double im = l == 0 ? 0.0 : l % 5 == 3 ? 3.0 + u(rng) : 0.02 * u(rng);
        for (std::size_t w = 0; w < kWavs; ++w) {
            // The index shifts by 0.01 per wavelength, so reading the wrong column changes the
            // result.
            n[w * kRows + l] = cplx(re + 0.01 * w, im);
            n_recip[w * kRows + l] = 1.0 / n[w * kRows + l];
        }
        // The outermost rows keep thickness 0, and row 6 is almost vanishingly thin.
        if (l > 0 && l + 1 < kRows) d[l] = l == 6 ? 1e-13 : 10.0 + 200.0 * u(rng);
        rt[l] = static_cast<std::int32_t>(l % 6);
        // Rows 0, 3, 6 and 9 have zero roughness whatever their type, so smooth and rough
        // interfaces are mixed.
        rv[l] = l % 3 == 0 ? 0.0 : 2.0 * u(rng);
    }
    const std::size_t start = 1, end = kRows - 2;  // a block inside the stack
    const double sin_t[kPoints] = {0.0, 0.3, 0.6, 0.85, 0.99};

    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        // Forces Highway's dispatch onto this one instruction set until the next call; passing 0
        // after the loop restores normal detection.
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        LaneBatch batch;
        batch.count = kPoints;
        batch.layout = LaneLayout::Gather;
        LaneStacks out;
        const AmpBlock sentinel{cplx(7.0, 7.0), cplx(7.0, 7.0), cplx(7.0, 7.0), cplx(7.0, 7.0)};
        // Indexed by point, then by sweep: 0 and 1 are the forward stacks of the two
        // polarisations, 2 and 3 the backward ones.
        std::vector<std::array<std::vector<AmpBlock>, 4>> got(kPoints);
        for (std::size_t i = 0; i < kLaneBatch; ++i) {
            // Lanes past the last point repeat it, so they still hold valid inputs. The five
            // points use wavelengths 0, 1, 2, 0, 1.
            const std::size_t p = std::min(i, kPoints - 1), w = p % kWavs;
            batch.lam[i] = lam[w];
            batch.nsin_re[i] = sin_t[p] * n[w * kRows].real();
            batch.nsin_im[i] = sin_t[p] * n[w * kRows].imag();
            // Where the point's column begins in the index table: wavelength 1 starts at entry 12.
            batch.offset[i] = w * kRows;
            // Padding lanes get no destination, since only the first batch.count lanes have a
            // result to store.
            if (i >= kPoints) continue;
            for (int k = 0; k < 4; ++k) got[i][k].assign(kRows, sentinel);
            for (int b = 0; b < 2; ++b) {
                out.fwd[b][i] = got[i][b].data();
                out.bwd[b][i] = got[i][2 + b].data();
            }
        }
        LaneTables t;
        t.n = n.data();
        t.n_recip = n_recip.data();
        t.d = d.data();
        t.rough_vals = rv.data();
        t.rough_types = rt.data();
        t.rows = kRows;
        block_partial_stacks_lanes(start, end, t, batch, out);

        for (std::size_t i = 0; i < kPoints; ++i) {
            const std::size_t w = i % kWavs;
            const std::span<const cplx> column(n.data() + w * kRows, kRows);
            for (int b = 0; b < 2; ++b) {
                const NeedleBlockCache want =
                    precompute_needle_block(start, end, column, d, rv, rt, lam[w], batch.nsin_re[i],
                                            batch.nsin_im[i], b);
                for (std::size_t j = 0; j < kRows; ++j) {
                    // With start 1 and end 10, the forward sweep fills rows 2 to 10 and the
                    // backward sweep rows 1 to 9. Rows 0 and 11 belong to neither.
                    const bool in_fwd = j > start && j <= end, in_bwd = j >= start && j < end;
                    const AmpBlock* pairs[2][2] = {{&got[i][b][j], &want.fwd[j]}, {&got[i][2 + b][j], &want.bwd[j]}};
                    for (int side = 0; side < 2; ++side) {
                        const AmpBlock& g = *pairs[side][0];
                        const AmpBlock& r = *pairs[side][1];
                        const cplx gv[] = {g.r_front, g.t_back, g.t_fwd, g.r_back};
                        const cplx rv4[] = {r.r_front, r.t_back, r.t_fwd, r.r_back};
                        for (int e = 0; e < 4; ++e) {
                            // Rows outside the sweep must still hold the sentinel exactly; the
                            // reference is not consulted for them.
                            if (!(side == 0 ? in_fwd : in_bwd)) {
                                EXPECT_EQ(gv[e], cplx(7.0, 7.0)) << "row " << j << " outside the sweep was written";
                                continue;
                            }
                            // The bound is purely relative, so an entry that is zero in the
                            // reference must be exactly zero here, and a NaN on either side fails.
                            EXPECT_LE(std::abs(gv[e] - rv4[e]), 1e-13 * std::abs(rv4[e]))
                                << "point " << i << " pol " << b << (side ? " bwd" : " fwd") << " row " << j
                                << " entry " << e << ": " << gv[e] << " vs " << rv4[e];
                        }
                    }
                }
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
