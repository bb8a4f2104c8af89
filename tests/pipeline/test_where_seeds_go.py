"""Where a needle step seeds, over one stack or several environments alike: the
seeds the design's films name go inside every film of the design that takes
needles and on the design's open outer faces; a design whose films name none,
or that has none left, offers every seed on its open faces, as a bare
substrate does; a face is open only where an environment with demands leaves
the design at the ambient or the substrate, and a fixed film without needles
keeps its place there. So an environment without demands changes nothing, and
a step with nowhere to seed is said once. Merits are checked against tmm."""
import json
import os
import sys
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
from test_joint_decisions import assert_same_design  # noqa: E402

JOINT = dict(enable_cleanup=False, thin_layer_policy="clamp_up_final")
FIXED = dict(optimize=False, needle=False)


def konstant(code, n):
    return {"name": code, "model": "Konstant", "params": {"n": n}}


def row(code, d=0.0, layer_type=None):
    return {"material_code": code, "thickness_nm": d, **({} if layer_type is None else {"layer_type": layer_type})}


def env(name, above=(), below=(), ambient="air", substrate="G"):
    return {"name": name, "stack": [{"layers": [row(ambient, 0, 0), *[row(c, d) for c, d in above]]},
                                    {"design": "core"},
                                    {"layers": [*[row(c, d) for c, d in below], row(substrate, 0, 2)]}]}


def twin(e):
    return dict(e, name=e["name"] + "-twin")


def request_run(library, design, contrast, envs, wl, demand, cycles, flags=None):
    """A request whose demand (curve, polarisation, value, tolerance) is scored
    in the first environment only."""
    curve, pol, value, tol = demand
    req = {"library": library, "structure": {"label": "", "layers": []}, "contrast": contrast,
           "design": {"core": {"layers": [row(c, d) for c, d in design]}}, "environments": envs}
    if flags:
        req["per_film_flags"] = flags
    target = {"wavelengths": wl.tolist(), "values": [value] * wl.size, "tolerances": [tol] * wl.size,
              "angle": 0.0, "polarization": pol, "spectral": curve, "kind": "e", "normalization_mode": "linear",
              "environment": envs[0]["name"]}
    spec = m.compile_merit_spec(json.dumps({"environments": [e["name"] for e in envs], "spectral": [target]}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return m.run_design_environments(json.dumps(req), wl, np.array([0.0]), spec,
                                         pipeline_config=m.PipelineConfig(max_macro_cycles=cycles, **JOINT))


def tmm_merit(films, index, wl, demand, ambient=1.0, substrate=1.52, target_set=False):
    """A target set scales a constant target's misses by 1 / |value| (1 for 0)."""
    curve, pol, value, tol = demand
    if target_set and value != 0.0:
        tol *= abs(value)
    total = 0.0
    for w in wl:
        n = [ambient, *(index[f["material"]] for f in films), substrate]
        d = [np.inf, *(f["thickness"] for f in films), np.inf]
        got = tmm.unpolarized_RT(n, d, 0.0, w)[curve] if pol == "u" else tmm.coh_tmm(pol, n, d, 0.0, w)[curve]
        total += ((got - value) / tol) ** 2
    return total


def insertions(report):
    return [s["insertion"] for p in report["phases"] for s in p["needle_results"] if s["insertion"]]


# ---------------------------------------------------------------------------
# A joint design that loses its last film is seeded again, as one stack is.

EMPTIED_LIBRARY = [konstant("air", 1.0), konstant("G", 1.52), konstant("H1", 2.1), konstant("L", 1.46)]
EMPTIED_WL = np.linspace(420.0, 670.0, 9)
EMPTIED_DEMAND = ("R", "p", 0.0, 0.01)


def test_a_design_that_empties_is_seeded_with_or_without_a_twin():
    # The start's refinement thins H1 to nothing and takes it out.
    e0 = env("e0")
    runs = [request_run(EMPTIED_LIBRARY, [("H1", 34.108)], {"H1": "L", "H1_seed": "H1"}, envs, EMPTIED_WL,
                        EMPTIED_DEMAND, cycles=2) for envs in ([e0], [e0, twin(e0)])]
    one, joint = runs
    assert_same_design(one, joint)
    index = {"H1": 2.1, "H1_seed": 1.46, "H1_seed_seed": 2.1}
    for r in runs:
        assert insertions(r) and r["stack"].films()
        assert r["final_mf"] == pytest.approx(tmm_merit(r["stack"].films(), index, EMPTIED_WL, EMPTIED_DEMAND),
                                              rel=1e-9)
        # Far below bare glass (163).
        assert r["final_mf"] < 10.0


# ---------------------------------------------------------------------------
# A step runs whenever a film offers a seed and a film that takes needles, or
# an open face, can take it: here the only film with an entry (H1) is fixed,
# and so is the film on the substrate.

HOSTED_WL = np.linspace(420.0, 670.0, 5)
HOSTED_DEMAND = ("R", "p", 0.9, 0.01)
HOSTED_INDEX = {"H1": 2.35, "L2": 1.46, "C": 1.60, "M": 1.80, "H1_seed": 1.80}


def hosted_films(with_c):
    def film(name, d, **kw):
        return {**dict(name=name, nk=np.full(HOSTED_WL.size, HOSTED_INDEX[name], complex), d_nm=d, coherent=True,
                       roughness=0.0, rough_type=0, inhomogen=False, inh_delta=0.1, interface=False,
                       interface_thickness=0.0, optimize=True, needle=True), **kw}
    return [film("H1", 100.0, **FIXED), film("L2", 235.006)] + ([film("C", 134.082, **FIXED)] if with_c else [])


@pytest.mark.parametrize("with_c", [True, False])
def test_a_fixed_host_seeds_the_films_that_take_needles(with_c):
    curve, pol, value, tol = HOSTED_DEMAND
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, curve + pol), HOSTED_WL, np.full(HOSTED_WL.size, value),
                    np.full(HOSTED_WL.size, tol), "e", "linear", 1.0)
    r = m.run_design(np.ones(HOSTED_WL.size, complex), "air", np.full(HOSTED_WL.size, 1.52, complex), "glass",
                     hosted_films(with_c), {}, [("H1", "M", np.full(HOSTED_WL.size, 1.80, complex))], HOSTED_WL,
                     np.array([0.0]), spec, pipeline_config=m.PipelineConfig(max_macro_cycles=1, **JOINT))
    films = r["stack"].films()
    assert {i["material"] for i in insertions(r)} == {"M"}
    # The fixed films keep their thickness and their places at the ends.
    assert (films[0]["material"], films[0]["thickness"]) == ("H1", 100.0)
    if with_c:
        assert (films[-1]["material"], films[-1]["thickness"]) == ("C", 134.082)
    assert r["final_mf"] == pytest.approx(tmm_merit(films, HOSTED_INDEX, HOSTED_WL, HOSTED_DEMAND), rel=1e-9)


