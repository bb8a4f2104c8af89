"""Dictionaries handed to the structure classes (state documents, error
parameters, properties, material specs, configuration records) nest at most
512 levels deep, whatever the interpreter's recursion limit: deeper values
raise RecursionError instead of overflowing the native stack."""
import sys

import numpy as np
import pytest

import corlith._corlith as c

st = c._structure


def nested(depth):
    value = 1.0
    for _ in range(depth):
        value = {"k": value}
    return value


CALLS = {
    "Group.set_error_params": lambda v: st.Group("g").set_error_params("thickness", v),
    "Group.set_properties": lambda v: st.Group("g").set_properties({"thick_factor": v}),
    "Group.from_state": lambda v: st.Group.from_state(v),
    "Layer.set_properties": lambda v: st.Layer(1.0, "H").set_properties({"x": v}),
    "Layer.from_state": lambda v: st.Layer.from_state(v),
    "Structure.from_state": lambda v: st.Structure.from_state(v),
    "Architect.from_state": lambda v: st.Architect.from_state(v),
    "apply_error": lambda v: st.apply_error(1.0, 0, v),
    "DictProvider spec": lambda v: st.DictProvider({"H": {"model": "Konstant", "params": v}}, np.array([500.0])),
    "GroupConfig": lambda v: st.GroupConfig(v),
    "LayerConfig": lambda v: st.LayerConfig(v),
}


@pytest.fixture
def deep_value():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)  # the interpreter's own bound no longer protects the native stack
    yield nested(30000)
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("call", CALLS)
def test_deep_values_are_refused_whatever_the_recursion_limit(call, deep_value):
    with pytest.raises(RecursionError, match=r"Python object to JSON \(nested deeper than 512 levels\)$"):
        CALLS[call](deep_value)
