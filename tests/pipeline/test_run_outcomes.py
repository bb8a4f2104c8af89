"""How design runs end: every termination with its phases, callback calls and
stagnation detail, and designs that do not depend on the number of threads."""
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
from test_run_design import SEEDS, WL, ar_spec, film, run  # noqa: E402  the design problem of run_design's tests

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import CHILD_SIMD  # noqa: E402  a child computes on the test process's instruction set


@pytest.mark.parametrize("settings, films, termination, phases, stagnated", [
    (dict(max_film_layers=1), None, "LAYER_BUDGET_REACHED", 0, False),
    # One seed splits the film in three: the budget fires after the needle step.
    (dict(max_film_layers=2), None, "LAYER_BUDGET_REACHED", 1, False),
    (dict(max_total_thickness_nm=0.0), None, "THICKNESS_BUDGET_REACHED", 0, False),
    (dict(merit_target=1e12), None, "MERIT_TARGET_REACHED", 0, False),
    (dict(stagnation_window=2, stagnation_gradient_tol=1e9), None, "STAGNATION_PLATEAU", 2, True),
    (dict(stagnation_window=2, stagnation_oscillation_ratio=0.0), None, "STAGNATION_OSCILLATION", 2, True),
    # A pinned film without needles keeps the merit exactly constant: no step improves.
    (dict(needles_per_cycle=0), [film("L", 1.46, 250.0, optimize=False)], "STAGNATION_DIVERGENCE", 5, True),
    (dict(max_macro_cycles=2), None, "MAX_ITERATIONS_REACHED", 2, False),
    (dict(max_macro_cycles=0), None, "MAX_ITERATIONS_REACHED", 0, False),
])
def test_terminations(settings, films, termination, phases, stagnated):
    calls = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = run(films=films, pipeline_config=m.PipelineConfig(**settings), callback=lambda k, p: calls.append(k))
    assert r["termination"] == termination
    # Only the run whose start is beyond its budget hands back a design beyond it, and says so.
    said = [str(w.message) for w in caught]
    if settings.get("max_total_thickness_nm") == 0.0:
        assert said == [f"run_design: warning: the design returned is {r['final_total_thickness_nm']:.2f} nm thick, "
                        "above max_total_thickness_nm = 0 nm: the run met no design within the budgets"]
    else:
        assert said == []
    assert len(r["phases"]) == phases and calls == list(range(1, phases + 1))
    assert (r["stagnation_detail"] is not None) == stagnated
    if stagnated:
        assert r["stagnation_detail"].startswith(f"StagnationDetector(samples={phases}, ")
    if termination == "LAYER_BUDGET_REACHED" and phases:
        # The cut-short cycle ends on its needle merit, without clean-up.
        last = r["phases"][-1]
        assert last["cleanup"] is None and last["mf_end"] == last["mf_after_needle"]


def test_user_abort_in_a_cycle_that_also_reached_a_budget(monkeypatch):
    monkeypatch.setattr("sys.unraisablehook", lambda u: None)

    def abort(k, phase):
        raise RuntimeError("stop")

    r = run(pipeline_config=m.PipelineConfig(max_film_layers=2), callback=abort)
    assert r["termination"] == "USER_ABORT" and len(r["phases"]) == 1


DESIGN = """
import sys
import numpy as np
sys.path.insert(0, {here!r})
from test_run_design import film, ar_spec, SEEDS, WL
from corlith._corlith import _smatrix as m
wl = np.arange(420.0, 681.0, 1.0)
spec = m.MeritSpec()
k = spec.add_key(0.0, "Rs")
spec.add_target(k, wl, np.zeros(len(wl)), np.full(len(wl), 0.01), "e", "linear", 1.0)
seeds = [("L", "H", [2.35] * len(wl)), ("H", "L", [1.46] * len(wl))]
f = film("L", 1.46, 250.0, nk=np.full(len(wl), 1.46 + 0j))
r = m.run_design([1.0] * len(wl), "air", [1.52] * len(wl), "glass", [f], {{}}, seeds, wl, np.array([0.0]), spec)
values = [r["final_mf"]] + [x["thickness"] for x in r["stack"].films()]
values += [p["mf_end"] for p in r["phases"]]
np.save({out!r}, np.array(values))
"""


