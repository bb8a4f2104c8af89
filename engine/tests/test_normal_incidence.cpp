// At normal incidence the lane kernels sweep s alone and hand its values to p.
// That is sound only if the p arithmetic, run in full, gives those very bits:
// each check below runs a batch whose lanes are all at normal incidence (the
// shortcut) beside the same batch with its last lane turned oblique (every
// lane swept for both polarisations), and asks the first lanes of the two for
// the same bits, s and p alike. The stack has an absorbing and a metal film,
// a rough interface, a film thinner than the sweeps propagate and an index
// whose imaginary part is a negative zero; every instruction set this machine
// can run is checked.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lane_fixtures.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/deposit_lanes.hpp"

using namespace corlith;

namespace {

constexpr std::size_t kRows = 10, kLast = kRows - 1, kCompared = kLaneBatch - 1;

struct NormalStack {
    std::vector<cplx> n, n_recip;
    std::vector<double> d, rv, lam;
    std::vector<std::int32_t> rt;
    LaneTables tables() const { return {n.data(), n_recip.data(), 1, d.data(), rv.data(), rt.data(), kRows}; }
};

// Point-major rows for kLaneBatch wavelengths.
NormalStack make_stack() {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    NormalStack s;
    s.n.resize(kLaneBatch * kRows);
    s.n_recip.resize(kLaneBatch * kRows);
    s.d.assign(kRows, 0.0);
    s.rv.assign(kRows, 0.0);
    s.rt.assign(kRows, 0);
    s.lam.resize(kLaneBatch);
    for (std::size_t w = 0; w < kLaneBatch; ++w) s.lam[w] = 400.0 + 500.0 * u(rng);
    for (std::size_t l = 0; l < kRows; ++l) {
        const double re = l == 4 ? 0.3 : 1.3 + 1.2 * u(rng);
        const double im = l == 0 ? 0.0 : l == 4 ? 3.2 : l == 7 ? -0.0 : 0.02 * u(rng);
        for (std::size_t w = 0; w < kLaneBatch; ++w) {
            s.n[w * kRows + l] = cplx(re + 0.01 * w, im);
            s.n_recip[w * kRows + l] = 1.0 / s.n[w * kRows + l];
        }
        if (l > 0 && l < kLast) s.d[l] = l == 6 ? 1e-13 : 20.0 + 150.0 * u(rng);
    }
    s.rv[2] = 1.5;
    s.rt[2] = 3;
    return s;
}

// Every lane at normal incidence, or the last one at about 30 degrees.
LaneBatch batch_of(const NormalStack& s, bool last_oblique) {
    LaneBatch b = test::gathered_batch(s.lam, s.n, kRows, kLaneBatch, 0.0);
    if (last_oblique) b.nsin_re[kLaneBatch - 1] = 0.5 * s.n[(kLaneBatch - 1) * kRows].real();
    return b;
}

// Whether two arrays of whole lane groups agree in their first kCompared
// lanes of every group.
bool first_lanes_equal(const void* a, const void* b, std::size_t bytes) {
    const double* x = static_cast<const double*>(a);
    const double* y = static_cast<const double*>(b);
    for (std::size_t q = 0; q < bytes / sizeof(double); q += kLaneBatch)
        if (std::memcmp(x + q, y + q, kCompared * sizeof(double)) != 0) return false;
    return true;
}

}  // namespace

TEST(NormalIncidence, PartialStacksAndDepositsGiveTheSweptBits) {
    const NormalStack s = make_stack();
    const LaneTables t = s.tables();
    const std::vector<std::size_t> films = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::size_t n_par = films.size();
    test::for_each_target([&] {
        for (bool back_only : {false, true}) {
            SCOPED_TRACE(back_only);
            std::vector<LaneRow> rows[2];  // [last lane oblique]
            std::vector<double> dep[2][2][2];  // [oblique][R, T][pol], point-major
            for (int oblique = 0; oblique < 2; ++oblique) {
                const LaneBatch b = batch_of(s, oblique);
                ASSERT_EQ(at_normal_incidence(b), !oblique);
                rows[oblique].resize(kRows);
                std::memset(static_cast<void*>(rows[oblique].data()), 0x7f, kRows * sizeof(LaneRow));
                block_partial_stacks_rows(0, kLast, t, b, rows[oblique].data(), back_only);
                DepositOutputs out;
                out.stride = n_par;
                out.count = kLaneBatch;
                out.p_as_s = !oblique;
                for (int q = 0; q < 2; ++q)
                    for (int pol = 0; pol < 2; ++pol) dep[oblique][q][pol].assign(kLaneBatch * n_par, -777.0);
                for (int pol = 0; pol < 2; ++pol) {
                    out.d_r[pol] = dep[oblique][0][pol].data();
                    out.d_t[pol] = dep[oblique][1][pol].data();
                }
                thickness_deposits_lanes(rows[oblique].data(), kLast, s.d.data(), films, out);
            }
            for (std::size_t j = 0; j < kRows; ++j) {
                // One difference, in the sign of a zero: where Im n is -0, the
                // swept p admittance n / cos keeps it, n cos gives +0. Equal
                // values, and no amplitude or derivative sees it.
                LaneCplx& eta_p = rows[0][j].eta[1];
                const LaneCplx& swept = rows[1][j].eta[1];
                for (std::size_t i = 0; i < kCompared; ++i) {
                    EXPECT_EQ(eta_p.im[i], swept.im[i]) << "row " << j;
                    if (eta_p.im[i] == 0.0) eta_p.im[i] = swept.im[i];
                }
                EXPECT_TRUE(first_lanes_equal(&rows[0][j], &rows[1][j], sizeof(LaneRow))) << "row " << j;
            }
            for (int q = 0; q < 2; ++q)
                for (int pol = 0; pol < 2; ++pol)
                    EXPECT_EQ(std::memcmp(dep[0][q][pol].data(), dep[1][q][pol].data(), kCompared * n_par * sizeof(double)),
                              0)
                        << (q ? "T" : "R") << " pol " << pol;
        }
    });
}

