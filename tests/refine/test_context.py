"""SmatrixContext from Python: construction and its refusals, simulation and
merit against the Solver, refinement to known optima and against
scipy.optimize.least_squares on the same residuals, the report, the clamp pass,
and results independent of the thread count."""
import json
import math
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import tmm
from scipy.optimize import least_squares

from corlith._corlith import _smatrix as sm

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import CHILD_SIMD  # noqa: E402  a child computes on the test process's instruction set

WL = np.linspace(420.0, 680.0, 27)
ANG = np.array([0.0, 30.0])


def layer(material, n, d, wl=WL, **kw):
    values = n if isinstance(n, np.ndarray) else np.full(wl.size, n, dtype=complex)
    return sm.LayerSpec(material, values, d, **kw)


def stack(films, wl=WL, ns=1.52):
    return sm.DesignStack(layer("air", 1.0, 0.0, wl), layer("sub", ns, 0.0, wl), films)


def thicknesses(s):
    return np.array([f["thickness"] for f in s.films()])


def spec_on(curves, wl, angles, values=None, tol=0.01, kind="e", transform="linear"):
    spec = sm.MeritSpec()
    for a in angles:
        for c in curves:
            k = spec.add_key(float(a), c)
            v = np.zeros(wl.size) if values is None else values[(a, c)]
            spec.add_target(k, wl, v, np.full(wl.size, tol), kind, transform, 1.0)
    return spec


def solver_rows(s, wl, angles):
    """Rs, Rp, Ts, Tp of the stack's rows through the Solver."""
    films = s.films()
    rows = [s.to_dict()["ambient"]] + films + [s.to_dict()["substrate"]]
    idx = np.array([r["nk"] for r in rows]).ravel()  # layer-major
    d = np.array([r["thickness"] for r in rows])
    out = sm.Solver(wl, angles, idx, len(rows), thicknesses=d).solve(sm.solver_rt_request("u"))
    return {k: out[k].reshape(len(angles), wl.size) for k in ("Rs", "Rp", "Ts", "Tp")}


# ---------------------------------------------------------------------------
# Construction


def test_constructor_refusals():
    spec = spec_on(["Rs"], WL, [0.0])
    cases = [
        (dict(angles_deg=np.array([])), ValueError, "angles/wavelengths must be non-empty"),
        (dict(wavelengths=np.array([])), ValueError, "angles/wavelengths must be non-empty"),
        (dict(clamp_min=5.0, clamp_max=5.0), ValueError, "need 0 <= clamp_min < clamp_max"),
        (dict(clamp_min=-1.0), ValueError, "need 0 <= clamp_min < clamp_max"),
        (dict(clamp_max=math.nan), ValueError, "need 0 <= clamp_min < clamp_max"),
        (dict(thin_layer_policy="Remove"), ValueError,
         "thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got \"Remove\""),
        (dict(wavelengths=np.linspace(400, 700, 54)[::2]), TypeError,
         "The given array is not contiguous or is misaligned."),
        (dict(angles_deg=[0.0]), TypeError, "argument 'angles_deg': "),
        (dict(wavelengths=WL.astype(np.float32)), TypeError, "argument 'wavelengths': "),
        (dict(clamp_min="2"), TypeError, "argument 'clamp_min': "),
        (dict(lm={}), TypeError, "argument 'lm': "),
        (dict(thin_layer_policy=1), TypeError, "argument 'thin_layer_policy': "),
        (dict(spec=object()), TypeError, "argument 'spec': "),
    ]
    for change, exc, text in cases:
        args = dict(spec=spec, angles_deg=ANG, wavelengths=WL)
        args.update(change)
        with pytest.raises(exc) as info:
            sm.SmatrixContext(**args)
        assert str(info.value).startswith(text), (change, str(info.value))
    sm.SmatrixContext(spec, ANG, WL, clamp_min=0.0, clamp_max=1e-9)
    sm.SmatrixContext(spec, ANG, WL, 0, float("inf"), None, "clamp_up_always")


