"""Oscillator models: Lorentz, Drude, Drude-Lorentz and Forouhi-Bloomer."""

import math

import elli
import numpy as np
import pytest
from scipy.integrate import quad

from corlith._corlith import _materials as m

HC = 1239.8419843320028
WL = np.linspace(200.0, 2500.0, 41)

OSC = np.array([[3.0, 0.1, 1.0], [5.5, 0.8, 2.5], [1.2, 0.05, 0.3]])


def lorentz_eps_pyelli(wl, osc, eps_inf):
    lor = elli.LorentzEnergy()
    for e0, gamma, f in osc:
        lor.add(A=f * e0 * e0, E=e0, gamma=gamma)
    return lor.get_dielectric(wl) - 1.0 + eps_inf


def test_lorentz_matches_pyelli():
    nk = m.lorentz_nk(WL, OSC, 2.1)
    np.testing.assert_allclose(nk**2, lorentz_eps_pyelli(WL, OSC, 2.1), rtol=1e-12, atol=1e-13)
    assert np.all(nk.real >= 0) and np.all(nk.imag > 0)


def test_lorentz_at_resonance_is_purely_imaginary_term():
    nk = m.lorentz_nk(np.array([HC / 3.0]), np.array([[3.0, 0.1, 1.0]]), 1.0)
    np.testing.assert_allclose(nk[0] ** 2, 1 + 30j, rtol=1e-12)


@pytest.mark.parametrize("eps_inf, expected", [(-4.0, 2j), (2.25, 1.5 + 0j)])
def test_lorentz_without_oscillators_is_root_of_background(eps_inf, expected):
    nk = m.lorentz_nk(WL[:5], np.zeros((0, 3)), eps_inf)
    assert np.array_equal(nk, np.full(5, expected))


def test_negative_strength_or_width_gives_gain():
    assert m.lorentz_nk(WL[:3], np.array([[3.0, -0.1, 1.0]]), 1.0).imag.max() < 0
    assert m.lorentz_nk(WL[:3], np.array([[3.0, 0.1, -1.0]]), 1.0).imag.max() < 0


def test_drude_matches_pyelli_as_a_zero_energy_oscillator():
    wp, gamma, eps_inf = 9.0, 0.07, 1.3
    ref = elli.LorentzEnergy().add(A=wp * wp, E=0.0, gamma=gamma).get_dielectric(WL) - 1.0 + eps_inf
    nk = m.drude_nk(WL, wp, gamma, eps_inf)
    np.testing.assert_allclose(nk**2, ref, rtol=1e-9)
    assert np.all(nk.imag > 0)


def test_drude_limits():
    assert np.array_equal(m.drude_nk(WL[:4], 0.0, 0.1, 2.25), np.full(4, 1.5 + 0j))
    # Without damping, below the screened plasma energy eps is real and negative.
    nk = m.drude_nk(np.array([HC / 1.0, HC / 20.0]), 9.0, 0.0, 1.0)
    assert nk[0].real == 0.0 and nk[0].imag > 0
    assert nk[1].real > 0 and nk[1].imag == 0.0


def test_drude_lorentz_is_the_sum_of_both():
    wp, gd, eps_inf = 7.0, 0.1, 1.5
    assert np.array_equal(m.drude_lorentz_nk(WL, wp, gd, eps_inf, np.zeros((0, 3))),
                          m.drude_nk(WL, wp, gd, eps_inf))
    drude = elli.LorentzEnergy().add(A=wp * wp, E=0.0, gamma=gd).get_dielectric(WL) - 1.0
    ref = drude + lorentz_eps_pyelli(WL, OSC, eps_inf)
    np.testing.assert_allclose(m.drude_lorentz_nk(WL, wp, gd, eps_inf, OSC) ** 2, ref, rtol=1e-9)


# ---- Forouhi-Bloomer -------------------------------------------------------------------

IB = np.array([[1.5, 0.3, 7.0, 13.0], [3.2, 0.1, 9.0, 21.0]])


def fb_k(e, rows):
    return sum(a * (e - eg) ** 2 / (e * e - b * e + c) if e >= eg else 0.0 for eg, a, b, c in rows)


def test_fb_k_is_the_published_absorption_and_n_its_hilbert_transform():
    # n - n_inf is the Hilbert transform of k continued over the whole energy axis
    # (minus its limit A), which is how the interband n formula is derived.
    n_inf = 1.9
    for eg, a, b, c in IB:
        def k_line(x):
            return a * (x - eg) ** 2 / (x * x - b * x + c) - a

        for e in (1.0, 2.0, 3.0, 4.5):
            nk = m.fb_interband_nk(np.array([HC / e]), n_inf, np.array([[eg, a, b, c]]))[0]
            pv, _ = quad(k_line, -2e5, 2e5, weight="cauchy", wvar=e, limit=2000)
            assert nk.real == pytest.approx(n_inf + pv / math.pi, abs=2e-5)
            assert nk.imag == pytest.approx(fb_k(e, [(eg, a, b, c)]), rel=1e-13, abs=0.0)
    # Several rows add.
    e = np.array([1.0, 2.0, 4.0])
    nk = m.fb_interband_nk(HC / e, n_inf, IB)
    parts = [m.fb_interband_nk(HC / e, 0.0, IB[i:i + 1]) for i in range(2)]
    np.testing.assert_allclose(nk, n_inf + parts[0] + parts[1], rtol=1e-13)


def test_fb_below_every_gap_k_is_exactly_zero_and_zero_at_the_gap():
    e = np.array([0.5, 1.0, 1.5])
    nk = m.fb_interband_nk(HC / e, 1.0, IB[:1])
    assert nk.imag[0] == 0.0 and nk.imag[1] == 0.0
    assert nk.imag[2] == pytest.approx(0.0, abs=1e-15)
    assert nk.real[0] != nk.real[1]


def test_fb_floor_of_q_is_one_millionth():
    # 4C - B^2 = 0 is floored to Q = 1e-6: the same as a row whose Q is 1e-6 by itself.
    e = np.array([0.5, 2.5])
    floored = m.fb_interband_nk(HC / e, 1.0, np.array([[0.5, 1e-7, 2.0, 1.0]]))
    own = m.fb_interband_nk(HC / e, 1.0, np.array([[0.5, 1e-7, 2.0, 1.0 + 1e-12]]))
    np.testing.assert_allclose(floored.real, own.real, rtol=1e-3)
    # At E = 1 eV the denominator E^2 - 2E + 1 vanishes; its floor keeps n finite.
    assert np.all(np.isfinite(m.fb_interband_nk(np.array([HC]), 1.0, np.array([[0.5, 1e-7, 2.0, 1.0]]))))


def test_fb_metal():
    e = np.array([0.3, 1.0, 2.0, 5.0])
    assert np.array_equal(m.fb_metal_nk(HC / e, 1.2, np.array([0.0, 1.0, 2.0]), IB),
                          m.fb_interband_nk(HC / e, 1.2, IB))
    # A free-electron term alone is an Eg = 0 row: absorbing at every energy.
    fe = np.array([0.2, 0.5, 4.0])
    metal = m.fb_metal_nk(HC / e, 1.2, fe, np.zeros((0, 4)))
    assert np.array_equal(metal, m.fb_interband_nk(HC / e, 1.2, np.array([[0.0, *fe]])))
    assert np.all(metal.imag > 0)
