"""What a design run hands back: the best design it met (within the budgets
first), physical films only (same-material neighbours merged), and starts that
use one material in several films; each returned design solved again by tmm."""
import functools
import operator
import os
import sys
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
from test_run_design import SEEDS, WL, film, reflectance  # noqa: E402  the design problem of run_design's tests

N_MGF2, N_HIGH, N_LOW, N_GLASS = 1.38, 2.35, 1.46, 1.52


def r_spec(wl, curve="Ru", value=0.0):
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, curve), wl, np.full(len(wl), value), np.full(len(wl), 0.01), "e", "linear",
                    1.0)
    return spec


def flat(n, wl=WL):
    return [n] * len(wl)


def tmm_merit(rows, wl, value=0.0):
    return float(np.sum(((reflectance(rows, wl) - value) / 0.01) ** 2))


def row_sum(rows):
    """The films' summed thickness as the run sums it, film after film in
    double precision (Python's sum() compensates its rounding from 3.12 on)."""
    return functools.reduce(operator.add, (f["thickness"] for f in rows), -0.0)


def met_merits(report):
    """The merits of every design the run's records show it met: each needle
    step's refined start and its states after each seed, and each cycle's
    states after its steps."""
    out = []
    for p in report["phases"]:
        out += [s[k] for s in p["needle_results"] for k in ("merit_before", "merit_after")]
        out += [p[k] for k in ("mf_after_needle", "mf_after_cleanup", "mf_after_inflate", "mf_end") if p[k] is not None]
    return out


def physical(report):
    """The returned films are physical ones and the report counts them so."""
    rows = report["stack"].films()
    names = [f["material"] for f in rows]
    assert all(a != b for a, b in zip(names, names[1:])), names
    assert report["final_layer_count"] == len(rows)
    assert report["final_total_thickness_nm"] == pytest.approx(sum(f["thickness"] for f in rows), rel=1e-12)
    return rows


MGF2_SEEDS = [("MgF2", "H", flat(N_HIGH)), ("H", "MgF2", flat(N_MGF2))]
MGF2_START = [film("MgF2", N_MGF2, 550.0 / 4 / N_MGF2)]


def mgf2_run_design(cfg):
    return m.run_design(flat(1.0), "air", flat(N_GLASS), "glass", MGF2_START, {}, MGF2_SEEDS, WL, np.array([0.0]),
                        r_spec(WL), cfg)


def mgf2_pipeline(cfg):
    stack, contrast = m.assemble_design(flat(1.0), "air", flat(N_GLASS), "glass", MGF2_START, {}, MGF2_SEEDS, WL)
    p = m.NeedlePipeline(stack, r_spec(WL), np.array([0.0]), WL, contrast, cfg)
    report = p.run()
    # The pipeline keeps what it handed back.
    assert repr(p) == f"NeedlePipeline(DesignStack(films={len(report['stack'].films())}, " \
                      f"total={report['final_total_thickness_nm']:.2f}nm))"
    return report


@pytest.mark.parametrize("run", [mgf2_run_design, mgf2_pipeline])
def test_an_inflate_run_returns_the_best_design_it_met(run):
    # Every inflate of this run, refined, lands in a worse design than the
    # one the clean-up of cycle 2 left (on every instruction set tried, the
    # run ends some 40000 times above it, on a thick stack reflecting tens of
    # percent). Whichever design was best, the run hands it back.
    r = run(m.PipelineConfig(enable_inflate=True, max_macro_cycles=3))
    assert r["final_mf"] <= min(met_merits(r)) * (1.0 + 1e-9)
    rows = physical(r)
    assert r["final_mf"] == pytest.approx(tmm_merit(rows, WL), rel=1e-9)
    # The best designs reflect some tenths of a percent (0.4 % at most on
    # every instruction set tried), between the design wavelengths too.
    assert reflectance(rows, np.arange(420.0, 681.0, 1.0)).max() < 0.01



