"""A joint run over several environments decides as a run over one stack does:
an environment without demands adds nothing, so a twin of the design's only
environment leaves the run's design as it was; the order of the roster changes
nothing; and no seed stays that left the merit higher than before it. Designs
and merits are checked against the one-environment run and against tmm."""
import itertools
import json

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

# A dispersive high/low pair on glass (the guide's library).
LIBRARY = [{"name": "air", "model": "Konstant", "params": {"n": 1.0}},
           {"name": "titania", "code": "H", "model": "Cauchy", "params": {"A": 2.2, "B": 0.021, "C": 0.0004}},
           {"name": "silica", "code": "L", "model": "Sellmeier",
            "params": {"B1": 0.6961663, "C1": 0.0046791, "B2": 0.4079426, "C2": 0.0135121,
                       "B3": 0.8974794, "C3": 97.934}},
           {"name": "glass", "code": "sub", "model": "Konstant", "params": {"n": 1.52}},
           {"name": "cement", "code": "C", "model": "Konstant", "params": {"n": 1.56}},
           {"name": "lossy", "code": "X", "model": "Konstant", "params": {"n": 1.4, "k": 0.01}}]
START = [{"material_code": "H", "thickness_nm": 60.0}, {"material_code": "L", "thickness_nm": 95.0}]
JOINT = dict(enable_cleanup=False, thin_layer_policy="clamp_up_final")
# Little transmission at 510-570 nm (unpolarised), or little reflection at 450-650 nm.
PROBLEMS = {"T": (np.linspace(510.0, 570.0, 7), "T", 0.05, "u"),
            "R": (np.arange(450.0, 651.0, 10.0), "R", 0.01, "u")}


def fixed(code, thickness=0.0, layer_type=None):
    row = {"material_code": code, "thickness_nm": thickness}
    if layer_type is not None:
        row["layer_type"] = layer_type
    return row


def environment(name, above=(), below=(), ambient="air"):
    return {"name": name, "stack": [{"layers": [fixed(ambient, layer_type=0), *above]}, {"design": "core"},
                                    {"layers": [*below, fixed("sub", layer_type=2)]}]}


def request(envs, start=START):
    return json.dumps({"library": LIBRARY, "structure": {"label": "", "layers": []},
                       "contrast": {"H": "L", "L": "H"}, "design": {"core": {"layers": list(start)}},
                       "environments": list(envs)})


def spec(names, scored, problem, times=1):
    wl, curve, tol, pol = PROBLEMS[problem]
    demand = {"wavelengths": wl.tolist(), "values": [0.0] * wl.size, "tolerances": [tol] * wl.size, "angle": 0.0,
              "polarization": pol, "spectral": curve, "kind": "e"}
    return m.compile_merit_spec(json.dumps({"environments": list(names),
                                            "spectral": [dict(demand, environment=n) for n in scored] * times}))


def run(envs, scored, problem, times=1, start=START, lm=None, **cfg):
    names = [e["name"] for e in envs]
    config = m.PipelineConfig(**dict(JOINT, **cfg))
    return m.run_design_environments(request(envs, start), PROBLEMS[problem][0], np.array([0.0]),
                                     spec(names, scored, problem, times), pipeline_config=config, lm=lm)


def design_films(report):
    # The design's films (the returned stack holds environment 0's
    # surroundings too), with neighbours of one index joined: a run over one
    # stack merges them at its end, a joint run hands them back as they are.
    out = []
    for f in report["stack"].films():
        if ".fixed[" in f["material"]:
            continue
        n = complex(f["nk"][0])
        if out and out[-1][0] == n:
            out[-1][1] += f["thickness"]
        else:
            out.append([n, f["thickness"]])
    return out


def assert_same_design(a, b, merit_ratio=1.0, atol_nm=1e-6):
    fa, fb = design_films(a), design_films(b)
    assert [n for n, _ in fa] == [n for n, _ in fb]
    np.testing.assert_allclose([d for _, d in fa], [d for _, d in fb], rtol=0, atol=atol_nm)
    assert b["final_mf"] == pytest.approx(merit_ratio * a["final_mf"], rel=1e-6)


@pytest.mark.parametrize("problem, lm, cycles", [("T", None, 5), ("R", None, 5), ("R", m.LmConfig(jacobian="fd"), 3)])
def test_a_twin_without_demands_changes_nothing(problem, lm, cycles):
    # The twin's merit and needle values are all 0: the problem is the one
    # environment's, and so are the seeds, the face trials, the undone seeds
    # and the films the refinement takes away.
    one = run([environment("a")], ["a"], problem, lm=lm, max_macro_cycles=cycles)
    twin = [environment("a"), environment("b")]
    for scored in (["a"], ["b"]):
        assert_same_design(one, run(twin, scored, problem, lm=lm, max_macro_cycles=cycles))
    # Demands in both environments are the one environment's demands counted
    # twice, which a run over one stack takes as such.
    twice = run([environment("a")], ["a"], problem, times=2, lm=lm, max_macro_cycles=cycles)
    assert_same_design(twice, run(twin, ["a", "b"], problem, lm=lm, max_macro_cycles=cycles))
    if problem == "T":
        assert_same_design(one, twice, merit_ratio=2.0)


