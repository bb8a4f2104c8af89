// The lockstep point engine against the one-point engine it replaces in the
// solve: same responses to rounding on absorbing, rough, partly incoherent
// stacks; the same bits where no propagation phase is involved; and a point's
// bits independent of the batch it rides in. Every instruction set this
// machine can run is checked, not only the one dispatch picks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <hwy/targets.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define CORLITH_TEST_XINUSE 1
#endif

#include "lane_fixtures.hpp"
#include "smatrix/coherent_lanes.hpp"
#include "smatrix/deposit_lanes.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "smatrix/solver_needle.hpp"

using namespace corlith;
using test::for_each_target;

namespace {

using test::same_bits;

struct LaneCase {
    std::size_t layers, wavs, angles;
    bool dispersive;
    std::uint32_t mode;
    bool thin;  // every film below the propagation threshold
    bool smooth = false;  // no interface roughness
};

Solver random_solver(const LaneCase& c, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::size_t L = c.layers, W = c.wavs;
    std::vector<double> wl(W), ang(c.angles);
    for (std::size_t w = 0; w < W; ++w) wl[w] = 380.0 + 900.0 * u(rng);
    for (std::size_t a = 0; a < c.angles; ++a) ang[a] = a == 0 ? 0.0 : 89.0 * u(rng);
    std::vector<cplx> idx(c.dispersive ? L * W : L);
    for (std::size_t l = 0; l < L; ++l) {
        // Dielectrics, weak and strong absorbers, and a metal-like row.
        const double re = l % 7 == 3 ? 0.2 + 0.3 * u(rng) : 1.2 + 1.6 * u(rng);
        const double im = l == 0 ? 0.0 : l % 7 == 3 ? 3.0 + 2.0 * u(rng) : 0.05 * u(rng) * u(rng);
        for (std::size_t w = 0; w < (c.dispersive ? W : 1); ++w) {
            const double drift = c.dispersive ? 0.05 * std::sin(0.01 * wl[w] + l) : 0.0;
            idx[c.dispersive ? l * W + w : l] = cplx(re + drift, l == 0 ? 0.0 : im * (1.0 + drift));
        }
    }
    std::vector<double> d(L, 0.0), rv(L, 0.0);
    std::vector<std::int32_t> flags(L, 0), rt(L, 0);
    for (std::size_t l = 1; l + 1 < L; ++l) {
        d[l] = c.thin ? 1e-13 : 5.0 + 400.0 * u(rng);
        if (l % 5 == 2) {
            flags[l] = 1;
            if (!c.thin) d[l] = 2000.0 + 5000.0 * u(rng);
        }
    }
    for (std::size_t l = 1; l < L && !c.smooth; ++l) {
        rt[l] = static_cast<std::int32_t>(l % 6);
        rv[l] = l % 4 == 0 ? 0.0 : 3.0 * u(rng);
    }
    auto r = build_solver(wl, ang, false, idx, L, d, flags, rt, rv, c.mode);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

std::vector<cplx> fields(const PointResponse& r) {
    return {r.rs, r.rp, r.ts, r.tp, r.rbs, r.rbp, r.tbs, r.tbp, r.cross_R, r.cross_T,
            r.Rs, r.Rp, r.Ts, r.Tp};
}

const std::uint64_t kMasks[] = {0xF, bit(REQ_RS) | bit(REQ_TS), bit(REQ_RP),
                                (std::uint64_t{1} << REQ_BIT_COUNT) - 1};


}  // namespace

// Each field of `got` against `want`: the same bits when `exact`, else within
// 1e-13 of the field's modulus (NaN where `want` is NaN).
::testing::AssertionResult agrees(const PointResponse& got, const PointResponse& want, bool exact) {
    const auto g = fields(got), w = fields(want);
    for (std::size_t k = 0; k < g.size(); ++k) {
        const double m = std::abs(w[k]);
        for (auto [x, y] : {std::pair{g[k].real(), w[k].real()}, std::pair{g[k].imag(), w[k].imag()}}) {
            bool ok;
            if (std::isnan(y))
                ok = std::isnan(x);
            else if (exact)
                ok = same_bits(x, y);
            else
                ok = std::fabs(x - y) <= 1e-13 * (std::isnan(m) ? std::fabs(y) : m);
            if (!ok) return ::testing::AssertionFailure() << "field " << k << ": " << x << " vs " << y;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(SolverLanes, AgreeWithTheOnePointEngine) {
    // Per-layer and dispersive indices, all three coherence modes, batches cut
    // short, one point alone; `thin` stacks have no film thick enough to
    // propagate through, so the lanes must give the scalar arithmetic's bits.
    const LaneCase cases[] = {
        {12, 21, 3, false, 0, false}, {30, 13, 2, true, 1, false}, {9, 17, 4, true, 2, false},
        {60, 8, 2, false, 1, false},  {2, 5, 3, true, 0, false},   {25, 11, 2, true, 0, true},
        {7, 1, 1, false, 2, false},
    };
    for_each_target([&] {
        unsigned seed = 1;
        for (const LaneCase& c : cases) {
            const Solver sv = random_solver(c, seed++);
            const std::size_t n_points = c.wavs * c.angles;
            for (std::uint64_t mask : kMasks) {
                const SolveFlags fl = solve_flags(mask);
                std::vector<PointResponse> lanes(n_points);
                for (std::size_t p0 = 0; p0 < n_points; p0 += kLaneBatch)
                    solve_points(sv, p0, std::min(kLaneBatch, n_points - p0), fl, &lanes[p0]);
                for (std::size_t p = 0; p < n_points; ++p)
                    ASSERT_TRUE(agrees(lanes[p], solve_point(sv, p, fl), c.thin))
                        << "case " << seed - 1 << " mask " << mask << " point " << p;
            }
        }
    });
}

TEST(SolverLanes, PointBitsDoNotDependOnTheBatch) {
    const Solver sv = random_solver({20, 19, 2, true, 1, false}, 7);
    const SolveFlags fl = solve_flags((std::uint64_t{1} << REQ_BIT_COUNT) - 1);
    const std::size_t n_points = 38;
    for_each_target([&] {
        std::vector<PointResponse> ref(n_points);
        for (std::size_t p0 = 0; p0 < n_points; p0 += kLaneBatch)
            solve_points(sv, p0, std::min(kLaneBatch, n_points - p0), fl, &ref[p0]);
        // Every start and every batch length, across the angle boundary and alone.
        for (std::size_t p0 = 0; p0 < n_points; ++p0) {
            for (std::size_t count = 1; count <= kLaneBatch && p0 + count <= n_points; ++count) {
                PointResponse out[kLaneBatch];
                solve_points(sv, p0, count, fl, out);
                for (std::size_t i = 0; i < count; ++i) {
                    const auto a = fields(out[i]), b = fields(ref[p0 + i]);
                    for (std::size_t k = 0; k < a.size(); ++k)
                        ASSERT_TRUE(same_bits(a[k].real(), b[k].real()) && same_bits(a[k].imag(), b[k].imag()))
                            << "start " << p0 << " count " << count << " lane " << i << " field " << k;
                }
            }
        }
    });
}

TEST(SolverLanes, FrontFoldAgreesOnSmoothCoherentStacks) {
    // Without roughness every row of a fully coherent stack takes the one-division
    // fold of the front-only path. Thick metal rows at grazing incidence drive the
    // transmittance far below the normal range: there the one-point engine's own
    // rounding is coarse, so subnormal results are held to 1e-13 of the smallest
    // normal number instead of their own size.
    const LaneCase cases[] = {{41, 19, 4, true, 2, false, true}, {70, 9, 3, false, 2, false, true},
                          {3, 11, 2, true, 2, false, true}};
    const std::uint64_t masks[] = {0xF, bit(REQ_RS) | bit(REQ_TS), bit(REQ_RP) | bit(REQ_TP)};
    // Near a zero of reflection r carries an absolute error of some 1e-17 in any
    // form of the recursion, so R is held to 1e-18 there.
    const double kReflectanceFloor = 1e-5;
    for_each_target([&] {
        unsigned seed = 40;
        for (const LaneCase& c : cases) {
            const Solver sv = random_solver(c, seed++);
            const std::size_t n_points = c.wavs * c.angles;
            for (std::uint64_t mask : masks) {
                const SolveFlags fl = solve_flags(mask);
                std::vector<PointResponse> lanes(n_points);
                for (std::size_t p0 = 0; p0 < n_points; p0 += kLaneBatch)
                    solve_points(sv, p0, std::min(kLaneBatch, n_points - p0), fl, &lanes[p0]);
                for (std::size_t p = 0; p < n_points; ++p) {
                    const PointResponse want = solve_point(sv, p, fl);
                    const double got[] = {lanes[p].Rs, lanes[p].Rp, lanes[p].Ts, lanes[p].Tp};
                    const double ref[] = {want.Rs, want.Rp, want.Ts, want.Tp};
                    for (std::size_t k = 0; k < 4; ++k) {
                        if (std::isnan(ref[k])) {
                            EXPECT_TRUE(std::isnan(got[k])) << "case " << seed - 1 << " point " << p;
                            continue;
                        }
                        const double floor = k < 2 ? kReflectanceFloor : 2.2250738585072014e-308;
                        const double scale = std::max(std::fabs(ref[k]), floor);
                        ASSERT_LE(std::fabs(got[k] - ref[k]), 1e-13 * scale)
                            << "case " << seed - 1 << " mask " << mask << " point " << p << " field " << k
                            << ": " << got[k] << " vs " << ref[k];
                    }
                }
            }
        }
    });
}

TEST(SolverLanes, FrontFoldBitsDoNotDependOnTheBatch) {
    // Thick metal rows at grazing incidence send some lanes of a batch, not all,
    // from the chained front fold back to the guarded row-by-row one; a lane's
    // bits must not depend on which neighbours took which way.
    const Solver sv = random_solver({41, 19, 4, true, 2, false, true}, 40);
    const SolveFlags fl = solve_flags(0xF);
    const std::size_t n_points = 76;
    for_each_target([&] {
        std::vector<PointResponse> alone(n_points);
        for (std::size_t p = 0; p < n_points; ++p) solve_points(sv, p, 1, fl, &alone[p]);
        for (std::size_t p0 = 0; p0 < n_points; p0 += 3) {
            const std::size_t count = std::min(kLaneBatch, n_points - p0);
            PointResponse out[kLaneBatch];
            solve_points(sv, p0, count, fl, out);
            for (std::size_t i = 0; i < count; ++i) {
                const double got[] = {out[i].Rs, out[i].Rp, out[i].Ts, out[i].Tp};
                const PointResponse& w = alone[p0 + i];
                const double want[] = {w.Rs, w.Rp, w.Ts, w.Tp};
                for (std::size_t k = 0; k < 4; ++k)
                    ASSERT_TRUE(same_bits(got[k], want[k])) << "start " << p0 << " lane " << i << " field " << k;
            }
        }
    });
}

TEST(SolverLanes, FrontFoldAgreesThroughThickFilms) {
    // Coherent films from a few nanometres to millimetres: film phases from
    // below one radian to well past the range where the inline sine and cosine
    // serve, so both ways of forming the propagation factors are taken (within
    // one batch, where a lane's bits must stay its own), and a metal film thick
    // enough that its factor vanishes.
    const std::vector<double> wl = {400.0, 431.5, 502.25, 633.0, 700.0, 812.5, 905.0, 1064.0, 1310.0, 1550.0, 1600.5};
    const std::vector<double> ang = {0.0, 35.0, 72.0};
    const std::vector<cplx> idx = {{1.0, 0.0},  {2.35, 0.002}, {1.46, 0.0}, {1.52, 1e-7},
                                   {0.3, 4.0},  {1.9, 0.01},   {1.52, 0.0}};
    const std::size_t L = idx.size();
    for (const double thick : {2e4, 3e6}) {
        for (const double metal : {8.0, 1e4}) {
            const std::vector<double> d = {0.0, 55.0, 1234.5, thick, metal, 3.0, 0.0};
            auto r = build_solver(wl, ang, false, idx, L, d, std::nullopt, std::nullopt, std::nullopt, 2);
            ASSERT_TRUE(r.ok()) << r.error();
            const Solver& sv = r.value();
            const SolveFlags fl = solve_flags(0xF);
            const std::size_t n_points = wl.size() * ang.size();
            for_each_target([&] {
                std::vector<PointResponse> lanes(n_points);
                for (std::size_t p0 = 0; p0 < n_points; p0 += kLaneBatch)
                    solve_points(sv, p0, std::min(kLaneBatch, n_points - p0), fl, &lanes[p0]);
                for (std::size_t p = 0; p < n_points; ++p) {
                    const PointResponse want = solve_point(sv, p, fl);
                    PointResponse alone;
                    solve_points(sv, p, 1, fl, &alone);
                    const double got[] = {lanes[p].Rs, lanes[p].Rp, lanes[p].Ts, lanes[p].Tp};
                    const double ref[] = {want.Rs, want.Rp, want.Ts, want.Tp};
                    const double own[] = {alone.Rs, alone.Rp, alone.Ts, alone.Tp};
                    for (std::size_t k = 0; k < 4; ++k)
                        ASSERT_TRUE(same_bits(got[k], own[k])) << "point " << p << " field " << k << " alone";
                    for (std::size_t k = 0; k < 4; ++k)
                        ASSERT_LE(std::fabs(got[k] - ref[k]), 1e-13 * std::max(std::fabs(ref[k]), k < 2 ? 1e-5 : 1e-300))
                            << "film " << thick << " metal " << metal << " point " << p << " field " << k << ": "
                            << got[k] << " vs " << ref[k];
                }
            });
        }
    }
}

TEST(SolverLanes, FlatFilmRowsOnEveryPath) {
    // Films whose index equals the invariant (cos(theta) = 0 exactly) at some
    // wavelengths of a dispersive grid only, in runs of one and two rows, one
    // of them 0 nm, with rough interfaces around them: the lanes take their
    // limit as the one-point engine does, a lane's bits stay its own, and the
    // front-only request gives the flat points the bits of the full one.
    std::vector<double> wl(19);
    for (std::size_t w = 0; w < wl.size(); ++w) wl[w] = 400.0 + 31.0 * static_cast<double>(w);
    const std::size_t L = 9, W = wl.size();
    const double base[L] = {1.0, 1.45, 0.5, 0.5, 2.1, 0.5, 1.3, 0.5, 1.52};
    std::vector<cplx> idx(L * W);
    for (std::size_t l = 0; l < L; ++l)
        for (std::size_t w = 0; w < W; ++w) {
            const bool flat = base[l] == 0.5 && w % 3 != 1;
            // The ambient keeps its index, and with it the invariant.
            const double drift = l == 0 ? 0.0 : 0.01 * static_cast<double>(w % 5) + (base[l] == 0.5 ? 0.02 : 0.0);
            const double re = flat ? 0.5 : base[l] + drift;
            idx[l * W + w] = cplx(re, l == 4 ? 0.05 : 0.0);
        }
    const std::vector<double> d = {0.0, 40.0, 25.0, 60.0, 33.0, 0.0, 70.0, 120.0, 0.0};
    const std::vector<std::int32_t> rt = {0, 5, 1, 0, 5, 4, 2, 3, 5};
    const std::vector<double> rv = {0.0, 1.5, 2.0, 0.0, 1.0, 2.5, 0.7, 1.2, 0.9};
    const std::vector<double> ang = {std::asin(0.5), 0.3};
    const std::vector<std::int32_t> flags(L, 0);
    auto r = build_solver(wl, ang, true, idx, L, d, flags, rt, rv, 2);
    ASSERT_TRUE(r.ok()) << r.error();
    const Solver& sv = r.value();
    const std::size_t n_points = W * ang.size();
    for_each_target([&] {
        std::vector<PointResponse> front(n_points);
        for (std::uint64_t mask : kMasks) {
            const SolveFlags fl = solve_flags(mask);
            std::vector<PointResponse> lanes(n_points);
            for (std::size_t p0 = 0; p0 < n_points; p0 += kLaneBatch)
                solve_points(sv, p0, std::min(kLaneBatch, n_points - p0), fl, &lanes[p0]);
            if (mask == 0xF) front = lanes;
            for (std::size_t p = 0; p < n_points; ++p) {
                const PointResponse want = solve_point(sv, p, fl);
                PointResponse alone;
                solve_points(sv, p, 1, fl, &alone);
                const auto got = fields(lanes[p]), own = fields(alone), ref = fields(want);
                for (std::size_t k = 0; k < got.size(); ++k) {
                    ASSERT_TRUE(same_bits(got[k].real(), own[k].real()) && same_bits(got[k].imag(), own[k].imag()))
                        << "mask " << mask << " point " << p << " field " << k << " alone";
                    if (std::isnan(ref[k].real())) continue;  // not asked for
                    ASSERT_LE(std::abs(got[k] - ref[k]), 1e-13 * std::max(std::abs(ref[k]), 1e-5))
                        << "mask " << mask << " point " << p << " field " << k;
                }
                const bool flat_point = p < W && p % 3 != 1;
                if (flat_point && mask != 0xF && (fl.need_s && fl.need_p)) {
                    EXPECT_TRUE(same_bits(lanes[p].Rs, front[p].Rs) && same_bits(lanes[p].Ts, front[p].Ts) &&
                                same_bits(lanes[p].Rp, front[p].Rp) && same_bits(lanes[p].Tp, front[p].Tp))
                        << "point " << p;
                }
                // Passive: no lane creates energy.
                if (fl.need_s) {
                    EXPECT_LE(lanes[p].Rs + lanes[p].Ts, 1.0 + 1e-14) << "point " << p;
                }
                if (fl.need_p) {
                    EXPECT_LE(lanes[p].Rp + lanes[p].Tp, 1.0 + 1e-14) << "point " << p;
                }
            }
        }
    });
}

TEST(SolverLanes, FrontFoldAtGrazingIncidence) {
    // At 90 degrees a lossless row with the ambient's index has cos^2 = 0
    // exactly, where the root's fast form divides zero by zero: such rows, first
    // and lower in the stack and side by side, are taken lane by lane.
    std::vector<double> wl(37);
    for (std::size_t w = 0; w < wl.size(); ++w) wl[w] = 400.0 + 12.5 * static_cast<double>(w);
    const std::size_t L = 30;
    std::vector<cplx> idx(L);
    std::vector<double> d(L, 0.0);
    for (std::size_t l = 0; l < L; ++l) {
        idx[l] = cplx(1.4 + 0.03 * static_cast<double>(l % 11), 0.0004 * static_cast<double>(l % 5));
        if (l > 0 && l + 1 < L) d[l] = 20.0 + 7.0 * static_cast<double>(l % 13);
    }
    for (std::size_t l : {std::size_t{0}, std::size_t{5}, std::size_t{13}, std::size_t{14}, std::size_t{27}})
        idx[l] = cplx(1.0, 0.0);
    auto r = build_solver(wl, std::vector<double>{0.0, 45.0, 90.0}, false, idx, L, d, std::nullopt, std::nullopt,
                          std::nullopt, 2);
    ASSERT_TRUE(r.ok()) << r.error();
    const Solver& sv = r.value();
    const SolveFlags fl = solve_flags(0xF);
    const std::size_t n_points = wl.size() * 3;
    for_each_target([&] {
        std::vector<double> got[4];
        for (auto& g : got) g.assign(n_points, -1.0);
        // One run of all the grid's batches, so that rows are taken both in the
        // chunks after a vector's first and in the first chunk that the vector
        // before primes.
        std::vector<PointBatches::BatchAt> run;
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t w = 0; w < wl.size(); w += kLaneBatch) run.push_back({a, w, std::min(kLaneBatch, wl.size() - w)});
        ASSERT_LE(run.size(), PointBatches::kRun);
        PointBatches(sv, fl).intensities_run(run, got[0].data(), got[1].data(), got[2].data(), got[3].data());
        for (std::size_t p = 0; p < n_points; ++p) {
            const PointResponse want = solve_point(sv, p, fl);
            const double ref[] = {want.Rs, want.Rp, want.Ts, want.Tp};
            // At 90 degrees Tp is the grazing floor's, some 1e-12, and the two
            // forms of the recursion round it apart by some 1e-15.
            for (std::size_t k = 0; k < 4; ++k)
                ASSERT_LE(std::fabs(got[k][p] - ref[k]), 1e-13 * std::max(std::fabs(ref[k]), 0.1))
                    << "point " << p << " field " << k << ": " << got[k][p] << " vs " << ref[k];
        }
    });
}

TEST(SolverLanes, IntensitiesAloneMatchTheResponses) {
    // The solve's path for the four intensities alone writes them straight
    // into the outputs: the same bits as the full responses, for every start
    // and batch length, across the angle boundary, through the cascade when
    // rows are incoherent, and where a NaN wavelength makes a lane's values
    // non-finite (the cascade's way for that lane, not its neighbours').
    std::vector<Solver> solvers;
    solvers.push_back(random_solver({9, 13, 2, true, 2, false, true}, 3));
    solvers.push_back(random_solver({6, 11, 2, false, 0, false}, 4));
    {
        const std::vector<double> wl = {500.0, 550.0, std::nan(""), 650.0, 700.0, 750.0, 800.0, 850.0, 900.0};
        const std::vector<cplx> idx = {{1.0, 0.0}, {2.1, 0.01}, {1.45, 0.0}, {1.52, 0.0}};
        const std::vector<double> d = {0.0, 80.0, 120.0, 0.0};
        auto r = build_solver(wl, std::vector<double>{0.0, 40.0}, false, idx, idx.size(), d, std::nullopt,
                              std::nullopt, std::nullopt, 2);
        ASSERT_TRUE(r.ok()) << r.error();
        solvers.push_back(std::move(r).value());
    }
    const std::uint64_t masks[] = {0xF, bit(REQ_RS) | bit(REQ_TS), bit(REQ_TP)};
    for_each_target([&] {
        for (std::size_t c = 0; c < solvers.size(); ++c) {
            const Solver& sv = solvers[c];
            const std::size_t n_points = sv.n_wavs() * sv.n_angles();
            for (std::uint64_t mask : masks) {
                const SolveFlags fl = solve_flags(mask);
                const PointBatches batches(sv, fl);
                for (std::size_t p0 = 0; p0 < n_points; ++p0) {
                    for (std::size_t count = 1; count <= kLaneBatch && p0 + count <= n_points; ++count) {
                        PointResponse want[kLaneBatch];
                        batches.responses(p0, count, want);
                        std::vector<double> got[4];
                        double* dst[4];
                        for (std::size_t k = 0; k < 4; ++k) {
                            got[k].assign(n_points, -1.0);
                            dst[k] = (mask & bit(static_cast<unsigned>(k))) ? got[k].data() : nullptr;
                        }
                        batches.intensities(p0, count, dst[0], dst[1], dst[2], dst[3]);
                        for (std::size_t p = 0; p < n_points; ++p) {
                            const bool inside = p >= p0 && p < p0 + count;
                            for (std::size_t k = 0; k < 4; ++k) {
                                if (!dst[k] || !inside) {
                                    ASSERT_EQ(got[k][p], -1.0) << "written outside the batch";
                                    continue;
                                }
                                const PointResponse& w = want[p - p0];
                                const double ref[] = {w.Rs, w.Rp, w.Ts, w.Tp};
                                ASSERT_TRUE(same_bits(got[k][p], ref[k]))
                                    << "solver " << c << " mask " << mask << " start " << p0 << " count " << count
                                    << " point " << p << " field " << k << ": " << got[k][p] << " vs " << ref[k];
                            }
                        }
                    }
                }
            }
        }
    });
}

TEST(SolverLanes, FrontRunsGiveEachBatchItsOwnBits) {
    // A run of batches prepares each vector's first rows while the vector
    // before it finishes, across batches of any layout: each batch keeps the
    // bits it gets alone, whatever its neighbours' layouts, sizes and ways
    // through the fold (rough rows, a NaN wavelength), in grid order and in
    // the solve's order of dispersive grids (the angles of one run of
    // wavelengths in turn).
    std::vector<Solver> solvers;
    unsigned seed = 60;
    for (const LaneCase& c : {LaneCase{3, 21, 2, true, 2, false, true}, LaneCase{9, 13, 3, true, 2, false, false},
                          LaneCase{10, 8, 2, false, 2, false, true}, LaneCase{18, 19, 2, true, 2, false, true},
                          LaneCase{41, 11, 3, true, 2, false, false}})
        solvers.push_back(random_solver(c, seed++));
    {
        const std::vector<double> wl = {500.0, 550.0, std::nan(""), 650.0, 700.0, 750.0, 800.0, 850.0, 900.0};
        const std::vector<cplx> idx = {{1.0, 0.0}, {2.1, 0.01}, {1.45, 0.0}, {1.52, 0.0}};
        const std::vector<double> d = {0.0, 80.0, 120.0, 0.0};
        auto r = build_solver(wl, std::vector<double>{0.0, 40.0, 60.0}, false, idx, idx.size(), d, std::nullopt,
                              std::nullopt, std::nullopt, 2);
        ASSERT_TRUE(r.ok()) << r.error();
        solvers.push_back(std::move(r).value());
    }
    const std::uint64_t masks[] = {0xF, bit(REQ_RS) | bit(REQ_TS), bit(REQ_RP), bit(REQ_TP)};
    for_each_target([&] {
        for (std::size_t c = 0; c < solvers.size(); ++c) {
            const Solver& sv = solvers[c];
            const std::size_t nw = sv.n_wavs(), n_points = nw * sv.n_angles();
            std::vector<PointBatches::BatchAt> by_point, by_wavelength;
            for (std::size_t p0 = 0; p0 < n_points; p0 += kLaneBatch)
                by_point.push_back({p0 / nw, p0 % nw, std::min(kLaneBatch, n_points - p0)});
            for (std::size_t w0 = 0; w0 < nw; w0 += kLaneBatch)
                for (std::size_t a = 0; a < sv.n_angles(); ++a)
                    by_wavelength.push_back({a, w0, std::min(kLaneBatch, nw - w0)});
            for (std::uint64_t mask : masks) {
                const PointBatches batches(sv, solve_flags(mask));
                auto outputs = [&](std::vector<double> (&v)[4], double* (&dst)[4]) {
                    for (std::size_t k = 0; k < 4; ++k) {
                        v[k].assign(n_points, -1.0);
                        dst[k] = (mask & bit(static_cast<unsigned>(k))) ? v[k].data() : nullptr;
                    }
                };
                std::vector<double> want[4];
                double* ref[4];
                outputs(want, ref);
                for (const auto& x : by_point) batches.intensities_at(x.angle, x.wavelength, x.count, ref[0], ref[1], ref[2], ref[3]);
                for (const auto* order : {&by_point, &by_wavelength}) {
                    for (std::size_t len : {std::size_t{2}, std::size_t{3}, PointBatches::kRun}) {
                        std::vector<double> got[4];
                        double* dst[4];
                        outputs(got, dst);
                        for (std::size_t j = 0; j < order->size(); j += len) {
                            const std::size_t n = std::min(len, order->size() - j);
                            batches.intensities_run({order->data() + j, n}, dst[0], dst[1], dst[2], dst[3]);
                        }
                        for (std::size_t k = 0; k < 4; ++k)
                            for (std::size_t p = 0; p < n_points; ++p)
                                ASSERT_TRUE(same_bits(got[k][p], want[k][p]))
                                    << "solver " << c << " mask " << mask << " run of " << len << " point " << p
                                    << " field " << k << ": " << got[k][p] << " vs " << want[k][p];
                    }
                }
            }
        }
    });
}

#ifdef CORLITH_TEST_XINUSE
namespace {

// The vector state components the processor reports in use (XGETBV 1):
// bit 2 the upper halves of ymm0-15, bit 6 the upper halves of zmm0-15.
__attribute__((target("xsave"))) unsigned long long state_in_use() { return _xgetbv(1); }
constexpr unsigned long long kUpperHalves = (1ull << 2) | (1ull << 6);
__attribute__((target("avx"))) void clear_upper_halves() { _mm256_zeroupper(); }

bool machine_reports_upper_halves() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || !(a & (1u << 2))) return false;
    clear_upper_halves();
    return (state_in_use() & kUpperHalves) == 0;
}

}  // namespace

TEST(SolverLanes, KernelsReturnWithTheUpperHalvesClear) {
    // Upper halves of the vector registers left in use by a kernel slow down
    // every SSE instruction after it in the process (the interpreter, NumPy,
    // other libraries), well beyond the kernel's own time: each entry point
    // must return with them clear, whichever of its paths ran.
    if (!machine_reports_upper_halves()) GTEST_SKIP() << "the processor does not report vector state in use";
    const Solver sv = random_solver({9, 13, 2, true, 0, false}, 5);
    const Solver smooth = random_solver({9, 13, 2, true, 2, false, true}, 6);
    for_each_target([&] {
        auto check = [](const char* what) {
            EXPECT_EQ(state_in_use() & kUpperHalves, 0u) << what;
        };
        for (const Solver* s : {&sv, &smooth}) {
            for (std::uint64_t mask : kMasks) {
                const PointBatches batches(*s, solve_flags(mask));
                PointResponse out[kLaneBatch];
                batches.responses(3, kLaneBatch, out);
                check("responses");
                double r[64];
                if ((mask & ~std::uint64_t{0xF}) == 0) {
                    batches.intensities(3, 5, (mask & bit(REQ_RS)) ? r : nullptr, (mask & bit(REQ_RP)) ? r : nullptr,
                                        nullptr, nullptr);
                    check("intensities");
                }
            }
        }
        LaneBatch batch;
        batch.count = kLaneBatch;
        batch.layout = LaneLayout::Gather;
        for (std::size_t i = 0; i < kLaneBatch; ++i) {
            batch.lam[i] = sv.wavelengths[i];
            batch.nsin_re[i] = 0.3;
            batch.nsin_im[i] = 0.0;
            batch.offset[i] = sv.entry(i, 0);
        }
        const LaneTables t{sv.n_stack.data(), sv.n_recip_stack.data(), sv.row_stride(), sv.thicknesses.data(),
                           sv.rough_vals.data(), sv.rough_types.data(), sv.n_layers};
        LaneBlocks blocks;
        solve_coherent_block_lanes(0, sv.n_layers - 1, t, batch, true, true, blocks);
        check("solve_coherent_block_lanes");
        LaneFront front;
        solve_front_lanes(0, sv.n_layers - 1, t, batch, true, true, front);
        check("solve_front_lanes");
        std::vector<LaneRow> rows(sv.n_layers);
        block_partial_stacks_rows(0, sv.n_layers - 1, t, batch, rows.data());
        check("block_partial_stacks_rows");
        block_partial_stacks_rows(0, sv.n_layers - 1, t, batch, rows.data(), true);
        check("block_partial_stacks_rows (back reflections)");
        std::vector<std::size_t> film_rows;
        for (std::size_t j = 1; j + 1 < sv.n_layers; ++j) film_rows.push_back(j);
        std::vector<double> deposits(4 * kLaneBatch * film_rows.size());
        DepositOutputs to;
        to.stride = film_rows.size();
        to.count = kLaneBatch;
        for (std::size_t q = 0; q < 2; ++q) {
            to.d_r[q] = deposits.data() + q * kLaneBatch * film_rows.size();
            to.d_t[q] = deposits.data() + (q + 2) * kLaneBatch * film_rows.size();
        }
        thickness_deposits_lanes(rows.data(), sv.n_layers - 1, sv.thicknesses.data(), film_rows, to);
        check("thickness_deposits_lanes");
        std::vector<AmpBlock> fwd(sv.n_layers), bwd(sv.n_layers);
        LaneStacks stacks;
        stacks.fwd[0][0] = fwd.data();
        stacks.bwd[1][0] = bwd.data();
        block_partial_stacks_lanes(0, sv.n_layers - 1, t, batch, stacks);
        check("block_partial_stacks_lanes");
        LaneCplx n;
        for (std::size_t i = 0; i < kLaneBatch; ++i) {
            n.re[i] = 1.7;
            n.im[i] = 0.01;
        }
        LaneWave wave;
        lane_wave(batch, n, wave);
        check("lane_wave");
        // The needle gradient's own kernels (partial stacks, couplings, depth
        // scan) on the calling thread.
        std::vector<double> n_cache, sins = {0.0, 0.5}, z;
        for (std::size_t w = 0; w < sv.n_wavs(); ++w)
            for (std::size_t l = 0; l < sv.n_layers; ++l) {
                n_cache.push_back(sv.index(w, l).real());
                n_cache.push_back(sv.index(w, l).imag());
            }
        double depth = 0.0;
        for (std::size_t l = 1; l + 1 < sv.n_layers; ++l) depth += sv.thicknesses[l];
        for (std::size_t i = 0; i < 40; ++i) z.push_back(depth * static_cast<double>(i) / 39.0);
        const std::vector<cplx> needle(sv.n_wavs(), cplx(1.9, 0.0));
        const std::vector<double> target = {0.05};
        NeedleGradientInputs in;
        in.wavls = std::span<const double>(sv.wavelengths.data(), sv.n_wavs());
        in.sin_theta_arr = sins;
        in.n_layers = sv.n_layers;
        in.n_stack_cache = n_cache;
        in.thicknesses = std::span<const double>(sv.thicknesses.data(), sv.n_layers);
        in.rough_types = std::span<const std::int32_t>(sv.rough_types.data(), sv.n_layers);
        in.rough_vals = std::span<const double>(sv.rough_vals.data(), sv.n_layers);
        in.needle_n_per_wav = needle;
        in.z_grid = z;
        in.requested = NREQ_P;
        in.targets_r = std::span<const double>(target);
        const auto g = needle_gradient(in);
        ASSERT_TRUE(g.ok()) << g.error();
        check("needle_gradient");
    });
}
#endif
