"""Every door that scores or designs refuses, before any work, a grid the merit
cannot read: wavelengths out of order, repeated or not finite, and angles that
are not finite. The refusal names the door, the argument and the first bad
index. SmatrixContext still simulates on such a grid."""
import json
import re
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

GOOD_WL = np.array([500.0, 550.0, 600.0])
ZERO = np.array([0.0])
LIBRARY = [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
           {"name": "L", "model": "Konstant", "params": {"n": 1.46}}]
REQUEST = json.dumps({"library": LIBRARY, "contrast": {"L": "H"},
                      "structure": {"label": "", "layers": [{"material_code": "L", "thickness_nm": 250}]}})

BAD_GRIDS = [
    pytest.param([600.0, 550.0, 500.0], ZERO,
                 "wavelengths must be finite and strictly increasing (got 550 after 600 at index 1)", id="descending"),
    pytest.param([500.0, np.nan, 600.0], ZERO,
                 "wavelengths must be finite and strictly increasing (got NaN at index 1)", id="nan-inside"),
    pytest.param([500.0, 550.0, 550.0, 600.0], ZERO,
                 "wavelengths must be finite and strictly increasing (got 550 after 550 at index 2)", id="repeated"),
    pytest.param([500.0, 550.0, np.inf], ZERO,
                 "wavelengths must be finite and strictly increasing (got inf at index 2)", id="inf"),
    pytest.param(GOOD_WL, np.array([0.0, 10.0, np.nan]),
                 "angles_deg must be finite (got NaN at index 2)", id="nan-angle"),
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


ONE_CYCLE = m.PipelineConfig(max_macro_cycles=1)

# door label, call(wavelengths, angles, callback)
DOORS = [
    ("run_design", lambda wl, an, cb: m.run_design(
        [1.0] * len(wl), "air", [1.52] * len(wl), "glass", [film(wl)], {}, [("L", "H", [2.35] * len(wl))], wl, an,
        spec(), pipeline_config=ONE_CYCLE, callback=cb)),
    ("run_design_environments", lambda wl, an, cb: m.run_design_environments(
        REQUEST, wl, an, spec(), pipeline_config=ONE_CYCLE, callback=cb)),
    ("NeedlePipeline", lambda wl, an, cb: m.NeedlePipeline(
        stack(wl), spec(), an, wl, {"L": m.LayerSpec("H", const(wl, 2.35), 0.0)}, pipeline_config=ONE_CYCLE)
     .run(callback=cb)),
    ("SmatrixContext.evaluate_merit", lambda wl, an, cb: context(wl, an).evaluate_merit(stack(wl))),
    ("SmatrixContext.optimize_thicknesses", lambda wl, an, cb: context(wl, an).optimize_thicknesses(stack(wl))),
    ("SmatrixContext.optimize_thicknesses",
     lambda wl, an, cb: context(wl, an).optimize_thicknesses_report(stack(wl))),
]


@pytest.mark.parametrize("label, call", DOORS, ids=["run_design", "run_design_environments", "NeedlePipeline",
                                                    "evaluate_merit", "optimize_thicknesses",
                                                    "optimize_thicknesses_report"])
@pytest.mark.parametrize("wl, an, text", BAD_GRIDS)
def test_a_grid_the_merit_cannot_read_is_refused_by_name(label, call, wl, an, text):
    cycles = []
    # Refused before any work: no warning about the grid, no cycle run.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^" + re.escape(f"{label}: {text}") + "$"):
            call(np.array(wl), an, lambda k, phase: cycles.append(k))
    assert cycles == []


@pytest.mark.parametrize("wl, an, text", BAD_GRIDS)
def test_a_context_still_simulates_on_any_grid(wl, an, text):
    wl = np.array(wl)
    assert isinstance(context(wl, an).simulate(stack(wl)), m.SimCurves)


@pytest.mark.parametrize("label, call", DOORS[:4], ids=["run_design", "run_design_environments", "NeedlePipeline",
                                                        "evaluate_merit"])
def test_a_grid_ordered_to_the_last_bit_still_runs(label, call):
    # Two wavelengths one unit in the last place apart are strictly increasing,
    # and a negative angle is a finite angle.
    wl = np.array([500.0, np.nextafter(500.0, np.inf), 550.0, 600.0])
    cycles = []
    out = call(wl, np.array([-20.0, 0.0]), lambda k, phase: cycles.append(k))
    merit = out if isinstance(out, float) else out["final_mf"]
    assert np.isfinite(merit)
    assert isinstance(out, float) or cycles == [1]
