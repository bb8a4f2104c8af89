/*
 * Computes one colour difference per pair of CIELAB rows. broadcast_delta_e picks a per-pair
 * formula and hands it to run_pairs, which settles how the rows pair up and fills the result in
 * chunks. CIE 1994 and CMC start from the shared lch_diff, DIN99 maps both rows through to_din99
 * and takes a plain distance there, and CIEDE2000 does its own hue work. The formulas keep no
 * state, so chunks can evaluate them at the same time. Row counts need to pass check_broadcast
 * first, because run_pairs treats a mismatch as a fault.
 */
#include "color/metrics.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/parallel.hpp"

namespace corlith::color {
namespace {

constexpr double COS16 = 0.9612616959383189;
constexpr double SIN16 = 0.27563735581699916;
// 25 to the seventh power, which a double holds exactly. Against pow7 of a mean chroma it gives a
// ratio of 1/2 at chroma 25.
constexpr double POW25_7 = 6103515625.0;

inline double sq(double x) { return x * x; }

inline double pow7(double x) {
    double x2 = x * x;
    return x2 * x2 * x2 * x;
}

// Hue in degrees folded into [0, 360): the remainder modulo 360 (sign of h
// kept), plus 360 when negative. Angles from atan2 already lie within
// (-360, 360), where the remainder is h itself, so fmod is only needed beyond.
inline double fold_deg(double h) {
    double r = std::fabs(h) < 360.0 ? h : std::fmod(h, 360.0);
    return r < 0.0 ? r + 360.0 : r;
}

inline double cos_deg(double d) { return std::cos(d * RAD_PER_DEG); }

// The lightness, chroma and hue differences that CIE 1994 and CMC share; the
// squared hue term is floored at 0 before the root.
struct LchDiff {
    // c1 is the chroma of the first row alone. The CIE 1994 and CMC weights scale with it, so
    // swapping the two rows can change their result.
    double c1, dl, dc, dh;
};

inline LchDiff lch_diff(const Row3& p, const Row3& q) {
    double c1 = std::sqrt(p[1] * p[1] + p[2] * p[2]);
    double c2 = std::sqrt(q[1] * q[1] + q[2] * q[2]);
    double dc = c1 - c2, da = p[1] - q[1], db = p[2] - q[2];
    // The squared a/b distance splits into dc squared plus dh squared, so dh is what remains;
    // rounding can push that just below 0. For (a, b) = (3, 4) against (0, 0), dc is 5 and 25 - 25
    // leaves dh = 0. fmax drops a NaN, but dc still carries it into the result.
    double dh = std::sqrt(std::fmax(da * da + db * db - dc * dc, 0.0));
    return {c1, p[0] - q[0], dc, dh};
}

struct Din99 {
    double l, a, b;
};

inline Din99 to_din99(const Din99Weights& w, const Row3& lab) {
    // k_e multiplies lightness here and divides chroma below. With k_e = 1, L = 100 maps to about
    // 100.
    double l99 = 105.509 * std::log1p(0.0158 * lab[0]) * w.k_e;
    double e = lab[1] * COS16 + lab[2] * SIN16;
    double f = 0.7 * (lab[2] * COS16 - lab[1] * SIN16);
    double g = std::sqrt(e * e + f * f);
    double c99 = 0.0, h99 = 0.0;
    // Written as a negated comparison so that a NaN g enters the branch and reaches the result,
    // where g >= GUARD would turn it into a neutral colour.
    if (!(g < GUARD)) {
        c99 = std::log1p(0.045 * g) / (0.045 * w.k_ch * w.k_e);
        h99 = std::atan2(f, e);
    }
    return {l99, c99 * std::cos(h99), c99 * std::sin(h99)};
}

template <class F>
RealBuf run_pairs(std::span<const Row3> lab1, std::span<const Row3> lab2, F&& formula) {
    const std::size_t n1 = lab1.size(), n2 = lab2.size();
    // Row i of a batch is read at i * step: step 0 keeps the single row of a
    // one-against-many call in place for every pair.
    std::size_t m, step1 = 1, step2 = 1;
    // Equal counts come first, so one row against one row, or two empty batches, needs no zero
    // step. One row against an empty batch gives m = 0 and an empty result.
    if (n1 == n2) {
        m = n1;
    } else if (n1 == 1) {
        m = n2;
        step1 = 0;
    } else if (n2 == 1) {
        m = n1;
        step2 = 0;
    } else {
        // m is still unset here, so control must not continue past this call.
        fault(fmt::format("shapes {} and {} are not broadcastable", n1, n2));
    }
    RealBuf out(m);
    double* dst = out.data();
    const Row3* a = lab1.data();
    const Row3* b = lab2.data();
    // Each slot is written by exactly one index, with the same formula on every
    // path, so the sequential and pooled runs give the same bits.
    parallel_chunks(m, DELTA_E_PARALLEL_THRESHOLD, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) dst[i] = formula(a[i * step1], b[i * step2]);
    });
    return out;
}

}  // namespace