def tmm_merit(films, env_layers, ambient, problem):
    wl, curve, tol, _ = PROBLEMS[problem]
    total = 0.0
    for j, w in enumerate(wl):
        n = [ambient] + [complex(f["nk"][j]) for f in films] + [c for c, _ in env_layers] + [1.52]
        d = [np.inf] + [f["thickness"] for f in films] + [t for _, t in env_layers] + [np.inf]
        total += (tmm.unpolarized_RT(n, d, 0.0, w)[curve] / tol) ** 2
    return total


def test_the_roster_order_changes_nothing():
    # Cemented, the design's bottom face lies on a fixed 80 nm film; in air it
    # lies on the substrate, and a seed there pays in both: whichever
    # environment comes first, the seed goes in.
    envs = [environment("in-air"), environment("cemented", below=[fixed("C", 80.0)], ambient="sub")]
    runs = [run(order, ["in-air", "cemented"], "T", max_macro_cycles=1, needles_per_cycle=1)
            for order in (envs, envs[::-1])]
    for r in runs:
        step = r["phases"][0]["needle_results"][0]
        assert step["insertion"] is not None and step["merit_after"] < 0.5 * step["merit_before"]
    assert_same_design(*runs)
    films = [f for f in runs[0]["stack"].films() if ".fixed[" not in f["material"]]
    assert runs[0]["final_mf"] == pytest.approx(
        tmm_merit(films, [], 1.0, "T") + tmm_merit(films, [(1.56, 80.0)], 1.52, "T"), rel=1e-9)

    # Three environments with fixed films on either side, in all six orders.
    # Sums over three environments round differently in each order, and the
    # refinement stops within its tolerances of one flat minimum.
    three = [environment("bare"), environment("capped", above=[fixed("C", 40.0)]),
             environment("backed", below=[fixed("L", 30.0)])]
    first = None
    for order in itertools.permutations(three):
        r = run(order, ["bare", "capped", "backed"], "R", max_macro_cycles=2, needles_per_cycle=2)
        if first is None:
            first = r
        else:
            assert_same_design(first, r, atol_nm=0.1)


def test_no_seed_stays_that_raised_the_merit():
    # In air (scored), and behind 50 nm of cement under an absorbing ambient
    # (whose absorption the run drops, with its warning): a face seed whose
    # refinement ends above the merit it started from is tried and not kept.
    envs = [environment("air"), environment("lossy", above=[fixed("C", 50.0)], ambient="X")]
    with pytest.warns(UserWarning, match="absorbing"):
        r = run(envs, ["air"], "T", max_macro_cycles=3, needles_per_cycle=2)
    steps = [s for p in r["phases"] for s in p["needle_results"]]
    assert any(s["insertion"] for s in steps)
    for s in steps:
        if s["insertion"] is not None:
            assert s["merit_after"] <= s["merit_before"]
    films = [f for f in r["stack"].films() if ".fixed[" not in f["material"]]
    assert r["final_mf"] == pytest.approx(tmm_merit(films, [], 1.0, "T"), rel=1e-9)


def test_no_seed_goes_into_a_film_of_its_own_index():
    # The L film is pinned (optimize=False, needles allowed), so its own
    # thickness slope stays: a seed of L's index inside it would only thicken
    # it. The step seeds where the index changes instead.
    library = [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
               {"name": "L", "model": "Konstant", "params": {"n": 1.46}},
               {"name": "cement", "code": "C", "model": "Konstant", "params": {"n": 1.56}},
               {"name": "glass", "code": "G", "model": "Konstant", "params": {"n": 1.52}}]
    substrate = {"layers": [fixed("G", layer_type=2)]}
    envs = [{"name": "air", "stack": [{"design": "core"}, substrate]},
            {"name": "cemented", "stack": [{"layers": [fixed("C", layer_type=0)]}, {"design": "core"}, substrate]}]
    req = json.dumps({"library": library, "structure": {"label": "", "layers": []},
                      "contrast": {"L": "H", "H": "L"}, "per_film_flags": {"L": {"optimize": False}},
                      "design": {"core": {"layers": [fixed("H", 60.0), fixed("L", 50.0)]}}, "environments": envs})
    wl = np.arange(420.0, 681.0, 20.0)
    demand = {"wavelengths": wl.tolist(), "values": [0.3] * wl.size, "tolerances": [0.01] * wl.size, "angle": 0.0,
              "polarization": "s", "spectral": "R"}
    sp = m.compile_merit_spec(json.dumps({"environments": ["air", "cemented"],
                                          "spectral": [dict(demand, environment=e) for e in ("air", "cemented")]}))
    r = m.run_design_environments(req, wl, np.array([0.0]), sp,
                                  pipeline_config=m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=1, **JOINT))
    step = r["phases"][0]["needle_results"][0]
    # Both start films are still there (a seed inside a film makes 4 rows, one
    # on a face 3), so the host is the start's film at film_idx.
    assert step["layer_count"] in (3, 4) and step["merit_after"] < step["merit_before"]
    host_index = {"H": 2.35, "L": 1.46}[["H", "L"][step["insertion"]["film_idx"]]]
    seed_index = {"L_seed": 2.35, "H_seed": 1.46}[step["insertion"]["material"]]
    assert seed_index != host_index