SPECTRAL = {"wavelengths": [450, 500, 600], "values": [0.2, 0.5, 0.9], "tolerances": [0.01, 0.01, 0.01],
            "angle": 0, "polarization": "s", "spectral": "T"}
COLOR = {"curve": "Tu", "angle": 0, "illuminant": "D65", "observer": "1931_2deg", "quantity": "Lab",
         "reference": [90, 0, 0], "distance": "DeltaE2000"}


def test_a_spec_of_several_environments_is_refused_when_built():
    doc = {"environments": ["air", "water"], "spectral": [SPECTRAL, dict(SPECTRAL, environment="water")]}
    with pytest.raises(ValueError) as info:
        sm.SmatrixContext(sm.compile_merit_spec(json.dumps(doc)), ANG, WL)
    assert str(info.value) == ("SmatrixContext: the MeritSpec declares 2 environments, but the context has no "
                               "environment set - it simulates one stack, so demands tagged with the other "
                               "environments could never be scored")
    back = sm.MeritSpec()
    back.add_target(back.add_key(0.0, "TBp"), WL, np.zeros(WL.size), np.ones(WL.size), "e", "linear", 1.0)
    with pytest.raises(ValueError) as info:
        sm.SmatrixContext(back, ANG, WL)
    assert str(info.value) == ("SmatrixContext: target 0 reads TBp, a curve the stack simulation does not fill "
                               "(back-side curves and reflection phases are not simulated)")


def test_module_place_and_signatures():
    names = sm.__all__
    assert names[names.index("DesignStack") + 1:names.index("DesignStack") + 3] == ["SmatrixContext", "LmConfig"]
    assert sm.SmatrixContext.__text_signature__ == (
        '(spec, angles_deg, wavelengths, clamp_min=2.0, clamp_max=1000.0, lm=None, thin_layer_policy="remove")')
    for name in ("simulate", "evaluate_merit", "optimize_thicknesses", "optimize_thicknesses_report"):
        assert getattr(sm.SmatrixContext, name).__text_signature__ == "($self, stack)"
    with pytest.raises(TypeError):
        type("Sub", (sm.SmatrixContext,), {})


def test_spec_is_copied_at_construction():
    s = stack([layer("L", 1.46, 100.0)])
    spec = spec_on(["Rs"], WL, [0.0])
    ctx = sm.SmatrixContext(spec, ANG, WL)
    before = ctx.evaluate_merit(s)
    spec.add_target(spec.add_key(0.0, "Ts"), WL, np.zeros(WL.size), np.full(WL.size, 0.01), "e", "linear", 1.0)
    assert ctx.evaluate_merit(s) == before


# ---------------------------------------------------------------------------
# Simulation and merit


def test_simulation_scores_as_the_solver_rows():
    # A merit of Linear 'e' targets with value 0 and tolerance 1 returns the
    # simulated rows themselves as residuals.
    rng = np.random.default_rng(5)
    films = [layer("H" if i % 2 else "L", complex(1.45 + 0.9 * (i % 2), 0.003 * i), 40 + 150 * rng.random())
             for i in range(9)]
    s = stack(films)
    spec = spec_on(["Rs", "Rp", "Ts", "Tp", "Ru", "Au"], WL, [0.0, 30.0], tol=1.0)
    ctx = sm.SmatrixContext(spec, ANG, WL)
    res = spec.residuals(ctx.simulate(s)).reshape(2, 6, WL.size)
    want = solver_rows(s, WL, ANG)
    # The simulation runs the Solver's own kernel on the same rows: the same bits.
    for i, c in enumerate(["Rs", "Rp", "Ts", "Tp"]):
        np.testing.assert_array_equal(res[:, i], want[c])
    np.testing.assert_array_equal(res[:, 4], 0.5 * (res[:, 0] + res[:, 1]))
    # Energy: a lossy stack absorbs, and R + T + A = 1.
    assert np.all(res[:, 5] > 0)
    ru, tu = res[:, 4], 0.5 * (res[:, 2] + res[:, 3])
    np.testing.assert_allclose(ru + tu + res[:, 5], 1.0, rtol=1e-13)


