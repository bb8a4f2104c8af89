// Needle couplings of a batch of points in lanes against the one-point coupling
// of each point, fed the same swept rows: the arithmetic is shared, so every
// written value must carry the same bits. The batch is partial, holds a row of
// repeated material (slab rates taken over), a film thinner than the sweeps
// propagate, a lane whose round trip vanishes (general) and a lane whose needle
// nearly cancels the host's admittance (the reciprocal's careful branch). Every
// instruction set this machine can run is checked.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <hwy/targets.h>

#include "lane_fixtures.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/needle_operator.hpp"

using namespace corlith;
using test::set_lane;

namespace {

using test::same_bits;

// Equal bits, where a NaN part matches any NaN: which operand's NaN an
// instruction passes on (and so its sign) follows the compiler's operand
// order, which a sanitized build changes.
bool same_value_bits(cplx a, cplx b) {
    auto part = [](double x, double y) { return std::isnan(x) ? std::isnan(y) : std::memcmp(&x, &y, sizeof x) == 0; };
    return part(a.real(), b.real()) && part(a.imag(), b.imag());
}

}  // namespace

TEST(NeedleCoupling, LanesGiveTheOnePointBits) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr std::size_t kRows = 10, kPoints = 6;
    std::vector<cplx> n(kPoints * kRows), n_recip(kPoints * kRows);
    std::vector<double> d(kRows, 0.0), rv(kRows, 0.0), lam(kPoints);
    std::vector<std::int32_t> rt(kRows, 0);
    for (std::size_t w = 0; w < kPoints; ++w) lam[w] = 400.0 + 500.0 * u(rng);
    for (std::size_t l = 0; l < kRows; ++l) {
        const double re = l == 4 ? 0.3 : 1.3 + 1.2 * u(rng), im = l == 0 ? 0.0 : l == 4 ? 3.2 : 0.02 * u(rng);
        for (std::size_t w = 0; w < kPoints; ++w) {
            // Row 5 repeats row 3's material.
            n[w * kRows + l] = l == 5 ? n[w * kRows + 3] : cplx(re + 0.01 * w, im);
            n_recip[w * kRows + l] = 1.0 / n[w * kRows + l];
        }
        if (l > 0 && l + 1 < kRows) d[l] = l == 6 ? 1e-13 : 20.0 + 150.0 * u(rng);
        rv[l] = l == 2 ? 1.5 : 0.0;
        rt[l] = l == 2 ? 3 : 0;
    }
    const std::size_t start = 0, end = kRows - 1;
    const std::vector<std::size_t> hosts = {1, 2, 3, 4, 5, 6, 7, 8};
    constexpr std::size_t kGeneralLane = 2, kCarefulLane = 3, kOddRow = 5;

    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        LaneBatch batch = test::gathered_batch(lam, n, kRows, kPoints, 0.15);
        LaneTables t;
        t.n = n.data();
        t.n_recip = n_recip.data();
        t.d = d.data();
        t.rough_vals = rv.data();
        t.rough_types = rt.data();
        t.rows = kRows;
        // The full sweep, and the one for the backward reflections alone over
        // rows filled with a sentinel.
        std::vector<LaneRow> rows(kRows), back(kRows);
        std::memset(static_cast<void*>(back.data()), 0x7f, back.size() * sizeof(LaneRow));
        const std::vector<LaneRow> blank_rows = back;
        block_partial_stacks_rows(start, end, t, batch, rows.data());
        block_partial_stacks_rows(start, end, t, batch, back.data(), true);
        for (std::size_t j = start; j <= end; ++j) {
            LaneRow want = rows[j];
            for (int b = 0; b < 2; ++b) {
                if (j == start) want.fwd[b] = blank_rows[j].fwd[b];
                const LaneCplx r_front = want.bwd[b].r_front;
                want.bwd[b] = blank_rows[j].bwd[b];
                if (j < end) want.bwd[b].r_front = r_front;
            }
            if (!(j > start && j < end && d[j] > 1e-12)) want.prop = blank_rows[j].prop;
            EXPECT_EQ(std::memcmp(&back[j], &want, sizeof want), 0) << "row " << j;
        }
        for (auto* rs : {&rows, &back}) {
            for (std::size_t j : hosts)
                if (!(d[j] > 1e-12))
                    for (std::size_t i = 0; i < kLaneBatch; ++i)
                        set_lane((*rs)[j].prop, i, needle_phase_exp(lane_of((*rs)[j].kz, i), d[j]));
            // A vanishing round trip in one lane of one row (s and p).
            for (int b = 0; b < 2; ++b) {
                set_lane((*rs)[kOddRow].fwd[b].r_back, kGeneralLane, cplx(1.0, 0.0));
                set_lane((*rs)[kOddRow].bwd[b].r_front, kGeneralLane, cplx(1.0, 0.0));
            }
            set_lane((*rs)[kOddRow].prop, kGeneralLane, cplx(1.0, 0.0));
        }

        std::array<std::array<NeedleSlab, kLaneBatch>, 2> slab;
        LaneCplx eta_n[2], k_n[2];
        for (int b = 0; b < 2; ++b)
            for (std::size_t i = 0; i < kLaneBatch; ++i) {
                slab[b][i] = needle_slab(batch.nsin_re[i], batch.nsin_im[i], 1.9, 0.01, b, batch.lam[i]);
                // This lane's needle all but cancels row 7's admittance.
                if (i == kCarefulLane) slab[b][i].eta_needle = -lane_of(rows[7].eta[b], i) + cplx(1e-150, 0.0);
                set_lane(eta_n[b], i, slab[b][i].eta_needle);
                set_lane(k_n[b], i, slab[b][i].k_needle);
            }

        for (unsigned entries : {1u, 5u, 10u, 15u}) {
            SCOPED_TRACE(entries);
            const cplx sentinel(7.0, -7.0);
            NeedleCoupling blank;
            blank.u = blank.v = blank.e_host = blank.e_host2 = sentinel;
            blank.a.fill(sentinel);
            blank.b.fill(sentinel);
            blank.c.fill(sentinel);
            blank.general = true;
            std::array<std::array<std::vector<NeedleCoupling>, kLaneBatch>, 2> got;
            NeedleCoupling* out[2][kLaneBatch] = {};
            for (int b = 0; b < 2; ++b)
                for (std::size_t i = 0; i < kPoints; ++i) {
                    got[b][i].assign(kRows, blank);
                    out[b][i] = got[b][i].data();
                }
            EXPECT_TRUE(needle_coupling_lanes(rows.data(), hosts, eta_n, k_n, entries, out));
            if (entries == 1u) {
                // r_front alone reads no backward transmission.
                std::array<std::array<std::vector<NeedleCoupling>, kLaneBatch>, 2> from_back;
                NeedleCoupling* out_back[2][kLaneBatch] = {};
                for (int b = 0; b < 2; ++b)
                    for (std::size_t i = 0; i < kPoints; ++i) {
                        from_back[b][i].assign(kRows, blank);
                        out_back[b][i] = from_back[b][i].data();
                    }
                EXPECT_TRUE(needle_coupling_lanes(back.data(), hosts, eta_n, k_n, entries, out_back));
                for (int b = 0; b < 2; ++b)
                    for (std::size_t i = 0; i < kPoints; ++i)
                        EXPECT_EQ(std::memcmp(static_cast<const void*>(from_back[b][i].data()),
                                              static_cast<const void*>(got[b][i].data()), kRows * sizeof(NeedleCoupling)),
                                  0);
            }

            for (int b = 0; b < 2; ++b)
                for (std::size_t i = 0; i < kPoints; ++i) {
                    // The one-point coupling of this lane, from the same rows.
                    NeedleBlockCache c;
                    c.start_idx = start;
                    c.end_idx = end;
                    c.pol = b;
                    c.thickness = d;
                    c.n.assign(n.begin() + i * kRows, n.begin() + (i + 1) * kRows);
                    c.cos_theta.assign(kRows, cplx(1.0, 0.0));
                    c.kz.resize(kRows);
                    c.eta.resize(kRows);
                    c.prop.resize(kRows);
                    c.fwd.resize(kRows);
                    c.bwd.resize(kRows);
                    for (std::size_t j = 0; j < kRows; ++j) {
                        c.kz[j] = lane_of(rows[j].kz, i);
                        c.eta[j] = lane_of(rows[j].eta[b], i);
                        c.prop[j] = lane_of(rows[j].prop, i);
                        c.fwd[j] = lane_of(rows[j].fwd[b], i);
                        c.bwd[j] = lane_of(rows[j].bwd[b], i);
                    }
                    for (std::size_t j : hosts) {
                        SCOPED_TRACE(testing::Message() << "pol " << b << " lane " << i << " row " << j);
                        NeedleCoupling want;
                        needle_coupling_into(want, c, slab[b][i], j, b, entries);
                        const NeedleCoupling& k = got[b][i][j];
                        ASSERT_EQ(k.general, want.general);
                        EXPECT_EQ(k.general, i == kGeneralLane && j == kOddRow);
                        EXPECT_TRUE(same_bits(k.e_host2, want.e_host2));
                        for (std::size_t e = 0; e < 4; ++e) {
                            const bool on = (entries >> e) & 1u;
                            for (auto [x, y] : {std::pair{k.a[e], want.a[e]}, std::pair{k.b[e], want.b[e]},
                                                std::pair{k.c[e], want.c[e]}})
                                EXPECT_TRUE(on ? same_value_bits(x, y) : x == sentinel) << "entry " << e << ": " << x << " vs " << y;
                        }
                        // The slab rates go along only where the general evaluation needs them.
                        for (auto [x, y] : {std::pair{k.u, want.u}, std::pair{k.v, want.v}, std::pair{k.e_host, want.e_host}})
                            EXPECT_TRUE(k.general ? same_bits(x, y) : x == sentinel) << x << " vs " << y;
                    }
                }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(NeedleCoupling, ReciprocalsInLanesGiveTheOnePointBits) {
    // Moduli inside and outside the range where |a|^2 is safe, a zero, and a
    // count that leaves a tail beyond the whole batches.
    const std::vector<cplx> in = {{1.46, 0.0},    {2.3, 0.002},   {0.2, 3.5},    {1e-160, 2e-160}, {3e155, -1e155},
                                  {0.0, 0.0},     {-1.0, 1e-300}, {7.0, -2.0},   {1e-146, 0.0},    {0.5, 0.5},
                                  {1e146, 1e146}, {-3.0, 4.0},    {1e200, 0.0}};
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        std::vector<cplx> out(in.size());
        crecip_many(in, out.data());
        for (std::size_t i = 0; i < in.size(); ++i) {
            const cplx want = crecip(in[i]);
            EXPECT_TRUE(same_bits(out[i], want) || (std::isnan(want.real()) && std::isnan(out[i].real())))
                << i << ": " << out[i] << " vs " << want;
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
