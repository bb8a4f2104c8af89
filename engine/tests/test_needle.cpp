// The needle operator pieces that the synthesis passes call directly (block cache,
// amplitude derivative, channel functions, block split and intensity cascade) and
// that Python reaches only through the needle-gradient driver. Derivatives are
// checked against difference quotients of the coherent-block kernel.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "smatrix/coherent_block.hpp"
#include "smatrix/needle_operator.hpp"

using namespace corlith;

namespace {

// A small absorbing stack with roughness: ambient, three films, substrate.
struct NeedleStack {
    // Row 2 absorbs and rows 1 and 3 carry roughness of different types and signs, so a derivative
    // that is right only for lossless, smooth films cannot pass.
    std::vector<cplx> n = {{1.0, 0.0}, {1.46, 0.0}, {2.3, 0.03}, {1.38, 0.0}, {1.52, 0.0}};
    std::vector<double> d = {0.0, 90.0, 60.0, 110.0, 0.0};
    std::vector<double> rv = {0.0, 1.0, 0.0, -1.5, 0.0};
    std::vector<std::int32_t> rt = {0, 3, 0, 4, 0};
};

// Solves the whole stack, first row to last, as one coherent block with the s or p kernel. The
// result is the independent reference that the cached needle derivatives are compared with.
AmpBlock kernel_block(const NeedleStack& s, double lam, cplx xi, int pol) {
    std::vector<cplx> rec(s.n.size());
    // The kernel takes the reciprocal indices as a table of their own, so they are rebuilt from
    // the current rows; a stack from with_needle has two rows more than its source.
    for (std::size_t i = 0; i < s.n.size(); ++i) rec[i] = 1.0 / s.n[i];
    const BlockTables t{s.n, rec, s.d, s.rv, s.rt};
    const BlockSMatrix b = pol == 0 ? solve_coherent_block_s(0, s.n.size() - 1, t, lam, xi)
                                    : solve_coherent_block_p(0, s.n.size() - 1, t, lam, xi);
    return {b.r_front, b.t_back, b.t_fwd, b.r_back};
}

// The stack with a needle of index nn and thickness delta at `offset` inside row j.
NeedleStack with_needle(const NeedleStack& s, std::size_t j, double offset, cplx nn, double delta) {
    // A default NeedleStack already holds the five sample rows, so each vector has to be emptied
    // before rows are appended.
    NeedleStack o;
    o.n.clear();
    o.d.clear();
    o.rv.clear();
    o.rt.clear();
    for (std::size_t i = 0; i < s.n.size(); ++i) {
        if (i != j) {
            o.n.push_back(s.n[i]);
            o.d.push_back(s.d[i]);
            o.rv.push_back(s.rv[i]);
            o.rt.push_back(s.rt[i]);
            continue;
        }
        // Row j becomes host, needle, host. The host keeps its full thickness and the stack grows
        // by delta: row 2 with offset 22.2 turns into 22.2, delta and 37.8.
        o.n.insert(o.n.end(), {s.n[j], nn, s.n[j]});
        o.d.insert(o.d.end(), {offset, delta, s.d[j] - offset});
        // The roughness entry of row j stays with its first piece and the two new interfaces are
        // smooth, so the original roughness counts once. This holds at offset 0 too, where the
        // first piece has zero thickness but still carries the entry.
        o.rv.insert(o.rv.end(), {s.rv[j], 0.0, 0.0});
        o.rt.insert(o.rt.end(), {s.rt[j], 0, 0});
    }
    return o;
}

// Fixes the entry order r_front, t_back, t_fwd, r_back that the index e stands for in the tests
// below. It must match the order in which the derivative functions return their entries.
std::array<cplx, 4> amps(const AmpBlock& b) { return {b.r_front, b.t_back, b.t_fwd, b.r_back}; }

constexpr double kLam = 633.0;
// The ambient index is 1, so this is incidence at 0.6 rad, with xi about 0.565. Away from normal
// incidence s and p differ, which makes the two passes of each loop separate checks.
const cplx kXi(std::sin(0.6), 0.0);

}  // namespace

