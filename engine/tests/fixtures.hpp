// Small helpers the C++ tests share: exact comparison of doubles and complex
// values (bit for bit, so NaNs and signed zeros count), and the non-finite
// constants.
#pragma once

#include <cstring>
#include <limits>

#include "common/buffers.hpp"

namespace corlith::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(cplx a, cplx b) { return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag()); }

}  // namespace corlith::test
