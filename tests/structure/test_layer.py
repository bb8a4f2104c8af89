"""Layer objects: construction, checked properties, state dictionaries."""

import inspect
import json
import math
import warnings

import pytest

from corlith._corlith import _structure as st

GRAD = {"material_a": "A", "material_b": "B", "ema": "Bruggeman",
        "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}}


def test_default_layer_fields_and_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        l = st.Layer()
    assert (l.thickness, l.material, l.coherent, l.roughness, l.rough_type, l.inhomogen, l.inh_delta,
            l.interface, l.interface_thickness, l.optimize, l.needle, l.layer_type) == (
        1.0, "", True, 0.0, 0, False, 0.1, False, 0.0, True, True, 1)
    assert l.inh_mode is None and l.gradient is None
    assert l.mask == [1, 1, 0, 0] and l.sub_layer_count == 1
    assert repr(l) == "Layer(mat='', d=1.00nm, rough=0.00nm, opt=True)"
    assert l() == l.as_pair() == ("", 1.0)


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(thickness=-1.0), ValueError, "Layer: Negative thickness -1 nm."),
    (dict(thickness=math.nan), ValueError, "Layer: Non-finite thickness NaN nm."),
    (dict(rough_type=6), ValueError, "RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5)."),
    (dict(layer_type=3), ValueError, "LayerType: invalid discriminant 3 (valid: 0, 1, 2)."),
    (dict(inh_mode="Fixed"), ValueError, "unknown inh_mode 'Fixed' (one of 'fixed', {'RateCapped': {...}})"),
    (dict(inh_mode={}), ValueError, "empty inh_mode map"),
    (dict(inh_mode={"RateCapped": {}, "x": 1}), ValueError,
     "inh_mode map must have exactly one key (the mode name)"),
    (dict(inh_mode=[1]), ValueError, "inh_mode must be 'fixed' or a one-key {'RateCapped': params} map"),
    (dict(inh_mode={"RateCapped": {"rate": None}}), ValueError, "inh_mode 'RateCapped' requires 'rate'."),
    (dict(inh_mode={"RateCapped": 5}), ValueError, "inh_mode 'RateCapped' requires 'rate'."),
    (dict(inh_mode={"RateCapped": {"rate": "x"}}), TypeError, "argument 'inh_mode': "),
    (dict(gradient={"material_a": "A", "material_b": "B"}), ValueError, "gradient requires 'ema'."),
    (dict(gradient={"material_b": "B"}), ValueError, "gradient requires 'material_a'."),
    (dict(gradient=[]), ValueError, "gradient must be a dict {material_a, material_b, ema, mode, sublayers?}"),
    (dict(gradient={**GRAD, "ema": "bruggeman"}), ValueError,
     "unknown mixing rule 'bruggeman' (one of Bruggeman, MaxwellGarnett, Looyenga, Lichtenecker, MoriTanaka, "
     "PowerLaw)"),
    (dict(gradient={**GRAD, "ema": {"Looyenga": {"x": 1}}}), ValueError,
     "unknown ema parameters {\"x\": 1.0} for 'Looyenga'"),
    (dict(gradient={**GRAD, "ema": {}}), ValueError, "empty ema map"),
    (dict(gradient={**GRAD, "ema": 3}), ValueError,
     "ema must be a mixing-rule name (e.g. 'Bruggeman') or a one-key {name: params} map"),
    (dict(gradient={**GRAD, "mode": {"Fixed": {}}}), ValueError,
     "unknown gradient mode 'Fixed' (one of FixedSpan, RateCapped)"),
    (dict(gradient={**GRAD, "mode": {"FixedSpan": {"f_start": 0.0}}}), ValueError,
     "gradient mode 'FixedSpan' requires 'f_end'."),
    (dict(gradient={**GRAD, "material_a": 1}), TypeError, "argument 'gradient': "),
    (dict(gradient={**GRAD, "sublayers": -1}), OverflowError, ""),
    (dict(gradient=GRAD, inhomogen=True), ValueError, "Layer: "),
    (dict(thickness="1"), TypeError, "argument 'thickness': "),
    (dict(coherent=1), TypeError, "argument 'coherent': "),
    (dict(rough_type=2 ** 40), OverflowError, ""),
    # values the state writer would write as null are refused where they come in
    (dict(inh_mode={"RateCapped": {"rate": 0.1, "cap": math.inf}}), ValueError, "inh_mode: 'cap' must be finite"),
    (dict(gradient={**GRAD, "ema": {"PowerLaw": {"alpha": math.nan}}}), ValueError,
     "gradient: 'alpha' must be finite"),
])
def test_construction_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        st.Layer(**kwargs)
    assert str(e.value).startswith(text)