@pytest.mark.parametrize("start_nm, settings", [
    # Three needles a cycle jump from 1 to 7 films, passing 3 and 5.
    (500.0, dict(max_film_layers=5)),
    # Without clean-up: 7, 11, then 15 or 17 films (as the instruction set
    # steers it); the budget of 12 keeps the best design of at most 12 films.
    (1000.0, dict(max_film_layers=12, enable_cleanup=False)),
    # A budget stop after a needle step, without clean-up, where refinements
    # removed the films between same-material rows.
    (200.0, dict(max_film_layers=8, enable_cleanup=False, needles_per_cycle=2)),
])
def test_budgets_count_and_return_physical_films(start_nm, settings):
    start = [film("L", N_LOW, start_nm)] if start_nm != 200.0 else [film("H", N_HIGH, start_nm)]
    r = m.run_design(flat(1.0), "air", flat(N_GLASS), "glass", start, {}, SEEDS, WL, np.array([0.0]), r_spec(WL, "Rs"),
                     m.PipelineConfig(**settings))
    assert r["termination"] == "LAYER_BUDGET_REACHED"
    rows = physical(r)
    budget = settings["max_film_layers"]
    assert len(rows) <= budget
    # No design within the budget that the run recorded was better.
    within = [p["mf_end"] for p in r["phases"] if p["layer_count"] <= budget]
    assert all(r["final_mf"] <= mf for mf in within)
    assert r["final_mf"] == pytest.approx(tmm_merit(rows, WL), rel=1e-9)


def test_a_run_without_clean_up_returns_merged_films():
    # Cycle 2 refines one H film to nothing (on every instruction set tried);
    # the clamp pass removes it and its L neighbours are counted, and
    # returned, as one film. Whatever the run removes, no two neighbours of
    # one material come back.
    r = m.run_design(flat(1.0), "air", flat(N_GLASS), "glass", [film("H", N_HIGH, 200.0)], {}, SEEDS, WL,
                     np.array([0.0]), r_spec(WL, "Rs"),
                     m.PipelineConfig(enable_cleanup=False, needles_per_cycle=2, max_macro_cycles=2))
    rows = physical(r)
    assert r["final_mf"] == pytest.approx(tmm_merit(rows, WL), rel=1e-9)


def quarter_wave_mirror(n_films, wl):
    return [film("H", N_HIGH, 550.0 / 4 / N_HIGH, nk=np.full(len(wl), N_HIGH, np.complex128)) if i % 2 == 0 else
            film("L", N_LOW, 550.0 / 4 / N_LOW, nk=np.full(len(wl), N_LOW, np.complex128)) for i in range(n_films)]


@pytest.mark.parametrize("n_films, one_minus_r", [(5, 0.151), (9, 0.0241), (15, 0.00140)])
def test_quarter_wave_mirrors_of_one_name_per_material(n_films, one_minus_r):
    # The closed form: 1 - R = 4Y / (1 + Y)^2 with Y = (nH / nL)^(N - 1) nH^2 / ns.
    y = (N_HIGH / N_LOW) ** (n_films - 1) * N_HIGH ** 2 / N_GLASS
    assert f"{4 * y / (1 + y) ** 2:.3g}" == f"{one_minus_r:.3g}"
    wl = np.array([550.0])
    r = m.run_design([1.0], "air", [N_GLASS], "glass", quarter_wave_mirror(n_films, wl), {}, [], wl,
                     np.array([0.0]), r_spec(wl, "Rs", 1.0), m.PipelineConfig(needles_per_cycle=0, max_macro_cycles=1))
    rows = physical(r)
    assert len(rows) == n_films
    assert 1.0 - reflectance(rows, wl)[0] == pytest.approx(4 * y / (1 + y) ** 2, rel=1e-6)


def test_v_coat_reaches_zero_at_its_wavelength():
    # Two films, MgF2 over 2.35 on glass 1.52: R = 0 at 550 nm (129.3 / 11.7 nm).
    wl = np.array([550.0])
    start = [film("MgF2", N_MGF2, 120.0, nk=np.full(1, N_MGF2, np.complex128)),
             film("H", N_HIGH, 15.0, nk=np.full(1, N_HIGH, np.complex128))]
    r = m.run_design([1.0], "air", [N_GLASS], "glass", start, {}, [], wl, np.array([0.0]), r_spec(wl, "Rs"),
                     m.PipelineConfig(needles_per_cycle=0, max_macro_cycles=1))
    rows = physical(r)
    assert len(rows) == 2 and reflectance(rows, wl)[0] < 1e-4
    assert [f["thickness"] for f in rows] == pytest.approx([129.3, 11.7], abs=2.0)


def test_one_name_is_one_spectrum():
    # Neighbours of one material given as two films are one physical film.
    r = m.run_design(flat(1.0), "air", flat(N_GLASS), "glass",
                     [film("L", N_LOW, 100.0, optimize=False), film("L", N_LOW, 150.0, optimize=False)], {}, SEEDS,
                     WL, np.array([0.0]), r_spec(WL, "Rs"), m.PipelineConfig(max_macro_cycles=0))
    assert [(f["material"], f["thickness"]) for f in physical(r)] == [("L", 250.0)]
    # A name given two spectra is refused, naming both films.
    with pytest.raises(ValueError) as e:
        m.assemble_design(flat(1.0), "air", flat(N_GLASS), "glass",
                          [film("L", N_LOW, 100.0), film("H", N_HIGH, 50.0), film("L", 1.45, 100.0)], {}, SEEDS, WL)
    assert str(e.value) == 'film name "L" is given two different nk arrays (films 0 and 2; film names key the nk table)'