TEST(NeedleOperator, AmplitudeDerivativeMatchesInsertedNeedle) {
    const NeedleStack s;
    const cplx nn(1.9, 0.02);
    // A one-sided quotient has a truncation error that grows with delta and a round-off error that
    // grows as delta shrinks. The tolerance below is matched to this value, so change the two
    // together.
    const double delta = 1e-5;
    for (int pol = 0; pol < 2; ++pol) {
        const NeedleBlockCache c = precompute_needle_block(0, 4, s.n, s.d, s.rv, s.rt, kLam,
                                                           kXi.real(), kXi.imag(), pol);
        const auto base = amps(kernel_block(s, kLam, kXi, pol));
        // the cache's whole block is the kernel's block
        for (std::size_t e = 0; e < 4; ++e) EXPECT_LT(std::abs(amps(c.fwd[4])[e] - base[e]), 1e-13);
        // Only rows 1 to 3 are finite films that can host a needle. The offsets include both edges
        // of the film, where one of the host pieces has zero thickness.
        for (std::size_t j = 1; j <= 3; ++j)
            for (double off : {0.0, 0.37 * s.d[j], s.d[j]}) {
                const auto d = needle_amplitude_derivative(c, kXi.real(), kXi.imag(), j, off, nn.real(),
                                                           nn.imag(), pol, kLam);
                const auto moved = amps(kernel_block(with_needle(s, j, off, nn, delta), kLam, kXi, pol));
                for (std::size_t e = 0; e < 4; ++e) {
                    const cplx fd = (moved[e] - base[e]) / delta;
                    // The relative part covers the truncation error of the quotient; the small
                    // absolute part keeps entries with a derivative near zero from failing on
                    // round-off.
                    EXPECT_LT(std::abs(fd - d[e]), 2e-4 * std::abs(d[e]) + 1e-9)
                        << "pol " << pol << " row " << j << " offset " << off << " entry " << e;
                }
            }
    }
}

TEST(NeedleOperator, GuardedStarProductAgreesWithRowClosedForm) {
    // Rows whose round trip nearly vanishes fall back to the guarded star-product
    // evaluation; on ordinary rows both must give the same derivatives.
    const NeedleStack s;
    for (int pol = 0; pol < 2; ++pol) {
        const NeedleBlockCache c = precompute_needle_block(0, 4, s.n, s.d, s.rv, s.rt, kLam,
                                                           kXi.real(), kXi.imag(), pol);
        // The slab terms depend on the needle, the angle, the polarization and the wavelength but
        // not on the host row, so one slab serves every row.
        const NeedleSlab slab = needle_slab(kXi.real(), kXi.imag(), 1.8, 0.05, pol, kLam);
        for (std::size_t j = 1; j <= 3; ++j) {
            const NeedleCoupling k = needle_coupling(c, slab, j, pol);
            // The closed form applies only to rows not marked general. Without this stop, the
            // comparison below could run on a row that the closed form does not cover.
            ASSERT_FALSE(k.general);
            // The last offset lies 1e-9 past the bottom of the film, as rounding in a depth sum
            // can produce; both evaluations must still agree there.
            for (double off : {0.0, 0.3 * s.d[j], s.d[j], s.d[j] + 1e-9}) {
                const auto closed = needle_amplitude_derivative_coupled(c, k, j, off);
                std::array<cplx, 4> guarded{};
                // The mask 0xF asks for all four entries, one bit for each index e.
                needle_derivative_general(c, k, j, off, 0xF, guarded);
                for (std::size_t e = 0; e < 4; ++e)
                    EXPECT_LT(std::abs(closed[e] - guarded[e]), 1e-12 * std::abs(guarded[e]) + 1e-15)
                        << "pol " << pol << " row " << j << " entry " << e;
            }
        }
    }
}

