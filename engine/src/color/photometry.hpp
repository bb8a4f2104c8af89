// Photometry: luminous flux of spectra for photopic, scotopic and mesopic
// vision, from luminous-efficiency curves already sampled on the spectra's grid.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith::color {

inline constexpr double KM_PHOTOPIC = 683.002;   // lm/W
inline constexpr double KM_SCOTOPIC = 1700.05;   // lm/W

enum class VisionMode { Photopic, Scotopic, Mesopic };

struct PhotometryEngine {
    RealBuf v_photopic;
    RealBuf v_scotopic;  // same length as v_photopic
    double km_p = KM_PHOTOPIC;
    double km_s = KM_SCOTOPIC;
};

// Curves of different lengths are refused with a text naming both lengths.
Result<PhotometryEngine> make_photometry_engine(std::span<const double> v_photopic,
                                                std::span<const double> v_scotopic, double km_p, double km_s);

// "photopic", "scotopic" or "mesopic" in any ASCII case; otherwise
// "unknown vision '<lower-cased text>'".
Result<VisionMode> parse_vision(std::string_view vision);

// Sum over the first min(len) samples of (V'(i) h + V(i) g) spd(i), in order.
double luminous_sum(const PhotometryEngine& e, std::span<const double> spd, double g, double h);

// Luminous flux (lm for spd in W/nm and interval in nm); m weights mesopic vision.
double calculate_flux(const PhotometryEngine& e, std::span<const double> spd, VisionMode mode, double m,
                      double interval);

// Scotopic over photopic flux; 0 when the photopic flux is below 1e-12.
double calculate_sp_ratio(const PhotometryEngine& e, std::span<const double> spd, double interval);

}  // namespace corlith::color
