"""What a design run's clamp passes promise of the design it hands back: no
physical film made of designed rows is thicker than clamp_max_nm, whatever the
needle flags of its rows (fixed films alone are exempt), and under
"clamp_up_final" a film that reaches the final pass under the floor comes back
at the floor, where "remove" takes it out. Merits are checked against tmm."""
import json
import os
import sys

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
from test_fixed_films import BK7, NK, SEEDS, WL as FLOOR_WL  # noqa: E402  SiO2 and Ta2O5 on BK7

# ---------------------------------------------------------------------------
# The ceiling: two H films of 700 nm that a reflectance of 0.5 would thicken.

CEILING_WL = np.linspace(500.0, 600.0, 6)


def konstant_film(name, n, d, wl, **kw):
    return {**dict(name=name, nk=np.full(wl.size, n, complex), d_nm=d, coherent=True, roughness=0.0, rough_type=0,
                   inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True,
                   needle=True), **kw}


def half_reflector():
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), CEILING_WL, np.full(CEILING_WL.size, 0.5),
                    np.full(CEILING_WL.size, 0.01), "e", "linear", 1.0)
    return spec


def reflectance_merit(films, wl, target, tol, index, substrate):
    total = 0.0
    for j, w in enumerate(wl):
        n = [1.0, *(index(f, j) for f in films), substrate[j]]
        d = [np.inf, *(f["thickness"] for f in films), np.inf]
        total += ((tmm.unpolarized_RT(n, d, 0.0, w)["R"] - target[j]) / tol) ** 2
    return total


SETTINGS = {
    "no cycle": dict(max_macro_cycles=0),
    "no clean-up, clamp_up_final": dict(max_macro_cycles=0, enable_cleanup=False, thin_layer_policy="clamp_up_final"),
    "cycles without needles": dict(max_macro_cycles=2, needles_per_cycle=0),
}


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("first, second", [
    (dict(), dict()),
    (dict(), dict(needle=False)),
    (dict(needle=False), dict()),
])
def test_designed_rows_of_one_film_keep_under_the_ceiling_together(setting, first, second):
    films = [konstant_film("H", 2.1, 700.0, CEILING_WL, **first), konstant_film("H", 2.1, 700.0, CEILING_WL, **second)]
    wl = CEILING_WL
    r = m.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, 1.52, complex), "glass", films, {}, [], wl,
                     np.array([0.0]), half_reflector(),
                     pipeline_config=m.PipelineConfig(clamp_max_nm=1000.0, **SETTINGS[setting]))
    rows = r["stack"].films()
    assert {f["material"] for f in rows} == {"H"} and r["final_layer_count"] == 1
    total = sum(f["thickness"] for f in rows)
    assert total <= 1000.0 and r["final_total_thickness_nm"] == pytest.approx(total, rel=1e-12)
    # The film was asked to thicken: it stands at the ceiling.
    assert total == pytest.approx(1000.0, rel=1e-12)
    assert r["final_mf"] == pytest.approx(
        reflectance_merit(rows, wl, np.full(wl.size, 0.5), 0.01, lambda f, j: 2.1, np.full(wl.size, 1.52)), rel=1e-9)


def test_a_fixed_film_beside_a_designed_one_is_exempt_from_the_ceiling():
    wl = CEILING_WL
    films = [konstant_film("H", 2.1, 700.0, wl, optimize=False, needle=False), konstant_film("H", 2.1, 700.0, wl)]
    r = m.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, 1.52, complex), "glass", films, {}, [], wl,
                     np.array([0.0]), half_reflector(), pipeline_config=m.PipelineConfig(max_macro_cycles=0))
    rows = r["stack"].films()
    assert [(f["thickness"], f["optimize"]) for f in rows][0] == (700.0, False)
    assert len(rows) == 2 and rows[1]["thickness"] <= 1000.0


# ---------------------------------------------------------------------------
# The final floor: SiO2 100 | Ta2O5 5 | SiO2 100 on BK7, asked for the
# reflectance of SiO2 100 | Ta2O5 0.3 | SiO2 100, which a film of 0.3 nm makes.

def floor_target():
    out = []
    for j, w in enumerate(FLOOR_WL):
        n = [1.0, NK["SiO2"][j], NK["Ta2O5"][j], NK["SiO2"][j], BK7[j]]
        out.append(tmm.unpolarized_RT(n, [np.inf, 100.0, 0.3, 100.0, np.inf], 0.0, w)["R"])
    return np.array(out)


