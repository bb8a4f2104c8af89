"""Runs that cannot do what was asked say so: targets wholly or partly outside
the simulated wavelengths, key angles that are not simulated, seeds that can never be
inserted and runs without seeds each give an engine warning, once per call,
and a sound run gives none of them."""
import json
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

WL = np.arange(420.0, 681.0, 20.0)
ONE_CYCLE = m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=1)
LIBRARY = [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
           {"name": "L", "model": "Konstant", "params": {"n": 1.46}}]


def film(name, n, d):
    return dict(name=name, nk=np.full(len(WL), n, np.complex128), d_nm=d, coherent=True, roughness=0.0,
                rough_type=0, inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True,
                needle=True)


def spec(angle=0.0, unit=1.0, wl=WL):
    sp = m.MeritSpec()
    sp.add_target(sp.add_key(angle, "Rs"), wl / unit, np.zeros(len(wl)), np.full(len(wl), 0.01), "e", "linear", 1.0)
    return sp


# Reaches 100 nm past the grid's end.
LONG = spec(wl=np.arange(420.0, 781.0, 20.0))


def run_design(sp=None, host="L", angles=np.array([0.0])):
    return m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "glass", [film("L", 1.46, 250.0)], {},
                        [(host, "H", [2.35] * len(WL))], WL, angles, spec() if sp is None else sp,
                        pipeline_config=ONE_CYCLE)


def run_environments(contrast, sp=None):
    request = {"library": LIBRARY, "structure": {"label": "", "layers": [{"material_code": "L", "thickness_nm": 250}]}}
    if contrast is not None:
        request["contrast"] = contrast
    return m.run_design_environments(json.dumps(request), WL, np.array([0.0]), spec() if sp is None else sp,
                                     pipeline_config=ONE_CYCLE)


def one_film_stack():
    air, glass, low = (m.LayerSpec(name, np.full(len(WL), n, complex), d)
                       for name, n, d in (("air", 1.0, 0.0), ("glass", 1.52, 0.0), ("L", 1.46, 250.0)))
    return m.DesignStack(air, glass, [low])


TARGETS_TEXT = ("1 of 1 target(s) have no point inside the simulated wavelengths 420 to 680 nm, so the merit does not "
                "score the design at any of their points: target 0 (Rs at 0 deg, 0.42 to 0.68 nm) (target "
                "wavelengths are in nm, as the grid's)")

def overhang_text(targets, lo=420, hi=680, of=1):
    return (f"{len(targets)} of {of} target(s) reach beyond the simulated wavelengths {lo} to {hi} nm, so each of "
            f"their points outside that range is scored at the grid's edge value (the design's response simulated "
            f"at {lo} nm for points below it, at {hi} nm for points above), not at its own wavelength: "
            f"{'; '.join(targets)} (widen the simulated wavelengths to cover the targets, or trim the targets to "
            "them)")


OVERHANG_TEXT = overhang_text(["target 0 (Rs at 0 deg, 420 to 780 nm, 5 of 19 points outside)"])
ANGLE_TEXT = ("1 key(s) ask for an angle of incidence that is not simulated, so each is scored at the nearest "
              "simulated angle: key 0 (Rs at 45 deg) is scored at 0 deg (add the angle to the simulated angles to "
              "score it there)")
HOST_TEXT = ("seed host(s) 'Si02' name no film of the start and no seed the run could insert, so their seeds are "
             "offered only while no film of the design has a contrast entry, and then on its outer faces alone (the "
             "start's films: L)")
NO_SEEDS_TEXT = "the run has no seeds (contrast is empty), so no needle is ever tried and no film is ever added"