def test_a_stack_on_another_grid_is_refused_by_every_operation():
    ctx = sm.SmatrixContext(spec_on(["Rs"], WL, [0.0]), ANG, WL)
    for n in (WL.size - 1, WL.size + 1):
        wl = np.linspace(420.0, 680.0, n)
        s = stack([layer("L", 1.46, 100.0, wl)], wl)
        for call in (ctx.simulate, ctx.evaluate_merit, ctx.optimize_thicknesses, ctx.optimize_thicknesses_report):
            with pytest.raises(ValueError, match=f"index arrays hold {n} wavelength"):
                call(s)
    with pytest.raises(TypeError, match="argument 'stack'"):
        ctx.simulate(stack=[])


# ---------------------------------------------------------------------------
# Refinement


def test_nothing_to_refine_returns_the_plain_merit():
    s = stack([layer("L", 1.46, 0.5, optimize=False), layer("H", 2.3, 1500.0, optimize=False)])
    ctx = sm.SmatrixContext(spec_on(["Ru"], WL, [0.0]), ANG, WL, lm=sm.LmConfig(optimizer="trf"))
    merit = ctx.evaluate_merit(s)
    assert ctx.optimize_thicknesses(s) == merit
    assert ctx.optimize_thicknesses_report(s) == (merit, None)
    np.testing.assert_array_equal(thicknesses(s), [0.5, 1500.0])  # not even clamped


@pytest.mark.parametrize("backend", ["builtin", "trf"])
def test_single_layer_antireflection_converges_to_quarter_wave(backend):
    # MgF2 on glass: R(d) is even about the quarter-wave thickness 550 / (4 n1),
    # where R = ((ns - n1^2) / (ns + n1^2))^2.
    ns, n1, lam = 1.52, 1.38, np.array([550.0])
    s = stack([layer("F", n1, 80.0, lam)], lam, ns)
    spec = spec_on(["Rs"], lam, [0.0])
    ctx = sm.SmatrixContext(spec, np.array([0.0]), lam, lm=sm.LmConfig(optimizer=backend))
    merit, report = ctx.optimize_thicknesses_report(s)
    assert thicknesses(s)[0] == pytest.approx(550.0 / (4 * n1), rel=1e-5)
    r_min = ((ns - n1**2) / (ns + n1**2)) ** 2
    assert merit == pytest.approx((r_min / 0.01) ** 2, rel=1e-9)
    assert report["backend"] == backend and report["analytic_jacobians"] > 0
    assert list(report) == ["iterations", "evals", "cost", "termination", "gain_ratio", "analytic_jacobians",
                            "backend"]


@pytest.mark.parametrize("backend", ["builtin", "trf"])
def test_refinement_from_a_half_wave_ends_in_a_minimum_inside_the_box(backend):
    # SiO2 on glass at 584 nm: at the half-wave thickness 200 nm the film is
    # absent, R(d) has a maximum and the gradient vanishes. Exactly there no
    # step has anything to follow; a hair off it the steps must walk downhill
    # into a minimum of R(d), an odd multiple of the quarter wave 100 nm with
    # R = ((ns - n1^2) / (ns + n1^2))^2, never onto a bound of the box.
    ns, n1, lam = 1.52, 1.46, np.array([584.0])
    r_min = ((ns - n1**2) / (ns + n1**2)) ** 2
    for start in (200.0, 200.0 + 1e-6, 200.0 - 1e-6, 200.0 + 1e-3):
        for policy, ceiling in (("remove", 1000.0), ("clamp_up_always", 600.0)):
            s = stack([layer("F", n1, start, lam)], lam, ns)
            ctx = sm.SmatrixContext(spec_on(["Rs"], lam, [0.0]), np.array([0.0]), lam, clamp_max=ceiling,
                                    thin_layer_policy=policy, lm=sm.LmConfig(optimizer=backend))
            merit, report = ctx.optimize_thicknesses_report(s)
            d = thicknesses(s)[0]
            if start == 200.0:
                assert (d, report["termination"], report["iterations"]) == (200.0, "Gradient", 0)
                continue
            assert 2.0 < d < ceiling, (start, policy, d)
            quarters = d / 100.0
            assert round(quarters) % 2 == 1 and quarters == pytest.approx(round(quarters), abs=1e-4), (start, d)
            assert merit == pytest.approx((r_min / 0.01) ** 2, rel=1e-8)


