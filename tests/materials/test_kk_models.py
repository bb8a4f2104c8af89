"""Kramers-Kronig models (Tauc-Lorentz, Cody-Lorentz, UBF) of `_materials`.

eps1 of each model is checked against a principal-value integral of its own
eps2 (scipy quad, Cauchy weight), and Tauc-Lorentz and Cody-Lorentz against
pyElli's implementations of the same laws.
"""

import numpy as np
import pytest
from scipy.integrate import quad

from corlith._corlith import _materials as m

HC = 1239.8419843320028  # eV nm
E_LO, E_HI = 0.01 + 1e-9, 80.0 - 1e-9  # inside the transform's energy grid, eV

# Amorphous silicon (Jellison-Modine) plus a weaker second oscillator.
TL_EG = 1.2
TL_OSC = np.array([[122.0, 3.45, 2.54], [20.0, 8.0, 3.0]])
# Ferlauto et al.'s a-Si:H Cody-Lorentz set; osc rows are (E0, A, Gamma, Ep)
# where A carries the E0 factor of the published Lorentz term.
CL = dict(Eg=1.6, A=100.0, Et=1.8, gamma=2.4, Ep=0.8, E0=3.6, Eu=0.05)
CL_OSC = np.array([[CL["E0"], CL["A"] * CL["E0"], CL["gamma"], CL["Ep"]]])
# UBF rows (Eg, Ec, 1/Eu, A, Gamma, gamma), one per exponent branch.
UBF_OSC = np.array([
    [1.8, 3.8, 1 / 0.08, 0.1, 1.5, 2.0],
    [3.0, 6.0, 1 / 0.20, 20.0, 2.5, 0.5],
    [0.9, 2.0, 1 / 0.05, 0.05, 0.8, 1.7],
])

MODELS = {
    "tauc_lorentz": (lambda wl, eps_inf=1.3: m.tauc_lorentz_nk(wl, TL_EG, TL_OSC, eps_inf), [TL_EG]),
    "cody_lorentz": (
        lambda wl, eps_inf=1.3: m.cody_lorentz_nk(wl, CL["Eg"], CL["Et"], CL["Eu"], CL_OSC, eps_inf),
        [CL["Eg"], CL["Et"]],
    ),
    "ubf": (lambda wl, eps_inf=1.3: m.ubf_nk(wl, UBF_OSC, eps_inf), []),
}


def eps_at_energies(f, energies):
    return f(HC / np.asarray(energies, dtype=np.float64)) ** 2


def kk_principal_value(f, e, breaks):
    """(2/pi) P-integral over the grid's range of E' eps2(E') / (E'^2 - E^2)."""
    eps2 = lambda x: eps_at_energies(f, [x])[0].imag
    g = lambda x: (2 / np.pi) * x * eps2(x) / (x + e)  # the 1/(x - e) is the weight
    cuts = sorted({E_LO, E_HI, *(b for b in breaks if E_LO < b < E_HI)})
    total = 0.0
    for a, b in zip(cuts[:-1], cuts[1:]):
        if a < e < b:
            total += quad(g, a, b, weight="cauchy", wvar=e, limit=400)[0]
        else:
            total += quad(lambda x: g(x) / (x - e), a, b, limit=400)[0]
    return total


@pytest.mark.parametrize("model", MODELS)
def test_eps1_is_principal_value_integral_of_eps2(model):
    f, breaks = MODELS[model]
    energies = [0.6, 2.2, 3.7, 9.0, 25.0]
    eps1 = eps_at_energies(f, energies).real
    for e, got in zip(energies, eps1):
        want = 1.3 + kk_principal_value(f, e, breaks)
        # The discrete transform (0.0098 eV steps, periodic over 320 eV) is
        # good to about 5e-4 of the permittivity's peak (16 to 40 here).
        assert got == pytest.approx(want, abs=2e-2), e


@pytest.fixture(scope="module")
def elli():
    return pytest.importorskip("elli")


WL = np.linspace(190.0, 2500.0, 300)


def test_tauc_lorentz_matches_pyelli(elli):
    law = elli.TaucLorentz(Eg=TL_EG)
    for a, e0, c in TL_OSC:
        law.add(A=a, E=e0, C=c)
    ref = (law + elli.EpsilonInf(eps=1.3)).get_dielectric(WL)
    eps = m.tauc_lorentz_nk(WL, TL_EG, TL_OSC, 1.3) ** 2
    np.testing.assert_allclose(eps.imag, ref.imag, rtol=1e-12, atol=1e-13)
    # pyElli's eps1 is the closed-form Kramers-Kronig integral.
    np.testing.assert_allclose(eps.real, ref.real, rtol=0, atol=1e-2)


def test_cody_lorentz_matches_pyelli(elli):
    ref = elli.CodyLorentz(**CL).get_dielectric(WL)
    eps = m.cody_lorentz_nk(WL, CL["Eg"], CL["Et"], CL["Eu"], CL_OSC, 0.0) ** 2
    np.testing.assert_allclose(eps.imag, ref.imag, rtol=1e-12, atol=1e-13)
    # pyElli transforms eps2 on 1000 wavelengths between 50 and 10000 nm
    # only, so its eps1 is the coarser of the two (within 0.3% of the peak).
    np.testing.assert_allclose(eps.real, ref.real, rtol=0, atol=1e-1)


