// The thickness deposits of a batch of points, one point per lane. Compiled
// once per instruction set by Highway's foreach_target; HWY_ONCE holds the
// dispatching entry point. The arithmetic is deposit_lanes.hpp's, shared with
// the one-point thickness_derivative.
#include "smatrix/deposit_lanes.hpp"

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

template <bool kWithT>
HWY_INLINE void FilmColumns(const LaneRow* rows, std::size_t last, const double* thickness,
                            const std::size_t* film_rows, std::size_t n_par, int pol, const DepositOutputs& out) {
    const CplxLanes r = load_lanes(rows[last].fwd[pol].r_front), t = load_lanes(rows[last].fwd[pol].t_fwd);
    // 2 kappa per lane, the factor the transmittance derivative takes first.
    LaneVec kappa2;
    for (std::size_t i = 0; i < kLaneBatch; ++i)
        kappa2[i] = 2.0 * transmittance_factor(rows[0].eta[pol].re[i], rows[last].eta[pol].re[i]);
    for (std::size_t k = 0; k < n_par; ++k) {
        const std::size_t j = film_rows[k];
        const LaneRow& row = rows[j];
        const CplxLanes e = thickness[j] > 1e-12 ? load_lanes(row.prop) : CplxLanes(1.0, 0.0);
        const LaneAmp& fa = row.fwd[pol];
        const AboveLanes f{load_lanes(fa.t_back), load_lanes(fa.t_fwd), load_lanes(fa.r_back)};
        const CplxLanes g_rf = load_lanes(row.bwd[pol].r_front);
        const CplxLanes e2 = cmul(e, e);
        const CplxLanes den = thickness_round_trip(f, g_rf, e2);
        const LaneBits flagged = not_positive(cnorm(den) - 1e-200);
        const ThicknessDerivativeOf<CplxLanes> d = thickness_derivative_of(f, g_rf, load_lanes(row.kz), e2, den, t);
        LaneVec d_r = 2.0 * (d.dr.re * r.re + d.dr.im * r.im);
        LaneVec d_t{};
        if constexpr (kWithT) d_t = kappa2 * (d.dt.re * t.re + d.dt.im * t.im);
        if (HWY_UNLIKELY(!no_lane_flagged(flagged))) FlooredLanes(row, pol, e, r, t, kappa2, flagged, d_r, d_t);
        StoreColumn(d_r, out.d_r[pol] + k, out.stride, out.count);
        if constexpr (kWithT) StoreColumn(d_t, out.d_t[pol] + k, out.stride, out.count);
    }
}

}  // namespace

HWY_NOINLINE void DepositLanes(const LaneRow* rows, std::size_t last, const double* thickness,
                               const std::size_t* film_rows, std::size_t n_par, const DepositOutputs& out) {
    for (int pol = 0; pol < 2; ++pol) {
        if (out.d_t[pol])
            FilmColumns<true>(rows, last, thickness, film_rows, n_par, pol, out);
        else
            FilmColumns<false>(rows, last, thickness, film_rows, n_par, pol, out);
    }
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
