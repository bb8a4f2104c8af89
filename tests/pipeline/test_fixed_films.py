"""What a design run does with the films it is handed fixed: a fixed film
(optimize=False) comes back with its thickness, its flags and its place beside
designed films of its material, and the run's counts take the two as the one
physical film they are. A request's own fixed rows around the design are no
part of it: the run counts the design's films alike whether the request names
one environment or more. Every returned design is solved again by tmm."""
import json
import os
import sys
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
from test_run_keeps import AIR, AR, FIXED_WL, GLASS, ROWS_LIBRARY, joint_request, row, tmm_merit  # noqa: E402

# Anti-reflection on BK7 from SiO2 and Ta2O5 (dispersion from their usual
# Sellmeier and Cauchy forms), at normal incidence.
WL = np.linspace(420.0, 680.0, 27)


def sellmeier(b, c):
    l2 = (WL / 1000.0) ** 2
    return np.sqrt(1.0 + sum(bi * l2 / (l2 - ci) for bi, ci in zip(b, c))).astype(np.complex128)


NK = {"SiO2": sellmeier([0.6961663, 0.4079426, 0.8974794], [0.0684043 ** 2, 0.1162414 ** 2, 9.896161 ** 2]),
      "Ta2O5": (2.06 + 0.025 / (WL / 1000.0) ** 2).astype(np.complex128)}
BK7 = sellmeier([1.03961212, 0.231792344, 1.01046945], [0.00600069867, 0.0200179144, 103.560653])
SEEDS = [("SiO2", "Ta2O5", NK["Ta2O5"]), ("Ta2O5", "SiO2", NK["SiO2"])]
FIXED = dict(optimize=False, needle=False)


def film(name, d, **kw):
    return {**dict(name=name, nk=NK[name], d_nm=d, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
                   inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True), **kw}


def ar_spec():
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), WL, np.zeros(WL.size), np.full(WL.size, 0.01), "e", "linear", 1.0)
    return spec


def bk7_tmm_merit(rows):
    total = 0.0
    for j, w in enumerate(WL):
        n = [1.0, *(complex(f["nk"][j]) for f in rows), complex(BK7[j])]
        d = [np.inf, *(f["thickness"] for f in rows), np.inf]
        total += (tmm.coh_tmm("s", n, d, 0.0, w)["R"] / 0.01) ** 2
    return total


def physical_count(rows):
    # Neighbours of one material are one film, whatever their flags.
    names = [f["material"] for f in rows]
    return sum(1 for i, name in enumerate(names) if i == 0 or name != names[i - 1])


# Each start has one fixed film, given at the top (0) or the bottom (-1) of
# the stack, beside a designed film of its material or, for the needle case,
# beside Ta2O5 alone: there every SiO2 film beside it is one a needle made.
STARTS = {
    "on the substrate": ([film("SiO2", 90.0), film("SiO2", 100.0, **FIXED)], -1),
    "overcoat": ([film("SiO2", 20.0, **FIXED), film("SiO2", 90.0)], 0),
    "3000 nm under": ([film("Ta2O5", 20.0), film("SiO2", 60.0), film("SiO2", 3000.0, **FIXED)], -1),
    "3000 nm over": ([film("SiO2", 3000.0, **FIXED), film("SiO2", 90.0), film("Ta2O5", 20.0)], 0),
    "needle beside it": ([film("SiO2", 1.0, **FIXED), film("Ta2O5", 120.0)], 0),
    # Inflate thickens films; a fixed one it must leave as it is.
    "inflated": ([film("SiO2", 90.0), film("Ta2O5", 60.0), film("SiO2", 50.0, **FIXED)], -1),
}
SETTINGS = {
    "defaults": dict(max_macro_cycles=3),
    "clamp-up-final": dict(max_macro_cycles=3, enable_cleanup=False, thin_layer_policy="clamp_up_final"),
    "no cycle": dict(max_macro_cycles=0),
    "inflate": dict(max_macro_cycles=3, enable_inflate=True),
}
CASES = [(start, setting) for start in STARTS if start not in ("needle beside it", "inflated")
         for setting in ("defaults", "clamp-up-final", "no cycle")]
CASES += [("needle beside it", "defaults"), ("needle beside it", "clamp-up-final"), ("inflated", "inflate")]


