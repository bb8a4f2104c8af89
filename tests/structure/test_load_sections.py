"""The section loaders of _structure: one section of a program document, given as a Python value."""
import sys

import numpy as np
import pytest

from corlith._corlith import _structure as st

WL = np.linspace(400.0, 800.0, 5)


def layers(*rows):
    return [st.Layer(t, m) for m, t in rows]


def test_groups_section_with_a_prefix():
    groups = st.load_groups_section([{"name": "H", "thick_factor": 2.0}, ["L", 0.5], ["H", 3.0]], "lib_")
    assert sorted(groups) == ["lib_H", "lib_L"]
    assert groups["lib_H"].group_name == "lib_H"
    assert groups["lib_H"].thick_factor == 3.0  # the later row of a name wins
    assert st.load_groups_section([{"name": "H"}], "") .keys() == {"H"}


def test_materials_section_on_a_copy_of_the_grid():
    wl = WL.copy()
    p = st.load_materials_section([{"name": "silica", "code": "L", "model": "Cauchy",
                                    "params": {"A": 1.45, "B": 0.0036, "C": 0.0}}], wl, prefix="x_")
    assert isinstance(p, st.SpecProvider) and p.names() == ["x_L"]
    wl[:] = 0.0
    assert np.array_equal(p.grid, WL)
    # Cauchy with A = 1.45, B = 0.0036 um^2: n = A + B / lambda^2 (lambda in um).
    np.testing.assert_allclose(p.get_nk("x_L", WL).real, 1.45 + 0.0036 / (WL / 1000) ** 2, rtol=1e-14)


def test_architect_section_shares_the_given_structures():
    pair = st.Structure(layers(("H", 60.0), ("L", 90.0)))
    arch = st.load_architect_section({"blocks": [["pair", False, 2, "m", 1], {"structure": "pair", "inverted": True}]},
                                     {"p_pair": pair}, prefix="p_")
    assert arch.materials is None
    assert arch.global_layer_count() == 6
    pair.append_layer(st.Layer(10.0, "H"))
    assert arch.global_layer_count() == 9
    # The prefix goes on the blocks' references, never on the keys handed in.
    with pytest.raises(ValueError) as e:
        st.load_architect_section({"blocks": [{"structure": "pair"}]}, {"pair": pair}, "p_")
    assert str(e.value) == "architect block 0: unknown structure label 'p_pair'."


NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


@pytest.mark.parametrize("call, exc, message", [
    (lambda: st.load_groups_section({}), ValueError, "groups section must be a list."),
    (lambda: st.load_groups_section(None), ValueError, "groups section must be a list."),
    (lambda: st.load_groups_section([{"thick_factor": 1.0}]), ValueError,
     "group: invalid section: missing field `name`"),
    (lambda: st.load_groups_section([], prefix=1), TypeError, "argument 'prefix'"),
    (lambda: st.load_materials_section({}, WL), ValueError, "materials section must be a list."),
    (lambda: st.load_materials_section([{"name": "H", "model": "TableMaterial"}], WL), ValueError,
     "TableMaterial requires n_data"),
    (lambda: st.load_materials_section([], WL.tolist()), TypeError, "argument 'wavelengths'"),
    # The array's layout is checked once the items have converted.
    (lambda: st.load_materials_section([], WL[::2]), TypeError, NOT_CONTIGUOUS),
    (lambda: st.load_materials_section([object()], WL[::2]), ValueError, "cannot convert <object object at"),
    (lambda: st.load_architect_section({"blocks": []}, []), TypeError, "argument 'structures'"),
    (lambda: st.load_architect_section({"blocks": []}, {"s": st.Group("s")}), TypeError, "argument 'structures'"),
    (lambda: st.load_architect_section({"blocks": []}, {1: st.Structure()}), TypeError, "argument 'structures'"),
    (lambda: st.load_architect_section([], {}), ValueError, "architect section needs 'blocks'."),
    (lambda: st.load_architect_section({"blocks": [["s", False, 1, "", 1, 0]]}, {}), ValueError,
     "block: invalid section: invalid length 6, expected fewer elements in array"),
    (lambda: st.load_architect_section({"blocks": [["s", False, 0]]}, {"s": st.Structure()}), ValueError,
     "architect block 0: repeat_count must be >= 1."),
])
def test_section_refusals(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value).startswith(message)


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def test_deep_values_raise_instead_of_overflowing_the_stack():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)  # the interpreter's own bound no longer protects the native stack
    try:
        deep = nested(10 ** 5)
        for call in (lambda: st.load_groups_section(deep),
                     lambda: st.load_materials_section([{"name": "H", "model": "Konstant", "params": deep}], WL),
                     lambda: st.load_architect_section({"blocks": deep}, {})):
            with pytest.raises(RecursionError, match="while converting a Python object to JSON"):
                call()
    finally:
        sys.setrecursionlimit(limit)
    # As deep as a document's text may nest is still read (and refused by the reader).
    with pytest.raises(ValueError, match="^group: invalid section: "):
        st.load_groups_section([nested(126)])
    with pytest.raises(RecursionError):
        st.load_groups_section([nested(127)])
