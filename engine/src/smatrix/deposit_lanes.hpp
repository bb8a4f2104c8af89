// Thickness derivatives of a block's reflection and transmission amplitudes,
// written once for one point (cplx) and for a batch of points side by side
// (CplxLanes of lane_complex.hpp, one point per lane): both run the same
// operations in the same order, never a fused multiply-add, so a lane gives
// the one-point value's bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "smatrix/coherent_block.hpp"
#include "smatrix/coherent_lanes.hpp"

namespace corlith {

#ifndef CORLITH_LANES_INLINE
#define CORLITH_LANES_INLINE inline __attribute__((always_inline))
#endif

// d r_front / dd and d t_fwd / dd of a block with respect to the thickness d
// of one of its films, from the partial two-ports around the film: F from the
// entrance down to the top of the film, G from below the film to the exit, and
// the film's e = exp(i kz d). With
//     r = F.rf + F.tf F.tb G.rf e^2 / D,   t = F.tf G.tf e / D,
//     D = 1 - F.rb G.rf e^2,
// and de/dd = i kz e,
//     dr/dd = 2 i kz F.tf F.tb G.rf e^2 / D^2,   dt/dd = i kz t (2 - D) / D.
// Of G only G.rf is read.
template <class C>
struct ThicknessDerivativeOf {
    C dr, dt;
};

// D, the round trip through the film between F and G.
template <class C, class Amp>
CORLITH_LANES_INLINE C thickness_round_trip(const Amp& f, C g_r_front, C e2) {
    return C(1.0, 0.0) - cmul(cmul(f.r_back, g_r_front), e2);
}

// The derivatives from D (floored or not) and its reciprocal inv = crecip(D),
// which a caller may have formed on a cheaper path of its own.
template <class C, class Amp>
CORLITH_LANES_INLINE ThicknessDerivativeOf<C> thickness_derivative_of(const Amp& f, C g_r_front, C kz, C e2, C den,
                                                                      C inv, C t_whole) {
    const C one(1.0, 0.0);
    const C ikz(-kz.imag(), kz.real());
    const C dr = cmul(cmul(2.0 * ikz, cmul(cmul(f.t_fwd, f.t_back), cmul(g_r_front, e2))), cmul(inv, inv));
    const C dt = cmul(cmul(ikz, t_whole), cmul(2.0 * one - den, inv));
    return {dr, dt};
}
template <class C, class Amp>
CORLITH_LANES_INLINE ThicknessDerivativeOf<C> thickness_derivative_of(const Amp& f, C g_r_front, C kz, C e2, C den,
                                                                      C t_whole) {
    return thickness_derivative_of(f, g_r_front, kz, e2, den, crecip(den), t_whole);
}

// One point. A round trip that vanishes is floored to modulus 1e-100 with its
// phase kept, as the needle derivative floors it.
inline ThicknessDerivativeOf<cplx> thickness_derivative(const AmpBlock& f, cplx g_r_front, cplx kz, cplx e,
                                                        cplx t_whole) {
    const cplx e2 = cmul(e, e);
    cplx den = thickness_round_trip(f, g_r_front, e2);
    if (cnorm(den) < 1e-200) {
        const double h = std::hypot(den.real(), den.imag());
        const cplx floored = 1e-100 * den / (h + 1e-300);
        den = cplx(floored.real() + 1e-300, floored.imag());
    }
    return thickness_derivative_of(f, g_r_front, kz, e2, den, t_whole);
}

// The forward transmittance factor Re(eta_exit) / Re(eta_entrance) of a block,
// 0 when either side carries no power (admittances below 1e-15 count as 0).
inline double transmittance_factor(double y_in, double y_out) {
    y_in = y_in < 1e-15 ? 0.0 : y_in;
    y_out = y_out < 1e-15 ? 0.0 : y_out;
    return y_in > 1e-15 ? y_out / y_in : 0.0;
}

// Where a batch's deposits go: the value of lane i for parameter k to
// d_r[pol][i * stride + k] (and d_t[pol][...] when d_t[pol] is not null), for
// the batch's count of lanes; s is pol 0, p pol 1.
struct DepositOutputs {
    double* d_r[2] = {nullptr, nullptr};
    double* d_t[2] = {nullptr, nullptr};
    std::size_t stride = 0;
    std::size_t count = 0;  // 1..kLaneBatch
    // The batch is at normal incidence (at_normal_incidence): p's deposits are
    // s's, formed once and written to both.
    bool p_as_s = false;
};

// The derivatives of R_front (2 Re(dr conj r)) and T_fwd (2 kappa Re(dt conj t))
// of block [0, last] with respect to the thickness of row film_rows[k], for
// every lane of a batch whose rows block_partial_stacks_rows(0, last, ...)
// filled (the backward stacks' reflections are all it reads of them); rows
// whose thickness (`thickness[row]`) is not above 1e-12 count as bare
// interfaces. Each film row must lie strictly inside the block (Fault
// otherwise).
void thickness_deposits_lanes(const LaneRow* rows, std::size_t last, const double* thickness,
                              std::span<const std::size_t> film_rows, const DepositOutputs& out);

}  // namespace corlith