@pytest.mark.parametrize("start, setting", CASES, ids=[f"{a}, {b}" for a, b in CASES])
def test_a_fixed_film_comes_back_as_given(start, setting):
    films, place = STARTS[start]
    r = m.run_design(np.ones(WL.size, np.complex128), "air", BK7, "BK7", films, {}, SEEDS, WL, np.array([0.0]),
                     ar_spec(), m.PipelineConfig(**SETTINGS[setting]))
    rows = r["stack"].films()
    given = next(f for f in films if not f["optimize"])
    assert [(i - len(rows) if place < 0 else i, f["material"], f["thickness"], f["optimize"], f["needle"])
            for i, f in enumerate(rows) if not (f["optimize"] and f["needle"])] == \
        [(place, given["name"], given["d_nm"], False, False)]
    # The floor and the ceiling bound every designed film.
    for f in rows:
        if f["optimize"]:
            assert 2.0 - 1e-9 <= f["thickness"] <= 1000.0 + 1e-9, f
    assert r["final_layer_count"] == physical_count(rows)
    assert r["final_total_thickness_nm"] == pytest.approx(sum(f["thickness"] for f in rows), rel=1e-12)
    assert r["final_mf"] == pytest.approx(bk7_tmm_merit(rows), rel=1e-9)


# ---------------------------------------------------------------------------
# A request's counts: the design (L 90, H 20) over a fixed 500 nm silica row,
# alone and with a twin environment that carries no demand.

def over_silica(name):
    return {"name": name, "stack": [{"layers": [AIR]}, {"design": "core"}, {"layers": [row("S", 500.0), GLASS]}]}


def demands_in_the_first(names):
    curve, pol, angle, tol = AR[0]
    return m.compile_merit_spec(json.dumps({"environments": names, "spectral": [
        {"wavelengths": FIXED_WL.tolist(), "values": [0.0] * FIXED_WL.size, "tolerances": [tol] * FIXED_WL.size,
         "angle": angle, "polarization": pol, "spectral": curve, "kind": "e", "normalization_mode": "linear",
         "environment": names[0]}]}))


def counts(r):
    return (r["termination"], len(r["phases"]), r["final_layer_count"],
            [p["layer_count"] for p in r["phases"]])


@pytest.mark.parametrize("budget", [{}, dict(max_total_thickness_nm=600.0), dict(max_film_layers=4)],
                         ids=["no budget", "thickness", "films"])
def test_one_environment_counts_the_design_as_a_twin_run_does(budget):
    # The design is some 270 nm once refined: well within 600 nm, though with
    # the 500 nm row it would not be.
    runs = []
    for names in (["coated"], ["coated", "twin"]):
        req = joint_request([over_silica(n) for n in names], ROWS_LIBRARY, [row("L", 90.0), row("H", 20.0)])
        cfg = m.PipelineConfig(enable_cleanup=False, thin_layer_policy="clamp_up_final", max_macro_cycles=3, **budget)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a design within the budgets comes back without a word
            r = m.run_design_environments(req, FIXED_WL, np.array([0.0]), demands_in_the_first(names),
                                          pipeline_config=cfg)
        rows = [f for f in r["stack"].films() if ".fixed[" not in f["material"]]
        assert [(f["material"], f["thickness"]) for f in r["stack"].films() if ".fixed[" in f["material"]] == \
            [("coated.fixed[2][0]", 500.0)]
        assert r["final_layer_count"] == physical_count(rows) <= budget.get("max_film_layers", 40)
        assert r["final_total_thickness_nm"] == pytest.approx(sum(f["thickness"] for f in rows), rel=1e-12)
        assert r["final_total_thickness_nm"] <= budget.get("max_total_thickness_nm", 5000.0)
        assert r["final_mf"] == pytest.approx(tmm_merit(rows, FIXED_WL, AR, below=[(1.46, 500.0)]), rel=1e-9)
        runs.append(r)
    one, twin = runs
    assert counts(one) == counts(twin)
    assert one["final_mf"] == pytest.approx(twin["final_mf"], rel=1e-9)
    assert one["final_total_thickness_nm"] == pytest.approx(twin["final_total_thickness_nm"], abs=0.01)
    np.testing.assert_allclose([p["total_thickness_nm"] for p in one["phases"]],
                               [p["total_thickness_nm"] for p in twin["phases"]], rtol=0, atol=0.01)