def test_builtin_refines_the_v_coat_to_its_zero():
    # V-coat at 550 nm: air | L 1.38 | H 2.35 | glass 1.52 has R = 0 where
    # tan^2 dL = (ns - 1)(nH^2 - ns) nL^2 / ((nL^2 ns - nH^2)(ns - nL^2)) and
    # tan^2 dH = (ns - 1)(ns - nL^2) nH^2 / ((nL^2 ns - nH^2)(nH^2 - ns)), the
    # L phase taken in the second quadrant (129.29 + 11.67 nm). Near the zero
    # the H column of the Jacobian turns almost flat; the default back-end
    # must still walk into the zero from starts on either side of it.
    n0, nl, nh, ns, lam = 1.0, 1.38, 2.35, 1.52, np.array([550.0])
    den = nl**2 * ns - n0 * nh**2
    tl = math.sqrt((ns - n0) * (nh**2 - n0 * ns) * nl**2 / (den * (n0 * ns - nl**2)))
    th = math.sqrt((ns - n0) * (n0 * ns - nl**2) * nh**2 / (den * (nh**2 - n0 * ns)))
    closed = (550.0 / (2 * math.pi * nl) * (math.pi - math.atan(tl)), 550.0 / (2 * math.pi * nh) * math.atan(th))
    for start in ((120.0, 15.0), (100.0, 20.0), (80.0, 30.0), (150.0, 5.0)):
        s = stack([layer("L", nl, start[0], lam), layer("H", nh, start[1], lam)], lam, ns)
        ctx = sm.SmatrixContext(spec_on(["Rs"], lam, [0.0]), np.array([0.0]), lam)
        _, report = ctx.optimize_thicknesses_report(s)
        d = thicknesses(s)
        r = tmm.coh_tmm("s", [n0, nl, nh, ns], [np.inf, *d, np.inf], 0.0, 550.0)["R"]
        assert r <= 1e-8, (start, d, r)
        np.testing.assert_allclose(d, closed, atol=0.05, err_msg=str(start))
        assert report["backend"] == "builtin" and report["termination"] == "Gradient", (start, report)


def test_more_thicknesses_than_residuals():
    # Ten films, six residuals: the Jacobian has fewer rows than columns (no QR;
    # the damped steps come from the 6 x 6 system), the target comes from a
    # stack of the same materials, so a zero merit exists.
    wl = np.linspace(450.0, 700.0, 6)
    nk = [2.3 if i % 2 == 0 else 1.46 for i in range(10)]
    truth = np.linspace(60.0, 150.0, 10)
    unit = spec_on(["Rs"], wl, [0.0], tol=1.0)
    reached = unit.residuals(sm.SmatrixContext(unit, np.array([0.0]), wl).simulate(
        stack([layer(f"m{i}", nk[i], truth[i], wl) for i in range(10)], wl)))
    spec = spec_on(["Rs"], wl, [0.0], values={(0.0, "Rs"): reached})
    s = stack([layer(f"m{i}", nk[i], truth[i] * 1.03, wl) for i in range(10)], wl)
    ctx = sm.SmatrixContext(spec, np.array([0.0]), wl, clamp_min=0.0)
    start = ctx.evaluate_merit(s)
    merit, report = ctx.optimize_thicknesses_report(s)
    assert start > 1.0 and merit < 1e-12 * start, (start, merit, report)
    assert report["analytic_jacobians"] > 0


