"""Times the _materials dispersion models against the same formulas in NumPy and
the Tauc-Lorentz Kramers-Kronig model against pyelli, and prints the ratios.

    PYTHONPATH=build/<dir>/python python3 bench/materials.py [--quick]

Targets: the closed-form models at least 3x NumPy on 10^6 wavelengths; one
Kramers-Kronig evaluation under 1 ms for 100 wavelengths.
"""

import argparse
import math
import timeit

import numpy as np

from corlith._corlith import _materials as m

HC = 1239.8419843320028
FOUR_PI = 12.566370614359172

CAUCHY = (1.5046, 0.00420, 1.2e-4)
SILICA = (0.6961663, 0.0684043**2, 0.4079426, 0.1162414**2, 0.8974794, 9.896161**2)
URBACH = (1e6, 0.05, 350.0)


def np_cauchy(wl, a, b, c):
    s = (wl * 0.001) ** 2
    return ((b / s + a) + c / (s * s)).astype(np.complex128)


def np_sellmeier(wl, b1, c1, b2, c2, b3, c3):
    s = (wl * 0.001) ** 2
    q = 1.0 + b1 * s / (s - c1) + b2 * s / (s - c2) + b3 * s / (s - c3)
    return np.sqrt(q).astype(np.complex128)


def np_urbach_k(wl, alpha0, eu, lambda_g):
    e = HC / wl
    eg = HC / lambda_g
    return np.where(eg > e, (wl * 1e-9) * (np.exp((e - eg) / eu) * alpha0) / FOUR_PI, 0.0)


def np_cauchy_urbach(wl, *p):
    return np_cauchy(wl, *p[:3]) + 1j * np_urbach_k(wl, *p[3:])


def np_sellmeier_urbach(wl, *p):
    return np_sellmeier(wl, *p[:6]) + 1j * np_urbach_k(wl, *p[6:])


CLOSED_FORM = [
    ("cauchy_nk", m.cauchy_nk, np_cauchy, CAUCHY),
    ("cauchy_urbach_nk", m.cauchy_urbach_nk, np_cauchy_urbach, CAUCHY + URBACH),
    ("sellmeier_nk", m.sellmeier_nk, np_sellmeier, SILICA),
    ("sellmeier_urbach_nk", m.sellmeier_urbach_nk, np_sellmeier_urbach, SILICA + URBACH),
]


def best(fn, repeat, number):
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def closed_form_rows(sizes, repeat):
    rows = []
    for n in sizes:
        wl = np.linspace(300.0, 2500.0, n)
        number = max(1, 2000 // max(1, n // 1000))
        for name, ours, ref, p in CLOSED_FORM:
            np.testing.assert_allclose(ours(wl, *p), ref(wl, *p), rtol=1e-12, atol=1e-300)
            t_ours = best(lambda: ours(wl, *p), repeat, number)
            t_ref = best(lambda: ref(wl, *p), repeat, number)
            rows.append((name, n, t_ours, "numpy", t_ref))
    return rows


def kk_rows(sizes, repeat):
    import elli

    eg, osc, eps_inf = 1.5, np.array([[100.0, 4.0, 1.0]]), 1.2
    peer = elli.EpsilonInf(eps=eps_inf) + elli.TaucLorentz(Eg=eg).add(A=100.0, E=4.0, C=1.0)
    rows = []
    for n in sizes:
        wl = np.linspace(250.0, 2000.0, n)
        ours = m.tauc_lorentz_nk(wl, eg, osc, eps_inf)
        theirs = peer.get_refractive_index(wl)
        err = np.max(np.abs(ours - theirs))
        number = 200 if n <= 1000 else 20
        t_ours = best(lambda: m.tauc_lorentz_nk(wl, eg, osc, eps_inf), repeat, number)
        t_ref = best(lambda: peer.get_refractive_index(wl), repeat, number)
        rows.append(("tauc_lorentz_nk", n, t_ours, f"pyelli (max |dn| {err:.1e})", t_ref))
    return rows


def fmt_time(t):
    if t < 1e-3:
        return f"{t * 1e6:9.1f} us"
    return f"{t * 1e3:9.2f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = ap.parse_args()
    repeat = 3 if args.quick else 7
    rows = closed_form_rows([1_000, 1_000_000], repeat) + kk_rows([100, 10_000], repeat)
    print(f"{'model':<22}{'wavelengths':>12}{'corlith':>14}{'peer':>14}{'ratio':>9}  peer")
    for name, n, t_ours, peer, t_ref in rows:
        print(f"{name:<22}{n:>12}{fmt_time(t_ours):>14}{fmt_time(t_ref):>14}{t_ref / t_ours:>8.1f}x  {peer}")
    cf = [r for r in rows if r[1] == 1_000_000]
    kk100 = [r for r in rows if r[0] == "tauc_lorentz_nk" and r[1] == 100][0]
    print()
    print(f"closed-form on 10^6: slowest ratio {min(r[4] / r[2] for r in cf):.1f}x (target >= 3x)")
    print(f"Kramers-Kronig on 100 wavelengths: {fmt_time(kk100[2]).strip()} (target < 1 ms)")


if __name__ == "__main__":
    main()
