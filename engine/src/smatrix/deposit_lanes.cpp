// The thickness deposits of a batch of points, one point per lane. Compiled
// once per instruction set by Highway's foreach_target; HWY_ONCE holds the
// dispatching entry point. The arithmetic is deposit_lanes.hpp's, shared with
// the one-point thickness_derivative.
#include "smatrix/deposit_lanes.hpp"

#include <cstring>

#include "common/result.hpp"
#include "smatrix/lane_complex.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "smatrix/deposit_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "smatrix/lane_math.hpp"

HWY_BEFORE_NAMESPACE();
namespace corlith {
namespace HWY_NAMESPACE {
namespace {

// The parts of the forward stack above a film that its derivatives read.
struct AboveLanes {
    CplxLanes t_back, t_fwd, r_back;
};

// Lane i of each value to dst[i * stride] for the batch's lanes: the batch's
// points are rows of the deposit matrices, its parameters their columns.
HWY_INLINE void StoreColumn(LaneVec v, double* dst, std::size_t stride, std::size_t count) {
    if (count == kLaneBatch) {
        for (std::size_t i = 0; i < kLaneBatch; ++i) dst[i * stride] = v[i];
        return;
    }
    for (std::size_t i = 0; i < count; ++i) dst[i * stride] = v[i];
}

// The lanes whose round trip may need the floor (|D|^2 < 1e-200; the test also
// takes in |D|^2 = 1e-200 and NaN, which the one-point form then leaves as it
// finds them), finished by the one-point form.
HWY_NOINLINE void FlooredLanes(const LaneRow& row, int pol, const CplxLanes& e, const CplxLanes& r,
                               const CplxLanes& t, const LaneVec& kappa2, LaneBits flagged, LaneVec& d_r,
                               LaneVec& d_t) {
    for (std::size_t i = 0; i < kLaneBatch; ++i) {
        if (!(flagged[i] >> 63)) continue;
        const ThicknessDerivativeOf<cplx> d =
            thickness_derivative(lane_of(row.fwd[pol], i), lane_of(row.bwd[pol].r_front, i), lane_of(row.kz, i),
                                 cplx(e.re[i], e.im[i]), cplx(t.re[i], t.im[i]));
        d_r[i] = 2.0 * (d.dr.real() * r.re[i] + d.dr.imag() * r.im[i]);
        d_t[i] = kappa2[i] * (d.dt.real() * t.re[i] + d.dt.imag() * t.im[i]);
    }
}

// Whether lo < m < hi in every lane (false for NaN).
HWY_INLINE bool AllBetween(const LaneVec& m, double lo, double hi) {
    namespace hn = hwy::HWY_NAMESPACE;
    const LaneD d;
    alignas(64) double v[kLaneBatch];
    std::memcpy(v, &m, sizeof v);
    auto ok = hn::Gt(hn::Load(d, v), hn::Set(d, lo));
    ok = hn::And(ok, hn::Lt(hn::Load(d, v), hn::Set(d, hi)));
    for (std::size_t q = kLaneN; q < kLaneBatch; q += kLaneN) {
        const auto x = hn::Load(d, v + q);
        ok = hn::And(ok, hn::And(hn::Gt(x, hn::Set(d, lo)), hn::Lt(x, hn::Set(d, hi))));
    }
    return hn::AllTrue(d, ok);
}

// Both polarisations of each film in turn: the film's row is read once, and
// its propagation factor squared once.
template <bool kWithT>
HWY_INLINE void FilmColumns(const LaneRow* rows, std::size_t last, const double* thickness,
                            const std::size_t* film_rows, std::size_t n_par, const DepositOutputs& out) {
    CplxLanes r[2], t[2];
    // 2 kappa per lane, the factor the transmittance derivative takes first.
    LaneVec kappa2[2];
    for (int pol = 0; pol < 2; ++pol) {
        r[pol] = load_lanes(rows[last].fwd[pol].r_front);
        t[pol] = load_lanes(rows[last].fwd[pol].t_fwd);
        for (std::size_t i = 0; i < kLaneBatch; ++i)
            kappa2[pol][i] = 2.0 * transmittance_factor(rows[0].eta[pol].re[i], rows[last].eta[pol].re[i]);
    }
    for (std::size_t k = 0; k < n_par; ++k) {
        const std::size_t j = film_rows[k];
        const LaneRow& row = rows[j];
        const CplxLanes e = thickness[j] > 1e-12 ? load_lanes(row.prop) : CplxLanes(1.0, 0.0);
        const CplxLanes e2 = cmul(e, e);
        const CplxLanes kz = load_lanes(row.kz);
        for (int pol = 0; pol < 2; ++pol) {
            const LaneAmp& fa = row.fwd[pol];
            const AboveLanes f{load_lanes(fa.t_back), load_lanes(fa.t_fwd), load_lanes(fa.r_back)};
            const CplxLanes g_rf = load_lanes(row.bwd[pol].r_front);
            const CplxLanes den = thickness_round_trip(f, g_rf, e2);
            // One test of |D|^2 rules out both the floor (below 1e-200) and
            // crecip's own mend (outside its safe range): in the usual case,
            // every lane between the two, crecip is its plain form.
            const LaneVec m = cnorm(den);
            const LaneVec m_inv = 1.0 / m;
            CplxLanes inv{den.re * m_inv, -den.im * m_inv};
            const bool usual = AllBetween(m, 1e-200, 1e290);
            if (HWY_UNLIKELY(!usual)) inv = crecip(den);
            const ThicknessDerivativeOf<CplxLanes> d = thickness_derivative_of(f, g_rf, kz, e2, den, inv, t[pol]);
            LaneVec d_r = 2.0 * (d.dr.re * r[pol].re + d.dr.im * r[pol].im);
            LaneVec d_t{};
            if constexpr (kWithT) d_t = kappa2[pol] * (d.dt.re * t[pol].re + d.dt.im * t[pol].im);
            if (HWY_UNLIKELY(!usual)) {
                const LaneBits flagged = not_positive(m - 1e-200);
                if (!no_lane_flagged(flagged))
                    FlooredLanes(row, pol, e, r[pol], t[pol], kappa2[pol], flagged, d_r, d_t);
            }
            StoreColumn(d_r, out.d_r[pol] + k, out.stride, out.count);
            if (kWithT && out.d_t[pol]) StoreColumn(d_t, out.d_t[pol] + k, out.stride, out.count);
        }
    }
}

}  // namespace

HWY_NOINLINE void DepositLanes(const LaneRow* rows, std::size_t last, const double* thickness,
                               const std::size_t* film_rows, std::size_t n_par, const DepositOutputs& out) {
    if (out.d_t[0] || out.d_t[1])
        FilmColumns<true>(rows, last, thickness, film_rows, n_par, out);
    else
        FilmColumns<false>(rows, last, thickness, film_rows, n_par, out);
    ClearUpperHalves();
}

}  // namespace HWY_NAMESPACE
}  // namespace corlith
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corlith {

HWY_EXPORT(DepositLanes);

void thickness_deposits_lanes(const LaneRow* rows, std::size_t last, const double* thickness,
                              std::span<const std::size_t> film_rows, const DepositOutputs& out) {
    for (std::size_t j : film_rows)
        CORLITH_ENSURE(j > 0 && j < last, "thickness deposits: a film row outside the block");
    CORLITH_ENSURE(out.count >= 1 && out.count <= kLaneBatch, "thickness deposits: batch size out of range");
    HWY_DYNAMIC_DISPATCH(DepositLanes)(rows, last, thickness, film_rows.data(), film_rows.size(), out);
}

}  // namespace corlith
#endif  // HWY_ONCE
