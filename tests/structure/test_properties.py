"""Property-dict editing of layers and groups: accepted entries apply, the rest warn and are skipped."""

import math
import warnings

import pytest

from corlith._corlith import _structure as st


@pytest.mark.parametrize("props, message", [
    ({"thickness": True}, "ignoring non-numeric 'thickness'."),
    ({"thickness": math.nan}, "ignoring non-numeric 'thickness'."),
    ({"coherent": 1}, "ignoring non-bool 'coherent'."),
    ({"rough_type": 2.0}, "ignoring non-integer 'rough_type'."),
    ({"rough_type": 7}, "unknown rough_type 7; ignoring."),
    ({"layer_type": -1}, "unknown layer_type -1; ignoring."),
    ({"layer_type": 2 ** 40}, "unknown layer_type 1099511627776; ignoring."),
    ({"material": 3}, "ignoring non-string 'material'."),
    ({"gradient": None}, "ignoring unknown attribute 'gradient'."),
])
def test_layer_skips_and_warns(props, message):
    l = st.Layer(50.0, "A")
    before = l.get_state()
    with pytest.warns(UserWarning) as rec:
        l.set_properties(props)
    assert [str(w.message) for w in rec] == ["Layer: warning: Layer.set_properties: " + message]
    assert l.get_state() == before


def test_layer_applies_in_key_order_and_checks_the_result():
    l = st.Layer(50.0, "A")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        l.set_properties({"thickness": 120, "coherent": False, "material": "B", "rough_type": 2})
        l.set_properties({})
    assert (l.thickness, l.coherent, l.material, l.rough_type) == (120.0, False, "B", 2)
    with pytest.raises(ValueError, match="Negative thickness"):
        l.set_properties({"thickness": -1.0, "zzz": 1})
    assert l.thickness == 120.0
    with pytest.warns(UserWarning) as rec:
        l.set_properties({"z": 1, "a": 1})
    assert [str(w.message) for w in rec] == [
        "Layer: warning: Layer.set_properties: ignoring unknown attribute 'a'.",
        "Layer: warning: Layer.set_properties: ignoring unknown attribute 'z'."]
    with pytest.raises(TypeError, match="argument 'props'"):
        l.set_properties([])


ZERO = dict.fromkeys(["abs_mean_delta_g", "abs_std_dev", "rel_mean_delta_g", "rel_std_dev",
                      "abs_mean_delta_h", "abs_variance", "rel_mean_delta_h", "rel_variance"], 0.0)


def test_group_set_properties_applies_shares_and_warns():
    g = st.Group("g")
    s = st.Structure([], {"g": g})
    props = {"n_factor": 1.5, "error_mask": [1, 0, 0, 0, 0, 1], "k_error_type": 2,
             "thickness_error_params": dict(ZERO, abs_std_dev=2.0),
             "thick_factor": math.inf, "optimization_mask": [1, 1], "roughness_error_type": 3,
             "n_error_params": {"abs_std_dev": 1.0}, "colour": "red", "schema_version": 2}
    with pytest.warns(UserWarning) as rec:
        g.set_properties(props)
    assert [str(w.message) for w in rec] == ["Group: warning: Group.set_properties: " + m for m in [
        "ignoring unknown attribute 'colour'.", "ignoring malformed 'n_error_params'.",
        "ignoring malformed 'optimization_mask'.", "unknown roughness_error_type; ignoring.",
        "ignoring unknown attribute 'schema_version'.", "ignoring non-numeric 'thick_factor'."]]
    h = s.group_dict["g"]
    assert (h.n_factor, h.error_mask, h.error_type("k"), h.error_params("thickness")["abs_std_dev"],
            h.thick_factor) == (1.5, [1, 0, 0, 0, 0, 1], 2, 2.0, 1.0)
