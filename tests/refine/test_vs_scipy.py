"""Both refinement back-ends on thin-film residual problems, against
scipy.optimize.least_squares (method "trf") with the same residuals, bounds and
start, through the test-only probe that runs the engine's driver on a Python
residual function."""
import os
import sys

import numpy as np
import pytest
from scipy.optimize import least_squares

from corlith._corlith import _smatrix as sm


sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import load_probe  # noqa: E402

probe, _no_probe = load_probe("_refine_probe")
pytestmark = pytest.mark.skipif(probe is None, reason=_no_probe or "")


def reflectance(d, n_films, n0, ns, wl):
    """Normal-incidence reflectance of a film stack by characteristic matrices (numpy)."""
    m11 = np.ones_like(wl, dtype=complex)
    m12 = np.zeros_like(m11)
    m21 = np.zeros_like(m11)
    m22 = np.ones_like(m11)
    for dj, nj in zip(d, n_films):
        delta = 2 * np.pi * nj * dj / wl
        c, s = np.cos(delta), np.sin(delta)
        a11, a12, a21, a22 = c, 1j * s / nj, 1j * nj * s, c
        m11, m12, m21, m22 = (m11 * a11 + m12 * a21, m11 * a12 + m12 * a22,
                              m21 * a11 + m22 * a21, m21 * a12 + m22 * a22)
    b = m11 + m12 * ns
    cc = m21 + m22 * ns
    r = (n0 * b - cc) / (n0 * b + cc)
    return np.abs(r) ** 2


def test_single_layer_antireflection_reaches_quarter_wave():
    # MgF2 on glass at 550 nm: the minimum of R(d) sits at the quarter-wave
    # thickness 550 / (4 n1), with R = ((ns - n1^2) / (ns + n1^2))^2 there.
    n1, ns, wl = 1.38, 1.52, np.array([550.0])
    fun = lambda x: reflectance(x, [n1], 1.0, ns, wl) / 0.01
    qw = 550.0 / (4 * n1)
    r_min = ((ns - n1**2) / (ns + n1**2)) ** 2
    for optimizer in ("builtin", "trf"):
        x, rep = probe.least_squares(fun, np.array([80.0]), np.array([0.0]), np.array([1000.0]), optimizer=optimizer)
        assert abs(x[0] - qw) < 1e-5 * qw, optimizer
        assert rep["cost"] == pytest.approx((r_min / 0.01) ** 2, rel=1e-10)
        assert rep["backend"] == optimizer
        assert rep["termination"] in ("Gradient", "Cost", "Step")
        assert list(rep) == ["iterations", "evals", "cost", "termination", "gain_ratio", "analytic_jacobians",
                             "backend"]


RT = sm.solver_rt_request("u")


def _problem(seed, n_layers, spread):
    """Rs and Rp at 0 and 30 degrees of an alternating stack on glass, against a
    target the stack cannot meet exactly (the optimum keeps a cost > 0); the start
    is the generating design perturbed by `spread` (relative)."""
    rng = np.random.default_rng(seed)
    wl = np.linspace(420.0, 720.0, 40)
    ang = np.array([0.0, 30.0])
    n = np.concatenate([[1.0], np.where(np.arange(n_layers) % 2 == 0, 2.35, 1.46), [1.52]]).astype(complex)

    def curves(x):
        r = sm.Solver(wl, ang, n, len(n), thicknesses=np.concatenate([[0.0], x, [0.0]])).solve(RT)
        return np.concatenate([r["Rs"].ravel(), r["Rp"].ravel()])

    true = rng.uniform(40.0, 160.0, n_layers)
    target = curves(true) + 0.004 * np.sin(np.tile(wl, 4) / 17.0)
    fun = lambda x: (curves(x) - target) / 0.01
    x0 = true * (1.0 + spread * rng.standard_normal(n_layers))
    return fun, x0, np.zeros(n_layers), np.full(n_layers, 400.0)


def _scipy(fun, x0, lb, ub, **kw):
    ref = least_squares(fun, x0, bounds=(lb, ub), method="trf", jac="3-point", ftol=1e-12, xtol=1e-12, gtol=1e-10,
                        max_nfev=20000, **kw)
    return float(np.sum(ref.fun**2))


