"""NeedlePipeline: the same design as run_design, runs that continue from the
pipeline's own stack, isolation from the caller's objects, the callback rules
and the construction refusals."""
import os
import sys

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
from test_run_design import SEEDS, WL, ar_spec, film, reflectance, run  # noqa: E402  the design problem of run_design's tests

ANGLES = np.array([0.0])


def assembled(films=None, seeds=SEEDS, wl=WL):
    return m.assemble_design([1.0] * len(wl), "air", [1.52] * len(wl), "glass",
                             films if films is not None else [film("L", 1.46, 250.0)], {}, seeds, wl)


def pipeline(**kw):
    stack, contrast = assembled()
    return m.NeedlePipeline(stack, ar_spec(), ANGLES, WL, contrast, **kw)


def design(report):
    return [(f["material"], f["thickness"]) for f in report["stack"].films()]


def test_same_design_as_run_design():
    # At normal incidence both roads compute the same sines, so the designs
    # agree to the bit, report and phases included.
    seen = []
    a = run(callback=lambda k, p: seen.append(k))
    b = pipeline().run()
    assert design(b) == design(a) and len(design(a)) > 1
    strip = lambda r: {k: v for k, v in r.items() if k != "stack"}
    assert strip(b) == strip(a)
    assert seen == list(range(1, len(a["phases"]) + 1))


def test_oblique_incidence_designs_agree_to_rounding():
    # At 20.3 degrees the two roads' sines differ in the last bit (run_design
    # multiplies by one degree factor, the pipeline takes the product with pi
    # first). The refinement stops within its own tolerance, so that last bit
    # moves the refined thicknesses by up to about 1e-6 relative while the
    # merit agrees far closer. One cycle: later cycles meet films refined to
    # within rounding of the clamp floor, which one road keeps and the other
    # holds at the floor, and from there the two roads part.
    angle = np.array([20.3])
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(20.3, "Rs"), WL, np.zeros(len(WL)), np.full(len(WL), 0.01), "e", "linear", 1.0)
    one = m.PipelineConfig(max_macro_cycles=1)
    a = m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "glass", [film("L", 1.46, 250.0)], {}, SEEDS, WL,
                     angle, spec, pipeline_config=one)
    stack, contrast = assembled()
    b = m.NeedlePipeline(stack, spec, angle, WL, contrast, pipeline_config=one).run()
    assert len(design(a)) > 1
    assert [x for x, _ in design(a)] == [x for x, _ in design(b)]
    assert np.allclose([d for _, d in design(a)], [d for _, d in design(b)], rtol=1e-5, atol=0.0)
    assert b["final_mf"] == pytest.approx(a["final_mf"], rel=1e-9)


def test_runs_continue_from_the_pipelines_stack():
    p = pipeline()
    first = p.run()
    assert repr(p) == "NeedlePipeline({!r})".format(first["stack"])
    # The second run starts where the first stopped, numbers its cycles from 1
    # and judges stagnation on its own history only: it is, to the bit, the run
    # of a new pipeline built on the first run's design. (How far either run
    # gets depends on the last bits of the SIMD kernels; in one process both
    # take the same path.)
    second = p.run()
    _, contrast = assembled()
    fresh = m.NeedlePipeline(first["stack"], ar_spec(), ANGLES, WL, contrast).run()
    assert design(second) == design(fresh)
    strip = lambda r: {k: v for k, v in r.items() if k != "stack"}
    assert strip(second) == strip(fresh)
    assert [ph["macro_cycle"] for ph in second["phases"]] == list(range(1, len(second["phases"]) + 1))
    # A verdict needs a full window (5 cycles) of the second run's own merits.
    assert len(second["phases"]) >= 5 or not second["termination"].startswith("STAGNATION")
    # The run hands back nothing worse than its refined start (whose clamp
    # pass can leave it a little above where the first run ended), and tmm
    # scores what it hands back.
    start = second["phases"][0]["needle_results"][0]["merit_before"]
    assert second["final_mf"] <= start * (1 + 1e-9)
    assert second["final_mf"] == pytest.approx(np.sum((reflectance(second["stack"].films(), WL) / 0.01) ** 2),
                                               rel=1e-9)
    # Every report holds its own copy of the stack.
    assert second["stack"] is not first["stack"]
    second["stack"].set_thickness(0, 1.0)
    assert repr(p) != "NeedlePipeline({!r})".format(second["stack"])


def test_a_run_without_cycles_still_applies_the_final_pass():
    # No cycle runs, yet every run refines its start in the final pass: the
    # designed film moves (to an odd number of quarter waves), and the fixed film under it, thinner
    # than the clamp floor, stays as given (the floor bounds what the run designs).
    stack, contrast = assembled(films=[film("L", 1.46, 250.0), film("H", 2.35, 0.5, optimize=False, needle=False)])
    cfg = m.PipelineConfig(max_macro_cycles=0, thin_layer_policy="clamp_up_final", clamp_min_nm=3.0)
    p = m.NeedlePipeline(stack, ar_spec(), ANGLES, WL, contrast, pipeline_config=cfg)
    start_mf = np.sum((reflectance(stack.films(), WL) / 0.01) ** 2)
    for _ in range(2):
        r = p.run()
        assert r["termination"] == "MAX_ITERATIONS_REACHED" and r["phases"] == []
        (lo, d), fixed = design(r)
        assert lo == "L" and d != 250.0 and fixed == ("H", 0.5)
        assert r["final_mf"] == pytest.approx(np.sum((reflectance(r["stack"].films(), WL) / 0.01) ** 2), rel=1e-9)
        assert r["final_mf"] < start_mf
    assert repr(stack) == "DesignStack(films=2, total=250.50nm)"


