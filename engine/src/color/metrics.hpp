// Colour differences between CIELAB rows: CIE 1976, CIE 1994, CMC(l:c),
// CIEDE2000 and DIN99, paired row against row or one row against many.
#pragma once

#include <cstddef>
#include <span>

#include "color/convert.hpp"
#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith::color {

// From this many pairs on, differences run on the thread pool.
inline constexpr std::size_t DELTA_E_PARALLEL_THRESHOLD = 50000;

struct Cie94Weights {
    double k_l = 1.0, k1 = 0.045, k2 = 0.015;
};
inline constexpr Cie94Weights CIE94_GRAPHIC_ARTS{1.0, 0.045, 0.015};
inline constexpr Cie94Weights CIE94_TEXTILES{2.0, 0.048, 0.014};

struct CmcWeights {
    double l = 2.0, c = 1.0;
};

struct Ciede2000Weights {
    double k_l = 1.0, k_c = 1.0, k_h = 1.0;
};
inline constexpr Ciede2000Weights CIEDE2000_TEXTILES{2.0, 1.0, 1.0};

struct Din99Weights {
    double k_e = 1.0, k_ch = 1.0;
};
inline constexpr Din99Weights DIN99_TEXTILES{2.0, 0.5};

// Per-pair formulas; the first row is the reference where the formula has one.
double delta_e_cie76(const Row3& lab1, const Row3& lab2);
double delta_e_cie94(const Cie94Weights& w, const Row3& lab1, const Row3& lab2);
double delta_e_cmc(const CmcWeights& w, const Row3& lab1, const Row3& lab2);
double delta_e_ciede2000(const Ciede2000Weights& w, const Row3& lab1, const Row3& lab2);
double delta_e_din99(const Din99Weights& w, const Row3& lab1, const Row3& lab2);

// The DIN99 coordinates (L99, a99, b99) of one CIELAB row.
Row3 lab_to_din99(const Din99Weights& w, const Row3& lab);

// Succeeds when n1 == n2, n1 == 1 or n2 == 1.
Status check_broadcast(std::size_t n1, std::size_t n2);

enum class DeltaE { Cie76, Cie94, Cmc, Ciede2000, Din99 };

struct DeltaEWeights {
    Cie94Weights cie94{};
    CmcWeights cmc{};
    Ciede2000Weights ciede2000{};
    Din99Weights din99{};
};

// Pairs the rows (equal counts first, then a single lab1 row, then a single
// lab2 row) and returns one value per pair, in pair order. Counts that fit no
// case are a broken invariant (callers run check_broadcast first).
RealBuf broadcast_delta_e(std::span<const Row3> lab1, std::span<const Row3> lab2, DeltaE formula,
                          const DeltaEWeights& weights);

}  // namespace corlith::color
