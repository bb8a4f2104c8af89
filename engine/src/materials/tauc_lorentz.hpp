// Tauc-Lorentz model (Jellison-Modine): eps2 is a Tauc band edge times a
// Lorentz oscillator per row, eps1 follows by the Kramers-Kronig transform.
#pragma once

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"

namespace corlith {

// eps2 at photon energy e (eV): 0 at or below the gap eg, else the sum over
// rows (A, E0, C) of A E0 C (e - eg)^2 / (((e^2 - E0^2)^2 + C^2 e^2) e).
// Reads the first three columns of each row.
double tauc_lorentz_eps2(double e, double eg, const MatrixView& osc);

// n + ik of the Tauc-Lorentz model at the wavelengths (nm, any stride).
// osc rows are (A, E0, C); further columns are ignored, fewer are a Fault.
// Err text (unprefixed; MaterialSpec evaluation adds "TaucLorentz: "):
//   "target energies [{lo}, {hi}] eV exceed KK grid [0.0100, 80.0000] eV".
Result<ComplexBuf> tauc_lorentz_nk(StridedView<double> wavelengths, double eg, MatrixView osc,
                                   double eps_inf);

}  // namespace corlith
