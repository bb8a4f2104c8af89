"""What a design run keeps: its final pass hands back no design worse than the
best one it met (the surroundings of a joint run put back with it), fixed films
and environment rows come back as they were given, and a joint run counts the
design's own physical films in its budgets and its report, whatever environment
comes first. Every returned design is solved again by tmm."""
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
from test_returned_design import met_merits, physical  # noqa: E402  merged films, counted so
from test_run_design import film  # noqa: E402


def best_recorded(report):
    return min(met_merits(report))


def tmm_merit(films, wl, demands, ambient=1.0, above=(), below=(), substrate=1.52):
    """Sum of ((value - 0) / tolerance)^2 of the films between the given
    surroundings; `demands` are (curve, polarisation, angle in the ambient,
    tolerance), `above` and `below` fixed (index, nm) rows around the films."""
    total = 0.0
    for j, w in enumerate(wl):
        n = [ambient, *(x for x, _ in above), *(complex(f["nk"][j]) for f in films), *(x for x, _ in below),
             substrate]
        d = [np.inf, *(t for _, t in above), *(f["thickness"] for f in films), *(t for _, t in below), np.inf]
        for curve, pol, angle, tol in demands:
            th = np.radians(angle)
            value = tmm.unpolarized_RT(n, d, th, w)[curve] if pol == "u" else tmm.coh_tmm(pol, n, d, th, w)[curve]
            total += (value / tol) ** 2
    return float(total)


def design_rows(report):
    # The returned stack holds environment 0's fixed rows too, under their auto-names.
    return [f for f in report["stack"].films() if ".fixed[" not in f["material"]]


def physical_count(rows):
    names = [f["material"] for f in rows]
    return sum(1 for i, name in enumerate(names) if i == 0 or name != names[i - 1])


def merit_spec(wl, demands):
    spec = m.MeritSpec()
    for curve, pol, angle, tol in demands:
        spec.add_target(spec.add_key(angle, curve + pol), wl, np.zeros(wl.size), np.full(wl.size, tol), "e",
                        "linear", 1.0)
    return spec


# ---------------------------------------------------------------------------
# The final pass: a Cauchy high index and n = 1.45 on glass, anti-reflection.

def cauchy_h(wl):
    um = wl / 1000.0
    return (2.25 + 0.019 / um ** 2 + 0.0006 / um ** 4).astype(np.complex128)


NORMAL = [("R", "u", 0.0, 0.01)]
NORMAL_AND_45S = [("R", "u", 0.0, 0.01), ("R", "s", 45.0, 0.02)]
CLAMP_UP = dict(enable_cleanup=False, thin_layer_policy="clamp_up_final")


@pytest.mark.parametrize("band, demands, start, settings", [
    # What the final pass meets follows the run's path; on the widest
    # instruction set:
    # cycle 4 keeps 15 films; the final refinement takes two of them away and
    # ends above where it started;
    (500.0, NORMAL_AND_45S, [("H", 110.0), ("L", 119.7)], dict(max_macro_cycles=10, needles_per_cycle=2)),
    # cycle 10 keeps the best design; the final clamp removes the L films its
    # refinement thinned under the floor, and the run ends half again as high;
    (440.0, NORMAL_AND_45S, [("H", 48.6), ("L", 112.4)], dict(max_macro_cycles=10, needles_per_cycle=2)),
    # without clean-up, cycle 6 keeps the best design; the final pass thins
    # two seeds under the floor and takes them away, nearly 4 times worse.
    (460.0, NORMAL, [("L", 76.8), ("H", 85.3)], dict(max_macro_cycles=8, needles_per_cycle=2, **CLAMP_UP)),
], ids=["refined-away", "clamped-away", "clamp-up-final"])
def test_the_final_pass_hands_back_no_worse_design_than_it_met(band, demands, start, settings):
    wl = np.linspace(band, band + 200.0, 11)
    nk = {"H": cauchy_h(wl), "L": np.full(wl.size, 1.45, np.complex128)}
    r = m.run_design(np.ones(wl.size, np.complex128), "air", np.full(wl.size, 1.52, np.complex128), "glass",
                     [film(name, 0.0, d, nk=nk[name]) for name, d in start], {},
                     [("H", "L", nk["L"]), ("L", "H", nk["H"])], wl, np.array(sorted({a for *_, a, _ in demands})),
                     merit_spec(wl, demands), m.PipelineConfig(**settings))
    assert r["final_mf"] <= best_recorded(r) * (1.0 + 1e-9)
    rows = physical(r)
    assert r["final_mf"] == pytest.approx(tmm_merit(rows, wl, demands), rel=1e-9)