def random_problem(seed):
    rng = np.random.default_rng(seed)
    n_films = int(rng.integers(10, 31))
    wl = np.linspace(450.0, 750.0, 40)
    nk = [1.46 + 0j if i % 2 == 0 else 2.25 + 0.002j for i in range(n_films)]
    truth = 30.0 + 150.0 * rng.random(n_films)
    reference = stack([layer(f"m{i}", nk[i], truth[i], wl) for i in range(n_films)], wl)
    probe = sm.SmatrixContext(spec_on(["Rs", "Tp"], wl, [0.0, 45.0], tol=1.0), np.array([0.0, 45.0]), wl)
    spec0 = spec_on(["Rs", "Tp"], wl, [0.0, 45.0], tol=1.0)
    base = spec0.residuals(probe.simulate(reference)).reshape(2, 2, wl.size)
    values = {}
    for ai, a in enumerate([0.0, 45.0]):
        for ci, c in enumerate(["Rs", "Tp"]):
            values[(a, c)] = base[ai, ci] + 0.01 * rng.standard_normal(wl.size)  # not reachable exactly
    spec = spec_on(["Rs", "Tp"], wl, [0.0, 45.0], values=values, tol=0.02)
    start = truth + rng.uniform(-1.0, 1.0, n_films)  # close starts: the builtin LM matches scipy only from here
    return nk, wl, spec, start


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_problems_reach_scipy_least_squares(seed):
    nk, wl, spec, start = random_problem(seed)
    ang = np.array([0.0, 45.0])

    def make(x):
        return stack([layer(f"m{i}", nk[i], float(x[i]), wl) for i in range(len(x))], wl)

    fun_ctx = sm.SmatrixContext(spec, ang, wl)
    fun = lambda x: spec.residuals(fun_ctx.simulate(make(x)))
    ref = least_squares(fun, start, bounds=(0.0, 1000.0), method="trf", jac="3-point",
                        ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=2000)
    scipy_merit = float(np.sum(ref.fun ** 2))
    for backend in ("builtin", "trf"):
        s = make(start)
        ctx = sm.SmatrixContext(spec, ang, wl, clamp_min=0.0, lm=sm.LmConfig(optimizer=backend))
        merit = ctx.optimize_thicknesses(s)
        assert merit <= scipy_merit * (1 + 1e-8), (backend, merit, scipy_merit)
        np.testing.assert_allclose(np.sum(fun(thicknesses(s)) ** 2), merit, rtol=1e-12)


def test_fd_and_phase_targets_run_without_analytic_jacobians():
    lam = np.linspace(400.0, 700.0, 61)
    films = [layer("H", 2.3, 60.0, lam), layer("L", 1.46, 90.0, lam)]
    phase = sm.MeritSpec()
    phase.add_target(phase.add_key(0.0, "Ts"), lam, np.full(lam.size, 0.3), np.full(lam.size, 0.1), "e", "phase",
                     1.0, phase=True)
    colour = sm.compile_merit_spec(json.dumps({"spectral": [SPECTRAL], "color": [COLOR]}))
    cases = [(spec_on(["Ru"], lam, [0.0]), "fd"), (phase, "analytic"), (colour, "analytic")]
    for spec, jac in cases:
        ctx = sm.SmatrixContext(spec, np.array([0.0]), lam, lm=sm.LmConfig(jacobian=jac))
        _, report = ctx.optimize_thicknesses_report(stack(films, lam))
        assert report["analytic_jacobians"] == 0 and report["evals"] > 0


def test_clamp_pass_after_refinement():
    # Bare glass is the optimum of "no reflection" only as far as the film can
    # vanish: under "remove" the film goes, under "clamp_up_always" it stays at
    # clamp_min.
    lam = np.array([550.0])
    spec = spec_on(["Rs"], lam, [0.0])
    gone = stack([layer("H", 2.3, 6.0, lam)], lam)
    ctx = sm.SmatrixContext(spec, np.array([0.0]), lam, clamp_min=5.0)
    merit = ctx.optimize_thicknesses(gone)
    assert gone.film_count() == 0
    assert merit == ctx.evaluate_merit(gone)
    kept = stack([layer("H", 2.3, 6.0, lam)], lam)
    ctx = sm.SmatrixContext(spec, np.array([0.0]), lam, clamp_min=5.0, thin_layer_policy="clamp_up_always")
    ctx.optimize_thicknesses(kept)
    assert thicknesses(kept)[0] == pytest.approx(5.0, abs=1e-9)
    # lm=None and lm=LmConfig() refine alike.
    runs = []
    for lm in (None, sm.LmConfig()):
        s = stack([layer("H", 2.3, 70.0, lam), layer("L", 1.46, 70.0, lam)], lam)
        runs.append((sm.SmatrixContext(spec, np.array([0.0]), lam, lm=lm).optimize_thicknesses_report(s),
                     list(thicknesses(s))))
    assert runs[0] == runs[1]
    # A film thicker than clamp_max starts at clamp_max.
    thick = stack([layer("H", 2.3, 5000.0, lam)], lam)
    ctx = sm.SmatrixContext(spec, np.array([0.0]), lam, clamp_max=300.0, lm=sm.LmConfig(max_iterations=1))
    ctx.optimize_thicknesses(thick)
    assert thicknesses(thick)[0] <= 300.0


