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


DEEP = nested(30000)

CALLS = {
    "Group.set_error_params": lambda: st.Group("g").set_error_params("thickness", DEEP),
    "Group.set_properties": lambda: st.Group("g").set_properties({"thick_factor": DEEP}),
    "Group.from_state": lambda: st.Group.from_state(DEEP),
    "Layer.set_properties": lambda: st.Layer(1.0, "H").set_properties({"x": DEEP}),
    "Layer.from_state": lambda: st.Layer.from_state(DEEP),
    "Structure.from_state": lambda: st.Structure.from_state(DEEP),
    "Architect.from_state": lambda: st.Architect.from_state(DEEP),
    "apply_error": lambda: st.apply_error(1.0, 0, DEEP),
    "DictProvider spec": lambda: st.DictProvider({"H": {"model": "Konstant", "params": DEEP}}, np.array([500.0])),
    "GroupConfig": lambda: st.GroupConfig(DEEP),
    "LayerConfig": lambda: st.LayerConfig(DEEP),
}


@pytest.fixture
def unlimited_recursion():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)  # the interpreter's own bound no longer protects the native stack
    yield
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("call", CALLS)
def test_deep_values_are_refused_whatever_the_recursion_limit(call, unlimited_recursion):
    with pytest.raises(RecursionError, match=r"Python object to JSON \(nested deeper than 512 levels\)$"):
        CALLS[call]()
