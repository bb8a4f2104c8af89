"""The engine's main job: the spectrum of a thin-film stack.

A quarter-wave mirror (HL)^7 H for 550 nm, of a high index (TiO2-like, 2.35) and a
low index (SiO2-like, 1.46) on glass, in air, at normal and at 45 degrees incidence.
Prints reflectance and transmittance for s and p light over the visible range, and
checks the mirror's peak against the closed form of a quarter-wave stack.
"""
import numpy as np

import corlith._corlith as cc

sm = cc._smatrix

n_h, n_l, n_sub, n_amb, center = 2.35, 1.46, 1.52, 1.0, 550.0
pairs = 7
films = [n_h, n_l] * pairs + [n_h]
indices = np.array([n_amb] + films + [n_sub], dtype=complex)
thicknesses = np.array([0.0] + [center / (4 * n) for n in films] + [0.0])

wavelengths = np.linspace(400.0, 800.0, 41)
angles = np.array([0.0, 45.0])
solver = sm.Solver(wavelengths, angles, indices, len(indices), thicknesses=thicknesses)
res = solver.solve(sm.solver_rt_request("u"))

print(f"corlith {cc.build_profile()} build: (HL)^{pairs}H mirror at {center:g} nm on glass")
print(f"{'lambda/nm':>10} {'R 0deg':>8} {'T 0deg':>8} {'Rs 45deg':>9} {'Rp 45deg':>9}")
for i, lam in enumerate(wavelengths):
    print(f"{lam:10.1f} {res['Rs'][0, i]:8.5f} {res['Ts'][0, i]:8.5f} {res['Rs'][1, i]:9.5f} {res['Rp'][1, i]:9.5f}")

# Closed form at the design wavelength: admittance Y = (nH/nL)^(2p) nH^2 / nsub.
y = (n_h / n_l) ** (2 * pairs) * n_h**2 / n_sub
r_closed = ((n_amb - y) / (n_amb + y)) ** 2
i550 = int(np.argmin(abs(wavelengths - center)))
print(f"\nR at {center:g} nm: {res['Rs'][0, i550]:.12f} (closed form {r_closed:.12f})")
print(f"R + T at normal incidence, max deviation from 1: {np.max(abs(res['Rs'][0] + res['Ts'][0] - 1)):.1e}")
