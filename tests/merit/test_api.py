"""The Python faces of the merit side: MeritSpec and SimCurves construction and
refusals, the module tables, rotate_rows and reference_rotation."""
import json
import math
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m, _structure as st


def arr(*v):
    return np.array(v, dtype=np.float64)


def test_module_tables_hold_the_names_in_order():
    names = m.__all__
    i = names.index("SimCurves")
    assert names[i:i + 2] == ["SimCurves", "MeritSpec"]
    assert names.index("MeritSpec") < names.index("reference_rotation") < names.index("compile_merit_spec") \
        < names.index("rotate_rows") < names.index("Solver")
    assert names.index("needle_engine") < i
    assert "validate_targets" in st.__all__
    for cls in (m.MeritSpec, m.SimCurves):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


SPEC_REFUSALS = [
    (dict(kind="E"), "Invalid kind 'E' (use 'e', 'a', 'b', 'r' or 'c')"),
    (dict(kind="ee"), "Invalid kind 'ee' (use 'e', 'a', 'b', 'r' or 'c')"),
    (dict(transform="Linear"), "Invalid transform 'Linear' (use 'linear', 'log', 'phase' or 'complex')"),
    (dict(tol=arr(1, 1, 1, 1)), "MeritTarget length mismatch: wl=5 targets=5 tols=4"),
    # A tolerance divides its point's difference: zero, negative or NaN would
    # make the merit infinite or NaN and stall every run.
    (dict(tol=arr(1, 1, 0, 1, 1)), "tolerances must be > 0 (got 0 at index 2)"),
    (dict(tol=arr(1, -0.5, 0, 1, 1)), "tolerances must be > 0 (got -0.5 at index 1)"),
    (dict(tol=arr(1, 1, 1, 1, float("nan"))), "tolerances must be > 0 (got NaN at index 4)"),
    (dict(band=arr(1, 1, 1)), "MeritTarget band mismatch: wl=5 band=3"),
    (dict(key=3), "key_idx 3 out of range (2 keys registered)"),
    (dict(key=1, phase=True), "phase demand on Ru: absorption/unpolarized curves have no phase"),
    (dict(transform="phase", factor=2.0), "phase transform needs norm_factor == 1 (got 2); pass raw values"),
    (dict(passes=1.0), "differential_passes without phase: PD demands are phase-only"),
    (dict(passes=-1.0, phase=True), "differential passes must be finite and >= 0 (got -1)"),
    (dict(weight=float("nan")), "weight must be finite and >= 0 (got NaN)"),
    (dict(count_norm=0.0), "count_norm must be finite and > 0 (got 0)"),
    (dict(count_norm=4.0, integral=True), "integral targets reject count_norm (the mean already is one)"),
]


@pytest.mark.parametrize("change, message", SPEC_REFUSALS)
def test_add_target_refusals(change, message):
    spec = m.MeritSpec()
    spec.add_key(0.0, "Ts")
    spec.add_key(0.0, "Ru")
    a = dict(key=0, tol=np.ones(5), kind="e", transform="linear", factor=1.0, band=None, phase=False,
             passes=None, weight=1.0, count_norm=None, integral=False)
    a.update(change)
    with pytest.raises(ValueError) as e:
        spec.add_target(a["key"], np.linspace(400, 500, 5), np.zeros(5), a["tol"], a["kind"], a["transform"],
                        a["factor"], band=a["band"], phase=a["phase"], differential_passes=a["passes"],
                        weight=a["weight"], count_norm=a["count_norm"], integral=a["integral"])
    assert str(e.value) == message
    assert spec.n_residuals() == 0


ORDER_CASES = [
    (arr(760, 650, 505, 430), "wavelengths must be strictly increasing (got 650 after 760 at index 1)"),
    (arr(430, 650, 505, 760), "wavelengths must be strictly increasing (got 505 after 650 at index 2)"),
    (arr(430, 505, 505, 760), "wavelengths must be strictly increasing (got 505 after 505 at index 2)"),
]