double delta_e_cie76(const Row3& p, const Row3& q) {
    return std::sqrt(sq(p[0] - q[0]) + sq(p[1] - q[1]) + sq(p[2] - q[2]));
}

double delta_e_cie94(const Cie94Weights& w, const Row3& p, const Row3& q) {
    const LchDiff d = lch_diff(p, q);
    // Both divisors grow with the reference chroma: c1 = 50 with the default weights gives sc =
    // 3.25 and sh = 1.75.
    double sc = 1.0 + w.k1 * d.c1;
    double sh = 1.0 + w.k2 * d.c1;
    return std::sqrt(sq(d.dl / w.k_l) + sq(d.dc / sc) + sq(d.dh / sh));
}

double delta_e_cmc(const CmcWeights& w, const Row3& p, const Row3& q) {
    const LchDiff d = lch_diff(p, q);
    const double c1 = d.c1;
    double h1 = fold_deg(std::atan2(p[2], p[1]) * DEG_PER_RAD);
    // The second branch covers the hues on both sides of 0 degrees, which is why h1 has to be
    // folded before the test.
    double t = (h1 >= 164.0 && h1 <= 345.0) ? 0.56 + std::fabs(0.2 * cos_deg(h1 + 168.0))
                                            : 0.36 + std::fabs(0.4 * cos_deg(h1 + 35.0));
    // The two branches nearly meet: at L = 16 the quotient is 0.6556 / 1.2824, about 0.511.
    double sl = p[0] < 16.0 ? 0.511 : 0.040975 * p[0] / (1.0 + 0.01765 * p[0]);
    double sc = 0.0638 * c1 / (1.0 + 0.0131 * c1) + 0.638;
    double c1_4 = sq(sq(c1));
    // f runs from 0 at neutral towards 1 at high chroma, and sh moves with it from sc to sc * t. A
    // neutral reference therefore ignores t, whose hue would be arbitrary.
    double f = std::sqrt(c1_4 / (c1_4 + 1900.0));
    double sh = sc * (f * t + 1.0 - f);
    return std::sqrt(sq(d.dl / (w.l * sl)) + sq(d.dc / (w.c * sc)) + sq(d.dh / sh));
}

