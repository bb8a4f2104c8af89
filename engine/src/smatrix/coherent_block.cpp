#include "smatrix/coherent_block.hpp"

#include <string>

#include <fmt/format.h>

#include "smatrix/coherent_lanes.hpp"

namespace corlith {

cplx w_function(cplx q, std::int32_t rough_type) {
    const double a = q.real(), b = q.imag();
    switch (rough_type) {
        case 1: {  // Linear: sin(x)/x, x = sqrt(3) q
            const double u = 1.73205080757 * a, v = 1.73205080757 * b;
            const double h = std::hypot(u, v);
            if (!(h >= 1e-9)) return {1.0, 0.0};
            const double su = std::sin(u), cu = std::cos(u);
            const double shv = std::sinh(v), chv = std::cosh(v);
            const double den = u * u + v * v;
            return {(u * su * chv + v * cu * shv) / den, (u * cu * shv - v * su * chv) / den};
        }
        case 2:  // Step: cos(q)
            return {std::cos(a) * std::cosh(b), -(std::sin(a) * std::sinh(b))};
        case 3: {  // Exponential: 1 / (1 + q^2/2)
            const double zr = 1.0 + (a * a - b * b) / 2.0, zi = a * b;
            const double den = zr * zr + zi * zi;
            return {zr / den, -zi / den};
        }
        case 4: {  // ErrorFunction: exp(-q^2/2)
            const double w = -(a * a - b * b) / 2.0, phi = -(a * b);
            return std::exp(cplx(w, phi));
        }
        default:
            return {1.0, 0.0};
    }
}

RoughFactors rough_profile_factors(std::int32_t code, double sigma, cplx kz_i, cplx kz_j) {
    RoughFactors f;
    f.active = true;
    if (code == 5) {
        const cplx e_r = cplx(-2.0 * sigma * sigma, 0.0) * cmul(kz_i, kz_j);
        const cplx q = sigma * (kz_i - kz_j);
        const cplx ex = std::exp(e_r);
        f.fr_ij = ex;
        f.fr_ji = ex;
        f.ft = std::exp(cmul(q, q) * 0.5);
        return f;
    }
    f.fr_ij = w_function(2.0 * sigma * kz_i, code);
    f.fr_ji = w_function(2.0 * sigma * kz_j, code);
    f.ft = w_function(sigma * (kz_i - kz_j), code);
    return f;
}

Interface flat_run_interface(const FlatRun& run, int pol, cplx y_b, cplx kz_b, std::int32_t code, double sigma,
                             double k0) {
    // With the run's admittance Y -> 0 (s) or -> infinity (p) and its kz -> 0,
    // the outer interfaces tend to mirrors, and the multiple-reflection
    // denominator 1 + rho_a rho_b B_a A_b P^2 (B_a, A_b the run-side
    // reflection factors of the roughness, P the run's propagation) vanishes
    // like kz: with B_a A_b P^2 = 1 + g kz + O(kz^2) its ratio to the
    // transmissions through the mirrors tends to
    //   D = 2 (y_a + y_b) - k0 g q,   q = y_a y_b (s) or n^2 (p),
    // and the run-side factors themselves to 1.
    const cplx y_a = pol == 0 ? run.y_s : run.y_p;
    const cplx zero(0.0, 0.0);
    const RoughFactors ra = rough_factors(run.rough_type, run.rough_sigma, run.kz, zero);
    const RoughFactors rb = rough_factors(code, sigma, zero, kz_b);
    // P^2 gives 2 i d; the W(q) profiles are even in q and give nothing; the
    // Nevot-Croce factor exp(-2 sigma^2 kz_i kz_j) gives -2 sigma^2 kz of the
    // row beyond.
    cplx g(0.0, 2.0 * run.d);
    if (ra.active && run.rough_type == 5) g = g - (2.0 * run.rough_sigma * run.rough_sigma) * run.kz;
    if (rb.active && code == 5) g = g - (2.0 * sigma * sigma) * kz_b;
    const cplx q = pol == 0 ? cmul(y_a, y_b) : run.n2;
    cplx den = 2.0 * (y_a + y_b) - k0 * cmul(g, q);
    if (cnorm(den) < 1e-200) den = cplx(1e-100, 1e-100);
    const cplx w = 4.0 * crecip(den);
    const cplx ft = cmul(ra.ft, rb.ft);
    Interface f;
    f.t_ij = cmul(cmul(ft, y_a), w);
    f.t_ji = cmul(cmul(ft, y_b), w);
    const cplx fa2 = cmul(ra.ft, ra.ft), fb2 = cmul(rb.ft, rb.ft);
    if (pol == 0) {
        f.r_ij = ra.fr_ij - cmul(cmul(fa2, y_b), w);
        f.r_ji = rb.fr_ji - cmul(cmul(fb2, y_a), w);
    } else {
        f.r_ij = cmul(cmul(fa2, y_a), w) - ra.fr_ij;
        f.r_ji = cmul(cmul(fb2, y_b), w) - rb.fr_ji;
    }
    return f;
}

BlockSMatrix block_intensities(const AmpBlock& amp, cplx y_start, cplx y_end) {
    BlockSMatrix out;
    out.r_front = amp.r_front;
    out.t_back = amp.t_back;
    out.t_fwd = amp.t_fwd;
    out.r_back = amp.r_back;
    const double a = y_start.real() >= 1e-15 ? y_start.real() : 0.0;
    const double b = y_end.real() >= 1e-15 ? y_end.real() : 0.0;
    out.R_front = cnorm(amp.r_front);
    out.R_back = cnorm(amp.r_back);
    out.T_fwd = a > 1e-15 ? cnorm(amp.t_fwd) * b / a : 0.0;
    out.T_back = b > 1e-15 ? cnorm(amp.t_back) * a / b : 0.0;
    return out;
}

namespace {

// Geometry of one row at the point: cos(theta), kz and the two admittances.
struct RowWave {
    cplx cos_t;
    cplx kz;
    cplx y_s;
    cplx y_p;
};

template <bool S, bool P>
inline RowWave row_wave(cplx n, cplx n_recip, cplx nsin_fi, double k0) {
    RowWave r;
    const cplx sin_t = cmul(nsin_fi, n_recip);
    const cplx z = cplx(1.0, 0.0) - cmul(sin_t, sin_t);
    r.cos_t = decaying_root(z);
    const cplx nc = cmul(n, r.cos_t);
    r.kz = k0 * nc;
    if constexpr (S) r.y_s = nc;
    if constexpr (P) {
        // p admittance n / cos(theta), with the cosine floored at grazing
        // incidence so the admittance stays finite; kz keeps the true cosine.
        cplx c = r.cos_t;
        if (cnorm(c) < 1e-24) c = cplx(1e-12, 0.0);
        r.y_p = cmul(n, crecip(c));
    }
    return r;
}

void check_tables(std::size_t start, std::size_t end, const BlockTables& t) {
    CORLITH_ENSURE(start <= end, "coherent block: start row after end row");
    CORLITH_ENSURE(end < t.n_stack.size() && end < t.n_recip_stack.size() &&
                       end < t.rough_vals.size() && end < t.rough_types.size() &&
                       (end == start || end <= t.d_stack.size()),
                   "coherent block: a table is shorter than the block");
}

template <bool S, bool P>
inline void solve_block(std::size_t start, std::size_t end, const BlockTables& t, double lam,
                        cplx nsin_fi, BlockSMatrix* out_s, BlockSMatrix* out_p) {
    check_tables(start, end, t);
    const double k0 = kTwoPi / lam;
    const cplx* n = t.n_stack.data();
    const cplx* nr = t.n_recip_stack.data();
    const double* d = t.d_stack.data();
    const double* rv = t.rough_vals.data();
    const std::int32_t* rt = t.rough_types.data();

    RowWave prev = row_wave<S, P>(n[start], nr[start], nsin_fi, k0);
    const cplx y_start_s = prev.y_s, y_start_p = prev.y_p;
    AmpBlock bs, bp;
    FlatRun run;
    for (std::size_t j = start + 1; j <= end; ++j) {
        const RowWave cur = row_wave<S, P>(n[j], nr[j], nsin_fi, k0);
        if (j < end && flat_row(cur.cos_t)) [[unlikely]] {
            if (!run.on) run = open_flat_run(prev.y_s, prev.y_p, prev.kz, n[j], rt[j], rv[j]);
            extend_flat_run(run, d[j]);
            prev = cur;
            continue;
        }
        if (run.on) [[unlikely]] {
            if constexpr (S) star_interface(bs, flat_run_interface(run, 0, cur.y_s, cur.kz, rt[j], rv[j], k0));
            if constexpr (P) star_interface(bp, flat_run_interface(run, 1, cur.y_p, cur.kz, rt[j], rv[j], k0));
            run.on = false;
        } else {
            const RoughFactors rf = rough_factors(rt[j], rv[j], prev.kz, cur.kz);
            if constexpr (S) {
                Interface f = fresnel(prev.y_s, cur.y_s);
                apply_roughness(f, rf);
                star_interface(bs, f);
            }
            if constexpr (P) {
                Interface f = fresnel(prev.y_p, cur.y_p);
                apply_roughness(f, rf);
                star_interface(bp, f);
            }
        }
        if (j < end && d[j] > 1e-12) {
            const cplx ph = propagation(cur.kz, d[j]);
            const cplx ph2 = cmul(ph, ph);
            if constexpr (S) propagate(bs, ph, ph2);
            if constexpr (P) propagate(bp, ph, ph2);
        }
        prev = cur;
    }
    if constexpr (S) *out_s = block_intensities(bs, y_start_s, prev.y_s);
    if constexpr (P) *out_p = block_intensities(bp, y_start_p, prev.y_p);
}

}  // namespace

BlockSMatrix solve_coherent_block_s(std::size_t start, std::size_t end, const BlockTables& t,
                                    double lam, cplx nsin_fi) {
    BlockSMatrix s;
    solve_block<true, false>(start, end, t, lam, nsin_fi, &s, nullptr);
    return s;
}

BlockSMatrix solve_coherent_block_p(std::size_t start, std::size_t end, const BlockTables& t,
                                    double lam, cplx nsin_fi) {
    BlockSMatrix p;
    solve_block<false, true>(start, end, t, lam, nsin_fi, nullptr, &p);
    return p;
}

BlockSMatrixSP solve_coherent_block_sp(std::size_t start, std::size_t end, const BlockTables& t,
                                       double lam, cplx nsin_fi) {
    BlockSMatrixSP sp;
    solve_block<true, true>(start, end, t, lam, nsin_fi, &sp.s, &sp.p);
    return sp;
}

Result<BlockSMatrix> solve_coherent_block_fields(std::uint64_t start, std::uint64_t end,
                                                 std::span<const cplx> n_stack,
                                                 std::span<const double> d_stack,
                                                 std::span<const double> rough_vals,
                                                 std::span<const std::int32_t> rough_types,
                                                 double lam, cplx nsin_fi, std::int32_t pol) {
    auto missing = [](const char* table, std::uint64_t row, std::size_t len) {
        return Err{fmt::format("solve_coherent_block_fields: row {} is missing from {} ({} entries)",
                               row, table, len)};
    };
    if (start >= n_stack.size())
        return Err{fmt::format(
            "solve_coherent_block_fields: start_idx {} is not a row of n_stack ({} entries)",
            static_cast<std::int64_t>(start), n_stack.size())};

    // Every row the block reads is checked first, in the order the rows are met.
    if (start < end) {
        for (std::uint64_t j = start + 1; j <= end; ++j) {
            if (j >= n_stack.size()) return missing("n_stack", j, n_stack.size());
            if (j >= rough_vals.size()) return missing("rough_vals", j, rough_vals.size());
            if (j >= rough_types.size()) return missing("rough_types", j, rough_types.size());
            if (j < end && j >= d_stack.size()) return missing("d_stack", j, d_stack.size());
            if (j == end) break;  // end may be the largest row number
        }
    }
    const std::size_t first = static_cast<std::size_t>(start);
    const std::size_t last = start < end ? static_cast<std::size_t>(end) : first;

    // Every row's reciprocal, in the form the Solver caches.
    ComplexBuf recip(n_stack.size());
    for (std::size_t i = 0; i < n_stack.size(); ++i) recip[i] = recip_hypot(n_stack[i]);

    // The Solver's own kernel, one point in every lane, so both give the same bits.
    LaneBatch batch;
    batch.count = 1;
    batch.layout = LaneLayout::Broadcast;
    for (std::size_t i = 0; i < kLaneBatch; ++i) {
        batch.lam[i] = lam;
        batch.nsin_re[i] = nsin_fi.real();
        batch.nsin_im[i] = nsin_fi.imag();
        batch.offset[i] = 0;
    }
    const LaneTables tables{n_stack.data(), recip.data(), 1, d_stack.data(), rough_vals.data(),
                            rough_types.data(), last + 1};
    LaneBlocks out;
    const bool is_s = pol == 0;
    solve_coherent_block_lanes(first, last, tables, batch, is_s, !is_s, out);
    return is_s ? out.s[0] : out.p[0];
}

RealBlock redheffer_product_real(const RealBlock& a, const RealBlock& b) {
    const double d = 1.0 - a.rb * b.rf;
    const double w = std::fabs(d) < 2.22e-16 ? 0.0 : 1.0 / d;
    RealBlock r;
    r.rf = a.rf + ((b.rf * a.tb) * a.tf) * w;
    r.tb = (a.tb * b.tb) * w;
    r.tf = (a.tf * b.tf) * w;
    r.rb = w * (b.tb * (a.rb * b.tf)) + b.rb;
    return r;
}

namespace {

// Star product of block a then block b, given g = 1/(1 - a.back_reflection *
// b.front_reflection): the complex cascades differ only in how they guard that
// denominator. Both block types hold (front reflection, backward transmission,
// forward transmission, back reflection) in this order.
template <class Block>
Block star_join(const Block& a, const Block& b, cplx g) {
    const auto& [a_rf, a_tb, a_tf, a_rb] = a;
    const auto& [b_rf, b_tb, b_tf, b_rb] = b;
    return Block{a_rf + cmul(cmul(cmul(b_rf, a_tb), a_tf), g), cmul(cmul(a_tb, b_tb), g),
                 cmul(cmul(a_tf, b_tf), g), b_rb + cmul(cmul(cmul(a_rb, b_tf), b_tb), g)};
}

}  // namespace

CrossSMatrix redheffer_product_cross(const CrossSMatrix& a, const CrossSMatrix& b) {
    const cplx d = cplx(1.0, 0.0) - cmul(a.cb, b.cf);
    const bool degenerate = std::hypot(d.real(), d.imag()) < 2.22e-16;
    return star_join(a, b, degenerate ? cplx(0.0, 0.0) : recip_hypot(d));
}

AmpBlock redheffer_product_complex_field(const AmpBlock& a, const AmpBlock& b) {
    cplx d = cplx(1.0, 0.0) - cmul(a.r_back, b.r_front);
    const double h = std::hypot(d.real(), d.imag());
    if (h < 1e-100) {
        // Keep the direction, set the modulus to 1e-100; an exact zero becomes 1e-300.
        d = cplx(d.real() / (h + 1e-300) * 1e-100 + 1e-300, d.imag() / (h + 1e-300) * 1e-100);
        return star_join(a, b, recip_hypot(d));
    }
    // recip_hypot(d) with the modulus already at hand.
    return star_join(a, b, cplx(d.real() / h / h, -d.imag() / h / h));
}

}  // namespace corlith