NO_ROWS = {
    "tauc_lorentz": lambda wl, ei, osc: m.tauc_lorentz_nk(wl, 1.0, osc, ei),
    "cody_lorentz": lambda wl, ei, osc: m.cody_lorentz_nk(wl, 1.0, 1.5, 0.05, osc, ei),
    "ubf": lambda wl, ei, osc: m.ubf_nk(wl, osc, ei),
}
EDGE_WL = np.array([15.498024804150035, 500.0, 123984.19843320028])  # 80 eV, 0.01 eV


@pytest.mark.parametrize("model", NO_ROWS)
@pytest.mark.parametrize("eps_inf, want", [(2.25, 1.5 + 0j), (-4.0, 2j)])
def test_without_oscillators_index_is_root_of_eps_inf(model, eps_inf, want):
    # A table with no rows may have any number of columns.
    for osc in (np.zeros((0, 6)), np.zeros((0, 1))):
        got = NO_ROWS[model](EDGE_WL, eps_inf, osc)
        assert got.dtype == np.complex128
        assert np.array_equal(got, np.full(3, want))


def test_tauc_lorentz_is_transparent_below_gap():
    e = np.array([0.3, 0.9, TL_EG])
    nk = m.tauc_lorentz_nk(HC / e, TL_EG, TL_OSC, 1.0)
    assert np.all(nk.real > 0)
    assert np.all(nk.imag == 0.0)


def test_cody_lorentz_tail_meets_band_at_et():
    et = CL["Et"]
    eps2 = eps_at_energies(MODELS["cody_lorentz"][0], [et * (1 - 1e-9), et, et * (1 + 1e-9)]).imag
    assert eps2[0] == pytest.approx(eps2[1], rel=1e-6)
    assert eps2[2] == pytest.approx(eps2[1], rel=1e-6)


def test_cody_lorentz_without_tail_when_et_below_gap():
    e = np.array([0.05, 0.5, 1.0, 1.6])
    nk = m.cody_lorentz_nk(HC / e, 1.6, 1.0, 0.05, CL_OSC, 1.0)
    assert np.all(nk.imag == 0.0)
    with_tail = m.cody_lorentz_nk(HC / e, 1.6, 1.8, 0.05, CL_OSC, 1.0)
    assert np.all(with_tail.imag > 0.0)


def test_ubf_exponent_shortcuts_agree_with_general_power():
    wl = np.linspace(100.0, 3000.0, 200)
    row = np.array([[1.8, 3.8, 1 / 0.08, 40.0, 1.5, 0.0]])
    for gamma in (2.0, 0.5, 1.0):
        fast, general = row.copy(), row.copy()
        fast[0, 5] = gamma
        general[0, 5] = np.nextafter(gamma, 10.0)  # takes the pow() branch
        np.testing.assert_allclose(m.ubf_nk(wl, fast, 1.0), m.ubf_nk(wl, general, 1.0), rtol=1e-12)


RANGE = [
    (np.array([500.0, 10.0]), "target energies [2.4797, 123.9842] eV exceed KK grid [0.0100, 80.0000] eV"),
    (np.array([200000.0]), "target energies [0.0062, 0.0062] eV exceed KK grid [0.0100, 80.0000] eV"),
    (np.array([500.0, 0.0]), "target energies [2.4797, inf] eV exceed KK grid [0.0100, 80.0000] eV"),
    (np.array([-500.0]), "target energies [-2.4797, -2.4797] eV exceed KK grid [0.0100, 80.0000] eV"),
]


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("wl, text", RANGE)
def test_range_refusal_has_no_model_prefix(model, wl, text):
    with pytest.raises(ValueError) as exc:
        MODELS[model][0](wl)
    assert str(exc.value) == text


@pytest.mark.parametrize(
    "call, width",
    [
        (lambda osc: m.tauc_lorentz_nk(np.array([500.0]), 1.0, osc, 1.0), 3),
        (lambda osc: m.cody_lorentz_nk(np.array([500.0]), 1.0, 1.5, 0.05, osc, 1.0), 4),
        (lambda osc: m.ubf_nk(np.array([500.0]), osc, 1.0), 6),
    ],
)
def test_narrow_oscillator_rows_are_refused(call, width):
    # Even with no wavelength to evaluate, the rows are never read past.
    with pytest.raises(ValueError, match=rf"^osc needs an \(N, {width}\) array, got \(2, {width - 1}\)$"):
        call(np.ones((2, width - 1)))
    assert call(np.ones((2, width + 2))).shape == (1,)  # extra columns are ignored


@pytest.mark.parametrize("model", MODELS)
def test_empty_and_nan_wavelengths(model):
    f = MODELS[model][0]
    empty = f(np.array([], dtype=np.float64))
    assert empty.dtype == np.complex128 and empty.shape == (0,)
    got = f(np.array([500.0, np.nan, 800.0]))
    assert np.isnan(got[1].real) and np.isnan(got[1].imag)
    assert np.array_equal(got[[0, 2]], f(np.array([500.0, 800.0])))


@pytest.mark.parametrize("model", MODELS)
def test_parallel_and_sequential_paths_agree_bitwise(model):
    f = MODELS[model][0]
    wl = np.linspace(16.0, 120000.0, 4096)  # 4096 targets: the parallel path
    whole = f(wl)
    parts = np.concatenate([f(wl[:4095]), f(wl[4095:])])  # 4095 and 1: sequential
    assert whole.tobytes() == parts.tobytes()