# Constant indices: three high-index design films, each seeded with n = 1.46,
# seen from water over a fixed film, and from oil through a fixed water film.
JOINT_WL = np.arange(420.0, 681.0, 20.0)


def konstant(name, n, code=None):
    return {"name": name, **({"code": code} if code else {}), "model": "Konstant", "params": {"n": n}}


def row(code, d=0.0, layer_type=None):
    return {"material_code": code, "thickness_nm": d, **({} if layer_type is None else {"layer_type": layer_type})}


WATER_OIL_LIBRARY = [konstant("D0", 2.35), konstant("D1", 2.35), konstant("D2", 2.35), konstant("L", 1.46),
                     konstant("water", 1.33, "W"), konstant("oil", 1.5, "O"), konstant("F", 1.6),
                     konstant("glass", 1.52, "G")]
WATER_OIL = {
    "e0": ({"name": "e0", "stack": [{"layers": [row("W", layer_type=0)]}, {"design": "core"},
                                    {"layers": [row("F", 23.922), row("G", layer_type=2)]}]},
           dict(ambient=1.33, below=[(1.6, 23.922)]), [("R", "s", 20.0, 0.01)]),
    "e1": ({"name": "e1", "stack": [{"layers": [row("O", layer_type=0), row("W", 49.005)]}, {"design": "core"},
                                    {"layers": [row("G", layer_type=2)]}]},
           dict(ambient=1.5, above=[(1.33, 49.005)]), [("T", "s", 20.0, 0.01)]),
}


def water_oil_run(order, lm=None, **settings):
    req = json.dumps({"library": WATER_OIL_LIBRARY, "structure": {"label": "", "layers": []},
                      "contrast": {"D0": "L", "D1": "L", "D2": "L"},
                      "design": {"core": {"layers": [row("D0", 20.314), row("D1", 73.493), row("D2", 168.466)]}},
                      "environments": [WATER_OIL[e][0] for e in order]})
    demand = {"wavelengths": JOINT_WL.tolist(), "values": [0.0] * JOINT_WL.size,
              "tolerances": [0.01] * JOINT_WL.size, "angle": 20.0, "polarization": "s", "kind": "e",
              "normalization_mode": "linear"}
    spec = m.compile_merit_spec(json.dumps({"environments": list(order), "spectral": [
        dict(demand, spectral=WATER_OIL[e][2][0][0], environment=e) for e in order]}))
    cfg = m.PipelineConfig(enable_cleanup=False, thin_layer_policy="clamp_up_final", max_macro_cycles=5,
                           needles_per_cycle=3, clamp_min_nm=10.0, **settings)
    return m.run_design_environments(req, JOINT_WL, np.array([20.0]), spec, pipeline_config=cfg, lm=lm)


def water_oil_tmm(rows):
    return sum(tmm_merit(rows, JOINT_WL, demands, **around) for _, around, demands in WATER_OIL.values())


@pytest.mark.parametrize("budget", [None, 432.1])
def test_a_joint_final_pass_puts_back_the_environments_with_the_design(budget):
    # Without a budget the last cycle keeps the best design and the final
    # pass ends above it. With one, the run goes back to a design met before
    # a refinement took a film away: every environment must follow that stack.
    settings = {} if budget is None else dict(max_total_thickness_nm=budget)
    r = water_oil_run(["e0", "e1"], lm=m.LmConfig(max_iterations=3), **settings)
    if budget is None:
        assert r["final_mf"] <= best_recorded(r) * (1.0 + 1e-9)
    assert r["final_mf"] == pytest.approx(water_oil_tmm(design_rows(r)), rel=1e-9)


