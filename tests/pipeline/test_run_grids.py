"""Every door that scores, folds or designs refuses, before any work, a grid
the merit cannot read: wavelengths out of order, repeated, not finite or not
positive, and angles that are not finite. The refusal names the door, the
argument and the first bad index. SmatrixContext still simulates on such a
grid."""
import json
import re
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

GOOD_WL = np.array([500.0, 550.0, 600.0])
ZERO = np.array([0.0])
LIBRARY = [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
           {"name": "L", "model": "Konstant", "params": {"n": 1.46}}]
REQUEST = json.dumps({"library": LIBRARY, "contrast": {"L": "H"},
                      "structure": {"label": "", "layers": [{"material_code": "L", "thickness_nm": 250}]}})

ORDER = "must be finite, positive and strictly increasing"
# wavelengths, angles, the array at fault, what the refusal says of it
BAD_GRIDS = [
    pytest.param([600.0, 550.0, 500.0], ZERO, "wavelengths", f"{ORDER} (got 550 after 600 at index 1)",
                 id="descending"),
    pytest.param([500.0, np.nan, 600.0], ZERO, "wavelengths", f"{ORDER} (got NaN at index 1)", id="nan-inside"),
    pytest.param([500.0, 550.0, 550.0, 600.0], ZERO, "wavelengths", f"{ORDER} (got 550 after 550 at index 2)",
                 id="repeated"),
    pytest.param([500.0, 550.0, np.inf], ZERO, "wavelengths", f"{ORDER} (got inf at index 2)", id="inf"),
    # Finite and increasing, but 0 nm simulates NaN and a negative wavelength means nothing.
    pytest.param([0.0, 550.0, 600.0], ZERO, "wavelengths", f"{ORDER} (got 0 at index 0)", id="zero"),
    pytest.param([-600.0, 550.0, 600.0], ZERO, "wavelengths", f"{ORDER} (got -600 at index 0)", id="negative"),
    pytest.param(GOOD_WL, np.array([0.0, 10.0, np.nan]), "angles", "must be finite (got NaN at index 2)",
                 id="nan-angle"),
]


def spec():
    sp = m.MeritSpec()
    sp.add_target(sp.add_key(0.0, "Rs"), GOOD_WL, np.zeros(3), np.full(3, 0.01), "e", "linear", 1.0)
    return sp


def const(wl, n):
    return np.full(len(wl), n, np.complex128)


def film(wl):
    return dict(name="L", nk=const(wl, 1.46), d_nm=250.0, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)


def stack(wl):
    air, glass, low = (m.LayerSpec(name, const(wl, n), d) for name, n, d in
                       (("air", 1.0, 0.0), ("glass", 1.52, 0.0), ("L", 1.46, 250.0)))
    return m.DesignStack(air, glass, [low])


def context(wl, an):
    return m.SmatrixContext(spec(), an, wl)


def hand_made_sim(wl, an):
    sim = m.SimCurves(an, wl)
    sim.set_curve("Rs", np.tile(np.linspace(0.1, 0.3, wl.size), an.size))
    return sim


ONE_CYCLE = m.PipelineConfig(max_macro_cycles=1)
# What each door calls the two arrays of its grid.
ARGUMENTS = {"wavelengths": "wavelengths", "angles": "angles_deg"}
SIM = {"wavelengths": "sim wavelengths", "angles": "sim angles"}