def test_a_joint_run_returns_the_best_shared_design_it_met():
    # Two environments share the design: the run hands back no design worse
    # than one it recorded, finished; scored again by tmm in both environments.
    # (Whether the last cycle ends above an earlier one, and how many cycles
    # run, depends on the last bits of the SIMD kernels the machine runs.)
    import test_run_design_environments as envs

    cfg = m.PipelineConfig(enable_cleanup=False, thin_layer_policy="clamp_up_final", max_macro_cycles=10,
                           needles_per_cycle=2)
    r = envs.run(pipeline_config=cfg)
    assert r["final_mf"] <= min(met_merits(r)) * (1 + 1e-12)
    films = r["stack"].films()
    # Handed back unmerged, counted as physical films.
    names = [f["material"] for f in films]
    assert r["final_layer_count"] == 1 + sum(a != b for a, b in zip(names, names[1:]))
    assert r["final_mf"] == pytest.approx(envs.tmm_merit(films, "normal") + envs.tmm_merit(films, "oblique"),
                                          rel=1e-9)


# Anti-reflection designs with dispersive materials: Schott's Sellmeier terms
# for the glasses, Malitson's for fused silica, Dodge's for MgF2 (ordinary
# ray), and a Cauchy Ta2O5; wavelengths in micrometres inside the formulas.
WL5 = np.arange(420.0, 681.0, 5.0)


def sellmeier(b, c, wl=WL5):
    l2 = (wl / 1000.0) ** 2
    return np.sqrt(1.0 + sum(bi * l2 / (l2 - ci) for bi, ci in zip(b, c))).astype(np.complex128)


N_BK7 = sellmeier((1.03961212, 0.231792344, 1.01046945), (0.00600069867, 0.0200179144, 103.560653))
N_SF11 = sellmeier((1.73759695, 0.313747346, 1.89878101), (0.013188707, 0.0623068142, 155.23629))
N_SIO2 = sellmeier((0.6961663, 0.4079426, 0.8974794), (0.0684043 ** 2, 0.1162414 ** 2, 9.896161 ** 2))
N_MGF2_D = sellmeier((0.48755108, 0.39875031, 2.3120353), (0.04338408 ** 2, 0.09461442 ** 2, 23.793604 ** 2))
N_TA2O5 = (2.06 + 0.025 / (WL5 / 1000.0) ** 2 + 0.001 / (WL5 / 1000.0) ** 4).astype(np.complex128)


def ru_run(start, substrate, seeds, tolerance, cfg):
    return m.run_design(np.ones(WL5.size, np.complex128), "air", substrate, "glass",
                        [film(name, 0.0, d, nk=nk) for name, nk, d in start], {}, seeds, WL5, np.array([0.0]),
                        ru_spec(tolerance), cfg)


def ru_spec(tolerance):
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), WL5, np.zeros(WL5.size), np.full(WL5.size, tolerance), "e", "linear",
                    1.0)
    return spec


def tmm_ru_merit(rows, substrate, tolerance):
    # At normal incidence Ru is Rs.
    r = [tmm.coh_tmm("s", [1.0] + [complex(f["nk"][j]) for f in rows] + [complex(substrate[j])],
                     [np.inf] + [f["thickness"] for f in rows] + [np.inf], 0.0, w)["R"] for j, w in enumerate(WL5)]
    return float(np.sum((np.array(r) / tolerance) ** 2))