@pytest.mark.parametrize("points, message", ORDER_CASES)
def test_target_points_out_of_order_are_refused(points, message):
    # The lookup reads a target's points in one forward pass over the grid, so a
    # point below its predecessor read another point's row and the merit was
    # wrong without a word.
    values = np.linspace(0.02, 0.08, points.size)
    tols = np.full(points.size, 0.01)
    spec = m.MeritSpec()
    key = spec.add_key(0.0, "Ru")
    with pytest.raises(ValueError) as e:
        spec.add_target(key, points, values, tols, "e", "linear", 1.0)
    assert str(e.value) == message and spec.n_residuals() == 0
    # A target set refuses the same points with its own text.
    doc = {"spectral": [{"wavelengths": list(points), "values": list(values), "tolerances": list(tols),
                         "angle": 0.0, "polarization": "u", "spectral": "R", "normalization_mode": "linear"}]}
    with pytest.raises(ValueError, match="^SpectralDataFrame: wavelength array must be strictly monotonically "
                                         "increasing.$"):
        m.compile_merit_spec(json.dumps(doc))
    # In increasing order the points score a one-film stack as tmm does
    # (between grid points the simulated curve is read linearly).
    order = np.unique(points, return_index=True)[1]
    spec.add_target(key, points[order], values[order], tols[order], "e", "linear", 1.0)
    grid = np.arange(400.0, 801.0, 20.0)
    ctx = m.SmatrixContext(spec, arr(0.0), grid)
    air, film, glass = (m.LayerSpec(name, np.full(grid.size, n, complex), d)
                        for name, n, d in (("air", 1.0, 0.0), ("H", 2.1, 120.0), ("glass", 1.52, 0.0)))
    R = np.array([tmm.coh_tmm("s", [1.0, 2.1, 1.52], [np.inf, 120.0, np.inf], 0.0, w)["R"] for w in grid])
    expected = np.sum(((np.interp(points[order], grid, R) - values[order]) / 0.01) ** 2)
    assert ctx.evaluate_merit(m.DesignStack(air, glass, [film])) == pytest.approx(expected, rel=1e-9)


def test_spec_counts_and_accepts_edge_values():
    spec = m.MeritSpec()
    sim = m.SimCurves(arr(0.0), arr(500.0))
    assert spec.n_residuals() == 0 and spec.merit(sim, 1e6) == 0.0 and spec.residuals(sim).shape == (0,)
    assert spec.add_key(0.0, "Rs") == 0 and spec.add_key(0.0, "Rs") == 1
    wl = np.linspace(400, 500, 10)
    spec.add_target(0, wl, np.zeros(10), np.ones(10), "e", "linear", 1.0, band=np.array([]))
    spec.add_target(1, wl, np.zeros(10), np.ones(10), "e", "phase", 1.0 + 1e-13, integral=True, weight=0.0)
    assert spec.n_residuals() == 11
    with pytest.raises(ValueError, match=r"^Invalid curve id 'rs' \(use Rs/Rp/Ru/Ts/Tp/Tu, As/Ap/Au, "
                                         r"RBs/RBp/RBu/TBs/TBp/TBu, ABs/ABp/ABu\)$"):
        spec.add_key(0.0, "rs")
    with pytest.raises(OverflowError):
        spec.add_target(-1, wl, wl, wl, "e", "linear", 1.0)
    with pytest.raises(OverflowError):
        spec.add_target(2 ** 32, wl, wl, wl, "e", "linear", 1.0)
    with pytest.raises(TypeError, match="argument 'sim'"):
        spec.merit(object(), 1.0)
    with pytest.raises(TypeError, match="not contiguous"):
        spec.add_target(0, np.zeros(20)[::2], np.zeros(10), np.ones(10), "e", "linear", 1.0)


SIM_REFUSALS = [
    ("set_curve", "Rs", 5, "curve 'Rs': 5 entries != 6 grid points."),
    ("set_curve", "Au", 5, "absorption id 'Au': absorptance derives from companions, nothing to store"),
    ("set_curve", "rs", 6, "Invalid curve id 'rs'"),
    ("set_complex", "Ru", 5, "complex curve 'Ru': 5 entries != 6 grid points."),
    ("set_complex", "Ru", 6, "complex row for 'Ru': phase needs s/p R/T keys"),
    ("set_complex", "TBu", 6, "complex row for 'TBu': back-phase needs s/p keys"),
]


@pytest.mark.parametrize("method, curve, n, message", SIM_REFUSALS)
def test_sim_curves_refusals(method, curve, n, message):
    sim = m.SimCurves(arr(0.0, 10.0), arr(400.0, 500.0, 600.0))
    dtype = complex if method == "set_complex" else float
    with pytest.raises(ValueError) as e:
        getattr(sim, method)(curve, np.zeros(n, dtype))
    assert str(e.value).startswith(message)


def test_sim_curves_reference_indices():
    wl = arr(400.0, 500.0, 600.0)
    m.SimCurves(arr(0.0), wl, n_front=1.5, n_back=np.float64(1.0))
    m.SimCurves(arr(0.0), wl, n_front=arr(1.5, 1.6, 1.7), n_back=arr(2.0))
    m.SimCurves(arr(), arr())
    with pytest.raises(ValueError) as e:
        m.SimCurves(arr(0.0), wl, n_front=arr(1.5, 1.6))
    assert str(e.value) == ("n_front_re has length 2, but the grid has 3 wavelengths - supply length 1 "
                            "(constant medium) or 3")
    with pytest.raises(ValueError, match="^n_back_re has length 0"):
        m.SimCurves(arr(0.0), wl, n_back=arr())
    with pytest.raises(TypeError, match="^reference indices accept a float or a 1-D float array$"):
        m.SimCurves(arr(0.0), wl, n_front=[1.5, 1.6, 1.7])
    sim = m.SimCurves(arr(0.0), wl)
    sim.set_complex("RBp", np.zeros(3, complex))
    sim.set_curve("Rs", np.zeros(3))
    sim.set_curve("Rs", np.full(3, 0.5))  # the second row replaces the first
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Rs"), wl, np.zeros(3), np.ones(3), "e", "linear", 1.0)
    np.testing.assert_array_equal(spec.residuals(sim), [0.5, 0.5, 0.5])


