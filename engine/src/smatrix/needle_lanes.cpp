// Compiled once per instruction set by Highway's foreach_target; HWY_ONCE holds
// the dispatching entry points.
#include "smatrix/needle_lanes.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/result.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/needle_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "smatrix/lane_math.hpp"

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = LaneD;
using V = LaneV;
constexpr std::size_t kN = kLaneN;
static_assert(kNeedleLanePad % kN == 0, "the padding is a whole number of vectors");

}  // namespace

// exp(i kz t) per lane for a lane-wise kz (a lossless lane has modulus exactly 1).
// Where the instruction set has them, the inline sin, cos and exp serve every
// lane whose phase is within their range and that decays (t >= 0); any other
// lane takes the library's, so a lane's value depends on its own arguments alone.
HWY_INLINE void PhaseExpLanes(V kr, V ki, V t, V& re, V& im) {
    const D d;
    const V one = hn::Set(d, 1.0);
    const V ph = hn::Mul(kr, t), decay = hn::Neg(hn::Mul(ki, t));
    const auto lossless = hn::Eq(ki, hn::Zero(d));
    const bool all_lossless = hn::AllTrue(d, lossless);
    V s, c, m;
    auto near = hn::FirstN(d, 0);
    if constexpr (kHasNearMath) {
        near = hn::And(hn::Le(hn::Abs(ph), hn::Set(d, kNearMathLimit)), hn::Or(lossless, hn::Le(decay, hn::Zero(d))));
        SinCosNear(ph, s, c);
        // Rows without loss (every lane) have modulus 1 whatever the exponential says.
        m = all_lossless ? one : hn::IfThenElse(lossless, one, ExpNonPositive(hn::Min(decay, hn::Zero(d))));
        re = hn::Mul(m, c);
        im = hn::Mul(m, s);
        if (HWY_LIKELY(hn::AllTrue(d, near))) return;
    }
    V s2, c2;
    SinCos(ph, s2, c2);
    const V m2 = all_lossless ? one : hn::IfThenElse(lossless, one, Exp(decay));
    re = hn::IfThenElse(near, re, hn::Mul(m2, c2));
    im = hn::IfThenElse(near, im, hn::Mul(m2, s2));
}

// x and y of every lane at offset o, each from its own exponential (y from x by
// one division where both are large enough).
HWY_INLINE void SplitLanes(V o, V kr, V ki, V dd, V e2r, V e2i, V& x_r, V& x_i, V& y_r, V& y_i) {
    const D d;
    const V two = hn::Set(d, 2.0), one = hn::Set(d, 1.0), tiny = hn::Set(d, 1e-280);
    PhaseExpLanes(kr, ki, hn::Mul(two, o), x_r, x_i);
    const V nx = hn::Add(hn::Mul(x_r, x_r), hn::Mul(x_i, x_i));
    const V ne = hn::Add(hn::Mul(e2r, e2r), hn::Mul(e2i, e2i));
    const auto ok = hn::And(hn::Gt(nx, tiny), hn::Gt(ne, tiny));
    // y = e_host2 conj(x) / |x|^2: one division instead of a second exponential.
    const V r = hn::Div(one, nx);
    const V cr = hn::Mul(x_r, r), ci = hn::Neg(hn::Mul(x_i, r));
    y_r = hn::Sub(hn::Mul(e2r, cr), hn::Mul(e2i, ci));
    y_i = hn::Add(hn::Mul(e2r, ci), hn::Mul(e2i, cr));
    if (HWY_UNLIKELY(!hn::AllTrue(d, ok))) {
        V z_r, z_i;
        PhaseExpLanes(kr, ki, hn::Mul(two, hn::Sub(dd, o)), z_r, z_i);
        y_r = hn::IfThenElse(ok, y_r, z_r);
        y_i = hn::IfThenElse(ok, y_i, z_i);
    }
}

