// Coherent-block kernel: the two-port scattering matrix of a run of rows
// [start, end] of a layer stack at one wavelength and one angle, plus the
// scalar building blocks it is made of (admittances, the decaying root of
// cos(theta), interface roughness factors, Redheffer star products).
//
// Everything here is a pure function of read-only inputs and allocates nothing:
// the solver, the needle gradients and the mode analysis call it from every
// worker thread at once.
//
// Conventions:
//   * rows: row `start` is the incidence-side medium, row `end` the exit-side
//     medium; both are semi-infinite inside the block.
//   * the roughness of the interface between rows j-1 and j is stored at row j.
//   * s amplitudes are ratios of the electric field; p amplitudes are ratios of
//     its component parallel to the interfaces (so s and p agree at normal
//     incidence).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith {

inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kPi = 3.141592653589793;

// Interface roughness profile codes. Codes 1 to 4 scale the Fresnel coefficients
// by W(q); NevotCroce uses exponentials of kz and sigma directly. Every other
// value behaves as None.
enum class RoughType : std::int32_t {
    None = 0,
    Linear = 1,
    Step = 2,
    Exponential = 3,
    ErrorFunction = 4,
    NevotCroce = 5,
};

// Complex amplitudes and intensities of one coherent block.
struct BlockSMatrix {
    cplx r_front{0.0, 0.0};  // reflection for light arriving from row start
    cplx t_back{1.0, 0.0};   // transmission from row end to row start
    cplx t_fwd{1.0, 0.0};    // transmission from row start to row end
    cplx r_back{0.0, 0.0};   // reflection for light arriving from row end
    double R_front = 0.0;
    double T_back = 1.0;
    double T_fwd = 1.0;
    double R_back = 0.0;
};

struct BlockSMatrixSP {
    BlockSMatrix s;
    BlockSMatrix p;
};

// Intensities of a block as the incoherent cascade sees it.
struct RealBlock {
    double rf = 0.0;  // front reflectance
    double tb = 1.0;  // backward transmittance
    double tf = 1.0;  // forward transmittance
    double rb = 0.0;  // back reflectance
};

// The p-s cross products of one block, cascaded like intensities.
struct CrossSMatrix {
    cplx cf{0.0, 0.0};  // rp * conj(rs)   (front reflection)
    cplx db{1.0, 0.0};  // tbp * conj(tbs) (backward transmission)
    cplx df{1.0, 0.0};  // tp * conj(ts)   (forward transmission)
    cplx cb{0.0, 0.0};  // rbp * conj(rbs) (back reflection)
};

// Four complex amplitudes (r_front, t_back, t_fwd, r_back) of a block.
struct AmpBlock {
    cplx r_front{0.0, 0.0};
    cplx t_back{1.0, 0.0};
    cplx t_fwd{1.0, 0.0};
    cplx r_back{0.0, 0.0};
};

