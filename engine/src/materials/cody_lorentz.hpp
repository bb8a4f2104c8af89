// Cody-Lorentz model (Ferlauto et al.): a Cody band edge G(E) times a Lorentz
// oscillator per row above the transition energy Et, an Urbach tail below it
// that meets the band part at Et; eps1 by the Kramers-Kronig transform.
#pragma once

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"

namespace corlith {

// eps2 of one parameter set. Construction evaluates the band part at Et and
// 1/Eu once, so the grid pass and the target pass share them; operator() is
// pure and may be called from pool threads at once.
// osc rows are (E0, A, Gamma, Ep); the first four columns are read.
struct CodyLorentzEps2 {
    double eg;
    double et;
    MatrixView osc;
    double band_at_et;  // B(Et)
    double inv_eu;      // 1 / Eu

    CodyLorentzEps2(double eg, double et, double eu, MatrixView osc);

    // Sum over rows of G(e) A Gamma e / ((Gamma e)^2 + (e^2 - E0^2)^2), with
    // G(e) = (e - eg)^2 / ((e - eg)^2 + Ep^2) above the gap and 0 at or below.
    double band(double e) const;
    double operator()(double e) const;
};

// n + ik of the Cody-Lorentz model at the wavelengths (nm, any stride); rows
// narrower than 4 columns are a Fault.
// Err text (unprefixed; MaterialSpec evaluation adds "CodyLorentz: "):
//   "target energies [{lo}, {hi}] eV exceed KK grid [0.0100, 80.0000] eV".
Result<ComplexBuf> cody_lorentz_nk(StridedView<double> wavelengths, double eg, double et,
                                   double eu, MatrixView osc, double eps_inf);

}  // namespace corlith