// Writes a tile of one output, kN depths (tile[s * kN + l]: depth i0 + s, lane
// l) of which the first m are set, into each lane's row at depths i0 .. i0 + m - 1:
// a transpose, so that each row is stored in one vector.
HWY_INLINE void FlushTile(const double* tile, double* const* rows, std::size_t i0, std::size_t m) {
    const D d;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || (defined(HWY_AVX3_ZEN4) && HWY_TARGET == HWY_AVX3_ZEN4)
    static_assert(kN == 8, "an AVX-512 vector holds eight doubles");
    // The masked forms with every lane set: the unmasked ones pass GCC an
    // undefined source vector that it then warns about.
    constexpr __mmask8 kAll = 0xFF;
    // r[k] (k < 4): lanes 0-3 of depths k and k + 4; r[k + 4]: lanes 4-7 of
    // the same. Each half comes straight from memory, sparing the shuffle
    // unit a first stage.
    __m512d r[8];
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t h = 0; h < 2; ++h) {
            const __m256d first = _mm256_loadu_pd(tile + 8 * k + 4 * h);
            const __m512d low = _mm512_mask_broadcast_f64x4(_mm512_setzero_pd(), kAll, first);
            r[4 * h + k] = _mm512_mask_insertf64x4(low, kAll, low, _mm256_loadu_pd(tile + 8 * (k + 4) + 4 * h), 1);
        }
    // Within each group of four, a 4x4 transpose of both halves: pairs of
    // depths side by side, then each lane's four pairs gathered.
    const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    __m512d c[8];
    for (std::size_t h = 0; h < 2; ++h) {
        const __m512d* g = r + 4 * h;
        const __m512d t0 = _mm512_mask_unpacklo_pd(g[0], kAll, g[0], g[1]);
        const __m512d t1 = _mm512_mask_unpackhi_pd(g[0], kAll, g[0], g[1]);
        const __m512d t2 = _mm512_mask_unpacklo_pd(g[2], kAll, g[2], g[3]);
        const __m512d t3 = _mm512_mask_unpackhi_pd(g[2], kAll, g[2], g[3]);
        c[4 * h + 0] = _mm512_mask_permutex2var_pd(t0, kAll, even, t2);
        c[4 * h + 1] = _mm512_mask_permutex2var_pd(t1, kAll, even, t3);
        c[4 * h + 2] = _mm512_mask_permutex2var_pd(t0, kAll, odd, t2);
        c[4 * h + 3] = _mm512_mask_permutex2var_pd(t1, kAll, odd, t3);
    }
    const __mmask8 keep = static_cast<__mmask8>((1u << m) - 1u);
    for (std::size_t l = 0; l < 8; ++l) {
        if (!rows[l]) continue;
        if (m == 8)
            _mm512_storeu_pd(rows[l] + i0, c[l]);
        else
            _mm512_mask_storeu_pd(rows[l] + i0, keep, c[l]);
    }
    (void)d;
#else
    (void)d;
    for (std::size_t l = 0; l < kN; ++l) {
        if (!rows[l]) continue;
        for (std::size_t s = 0; s < m; ++s) rows[l][i0 + s] = tile[s * kN + l];
    }
#endif
}

// One output's form over a host row, every lane: Re(a x + b y) + c.
struct FormV {
    V a_r, a_i, b_r, b_i, c;
};

HWY_INLINE FormV LoadForm(const NeedleFormLanes& f, std::size_t l0) {
    const D d;
    return {hn::Load(d, f.a_re + l0), hn::Load(d, f.a_im + l0), hn::Load(d, f.b_re + l0),
            hn::Load(d, f.b_im + l0), hn::Load(d, f.c + l0)};
}

HWY_INLINE V FormValue(const FormV& f, V x_r, V x_i, V y_r, V y_i) {
    V v = hn::MulAdd(f.a_r, x_r, f.c);
    v = hn::NegMulAdd(f.a_i, x_i, v);
    v = hn::MulAdd(f.b_r, y_r, v);
    return hn::NegMulAdd(f.b_i, y_i, v);
}

// x * s
HWY_INLINE void CMulFma(V& x_r, V& x_i, V s_r, V s_i) {
    const V r = hn::MulSub(x_r, s_r, hn::Mul(x_i, s_i));
    x_i = hn::MulAdd(x_r, s_i, hn::Mul(x_i, s_r));
    x_r = r;
}

// A run's row as the lanes see it, and its step factors.
struct CarryRow {
    V kr, ki, dd, e2r, e2i, sf_r, sf_i, sb_r, sb_i;
    hn::Mask<D> can;  // lanes that may carry
};

