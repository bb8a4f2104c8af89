/*
 * Scales XYZ rows from one white to another in Bradford cone space, either row by row or as a
 * single matrix. Both routes take their three gains from cone_gains, but only bradford_adapt first
 * checks whether the whites are the same.
 */
#include "color/bradford.hpp"

#include <cmath>

#include "common/result.hpp"

namespace corlith::color {
namespace {

constexpr double SAME_WHITE_RTOL = 1e-5;
constexpr double SAME_WHITE_ATOL = 1e-8;
constexpr double CONE_FLOOR = 1e-12;
constexpr double CLIP_BELOW = -1e-6;

Row3 cone_gains(const Row3& src, const Row3& dst) {
    Row3 s = mat3_apply(BRADFORD_M, src);
    Row3 d = mat3_apply(BRADFORD_M, dst);
    Row3 k;
    for (int i = 0; i < 3; ++i) {
        // A vanishing source response would divide by zero; its sign is not kept.
        double si = std::fabs(s[i]) < CONE_FLOOR ? CONE_FLOOR : s[i];
        k[i] = d[i] / si;
    }
    return k;
}

// The tolerance scales with dst, so swapping the whites can change the answer near the limit. For
// a dst component of 1.0 it is 1.001e-5.
bool whites_differ(const Row3& src, const Row3& dst) {
    for (int i = 0; i < 3; ++i)
        if (std::fabs(src[i] - dst[i]) > SAME_WHITE_RTOL * std::fabs(dst[i]) + SAME_WHITE_ATOL) return true;
    return false;
}

// Small negatives survive: -2e-6 becomes 0, while -5e-7 is returned as it is.
inline double clip_tiny(double v) { return v < CLIP_BELOW ? 0.0 : v; }

}  // namespace

void bradford_adapt(std::span<const Row3> xyz, const Row3& src_white, const Row3& dst_white, bool clip,
                    std::span<Row3> out) {
    CORLITH_ENSURE(xyz.size() == out.size(), "input and output length mismatch");
    const std::size_t n = xyz.size();
    if (!whites_differ(src_white, dst_white)) {
        for (std::size_t i = 0; i < n; ++i) {
            const Row3& c = xyz[i];
            out[i] = clip ? Row3{clip_tiny(c[0]), clip_tiny(c[1]), clip_tiny(c[2])} : c;
        }
        return;
    }
    const Row3 k = cone_gains(src_white, dst_white);
    for (std::size_t i = 0; i < n; ++i) {
        Row3 cone = mat3_apply(BRADFORD_M, xyz[i]);
        Row3 r = mat3_apply(BRADFORD_M_INV, {k[0] * cone[0], k[1] * cone[1], k[2] * cone[2]});
        out[i] = clip ? Row3{clip_tiny(r[0]), clip_tiny(r[1]), clip_tiny(r[2])} : r;
    }
}

Mat3 mat3_mul(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) {
                // A zero of A must not let an infinite or NaN entry of B through.
                if (a[i][k] == 0.0) continue;
                s += a[i][k] * b[k][j];
            }
            c[i][j] = s;
        }
    return c;
}

Mat3 bradford_row_matrix(const Row3& src_white, const Row3& dst_white) {
    const Row3 k = cone_gains(src_white, dst_white);
    Mat3 d{{{k[0], 0.0, 0.0}, {0.0, k[1], 0.0}, {0.0, 0.0, k[2]}}};
    // r acts on column vectors: to cones, scale, and back. The loop below transposes it for row
    // vectors. Equal whites get no shortcut here, so the result is then the identity only up to
    // rounding.
    Mat3 r = mat3_mul(mat3_mul(BRADFORD_M_INV, d), BRADFORD_M);
    Mat3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = r[j][i];
    return m;
}

}  // namespace corlith::color
