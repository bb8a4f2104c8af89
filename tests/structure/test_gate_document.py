"""gate_document: the program-document gate reached from Python."""
import inspect

import pytest

from corlith._corlith import _structure as st


@pytest.mark.parametrize("text, expected", [
    ('{"kind": "groups", "schema_version": 1}', ("groups", None, "[]")),
    ('{"kind": "program", "schema_version": 2, "name": "job", "sections": {"groups": [], "a": {"z": 1, "b": 2}}}',
     ("program", "job", '{"a":{"b":2,"z":1},"groups":[]}')),
    # A legacy document is rewrapped as a structure.
    ('{"layers": [2], "name": "ignored"}', ("structure", None, '{"groups":[],"label":"stack","layers":[2]}')),
])
def test_gated_documents(text, expected):
    assert st.gate_document(text) == expected


@pytest.mark.parametrize("text, message", [
    ("[1, 2]", "document top level must be a mapping."),
    ('{"kind": "groups", "schema_version": 3}',
     "program schema_version 3 unsupported (this code reads 1..=2); refusing a program written by a newer "
     "build - upgrade corlith to read it."),
])
def test_refusals(text, message):
    with pytest.raises(ValueError) as e:
        st.gate_document(text)
    assert str(e.value) == message


def test_text_that_is_not_json():
    with pytest.raises(ValueError, match=r"^program: invalid JSON: .* at line 1 column \d+"):
        st.gate_document('{"kind": ')


def test_module_face():
    assert st.gate_document.__module__ == st.__name__
    assert str(inspect.signature(st.gate_document)) == "(request_json)"
    assert st.__all__.index("gate_document") == st.__all__.index("validate_targets") + 1
