// One sampled spectrum to one displayable sRGB colour: integrate against
// colour-matching functions and an illuminant on the same wavelengths,
// normalise to Y = 1 for a perfect reflector, optionally Bradford-adapt the
// illuminant's white to D65, encode.
#pragma once

#include <span>

#include "color/convert.hpp"
#include "common/result.hpp"

namespace corlith::color {

// spd, cmf_rows and illum must have one entry per wavelength; other lengths are
// refused with a text naming the lengths.
Result<Row3> spectral_to_srgb(std::span<const double> spd, std::span<const Row3> cmf_rows,
                              std::span<const double> illum, double interval, bool apply_adaptation);

}  // namespace corlith::color