def _wrapper_layer(**kw):
    return _wrapper_inner(**kw)


def _wrapper_inner(**kw):
    return st.Layer(**kw)


def test_construction_warnings_stacklevel_and_error_filter():
    # stacklevel 3 points past two wrapper frames (a Python package over the
    # extension) to the user's line
    line = inspect.currentframe().f_lineno + 2
    with pytest.warns(UserWarning) as rec:
        l = _wrapper_layer(inh_mode={"RateCapped": {"rate": 0.01}})
    assert [str(w.message) for w in rec] == [
        "Layer: inh_mode RateCapped has no effect while inhomogen is false; set inhomogen = true (or drop the mode)."]
    assert (rec[0].filename, rec[0].lineno) == (__file__, line)
    assert l.inh_mode == {"RateCapped": {"rate": 0.01, "ref_thickness": 100.0, "cap": 0.3}}
    assert list(l.inh_mode["RateCapped"]) == ["rate", "ref_thickness", "cap"]
    with pytest.warns(UserWarning, match="2 identical sub-layers"):
        st.Layer(inhomogen=True, inh_delta=0.0)
    with pytest.warns(UserWarning, match="sublayer"):
        st.Layer(gradient={**GRAD, "sublayers": 1})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            st.Layer(inhomogen=True, inh_delta=0.0)


def test_checked_writes_keep_old_value_and_interface_warns_late():
    l = st.Layer(thickness=10.0, interface_thickness=10.0)
    with pytest.raises(ValueError, match="Negative thickness"):
        l.thickness = -5
    assert l.thickness == 10.0
    with pytest.raises(ValueError, match=r"RoughnessType: invalid discriminant 6 \(valid"):
        l.rough_type = 6
    assert l.rough_type == 0
    with pytest.raises(TypeError, match="argument 'v'"):
        l.thickness = "x"
    with pytest.raises(AttributeError):
        del l.thickness
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        l.interface = True  # unchecked
        l.material = ""
    with pytest.warns(UserWarning, match="Interface thickness"):
        l.thickness = 10.0
    with pytest.raises(ValueError, match="gradient: 'f_end' must be finite"):
        l.gradient = {**GRAD, "mode": {"FixedSpan": {"f_start": 0.0, "f_end": math.nan}}}
    assert l.gradient is None