def test_a_fixed_host_seeds_alike_in_one_environment_and_with_a_twin():
    library = [konstant("air", 1.0), konstant("G", 1.52), konstant("H1", 2.35), konstant("L2", 1.46),
               konstant("C", 1.60), konstant("M", 1.80)]
    flags = {"H1": FIXED, "C": FIXED}
    e0 = env("e0")
    runs = [request_run(library, [("H1", 100.0), ("L2", 235.006), ("C", 134.082)], {"H1": "M"}, envs,
                        HOSTED_WL, HOSTED_DEMAND, cycles=1, flags=flags) for envs in ([e0], [e0, twin(e0)])]
    assert_same_design(*runs)
    for r in runs:
        assert {i["material"] for i in insertions(r)} == {"H1_seed"}
        assert r["final_mf"] == pytest.approx(
            tmm_merit(r["stack"].films(), HOSTED_INDEX, HOSTED_WL, HOSTED_DEMAND, target_set=True), rel=1e-9)


# ---------------------------------------------------------------------------
# A design left with fixed films only is seeded where its designed films were.

@pytest.mark.parametrize("cycles", [1, 5])
def test_a_design_left_with_fixed_films_only_is_seeded(cycles):
    index = {"L2": 1.46, "C": 1.60, "H": 2.35}
    wl = HOSTED_WL
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Rp"), wl, np.full(wl.size, 0.9), np.full(wl.size, 0.01), "e", "linear", 1.0)

    def film(name, d, **kw):
        return {**hosted_films(False)[1], "name": name, "nk": np.full(wl.size, index[name], complex), "d_nm": d, **kw}

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = m.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, 1.52, complex), "glass",
                         [film("L2", 235.0), film("C", 134.0, **FIXED)], {}, [("L2", "H", np.full(wl.size, 2.35))],
                         wl, np.array([0.0]), spec, pipeline_config=m.PipelineConfig(max_macro_cycles=cycles, **JOINT))
    films = r["stack"].films()
    # The start's refinement takes L2 out; an H film grows where it was, and C
    # stays on the substrate as given.
    assert [i["material"] for i in insertions(r)][:1] == ["H"]
    assert [(f["material"], f["thickness"]) for f in films][-1] == ("C", 134.0)
    assert len(films) > 1
    merit = tmm_merit(films, index, wl, ("R", "p", 0.9, 0.01))
    assert r["final_mf"] == pytest.approx(merit, rel=1e-9)
    assert merit < 0.9 * 36004.0  # C alone


