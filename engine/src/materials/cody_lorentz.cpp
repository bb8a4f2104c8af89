/*
 * Gives eps2 as an oscillator sum from et upward and as an exponential tail below it, then passes
 * that functor to kk_model_nk, which yields n + ik.
 */
#include "materials/cody_lorentz.hpp"

#include <cmath>

#include "materials/kk.hpp"

namespace corlith {

CodyLorentzEps2::CodyLorentzEps2(double eg_, double et_, double eu, MatrixView osc_)
    : eg(eg_), et(et_), osc(osc_), band_at_et(0.0), inv_eu(1.0 / eu) {
    // Runs in the body since band() reads eg and osc, which must be set first.
    band_at_et = band(et);
}

double CodyLorentzEps2::band(double e) const {
    const double de = e - eg;
    const double e2 = e * e;
    double sum = 0.0;
    for (std::size_t r = 0; r < osc.rows; ++r) {
        const auto [e0, a, gamma, ep] = osc.row<4>(r);
        // The strict test avoids 0/0 when e equals eg and ep is 0.
        const double g = e > eg ? (de * de) / (de * de + ep * ep) : 0.0;
        const double ge = gamma * e;
        const double d = e2 - e0 * e0;
        sum += ((g * a) * ge) / (ge * ge + d * d);
    }
    return sum;
}

double CodyLorentzEps2::operator()(double e) const {
    if (e >= et) return band(e);
    // Returns before et / e can grow without bound near zero energy.
    if (e <= 1e-9) return 0.0;
    // Urbach tail, continuous with the band part at Et.
    return std::exp((e - et) * inv_eu) * ((et / e) * band_at_et);
}

Result<ComplexBuf> cody_lorentz_nk(StridedView<double> wavelengths, double eg, double et,
                                   double eu, MatrixView osc, double eps_inf) {
    require_table_columns(osc, 4, "Cody-Lorentz oscillator");
    const CodyLorentzEps2 eps2(eg, et, eu, osc);
    return kk_model_nk(wavelengths, eps_inf, eps2);
}

}  // namespace corlith