# Trust-region reflective follows scipy's method step for step, so it reaches
# the same merit (or a lower one) from wide starts. The projected
# Levenberg-Marquardt takes its own path and may settle in another local
# minimum of a wide start (as MINPACK's LM does); from a start inside the
# optimum's basin it reaches the same merit.
@pytest.mark.parametrize(
    "optimizer, seed, n_layers, spread",
    [("trf", 1, 10, 0.03), ("trf", 3, 30, 0.03), ("trf", 7, 20, 0.03), ("trf", 9, 28, 0.03),
     ("builtin", 2, 17, 0.01), ("builtin", 3, 30, 0.01), ("builtin", 9, 28, 0.01), ("builtin", 8, 14, 0.03)],
)
def test_merit_no_worse_than_scipy_trf(optimizer, seed, n_layers, spread):
    fun, x0, lb, ub = _problem(seed, n_layers, spread)
    ref_cost = _scipy(fun, x0, lb, ub)
    assert ref_cost > 0.0
    x, rep = probe.least_squares(fun, x0, lb, ub, optimizer=optimizer)
    cost = float(np.sum(fun(x) ** 2))
    assert cost == pytest.approx(rep["cost"], rel=1e-12)
    assert cost <= ref_cost * (1 + 1e-8), (cost, ref_cost)
    assert np.all(x >= lb) and np.all(x <= ub)
    assert rep["analytic_jacobians"] == 0 and rep["termination"] in ("Cost", "Step", "Gradient")


def test_builtin_matches_minpack_lm_on_a_wide_start():
    # Where the projected LM ends above trust-region's merit, it ends where the
    # unbounded MINPACK Levenberg-Marquardt ends (no bound is active there).
    fun, x0, lb, ub = _problem(4, 24, 0.03)
    ref = least_squares(fun, x0, method="lm", ftol=1e-12, xtol=1e-12, gtol=1e-10)
    x, rep = probe.least_squares(fun, x0, lb, ub, optimizer="builtin")
    assert np.all(x > 1.0)
    assert rep["cost"] <= float(np.sum(ref.fun**2)) * (1 + 1e-8)
    np.testing.assert_allclose(x, ref.x, rtol=1e-6)


def test_bound_behaviour_against_scipy():
    # A penalty pulls the second film towards -5 nm, so its optimum is the
    # bound 0. The builtin back-end presses it exactly onto the bound; trf ends
    # strictly inside, as scipy does.
    wl = np.linspace(450.0, 650.0, 40)
    n_films = [2.35, 1.46]
    target = reflectance([60.0, 0.0], n_films, 1.0, 1.52, wl)
    fun = lambda x: np.concatenate([(reflectance(x, n_films, 1.0, 1.52, wl) - target) / 0.01, [0.1 * (x[1] + 5.0)]])
    lb, ub, x0 = np.array([0.0, 0.0]), np.array([300.0, 300.0]), np.array([62.0, 8.0])
    ref = least_squares(fun, x0, bounds=(lb, ub), method="trf", jac="3-point", ftol=1e-12, xtol=1e-12, gtol=1e-10)
    ref_cost = float(np.sum(ref.fun**2))
    assert ref.x[1] < 1e-6 and ref_cost == pytest.approx(0.25, rel=1e-9)
    x_trf, rep_trf = probe.least_squares(fun, x0, lb, ub, optimizer="trf")
    assert 0.0 < x_trf[1] < 1e-6
    assert rep_trf["cost"] <= ref_cost * (1 + 1e-8)
    x_lm, rep_lm = probe.least_squares(fun, x0, lb, ub, optimizer="builtin")
    assert x_lm[1] == 0.0
    # The projected step is computed as if the pinned film could still move, so
    # the free film settles close to, not at, its constrained optimum.
    assert abs(x_lm[0] - 60.0) < 0.05
    assert rep_lm["cost"] < ref_cost * (1 + 1e-3)


def test_analytic_driver_and_errors():
    # Exact Jacobian of a linear model: the analytic driver counts its
    # Jacobians and spends evaluations only on trial points.
    a = np.array([[1.0, 2.0], [3.0, -1.0], [0.5, 0.5]])
    b = np.array([1.0, 2.0, 3.0])
    fun = lambda x: a @ x - b
    lb, ub, x0 = np.full(2, -10.0), np.full(2, 10.0), np.zeros(2)
    ref = np.linalg.lstsq(a, b, rcond=None)[0]
    for optimizer in ("builtin", "trf"):
        x, rep = probe.least_squares(fun, x0, lb, ub, jac=lambda x: a.copy(), optimizer=optimizer)
        np.testing.assert_allclose(x, ref, rtol=1e-9)
        assert rep["analytic_jacobians"] >= 1
        xf, repf = probe.least_squares(fun, x0, lb, ub, jac=lambda x: None, optimizer=optimizer)
        assert repf["analytic_jacobians"] == 0
        np.testing.assert_allclose(xf, ref, rtol=1e-9)

    def failing(x):
        raise RuntimeError("missing curve Rs")

    with pytest.raises(ValueError, match="^missing curve Rs$"):
        probe.least_squares(failing, x0, lb, ub)