double delta_e_ciede2000(const Ciede2000Weights& w, const Row3& p, const Row3& q) {
    const double l1 = p[0], a1 = p[1], b1 = p[2];
    const double l2 = q[0], a2 = q[1], b2 = q[2];
    double c_bar = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2.0;
    double c_bar7 = pow7(c_bar);
    // Stretches a before chroma and hue are taken: the factor is 1.5 at zero mean chroma, about
    // 1.146 at 25, and tends to 1 for vivid colours.
    double g = 1.0 + 0.5 * (1.0 - std::sqrt(c_bar7 / (c_bar7 + POW25_7)));
    double a1p = g * a1, a2p = g * a2;
    double c1p = std::hypot(a1p, b1), c2p = std::hypot(a2p, b2);
    double h1p = fold_deg(std::atan2(b1, a1p) * DEG_PER_RAD);
    double h2p = fold_deg(std::atan2(b2, a2p) * DEG_PER_RAD);

    double dhp_big, h_bar;
    double cc = c1p * c2p;
    if (cc > GUARD) {
        double dhp = h2p - h1p;
        // Takes the shorter way round the circle: hues 350 and 10 differ by -340, which becomes
        // +20.
        if (std::fabs(dhp) > 180.0) dhp = dhp > 180.0 ? dhp - 360.0 : dhp + 360.0;
        dhp_big = 2.0 * std::sqrt(cc) * std::sin(dhp / 2.0 * RAD_PER_DEG);
        h_bar = (h1p + h2p) / 2.0;
        // The mean hue must lie on that same shorter arc. For 350 and 10 the plain mean would be
        // 180; their sum is not below 360, so (360 - 360) / 2 gives 0.
        if (std::fabs(h1p - h2p) > 180.0)
            h_bar = (h1p + h2p < 360.0) ? (h1p + h2p + 360.0) / 2.0 : (h1p + h2p - 360.0) / 2.0;
    } else {
        // One colour (or both) neutral: no hue difference, and the hue sum is
        // used as it is.
        dhp_big = 0.0;
        h_bar = h1p + h2p;
    }
    double t = 1.0 - 0.17 * cos_deg(h_bar - 30.0) + 0.24 * cos_deg(2.0 * h_bar) +
               0.32 * cos_deg(3.0 * h_bar + 6.0) - 0.20 * cos_deg(4.0 * h_bar - 63.0);
    double d_theta = 30.0 * std::exp(-sq((h_bar - 275.0) / 25.0));
    double c_barp = (c1p + c2p) / 2.0;
    double c_barp7 = pow7(c_barp);
    double rc = 2.0 * std::sqrt(c_barp7 / (c_barp7 + POW25_7));
    // d_theta is at most 30 degrees and rc at most 2, so rt stays within about -1.73 and 0. Being
    // smaller than 2 in size, it cannot let the cross term outweigh y * y + z * z under the final
    // root.
    double rt = -std::sin(2.0 * d_theta * RAD_PER_DEG) * rc;
    double l_bar = (l1 + l2) / 2.0;
    double l50 = sq(l_bar - 50.0);
    double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    double sc = 1.0 + 0.045 * c_barp;
    double sh = 1.0 + 0.015 * c_barp * t;
    // x, y and z are all second minus first. y and z must keep the same direction, since rt * y *
    // z depends on their relative sign.
    double x = (l2 - l1) / (w.k_l * sl);
    double y = (c2p - c1p) / (w.k_c * sc);
    double z = dhp_big / (w.k_h * sh);
    return std::sqrt(x * x + y * y + z * z + rt * y * z);
}

Row3 lab_to_din99(const Din99Weights& w, const Row3& lab) {
    const Din99 d = to_din99(w, lab);
    return {d.l, d.a, d.b};
}

double delta_e_din99(const Din99Weights& w, const Row3& p, const Row3& q) {
    Din99 a = to_din99(w, p), b = to_din99(w, q);
    return std::sqrt(sq(a.l - b.l) + sq(a.a - b.a) + sq(a.b - b.b));
}

// Accepts the same counts as run_pairs and words the refusal alike, so the two must change
// together.
Status check_broadcast(std::size_t n1, std::size_t n2) {
    if (n2 == 1 || n1 == 1 || n1 == n2) return ok_status();
    return Err{fmt::format("shapes {} and {} are not broadcastable", n1, n2)};
}

RealBuf broadcast_delta_e(std::span<const Row3> lab1, std::span<const Row3> lab2, DeltaE formula,
                          const DeltaEWeights& w) {
    switch (formula) {
        case DeltaE::Cie76:
            return run_pairs(lab1, lab2, [](const Row3& p, const Row3& q) { return delta_e_cie76(p, q); });
        case DeltaE::Cie94:
            return run_pairs(lab1, lab2, [&](const Row3& p, const Row3& q) { return delta_e_cie94(w.cie94, p, q); });
        case DeltaE::Cmc:
            return run_pairs(lab1, lab2, [&](const Row3& p, const Row3& q) { return delta_e_cmc(w.cmc, p, q); });
        case DeltaE::Ciede2000:
            return run_pairs(lab1, lab2,
                             [&](const Row3& p, const Row3& q) { return delta_e_ciede2000(w.ciede2000, p, q); });
        case DeltaE::Din99:
            return run_pairs(lab1, lab2, [&](const Row3& p, const Row3& q) { return delta_e_din99(w.din99, p, q); });
    }
    // Reached only by a value outside the enumerators, since each case returns.
    fault("broadcast_delta_e: unknown formula");
}

}  // namespace corlith::color