// A needle of the host's own index only makes the film thicker. Its derivative must therefore
// equal the thickness derivative and cannot depend on where in the film it sits.
TEST(NeedleOperator, HostMaterialNeedleIsTheThicknessDerivative) {
    const NeedleStack s;
    const double delta = 1e-5;
    for (int pol = 0; pol < 2; ++pol) {
        const NeedleBlockCache c = precompute_needle_block(0, 4, s.n, s.d, s.rv, s.rt, kLam,
                                                           kXi.real(), kXi.imag(), pol);
        const auto base = amps(kernel_block(s, kLam, kXi, pol));
        for (std::size_t j = 1; j <= 3; ++j) {
            NeedleStack thicker = s;
            thicker.d[j] += delta;
            const auto moved = amps(kernel_block(thicker, kLam, kXi, pol));
            const auto at0 = needle_amplitude_derivative(c, kXi.real(), kXi.imag(), j, 0.0, s.n[j].real(),
                                                         s.n[j].imag(), pol, kLam);
            const auto mid = needle_amplitude_derivative(c, kXi.real(), kXi.imag(), j, 0.5 * s.d[j],
                                                         s.n[j].real(), s.n[j].imag(), pol, kLam);
            for (std::size_t e = 0; e < 4; ++e) {
                EXPECT_LT(std::abs((moved[e] - base[e]) / delta - at0[e]), 2e-4 * std::abs(at0[e]) + 1e-9);
                // Both sides are analytic, so this bound is near round-off, while the line above
                // has to allow for the error of a difference quotient.
                EXPECT_LT(std::abs(mid[e] - at0[e]), 1e-12 * std::abs(at0[e]) + 1e-15);
            }
        }
    }
}

TEST(NeedleOperator, ChannelFunctionsAreMeritDerivatives) {
    const NeedleStack s;
    const cplx nn(1.7, 0.0);
    const double delta = 1e-5, target = 0.2, weight = 1.5;
    // The film boundaries lie at 0, 90, 150 and 260. The depths therefore fall in row 1 at offsets
    // 0 and 45, row 2 at 0, and row 3 at 0 and 109.
    const std::vector<double> depths = {0.0, 45.0, 90.0, 150.0, 259.0};
    for (int pol = 0; pol < 2; ++pol) {
        const NeedleBlockCache c = precompute_needle_block(0, 4, s.n, s.d, s.rv, s.rt, kLam,
                                                           kXi.real(), kXi.imag(), pol);
        const auto f = transmittance_factors(c, pol);
        // Half the weighted squared error, so its derivative is weight times (R - target) times
        // dR, with no factor 2 left over.
        auto merit_r = [&](const AmpBlock& b) { return weight * std::pow(std::norm(b.r_front) - target, 2) / 2; };
        // f[2] turns the squared forward amplitude into a transmittance. It depends on the outer
        // media alone, so the value from the bare stack also holds with the needle inserted.
        auto merit_t = [&](const AmpBlock& b) { return weight * std::pow(f[2] * std::norm(b.t_fwd) - target, 2) / 2; };
        const auto pr = needle_p_r(c, kXi.real(), kXi.imag(), kLam, pol, nn.real(), nn.imag(), target, weight,
                                   s.d, 0, 4, depths);
        const auto pt = needle_p_t(c, kXi.real(), kXi.imag(), kLam, pol, nn.real(), nn.imag(), target, weight,
                                   s.d, 0, 4, depths);
        const AmpBlock base = kernel_block(s, kLam, kXi, pol);
        for (std::size_t i = 0; i < depths.size(); ++i) {
            // Converts a depth counted from the top of the first film into the row and offset that
            // with_needle expects.
            const auto [h, off] = needle_host_walk(s.d, 0, 4, depths[i]);
            const AmpBlock moved = kernel_block(with_needle(s, h, off, nn, delta), kLam, kXi, pol);
            EXPECT_NEAR(pr[i], (merit_r(moved) - merit_r(base)) / delta, 2e-4 * std::abs(pr[i]) + 1e-12);
            EXPECT_NEAR(pt[i], (merit_t(moved) - merit_t(base)) / delta, 2e-4 * std::abs(pt[i]) + 1e-12);
        }
    }
}

