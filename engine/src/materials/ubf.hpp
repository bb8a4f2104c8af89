// UBF model: per row a softplus absorption onset raised to a power, times a
// Lorentz factor, over the photon energy; eps1 by the Kramers-Kronig transform.
#pragma once

#include "common/buffers.hpp"
#include "common/result.hpp"
#include "materials/common.hpp"

namespace corlith {

// eps2 at photon energy e (eV): 0 below 1e-9 eV, else the sum over rows
// (Eg, Ec, w, A, Gamma, gamma) of (A / e) s^gamma Ec Gamma e /
// ((Gamma e)^2 + (e^2 - Ec^2)^2), with s = ln(1 + exp((e - Eg) w)) and w the
// reciprocal onset width 1/Eu. Reads the first six columns of each row.
double ubf_eps2(double e, const MatrixView& osc);

// n + ik of the UBF model at the wavelengths (nm, any stride). The third
// column holds 1/Eu (MaterialSpec evaluation stores the reciprocal; the
// Python function passes its matrix through); rows narrower than 6 columns
// are a Fault.
// Err text (unprefixed; MaterialSpec evaluation adds "UBF: "):
//   "target energies [{lo}, {hi}] eV exceed KK grid [0.0100, 80.0000] eV".
Result<ComplexBuf> ubf_nk(StridedView<double> wavelengths, MatrixView osc, double eps_inf);

}  // namespace corlith