// Carries x and y from depth k - 1 through the following depths that advance by
// the run's step (up to rounding), at most kCarry of them, handing each to
// `emit`; returns the first depth not carried. Without kAll, lanes that may not
// carry take their own exponentials at every depth (the loop then calls the
// vector math; with kAll it keeps its state in registers).
template <bool kAll, class Emit>
HWY_INLINE std::size_t CarryDepths(const CarryRow& row, const double* o, const double* adv, std::size_t k,
                                   std::size_t count, V& x_r0, V& x_i0, V& y_r0, V& y_i0, const Emit& emit) {
    constexpr std::size_t kCarry = 31;
    const D d;
    V x_r = x_r0, x_i = x_i0, y_r = y_r0, y_i = y_i0;
    const V kr = row.kr, ki = row.ki, sf_r = row.sf_r, sf_i = row.sf_i, sb_r = row.sb_r, sb_i = row.sb_i;
    for (std::size_t n = 0; n < kCarry && k < count; ++n, ++k) {
        const double two_eps = adv[k];
        if (!(two_eps == two_eps)) break;  // not an advance by the step
        CMulFma(x_r, x_i, sf_r, sf_i);
        CMulFma(y_r, y_i, sb_r, sb_i);
        if (two_eps != 0.0) {
            // exp(+-2 i kz eps) ~ 1 +- 2 i kz eps for a rounding-sized eps:
            // x += i dl x, y -= i dl y with dl = 2 kz eps.
            const V e2 = hn::Set(d, two_eps);
            const V dl_r = hn::Mul(e2, kr), dl_i = hn::Mul(e2, ki);
            const V xr = hn::NegMulAdd(x_i, dl_r, hn::NegMulAdd(x_r, dl_i, x_r));
            x_i = hn::MulAdd(x_r, dl_r, hn::NegMulAdd(x_i, dl_i, x_i));
            x_r = xr;
            const V yr = hn::MulAdd(y_i, dl_r, hn::MulAdd(y_r, dl_i, y_r));
            y_i = hn::NegMulAdd(y_r, dl_r, hn::MulAdd(y_i, dl_i, y_i));
            y_r = yr;
        }
        if constexpr (!kAll) {
            // Lanes that do not carry take their own exponentials.
            V f_r, f_i, g_r, g_i;
            SplitLanes(hn::Set(d, o[k]), kr, ki, row.dd, row.e2r, row.e2i, f_r, f_i, g_r, g_i);
            x_r = hn::IfThenElse(row.can, x_r, f_r);
            x_i = hn::IfThenElse(row.can, x_i, f_i);
            y_r = hn::IfThenElse(row.can, y_r, g_r);
            y_i = hn::IfThenElse(row.can, y_i, g_i);
        }
        emit(k, x_r, x_i, y_r, y_i);
    }
    x_r0 = x_r;
    x_i0 = x_i;
    y_r0 = y_r;
    y_i0 = y_i;
    return k;
}

// Whether two vectors carry the same bits in every lane.
HWY_INLINE bool SameBits(V a, V b) {
    const hn::RebindToUnsigned<D> du;
    return hn::AllTrue(du, hn::Eq(hn::BitCast(du, a), hn::BitCast(du, b)));
}

// The step factors of the latest two (kz, step) pairs: stacks of few materials
// on a uniform depth grid meet the same ones run after run. Equal inputs give
// equal bits, so taking them over changes nothing.
struct StepMemo {
    V kr[2], ki[2], sf_r[2], sf_i[2], sb_r[2], sb_i[2];
    std::uint64_t step[2] = {};
    int count = 0;
    HWY_INLINE void factors(V kr_in, V ki_in, double step_in, V& f_r, V& f_i, V& b_r, V& b_i) {
        const D d;
        std::uint64_t bits;
        std::memcpy(&bits, &step_in, sizeof bits);
        for (int q = 0; q < count; ++q)
            if (step[q] == bits && SameBits(kr[q], kr_in) && SameBits(ki[q], ki_in)) {
                f_r = sf_r[q];
                f_i = sf_i[q];
                b_r = sb_r[q];
                b_i = sb_i[q];
                return;
            }
        PhaseExpLanes(kr_in, ki_in, hn::Set(d, 2.0 * step_in), f_r, f_i);
        PhaseExpLanes(kr_in, ki_in, hn::Set(d, -2.0 * step_in), b_r, b_i);
        kr[1] = kr[0], ki[1] = ki[0], sf_r[1] = sf_r[0], sf_i[1] = sf_i[0], sb_r[1] = sb_r[0], sb_i[1] = sb_i[0];
        step[1] = step[0];
        kr[0] = kr_in, ki[0] = ki_in, sf_r[0] = f_r, sf_i[0] = f_i, sb_r[0] = b_r, sb_i[0] = b_i;
        step[0] = bits;
        count = count < 2 ? count + 1 : 2;
    }
};

