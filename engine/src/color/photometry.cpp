/*
 * Weights a sampled spectrum by the photopic and scotopic curves and integrates it into luminous
 * flux. make_photometry_engine checks and stores the curves with their scale factors, and the
 * other calculations only read that engine. Flux and S/P ratio both reduce to luminous_sum,
 * differing just in the weights g and h they pass.
 */
#include "color/photometry.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corlith::color {

Result<PhotometryEngine> make_photometry_engine(std::span<const double> vp, std::span<const double> vs,
                                                double km_p, double km_s) {
    if (vp.size() != vs.size())
        return Err{fmt::format(
            "PhotometryEngine: Photopic and scotopic curve lengths must match: v_photopic has {} values, "
            "v_scotopic has {}",
            vp.size(), vs.size())};
    PhotometryEngine e;
    e.v_photopic.assign(vp.begin(), vp.end());
    e.v_scotopic.assign(vs.begin(), vs.end());
    e.km_p = km_p;
    e.km_s = km_s;
    return e;
}

Result<VisionMode> parse_vision(std::string_view vision) {
    std::string lower(vision);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "photopic") return VisionMode::Photopic;
    if (lower == "scotopic") return VisionMode::Scotopic;
    if (lower == "mesopic") return VisionMode::Mesopic;
    return Err{"unknown vision '" + lower + "'"};
}

double luminous_sum(const PhotometryEngine& e, std::span<const double> spd, double g, double h) {
    // Samples past the shortest of the three are ignored, and an empty spectrum sums to 0.
    const std::size_t n = std::min({spd.size(), e.v_photopic.size(), e.v_scotopic.size()});
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + (e.v_scotopic[i] * h + e.v_photopic[i] * g) * spd[i];
    return sum;
}

double calculate_flux(const PhotometryEngine& e, std::span<const double> spd, VisionMode mode, double m,
                      double interval) {
    double g = 0.0, h = 0.0;
    switch (mode) {
        case VisionMode::Photopic: g = e.km_p; break;
        case VisionMode::Scotopic: h = e.km_s; break;
        case VisionMode::Mesopic:
            // m = 1 gives pure photopic and m = 0 pure scotopic weighting; m = 0.5 with the
            // default factors gives g = 341.501 and h = 850.025. m is not clamped.
            g = m * e.km_p;
            h = (1.0 - m) * e.km_s;
            break;
    }
    return interval * luminous_sum(e, spd, g, h);
}

double calculate_sp_ratio(const PhotometryEngine& e, std::span<const double> spd, double interval) {
    double p = interval * luminous_sum(e, spd, e.km_p, 0.0);
    // Negative flux also returns 0 here, while NaN fails the test and passes through. The interval
    // cancels in s / p but does count in this threshold.
    if (p < 1e-12) return 0.0;
    double s = interval * luminous_sum(e, spd, 0.0, e.km_s);
    return s / p;
}

}  // namespace corlith::color