UNMET = [
    # Micrometres on a nanometre grid: no point is scored, the merit reads 0.
    (lambda: run_design(spec(unit=1000.0)), "run_design", TARGETS_TEXT),
    # A 45-degree key on a run simulated at 0 degrees only is scored at 0 degrees.
    (lambda: run_design(spec(angle=45.0)), "run_design", ANGLE_TEXT),
    # A misspelt host: its seed goes on the outer faces at most.
    (lambda: run_design(host="Si02"), "run_design", HOST_TEXT),
    (lambda: run_environments(None), "run_design_environments", NO_SEEDS_TEXT),
    (lambda: m.SmatrixContext(spec(unit=1000.0), np.array([0.0]), WL), "SmatrixContext", TARGETS_TEXT),
    # Points past the grid's end are scored at the value simulated at its end.
    (lambda: run_design(LONG), "run_design", OVERHANG_TEXT),
    (lambda: run_environments({"L": "H"}, LONG), "run_design_environments", OVERHANG_TEXT),
    (lambda: m.SmatrixContext(LONG, np.array([0.0]), WL), "SmatrixContext", OVERHANG_TEXT),
    (lambda: m.NeedlePipeline(one_film_stack(), LONG, np.array([0.0]), WL,
                              {"L": m.LayerSpec("H", np.full(len(WL), 2.35, complex), 0.0)}),
     "NeedlePipeline", OVERHANG_TEXT),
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
    assert [str(w.message) for w in seen] == [f"run_design: warning: {HOST_TEXT}"]


@pytest.mark.parametrize("call", [
    run_design,
    lambda: run_design(spec(angle=45.0 + 1e-13), angles=np.array([45.0])),  # the same angle, up to rounding
    lambda: run_environments({"L": "H"}),
    # Asking for no needle is not a run that fails to try one.
    lambda: m.run_design_environments(json.dumps({"library": LIBRARY, "structure": {"label": "", "layers": [
        {"material_code": "L", "thickness_nm": 250}]}}), WL, np.array([0.0]), spec(),
        pipeline_config=m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=0)),
    lambda: m.SmatrixContext(spec(), np.array([0.0]), WL),
    # A target that ends on the grid's end up to rounding is inside it.
    lambda: m.SmatrixContext(spec(wl=np.array([420.0, 550.0, 680.0 * (1 + 1e-13)])), np.array([0.0]), WL),
])
def test_sound_runs_warn_nothing(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()


def test_each_target_is_classed_by_where_its_points_fall():
    sp = m.MeritSpec()
    for curve, wl in [("Rs", WL), ("Ts", np.array([380.0, 400.0, 500.0, 700.0])), ("Rp", np.array([700.0, 800.0])),
                      ("Tp", np.array([400.0, 500.0]))]:
        sp.add_target(sp.add_key(30.0, curve), wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    with pytest.warns(UserWarning) as seen:
        m.SmatrixContext(sp, np.array([30.0]), WL)
    assert [str(w.message) for w in seen] == [
        "SmatrixContext: warning: 1 of 4 target(s) have no point inside the simulated wavelengths 420 to 680 nm, so "
        "the merit does not score the design at any of their points: target 2 (Rp at 30 deg, 700 to 800 nm) "
        "(target wavelengths are in nm, as the grid's)",
        "SmatrixContext: warning: " + overhang_text(["target 1 (Ts at 30 deg, 380 to 700 nm, 3 of 4 points outside)",
                                                     "target 3 (Tp at 30 deg, 400 to 500 nm, 1 of 2 points outside)"],
                                                    of=4)]


def test_points_beyond_the_grid_score_its_edge_value():
    # One film on glass, simulated at 420-550 nm and asked for R = 0 at 420-680 nm:
    # the merit is tmm's at each target point with its wavelength held in the grid.
    grid = np.arange(420.0, 551.0, 10.0)
    wl = np.arange(420.0, 681.0, 10.0)
    sp = m.MeritSpec()
    sp.add_target(sp.add_key(0.0, "Rs"), wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    air, glass, high = (m.LayerSpec(name, np.full(grid.size, n, complex), d)
                        for name, n, d in (("air", 1.0, 0.0), ("glass", 1.52, 0.0), ("H", 2.35, 95.0)))
    with pytest.warns(UserWarning, match="13 of 27 points outside"):
        ctx = m.SmatrixContext(sp, np.array([0.0]), grid)
    merit = ctx.evaluate_merit(m.DesignStack(air, glass, [high]))

    def tmm_merit(lams):
        R = [tmm.coh_tmm("s", [1.0, 2.35, 1.52], [np.inf, 95.0, np.inf], 0.0, lam)["R"] for lam in lams]
        return float(np.sum((np.array(R) / 0.01) ** 2))

    assert merit == pytest.approx(tmm_merit(np.minimum(wl, grid[-1])), rel=1e-9)
    assert abs(merit - tmm_merit(wl)) > 0.1 * merit  # not the design's merit over the targets


EDGE_GRID = np.arange(450.0, 651.0, 25.0)
NOT_SCORED = ("1 of 1 target(s) have no point inside the simulated wavelengths 450 to 650 nm, so the merit does not "
              "score the design at any of their points: target 0 (Rs at 0 deg, {} to {} nm) (target wavelengths "
              "are in nm, as the grid's)")


@pytest.mark.parametrize("targets, words", [
    # Points below and above the grid, none inside: both are scored, at the grid's edge values.
    ([440.0, 660.0], overhang_text(["target 0 (Rs at 0 deg, 440 to 660 nm, 2 of 2 points outside)"], 450, 650)),
    # Ends beyond the grid's ends by rounding only: scored at what is their own wavelength.
    ([450.0 * (1 - 1e-12), 650.0 * (1 + 1e-12)], None),
    # Wholly below or wholly above the grid: the merit skips the target.
    ([300.0, 400.0], NOT_SCORED.format(300, 400)),
    ([700.0, 800.0], NOT_SCORED.format(700, 800)),
])
def test_the_coverage_words_say_what_the_merit_scores(targets, words):
    # One refined film of H on glass, asked for R = 0 at the target points: the
    # run's merit is tmm's with each point's wavelength held in the grid, or 0
    # when the target is not scored at all.
    wl = np.array(targets)
    sp = m.MeritSpec()
    sp.add_target(sp.add_key(0.0, "Rs"), wl, np.zeros(wl.size), np.full(wl.size, 0.01), "e", "linear", 1.0)
    high = dict(film("H", 2.35, 120.0), nk=np.full(EDGE_GRID.size, 2.35, np.complex128))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = m.run_design([1.0] * EDGE_GRID.size, "air", [1.52] * EDGE_GRID.size, "glass", [high], {},
                           [("H", "L", [1.46] * EDGE_GRID.size)], EDGE_GRID, np.array([0.0]), sp,
                           pipeline_config=m.PipelineConfig(max_macro_cycles=0))
    assert [str(w.message) for w in seen] == ([] if words is None else [f"run_design: warning: {words}"])

    (row,) = out["stack"].films()
    assert row["material"] == "H"

    def tmm_merit(lams):
        R = [tmm.coh_tmm("s", [1.0, 2.35, 1.52], [np.inf, row["thickness"], np.inf], 0.0, lam)["R"] for lam in lams]
        return float(np.sum((np.array(R) / 0.01) ** 2))

    if words is not None and "does not score" in words:
        assert out["final_mf"] == 0.0
    else:
        held = np.clip(wl, EDGE_GRID[0], EDGE_GRID[-1])
        assert out["final_mf"] == pytest.approx(tmm_merit(held), rel=1e-9)
        assert out["final_mf"] > 1.0  # a single film of H on glass cannot null R
    if words is not None and "reach beyond" in words:
        assert abs(out["final_mf"] - tmm_merit(wl)) > 0.01 * out["final_mf"]  # not the merit at 440 and 660 nm