@pytest.mark.parametrize("order", [["e0", "e1"], ["e1", "e0"]])
def test_a_joint_report_counts_the_designs_physical_films(order):
    # The joint run never merges: a seed refined to nothing leaves two films
    # of one material side by side, one physical film.
    r = water_oil_run(order, lm=m.LmConfig(max_iterations=3))
    rows = design_rows(r)
    assert r["final_layer_count"] == physical_count(rows)
    assert r["final_total_thickness_nm"] == pytest.approx(sum(f["thickness"] for f in rows), rel=1e-12)
    assert r["final_mf"] == pytest.approx(water_oil_tmm(rows), rel=1e-9)


# ---------------------------------------------------------------------------
# Fixed films: a 3000 nm SiO2-like film (above the 1000 nm ceiling) and a 1 nm
# Ta2O5-like adhesion film (under the 2 nm floor) under a two-film design.
FIXED_WL = np.linspace(450.0, 650.0, 11)
N_H, N_L = 2.1, 1.46
AR = [("R", "s", 0.0, 0.01)]


def within_floor_and_ceiling(rows):
    # The floor and the ceiling still bound every designed film.
    for f in rows:
        assert 2.0 - 1e-9 <= f["thickness"] <= 1000.0 + 1e-9, f


@pytest.mark.parametrize("policy", ["remove", "clamp_up_final"])
def test_fixed_films_keep_their_thickness(policy):
    def flat(name, n, d, **kw):
        return film(name, n, d, nk=np.full(FIXED_WL.size, n, np.complex128), **kw)

    pinned = dict(optimize=False, needle=False)
    # The design's bottom film is H: no designed film of a fixed film's index touches it.
    start = [flat("L", N_L, 90.0), flat("H", N_H, 20.0), flat("SiO2", N_L, 3000.0, **pinned),
             flat("Ta2O5", N_H, 1.0, **pinned)]
    seeds = [("L", "H", np.full(FIXED_WL.size, N_H, np.complex128)),
             ("H", "L", np.full(FIXED_WL.size, N_L, np.complex128))]
    r = m.run_design(np.ones(FIXED_WL.size, np.complex128), "air", np.full(FIXED_WL.size, 1.52, np.complex128),
                     "glass", start, {}, seeds, FIXED_WL, np.array([0.0]), merit_spec(FIXED_WL, AR),
                     m.PipelineConfig(thin_layer_policy=policy, max_macro_cycles=2))
    rows = physical(r)
    assert [(f["material"], f["thickness"]) for f in rows[-2:]] == [("SiO2", 3000.0), ("Ta2O5", 1.0)]
    within_floor_and_ceiling(rows[:-2])
    assert r["final_mf"] == pytest.approx(tmm_merit(rows, FIXED_WL, AR), rel=1e-9)


# Two environments, each with a 1500 nm film and a 1 nm adhesion film of its
# own: under the design ("coated") and over it ("capped").
ROWS_LIBRARY = [konstant("air", 1.0), konstant("H", N_H), konstant("L", N_L), konstant("silica", N_L, "S"),
                konstant("tantala", N_H, "T"), konstant("glass", 1.52, "G")]
AIR, GLASS = row("air", layer_type=0), row("G", layer_type=2)
WITH_ROWS = {
    "coated": ({"name": "coated", "stack": [{"layers": [AIR]}, {"design": "core"},
                                            {"layers": [row("S", 1500.0), row("T", 1.0), GLASS]}]},
               [("coated.fixed[2][0]", 1500.0), ("coated.fixed[2][1]", 1.0)],
               dict(below=[(N_L, 1500.0), (N_H, 1.0)])),
    "capped": ({"name": "capped", "stack": [{"layers": [AIR, row("S", 1500.0), row("T", 1.0)]}, {"design": "core"},
                                            {"layers": [GLASS]}]},
               [("capped.fixed[0][1]", 1500.0), ("capped.fixed[0][2]", 1.0)],
               dict(above=[(N_L, 1500.0), (N_H, 1.0)])),
}
JOINT = dict(enable_cleanup=False, thin_layer_policy="clamp_up_final", max_macro_cycles=2, needles_per_cycle=2)