@pytest.mark.parametrize("budget, termination, within_shown", [
    # Cycle 2's needle step goes 7 -> 9 -> 11 -> 13 films (on every
    # instruction set tried): its 9-film state is within the budget and
    # better than where cycle 1 ended. Every state of at most 9 film rows is
    # within: a needle record's film rows never undercount films.
    (dict(max_film_layers=9), "LAYER_BUDGET_REACHED",
     lambda phases: [s[k] for p in phases for s in p["needle_results"] if s["layer_count"] <= 9
                     for k in ("merit_before", "merit_after")]),
    # The same needle step passes 9 and 11 films under 650 nm on its way to 13
    # films at 657 nm. The records give no needle state's thickness, so only
    # the cycles they show within the budget bound what the run hands back.
    (dict(max_total_thickness_nm=650.0), "THICKNESS_BUDGET_REACHED",
     lambda phases: [p["mf_end"] for p in phases if p["total_thickness_nm"] <= 650.0]),
], ids=["layers", "thickness"])
def test_a_budget_keeps_the_best_design_a_needle_step_passed(budget, termination, within_shown):
    r = ru_run([("SiO2", N_SIO2, 500.0)], N_BK7, [("SiO2", "Ta2O5", N_TA2O5), ("Ta2O5", "SiO2", N_SIO2)], 0.001,
               m.PipelineConfig(**budget))
    assert r["termination"] == termination
    # A budget ends a run only at or beyond it, and the cycle that reached it is recorded as it ended.
    last = r["phases"][-1]
    assert last["layer_count"] >= budget.get("max_film_layers", np.inf) or \
        last["total_thickness_nm"] >= budget.get("max_total_thickness_nm", np.inf)
    rows = physical(r)
    assert len(rows) <= budget.get("max_film_layers", len(rows))
    assert row_sum(rows) <= budget.get("max_total_thickness_nm", np.inf)
    assert r["final_mf"] <= min(within_shown(r["phases"])) * (1.0 + 1e-9)
    assert r["final_mf"] == pytest.approx(tmm_ru_merit(rows, N_BK7, 0.001), rel=1e-9)


SF11_START = [("MgF2", N_MGF2_D, 99.6), ("Ta2O5", N_TA2O5, 64.8)] * 2
SF11_SEEDS = [("MgF2", "Ta2O5", N_TA2O5), ("Ta2O5", "MgF2", N_MGF2_D)]


def test_no_returned_film_is_above_the_ceiling():
    # Cycle 1's refinement takes the MgF2 film between the last two Ta2O5
    # films to nothing; the Ta2O5 films it joins would make one of 1371 nm.
    r = ru_run(SF11_START, N_SF11, SF11_SEEDS, 0.002, m.PipelineConfig(max_macro_cycles=1, enable_cleanup=False))
    rows = physical(r)
    assert max(f["thickness"] for f in rows) <= 1000.0
    assert r["final_mf"] == pytest.approx(tmm_ru_merit(rows, N_SF11, 0.002), rel=1e-9)


@pytest.mark.parametrize("budget, cycles", [
    # Cycle 4's needle step passes 15 films of 636 nm on its way to 727 nm;
    # refined once more, that design would come out 661 nm thick. (So on the
    # widest instruction set; others take other films there.)
    (650.0, 50),
    # Four cycles end near 717 nm, where the final refinement can take a
    # design beyond the budget. Which of the budget and the cycle limit ends
    # the run depends on the last bits of the SIMD kernels the machine runs.
    (717.0, 4),
])
def test_a_thickness_budget_holds_through_the_final_pass(budget, cycles):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a design within the budget comes back without a word
        r = ru_run(SF11_START, N_SF11, SF11_SEEDS, 0.002,
                   m.PipelineConfig(max_total_thickness_nm=budget, clamp_max_nm=200.0, max_macro_cycles=cycles))
    assert r["termination"] in ("THICKNESS_BUDGET_REACHED", "MAX_ITERATIONS_REACHED")
    rows = physical(r)
    assert row_sum(rows) <= budget
    # No design within the budget that the run recorded was better.
    within = [p["mf_end"] for p in r["phases"] if p["total_thickness_nm"] <= budget]
    assert r["final_mf"] <= min(within) * (1.0 + 1e-12)
    assert r["final_mf"] == pytest.approx(tmm_ru_merit(rows, N_SF11, 0.002), rel=1e-9)


EDGE_WL = np.arange(400.0, 701.0, 10.0)


def edge_spec():
    # Block 400-470 nm, pass 540-700 nm, at normal incidence.
    spec = m.MeritSpec()
    key = spec.add_key(0.0, "Ts")
    for band, value in ((EDGE_WL <= 470.0, 0.0), (EDGE_WL >= 540.0, 1.0)):
        spec.add_target(key, EDGE_WL[band], np.full(band.sum(), value), np.full(band.sum(), 0.01), "e", "linear",
                        1.0)
    return spec


def tmm_edge_merit(rows):
    n = [1.0] + [complex(f["nk"][0]) for f in rows] + [N_GLASS]
    d = [np.inf] + [f["thickness"] for f in rows] + [np.inf]
    t = np.array([tmm.coh_tmm("s", n, d, 0.0, w)["T"] for w in EDGE_WL])
    goal = np.where(EDGE_WL <= 470.0, 0.0, 1.0)
    band = (EDGE_WL <= 470.0) | (EDGE_WL >= 540.0)
    return float(np.sum(((t - goal)[band] / 0.01) ** 2))