TEST(NormalIncidence, FrontAndBlockGiveTheSweptBits) {
    const NormalStack s = make_stack();
    const LaneTables t = s.tables();
    test::for_each_target([&] {
        LaneFront front[2];
        std::vector<double> dst[2][4];  // R s, R p, T s, T p
        LaneBlocks blocks[2];
        for (int oblique = 0; oblique < 2; ++oblique) {
            const LaneBatch b = batch_of(s, oblique);
            FrontOutputs to;
            for (int q = 0; q < 4; ++q) dst[oblique][q].assign(kLaneBatch, -777.0);
            to.R[0] = dst[oblique][0].data();
            to.R[1] = dst[oblique][1].data();
            to.T[0] = dst[oblique][2].data();
            to.T[1] = dst[oblique][3].data();
            solve_front_lanes(0, kLast, t, b, true, true, front[oblique], &to);
            solve_coherent_block_lanes(0, kLast, t, b, true, true, blocks[oblique]);
        }
        EXPECT_TRUE(front[0].finite);
        EXPECT_TRUE(first_lanes_equal(front[0].R, front[1].R, sizeof front[0].R));
        EXPECT_TRUE(first_lanes_equal(front[0].T, front[1].T, sizeof front[0].T));
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(std::memcmp(dst[0][q].data(), dst[1][q].data(), kCompared * sizeof(double)), 0) << q;
        EXPECT_EQ(std::memcmp(blocks[0].s, blocks[1].s, kCompared * sizeof(BlockSMatrix)), 0);
        EXPECT_EQ(std::memcmp(blocks[0].p, blocks[1].p, kCompared * sizeof(BlockSMatrix)), 0);
        // A run that mixes the two kinds (as the Solver's runs alternate
        // angles): each batch gets the bits it gets alone, in the slots of its
        // own place in the run.
        const LaneBatch mixed[3] = {batch_of(s, false), batch_of(s, true), batch_of(s, false)};
        LaneFront run_out[3];
        std::vector<double> run_dst(3 * 4 * kLaneBatch, -777.0);
        FrontOutputs run_to[3];
        for (int j = 0; j < 3; ++j)
            for (int q = 0; q < 2; ++q) {
                run_to[j].R[q] = &run_dst[(4 * j + q) * kLaneBatch];
                run_to[j].T[q] = &run_dst[(4 * j + 2 + q) * kLaneBatch];
            }
        solve_front_lanes(0, kLast, t, std::span<const LaneBatch>(mixed, 3), true, true, run_out, run_to);
        for (int j = 0; j < 3; ++j) {
            const int alone = j == 1 ? 1 : 0;
            EXPECT_EQ(std::memcmp(run_out[j].R, front[alone].R, sizeof run_out[j].R), 0) << j;
            EXPECT_EQ(std::memcmp(run_out[j].T, front[alone].T, sizeof run_out[j].T), 0) << j;
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(std::memcmp(&run_dst[(4 * j + q) * kLaneBatch], dst[alone][q].data(),
                                      kLaneBatch * sizeof(double)),
                          0)
                    << j << " " << q;
        }
        // The shortcut is not taken for one polarisation alone: p asked alone
        // still gets its own sweep, with the same bits.
        LaneFront p_only;
        solve_front_lanes(0, kLast, t, batch_of(s, false), false, true, p_only);
        EXPECT_EQ(std::memcmp(p_only.R[1], front[0].R[1], sizeof p_only.R[1]), 0);
        EXPECT_EQ(std::memcmp(p_only.T[1], front[0].T[1], sizeof p_only.T[1]), 0);
    });
}
