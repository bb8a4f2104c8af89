// Engine pieces of the solver that Python cannot reach on their own: the
// reciprocal table across its parallel threshold, the index cache, the writer
// and the passes on hand-made inputs, and the kernel's polarisation forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/core_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"

using namespace corlith;

namespace {

using test::kNaN;
using test::same_bits;

Solver grid_solver(std::size_t n_layers, std::size_t n_wavs) {
    std::vector<double> wl(n_wavs), ang{10.0};
    std::vector<cplx> idx(n_layers * n_wavs);
    for (std::size_t w = 0; w < n_wavs; ++w) wl[w] = 400.0 + static_cast<double>(w);
    for (std::size_t i = 0; i < idx.size(); ++i)
        idx[i] = cplx(1.1 + 1e-3 * static_cast<double>(i % 997), 1e-4 * static_cast<double>(i % 13));
    auto r = build_solver(wl, ang, false, idx, n_layers, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, 0);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

}  // namespace

TEST(SolverRecord, ReciprocalTableMatchesSequentialFormulaAcrossThreshold) {
    // 4095 entries stay on the calling thread, 4096 and more go to the pool.
    for (auto [layers, wavs] : {std::pair<std::size_t, std::size_t>{3, 1365}, {2, 2048}, {2, 4500}}) {
        Solver s = grid_solver(layers, wavs);
        for (std::size_t i = 0; i < s.n_stack.size(); ++i) {
            const double a = s.n_stack[i].real(), b = s.n_stack[i].imag();
            const double h = std::hypot(a, b);
            ASSERT_TRUE(same_bits(s.n_recip_stack[i], cplx(a / h / h, -b / h / h))) << i;
        }
    }
}

TEST(SolverRecord, IndexCountMismatchIsRefusedWithTheMultiplicationSign) {
    // Both constructors size the index table before validation, so only a direct
    // call shows this text; an overflowing product is a mismatch, not a wrap.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {3, "indices length 5 must equal n_layers (3) \u00d7 n_wavs (2)"},
        {std::uint64_t{1} << 63, "indices length 5 must equal n_layers (9223372036854775808) \u00d7 n_wavs (2)"},
    };
    for (const auto& [layers, text] : cases) {
        const Status st = validate_solver_inputs(2, 1, layers, 5, layers, layers, layers, layers, 0);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), text);
    }
}

TEST(SolverRecord, IndexCacheIsBuiltOnceAndInterleaved) {
    std::vector<double> wl{500.0}, ang{0.0};
    std::vector<cplx> idx{cplx(1.0, 0.0), cplx(1.5, 0.1)};
    Solver s = build_solver(wl, ang, false, idx, 2, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, 0)
                   .value();
    const RealBuf* seen[8];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &s.n_stack_cache(); });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(std::vector<double>(seen[0]->begin(), seen[0]->end()),
              (std::vector<double>{1.0, 0.0, 1.5, 0.1}));
}

TEST(SolverKernel, TwoPolarisationFormEqualsSingleFormsBitForBit) {
    // Absorbing, rough, evanescent in the last film: exercises every branch.
    const std::vector<cplx> n{cplx(1.5, 0), cplx(2.2, 0.05), cplx(1.0, 0), cplx(1.46, 0.001), cplx(3.9, 0.02)};
    std::vector<cplx> nr;
    for (auto z : n) nr.push_back(crecip(z));
    const std::vector<double> d{0, 120, 300, 80, 0};
    const std::vector<double> rv{0, 2.0, 1.5, 3.0, 0.7};
    const std::vector<std::int32_t> rt{0, 1, 4, 5, 3};
    BlockTables t{n, nr, d, rv, rt};
    const cplx nsin = n[0] * std::sin(0.9);
    const BlockSMatrixSP sp = solve_coherent_block_sp(0, 4, t, 633.0, nsin);
    const BlockSMatrix s = solve_coherent_block_s(0, 4, t, 633.0, nsin);
    const BlockSMatrix p = solve_coherent_block_p(0, 4, t, 633.0, nsin);
    for (auto [x, y] : {std::pair{sp.s, s}, std::pair{sp.p, p}}) {
        EXPECT_TRUE(same_bits(x.r_front, y.r_front));
        EXPECT_TRUE(same_bits(x.t_fwd, y.t_fwd));
        EXPECT_TRUE(same_bits(x.t_back, y.t_back));
        EXPECT_TRUE(same_bits(x.r_back, y.r_back));
        EXPECT_TRUE(same_bits(x.T_fwd, y.T_fwd));
    }
    // A table shorter than the block is a broken invariant, not a read past it.
    BlockTables short_t{std::span<const cplx>(n).first(3), nr, d, rv, rt};
    EXPECT_THROW(solve_coherent_block_s(0, 4, short_t, 633.0, nsin), Fault);
}

