"""Closed-form dispersion models: Konstant, Cauchy, Sellmeier and their Urbach tails."""

import math

import elli
import numpy as np
import pytest

from corlith._corlith import _materials as m

HC = 1239.8419843320028

# Malitson (1965) fused silica, C in um^2.
SILICA = (0.6961663, 0.0684043**2, 0.4079426, 0.1162414**2, 0.8974794, 9.896161**2)


@pytest.mark.parametrize("wl, n_published", [(587.6, 1.4585), (1550.0, 1.4440), (1064.0, 1.4496)])
def test_sellmeier_fused_silica_published_indices(wl, n_published):
    nk = m.sellmeier_nk(np.array([wl]), *SILICA)
    assert nk[0].imag == 0.0
    assert abs(nk[0].real - n_published) < 1e-4


def test_sellmeier_and_cauchy_agree_with_pyelli():
    wl = np.linspace(300.0, 2000.0, 57)
    sell = elli.Sellmeier()
    for b, c in zip(SILICA[::2], SILICA[1::2]):
        sell.add(A=b, B=c)
    np.testing.assert_allclose(m.sellmeier_nk(wl, *SILICA).real, sell.get_refractive_index(wl).real,
                               rtol=1e-12)

    # Cauchy: B in um^2 and C in um^4 here; pyelli takes 100 n1 / lambda_nm^2, 1e7 n2 / lambda_nm^4.
    a, b, c = 1.5046, 0.00420, 1.2e-4
    ref = elli.Cauchy(n0=a, n1=b * 1e4, n2=c * 1e5).get_refractive_index(wl)
    nk = m.cauchy_nk(wl, a, b, c)
    np.testing.assert_allclose(nk.real, ref.real, rtol=1e-12)
    assert np.all(nk.imag == 0.0)


def test_cauchy_bk7_textbook_value():
    # A = 1.5046, B = 0.00420 um^2 is the textbook two-term fit of N-BK7 (n_d = 1.5168).
    assert abs(m.cauchy_nk(np.array([587.56]), 1.5046, 0.00420, 0.0)[0].real - 1.5168) < 2e-4


def test_konstant_is_exact_everywhere():
    wl = np.array([1.0, 500.0, np.nan, -3.0])
    assert np.array_equal(m.konstant_nk(wl, 1.5, 0.25), np.full(4, 1.5 + 0.25j))
    nan = m.konstant_nk(wl[:2], math.nan, 0.0)
    assert np.all(np.isnan(nan.real)) and np.all(nan.imag == 0.0)


URBACH = dict(alpha0=1e6, eu=0.05, lambda_g=400.0)


@pytest.mark.parametrize("fn, head", [(m.cauchy_urbach_nk, (1.6, 0.01, 0.0)), (m.sellmeier_urbach_nk, SILICA)])
def test_urbach_tail_is_an_exponential_absorption_edge(fn, head):
    u = URBACH
    wl = np.array([300.0, 399.0, 400.0, 400.05, 420.0, 450.0, 500.0])
    nk = fn(wl, *head, u["alpha0"], u["eu"], u["lambda_g"])
    base = (m.cauchy_nk(wl, *head) if fn is m.cauchy_urbach_nk else m.sellmeier_nk(wl, *head))
    assert np.array_equal(nk.real, base.real)  # the tail touches k only
    # At and above the gap energy there is no tail at all.
    assert np.all(nk.imag[wl <= u["lambda_g"]] == 0.0)
    # Below the gap alpha = 4 pi k / lambda falls as alpha0 exp((E - Eg) / Eu).
    below = wl > u["lambda_g"]
    alpha = 4 * math.pi * nk.imag[below] / (wl[below] * 1e-9)
    e, eg = HC / wl[below], HC / u["lambda_g"]
    np.testing.assert_allclose(alpha, u["alpha0"] * np.exp((e - eg) / u["eu"]), rtol=1e-12)
    # Just past the edge k is about alpha0 lambda_g / (4 pi).
    assert nk.imag[3] == pytest.approx(u["alpha0"] * 400e-9 / (4 * math.pi), rel=0.03)


def test_urbach_with_nan_gap_or_nan_eu():
    wl = np.array([300.0, 500.0])
    assert np.all(m.cauchy_urbach_nk(wl, 1.5, 0, 0, 1e6, 0.05, math.nan).imag == 0.0)
    k = m.cauchy_urbach_nk(wl, 1.5, 0, 0, 1e6, math.nan, 400.0).imag
    assert k[0] == 0.0 and math.isnan(k[1])