def test_checked_write_applies_value_then_raises_filtered_warning():
    l = st.Layer(thickness=10.0, interface=True, interface_thickness=5.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            l.interface_thickness = 20.0
    # the refused write leaves the layer as it was
    assert l.interface_thickness == 5.0


@pytest.mark.parametrize("kwargs, count", [
    (dict(thickness=100.0, inhomogen=True, inh_delta=0.1), 11),
    (dict(thickness=100.0, inhomogen=True, inh_delta=0.0), 8),
    (dict(thickness=1.0, inhomogen=True, inh_delta=0.1), 2),
    (dict(thickness=200.0, inhomogen=True, inh_mode={"RateCapped": {"rate": 0.01}}), 10),
    (dict(thickness=0.0, inhomogen=True, inh_delta=0.1), 1),
])
def test_sub_layer_count_worked_values(kwargs, count):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert st.Layer(**kwargs).sub_layer_count == count


def test_state_round_trip_through_json():
    l = st.Layer(thickness=120.5, material_name="TiO2", coherent=False, roughness=1.5, rough_type=2,
                 inhomogen=True, inh_delta=0.2, interface=True, interface_thickness=3.0, optimize=False,
                 needle=False, layer_type=2, inh_mode={"RateCapped": {"rate": 0.02, "ref_thickness": 50.0}})
    s = l.get_state()
    assert list(s)[0] == "coherent" and list(s)[-1] == "thickness" and s["schema_version"] == 2
    assert s["inh_mode"] == {"RateCapped": {"cap": 0.3, "rate": 0.02, "ref_thickness": 50.0}}
    back = st.Layer.from_state(json.loads(json.dumps(s)))
    assert back.get_state() == s and back.get_properties() == s
    g = st.Layer(thickness=50.0, gradient={**GRAD, "ema": {"MoriTanaka": {"l": 0.25}}, "sublayers": 7})
    assert st.Layer.from_state(json.loads(json.dumps(g.get_state()))).gradient == g.gradient
    c = g.clone_layer()
    c.thickness = 1.0
    assert g.thickness == 50.0


BASE = st.Layer().get_state()


@pytest.mark.parametrize("change, text", [
    ({"schema_version": 2.0}, "Layer: missing schema_version tag (malformed state)."),
    ({"schema_version": 0}, "Layer: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."),
    ({"schema_version": 3}, "Layer: schema_version 3 unsupported (this code reads up to 2); refusing a state "
                            "written by a newer build - upgrade corlith to read it."),
    ({"material_name": None, "thickness": None}, "Layer: 'material_name' missing/non-string"),
    ({"thickness": True}, "Layer: 'thickness' missing/non-numeric"),
    ({"thickness": "1.0"}, "Layer: 'thickness' missing/non-numeric"),
    ({"coherent": 1}, "Layer: 'coherent' missing/non-bool"),
    ({"rough_type": 2.0}, "Layer: 'rough_type' missing/non-integer"),
    ({"rough_type": -1}, "RoughnessType: invalid discriminant -1 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"rough_type": 4294967297}, "RoughnessType: invalid discriminant 4294967297 (valid: 0, 1, 2, 3, 4, 5)."),
    ({"layer_type": 5}, "LayerType: invalid discriminant 5 (valid: 0, 1, 2)."),
    ({"roughness": -1.0}, "Layer: Negative roughness -1 nm."),
    ({"gradient": {"material_a": "A"}}, "Layer: bad 'gradient': "),
])
def test_from_state_refusals(change, text):
    s = dict(BASE)
    for k, v in change.items():
        if v is None and k in ("material_name", "thickness"):
            del s[k]
        else:
            s[k] = v
    with pytest.raises(ValueError) as e:
        st.Layer.from_state(s)
    assert str(e.value).startswith(text)


def test_from_state_accepts_version_1_none_and_hand_written_fixed():
    s = dict(BASE, schema_version=1, gradient=None, inh_mode="Fixed")
    l = st.Layer.from_state(s)
    assert l.inh_mode is None and l.gradient is None
    with pytest.raises(ValueError):
        st.Layer.from_state(dict(BASE, inh_mode="fixed"))
    with pytest.raises(TypeError, match="argument 'state'"):
        st.Layer.from_state([])


def test_warning_hook_touching_the_layer_meets_the_borrow():
    l = st.Layer(thickness=10.0, interface=True, interface_thickness=5.0)
    seen = []

    def hook(message, category, filename, lineno, file=None, line=None):
        try:
            l.thickness
        except RuntimeError as e:
            seen.append(str(e))
        try:
            l.thickness = 1.0
        except RuntimeError as e:
            seen.append(str(e))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        l.interface_thickness = 20.0
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert l.interface_thickness == 20.0