TEST(NeedleOperator, HostWalkAndDegenerateChannels) {
    const NeedleStack s;
    // a depth on the boundary belongs to the row below, at offset 0; deeper
    // depths stay in the last host row
    EXPECT_EQ(needle_host_walk(s.d, 0, 4, 90.0), (std::pair<std::size_t, double>{2, 0.0}));
    // Row 3 starts at 150, so depth 300 gives offset 150 although the film is only 110 thick: the
    // walk does not clamp the offset.
    EXPECT_EQ(needle_host_walk(s.d, 0, 4, 300.0), (std::pair<std::size_t, double>{3, 150.0}));
    const NeedleBlockCache c = precompute_needle_block(0, 4, s.n, s.d, s.rv, s.rt, kLam, 0.0, 0.0, 0);
    // An empty list of depths gives an empty result, not an error.
    EXPECT_TRUE(needle_p_r(c, 0, 0, kLam, 0, 1.9, 0, 0.1, 1, s.d, 0, 4, {}).empty());
    // With zero weight the values must be exactly zero, hence the comparison without a tolerance.
    for (double v : needle_p_r(c, 0, 0, kLam, 0, 1.9, 0, 0.1, 0.0, s.d, 0, 4, std::vector<double>{10, 100}))
        EXPECT_EQ(v, 0.0);
    // a phase target 2 pi away gives the same values
    const std::vector<double> z = {10, 100, 200};
    const auto a = needle_p_phi(c, 0, 0, kLam, 0, 1.9, 0, 2, 0.3, 1, s.d, 0, 4, z);
    const auto b = needle_p_phi(c, 0, 0, kLam, 0, 1.9, 0, 2, 0.3 + kTwoPi, 1, s.d, 0, 4, z);
    // Holds only if the phase error is wrapped to one period before it is used; a plain difference
    // would shift by 2 pi and scale the values.
    for (std::size_t i = 0; i < z.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * std::abs(a[i]));
    // a block without a host row cannot place a depth
    const NeedleBlockCache bare = precompute_needle_block(1, 2, s.n, s.d, s.rv, s.rt, kLam, 0, 0, 0);
    // Block 1 to 2 has no row strictly between its ends, so even depth 0 finds no host.
    EXPECT_THROW(needle_p_r(bare, 0, 0, kLam, 0, 1.9, 0, 0, 1, s.d, 1, 2, std::vector<double>{0.0}), Fault);
    // A block needs two distinct end rows; equal ones are refused when the cache is built.
    EXPECT_THROW(precompute_needle_block(2, 2, s.n, s.d, s.rv, s.rt, kLam, 0, 0, 0), Fault);
}

TEST(NeedleOperator, TransmittanceFactors) {
    const NeedleStack s;
    const NeedleBlockCache c = precompute_needle_block(0, 4, s.n, s.d, s.rv, s.rt, kLam, 0.0, 0.0, 1);
    const auto f = transmittance_factors(c, 1);
    EXPECT_DOUBLE_EQ(f[1], 1.0 / 1.52);
    // At normal incidence the factors reduce to the ratio of the outer indices, 1.52 over 1 for
    // the forward direction and its inverse for the backward one.
    EXPECT_DOUBLE_EQ(f[2], 1.52);
    // total internal reflection into the exit medium: no transmittance either way
    std::vector<cplx> n = {{1.5, 0.0}, {1.6, 0.0}, {1.0, 0.0}};
    std::vector<double> d = {0.0, 50.0, 0.0}, rv(3, 0.0);
    std::vector<std::int32_t> rt(3, 0);
    for (int pol = 0; pol < 2; ++pol) {
        // xi = 1.4 is below the indices 1.5 and 1.6 but above the exit index 1.0, so the wave
        // propagates in the first two media and is evanescent in the exit medium.
        const NeedleBlockCache tir = precompute_needle_block(0, 2, n, d, rv, rt, kLam, 1.4, 0.0, pol);
        const auto g = transmittance_factors(tir, pol);
        EXPECT_EQ(g[0], 1.0);
        // Exact zeros are required, also for the backward factor, where a plain ratio would divide
        // by a vanishing power flow.
        EXPECT_EQ(g[1], 0.0);
        EXPECT_EQ(g[2], 0.0);
        EXPECT_EQ(g[3], 1.0);
    }
}

