// Effective-medium mixing rules: the permittivity of an inclusion phase at
// volume fraction f inside a host phase, from the two phases' complex indices;
// and eps_to_nk, the principal square root back to n + ik.
//
// n_i and n_h must have the same length (a mismatch is a broken invariant:
// callers that take arrays from outside check it first). f is not range-checked;
// singular points give inf/NaN elements.
#pragma once

#include <cstdint>
#include <span>

#include "materials/common.hpp"

namespace corlith {

using CplxSpan = std::span<const cplx>;

ComplexBuf ema_looyenga(CplxSpan n_i, CplxSpan n_h, double f);
ComplexBuf ema_maxwell_garnett(CplxSpan n_i, CplxSpan n_h, double f);
ComplexBuf ema_lichtenecker(CplxSpan n_i, CplxSpan n_h, double f);
ComplexBuf ema_power_law(CplxSpan n_i, CplxSpan n_h, double f, double alpha);
ComplexBuf ema_mori_tanaka(CplxSpan n_i, CplxSpan n_h, double f, double l);
// Newton iteration from the mean permittivity; running out of iterations is not
// an error, the last iterate is returned.
ComplexBuf ema_bruggeman(CplxSpan n_i, CplxSpan n_h, double f, std::uint64_t max_iter, double tol);

NkArray eps_to_nk(CplxSpan eps);

}  // namespace corlith