def test_designs_do_not_depend_on_the_thread_count(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    many, one = tmp_path / "many.npy", tmp_path / "one.npy"
    subprocess.run([sys.executable, "-c", CHILD_SIMD + DESIGN.format(here=here, out=str(many))], check=True)
    # The pool sizes itself from the process's CPU affinity: one CPU, one thread.
    pin = "import os\nos.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    subprocess.run([sys.executable, "-c", CHILD_SIMD + pin + DESIGN.format(here=here, out=str(one))], check=True)
    a, b = np.load(many), np.load(one)
    assert len(a) > 3 and a.tobytes() == b.tobytes()


def test_inflate_and_clamp_report_dictionaries():
    r = run(pipeline_config=m.PipelineConfig(enable_inflate=True, max_macro_cycles=1))
    phase = r["phases"][0]
    assert list(phase["inflate"]) == ["merit_before", "merit_after", "total_thickness_before",
                                      "total_thickness_after", "layer_count", "addon_qwot", "reference_wavelength"]
    assert phase["mf_end"] == phase["mf_after_inflate"] == phase["inflate"]["merit_after"]
    assert (phase["inflate"]["addon_qwot"], phase["inflate"]["reference_wavelength"]) == (2.0, 550.0)
    # No cycle runs. Two films of the substrate's index, invisible and so left
    # where they are by the refinement, are one physical film of 1200 nm: the
    # final clamp pass brings it down to the ceiling. Fixed films are left as
    # given, the sub-floor one and the one above the ceiling alike.
    films = [film("L", 1.46, 250.0), film("T", 1.52, 600.0), film("T", 1.52, 600.0)]
    r = run(films=films, pipeline_config=m.PipelineConfig(max_macro_cycles=0))
    assert list(r) == ["termination", "final_mf", "final_layer_count", "final_total_thickness_nm",
                       "stagnation_detail", "phases", "clamp_report", "stack"]
    assert r["clamp_report"] == {"spans_removed": [], "spans_capped": 1, "rows_removed": 0}
    assert list(r["clamp_report"]) == ["spans_removed", "spans_capped", "rows_removed"]
    assert [(f["material"], f["thickness"]) for f in r["stack"].films()][1:] == [("T", 1000.0)]
    fixed = [film("L", 1.46, 0.5, optimize=False), film("H", 2.35, 1200.0, optimize=False)]
    r = run(films=fixed, pipeline_config=m.PipelineConfig(max_macro_cycles=0))
    assert "clamp_report" not in r
    assert [(f["material"], f["thickness"]) for f in r["stack"].films()] == [("L", 0.5), ("H", 1200.0)]


def test_assembly_warnings_come_after_the_run():
    calls = []

    def run_absorbing():
        return m.run_design([1.0 + 0.01j] * len(WL), "air", [1.52] * len(WL), "glass", [film("L", 1.46, 250.0)], {},
                            SEEDS, WL, np.array([0.0]), ar_spec(), m.PipelineConfig(max_macro_cycles=1),
                            callback=lambda k, p: calls.append(k))

    with pytest.warns(UserWarning, match="^run_design: warning: the incident medium"):
        r = run_absorbing()
    assert r["termination"] == "MAX_ITERATIONS_REACHED" and calls == [1]
    # A warning turned into an error discards the finished report.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            run_absorbing()
    assert calls == [1, 1]


def test_layer_counts_of_rows_and_of_logical_films():
    # A pinned gradient film is one logical film of three rows: needle steps
    # count rows, phases and the report count logical films.
    grad = dict(material_a="G", material_b="M", nk_b=[(2.0, 0.0)] * len(WL), ema="Bruggeman", sublayers=3,
                mode={"FixedSpan": {"f_start": 0.0, "f_end": 1.0}})
    films = [film("G", 1.6, 60.0, optimize=False, needle=False, gradient=grad), film("L", 1.46, 250.0)]
    r = run(films=films, pipeline_config=m.PipelineConfig(max_macro_cycles=1))
    rows = len(r["stack"].films())
    first = r["phases"][0]["needle_results"][0]
    assert first["insertion"] is not None and first["layer_count"] == 3 + 3
    assert r["phases"][0]["layer_count"] == r["final_layer_count"] == rows - 2
