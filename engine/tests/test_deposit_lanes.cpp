// Thickness deposits of a batch of points in lanes against the one-point
// derivative of each point, fed the same swept rows: the arithmetic is shared,
// so every written value must carry the same bits. The batch is partial and
// holds an absorbing and a metal film, a rough interface, a film thinner than
// the sweeps propagate, a film listed twice, a lane whose round trip
// vanishes (the floored one-point path) and one whose round trip is too large
// for a plain reciprocal. The sweep that feeds them gives the
// same bits however it reads the rows: a vector at a time or lane by lane,
// taking repeated rows over or forming them. Every instruction set this
// machine can run is checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <hwy/targets.h>

#include "lane_fixtures.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/deposit_lanes.hpp"

using namespace corlith;
using test::same_bits;
using test::set_lane;

TEST(DepositLanes, LanesGiveTheOnePointBits) {
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr std::size_t kRows = 10, kPoints = 6, kThinRow = 6, kFloorLane = 2, kHugeRow = 5, kHugeLane = 4;
    std::vector<cplx> n(kPoints * kRows), n_recip(kPoints * kRows);
    std::vector<double> d(kRows, 0.0), rv(kRows, 0.0), lam(kPoints);
    std::vector<std::int32_t> rt(kRows, 0);
    for (std::size_t w = 0; w < kPoints; ++w) lam[w] = 400.0 + 500.0 * u(rng);
    for (std::size_t l = 0; l < kRows; ++l) {
        const double re = l == 4 ? 0.3 : 1.3 + 1.2 * u(rng), im = l == 0 ? 0.0 : l == 4 ? 3.2 : 0.02 * u(rng);
        for (std::size_t w = 0; w < kPoints; ++w) {
            n[w * kRows + l] = cplx(re + 0.01 * w, im);
            n_recip[w * kRows + l] = 1.0 / n[w * kRows + l];
        }
        if (l > 0 && l + 1 < kRows) d[l] = l == kThinRow ? 1e-13 : 20.0 + 150.0 * u(rng);
        rv[l] = l == 2 ? 1.5 : 0.0;
        rt[l] = l == 2 ? 3 : 0;
    }
    const std::size_t last = kRows - 1;
    const std::vector<std::size_t> films = {1, 2, 3, 4, 5, 6, 7, 8, 3};
    const std::size_t n_par = films.size(), stride = n_par + 1;  // one spare column that must stay untouched

    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        LaneBatch batch = test::gathered_batch(lam, n, kRows, kPoints, 0.15);
        const LaneTables t{n.data(), n_recip.data(), 1, d.data(), rv.data(), rt.data(), kRows};
        std::vector<LaneRow> rows(kRows);
        block_partial_stacks_rows(0, last, t, batch, rows.data(), true);
        // A round trip of modulus 1e-120 in one lane of the thin film (e = 1
        // there): floored, the one-point form takes it to modulus 1e-100. In a
        // lane of another film one of modulus 1e160, whose squared modulus
        // overflows: its reciprocal must come from the careful form.
        for (int b = 0; b < 2; ++b) {
            set_lane(rows[kThinRow].fwd[b].r_back, kFloorLane, cplx(1.0, 0.0));
            set_lane(rows[kThinRow].bwd[b].r_front, kFloorLane, cplx(1.0, 1e-120));
            set_lane(rows[kHugeRow].fwd[b].r_back, kHugeLane, cplx(0.0, 1e80));
            set_lane(rows[kHugeRow].bwd[b].r_front, kHugeLane, cplx(1e80, 0.0));
        }

        const double sentinel = -777.0;
        std::vector<double> got[2][2];  // [R, T][pol], kLaneBatch point rows of `stride`
        DepositOutputs out;
        out.stride = stride;
        out.count = kPoints;
        for (int b = 0; b < 2; ++b) {
            got[0][b].assign(kLaneBatch * stride, sentinel);
            got[1][b].assign(kLaneBatch * stride, sentinel);
            out.d_r[b] = got[0][b].data();
            out.d_t[b] = got[1][b].data();
        }
        thickness_deposits_lanes(rows.data(), last, d.data(), films, out);

        for (int b = 0; b < 2; ++b) {
            const double kappa = transmittance_factor(rows[0].eta[b].re[0], rows[last].eta[b].re[0]);
            EXPECT_GT(kappa, 0.0);
            for (std::size_t i = 0; i < kLaneBatch; ++i)
                for (std::size_t k = 0; k < stride; ++k) {
                    SCOPED_TRACE(testing::Message() << "pol " << b << " lane " << i << " column " << k);
                    const double r_got = got[0][b][i * stride + k], t_got = got[1][b][i * stride + k];
                    if (i >= kPoints || k == n_par) {
                        EXPECT_EQ(r_got, sentinel);
                        EXPECT_EQ(t_got, sentinel);
                        continue;
                    }
                    const std::size_t j = films[k];
                    const cplx r = lane_of(rows[last].fwd[b].r_front, i), tw = lane_of(rows[last].fwd[b].t_fwd, i);
                    const cplx e = d[j] > 1e-12 ? lane_of(rows[j].prop, i) : cplx(1.0, 0.0);
                    const ThicknessDerivativeOf<cplx> want = thickness_derivative(
                        lane_of(rows[j].fwd[b], i), lane_of(rows[j].bwd[b].r_front, i), lane_of(rows[j].kz, i), e, tw);
                    const double k2 = 2.0 * transmittance_factor(rows[0].eta[b].re[i], rows[last].eta[b].re[i]);
                    EXPECT_TRUE(same_bits(r_got, 2.0 * (want.dr.real() * r.real() + want.dr.imag() * r.imag())));
                    EXPECT_TRUE(same_bits(t_got, k2 * (want.dt.real() * tw.real() + want.dt.imag() * tw.imag())));
                }
            // A film listed twice: two equal columns.
            for (std::size_t i = 0; i < kPoints; ++i)
                EXPECT_TRUE(same_bits(got[0][b][i * stride + 2], got[0][b][i * stride + 8]));
        }

        // Reflectance alone: the same reflectance bits, no transmittance written.
        std::vector<double> r_only[2];
        DepositOutputs r_out;
        r_out.stride = stride;
        r_out.count = kPoints;
        for (int b = 0; b < 2; ++b) {
            r_only[b].assign(kLaneBatch * stride, sentinel);
            r_out.d_r[b] = r_only[b].data();
        }
        thickness_deposits_lanes(rows.data(), last, d.data(), films, r_out);
        for (int b = 0; b < 2; ++b)
            EXPECT_EQ(std::memcmp(r_only[b].data(), got[0][b].data(), r_only[b].size() * sizeof(double)), 0);
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(DepositLanes, SweepBitsDoNotDependOnHowItReadsTheRows) {
    // A dispersive table (row l of wavelength w at l * n_wavs + w) of two
    // alternating materials, whose repeated rows the sweep takes over from the
    // rows two above, but for the last wavelength, where every row differs. A
    // full batch of neighbouring wavelengths read a vector at a time must give
    // the rows it gives when each lane's entry is fetched on its own; and a
    // lane's rows must not change when another lane's stack has nothing to
    // take over. Both sweeps.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr std::size_t kRows = 10, kWavs = 11, kFirst = 2, kOdd = kWavs - 1;
    std::vector<cplx> n(kRows * kWavs), n_recip(kRows * kWavs);
    std::vector<double> d(kRows, 0.0), rv(kRows, 0.0);
    std::vector<std::int32_t> rt(kRows, 0);
    for (std::size_t l = 0; l < kRows; ++l) {
        const bool film = l > 0 && l + 1 < kRows;
        for (std::size_t w = 0; w < kWavs; ++w) {
            const double m = film && w != kOdd ? static_cast<double>(l % 2) : static_cast<double>(l) + u(rng);
            n[l * kWavs + w] = l == 0 ? cplx(1.0, 0.0) : cplx(1.45 + 0.8 * m / (1.0 + m) + 0.01 * std::sin(w + m), 0.01 * m);
            n_recip[l * kWavs + w] = 1.0 / n[l * kWavs + w];
        }
        if (film) d[l] = 20.0 + 150.0 * u(rng);
    }
    rv[6] = 1.2, rt[6] = 2;  // one rough interface among the repeated ones
    const LaneTables t{n.data(), n_recip.data(), kWavs, d.data(), rv.data(), rt.data(), kRows};
    auto sweep = [&](LaneLayout layout, bool odd_lane, bool back_only) {
        LaneBatch batch;
        batch.count = kLaneBatch;
        batch.layout = layout;
        for (std::size_t i = 0; i < kLaneBatch; ++i) {
            const std::size_t w = odd_lane && i == kLaneBatch - 1 ? kOdd : kFirst + i;
            batch.lam[i] = 420.0 + 30.0 * static_cast<double>(kFirst + i);
            batch.nsin_re[i] = 0.4 * n[w].real();
            batch.nsin_im[i] = 0.0;
            batch.offset[i] = w;
        }
        std::vector<LaneRow> rows(kRows);
        std::memset(static_cast<void*>(rows.data()), 0x7f, kRows * sizeof(LaneRow));
        block_partial_stacks_rows(0, kRows - 1, t, batch, rows.data(), back_only);
        return rows;
    };
    // Lane i of every value a row holds, for every lane but the last.
    auto same_lanes = [](const LaneRow& a, const LaneRow& b) {
        static_assert(sizeof(LaneRow) % (kLaneBatch * sizeof(double)) == 0, "a row is whole lanes of doubles");
        const double* x = reinterpret_cast<const double*>(&a);
        const double* y = reinterpret_cast<const double*>(&b);
        for (std::size_t q = 0; q < sizeof(LaneRow) / sizeof(double); q += kLaneBatch)
            if (std::memcmp(x + q, y + q, (kLaneBatch - 1) * sizeof(double)) != 0) return false;
        return true;
    };
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        for (bool back_only : {false, true}) {
            SCOPED_TRACE(back_only);
            const auto side = sweep(LaneLayout::Contiguous, false, back_only);
            const auto gathered = sweep(LaneLayout::Gather, false, back_only);
            const auto odd = sweep(LaneLayout::Gather, true, back_only);
            for (std::size_t j = 0; j < kRows; ++j) {
                EXPECT_EQ(std::memcmp(&side[j], &gathered[j], sizeof(LaneRow)), 0) << "row " << j;
                EXPECT_TRUE(same_lanes(odd[j], gathered[j])) << "row " << j;
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
