"""Runs that cannot do what was asked say so: targets outside the simulated
wavelengths, key angles that are not simulated, seeds that can never be
inserted and runs without seeds each give an engine warning, once per call,
and a sound run gives none of them."""
import json
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

WL = np.arange(420.0, 681.0, 20.0)
ONE_CYCLE = m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=1)
LIBRARY = [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
           {"name": "L", "model": "Konstant", "params": {"n": 1.46}}]


def film(name, n, d):
    return dict(name=name, nk=np.full(len(WL), n, np.complex128), d_nm=d, coherent=True, roughness=0.0,
                rough_type=0, inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True,
                needle=True)


def spec(angle=0.0, unit=1.0):
    sp = m.MeritSpec()
    sp.add_target(sp.add_key(angle, "Rs"), WL / unit, np.zeros(len(WL)), np.full(len(WL), 0.01), "e", "linear", 1.0)
    return sp


def run_design(sp=None, host="L", angles=np.array([0.0])):
    return m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "glass", [film("L", 1.46, 250.0)], {},
                        [(host, "H", [2.35] * len(WL))], WL, angles, spec() if sp is None else sp,
                        pipeline_config=ONE_CYCLE)


def run_environments(contrast):
    request = {"library": LIBRARY, "structure": {"label": "", "layers": [{"material_code": "L", "thickness_nm": 250}]}}
    if contrast is not None:
        request["contrast"] = contrast
    return m.run_design_environments(json.dumps(request), WL, np.array([0.0]), spec(), pipeline_config=ONE_CYCLE)


def one_film_stack():
    air, glass, low = (m.LayerSpec(name, np.full(len(WL), n, complex), d)
                       for name, n, d in (("air", 1.0, 0.0), ("glass", 1.52, 0.0), ("L", 1.46, 250.0)))
    return m.DesignStack(air, glass, [low])


TARGETS_TEXT = ("1 of 1 target(s) have no point inside the simulated wavelengths 420 to 680 nm, so the merit does not "
                "score the design at any of their points: target 0 (Rs at 0 deg, 0.42 to 0.68 nm) (target "
                "wavelengths are in nm, as the grid's)")
ANGLE_TEXT = ("1 key(s) ask for an angle of incidence that is not simulated, so each is scored at the nearest "
              "simulated angle: key 0 (Rs at 45 deg) is scored at 0 deg (add the angle to the simulated angles to "
              "score it there)")
HOST_TEXT = ("seed host(s) 'Si02' name no film of the start and no seed the run could insert, so their seeds are "
             "never inserted (the start's films: L); no needle is ever tried")
NO_SEEDS_TEXT = "the run has no seeds (contrast is empty), so no needle is ever tried and no film is ever added"

UNMET = [
    # Micrometres on a nanometre grid: no point is scored, the merit reads 0.
    (lambda: run_design(spec(unit=1000.0)), "run_design", TARGETS_TEXT),
    # A 45-degree key on a run simulated at 0 degrees only is scored at 0 degrees.
    (lambda: run_design(spec(angle=45.0)), "run_design", ANGLE_TEXT),
    # A misspelt host: the seed never applies.
    (lambda: run_design(host="Si02"), "run_design", HOST_TEXT),
    (lambda: run_environments(None), "run_design_environments", NO_SEEDS_TEXT),
    (lambda: m.SmatrixContext(spec(unit=1000.0), np.array([0.0]), WL), "SmatrixContext", TARGETS_TEXT),
    (lambda: m.NeedlePipeline(one_film_stack(), spec(), np.array([0.0]), WL, {}), "NeedlePipeline", NO_SEEDS_TEXT),
]


@pytest.mark.parametrize("call, source, text", UNMET)
def test_unmet_requests_warn_once(call, source, text):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    assert [str(w.message) for w in seen] == [f"{source}: warning: {text}"]
    assert all(w.category is UserWarning for w in seen)


def test_hosts_that_match_nothing_are_named_beside_sound_seeds():
    # A host that names a seed the run inserts applies; only the misspelt one is named.
    seeds = [("L", "H", [2.35] * len(WL)), ("H", "L", [1.46] * len(WL)), ("Si02", "H", [2.35] * len(WL))]
    with pytest.warns(UserWarning) as seen:
        m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "glass", [film("L", 1.46, 250.0)], {}, seeds, WL,
                     np.array([0.0]), spec(), pipeline_config=ONE_CYCLE)
    assert [str(w.message) for w in seen] == [
        "run_design: warning: seed host(s) 'Si02' name no film of the start and no seed the run could insert, so "
        "their seeds are never inserted (the start's films: L)"]


@pytest.mark.parametrize("call", [
    run_design,
    lambda: run_design(spec(angle=45.0 + 1e-13), angles=np.array([45.0])),  # the same angle, up to rounding
    lambda: run_environments({"L": "H"}),
    # Asking for no needle is not a run that fails to try one.
    lambda: m.run_design_environments(json.dumps({"library": LIBRARY, "structure": {"label": "", "layers": [
        {"material_code": "L", "thickness_nm": 250}]}}), WL, np.array([0.0]), spec(),
        pipeline_config=m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=0)),
    lambda: m.SmatrixContext(spec(), np.array([0.0]), WL),
])
def test_sound_runs_warn_nothing(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()
