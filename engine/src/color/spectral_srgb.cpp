/*
 * Turns one reflectance-like spectrum under an illuminant into an encoded sRGB triple. After the
 * length checks, a first pass finds the scale that puts a perfect reflector at Y = 1, and a second
 * integrates XYZ with it. If asked, the illuminant's own white is integrated and used to adapt XYZ
 * to D65 before the matrix and encoding.
 */
#include "color/spectral_srgb.hpp"

#include <cmath>

#include <fmt/format.h>

#include "color/bradford.hpp"

namespace corlith::color {

Result<Row3> spectral_to_srgb(std::span<const double> spd, std::span<const Row3> cmf,
                              std::span<const double> illum, double t, bool apply_adaptation) {
    // Differing lengths come straight from the caller's arrays: refused input.
    if (spd.size() != cmf.size())
        return Err{fmt::format("spectral_to_sRGB: SPD length mismatch: spd has {} values, cmfs has {} rows",
                               spd.size(), cmf.size())};
    if (illum.size() != cmf.size())
        return Err{fmt::format("spectral_to_sRGB: Illuminant length mismatch: illum has {} values, cmfs has {} rows",
                               illum.size(), cmf.size())};
    const std::size_t n = spd.size();

    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += (illum[i] * cmf[i][1]) * t;
    // With spd equal to 1 everywhere, Y sums to r * k = 1. A sum within the guard, as from empty
    // input or a dark illuminant, leaves the values unscaled instead of dividing by nearly 0.
    const double k = std::fabs(r) > GUARD ? 1.0 / r : 1.0;

    Row3 xyz{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        double w = ((spd[i] * illum[i]) * k) * t;
        xyz[0] += w * cmf[i][0];
        xyz[1] += w * cmf[i][1];
        xyz[2] += w * cmf[i][2];
    }

    if (apply_adaptation) {
        Row3 white{0.0, 0.0, 0.0};
        for (std::size_t i = 0; i < n; ++i) {
            double w = illum[i] * t;
            white[0] += w * cmf[i][0];
            white[1] += w * cmf[i][1];
            white[2] += w * cmf[i][2];
        }
        // Brings the white to the Y = 1 scale that xyz already has and REF_WHITE_D65 uses; Y at or
        // below the guard leaves it as integrated.
        if (white[1] > GUARD) white = {white[0] / white[1], 1.0, white[2] / white[1]};
        Row3 adapted;
        bradford_adapt(std::span<const Row3>(&xyz, 1), white, REF_WHITE_D65, true, std::span<Row3>(&adapted, 1));
        xyz = adapted;
    }

    // Colours outside the sRGB gamut are clamped channel by channel, before encoding.
    return encode_clamped(mat3_apply(XYZ_TO_RGB_M, xyz));
}

}  // namespace corlith::color