def joint_request(envs, library, start):
    return json.dumps({"library": library, "structure": {"label": "", "layers": []},
                       "contrast": {"H": "L", "L": "H"}, "design": {"core": {"layers": start}},
                       "environments": envs})


def joint_spec(order, wl, demand):
    curve, pol, angle, tol = demand
    return m.compile_merit_spec(json.dumps({"environments": list(order), "spectral": [
        {"wavelengths": wl.tolist(), "values": [0.0] * wl.size, "tolerances": [tol] * wl.size, "angle": angle,
         "polarization": pol, "spectral": curve, "kind": "e", "normalization_mode": "linear", "environment": e}
        for e in order]}))


@pytest.mark.parametrize("order", [["coated", "capped"], ["capped", "coated"]])
def test_environment_rows_keep_their_thickness(order):
    # The design's top film (L) meets the capped rows' 1 nm film, its bottom
    # film (H) the coated rows' 1500 nm film: neither of the same index.
    req = joint_request([WITH_ROWS[e][0] for e in order], ROWS_LIBRARY, [row("L", 90.0), row("H", 20.0)])
    r = m.run_design_environments(req, FIXED_WL, np.array([0.0]), joint_spec(order, FIXED_WL, AR[0]),
                                  pipeline_config=m.PipelineConfig(**JOINT))
    # The returned stack is the design in environment 0's surroundings.
    assert [(f["material"], f["thickness"]) for f in r["stack"].films() if ".fixed[" in f["material"]] == \
        WITH_ROWS[order[0]][1]
    rows = design_rows(r)
    within_floor_and_ceiling(rows)
    assert r["final_mf"] == pytest.approx(
        sum(tmm_merit(rows, FIXED_WL, AR, **around) for _, _, around in WITH_ROWS.values()), rel=1e-9)


# ---------------------------------------------------------------------------
# Budgets: one design, bare in air and over a fixed 500 nm film.
BUDGET_ENVS = {
    "in air": ({"name": "in air", "stack": [{"layers": [AIR]}, {"design": "core"}, {"layers": [GLASS]}]}, {}),
    "coated": ({"name": "coated", "stack": [{"layers": [AIR]}, {"design": "core"},
                                            {"layers": [row("S", 500.0), GLASS]}]}, dict(below=[(N_L, 500.0)])),
}


def test_a_joint_thickness_budget_counts_the_design_in_every_order():
    # The design is about 140 nm once refined: well within 600 nm, though
    # with the 500 nm film it would not be.
    runs = []
    for order in (["in air", "coated"], ["coated", "in air"]):
        req = joint_request([BUDGET_ENVS[e][0] for e in order], ROWS_LIBRARY, [row("L", 90.0), row("H", 20.0)])
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a design within the budget comes back without a word
            r = m.run_design_environments(req, FIXED_WL, np.array([0.0]), joint_spec(order, FIXED_WL, AR[0]),
                                          pipeline_config=m.PipelineConfig(max_total_thickness_nm=600.0, **JOINT))
        assert r["termination"] == "MAX_ITERATIONS_REACHED" and len(r["phases"]) == JOINT["max_macro_cycles"]
        rows = design_rows(r)
        assert r["final_total_thickness_nm"] == pytest.approx(sum(f["thickness"] for f in rows), rel=1e-12)
        assert r["final_layer_count"] == physical_count(rows)
        assert r["final_mf"] == pytest.approx(
            sum(tmm_merit(rows, FIXED_WL, AR, **around) for _, around in BUDGET_ENVS.values()), rel=1e-9)
        runs.append(r)
    # The roster order changes nothing, the counts the cycles record included.
    assert_same_design(*runs, atol_nm=0.01)
    a, b = ([(p["layer_count"], p["total_thickness_nm"]) for p in r["phases"]] for r in runs)
    assert [n for n, _ in a] == [n for n, _ in b]
    np.testing.assert_allclose([t for _, t in a], [t for _, t in b], rtol=0, atol=0.01)
