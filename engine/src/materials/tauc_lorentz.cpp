/*
 * Sums oscillator terms into eps2 at one photon energy and passes that function to the shared
 * Kramers-Kronig evaluation.
 */
#include "materials/tauc_lorentz.hpp"

#include "materials/kk.hpp"

namespace corlith {

double tauc_lorentz_eps2(double e, double eg, const MatrixView& osc) {
    // With eg >= 0 this also keeps the division by e below from meeting zero.
    if (e <= eg) return 0.0;
    const double de = e - eg;
    const double e2 = e * e;
    double sum = 0.0;
    for (std::size_t r = 0; r < osc.rows; ++r) {
        const auto [a, e0, c] = osc.row<3>(r);
        const double d = e2 - e0 * e0;
        // On resonance d is 0: a=100, e0=4, c=2, eg=2 adds 3200 / 256 = 12.5.
        sum += (((e0 * a) * c) * (de * de)) / (((c * c) * e2 + d * d) * e);
    }
    return sum;
}

Result<ComplexBuf> tauc_lorentz_nk(StridedView<double> wavelengths, double eg, MatrixView osc,
                                   double eps_inf) {
    require_table_columns(osc, 3, "Tauc-Lorentz oscillator");
    return kk_model_nk(wavelengths, eps_inf,
                       [&](double e) { return tauc_lorentz_eps2(e, eg, osc); });
}

}  // namespace corlith