def test_a_place_beyond_a_fixed_film_takes_no_seed_of_that_film():
    # L2 goes as in the test above; the only seed is C's own, which beyond C
    # would only thicken it: the step has nowhere to seed, over one stack as
    # in one environment.
    wl = HOSTED_WL
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Rp"), wl, np.full(wl.size, 0.9), np.full(wl.size, 0.01), "e", "linear", 1.0)
    films = [{**hosted_films(False)[1], "d_nm": 235.0},
             {**hosted_films(True)[2], "d_nm": 134.0}]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        r = m.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, 1.52, complex), "glass", films, {},
                         [("L2", "C", np.full(wl.size, 1.60, complex))], wl, np.array([0.0]), spec,
                         pipeline_config=m.PipelineConfig(max_macro_cycles=2, **JOINT))
    assert not insertions(r)
    assert [(f["material"], f["thickness"]) for f in r["stack"].films()] == [("C", 134.0)]
    assert sum("tried no needle" in str(w.message) for w in seen) == 1


# ---------------------------------------------------------------------------
# Only an environment with demands opens a face: here the demanded one closes
# the design's top face with a row of its own, the other leaves it open.

def test_an_environment_without_demands_opens_no_face():
    library = [konstant("air", 1.0), konstant("G", 1.52), konstant("C", 1.60), konstant("H1", 2.35),
               konstant("H", 2.35), konstant("L2", 1.46), konstant("L", 1.46)]
    wl = np.linspace(420.0, 670.0, 6)
    demand = ("R", "u", 0.3, 0.01)
    e0, e1 = env("e0", above=[("C", 100.0)]), env("e1")
    runs = [request_run(library, [("H1", 80.0), ("L2", 120.0)], {"H1": "L", "L2": "H"}, envs, wl, demand, cycles=2)
            for envs in ([e0], [e0, e1])]
    assert_same_design(*runs)
    index = {"e0.fixed[0][1]": 1.60, "H1": 2.35, "H1_seed": 1.46, "L2": 1.46, "L2_seed": 2.35}
    for r in runs:
        films = r["stack"].films()
        # The design grows below e0's row, which stays as given.
        assert (films[0]["material"], films[0]["thickness"]) == ("e0.fixed[0][1]", 100.0)
        assert insertions(r)
        assert r["final_mf"] == pytest.approx(tmm_merit(films, index, wl, demand, target_set=True), rel=1e-9,
                                              abs=1e-9)


# ---------------------------------------------------------------------------
# A needle step with nowhere to seed says so once.

def test_a_step_with_nowhere_to_seed_is_said_once():
    # One H film whose only seed is H itself: no film takes it (the index is
    # its own) and no face does (it would only thicken the film).
    wl = np.linspace(450.0, 650.0, 5)
    nk = np.full(wl.size, 2.35, complex)
    film = {**hosted_films(False)[1], "name": "H", "nk": nk, "d_nm": 120.0}
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        r = m.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, 1.52, complex), "glass", [film], {},
                         [("Si02", "H", nk)], wl, np.array([0.0]), spec,
                         pipeline_config=m.PipelineConfig(max_macro_cycles=3, stagnation_window=50))
    texts = [str(w.message) for w in seen if "tried no needle" in str(w.message)]
    assert texts == [
        "run_design: warning: the needle step of cycle 1 tried no needle: no film of the design has a contrast "
        "entry, so every seed (H) goes on the design's outer faces only, and no outer face of the design that "
        "meets the ambient or the substrate in an environment with demands takes a seed of another name and "
        "index than its film"]
    assert len(r["phases"]) == 3 and not insertions(r)