@pytest.mark.parametrize("policy, films", [
    ("clamp_up_final", [("SiO2", None), ("Ta2O5", 2.0), ("SiO2", None)]),
    ("remove", [("SiO2", None)]),
])
def test_the_final_pass_raises_under_clamp_up_final_and_removes_under_remove(policy, films):
    wl = FLOOR_WL
    start = [konstant_film(name, 1.0, d, wl, nk=NK[name]) for name, d in
             [("SiO2", 100.0), ("Ta2O5", 5.0), ("SiO2", 100.0)]]
    target = floor_target()
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), wl, target, np.full(wl.size, 0.001), "e", "linear", 1.0)
    r = m.run_design(np.ones(wl.size, complex), "air", BK7, "BK7", start, {}, SEEDS, wl, np.array([0.0]), spec,
                     pipeline_config=m.PipelineConfig(max_macro_cycles=0, thin_layer_policy=policy))
    rows = r["stack"].films()
    assert [f["material"] for f in rows] == [name for name, _ in films]
    for f, (_, d) in zip(rows, films):
        if d is not None:
            assert f["thickness"] == d
    removed = (r.get("clamp_report") or {}).get("spans_removed", [])
    assert removed == ([] if policy == "clamp_up_final" else ["Ta2O5 (0.3 nm)"])
    assert r["final_mf"] == pytest.approx(
        reflectance_merit(rows, wl, target, 0.001, lambda f, j: NK[f["material"]][j], BK7), rel=1e-9)


def test_a_joint_final_pass_raises_in_every_environment():
    # The same start as a request with two environments, the design on BK7 in
    # air and under a 1.33 medium, both asked for the 0.3 nm reflectance.
    library = [{"name": "air", "model": "Konstant", "params": {"n": 1.0}},
               {"name": "water", "model": "Konstant", "params": {"n": 1.33}},
               {"name": "BK7", "model": "Konstant", "params": {"n": 1.5168}},
               {"name": "L", "model": "Konstant", "params": {"n": 1.46}},
               {"name": "L2", "model": "Konstant", "params": {"n": 1.46}},
               {"name": "H", "model": "Konstant", "params": {"n": 2.1}}]

    def environment(name, ambient):
        return {"name": name, "stack": [{"layers": [{"material_code": ambient, "thickness_nm": 0, "layer_type": 0}]},
                                        {"design": "core"},
                                        {"layers": [{"material_code": "BK7", "thickness_nm": 0, "layer_type": 2}]}]}

    envs = [environment("air", "air"), environment("water", "water")]
    design = [("L", 100.0), ("H", 5.0), ("L2", 100.0)]
    wl = FLOOR_WL
    index = {"L": 1.46, "L2": 1.46, "H": 2.1}

    def r_of(films, ambient, j):
        n = [ambient, *(index[c] for c, _ in films), 1.5168]
        return tmm.unpolarized_RT(n, [np.inf, *(d for _, d in films), np.inf], 0.0, wl[j])["R"]

    ideal = [("L", 100.0), ("H", 0.3), ("L2", 100.0)]
    targets = [{"wavelengths": wl.tolist(), "values": [r_of(ideal, n_amb, j) for j in range(wl.size)],
                "tolerances": [0.001] * wl.size, "angle": 0.0, "polarization": "u", "spectral": "R", "kind": "e",
                "normalization_mode": "linear", "environment": e["name"]}
               for e, n_amb in zip(envs, (1.0, 1.33))]
    spec = m.compile_merit_spec(json.dumps({"environments": [e["name"] for e in envs], "spectral": targets}))
    req = {"library": library, "structure": {"label": "", "layers": []}, "contrast": {"L": "H", "H": "L"},
           "design": {"core": {"layers": [{"material_code": c, "thickness_nm": d} for c, d in design]}},
           "environments": envs}
    r = m.run_design_environments(json.dumps(req), wl, np.array([0.0]), spec, pipeline_config=m.PipelineConfig(
        max_macro_cycles=0, enable_cleanup=False, thin_layer_policy="clamp_up_final"))
    rows = [(f["material"], f["thickness"]) for f in r["stack"].films()]
    assert [c for c, _ in rows] == ["L", "H", "L2"] and rows[1][1] == 2.0
    merit = 0.0
    for t, n_amb in zip(targets, (1.0, 1.33)):
        norm = abs(np.mean(t["values"]))  # a target set's misses are relative to the mean
        merit += sum(((r_of(rows, n_amb, j) - t["values"][j]) / (0.001 * norm)) ** 2 for j in range(wl.size))
    assert r["final_mf"] == pytest.approx(merit, rel=1e-9)
