/*
 * Converts batches of colours between XYZ, sRGB and the Lab, LCh, Luv, xyY, UCS, UVW and Oklab
 * spaces. Small row functions hold the formulas, and the public functions run them over a batch
 * through map_rows, chaining several when the route passes through XYZ. White-dependent values
 * such as (u', v') are computed once per batch and captured. Divisions by colour-dependent sums
 * are guarded with GUARD and fall back to fixed values, so black does not produce NaN.
 */
#include "color/convert.hpp"

#include <algorithm>
#include <cmath>

namespace corlith::color {
namespace {

// Oklab matrices as published (the inverses are stored, not recomputed).
constexpr Mat3 OKLAB_M1{{{0.8189330101, 0.3618667424, -0.1288597137},
                         {0.0329845436, 0.9293118715, 0.0361456387},
                         {0.0482003018, 0.2643662691, 0.633851707}}};
// Applied to the cube-rooted LMS. The second and third rows each sum to about 0, so equal
// responses, a neutral colour, give a and b of about 0.
constexpr Mat3 OKLAB_M2{{{0.2104542553, 0.793617785, -0.0040720468},
                         {1.9779984951, -2.428592205, 0.4505937099},
                         {0.0259040371, 0.7827717662, -0.808675766}}};
constexpr Mat3 OKLAB_M2_INV{{{0.9999999984505196, 0.39633779217376774, 0.2158037580607588},
                             {1.0000000088817607, -0.10556134232365633, -0.0638541747717059},
                             {1.0000000546724108, -0.08948418209496574, -1.2914855378640917}}};
constexpr Mat3 OKLAB_M1_INV{{{1.2270138511035211, -0.5577999806518222, 0.2812561489664678},
                             {-0.0405801784232806, 1.11225686961683, -0.07167667866560119},
                             {-0.0763812845057069, -0.4214819784180127, 1.5861632204407947}}};
// Goes from linear RGB straight to LMS without passing through XYZ. Each row sums to about 1, so
// white (1, 1, 1) maps to about (1, 1, 1).
constexpr Mat3 OKLAB_RGB_TO_LMS_M{{{0.4122214708, 0.5363325363, 0.0514459929},
                                   {0.2119034982, 0.6806995451, 0.1073969566},
                                   {0.0883024619, 0.2817188376, 0.6299787005}}};
constexpr Mat3 OKLAB_LMS_TO_RGB_M{{{4.076741661347994, -3.3077115904081933, 0.23096992872942793},
                                   {-1.2684380040921763, 2.6097574006633715, -0.3413193963102196},
                                   {-0.004196086541837079, -0.7034186144594495, 1.7076147009309446}}};

constexpr double SRGB_EXP_ENCODE = 0.4166666666666667;  // 1/2.4

// CIELAB companding and its inverse.
inline double lab_f(double t) {
    // The straight segment also takes zero and negative ratios, for which pow would give NaN when
    // negative. t = 0 gives 16/116, which makes L* 0; t = 1 gives 1, which makes L* 100.
    return t <= LAB_EPSILON ? (t * LAB_KAPPA + 16.0) / 116.0 : std::pow(t, ONE_THIRD);
}
// Inverts lab_f branch by branch: f = 1 returns 1 and f = 16/116 returns 0. LAB_DELTA has to be
// lab_f at LAB_EPSILON, or values near the join would not round-trip.
inline double lab_g(double f) { return f > LAB_DELTA ? f * (f * f) : (116.0 * f - 16.0) / LAB_KAPPA; }

// Needs a white whose components are all nonzero. A colour equal to the white gives (100, 0, 0).
inline Row3 xyz_to_lab_row(const Row3& c, const Row3& w) {
    double fx = lab_f(c[0] / w[0]);
    double fy = lab_f(c[1] / w[1]);
    double fz = lab_f(c[2] / w[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

inline Row3 lab_to_xyz_row(const Row3& c, const Row3& w) {
    // Lightness alone fixes fy; the other two are offsets from it, so it has to be computed first.
    double fy = (c[0] + 16.0) / 116.0;
    double fx = c[1] / 500.0 + fy;
    double fz = fy + c[2] / -200.0;
    return {lab_g(fx) * w[0], lab_g(fy) * w[1], lab_g(fz) * w[2]};
}

inline Row3 lab_to_lch_row(const Row3& c) {
    double h = std::atan2(c[2], c[1]) * DEG_PER_RAD;
    // atan2 gives -180 to 180 degrees, and negative angles are moved up a full turn: a = 0, b = -1
    // gives -90, then 270. A tiny negative angle can round to exactly 360.
    if (h < 0.0) h = h + 360.0;
    return {c[0], std::hypot(c[1], c[2]), h};
}

inline Row3 lch_to_lab_row(const Row3& c) {
    double r = c[2] * RAD_PER_DEG;
    return {c[0], c[1] * std::cos(r), c[1] * std::sin(r)};
}

// CIE 1976 (u', v') of a white, (0, 0) when its denominator vanishes.
inline Row2 white_uvp(const Row3& w) {
    double d = 15.0 * w[1] + w[0] + 3.0 * w[2];
    if (d > GUARD) {
        double r = 1.0 / d;
        return {4.0 * w[0] * r, 9.0 * w[1] * r};
    }
    return {0.0, 0.0};
}

// uvw must be white_uvp(w); the caller passes it in so that it is not recomputed for each row.
inline Row3 xyz_to_luv_row(const Row3& c, const Row3& w, const Row2& uvw) {
    double fy = lab_f(c[1] / w[1]);
    double l = 116.0 * fy - 16.0;
    double d = c[0] + 15.0 * c[1] + 3.0 * c[2];
    // Black keeps (0, 0) here. That does no harm, because its lightness is 0 up to rounding and
    // multiplies the differences away.
    double up = 0.0, vp = 0.0;
    if (d > GUARD) {
        double r = 1.0 / d;
        up = 4.0 * c[0] * r;
        vp = 9.0 * c[1] * r;
    }
    double l13 = 13.0 * l;
    return {l, l13 * (up - uvw[0]), l13 * (vp - uvw[1])};
}

inline Row3 luv_to_xyz_row(const Row3& c, const Row3& w, const Row2& uvw) {
    double l = c[0];
    // Without usable lightness the chromaticity cannot be recovered, as it was multiplied by L*,
    // so the white's own is the starting value.
    double up = uvw[0], vp = uvw[1];
    if (l > GUARD) {
        double s = 1.0 / (13.0 * l);
        up = c[1] * s + uvw[0];
        vp = c[2] * s + uvw[1];
    }
    double fy = (l + 16.0) / 116.0;
    double y = lab_g(fy) * w[1];
    // X and Z both divide by 4v', so a v' at or below GUARD, negative ones included, yields only
    // Y.
    if (l > GUARD && vp > GUARD) {
        double q = 1.0 / (4.0 * vp);
        return {y * 9.0 * up * q, y, (12.0 - 3.0 * up - 20.0 * vp) * y * q};
    }
    return {0.0, y, 0.0};
}

inline Row3 xyz_to_xyy_row(const Row3& c) {
    double s = c[0] + c[1] + c[2];
    // A sum at or below GUARD, including a negative one, is treated as black. Otherwise (0.2, 0.3,
    // 0.5) gives (0.2, 0.3, 0.3).
    if (s > GUARD) {
        double r = 1.0 / s;
        return {c[0] * r, c[1] * r, c[1]};
    }
    return {0.0, 0.0, 0.0};
}

inline Row3 xyy_to_xyz_row(const Row3& c) {
    // Y/y scales the chromaticity back to XYZ: (0.2, 0.3, 0.3) has k = 1 and gives (0.2, 0.3,
    // 0.5). With y at or below GUARD the row becomes black, whatever its Y.
    if (c[1] > GUARD) {
        double k = c[2] / c[1];
        return {c[0] * k, c[2], k * (1.0 - c[0] - c[1])};
    }
    return {0.0, 0.0, 0.0};
}

// Clamping happens in linear RGB, after the matrix and before encoding, so each out-of-gamut
// channel is cut off separately and the hue may shift.
inline Row3 rgb_out(const Row3& xyz) { return encode_clamped(mat3_apply(XYZ_TO_RGB_M, xyz)); }

inline Row3 rgb_in(const Row3& rgb) { return mat3_apply(RGB_TO_XYZ_M, decode_clamped(rgb)); }

inline double signed_cbrt(double v) {
    // Also catches -0.0, which comes out as +0.
    if (v == 0.0) return 0.0;
    if (std::isnan(v)) return v;
    // pow returns NaN for a negative base with a fractional exponent, so the root is taken of the
    // magnitude and the sign put back: -8 gives about -2.
    return std::copysign(std::pow(std::fabs(v), ONE_THIRD), v);
}

inline double signed_cube(double v) {
    if (v == 0.0) return 0.0;
    double a = std::fabs(v);
    return std::copysign(a * a * a, v);
}

inline Row3 oklab_from_lms(const Row3& lms) {
    return mat3_apply(OKLAB_M2, {signed_cbrt(lms[0]), signed_cbrt(lms[1]), signed_cbrt(lms[2])});
}

inline Row3 lms_from_oklab(const Row3& lab) {
    Row3 p = mat3_apply(OKLAB_M2_INV, lab);
    return {signed_cube(p[0]), signed_cube(p[1]), signed_cube(p[2])};
}

template <class In, class Out, class F>
inline void map_rows(std::span<const In> in, std::span<Out> out, F&& f) {
    // Lengths are not required to match: the shorter one decides, and surplus output rows keep
    // their old contents. Since f returns its row by value before the store, converting a batch in
    // place works.
    std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

}  // namespace

// pow(1, y) is exactly 1, and the clipped pipelines feed many exact 1s (every
// saturated channel), so those skip the power function; the values are unchanged.
double srgb_encode(double v) {
    // Zero and negative inputs take this linear branch, so unclamped callers never raise a
    // negative number to a fractional power.
    if (v <= 0.0031308) return 12.92 * v;
    const double p = v == 1.0 ? 1.0 : std::pow(v, SRGB_EXP_ENCODE);
    return 1.055 * p + -0.055;
}

double srgb_decode(double v) {
    // As in srgb_encode, negative inputs stay on the linear segment and keep their sign.
    if (v <= 0.04045) return v / 12.92;
    // (1 + 0.055) / 1.055 is exactly 1 in double precision.
    if (v == 1.0) return 1.0;
    return std::pow((v + 0.055) / 1.055, 2.4);
}

Row3 encode_clamped(const Row3& v) {
    return {srgb_encode(clamp01(v[0])), srgb_encode(clamp01(v[1])), srgb_encode(clamp01(v[2]))};
}

Row3 decode_clamped(const Row3& v) {
    return {srgb_decode(clamp01(v[0])), srgb_decode(clamp01(v[1])), srgb_decode(clamp01(v[2]))};
}

// Returns nullopt when the layout is acceptable, otherwise the message to show. Strides count
// elements, not bytes, and k is expected to be 2 or 3, since any value but 3 gets the (N, 2)
// wording.
std::optional<std::string> check_rows(std::size_t k, std::size_t n, std::size_t m,
                                      std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
    // Checked before emptiness, so an empty array with the wrong number of columns is still
    // refused.
    if (m != k) return k == 3 ? "Expected an (N, 3) float64 array" : "Expected an (N, 2) float64 array";
    if (n == 0) return std::nullopt;
    // With a single row the row stride is never used to step, so any value passes. For k = 3 and
    // several rows, a row stride of 3 passes and 4 is refused.
    if (col_stride == 1 && (n == 1 || row_stride == static_cast<std::ptrdiff_t>(k))) return std::nullopt;
    if (k == 3) return "Input array must be C-contiguous. (Call np.ascontiguousarray() first)";
    return "Input array must be C-contiguous.";
}

Row2 uv1960(const Row3& c) {
    double d = 3.0 * c[2] + (15.0 * c[1] + c[0]);
    if (d > GUARD) {
        double r = 1.0 / d;
        // The 1960 v is two thirds of the 1976 v', while u is the same in both. (1, 1, 1) has d =
        // 19 and gives (4/19, 6/19).
        return {4.0 * c[0] * r, 9.0 * c[1] * r * TWO_THIRDS};
    }
    return {0.0, 0.0};
}

void xyz_to_lab(std::span<const Row3> xyz, const Row3& white, std::span<Row3> out) {
    map_rows(xyz, out, [&](const Row3& c) { return xyz_to_lab_row(c, white); });
}

void lab_to_xyz(std::span<const Row3> lab, const Row3& white, std::span<Row3> out) {
    map_rows(lab, out, [&](const Row3& c) { return lab_to_xyz_row(c, white); });
}

void lab_to_lchab(std::span<const Row3> lab, std::span<Row3> out) { map_rows(lab, out, lab_to_lch_row); }

void lchab_to_lab(std::span<const Row3> lch, std::span<Row3> out) { map_rows(lch, out, lch_to_lab_row); }

void xyz_to_luv(std::span<const Row3> xyz, const Row3& white, std::span<Row3> out) {
    Row2 uvw = white_uvp(white);
    map_rows(xyz, out, [&](const Row3& c) { return xyz_to_luv_row(c, white, uvw); });
}

void luv_to_xyz(std::span<const Row3> luv, const Row3& white, std::span<Row3> out) {
    Row2 uvw = white_uvp(white);
    map_rows(luv, out, [&](const Row3& c) { return luv_to_xyz_row(c, white, uvw); });
}

void xyz_to_ucs(std::span<const Row3> xyz, std::span<Row3> out) {
    map_rows(xyz, out, [](const Row3& c) -> Row3 {
        return {c[0] * TWO_THIRDS, c[1], (3.0 * c[1] - c[0] + c[2]) * 0.5};
    });
}

void ucs_to_xyz(std::span<const Row3> ucs, std::span<Row3> out) {
    map_rows(ucs, out, [](const Row3& c) -> Row3 {
        // 1.5 * c[0] is X again, which undoes the -X in W. For example XYZ (0.6, 0.5, 0.3) becomes
        // (0.4, 0.5, 0.6), and Z returns as 1.2 + (0.6 - 1.5) = 0.3.
        return {1.5 * c[0], c[1], 2.0 * c[2] + (1.5 * c[0] - 3.0 * c[1])};
    });
}

void xyz_to_uvw(std::span<const Row3> xyz, const Row3& white, std::span<Row3> out) {
    Row2 n = uv1960(white);
    map_rows(xyz, out, [&](const Row3& c) -> Row3 {
        // The W formula expects Y on a 0 to 100 scale, while rows here use 0 to 1: Y = 1 gives W
        // of about 99.04. The white needs no scaling, because uv1960 is a ratio. A negative Y
        // makes pow return NaN.
        double x = c[0] * 100.0, y = c[1] * 100.0, z = c[2] * 100.0;
        double w = 25.0 * std::pow(y, ONE_THIRD) - 17.0;
        double d = 15.0 * y + x + 3.0 * z;
        double r = d < GUARD ? 0.0 : 1.0 / d;
        return {13.0 * w * (4.0 * x * r - n[0]), 13.0 * w * (6.0 * y * r - n[1]), w};
    });
}

void uvw_to_xyz(std::span<const Row3> uvw, const Row3& white, std::span<Row3> out) {
    Row2 n = uv1960(white);
    map_rows(uvw, out, [&](const Row3& c) -> Row3 {
        double w = c[2];
        double u = n[0], v = n[1];
        // Near W = 0 the division is skipped and the white's (u, v) is kept. The negated test
        // sends a NaN W into the branch, so it spreads to u and v too.
        if (!(std::fabs(w) < GUARD)) {
            double s = 1.0 / (13.0 * w);
            u = c[0] * s + n[0];
            v = c[1] * s + n[1];
        }
        // First (u, v) to (x, y), then Y from W, then Y/y scales x and z back to XYZ. W = 8 gives
        // m = 1, so Y is 1 on the 100 scale and 0.01 on output.
        double p_den = 2.0 * u - 8.0 * v + 4.0;
        double p = std::fabs(p_den) < GUARD ? 0.0 : 1.0 / p_den;
        double x = 3.0 * u * p;
        double y = 2.0 * v * p;
        double m = (w + 17.0) / 25.0;
        double big_m = m * m * m;
        double s = std::fabs(y) < GUARD ? 0.0 : big_m / y;
        return {x * s / 100.0, big_m / 100.0, (1.0 - x - y) * s / 100.0};
    });
}

void xyz_to_xyy(std::span<const Row3> xyz, std::span<Row3> out) { map_rows(xyz, out, xyz_to_xyy_row); }

void xyy_to_xyz(std::span<const Row3> xyy, std::span<Row3> out) { map_rows(xyy, out, xyy_to_xyz_row); }

void xyz_to_ucs_uv(std::span<const Row3> xyz, std::span<Row2> out) { map_rows(xyz, out, uv1960); }

void ucs_uv_to_xy(std::span<const Row2> uv, std::span<Row2> out) {
    map_rows(uv, out, [](const Row2& c) -> Row2 {
        // Same formula as in uvw_to_xyz. (4/19, 6/19) has d = 36/19 and gives (1/3, 1/3), the
        // chromaticity of equal X, Y and Z.
        double d = 2.0 * c[0] - 8.0 * c[1] + 4.0;
        if (std::fabs(d) < GUARD) return {0.0, 0.0};
        double r = 1.0 / d;
        return {3.0 * c[0] * r, 2.0 * c[1] * r};
    });
}

void luv_uv_to_xy(std::span<const Row2> uvp, std::span<Row2> out) {
    map_rows(uvp, out, [](const Row2& c) -> Row2 {
        // Takes the 1976 pair, so the coefficients differ from ucs_uv_to_xy and the two inputs
        // must not be mixed up. (4/19, 9/19) has d = 108/19 and gives (1/3, 1/3).
        double d = 6.0 * c[0] - 16.0 * c[1] + 12.0;
        if (std::fabs(d) < GUARD) return {0.0, 0.0};
        double r = 1.0 / d;
        return {9.0 * c[0] * r, 4.0 * c[1] * r};
    });
}

// The pipelines below fuse their stages row by row: each row's stages are the
// same operations in the same order as converting the whole batch stage by
// stage, so the values are identical and no scratch batch is needed.

void lab_to_srgb(std::span<const Row3> lab, std::span<Row3> out) {
    // The white is fixed to D65 in the sRGB pipelines that need one; Lab values relative to
    // another white must go through lab_to_xyz and an adaptation first.
    map_rows(lab, out, [](const Row3& c) { return rgb_out(lab_to_xyz_row(c, REF_WHITE_D65)); });
}

void srgb_to_lab(std::span<const Row3> srgb, std::span<Row3> out) {
    map_rows(srgb, out, [](const Row3& c) { return xyz_to_lab_row(rgb_in(c), REF_WHITE_D65); });
}

void lchab_to_srgb(std::span<const Row3> lch, std::span<Row3> out) {
    map_rows(lch, out, [](const Row3& c) { return rgb_out(lab_to_xyz_row(lch_to_lab_row(c), REF_WHITE_D65)); });
}

void srgb_to_lchab(std::span<const Row3> srgb, std::span<Row3> out) {
    map_rows(srgb, out, [](const Row3& c) { return lab_to_lch_row(xyz_to_lab_row(rgb_in(c), REF_WHITE_D65)); });
}

void luv_to_srgb(std::span<const Row3> luv, std::span<Row3> out) {
    Row2 uvw = white_uvp(REF_WHITE_D65);
    map_rows(luv, out, [&](const Row3& c) { return rgb_out(luv_to_xyz_row(c, REF_WHITE_D65, uvw)); });
}

void srgb_to_luv(std::span<const Row3> srgb, std::span<Row3> out) {
    Row2 uvw = white_uvp(REF_WHITE_D65);
    map_rows(srgb, out, [&](const Row3& c) { return xyz_to_luv_row(rgb_in(c), REF_WHITE_D65, uvw); });
}

void xyy_to_srgb(std::span<const Row3> xyy, std::span<Row3> out) {
    map_rows(xyy, out, [](const Row3& c) { return rgb_out(xyy_to_xyz_row(c)); });
}

void srgb_to_xyy(std::span<const Row3> srgb, std::span<Row3> out) {
    map_rows(srgb, out, [](const Row3& c) { return xyz_to_xyy_row(rgb_in(c)); });
}

void xyz_to_srgb(std::span<const Row3> xyz, bool clip, std::span<Row3> out) {
    if (clip) {
        map_rows(xyz, out, rgb_out);
        return;
    }
    // Without clip, out-of-gamut values survive: negatives follow the linear segment and values
    // above 1 the power curve, so srgb_to_xyz without clip can undo them up to rounding.
    map_rows(xyz, out, [](const Row3& c) -> Row3 {
        Row3 lin = mat3_apply(XYZ_TO_RGB_M, c);
        return {srgb_encode(lin[0]), srgb_encode(lin[1]), srgb_encode(lin[2])};
    });
}

void srgb_to_xyz(std::span<const Row3> srgb, bool clip, std::span<Row3> out) {
    if (clip) {
        map_rows(srgb, out, rgb_in);
        return;
    }
    map_rows(srgb, out, [](const Row3& c) {
        return mat3_apply(RGB_TO_XYZ_M, {srgb_decode(c[0]), srgb_decode(c[1]), srgb_decode(c[2])});
    });
}

void xyz_to_oklab(std::span<const Row3> xyz, std::span<Row3> out) {
    // No clamping on this route: negative LMS values pass through signed_cbrt, and oklab_to_xyz
    // cubes them back with their sign. The sRGB routes below clamp their RGB side to [0, 1].
    map_rows(xyz, out, [](const Row3& c) { return oklab_from_lms(mat3_apply(OKLAB_M1, c)); });
}

void oklab_to_xyz(std::span<const Row3> lab, std::span<Row3> out) {
    map_rows(lab, out, [](const Row3& c) { return mat3_apply(OKLAB_M1_INV, lms_from_oklab(c)); });
}

void srgb_to_oklab(std::span<const Row3> srgb, std::span<Row3> out) {
    map_rows(srgb, out, [](const Row3& c) {
        return oklab_from_lms(mat3_apply(OKLAB_RGB_TO_LMS_M, decode_clamped(c)));
    });
}

void oklab_to_srgb(std::span<const Row3> lab, std::span<Row3> out) {
    map_rows(lab, out, [](const Row3& c) {
        return encode_clamped(mat3_apply(OKLAB_LMS_TO_RGB_M, lms_from_oklab(c)));
    });
}

void clip_absolute(std::span<const Row3> rgb, std::span<Row3> out) {
    // Only limits each channel; no transfer curve is applied, so it suits encoded and linear
    // values alike.
    map_rows(rgb, out, [](const Row3& c) { return Row3{clamp01(c[0]), clamp01(c[1]), clamp01(c[2])}; });
}

}  // namespace corlith::color
