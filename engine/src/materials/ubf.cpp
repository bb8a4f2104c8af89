#include "materials/ubf.hpp"

#include <cmath>

#include "materials/kk.hpp"

namespace corlith {

double ubf_eps2(double e, const MatrixView& osc) {
    if (e < 1e-9) return 0.0;
    double sum = 0.0;
    for (std::size_t r = 0; r < osc.rows; ++r) {
        const auto [eg, ec, w, a, big_gamma, gamma] = osc.row<6>(r);

        // Softplus onset; outside [-50, 50] it equals t or 0 to double
        // precision, so exp and log are skipped there.
        const double t = (e - eg) * w;
        double s;
        if (t > 50.0) {
            s = t;
        } else if (t < -50.0) {
            s = 0.0;
        } else {
            s = std::log(std::exp(t) + 1.0);
        }
        // The common exponents avoid a general power.
        if (gamma == 2.0) {
            s = s * s;
        } else if (gamma == 0.5) {
            s = std::sqrt(s);
        } else if (gamma == 1.0) {
        } else {
            s = std::pow(s, gamma);
        }
        const double ge = big_gamma * e;
        const double d = e * e - ec * ec;
        const double lorentz = ec * ge / (ge * ge + d * d);
        sum += ((a / e) * s) * lorentz;
    }
    return sum;
}

Result<ComplexBuf> ubf_nk(StridedView<double> wavelengths, MatrixView osc, double eps_inf) {
    require_table_columns(osc, 6, "UBF oscillator");
    return kk_model_nk(wavelengths, eps_inf, [&](double e) { return ubf_eps2(e, osc); });
}

}  // namespace corlith
