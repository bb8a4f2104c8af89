// Chromatic adaptation by the linearised Bradford transform: the three Bradford
// cone responses are scaled by destination-white over source-white responses.
#pragma once

#include <span>

#include "color/convert.hpp"

namespace corlith::color {

inline constexpr Mat3 BRADFORD_M{{{0.8951, 0.2664, -0.1614},
                                  {-0.7502, 1.7135, 0.0367},
                                  {0.0389, -0.0685, 1.0296}}};
// Stored as published, not recomputed from BRADFORD_M.
inline constexpr Mat3 BRADFORD_M_INV{{{0.9869929054667121, -0.1470542564209901, 0.15996265166373122},
                                      {0.43230526972339445, 0.5183602715367774, 0.049291228212855594},
                                      {-0.008528664575177328, 0.04004282165408486, 0.96848669578755}}};

// Adapts the XYZ rows from src_white to dst_white. With clip, adapted components
// below -1e-6 become +0. Whites equal within 1e-5 relative (+1e-8) to the
// destination are the same white and the rows are copied. The output must have
// as many rows as the input (a broken invariant otherwise).
void bradford_adapt(std::span<const Row3> xyz, const Row3& src_white, const Row3& dst_white, bool clip,
                    std::span<Row3> out);

// A * B.
Mat3 mat3_mul(const Mat3& a, const Mat3& b);

// The adaptation as a matrix M for row vectors: adapted = xyz @ M.
Mat3 bradford_row_matrix(const Row3& src_white, const Row3& dst_white);

}  // namespace corlith::color
