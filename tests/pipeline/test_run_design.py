"""run_design from Python: a broadband anti-reflection design checked against
an independent thin-film solver (tmm), the report and phase dictionaries, the
progress callback, and the argument refusals."""
import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

WL = np.arange(420.0, 681.0, 10.0)
REPORT_KEYS = ["termination", "final_mf", "final_layer_count", "final_total_thickness_nm", "stagnation_detail",
               "phases"]
PHASE_KEYS = ["macro_cycle", "mf_after_needle", "mf_after_cleanup", "mf_after_inflate", "mf_end", "layer_count",
              "total_thickness_nm", "needle_results", "cleanup", "inflate"]
STEP_KEYS = ["cycle", "merit_before", "merit_after", "best_p", "predicted_improvement", "layer_count", "insertion"]
CLEANUP_KEYS = ["merit_before", "merit_after", "layers_before", "layers_after", "layers_removed_thin",
                "layers_merged"]


def film(name, n, d, **kw):
    f = dict(name=name, nk=np.full(len(WL), n, np.complex128), d_nm=d, coherent=True, roughness=0.0, rough_type=0,
             inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    f.update(kw)
    return f


def ar_spec():
    spec = m.MeritSpec()
    k = spec.add_key(0.0, "Rs")
    spec.add_target(k, WL, np.zeros(len(WL)), np.full(len(WL), 0.01), "e", "linear", 1.0)
    return spec


SEEDS = [("L", "H", [2.35] * len(WL)), ("H", "L", [1.46] * len(WL))]


def run(films=None, seeds=SEEDS, **kw):
    return m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "glass",
                        films if films is not None else [film("L", 1.46, 250.0)], {}, seeds, WL, np.array([0.0]),
                        ar_spec(), **kw)


def reflectance(stack_films, wl):
    n = [1.0] + [complex(f["nk"][0]) for f in stack_films] + [1.52]
    d = [np.inf] + [f["thickness"] for f in stack_films] + [np.inf]
    return np.array([tmm.coh_tmm("s", n, d, 0.0, w)["R"] for w in wl])


def test_anti_reflection_design_and_its_report():
    seen = []
    report = run(callback=lambda k, phase: seen.append((k, phase)))
    assert list(report) == REPORT_KEYS + (["clamp_report"] if "clamp_report" in report else []) + ["stack"]
    assert report["termination"] in ("STAGNATION_PLATEAU", "STAGNATION_OSCILLATION", "STAGNATION_DIVERGENCE",
                                     "MAX_ITERATIONS_REACHED")
    assert [k for k, _ in seen] == list(range(1, len(report["phases"]) + 1))
    # The callback's dictionary equals the report's entry but is another object.
    assert seen[0][1] == report["phases"][0] and seen[0][1] is not report["phases"][0]
    phase = report["phases"][0]
    assert [k for k in phase if k != "clamp_report"] == PHASE_KEYS
    assert list(phase["cleanup"]) == CLEANUP_KEYS and phase["inflate"] is None and phase["mf_after_inflate"] is None
    assert phase["mf_end"] == phase["cleanup"]["merit_after"]
    step = phase["needle_results"][0]
    assert list(step) == STEP_KEYS
    assert list(step["insertion"]) == ["film_idx", "depth_into_layer_nm", "material"]
    assert step["insertion"]["material"] == "H"

    rows = report["stack"].films()
    assert report["final_layer_count"] == len(rows) > 1
    # Every film carries the index of its name.
    for f in rows:
        assert complex(f["nk"][0]) == {"H": 2.35, "L": 1.46}[f["material"]]
    # The design, solved by tmm on a 1 nm grid, is a broadband anti-reflection coating
    # no worse than the one optiland's NeedleSynthesis finds from the same start
    # (0.743 % maximum, 0.243 % mean; bench/design.py runs both).
    R = reflectance(rows, np.arange(420.0, 681.0, 1.0))
    assert R.max() <= 0.00743 and R.mean() <= 0.00243
    assert report["final_mf"] == pytest.approx(np.sum((reflectance(rows, WL) / 0.01) ** 2), rel=1e-9)
    assert report["final_total_thickness_nm"] == pytest.approx(sum(f["thickness"] for f in rows), rel=1e-12)