def sf11_run(cfg):
    return ru_run(SF11_START, N_SF11, SF11_SEEDS, 0.002, cfg), lambda rows: tmm_ru_merit(rows, N_SF11, 0.002)


def edge_run(cfg):
    nk = {name: np.full(EDGE_WL.size, n, np.complex128) for name, n in (("L", N_LOW), ("H", N_HIGH))}
    r = m.run_design(flat(1.0, EDGE_WL), "air", flat(N_GLASS, EDGE_WL), "glass", [film("L", N_LOW, 100.0, nk=nk["L"])],
                     {}, [("L", "H", nk["H"]), ("H", "L", nk["L"])], EDGE_WL, np.array([0.0]), edge_spec(), cfg)
    return r, tmm_edge_merit


def said(run, cfg):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r, merit = run(cfg)
    return r, merit, [str(w.message) for w in caught]


NONE_WITHIN = "the run met no design within the budgets"


@pytest.mark.parametrize("run, budget, termination, over", [
    # The start is 328.8 nm thick and its refinement 499.6 nm: no cycle runs.
    (sf11_run, dict(max_total_thickness_nm=300.0), "THICKNESS_BUDGET_REACHED",
     "is {thickness:.2f} nm thick, above max_total_thickness_nm = 300 nm"),
    # The start is within the budget; the final pass refines it as ever (it
    # is not a design the run made) and comes out beyond it.
    (sf11_run, dict(max_total_thickness_nm=400.0, max_macro_cycles=0), "MAX_ITERATIONS_REACHED",
     "is {thickness:.2f} nm thick, above max_total_thickness_nm = 400 nm"),
    (sf11_run, dict(max_film_layers=3), "LAYER_BUDGET_REACHED", "has {films} films, above max_film_layers = 3"),
    # A 100 nm start within the budget, but its refinement and every design of
    # the first needle step are beyond it.
    (edge_run, dict(max_total_thickness_nm=300.0), "THICKNESS_BUDGET_REACHED",
     "is {thickness:.2f} nm thick, above max_total_thickness_nm = 300 nm"),
], ids=["thickness", "no-cycle", "layers", "edge-filter"])
def test_a_run_that_met_no_design_within_its_budget_says_so(run, budget, termination, over):
    r, merit, warned = said(run, m.PipelineConfig(**budget))
    assert r["termination"] == termination
    rows = physical(r)
    returned = over.format(thickness=sum(f["thickness"] for f in rows), films=len(rows))
    assert warned == [f"run_design: warning: the design returned {returned}: {NONE_WITHIN}"]
    # Over the budget, the run still hands back the best design it met.
    assert all(r["final_mf"] <= p["mf_end"] for p in r["phases"])
    assert r["final_mf"] == pytest.approx(merit(rows), rel=1e-9)


def test_every_door_says_when_a_budget_was_not_held():
    import test_run_design_environments as envs

    # Two environments share a 250 nm film, a thickness budget of 100 nm.
    cfg = m.PipelineConfig(enable_cleanup=False, thin_layer_policy="clamp_up_final", max_total_thickness_nm=100.0)
    r, _, warned = said(lambda c: (envs.run(pipeline_config=c), None), cfg)
    films = r["stack"].films()
    assert warned == [f"run_design_environments: warning: the design returned is "
                      f"{sum(f['thickness'] for f in films):.2f} nm thick, above max_total_thickness_nm = 100 nm: "
                      f"{NONE_WITHIN}"]
    assert r["final_mf"] == pytest.approx(envs.tmm_merit(films, "normal") + envs.tmm_merit(films, "oblique"),
                                          rel=1e-9)

    # A pipeline says it at every run: a 99.6 nm MgF2 start, a budget of 50 nm.
    stack, contrast = m.assemble_design(flat(1.0), "air", flat(N_GLASS), "glass", MGF2_START, {}, MGF2_SEEDS, WL)
    p = m.NeedlePipeline(stack, r_spec(WL), np.array([0.0]), WL, contrast,
                         m.PipelineConfig(max_total_thickness_nm=50.0))
    for _ in range(2):
        r, _, warned = said(lambda c: (p.run(), None), None)
        rows = physical(r)
        assert warned == [f"NeedlePipeline.run: warning: the design returned is "
                          f"{sum(f['thickness'] for f in rows):.2f} nm thick, above max_total_thickness_nm = 50 nm: "
                          f"{NONE_WITHIN}"]
        assert r["final_mf"] == pytest.approx(tmm_merit(rows, WL), rel=1e-9)