def test_construction_copies_everything():
    stack, contrast = assembled()
    spec, wl = ar_spec(), WL.copy()
    p = m.NeedlePipeline(stack, spec, ANGLES, wl, contrast)
    stack.set_thickness(0, 80.0)
    wl *= 2.0
    spec.add_target(spec.add_key(0.0, "Ts"), WL, np.ones(len(WL)), np.full(len(WL), 0.01), "e", "linear", 1.0)
    assert design(p.run()) == design(run())


def test_callback_rules(monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    p = pipeline()
    with pytest.raises(TypeError, match="^argument 'callback': 'int' object is not callable$"):
        p.run(callback=5)
    errors = []

    def reenter(k, phase):
        for call in (p.run, lambda: repr(p)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        raise RuntimeError("stop")

    r = p.run(callback=reenter)
    assert r["termination"] == "USER_ABORT" and len(r["phases"]) == 1
    assert errors == ["Already borrowed", "Already mutably borrowed"] and len(unraisable) == 1
    # The pipeline is free again afterwards.
    assert repr(p).startswith("NeedlePipeline(DesignStack(films=")


def test_an_empty_contrast_map_inserts_nothing():
    stack, _ = assembled()
    with pytest.warns(UserWarning, match="no needle is ever tried"):
        r = m.NeedlePipeline(stack, ar_spec(), ANGLES, WL, {}).run()
    steps = [s for ph in r["phases"] for s in ph["needle_results"]]
    assert all(s["insertion"] is None for s in steps) and r["final_layer_count"] == 1


def test_construction_refusals():
    stack, contrast = assembled()
    short = WL[:-1]
    other, _ = assembled(films=[film("L", 1.46, 250.0, nk=np.full(len(short), 1.46 + 0j))], seeds=[], wl=short)
    # A pinned gradient film expands into several rows that no clamp pass may rescale.
    grad = dict(material_a="L", material_b="H", nk_b=[(2.35, 0.0)] * len(WL), ema="Bruggeman", sublayers=3,
                mode={"FixedSpan": {"f_start": 0.0, "f_end": 1.0}})
    pinned, _ = assembled(films=[film("L", 1.46, 1300.0, optimize=False, needle=False, gradient=grad)])
    lay = m.LayerSpec("H", np.full(len(WL) - 1, 2.35 + 0j), 0.0)
    cases = [
        (dict(angles_deg=np.array([])), ValueError, "angles/wavelengths must be non-empty"),
        (dict(wavelengths=np.array([])), ValueError, "angles/wavelengths must be non-empty"),
        (dict(wavelengths=WL[::-1]), TypeError, "The given array is not contiguous or is misaligned."),
        (dict(stack=other), ValueError, f"stack grid {len(short)} != {len(WL)} wavelengths"),
        (dict(contrast={"L": lay}), ValueError, f"contrast 'L': nk length {len(WL) - 1} != {len(WL)} wavelengths"),
        (dict(contrast={"L": "H"}), TypeError, "argument 'contrast': 'str' object is not an instance of 'LayerSpec'"),
        (dict(contrast=[]), TypeError, "argument 'contrast': 'list' object is not an instance of 'dict'"),
        (dict(stack=contrast), TypeError, "argument 'stack': 'dict' object is not an instance of 'DesignStack'"),
        (dict(pipeline_config=m.PipelineConfig(thin_layer_policy="clamp_up_always")), ValueError,
         "NeedlePipeline: thin_layer_policy 'clamp_up_always' conflicts with needles_per_cycle = 3"),
        (dict(pipeline_config=m.PipelineConfig(clamp_max_nm=float("nan"))), ValueError,
         "clamp_max_nm must be greater than clamp_min_nm."),
        (dict(pipeline_config=m.PipelineConfig(stagnation_window=1)), ValueError, "stagnation_window must be >= 2."),
        (dict(stack=pinned), ValueError, "NeedlePipeline: span 'L' is 1300.0 nm thick, above the clamp_max_nm "
         "ceiling of 1000.0 nm - refusing rather than rescaling a pinned profile"),
    ]
    for change, exc, message in cases:
        kw = dict(stack=stack, spec=ar_spec(), angles_deg=ANGLES, wavelengths=WL, contrast=contrast)
        kw.update(change)
        with pytest.raises(exc) as e:
            m.NeedlePipeline(**kw)
        assert str(e.value).startswith(message), change


@pytest.mark.parametrize("policy, films", [
    # The floor is the refinement's lower bound: the film parks on it.
    ("clamp_up_always", [("L", 3.0)]),
    # The refinement may take the film to 0 nm; the cycle's clamp pass removes it.
    ("clamp_up_final", []),
    ("remove", []),
])
def test_the_thin_layer_policy_reaches_the_refinement(policy, films):
    # Bare glass is the target: the best film is no film at all.
    bare = ((1.52 - 1.0) / (1.52 + 1.0)) ** 2
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Rs"), WL, np.full(len(WL), bare), np.full(len(WL), 0.01), "e", "linear", 1.0)
    stack, contrast = assembled(films=[film("L", 1.46, 8.0)])
    cfg = m.PipelineConfig(thin_layer_policy=policy, needles_per_cycle=0, clamp_min_nm=3.0, enable_cleanup=False,
                           max_macro_cycles=2)
    r = m.NeedlePipeline(stack, spec, ANGLES, WL, contrast, pipeline_config=cfg).run()
    assert design(r) == films
    removed = [ph["clamp_report"]["spans_removed"] for ph in r["phases"] if "clamp_report" in ph]
    assert removed == ([] if films else [["L (0.0 nm)"]])