def test_callback_outcomes(monkeypatch):
    # A raising callback ends the run after its cycle, with a report and no pending error.
    calls = []

    def abort_second(k, phase):
        calls.append(k)
        if k == 2:
            raise RuntimeError("stop")

    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    report = run(callback=abort_second)
    assert report["termination"] == "USER_ABORT" and len(report["phases"]) == 2 and calls == [1, 2]
    # Its traceback is not lost: it goes to sys.unraisablehook.
    assert len(unraisable) == 1 and str(unraisable[0].exc_value) == "stop"
    assert report["stagnation_detail"] is None
    # Return values are ignored; None and no callback are alike.
    a, b, c = run(callback=lambda k, p: "stop"), run(callback=None), run()
    assert a["final_mf"] == b["final_mf"] == c["final_mf"]
    assert a["termination"] == b["termination"] == c["termination"]


def test_budgets_and_stagnation_in_the_report():
    r = run(pipeline_config=m.PipelineConfig(max_film_layers=1))
    assert r["termination"] == "LAYER_BUDGET_REACHED" and r["phases"] == [] and r["stagnation_detail"] is None
    assert "clamp_report" not in r
    r = run(films=[film("L", 1.46, 250.0, optimize=False)], pipeline_config=m.PipelineConfig(needles_per_cycle=0))
    assert r["termination"] == "STAGNATION_DIVERGENCE" and len(r["phases"]) == 5
    assert r["stagnation_detail"].startswith("StagnationDetector(samples=5")
    r = run(pipeline_config=m.PipelineConfig(max_macro_cycles=0))
    assert r["termination"] == "MAX_ITERATIONS_REACHED" and r["phases"] == []


@pytest.mark.parametrize("kw, exc, message", [
    (dict(callback=5), TypeError, "argument 'callback': 'int' object is not callable"),
    (dict(films=[film("L", 1.46, 250.0, nk=[1.46] * len(WL))]), TypeError,
     "argument 'films': failed to extract field PyFilmInput.nk"),
    (dict(films=[film("L", 1.46, 250.0, coherent=1)]), TypeError,
     "argument 'films': failed to extract field PyFilmInput.coherent"),
    (dict(films=[{k: v for k, v in film("L", 1.46, 250.0).items() if k != "needle"}]), KeyError,
     "\"run_design: film 0 lacks the key(s) 'needle'\""),
    (dict(films="L"), TypeError, "argument 'films'"),
    (dict(seeds=[("L", "H")]), TypeError, "argument 'seeds': expected tuple of length 3, but got tuple of length 2"),
    (dict(seeds=[("L", "H", [2.35] * 3)]), ValueError, "contrast 'L': nk length 3 != 27 wavelengths"),
    (dict(pipeline_config=m.PipelineConfig(clamp_min_nm=float("nan"))), ValueError,
     "clamp_min_nm must be non-negative."),
    (dict(pipeline_config=m.NeedleCycleConfig()), TypeError,
     "argument 'pipeline_config': 'NeedleCycleConfig' object is not an instance of 'PipelineConfig'"),
])
def test_refusals(kw, exc, message):
    with pytest.raises(exc) as e:
        run(**kw)
    assert str(e.value).startswith(message)


def test_a_film_index_view_of_any_layout_reads_as_its_values():
    base = np.linspace(1.44, 1.48, len(WL)).astype(np.complex128)
    views = [base, np.repeat(base, 2)[::2], base[::-1].copy()[::-1]]
    reports = [run(films=[film("L", 1.46, 250.0, nk=v)], pipeline_config=m.PipelineConfig(max_macro_cycles=0))
               for v in views]
    for r in reports:
        assert np.array_equal(r["stack"].films()[0]["nk"], base)
        assert r["final_mf"] == reports[0]["final_mf"]


def test_grids_must_be_contiguous():
    wide = np.repeat(WL, 2)[::2]
    with pytest.raises(TypeError) as e:
        m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "glass", [film("L", 1.46, 250.0)], {}, [], wide,
                     np.array([0.0]), ar_spec())
    assert str(e.value) == "The given array is not contiguous or is misaligned."
