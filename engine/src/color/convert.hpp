// Batch colour-space conversions: CIE XYZ and the spaces built on it (CIELAB,
// LCh(ab), CIELUV, CIE 1960 UCS, U*V*W*, xyY), sRGB and Oklab.
//
// A row is three float64 values; a batch is a span of rows laid out like a
// C-contiguous (N, 3) NumPy array. Every operation converts min(in, out) rows,
// row i from row i, and never fails: NaN and infinities pass through the
// formulas and the only special cases are the 1e-12 guards stated at each one.
// XYZ is on the Y = 1 scale.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace corlith::color {

using Row3 = std::array<double, 3>;
using Row2 = std::array<double, 2>;
using Mat3 = std::array<std::array<double, 3>, 3>;

inline constexpr Row3 REF_WHITE_D65{0.9504559270516716, 1.0, 1.0890577507598784};
inline constexpr Row3 REF_WHITE_D50{0.9642956764295677, 1.0, 0.8251046025104605};

inline constexpr double LAB_EPSILON = 0.008856451679035631;  // 216/24389
inline constexpr double LAB_KAPPA = 903.2962962962963;       // 24389/27
inline constexpr double LAB_DELTA = 0.20689655172413793;     // 6/29
inline constexpr double ONE_THIRD = 0.3333333333333333;
inline constexpr double TWO_THIRDS = 0.6666666666666666;
inline constexpr double DEG_PER_RAD = 57.29577951308232;
inline constexpr double RAD_PER_DEG = 0.017453292519943295;
inline constexpr double GUARD = 1e-12;

// The published four-digit sRGB matrices (not inverses of each other).
inline constexpr Mat3 RGB_TO_XYZ_M{{{0.4124, 0.3576, 0.1805},
                                    {0.2126, 0.7152, 0.0722},
                                    {0.0193, 0.1192, 0.9505}}};
inline constexpr Mat3 XYZ_TO_RGB_M{{{3.2406, -1.5372, -0.4986},
                                    {-0.9689, 1.8758, 0.0415},
                                    {0.0557, -0.204, 1.057}}};

// Row-major 3x3 matrix times a column vector, terms summed left to right.
inline Row3 mat3_apply(const Mat3& m, const Row3& v) {
    return {(m[0][0] * v[0] + m[0][1] * v[1]) + m[0][2] * v[2],
            (m[1][0] * v[0] + m[1][1] * v[1]) + m[1][2] * v[2],
            (m[2][0] * v[0] + m[2][1] * v[1]) + m[2][2] * v[2]};
}

// [0, 1] clamp that keeps NaN.
inline double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

double srgb_encode(double linear);
double srgb_decode(double encoded);

// Each linear value clamped to [0, 1], then encoded.
Row3 encode_clamped(const Row3& linear);
// Each encoded value clamped to [0, 1], then decoded to linear.
Row3 decode_clamped(const Row3& encoded);

// Row-layout check of a two-dimensional float64 array of N rows and M columns
// with element strides (row_stride, col_stride), for K = 3 (triples) or 2
// (pairs). Returns the refusal text, or nothing when the data can be read as
// K*N contiguous values.
std::optional<std::string> check_rows(std::size_t k, std::size_t n, std::size_t m,
                                      std::ptrdiff_t row_stride, std::ptrdiff_t col_stride);

// --- CIE spaces --------------------------------------------------------------
void xyz_to_lab(std::span<const Row3> xyz, const Row3& white, std::span<Row3> out);
void lab_to_xyz(std::span<const Row3> lab, const Row3& white, std::span<Row3> out);
void lab_to_lchab(std::span<const Row3> lab, std::span<Row3> out);
void lchab_to_lab(std::span<const Row3> lch, std::span<Row3> out);
void xyz_to_luv(std::span<const Row3> xyz, const Row3& white, std::span<Row3> out);
void luv_to_xyz(std::span<const Row3> luv, const Row3& white, std::span<Row3> out);
void xyz_to_ucs(std::span<const Row3> xyz, std::span<Row3> out);
void ucs_to_xyz(std::span<const Row3> ucs, std::span<Row3> out);
void xyz_to_uvw(std::span<const Row3> xyz, const Row3& white, std::span<Row3> out);
void uvw_to_xyz(std::span<const Row3> uvw, const Row3& white, std::span<Row3> out);
void xyz_to_xyy(std::span<const Row3> xyz, std::span<Row3> out);
void xyy_to_xyz(std::span<const Row3> xyy, std::span<Row3> out);
void xyz_to_ucs_uv(std::span<const Row3> xyz, std::span<Row2> out);
void ucs_uv_to_xy(std::span<const Row2> uv, std::span<Row2> out);
void luv_uv_to_xy(std::span<const Row2> uvp, std::span<Row2> out);

// CIE 1960 (u, v) of one XYZ triple; (0, 0) when X + 15Y + 3Z <= 1e-12.
Row2 uv1960(const Row3& xyz);

// --- sRGB and Oklab ----------------------------------------------------------
void lab_to_srgb(std::span<const Row3> lab, std::span<Row3> out);
void srgb_to_lab(std::span<const Row3> srgb, std::span<Row3> out);
void lchab_to_srgb(std::span<const Row3> lch, std::span<Row3> out);
void srgb_to_lchab(std::span<const Row3> srgb, std::span<Row3> out);
void luv_to_srgb(std::span<const Row3> luv, std::span<Row3> out);
void srgb_to_luv(std::span<const Row3> srgb, std::span<Row3> out);
void xyy_to_srgb(std::span<const Row3> xyy, std::span<Row3> out);
void srgb_to_xyy(std::span<const Row3> srgb, std::span<Row3> out);
void xyz_to_srgb(std::span<const Row3> xyz, bool clip, std::span<Row3> out);
void srgb_to_xyz(std::span<const Row3> srgb, bool clip, std::span<Row3> out);
void xyz_to_oklab(std::span<const Row3> xyz, std::span<Row3> out);
void oklab_to_xyz(std::span<const Row3> lab, std::span<Row3> out);
void srgb_to_oklab(std::span<const Row3> srgb, std::span<Row3> out);
void oklab_to_srgb(std::span<const Row3> lab, std::span<Row3> out);
void clip_absolute(std::span<const Row3> rgb, std::span<Row3> out);

}  // namespace corlith::color