// kOuts: the number of outputs when known at compile time (their forms then
// stay in registers through a run), 0 to take n_outs.
template <std::size_t kOuts>
void ScanOutputs(const double* offsets, const double* advance, const NeedleRun* runs, std::size_t n_runs,
                 const NeedleHostLanes* hosts, const NeedleFormLanes* forms, std::size_t n_outs_at_run_time,
                 double* const* rows) {
    const D d;
    static_assert(kNeedleBatch % kN == 0, "a batch is a whole number of vectors");
    const std::size_t n_outs = kOuts ? kOuts : n_outs_at_run_time;
    constexpr std::size_t kHeld = kOuts ? kOuts : 1;
    // Fresh exponentials at a run's first depth and after every kCarry carried
    // depths (see CarryDepths).
    const V two = hn::Set(d, 2.0), zero = hn::Zero(d);
    std::size_t n_depths = 0;
    for (std::size_t q = 0; q < n_runs; ++q) n_depths += runs[q].count;
    HWY_ALIGN double tile[kNeedleMaxOutputs * kN * kN];
    for (std::size_t l0 = 0; l0 < kNeedleBatch; l0 += kN) {
        StepMemo memo;
        // Per output a tile of kN depths x kN lanes, written out whenever it is
        // full (depths are tiled from 0: the runs follow each other through
        // every depth).
        FormV held[kHeld];
        const NeedleFormLanes* fr = nullptr;
        auto emit = [&](std::size_t i, V x_r, V x_i, V y_r, V y_i) HWY_ATTR {
            const std::size_t slot = i % kN;
            if constexpr (kOuts != 0) {
                for (std::size_t j = 0; j < kOuts; ++j)
                    hn::Store(FormValue(held[j], x_r, x_i, y_r, y_i), d, tile + (j * kN + slot) * kN);
            } else {
                for (std::size_t j = 0; j < n_outs; ++j)
                    hn::Store(FormValue(LoadForm(fr[j], l0), x_r, x_i, y_r, y_i), d, tile + (j * kN + slot) * kN);
            }
            if (slot == kN - 1 || i + 1 == n_depths)
                for (std::size_t j = 0; j < n_outs; ++j)
                    FlushTile(tile + j * kN * kN, rows + j * kNeedleBatch + l0, i - slot, slot + 1);
        };
        for (std::size_t q = 0; q < n_runs; ++q) {
            const NeedleRun& run = runs[q];
            const NeedleHostLanes& host = hosts[run.host];
            fr = forms + run.host * n_outs;
            if constexpr (kOuts != 0)
                for (std::size_t j = 0; j < kOuts; ++j) held[j] = LoadForm(fr[j], l0);
            const V kr = hn::Load(d, host.kz_re + l0), ki = hn::Load(d, host.kz_im + l0);
            const V dd = hn::Load(d, host.d + l0);
            const V e2r = hn::Load(d, host.e2_re + l0), e2i = hn::Load(d, host.e2_im + l0);
            const double* o = offsets + run.first;
            const double* adv = advance + run.first;
            const double step = run.count > 1 ? o[1] - o[0] : 0.0;
            // Lanes that may carry: a finite step, and an attenuation that keeps
            // every x and y far above the underflow range.
            auto can = hn::And(hn::Eq(hn::Sub(dd, dd), zero),
                               hn::Or(hn::Eq(ki, zero), hn::Lt(hn::Mul(hn::Mul(two, ki), hn::Add(dd, hn::Set(d, std::fabs(step)))),
                                                              hn::Set(d, 600.0))));
            if (!(step != 0.0 && std::isfinite(step))) can = hn::FirstN(d, 0);
            const bool any_carry = !hn::AllFalse(d, can);
            const bool all_carry = hn::AllTrue(d, can);
            V sf_r = hn::Set(d, 1.0), sf_i = zero, sb_r = sf_r, sb_i = zero;
            if (any_carry) memo.factors(kr, ki, step, sf_r, sf_i, sb_r, sb_i);
            std::size_t k = 0;
            while (k < run.count) {
                V x_r, x_i, y_r, y_i;
                SplitLanes(hn::Set(d, o[k]), kr, ki, dd, e2r, e2i, x_r, x_i, y_r, y_i);
                emit(run.first + k, x_r, x_i, y_r, y_i);
                ++k;
                if (!any_carry) continue;
                // Depths that advance by the step (up to rounding) carry x and y.
                const CarryRow row{kr, ki, dd, e2r, e2i, sf_r, sf_i, sb_r, sb_i, can};
                auto carried = [&](std::size_t kk, V a, V b, V c, V e) HWY_ATTR { emit(run.first + kk, a, b, c, e); };
                if (all_carry)
                    k = CarryDepths<true>(row, o, adv, k, run.count, x_r, x_i, y_r, y_i, carried);
                else
                    k = CarryDepths<false>(row, o, adv, k, run.count, x_r, x_i, y_r, y_i, carried);
            }
        }
    }
}

