// The depth scan's inputs formed in lanes straight from the couplings against
// the same inputs built point by point from each lane's coupling records (which
// the coupling test holds to the one-point coupling): every form, host row and
// guarded lane must carry the same bits. The batch is partial; a row repeats
// another's material, a film is thinner than the sweeps propagate, one lane's
// round trip vanishes in one row (general), and the weights leave some entries
// out in some lanes and vanish altogether in one. Every instruction set this
// machine can run is checked.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <hwy/targets.h>

#include "lane_fixtures.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/needle_lanes.hpp"
#include "smatrix/needle_operator.hpp"

using namespace corlith;
using test::same_bits;
using test::set_lane;

TEST(NeedleForms, LanesGiveTheFormsOfEachPointsRecords) {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr std::size_t kRows = 9, kPoints = 5;
    std::vector<cplx> n(kPoints * kRows), n_recip(kPoints * kRows);
    std::vector<double> d(kRows, 0.0), rv(kRows, 0.0), lam(kPoints);
    std::vector<std::int32_t> rt(kRows, 0);
    for (std::size_t w = 0; w < kPoints; ++w) lam[w] = 400.0 + 500.0 * u(rng);
    for (std::size_t l = 0; l < kRows; ++l) {
        const double re = l == 3 ? 0.25 : 1.3 + 1.2 * u(rng), im = l == 0 ? 0.0 : l == 3 ? 3.1 : 0.03 * u(rng);
        for (std::size_t w = 0; w < kPoints; ++w) {
            n[w * kRows + l] = l == 6 ? n[w * kRows + 2] : cplx(re + 0.01 * w, im);
            n_recip[w * kRows + l] = 1.0 / n[w * kRows + l];
        }
        if (l > 0 && l + 1 < kRows) d[l] = l == 5 ? 1e-13 : 20.0 + 150.0 * u(rng);
        rv[l] = l == 4 ? 1.0 : 0.0;
        rt[l] = l == 4 ? 2 : 0;
    }
    const std::size_t start = 0, end = kRows - 1;
    const std::vector<std::size_t> hosts = {1, 2, 3, 5, 6, 7};
    constexpr std::size_t kGeneralLane = 1, kGeneralSlot = 4, kSilentLane = 3;

    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        LaneBatch batch = test::gathered_batch(lam, n, kRows, kPoints, 0.12);
        LaneTables t;
        t.n = n.data();
        t.n_recip = n_recip.data();
        t.d = d.data();
        t.rough_vals = rv.data();
        t.rough_types = rt.data();
        t.rows = kRows;
        std::vector<LaneRow> rows(kRows);
        block_partial_stacks_rows(start, end, t, batch, rows.data());
        for (std::size_t j : hosts)
            if (!(d[j] > 1e-12))
                for (std::size_t i = 0; i < kLaneBatch; ++i)
                    set_lane(rows[j].prop, i, needle_phase_exp(lane_of(rows[j].kz, i), d[j]));
        const std::size_t odd_row = hosts[kGeneralSlot];
        for (int b = 0; b < 2; ++b) {
            set_lane(rows[odd_row].fwd[b].r_back, kGeneralLane, cplx(1.0, 0.0));
            set_lane(rows[odd_row].bwd[b].r_front, kGeneralLane, cplx(1.0, 0.0));
        }
        set_lane(rows[odd_row].prop, kGeneralLane, cplx(1.0, 0.0));
        LaneCplx eta_n[2], k_n[2];
        for (int b = 0; b < 2; ++b)
            for (std::size_t i = 0; i < kLaneBatch; ++i) {
                const NeedleSlab s = needle_slab(batch.nsin_re[i], batch.nsin_im[i], 1.9, 0.01, b, batch.lam[i]);
                set_lane(eta_n[b], i, s.eta_needle);
                set_lane(k_n[b], i, s.k_needle);
            }

        for (unsigned entries : {1u, 5u, 10u, 15u}) {
            SCOPED_TRACE(entries);
            // Three outputs (two of s, one of p); each lane weighs a random
            // subset of the entries, lane kSilentLane none of the first output.
            std::vector<NeedleFormWeights> outs(3);
            for (std::size_t q = 0; q < outs.size(); ++q) {
                outs[q].pol = q == 1 ? 1 : 0;
                for (std::size_t e = 0; e < 4; ++e)
                    for (std::size_t i = 0; i < kLaneBatch; ++i) {
                        const bool on = ((entries >> e) & 1u) && u(rng) < 0.7 && !(q == 0 && i == kSilentLane);
                        set_lane(outs[q].w[e], i, on ? cplx(u(rng) - 0.5, u(rng) - 0.5) : cplx(0.0, 0.0));
                    }
            }
            std::vector<NeedleHostLanes> host_out(hosts.size());
            std::vector<NeedleFormLanes> forms(hosts.size() * outs.size());
            std::vector<NeedleGeneralLanes> general;
            EXPECT_TRUE(needle_coupling_forms(rows.data(), hosts, eta_n, k_n, entries, outs, d.data(), host_out.data(),
                                              forms.data(), general));

            // Each lane's records, and its forms built from them as one point does.
            std::array<std::array<std::vector<NeedleCoupling>, kLaneBatch>, 2> rec;
            NeedleCoupling* out[2][kLaneBatch] = {};
            for (int b = 0; b < 2; ++b)
                for (std::size_t i = 0; i < kLaneBatch; ++i) {
                    rec[b][i].assign(kRows, NeedleCoupling{});
                    out[b][i] = rec[b][i].data();
                }
            needle_coupling_lanes(rows.data(), hosts, eta_n, k_n, entries, out);
            for (std::size_t h = 0; h < hosts.size(); ++h) {
                const std::size_t j = hosts[h];
                for (std::size_t i = 0; i < kLaneBatch; ++i) {
                    SCOPED_TRACE(testing::Message() << "row " << j << " lane " << i);
                    const NeedleHostLanes& hl = host_out[h];
                    EXPECT_TRUE(same_bits(hl.kz_re[i], rows[j].kz.re[i]) && same_bits(hl.kz_im[i], rows[j].kz.im[i]));
                    EXPECT_EQ(hl.d[i], d[j]);
                    const cplx e2 = rec[0][i][j].e_host2;
                    EXPECT_TRUE(same_bits(hl.e2_re[i], e2.real()) && same_bits(hl.e2_im[i], e2.imag()));
                    for (std::size_t q = 0; q < outs.size(); ++q) {
                        const NeedleCoupling& k = rec[outs[q].pol][i][j];
                        cplx fa{0.0, 0.0}, fb{0.0, 0.0};
                        double fc = 0.0;
                        if (!k.general)
                            for (std::size_t e = 0; e < 4; ++e) {
                                const cplx w = lane_of(outs[q].w[e], i);
                                if (w == cplx(0.0, 0.0)) continue;
                                fa += cmul(w, k.a[e]);
                                fb += cmul(w, k.b[e]);
                                fc += cmul(w, k.c[e]).real();
                            }
                        const NeedleFormLanes& f = forms[h * outs.size() + q];
                        EXPECT_TRUE(same_bits(f.a_re[i], fa.real()) && same_bits(f.a_im[i], fa.imag()) &&
                                    same_bits(f.b_re[i], fb.real()) && same_bits(f.b_im[i], fb.imag()) &&
                                    same_bits(f.c[i], fc))
                            << "output " << q;
                    }
                }
            }
            // The one general row, once per branch, with its lane and slab rates.
            ASSERT_EQ(general.size(), 2u);
            for (int b = 0; b < 2; ++b) {
                const NeedleGeneralLanes& g = general[b];
                EXPECT_EQ(g.pol, b);
                EXPECT_EQ(g.slot, kGeneralSlot);
                EXPECT_EQ(g.row, odd_row);
                for (std::size_t i = 0; i < kLaneBatch; ++i) EXPECT_EQ(g.lanes[i], i == kGeneralLane) << i;
                const NeedleCoupling& k = rec[b][kGeneralLane][odd_row];
                EXPECT_EQ(lane_of(g.u, kGeneralLane), k.u);
                EXPECT_EQ(lane_of(g.v, kGeneralLane), k.v);
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