// ---- small complex helpers -------------------------------------------------
// Plain textbook complex products (no C99 Annex G recovery of inf*0): the same
// operation sequence everywhere, so the s, p and two-polarisation forms give the
// same bits.
inline cplx cmul(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline double cnorm(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }
inline double cabs_fast(cplx a) {
    double m = cnorm(a);
    if (m > 1e-290 && m < 1e290) return std::sqrt(m);
    return std::hypot(a.real(), a.imag());
}
// 1/a as conj(a)/h/h with h = hypot(Re a, Im a): dividing twice by the modulus
// never forms |a|^2, which would overflow or underflow long before 1/a does;
// a = 0 gives NaN. The cached index reciprocals and the whole-block Redheffer
// products use exactly this form.
inline cplx recip_hypot(cplx a) {
    const double h = std::hypot(a.real(), a.imag());
    return {a.real() / h / h, -a.imag() / h / h};
}
// 1/a as conj(a)/|a|^2 where |a|^2 is exact enough and finite, else as
// recip_hypot: the fast form for the kernel's inner loop.
inline cplx crecip(cplx a) {
    const double m = cnorm(a);
    if (m > 1e-290 && m < 1e290) {
        const double inv = 1.0 / m;
        return {a.real() * inv, -a.imag() * inv};
    }
    return recip_hypot(a);
}

// cos(theta) from the complex square root of z = 1 - sin^2(theta): the principal
// root turned so that its imaginary part is never negative, so evanescent and
// absorbed waves decay into the row. z = 0 gives 0.
inline cplx decaying_root(cplx z) {
    const double zr = z.real(), zi = z.imag();
    // Lossless propagating row: the general formula reduces to sqrt(zr) exactly.
    if (zi == 0.0 && zr > 0.0) return {std::sqrt(zr), zi};
    if (zr == 0.0 && zi == 0.0) return {0.0, 0.0};
    const double h = cabs_fast(z);
    double a, b;
    if (zr >= 0.0) {
        a = std::sqrt((zr + h) * 0.5);
        b = zi / (2.0 * a);
    } else {
        b = std::copysign(std::sqrt((h - zr) * 0.5), zi);
        a = zi / (2.0 * b);
    }
    if (b < 0.0) {
        a = -a;
        b = -b;
    }
    return {a, b};
}

// The roughness factor W(q) of codes 1 (Linear) to 4 (ErrorFunction); 1 for any
// other code, NevotCroce included (it is not a W(q) profile).
cplx w_function(cplx q, std::int32_t rough_type);

// Fresnel coefficients of one interface i -> j.
struct Interface {
    cplx r_ij, r_ji, t_ij, t_ji;
};

// Fresnel coefficients from the two tilted admittances (s: n cos, p: n / cos).
// t_ij = 2 Y_i / (Y_i + Y_j) = 1 + r_ij and t_ji = 1 - r_ij.
inline Interface fresnel(cplx y_i, cplx y_j) {
    cplx s = y_i + y_j;
    if (cnorm(s) < 1e-200) s = cplx(1e-100, 1e-100);
    Interface f;
    f.r_ij = cmul(y_i - y_j, crecip(s));
    f.r_ji = -f.r_ij;
    f.t_ij = cplx(1.0 + f.r_ij.real(), f.r_ij.imag());
    f.t_ji = cplx(1.0 - f.r_ij.real(), -f.r_ij.imag());
    return f;
}

// Roughness multipliers of one interface, shared by both polarisations:
// r_ij *= fr_ij, r_ji *= fr_ji, t_ij and t_ji *= ft. `active` is false when the
// factors are exactly 1 (no roughness, sigma = 0 or an unknown code).
struct RoughFactors {
    bool active = false;
    cplx fr_ij{1.0, 0.0};
    cplx fr_ji{1.0, 0.0};
    cplx ft{1.0, 0.0};
};

RoughFactors rough_profile_factors(std::int32_t code, double sigma, cplx kz_i, cplx kz_j);

inline RoughFactors rough_factors(std::int32_t code, double sigma, cplx kz_i, cplx kz_j) {
    // sigma = 0 gives factors of exactly 1 for every profile.
    if (sigma == 0.0 || code < 1 || code > 5) return RoughFactors{};
    return rough_profile_factors(code, sigma, kz_i, kz_j);
}

inline void apply_roughness(Interface& f, const RoughFactors& rf) {
    if (!rf.active) return;
    f.r_ij = cmul(f.r_ij, rf.fr_ij);
    f.r_ji = cmul(f.r_ji, rf.fr_ji);
    f.t_ij = cmul(f.t_ij, rf.ft);
    f.t_ji = cmul(f.t_ji, rf.ft);
}

// The multiple-reflection denominator 1 - r_back r_ij of a star product, moved
// off zero when it (nearly) vanishes: its direction kept, its modulus 1e-100.
inline bool star_denominator_vanishes(cplx d) { return cnorm(d) < 1e-200; }
inline cplx floored_star_denominator(cplx d) {
    const double h = std::hypot(d.real(), d.imag());
    d = d / (h + 1e-300) * 1e-100;
    return cplx(d.real() + 1e-300, d.imag());
}

// ---- films with a vanishing normal wavenumber --------------------------------
// A film whose index equals the invariant n0 sin(theta0) has cos(theta) = 0
// exactly: its up- and down-going waves coincide, its two interfaces become
// mirrors of opposite sign and the reflections between them 0/0. Its
// characteristic matrix stays finite ([[1, -i k0 d], [0, 1]] for s,
// [[1, 0], [-i k0 n^2 d, 1]] for p, in the n + ik convention), so a run of
// such films inside a block is taken, with its two outer interfaces, as one
// interface between the rows around it: the limit of the star product of the
// interfaces and films as cos(theta) -> 0. A run of 0 nm leaves the plain
// interface between those rows.
inline bool flat_row(cplx cos_t) { return cos_t.real() == 0.0 && cos_t.imag() == 0.0; }

struct FlatRun {
    bool on = false;
    cplx y_s, y_p;                 // admittances of the row above the run
    cplx kz;                       // kz of the row above the run
    cplx n2;                       // n^2 of the run's rows (the invariant squared)
    std::int32_t rough_type = 0;   // roughness of the run's top interface
    double rough_sigma = 0.0;
    double d = 0.0;                // the run's film thickness (films above 1e-12 nm)
};

// Opens a run at a flat row (index n, top-interface roughness code and sigma)
// below a row of admittances y_s, y_p and normal wavenumber kz.
inline FlatRun open_flat_run(cplx y_s, cplx y_p, cplx kz, cplx n, std::int32_t code, double sigma) {
    FlatRun r;
    r.on = true;
    r.y_s = y_s;
    r.y_p = y_p;
    r.kz = kz;
    r.n2 = cmul(n, n);
    r.rough_type = code;
    r.rough_sigma = sigma;
    return r;
}
inline void extend_flat_run(FlatRun& r, double d) {
    if (d > 1e-12) r.d += d;
}

// The run, closed by the row below it (admittance y_b of polarisation pol,
// 0 for s, kz_b, roughness of that interface), as one interface.
Interface flat_run_interface(const FlatRun& run, int pol, cplx y_b, cplx kz_b, std::int32_t code, double sigma,
                             double k0);

// Star product of the block so far with one interface behind it.
inline void star_interface(AmpBlock& b, const Interface& f) {
    cplx d = cplx(1.0, 0.0) - cmul(b.r_back, f.r_ij);
    if (star_denominator_vanishes(d)) d = floored_star_denominator(d);
    const cplx g = crecip(d);
    const cplx tf_g = cmul(b.t_fwd, g);
    const cplx rb_g = cmul(b.r_back, g);
    b.r_front = b.r_front + cmul(cmul(tf_g, f.r_ij), b.t_back);
    b.t_fwd = cmul(f.t_ij, tf_g);
    b.t_back = cmul(cmul(b.t_back, f.t_ji), g);
    b.r_back = f.r_ji + cmul(cmul(f.t_ij, f.t_ji), rb_g);
}

// Propagation factor exp(i kz d) of a film, with the decay enforced: the
// imaginary part of kz d is taken by its absolute value, so |P| <= 1 always.
inline cplx propagation(cplx kz, double d) {
    const double re = kz.real() * d;
    const double im = std::fabs(kz.imag() * d);
    const double m = im == 0.0 ? 1.0 : std::exp(-im);
    return {m * std::cos(re), m * std::sin(re)};
}

inline void propagate(AmpBlock& b, cplx p, cplx p2);
inline void propagate(AmpBlock& b, cplx p) { propagate(b, p, cmul(p, p)); }

// Applies one pass (p) and a round trip (p2 = p * p) through the film.
inline void propagate(AmpBlock& b, cplx p, cplx p2) {
    b.r_back = cmul(b.r_back, p2);
    b.t_fwd = cmul(b.t_fwd, p);
    b.t_back = cmul(b.t_back, p);
}

// Intensities of a block from its amplitudes and the real parts of the first
// and last admittances.
BlockSMatrix block_intensities(const AmpBlock& a, cplx y_start, cplx y_end);

// ---- the kernel ------------------------------------------------------------
// The tables are indexed by absolute row and must hold rows 0..end (the
// thickness table rows 0..end-1); a shorter table is a broken invariant (Fault).
// `n_recip_stack` is 1/n of each row, cached by the caller so the kernel never
// divides by an index. `nsin_fi` is the invariant n0 sin(theta0).
struct BlockTables {
    std::span<const cplx> n_stack;
    std::span<const cplx> n_recip_stack;
    std::span<const double> d_stack;
    std::span<const double> rough_vals;
    std::span<const std::int32_t> rough_types;
};

BlockSMatrix solve_coherent_block_s(std::size_t start, std::size_t end, const BlockTables& t,
                                    double lam, cplx nsin_fi);
BlockSMatrix solve_coherent_block_p(std::size_t start, std::size_t end, const BlockTables& t,
                                    double lam, cplx nsin_fi);
// Both polarisations in one pass over the rows; identical values to the two
// single-polarisation forms.
BlockSMatrixSP solve_coherent_block_sp(std::size_t start, std::size_t end, const BlockTables& t,
                                       double lam, cplx nsin_fi);

// One block, one polarisation (pol 0 = s, anything else p), over caller tables
// that may be short or inconsistent: 1/n is built here for every row, every row
// is checked before it is read, and start >= end gives the identity block of
// row start. A missing row is refused with a text naming the table.
Result<BlockSMatrix> solve_coherent_block_fields(std::uint64_t start, std::uint64_t end,
                                                 std::span<const cplx> n_stack,
                                                 std::span<const double> d_stack,
                                                 std::span<const double> rough_vals,
                                                 std::span<const std::int32_t> rough_types,
                                                 double lam, cplx nsin_fi, std::int32_t pol);

// ---- Redheffer products of whole blocks -------------------------------------
// Intensity cascade of block a then block b; a vanishing denominator (two
// perfect mirrors facing each other) gives zero transmission.
RealBlock redheffer_product_real(const RealBlock& a, const RealBlock& b);
// The same cascade for the complex p-s cross products.
CrossSMatrix redheffer_product_cross(const CrossSMatrix& a, const CrossSMatrix& b);
// Star product of two amplitude blocks; the denominator is floored, never zero.
AmpBlock redheffer_product_complex_field(const AmpBlock& a, const AmpBlock& b);

}  // namespace corlith
