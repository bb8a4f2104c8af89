"""Effective-medium mixing rules and eps_to_nk."""

import numpy as np
import pytest

from corlith._corlith import _materials as m

rng = np.random.default_rng(7)
# Dielectric, absorbing and metallic phases (complex indices).
N_I = np.array([1.5 + 0.1j, 2.3 + 0.01j, 0.2 + 3.5j, 1.0 + 0j, 3.9 + 0.02j])
N_H = np.array([1.0 + 0j, 1.46 + 0j, 1.5 + 0j, 2.0 + 0.3j, 1.33 + 0j])
FRACTIONS = [0.1, 0.3, 0.5, 0.8]


@pytest.mark.parametrize("f", FRACTIONS)
def test_bruggeman_residual_vanishes(f):
    eps = m.ema_bruggeman(N_I[:2], N_H[:2], f)
    ei, eh = N_I[:2] ** 2, N_H[:2] ** 2
    residual = f * (ei - eps) / (ei + 2 * eps) + (1 - f) * (eh - eps) / (eh + 2 * eps)
    assert np.all(np.abs(residual) < 1e-9)
    assert np.all(eps.imag >= 0)


@pytest.mark.parametrize("f", FRACTIONS)
def test_maxwell_garnett_clausius_mossotti_relation(f):
    eps = m.ema_maxwell_garnett(N_I, N_H, f)
    ei, eh = N_I**2, N_H**2
    np.testing.assert_allclose((eps - eh) / (eps + 2 * eh), f * (ei - eh) / (ei + 2 * eh), rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("f", FRACTIONS)
def test_looyenga_cube_root_average(f):
    eps = m.ema_looyenga(N_I, N_H, f)
    ei, eh = N_I**2, N_H**2
    # Principal cube roots: for these phases the mixture's cube root is the average itself.
    np.testing.assert_allclose(eps ** (1 / 3), f * ei ** (1 / 3) + (1 - f) * eh ** (1 / 3), rtol=1e-12)


@pytest.mark.parametrize("f", FRACTIONS)
def test_lichtenecker_and_power_law_means(f):
    ei, eh = N_I**2, N_H**2
    np.testing.assert_allclose(m.ema_lichtenecker(N_I, N_H, f), np.exp(f * np.log(ei) + (1 - f) * np.log(eh)),
                               rtol=1e-12)
    for alpha in (0.5, 1.0, -0.7):
        eps = m.ema_power_law(N_I, N_H, f, alpha)
        np.testing.assert_allclose(eps**alpha, f * ei**alpha + (1 - f) * eh**alpha, rtol=1e-11)
    # alpha = 1/2 averages the indices themselves; alpha = 1/3 is Looyenga.
    np.testing.assert_allclose(m.ema_power_law(N_I, N_H, f), (f * N_I + (1 - f) * N_H) ** 2, rtol=1e-12)
    np.testing.assert_allclose(m.ema_power_law(N_I, N_H, f, 1 / 3), m.ema_looyenga(N_I, N_H, f), rtol=1e-12)


def test_worked_values():
    ni, nh = np.array([1.5 + 0.1j]), np.array([1.0 + 0j])
    assert m.ema_bruggeman(ni, nh, 0.3)[0] == pytest.approx(1.3018178 + 0.0602469j, abs=1e-7)
    mg = m.ema_maxwell_garnett(ni, nh, 0.3)[0]
    assert mg == pytest.approx(1.2914519 + 0.0539801j, abs=1e-7)
    assert m.ema_mori_tanaka(ni, nh, 0.3)[0] == pytest.approx(mg, rel=1e-14)
    assert m.ema_mori_tanaka(ni, nh, 0.3, 0.3333333333333333)[0] == m.ema_mori_tanaka(ni, nh, 0.3)[0]


def test_mori_tanaka_depolarisation_changes_the_result():
    ni, nh = N_I[:1], N_H[:1]
    assert m.ema_mori_tanaka(ni, nh, 0.3, 0.1)[0] != m.ema_mori_tanaka(ni, nh, 0.3, 0.5)[0]


RULES = [
    ("looyenga", lambda a, b, f: m.ema_looyenga(a, b, f)),
    ("maxwell_garnett", lambda a, b, f: m.ema_maxwell_garnett(a, b, f)),
    ("lichtenecker", lambda a, b, f: m.ema_lichtenecker(a, b, f)),
    ("power_law", lambda a, b, f: m.ema_power_law(a, b, f, 0.8)),
    ("mori_tanaka", lambda a, b, f: m.ema_mori_tanaka(a, b, f, 0.2)),
    ("bruggeman", lambda a, b, f: m.ema_bruggeman(a, b, f)),
]


@pytest.mark.parametrize("name, rule", RULES)
def test_pure_phases(name, rule):
    exact = name == "bruggeman"
    for f, phase in ((0.0, N_H), (1.0, N_I)):
        eps = rule(N_I, N_H, f)
        if exact:
            square = np.array([complex(z.real * z.real - z.imag * z.imag, 2 * z.real * z.imag) for z in phase])
            assert np.array_equal(eps, square)
        else:
            np.testing.assert_allclose(eps, phase**2, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("name, rule", RULES)
def test_empty_arrays(name, rule):
    e = np.zeros(0, complex)
    assert rule(e, e, 0.3).shape == (0,)


def test_bruggeman_iteration_limits():
    ni, nh = np.array([1.5 + 0.1j]), np.array([1.0 + 0j])
    assert m.ema_bruggeman(ni, nh, 0.3, 0) == pytest.approx(((ni**2 + nh**2) / 2))
    assert np.array_equal(m.ema_bruggeman(ni, nh, 0.3), m.ema_bruggeman(ni, nh, 0.3, 100, 1e-9))
    # the iteration starts on the closed-form root: one step already lands on it
    one = m.ema_bruggeman(ni, nh, 0.3, 1, 0.0)[0]
    assert one == pytest.approx(m.ema_bruggeman(ni, nh, 0.3)[0], rel=1e-14)
    # A strongly metallic inclusion at f = 0.5 may wander; whatever it ends on is returned.
    out = m.ema_bruggeman(np.array([0.05 + 4.0j]), np.array([1.5 + 0j]), 0.5, 3, 0.0)
    assert out.shape == (1,)


def bruggeman_residual(eps, ei, eh, f):
    return f * (ei - eps) / (ei + 2 * eps) + (1 - f) * (eh - eps) / (eh + 2 * eps)


def passive_root(ei, eh, f):
    """The root of 2e^2 - b e - ei eh = 0 with the larger imaginary part (for
    lossless phases, where both are real, the larger one)."""
    b = (3 * f - 1) * ei + (2 - 3 * f) * eh
    r = np.roots([2.0, -b, -ei * eh])
    if abs(r[0].imag - r[1].imag) < 1e-9 * abs(r).max():
        return max(r, key=lambda z: z.real)
    return max(r, key=lambda z: z.imag)


def test_bruggeman_high_contrast_dielectric_in_air():
    # index 2.4 in air: the mean is a poor start for Newton's method at low
    # fractions, the closed-form passive root is not
    f = np.concatenate([np.linspace(0.001, 0.999, 200), [0.05, 0.10]])
    ni, nh = np.full(f.size, 2.4 + 0j), np.ones(f.size, dtype=complex)
    eps = np.array([m.ema_bruggeman(ni[:1], nh[:1], x)[0] for x in f])
    assert np.all(np.abs(bruggeman_residual(eps, 5.76, 1.0, f)) < 1e-9)
    want = np.array([passive_root(5.76, 1.0, x) for x in f])
    np.testing.assert_allclose(eps, want, rtol=1e-12)
    assert eps[-2] == pytest.approx(1.0986, abs=1e-4) and eps[-1] == pytest.approx(1.2114, abs=1e-4)
    assert np.all(np.diff(eps.real[:-2]) > 0)  # from air up to the inclusion's permittivity


@pytest.mark.parametrize("kind", ["dielectric", "metal"])
def test_bruggeman_is_the_passive_root(kind):
    g = np.random.default_rng(11 if kind == "dielectric" else 12)
    count = 300
    if kind == "dielectric":
        ni = g.uniform(1.0, 4.0, count) + 1j * g.choice([0.0, 1.0], count) * g.uniform(0.0, 0.05, count)
    else:
        ni = g.uniform(0.02, 2.0, count) + 1j * g.uniform(0.5, 8.0, count)
    nh = g.uniform(1.0, 2.5, count) + 1j * g.choice([0.0, 1.0], count) * g.uniform(0.0, 0.02, count)
    f = g.uniform(0.0, 1.0, count)
    eps = np.array([m.ema_bruggeman(ni[k:k + 1], nh[k:k + 1], f[k])[0] for k in range(count)])
    ei, eh = ni**2, nh**2
    assert np.all(np.abs(bruggeman_residual(eps, ei, eh, f)) < 1e-9)
    assert np.all(eps.imag >= -1e-12 * np.abs(eps))
    want = np.array([passive_root(ei[k], eh[k], f[k]) for k in range(count)])
    np.testing.assert_allclose(eps, want, rtol=1e-9)


def test_power_law_switches_to_lichtenecker_strictly_below_1e6():
    licht = m.ema_lichtenecker(N_I, N_H, 0.4)
    assert np.array_equal(m.ema_power_law(N_I, N_H, 0.4, 1e-7), licht)
    assert np.array_equal(m.ema_power_law(N_I, N_H, 0.4, -9e-7), licht)
    near = m.ema_power_law(N_I, N_H, 0.4, 1e-6)
    assert not np.array_equal(near, licht)
    np.testing.assert_allclose(near, licht, rtol=1e-5)


def test_roughness_is_symmetric_half_looyenga():
    a, b = N_I, N_H
    r = m.ema_roughness(a, b)
    assert np.array_equal(r, m.ema_looyenga(a, b, 0.5))
    assert np.array_equal(r, m.ema_roughness(b, a))
    same = np.full(3, 1.5 + 0.1j)
    np.testing.assert_allclose(m.eps_to_nk(m.ema_roughness(same, same)), same, rtol=1e-14)


@pytest.mark.parametrize(
    "eps, nk",
    [
        (2j, 1 + 1j),
        (-4 + 0j, 2j),
        (complex(-4, -0.0), -2j),
        (complex(4, -0.0), complex(2, -0.0)),
        (-2j, 1 - 1j),
        (complex(3, -4), 2 - 1j),
        (complex(-3, 4), 1 + 2j),
    ],
)
def test_eps_to_nk_principal_root(eps, nk):
    out = m.eps_to_nk(np.array([eps]))[0]
    assert out == pytest.approx(nk, rel=1e-15, abs=1e-15)
    assert np.signbit(out.imag) == np.signbit(complex(nk).imag)


def test_eps_to_nk_is_the_index_of_any_mixture():
    eps = rng.normal(size=200) * 4 + 1j * np.abs(rng.normal(size=200))
    nk = m.eps_to_nk(eps)
    np.testing.assert_allclose(nk**2, eps, rtol=1e-13, atol=1e-14)
    assert np.all(nk.real >= 0) and np.all(nk.imag >= 0)
    assert m.eps_to_nk(np.zeros(0, complex)).shape == (0,)


ALL_SEVEN = [
    ("ema_lichtenecker", ("n_i", "n_h"), lambda a, b: m.ema_lichtenecker(a, b, 0.3)),
    ("ema_looyenga", ("n_i", "n_h"), lambda a, b: m.ema_looyenga(a, b, 0.3)),
    ("ema_maxwell_garnett", ("n_i", "n_h"), lambda a, b: m.ema_maxwell_garnett(a, b, 0.3)),
    ("ema_bruggeman", ("n_i", "n_h"), lambda a, b: m.ema_bruggeman(a, b, 0.3)),
    ("ema_mori_tanaka", ("n_i", "n_h"), lambda a, b: m.ema_mori_tanaka(a, b, 0.3)),
    ("ema_power_law", ("n_i", "n_h"), lambda a, b: m.ema_power_law(a, b, 0.3)),
    ("ema_roughness", ("n_bottom", "n_top"), lambda a, b: m.ema_roughness(a, b)),
]


@pytest.mark.parametrize("name, params, call", ALL_SEVEN)
@pytest.mark.parametrize("la, lb", [(3, 5), (5, 3), (0, 2)])
def test_unequal_lengths_are_refused(name, params, call, la, lb):
    a = np.full(la, 1.5 + 0j)
    b = np.full(lb, 1.0 + 0j)
    with pytest.raises(ValueError) as exc:
        call(a, b)
    assert str(exc.value) == f"{name}: {params[0]} and {params[1]} must have the same length, got {la} and {lb}"