TEST(NeedleCascade, SplitAtIncoherentRows) {
    struct Case {
        std::vector<std::int32_t> flags;
        std::vector<std::array<std::size_t, 4>> expected;  // start, end, incoherent, layer
    };
    // Neighbouring blocks share the row they are split at: flags 0, 1, 1, 0, 0 give blocks 0-1,
    // 1-2 and 2-4. A single row has no interface and gives no block.
    const Case cases[] = {
        {{0, 0, 0, 0}, {{0, 3, 0, 3}}},
        {{0, 1, 0, 0}, {{0, 1, 1, 1}, {1, 3, 0, 3}}},
        {{1, 0, 0, 1}, {{0, 3, 0, 3}}},  // flags on the first and last rows split nothing
        {{0, 2, 0, 0}, {{0, 1, 0, 1}, {1, 3, 0, 3}}},  // splits, but only 1 marks a spacer
        {{0, 1, 1, 0, 0}, {{0, 1, 1, 1}, {1, 2, 1, 2}, {2, 4, 0, 4}}},
        {{0, 0}, {{0, 1, 0, 1}}},
        {{0}, {}},
    };
    for (const auto& c : cases) {
        const BlockSplit s = split_coherent_blocks(c.flags);
        // Sizes must match before the loop indexes the expected rows; boundaries runs parallel to
        // blocks, one entry for each.
        ASSERT_EQ(s.blocks.size(), c.expected.size());
        for (std::size_t i = 0; i < s.blocks.size(); ++i) {
            EXPECT_EQ(s.blocks[i].start, c.expected[i][0]);
            EXPECT_EQ(s.blocks[i].end, c.expected[i][1]);
            EXPECT_EQ(s.boundaries[i].incoherent, c.expected[i][2]);
            EXPECT_EQ(s.boundaries[i].layer, c.expected[i][3]);
        }
    }
}

TEST(NeedleCascade, RowsAreDerivativesOfTheChain) {
    const std::array<double, 4> b1 = {0.3, 0.6, 0.55, 0.35};
    // Pure attenuation between the two blocks: no reflection, and 0.8 transmitted either way.
    const std::array<double, 4> att = {0.0, 0.8, 0.8, 0.0};
    const std::array<double, 4> b2 = {0.25, 0.7, 0.65, 0.2};
    // The flag chooses whether a block gets derivative rows. The spacer passes false, so it
    // changes the totals, and the rows already stored, without adding rows of its own.
    auto chain = [&](std::array<double, 4> x1, std::array<double, 4> x2) {
        IntensityCascade acc;
        acc = cascade_intensity_blocks(acc, x1, true);
        acc = cascade_intensity_blocks(acc, att, false);
        acc = cascade_intensity_blocks(acc, x2, true);
        return acc;
    };
    const IntensityCascade base = chain(b1, b2);
    // Four rows for each of the two differentiated blocks, none for the spacer.
    ASSERT_EQ(base.rows.size(), 8u);
    const double h = 1e-7;
    for (std::size_t blk = 0; blk < 2; ++blk)
        for (std::size_t k = 0; k < 4; ++k) {
            auto x1 = b1, x2 = b2;
            (blk == 0 ? x1 : x2)[k] += h;
            const IntensityCascade m = chain(x1, x2);
            const std::array<double, 4> fd = {(m.R_front - base.R_front) / h, (m.T_back - base.T_back) / h,
                                              (m.T_fwd - base.T_fwd) / h, (m.R_back - base.R_back) / h};
            // Row 4 * blk + k holds the derivatives of the four totals with respect to input k of
            // block blk; input 2 of the second block is row 6. The first block's rows pass only if
            // later cascade steps carry them along by the chain rule.
            for (std::size_t q = 0; q < 4; ++q) EXPECT_NEAR(base.rows[4 * blk + k][q], fd[q], 1e-6);
        }
    // facing perfect mirrors: no transmission, the outer reflections stay
    IntensityCascade m;
    m = cascade_intensity_blocks(m, {0.2, 0.0, 0.0, 1.0}, true);
    // The facing reflections are both 1, so the round-trip denominator 1 - 1 * 1 is zero, and a
    // plain evaluation would give 0 / 0 instead of the exact values expected below.
    m = cascade_intensity_blocks(m, {1.0, 0.0, 0.0, 0.4}, true);
    EXPECT_EQ(m.T_fwd, 0.0);
    EXPECT_EQ(m.T_back, 0.0);
    EXPECT_EQ(m.R_front, 0.2);
    EXPECT_EQ(m.R_back, 0.4);
}