HWY_NOINLINE void ScanBatch(const double* offsets, const double* advance, const NeedleRun* runs, std::size_t n_runs,
                            const NeedleHostLanes* hosts, const NeedleFormLanes* forms, std::size_t n_outs,
                            double* const* rows) {
    switch (n_outs) {
        case 1: ScanOutputs<1>(offsets, advance, runs, n_runs, hosts, forms, n_outs, rows); break;
        case 2: ScanOutputs<2>(offsets, advance, runs, n_runs, hosts, forms, n_outs, rows); break;
        case 3: ScanOutputs<3>(offsets, advance, runs, n_runs, hosts, forms, n_outs, rows); break;
        case 4: ScanOutputs<4>(offsets, advance, runs, n_runs, hosts, forms, n_outs, rows); break;
        default: ScanOutputs<0>(offsets, advance, runs, n_runs, hosts, forms, n_outs, rows); break;
    }
    ClearUpperHalves();
}

HWY_NOINLINE void PropagationLanes(const double* kz_re, const double* kz_im, const double* th,
                                   std::size_t count, double* p_re, double* p_im) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    for (std::size_t i = 0; i < count; i += kN) {
        const V t = hn::LoadU(d, th + i);
        const V re = hn::Mul(hn::LoadU(d, kz_re + i), t);
        const V im = hn::Abs(hn::Mul(hn::LoadU(d, kz_im + i), t));
        // A lossless film has modulus exactly 1.
        const V m = hn::IfThenElse(hn::Eq(im, zero), one, Exp(hn::Neg(im)));
        V sn, cs;
        SinCos(re, sn, cs);
        hn::StoreU(hn::Mul(m, cs), d, p_re + i);
        hn::StoreU(hn::Mul(m, sn), d, p_im + i);
    }
    ClearUpperHalves();
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(ScanBatch);

void needle_scan_advances(const double* offsets, const NeedleRun* runs, std::size_t n_runs, double* advance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t q = 0; q < n_runs; ++q) {
        const double* o = offsets + runs[q].first;
        double* adv = advance + runs[q].first;
        const std::size_t count = runs[q].count;
        adv[0] = nan;
        const double step = count > 1 ? o[1] - o[0] : 0.0;
        const double tol_step = 1e-12 * std::fabs(step);
        for (std::size_t k = 1; k < count; ++k) {
            const double eps = (o[k] - o[k - 1]) - step;
            adv[k] = std::fabs(eps) <= tol_step + 1e-12 * std::fabs(o[k]) ? 2.0 * eps : nan;
        }
    }
}

void needle_scan_batch(const double* offsets, const double* advance, const NeedleRun* runs, std::size_t n_runs,
                       const NeedleHostLanes* hosts, const NeedleFormLanes* forms, std::size_t n_outs,
                       double* const* rows) {
    CORLITH_ENSURE(n_outs <= kNeedleMaxOutputs, "needle scan over more outputs than it holds");
    HWY_DYNAMIC_DISPATCH(ScanBatch)(offsets, advance, runs, n_runs, hosts, forms, n_outs, rows);
}

HWY_EXPORT(PropagationLanes);

void needle_propagation_lanes(const double* kz_re, const double* kz_im, const double* d,
                              std::size_t count, double* p_re, double* p_im) {
    HWY_DYNAMIC_DISPATCH(PropagationLanes)(kz_re, kz_im, d, count, p_re, p_im);
}

}  // namespace corlith
#endif  // HWY_ONCE