# door label, the names of its arrays, call(wavelengths, angles, callback)
DOORS = [
    pytest.param("run_design", ARGUMENTS, lambda wl, an, cb: m.run_design(
        [1.0] * len(wl), "air", [1.52] * len(wl), "glass", [film(wl)], {}, [("L", "H", [2.35] * len(wl))], wl, an,
        spec(), pipeline_config=ONE_CYCLE, callback=cb), id="run_design"),
    pytest.param("run_design_environments", ARGUMENTS, lambda wl, an, cb: m.run_design_environments(
        REQUEST, wl, an, spec(), pipeline_config=ONE_CYCLE, callback=cb), id="run_design_environments"),
    pytest.param("NeedlePipeline", ARGUMENTS, lambda wl, an, cb: m.NeedlePipeline(
        stack(wl), spec(), an, wl, {"L": m.LayerSpec("H", const(wl, 2.35), 0.0)}, pipeline_config=ONE_CYCLE)
        .run(callback=cb), id="NeedlePipeline"),
    pytest.param("SmatrixContext.evaluate_merit", ARGUMENTS,
                 lambda wl, an, cb: context(wl, an).evaluate_merit(stack(wl)), id="evaluate_merit"),
    pytest.param("SmatrixContext.optimize_thicknesses", ARGUMENTS,
                 lambda wl, an, cb: context(wl, an).optimize_thicknesses(stack(wl)), id="optimize_thicknesses"),
    pytest.param("SmatrixContext.optimize_thicknesses_report", ARGUMENTS,
                 lambda wl, an, cb: context(wl, an).optimize_thicknesses_report(stack(wl)),
                 id="optimize_thicknesses_report"),
    # The scorers of a simulation read its grid: the context's, or one made by hand.
    pytest.param("MeritSpec.merit", SIM,
                 lambda wl, an, cb: spec().merit(context(wl, an).simulate(stack(wl)), 1e6), id="merit"),
    pytest.param("MeritSpec.residuals", SIM,
                 lambda wl, an, cb: spec().residuals(hand_made_sim(wl, an)), id="residuals"),
    pytest.param("build_needle_targets", {"wavelengths": "wavelengths", "angles": "angles"},
                 lambda wl, an, cb: m.build_needle_targets(spec(), an, wl), id="build_needle_targets"),
    pytest.param("build_needle_targets", SIM,
                 lambda wl, an, cb: m.build_needle_targets(spec(), ZERO, GOOD_WL, sim=hand_made_sim(wl, an)),
                 id="build_needle_targets-sim"),
]


@pytest.mark.parametrize("label, names, call", DOORS)
@pytest.mark.parametrize("wl, an, array, text", BAD_GRIDS)
def test_a_grid_the_merit_cannot_read_is_refused_by_name(label, names, call, wl, an, array, text):
    cycles = []
    # Refused before any work: no warning about the grid, no cycle run.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^" + re.escape(f"{label}: {names[array]} {text}") + "$"):
            call(np.array(wl), an, lambda k, phase: cycles.append(k))
    assert cycles == []


@pytest.mark.parametrize("wl, an, array, text", BAD_GRIDS)
def test_a_context_still_simulates_on_any_grid(wl, an, array, text):
    wl = np.array(wl)
    assert isinstance(context(wl, an).simulate(stack(wl)), m.SimCurves)


@pytest.mark.parametrize("label, names, call", DOORS[:4] + DOORS[6:8])
def test_a_grid_ordered_to_the_last_bit_still_runs(label, names, call):
    # Two wavelengths one unit in the last place apart are strictly increasing,
    # and a negative angle is a finite angle.
    wl = np.array([500.0, np.nextafter(500.0, np.inf), 550.0, 600.0])
    cycles = []
    out = call(wl, np.array([-20.0, 0.0]), lambda k, phase: cycles.append(k))
    merit = out["final_mf"] if isinstance(out, dict) else out
    assert np.all(np.isfinite(merit))
    assert not isinstance(out, dict) or cycles == [1]


def test_the_scorers_read_a_good_grid_as_tmm_does():
    # H 60 nm | L 90 nm on glass, Ru = 0 +- 0.02 at 0 deg on the design grid.
    # In the opposite order the same grid scored 826.129, its residuals read
    # another wavelength's R; now it is refused (above).
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), GOOD_WL, np.zeros(3), np.full(3, 0.02), "e", "linear", 1.0)
    films = [m.LayerSpec(name, const(GOOD_WL, n), d) for name, n, d in (("H", 2.3, 60.0), ("L", 1.46, 90.0))]
    design = m.DesignStack(m.LayerSpec("air", const(GOOD_WL, 1.0), 0.0),
                           m.LayerSpec("glass", const(GOOD_WL, 1.52), 0.0), films)
    R = np.array([tmm.coh_tmm("s", [1.0, 2.3, 1.46, 1.52], [np.inf, 60.0, 90.0, np.inf], 0.0, w)["R"]
                  for w in GOOD_WL])
    context = m.SmatrixContext(spec, ZERO, GOOD_WL)
    sim = context.simulate(design)
    np.testing.assert_allclose(spec.residuals(sim), R / 0.02, rtol=1e-12)
    assert np.sum((R / 0.02) ** 2) == pytest.approx(834.637, abs=5e-4)
    for merit in (spec.merit(sim, 1e6), context.evaluate_merit(design)):
        assert merit == pytest.approx(np.sum((R / 0.02) ** 2), rel=1e-12)