def test_sellmeier_third_term_dropped_when_b3_is_zero():
    wl = np.array([300.0, 500.0, 1000.0])  # 1000 nm: s = 1 um^2 = C3 below
    a = m.sellmeier_nk(wl, 1.0, 0.01, 0.2, 0.04, 0.0, 1.0)
    b = m.sellmeier_nk(wl, 1.0, 0.01, 0.2, 0.04, -0.0, 77.0)
    assert np.array_equal(a, b) and np.all(np.isfinite(a))


SHORT = "is on the short side of a resonance, where n^2 < 0 and sqrt gives NaN"
POLE = "sits exactly on a pole (lambda^2 == C), so n^2 is infinite"
TAIL = (". Restrict the grid to one side of the nearest resonance, or use coefficients fitted for this "
        "range -- a non-finite index propagates as NaN through every layer of the stack with nothing "
        "left to say where it started.")


@pytest.mark.parametrize(
    "wl, coeffs, text",
    [
        # the worked example
        ([500.0, 150.0, 170.0], (1, 0.04, 0, 0, 0, 0),
         "Sellmeier: wavelength 150.000000 nm (lambda^2 = 0.022500 um^2) " + SHORT
         + ", and its poles are C1=0.04 um^2 (resonance at 200.0000 nm)" + TAIL),
        # exactly on a pole, even with B1 = 0 (0/0); C2 pole listed only when positive
        ([500.0], (0, 0.25, 1, -1, 0, 5),
         "Sellmeier: wavelength 500.000000 nm (lambda^2 = 0.250000 um^2) " + POLE
         + ", and its poles are C1=0.25 um^2 (resonance at 500.0000 nm)" + TAIL),
        # no positive C: no real resonance
        ([500.0], (-2, 0, 0, -1, 0, 0),
         "Sellmeier: wavelength 500.000000 nm (lambda^2 = 0.250000 um^2) " + SHORT
         + ", and none of its C coefficients are positive, so it has no real resonance" + TAIL),
        # three poles listed in term order, whole numbers without ".0"
        ([1000.0], (1, 0.01, 1, 0.04, 1, 1),
         "Sellmeier: wavelength 1000.000000 nm (lambda^2 = 1.000000 um^2) " + POLE
         + ", and its poles are C1=0.01 um^2 (resonance at 100.0000 nm), C2=0.04 um^2 (resonance at "
         "200.0000 nm), C3=1 um^2 (resonance at 1000.0000 nm)" + TAIL),
        # an overflowing term is infinite without a pole
        ([1000.0], (1e308, 0.5, 0, 0, 0, 0),
         "Sellmeier: wavelength 1000.000000 nm (lambda^2 = 1.000000 um^2) makes n^2 non-finite"
         ", and its poles are C1=0.5 um^2 (resonance at 707.1068 nm)" + TAIL),
        # a NaN wavelength
        ([500.0, math.nan], (1, 0.01, 0, 0, 0, 0),
         "Sellmeier: wavelength NaN nm (lambda^2 = NaN um^2) " + SHORT
         + ", and its poles are C1=0.01 um^2 (resonance at 100.0000 nm)" + TAIL),
    ],
)
@pytest.mark.parametrize("urbach", [False, True])
def test_sellmeier_check_texts(wl, coeffs, text, urbach):
    with pytest.raises(ValueError) as exc:
        if urbach:
            m.sellmeier_urbach_nk(np.array(wl), *coeffs, 1e6, 0.05, 300.0)
        else:
            m.sellmeier_nk(np.array(wl), *coeffs)
    assert str(exc.value) == text


def test_sellmeier_nan_window_between_resonance_and_its_mirror():
    # q < 0 for lambda^2 between 0.02 and 0.04 um^2 only; outside n is finite again.
    assert np.all(np.isfinite(m.sellmeier_nk(np.array([100.0, 140.0, 201.0]), 1, 0.04, 0, 0, 0, 0).real))
    with pytest.raises(ValueError, match="wavelength 145.000000 nm"):
        m.sellmeier_nk(np.array([100.0, 145.0, 199.0]), 1, 0.04, 0, 0, 0, 0)


def test_sellmeier_urbach_infinite_k_is_not_refused():
    nk = m.sellmeier_urbach_nk(np.array([500.0]), *SILICA, 1e6, -1e-300, 400.0)
    assert np.isfinite(nk[0].real) and math.isinf(nk[0].imag)


def test_cauchy_nonfinite_values_pass_through():
    nk = m.cauchy_nk(np.array([0.0, -0.0, 500.0]), 1.5, 0.01, 0.0)
    assert np.all(np.isnan(nk.real[:2])) and np.isfinite(nk[2].real)  # B/0 + 0/0
    assert math.isinf(m.cauchy_nk(np.array([0.0]), 1.5, 0.01, 1e-4)[0].real)