def test_start_outside_bounds_starts_clamped():
    # A fresh seed thinner than the lower clamp is a normal start: the run begins
    # at the bound instead of being refused; NaN is still refused.
    seen = []

    def fun(x):
        seen.append(x.copy())
        return np.array([x[0] - 1.0, 0.5 * (x[1] - 20.0)])

    lb, ub = np.array([2.0, 0.0]), np.array([1000.0, 30.0])
    x, rep = probe.least_squares(fun, np.array([0.5, 40.0]), lb, ub, optimizer="builtin")
    np.testing.assert_array_equal(seen[0], [2.0, 30.0])
    assert x[0] == 2.0 and x[1] == pytest.approx(20.0, abs=1e-9)
    seen.clear()
    x, rep = probe.least_squares(fun, np.array([0.5, 40.0]), lb, ub, optimizer="trf")
    assert seen[0][0] == 2.0 + 2e-10 and 2.0 < x[0] < 2.0 + 1e-9
    with pytest.raises(ValueError, match=r"^trust_region_reflective: x0\[0\]=NaN outside \[2, 1000\]$"):
        probe.least_squares(fun, np.array([np.nan, 1.0]), lb, ub, optimizer="trf")


@pytest.mark.parametrize(
    "x0, lb, ub",
    [([1.0, 0.5, 0.0], [0.0, 0.0, -1.0], [10.0, 10.0, 1.0]),  # interior optimum
     ([1.0, 3.0, 0.9], [0.0, 0.1, 0.6], [2.4, 10.0, 1.0])],  # two bounds active at the optimum
)
def test_trf_follows_scipy_step_for_step(x0, lb, ub):
    # With the same exact Jacobian, trust-region reflective takes scipy's path:
    # the same trial points (so the same number of residual evaluations) and the
    # same solution.
    t = np.linspace(0.0, 4.0, 40)
    y = 2.5 * np.exp(-1.3 * t) + 0.5 + 0.01 * np.sin(7.0 * t)
    fun = lambda x: x[0] * np.exp(-x[1] * t) + x[2] - y
    jac = lambda x: np.stack([np.exp(-x[1] * t), -x[0] * t * np.exp(-x[1] * t), np.ones_like(t)], axis=1)
    x0, lb, ub = (np.array(v) for v in (x0, lb, ub))
    ref = least_squares(fun, x0, jac=jac, bounds=(lb, ub), method="trf", ftol=1e-12, xtol=1e-12, gtol=1e-10)
    x, rep = probe.least_squares(fun, x0, lb, ub, jac=jac, optimizer="trf")
    np.testing.assert_allclose(x, ref.x, rtol=1e-10, atol=1e-12)
    assert rep["evals"] == ref.nfev
    assert rep["cost"] == pytest.approx(2 * ref.cost, rel=1e-10)
    assert rep["analytic_jacobians"] == rep["iterations"]


def test_trf_with_more_thicknesses_than_residuals():
    # Ten films against Rs at three wavelengths and two angles: six residuals
    # that the stack can meet exactly. The subproblem has no full rank then,
    # and its least-squares step lies well inside the trust region; stretching
    # that step onto the boundary drove every trial into a bound, so the run
    # crept along at a fixed radius and stopped at its iteration cap.
    wl, ang = np.array([450.0, 550.0, 650.0]), np.array([0.0, 30.0])
    n = np.concatenate([[1.0], np.where(np.arange(10) % 2 == 0, 2.35, 1.46), [1.52]]).astype(complex)

    def rs(x):
        return sm.Solver(wl, ang, n, len(n), thicknesses=np.concatenate([[0.0], x, [0.0]])).solve(RT)["Rs"].ravel()

    rng = np.random.default_rng(1)
    true = rng.uniform(40.0, 160.0, 10)
    target = rs(true) + 0.01
    fun = lambda x: (rs(x) - target) / 0.01

    def jac(x):
        cols = []
        for j in range(10):
            h = np.zeros(10)
            h[j] = 1e-5 * x[j]
            cols.append((fun(x + h) - fun(x - h)) / (2 * h[j]))
        return np.stack(cols, axis=1)

    x0 = true * (1.0 + 0.05 * rng.standard_normal(10))
    lb, ub = np.zeros(10), np.full(10, 400.0)
    ref = least_squares(fun, x0, jac=jac, bounds=(lb, ub), method="trf", ftol=1e-12, xtol=1e-12, gtol=1e-10)
    assert float(np.sum(ref.fun**2)) < 1e-18
    x, rep = probe.least_squares(fun, x0, lb, ub, jac=jac, optimizer="trf")
    assert rep["cost"] < 1e-18, rep
    assert rep["termination"] in ("Cost", "Step", "Gradient")
    assert np.all(x > lb) and np.all(x < ub)
