// The needle's coupling to a host row, written once for two kinds of complex
// number: one point (cplx) and a batch of points side by side (CplxLanes of
// lane_complex.hpp, one point per lane). Both run the same operations in the
// same order, never a fused multiply-add, so a lane gives exactly the one-point
// value's bits.
#pragma once

#include <array>
#include <cstddef>

#include "smatrix/coherent_block.hpp"

namespace corlith {

#ifndef CORLITH_LANES_INLINE
#define CORLITH_LANES_INLINE inline __attribute__((always_inline))
#endif

// The rates at which a needle slab (admittance eta_n, normal wavenumber k_n) of
// thickness delta -> 0 inside a host of admittance eta changes reflections (u)
// and transmissions (v).
template <class C>
CORLITH_LANES_INLINE void needle_slab_rates(C eta, C eta_n, C k_n, C& u, C& v) {
    const C one(1.0, 0.0);
    const C rho = cmul(eta - eta_n, crecip(eta + eta_n));
    const C rho2 = cmul(rho, rho);
    const C inv = crecip(one - rho2);
    const C ik(-k_n.imag(), k_n.real());  // i k_N
    u = cmul(cmul(-2.0 * ik, rho), inv);
    v = cmul(cmul(ik, one + rho2), inv);
}

// D = 1 - F.r_back G.r_front exp(2 i kz d): the round trip between the parts of
// the stack above (F) and below (G) the host row; it does not depend on where
// the row is split.
template <class C, class Amp>
CORLITH_LANES_INLINE C needle_round_trip(const Amp& f, const Amp& g, C e_host2) {
    return C(1.0, 0.0) - cmul(cmul(f.r_back, g.r_front), e_host2);
}

// a, b and c of the amplitudes selected by `entries` (bit e for entry e), from
// the round trip D (invd = 1/D); the others are left as they were.
template <class C, class Amp>
CORLITH_LANES_INLINE void needle_coupling_terms(const Amp& f, const Amp& g, C e_host, C e_host2, C den,
                                                C invd, C u, C v, unsigned entries,
                                                std::array<C, 4>& a, std::array<C, 4>& b,
                                                std::array<C, 4>& c) {
    const C invd2 = cmul(invd, invd);
    const C e = e_host2;
    // r_front: F.t_fwd F.t_back / D^2 (U x + U G.r_front^2 e y + 2 V G.r_front e)
    if (entries & 1u) {
        const C k0 = cmul(cmul(f.t_fwd, f.t_back), invd2);
        a[0] = cmul(k0, u);
        b[0] = cmul(k0, cmul(u, cmul(cmul(g.r_front, g.r_front), e)));
        c[0] = cmul(k0, cmul(2.0 * v, cmul(g.r_front, e)));
    }
    // t_back and t_fwd: G.t F.t e^{i kz d} / D^2 (V (2 - D) + F.r_back U x + G.r_front U y)
    if (entries & 6u) {
        const C mid = cmul(v, C(2.0, 0.0) - den);
        const C fu = cmul(f.r_back, u), gu = cmul(g.r_front, u);
        if (entries & 2u) {
            const C k1 = cmul(cmul(cmul(g.t_back, f.t_back), e_host), invd2);
            a[1] = cmul(k1, fu);
            b[1] = cmul(k1, gu);
            c[1] = cmul(k1, mid);
        }
        if (entries & 4u) {
            const C k2 = cmul(cmul(cmul(g.t_fwd, f.t_fwd), e_host), invd2);
            a[2] = cmul(k2, fu);
            b[2] = cmul(k2, gu);
            c[2] = cmul(k2, mid);
        }
    }
    // r_back: G.t_back G.t_fwd / D^2 (U y + U F.r_back^2 e x + 2 V F.r_back e)
    if (entries & 8u) {
        const C k3 = cmul(cmul(g.t_back, g.t_fwd), invd2);
        a[3] = cmul(k3, cmul(u, cmul(cmul(f.r_back, f.r_back), e)));
        b[3] = cmul(k3, u);
        c[3] = cmul(k3, cmul(2.0 * v, cmul(f.r_back, e)));
    }
}

// 1/D as conj(D)/|D|^2: D is only inverted where |D|^2 >= 1e-150.
template <class C>
CORLITH_LANES_INLINE C needle_round_trip_inverse(C den) {
    const auto rn = 1.0 / cnorm(den);
    return C(den.real() * rn, -den.imag() * rn);
}

}  // namespace corlith
