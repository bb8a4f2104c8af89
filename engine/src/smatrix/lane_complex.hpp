// kLaneBatch complex numbers side by side, with the operations of cplx, for
// arithmetic written once for one point and for a batch (needle_coupling_terms.hpp).
//
// CplxLanes is plain GCC vector arithmetic, free of instruction-set attributes:
// its functions inline into every instruction-set variant of a lane kernel and
// take the width of whichever they land in. Their calling convention never
// shows (they are always inlined); build the including file with -Wno-psabi.
#pragma once

#include <cstddef>
#include <cstring>

#include "smatrix/coherent_block.hpp"
#include "smatrix/coherent_lanes.hpp"

namespace corlith {

#ifndef CORLITH_LANES_INLINE
#define CORLITH_LANES_INLINE inline __attribute__((always_inline))
#endif

// W doubles side by side (W a power of two); LaneVec is a whole batch.
template <std::size_t W>
struct LaneVecOf {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
    typedef unsigned long bits __attribute__((vector_size(W * sizeof(double))));
};
template <std::size_t W>
using LaneVecW = typename LaneVecOf<W>::type;
using LaneVec = LaneVecW<kLaneBatch>;

// W complex numbers: real parts, then imaginary parts. A kernel may work on a
// batch a part at a time (W lanes of it) to keep its values in registers.
template <std::size_t W>
struct CplxLanesW {
    LaneVecW<W> re, im;
    CplxLanesW() = default;
    CORLITH_LANES_INLINE CplxLanesW(LaneVecW<W> r, LaneVecW<W> i) : re(r), im(i) {}
    // The same value in every lane.
    CORLITH_LANES_INLINE CplxLanesW(double r, double i) : re(r - LaneVecW<W>{}), im(i - LaneVecW<W>{}) {}
    CORLITH_LANES_INLINE LaneVecW<W> real() const { return re; }
    CORLITH_LANES_INLINE LaneVecW<W> imag() const { return im; }
};
using CplxLanes = CplxLanesW<kLaneBatch>;

CORLITH_LANES_INLINE CplxLanes load_lanes(const LaneCplx& a) {
    CplxLanes v;
    std::memcpy(&v.re, a.re, sizeof v.re);
    std::memcpy(&v.im, a.im, sizeof v.im);
    return v;
}
// Lanes first .. first + W - 1 of a batch's value.
template <std::size_t W>
CORLITH_LANES_INLINE CplxLanesW<W> load_lanes(const LaneCplx& a, std::size_t first) {
    CplxLanesW<W> v;
    std::memcpy(&v.re, a.re + first, sizeof v.re);
    std::memcpy(&v.im, a.im + first, sizeof v.im);
    return v;
}
CORLITH_LANES_INLINE void store_lanes(CplxLanes v, LaneCplx& a) {
    std::memcpy(a.re, &v.re, sizeof v.re);
    std::memcpy(a.im, &v.im, sizeof v.im);
}

template <std::size_t W>
using LaneBitsW = typename LaneVecOf<W>::bits;
using LaneBits = LaneBitsW<kLaneBatch>;

// Top bit set in the lanes where x > 0 fails (x <= 0 or NaN), by integer
// arithmetic on the bits: a comparison in a function without the instruction
// set's attributes is split into scalar ones before it is ever inlined.
template <std::size_t W>
CORLITH_LANES_INLINE LaneBitsW<W> not_positive(LaneVecW<W> x) {
    LaneBitsW<W> b;
    std::memcpy(&b, &x, sizeof b);
    // x > 0 exactly when its bits, less one, lie in [0, bits of the largest finite].
    const LaneBitsW<W> u = b - 1;
    return u | (0x7fefffffffffffffUL - u);
}

// Whether the top bit is clear in every lane.
template <std::size_t W>
CORLITH_LANES_INLINE bool no_lane_flagged(LaneBitsW<W> m) {
    if constexpr (W == 8) {
        m |= __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
        m |= __builtin_shufflevector(m, m, 2, 3, 0, 1, 4, 5, 6, 7);
        m |= __builtin_shufflevector(m, m, 1, 0, 2, 3, 4, 5, 6, 7);
        return (m[0] >> 63) == 0;
    } else {
        unsigned long any = 0;
        for (std::size_t k = 0; k < W; ++k) any |= m[k];
        return (any >> 63) == 0;
    }
}

// The same for a whole batch.
CORLITH_LANES_INLINE LaneBits not_positive(LaneVec x) { return not_positive<kLaneBatch>(x); }
CORLITH_LANES_INLINE bool no_lane_flagged(LaneBits m) { return no_lane_flagged<kLaneBatch>(m); }

// The operations of cplx (std::complex's + and -, cmul, cnorm, crecip, a real
// times a complex) on every lane.
template <std::size_t W>
CORLITH_LANES_INLINE CplxLanesW<W> operator+(CplxLanesW<W> a, CplxLanesW<W> b) {
    return {a.re + b.re, a.im + b.im};
}
template <std::size_t W>
CORLITH_LANES_INLINE CplxLanesW<W> operator-(CplxLanesW<W> a, CplxLanesW<W> b) {
    return {a.re - b.re, a.im - b.im};
}
template <std::size_t W>
CORLITH_LANES_INLINE CplxLanesW<W> operator*(double s, CplxLanesW<W> a) {
    return {s * a.re, s * a.im};
}
template <std::size_t W>
CORLITH_LANES_INLINE CplxLanesW<W> cmul(CplxLanesW<W> a, CplxLanesW<W> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <std::size_t W>
CORLITH_LANES_INLINE LaneVecW<W> cnorm(CplxLanesW<W> a) {
    return a.re * a.re + a.im * a.im;
}
// crecip: conj(a)/|a|^2 where |a|^2 is in the safe range, recip_hypot in the
// lanes where it is not.
template <std::size_t W>
CORLITH_LANES_INLINE CplxLanesW<W> crecip(CplxLanesW<W> a) {
    const LaneVecW<W> m = cnorm(a);
    const LaneVecW<W> inv = 1.0 / m;
    CplxLanesW<W> out{a.re * inv, -a.im * inv};
    // m > 1e-290 and m < 1e290 exactly when both differences are positive (a
    // difference of doubles is zero only between equal ones).
    if (__builtin_expect(!no_lane_flagged<W>(not_positive<W>(m - 1e-290) | not_positive<W>(1e290 - m)), 0)) {
        for (std::size_t k = 0; k < W; ++k) {
            if (m[k] > 1e-290 && m[k] < 1e290) continue;
            const cplx r = recip_hypot({a.re[k], a.im[k]});
            out.re[k] = r.real();
            out.im[k] = r.imag();
        }
    }
    return out;
}

// A two-port of a batch, entry by entry.
struct AmpLanes {
    CplxLanes r_front, t_back, t_fwd, r_back;
};
CORLITH_LANES_INLINE AmpLanes load_lanes(const LaneAmp& a) {
    return {load_lanes(a.r_front), load_lanes(a.t_back), load_lanes(a.t_fwd), load_lanes(a.r_back)};
}

}  // namespace corlith