# ---------------------------------------------------------------------------
# Threads

DIGEST_SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    from corlith._corlith import _smatrix as sm

    wl = np.linspace(400.0, 800.0, 120)
    ang = np.array([0.0, 20.0, 45.0])
    def film(i, d):
        return sm.LayerSpec(f"m{i}", np.full(wl.size, 1.46 + 0.8 * (i % 2) + 0.001j * (i % 3), complex), d)
    def stack(ds):
        return sm.DesignStack(sm.LayerSpec("air", np.ones(wl.size, complex), 0.0),
                              sm.LayerSpec("sub", np.full(wl.size, 1.52 + 0j), 0.0),
                              [film(i, d) for i, d in enumerate(ds)])
    rng = np.random.default_rng(11)
    ds = 40.0 + 120.0 * rng.random(16)
    spec = sm.MeritSpec()
    for a in ang:
        spec.add_target(spec.add_key(float(a), "Ru"), wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    h = hashlib.sha256()
    h.update(spec.residuals(sm.SmatrixContext(spec, ang, wl).simulate(stack(ds))).tobytes())
    for backend in ("builtin", "trf"):
        for jac in ("analytic", "fd"):
            s = stack(ds)
            ctx = sm.SmatrixContext(spec, ang, wl, lm=sm.LmConfig(optimizer=backend, jacobian=jac, max_iterations=15))
            merit, report = ctx.optimize_thicknesses_report(s)
            h.update(np.float64(merit).tobytes())
            h.update(repr(sorted(report.items())).encode())
            h.update(np.array([f["thickness"] for f in s.films()]).tobytes())
    print(h.hexdigest())
""")


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset to pin one CPU")
def test_one_thread_and_all_threads_give_identical_bits():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("only one CPU available")
    run = lambda prefix: subprocess.run([*prefix, sys.executable, "-c", CHILD_SIMD + DIGEST_SCRIPT],
                                        capture_output=True, text=True, env=dict(os.environ),
                                        check=True).stdout.strip()
    assert run(("taskset", "-c", "0")) == run(())


def test_a_refining_call_holds_context_and_stack_exclusively():
    wl = np.linspace(420.0, 720.0, 200)
    ang = np.array([0.0, 30.0])
    films = [layer(f"m{i}", 1.46 + 0.9 * (i % 2), 40.0 + 3.0 * i, wl) for i in range(30)]
    s = stack(films, wl)
    spec = spec_on(["Rs", "Rp"], wl, ang, values={(a, c): np.full(wl.size, 0.1) for a in ang for c in ("Rs", "Rp")})
    ctx = sm.SmatrixContext(spec, ang, wl, lm=sm.LmConfig(jacobian="fd", max_iterations=3))
    other = stack([layer("L", 1.46, 100.0, wl)], wl)
    seen = set()
    worker = threading.Thread(target=ctx.optimize_thicknesses, args=(s,))
    worker.start()
    while worker.is_alive():
        for call in (lambda: ctx.evaluate_merit(other), lambda: s.films()):
            try:
                call()
            except RuntimeError as e:
                seen.add(str(e))
    worker.join()
    assert seen == {"Already mutably borrowed"}
    ctx.evaluate_merit(s)  # both borrows released