def test_rotate_rows():
    rows = [1 + 1j, 2, 3j, 1, 1, 1]
    rot = np.array([1j, -1, 2], complex)
    np.testing.assert_array_equal(m.rotate_rows(rows, rot),
                                  [-1 + 1j, -2, 6j, 1j, -1, 2])
    for r, w, text in ((5, 3, "5 entries not a multiple of 3"), (6, 0, "6 entries not a multiple of 0")):
        with pytest.raises(ValueError, match=f"^rotate_rows: {text} wavelengths.$"):
            m.rotate_rows(np.ones(r, complex), np.ones(w, complex))
    assert m.rotate_rows([], [1]).shape == (0,)
    with pytest.raises(TypeError, match="argument 'rows'"):
        m.rotate_rows("abc", [1])


def test_reference_rotation():
    wl = arr(400.0, 500.0, 600.0)
    with pytest.warns(UserWarning) as rec:
        out = m.reference_rotation(wl, 0.0)
    np.testing.assert_array_equal(out, np.ones(3, complex))
    assert str(rec[0].message) == (
        "reference_rotation: scalar reference index n_inc=1 for a differential rotation (passes=1) - if the "
        "incidence medium is dispersive, pass the per-wavelength array (length 3)")
    assert rec[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(m.reference_rotation(wl, 10.0, 1.5, 100.0, passes=0.0), np.ones(3))
        z = m.reference_rotation(arr(500.0), 0.0, 1.5, 250.0, 2.0)
        assert z[0] == pytest.approx(-1.0, abs=1e-12)
        n = arr(1.5, 1.6, 1.7)
        z = m.reference_rotation(wl, 30.0, n, 812.0, 1.0)
        phi = -2 * math.pi * n * 812.0 * math.cos(math.radians(30.0)) / wl
        np.testing.assert_allclose(z, np.exp(1j * phi), rtol=1e-13)
        with pytest.raises(UserWarning):
            m.reference_rotation(arr(), 0.0)
    with pytest.raises(ValueError, match=r"^reference_rotation: n_inc has length 2, but the grid has 3 "):
        m.reference_rotation(wl, 0.0, arr(1.0, 1.0))
    with pytest.raises(ValueError, match="^reference_rotation: n_inc is empty"):
        m.reference_rotation(wl, 0.0, arr(), passes=0.0)
    z = m.reference_rotation(arr(500.0), 90.0, 1.0, 100.0)
    assert z[0] != 1.0 and abs(z[0] - 1.0) < 1e-12


def test_text_signatures():
    import inspect
    assert str(inspect.signature(m.reference_rotation)) == \
        "(wavelengths, angle_deg, n_inc=None, total_d=0.0, passes=1.0)"
    assert str(inspect.signature(m.compile_merit_spec)) == "(request_json)"
    assert str(inspect.signature(m.rotate_rows)) == "(rows, rot)"
    assert str(inspect.signature(st.validate_targets)) == "(request_json)"
    assert st.validate_targets.__module__ == st.__name__
    assert str(inspect.signature(m.SimCurves)) == "(angles, wavelengths, total_d=0.0, n_front=None, n_back=None)"
    assert str(inspect.signature(m.MeritSpec.merit)) == "(self, /, sim, missing_penalty)"
    assert "Flat optimization targets" in m.MeritSpec.__doc__


def test_merit_from_several_threads_at_once():
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(3)
    wl = np.linspace(400.0, 900.0, 2001)
    spec = m.MeritSpec()
    for a in (0.0, 20.0):
        for curve in ("Rs", "Tp", "Au"):
            k = spec.add_key(a, curve)
            tw = np.sort(rng.uniform(400.0, 900.0, 3000))
            spec.add_target(k, tw, rng.uniform(0, 1, tw.size), np.full(tw.size, 0.01), "e", "log", 0.7)
    sim = m.SimCurves(arr(0.0, 20.0), wl)
    for curve in ("Rs", "Rp", "Ru", "Tu", "Tp"):
        sim.set_curve(curve, rng.uniform(0.05, 0.5, 2 * wl.size))
    expected = spec.merit(sim, 1e6)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: spec.merit(sim, 1e6), range(16)))
    assert results == [expected] * 16