TEST(SolverPointEngine, NoPolarisationRequestedGivesNaN) {
    Solver s = grid_solver(3, 2);
    const PointResponse r = solve_point(s, 1, SolveFlags{});
    EXPECT_TRUE(std::isnan(r.Rs) && std::isnan(r.Tp) && std::isnan(r.rs.real()));
}

TEST(SolverObservables, WorkedValuesAndNaNPolarisation) {
    PointResponse r{};
    r.Rs = 0.3;
    r.Rp = 0.2;
    r.Ts = 0.6;
    r.Tp = 0.7;
    std::vector<std::vector<double>> store(64, std::vector<double>(2, 0.0));
    OutputBuffers out;
    out.n_points = 2;
    for (unsigned k : {REQ_DOP_R, REQ_DOP_T, REQ_DIATT_R, REQ_DELTA_R, REQ_PSI_R, REQ_PSI_T})
        out.real[k] = store[k].data();
    write_point_observables(r, 0, out);
    EXPECT_NEAR(store[REQ_DOP_R][0], 0.2, 1e-15);
    EXPECT_NEAR(store[REQ_DOP_T][0], 0.1 / 1.3, 1e-15);
    EXPECT_NEAR(store[REQ_DIATT_R][0], -0.2, 1e-15);
    EXPECT_EQ(store[REQ_DELTA_R][0], 0.0);
    EXPECT_NEAR(store[REQ_PSI_R][0], std::atan(std::sqrt(0.2 / 0.3)), 1e-15);
    EXPECT_NEAR(store[REQ_PSI_T][0], std::atan(std::sqrt(0.7 / 0.6)), 1e-15);

    // A failed channel must not read as fully polarised light.
    r.Rs = kNaN;
    write_point_observables(r, 1, out);
    EXPECT_TRUE(std::isnan(store[REQ_DOP_R][1]));
    EXPECT_THROW(write_point_observables(r, 2, out), Fault);
}

TEST(SolverPasses, GradientAndUnwrap) {
    const RealBuf g = gradient_nonuniform(std::vector<double>{1, 4, 9}, std::vector<double>{1, 2, 3});
    EXPECT_EQ(std::vector<double>(g.begin(), g.end()), (std::vector<double>{3, 4, 5}));

    // Phase stepping by +3 rad (wrapped) unwraps to a straight line; on a
    // descending, uneven abscissa a linear phase still gives a constant GD.
    const std::vector<double> omega{5.0, 4.2, 3.9, 3.1, 2.3};
    std::vector<double> phi;
    for (double w : omega) phi.push_back(std::remainder(3.0 * w, kTwoPi));
    const DispersionArrays d = dispersion_pass(phi, omega, 1, omega.size());
    for (std::size_t i = 0; i < omega.size(); ++i) {
        EXPECT_NEAR(d.gd[i], 3.0, 1e-12);
        EXPECT_NEAR(d.gdd[i], 0.0, 1e-10);
    }
}

TEST(SolverPasses, DifferentialPhaseFoldsHalfTurns) {
    // With no film the differential phase is the phase itself; exactly +pi
    // folds to -pi and -pi to +pi (halves round away from zero).
    const std::vector<cplx> t{std::polar(1.0, 1.0), cplx(-1.0, 0.0), cplx(-1.0, -0.0)};
    const RealBuf v = differential_phase_pass(t, std::vector<double>{500, 600, 700},
                                              std::vector<double>{0.0}, 0.0,
                                              std::vector<double>{1, 1, 1}, 3);
    EXPECT_NEAR(v[0], 1.0, 1e-15);
    EXPECT_EQ(v[1], -kPi);
    EXPECT_EQ(v[2], kPi);
}
