"""The design-run settings classes: construction, refusals and text forms."""
import math

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

POLICY = "thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got "


def test_module_order_and_no_subclassing():
    names = m.__all__
    i = names.index("LmConfig")
    assert names[i:i + 4] == ["LmConfig", "available_optimizers", "PipelineConfig", "NeedleCycleConfig"]
    assert names.index("MeritSpec") + 1 == names.index("build_needle_targets")
    assert names.index("build_needle_targets") + 1 == names.index("reference_rotation")
    for cls in (m.PipelineConfig, m.NeedleCycleConfig):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert not [a for a in dir(cls()) if not a.startswith("__")]


@pytest.mark.parametrize("kwargs, text", [
    ({}, "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=Remove)"),
    (dict(max_macro_cycles=0, needles_per_cycle=7, enable_cleanup=np.bool_(False), enable_inflate=True,
          thin_layer_policy="clamp_up_final"),
     "PipelineConfig(cycles=0, needles_per_cycle=7, cleanup=false, inflate=true, policy=ClampUpFinal)"),
    (dict(thin_layer_policy="clamp_up_always"),
     "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=ClampUpAlways)"),
    # Values are checked when a run or a pipeline is built, not here.
    (dict(clamp_min_nm=5.0, clamp_max_nm=1.0, max_total_thickness_nm=5000, cleanup_min_nm=0.5,
          cleanup_max_removals=2, inflate_max_layers=None, stagnation_window=0, merit_target=float("nan")),
     "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=Remove)"),
    (dict(max_film_layers=np.uint8(3), max_macro_cycles=2**64 - 1),
     "PipelineConfig(cycles=18446744073709551615, needles_per_cycle=3, cleanup=true, inflate=false, "
     "policy=Remove)"),
])
def test_pipeline_config_text(kwargs, text):
    assert repr(m.PipelineConfig(**kwargs)) == text


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(thin_layer_policy="Remove"), ValueError, POLICY + '"Remove"'),
    (dict(thin_layer_policy="clamp\n\"x\\"), ValueError, POLICY + '"clamp\\n\\"x\\\\"'),
    (dict(max_film_layers=-1), OverflowError, None),
    (dict(max_macro_cycles=2**64), OverflowError, None),
    (dict(max_film_layers=2.0), TypeError, "argument 'max_film_layers'"),
    (dict(enable_cleanup=1), TypeError, "argument 'enable_cleanup'"),
    (dict(cleanup_min_nm="0.5"), TypeError, "argument 'cleanup_min_nm'"),
    (dict(cleanup_max_removals=1.5), TypeError, "argument 'cleanup_max_removals'"),
    (dict(clamp_max_nm=None), TypeError, "argument 'clamp_max_nm'"),
    (dict(thin_layer_policy=0), TypeError, "argument 'thin_layer_policy'"),
    # Conversion runs in signature order before the policy is read.
    (dict(stagnation_window=2.0, enable_inflate=0, thin_layer_policy="x"), TypeError, "argument 'enable_inflate'"),
    (dict(policy="remove"), TypeError, None),
])
def test_pipeline_config_refusals(kwargs, exc, message):
    with pytest.raises(exc) as e:
        m.PipelineConfig(**kwargs)
    if message is not None:
        assert str(e.value).startswith(message)
        if exc is ValueError:
            assert str(e.value) == message


def test_pipeline_config_positional_arguments():
    args = [40, 5000.0, 12, 0.0, 2.0, 1000.0, 1, True, None, None, False, 2.0, 550.0, None, 5, 1e-4, 0.75, 3,
            "clamp_up_final"]
    assert repr(m.PipelineConfig(*args)) == \
        "PipelineConfig(cycles=12, needles_per_cycle=1, cleanup=true, inflate=false, policy=ClampUpFinal)"
    with pytest.raises(TypeError):
        m.PipelineConfig(*args, None)


@pytest.mark.parametrize("kwargs, text", [
    ({}, "NeedleCycleConfig(max_needles=10, seed=5nm, step=2nm, refold=true)"),
    (dict(max_needles=0, convergence_threshold=-1.0, needle_seed_thickness_nm=1e-7, scan_step_nm=0.25,
          refold_per_cycle=False), "NeedleCycleConfig(max_needles=0, seed=0.0000001nm, step=0.25nm, refold=false)"),
    (dict(needle_seed_thickness_nm=3, scan_step_nm=1e21),
     "NeedleCycleConfig(max_needles=10, seed=3nm, step=1000000000000000000000nm, refold=true)"),
])
def test_needle_cycle_config_text(kwargs, text):
    assert repr(m.NeedleCycleConfig(**kwargs)) == text


STEP = "scan_step_nm must be finite and > 0"
SEED = "needle_seed_thickness_nm must be finite and > 0"


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(scan_step_nm=0.0), ValueError, STEP),
    (dict(scan_step_nm=-0.0), ValueError, STEP),
    (dict(scan_step_nm=math.inf), ValueError, STEP),
    (dict(scan_step_nm=math.nan, needle_seed_thickness_nm=0.0), ValueError, STEP),
    (dict(needle_seed_thickness_nm=-1.0), ValueError, SEED),
    (dict(needle_seed_thickness_nm=math.inf), ValueError, SEED),
    (dict(max_needles=-1), OverflowError, None),
    (dict(refold_per_cycle=1), TypeError, "argument 'refold_per_cycle'"),
    (dict(scan_step_nm="2"), TypeError, "argument 'scan_step_nm'"),
    # A wrong type is reported before any value check.
    (dict(scan_step_nm=0.0, refold_per_cycle=None), TypeError, "argument 'refold_per_cycle'"),
])
def test_needle_cycle_config_refusals(kwargs, exc, message):
    with pytest.raises(exc) as e:
        m.NeedleCycleConfig(**kwargs)
    if message is not None:
        assert str(e.value).startswith(message)


def test_the_design_doors_name_themselves_in_a_settings_refusal():
    # "clamp_up_always" with needles is refused by whichever call was made.
    import json

    wl = np.array([500.0, 600.0])
    spec = m.MeritSpec()
    spec.add_target(spec.add_key(0.0, "Ru"), wl, np.zeros(2), np.full(2, 0.01), "e", "linear", 1.0)
    film = dict(name="L", nk=np.full(2, 1.46 + 0j), d_nm=100.0, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    request = json.dumps({"library": [{"name": "L", "model": "Konstant", "params": {"n": 1.46}}],
                          "contrast": {"L": "L"},
                          "structure": {"label": "", "layers": [{"material_code": "L", "thickness_nm": 100}]}})
    always = m.PipelineConfig(thin_layer_policy="clamp_up_always")
    doors = {"run_design": lambda: m.run_design(np.ones(2, complex), "air", np.full(2, 1.52 + 0j), "glass", [film],
                                                {}, [("L", "H", np.full(2, 2.35 + 0j))], wl, np.array([0.0]), spec,
                                                pipeline_config=always),
             "run_design_environments": lambda: m.run_design_environments(request, wl, np.array([0.0]), spec,
                                                                          pipeline_config=always)}
    for door, call in doors.items():
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(f"{door}: thin_layer_policy 'clamp_up_always' conflicts with "
                                       "needles_per_cycle = 3"), str(e.value)
