"""The section loaders of _structure: one section of a program document, given as a Python value."""
import json
import sys

import numpy as np
import pytest

from corlith._corlith import _smatrix as sm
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


# A quarter-wave film of index 2 at 600 nm on glass of index 1.5, in air: its
# 50 nm base thickness reaches 75 nm only through the library group's factor.
QW_MATERIALS = [{"name": "air", "model": "Konstant", "params": {"n": 1.0}},
                {"name": "hi", "code": "H", "model": "Konstant", "params": {"n": 2.0}},
                {"name": "glass", "model": "Konstant", "params": {"n": 1.5}}]
QW_GROUPS = [{"name": "H", "thick_factor": 1.5}]
QW_RECORD = {"label": "qw", "layers": [["air", 0, True, 0, 0, False, 0.1, False, 0, False, False, 0],
                                       ["H", 50.0],
                                       ["glass", 0, True, 0, 0, False, 0.1, False, 0, False, False, 2]]}
QW_WL = np.array([450.0, 600.0, 750.0])


def reflectance(structure, provider):
    structure.materials = provider
    out, _ = st.solve_arrays_fn(structure.solver_inputs(), QW_WL, np.array([0.0]), sm.solver_rt_request("u"))
    return out["Rs"][0]


def qw_program(prefix=None):
    doc = {"kind": "program", "schema_version": 2,
           "sections": {"materials": QW_MATERIALS, "groups": QW_GROUPS, "structures": [QW_RECORD]}}
    return st.load_program(json.dumps(doc), QW_WL, prefix)


@pytest.mark.parametrize("prefix", [None, "a_"])
def test_structure_sections_solve_like_the_whole_program(prefix):
    pre = prefix or ""
    provider = st.load_materials_section(QW_MATERIALS, QW_WL, prefix)
    library = st.load_groups_section(QW_GROUPS, prefix)
    one = st.load_structure_section(QW_RECORD, provider, library, prefix)
    named = st.load_named_structures_section([QW_RECORD, dict(QW_RECORD, label="twin")], provider, library,
                                             prefix=prefix)
    assert one.materials is None and sorted(named) == [pre + "qw", pre + "twin"]
    assert all(s.materials is None for s in named.values())
    assert [l.material for l in one.layer_list] == [pre + "air", pre + "H", pre + "glass"]

    r = reflectance(one, provider)
    # Quarter-wave at 600 nm: R = ((n0 ns - n1^2) / (n0 ns + n1^2))^2.
    assert r[1] == pytest.approx(((1.5 - 4.0) / (1.5 + 4.0)) ** 2, abs=1e-12)
    assert r[0] < r[1] and r[2] < r[1]
    whole = qw_program(prefix)
    expected = reflectance(whole["structures"][pre + "qw"], whole["materials"])
    for s in (one, *named.values()):
        assert reflectance(s, provider).tobytes() == expected.tobytes()


def test_library_groups_are_copied_before_the_reader_runs():
    provider = st.load_materials_section(QW_MATERIALS, QW_WL)
    library = st.load_groups_section(QW_GROUPS)
    loaded = [st.load_structure_section(QW_RECORD, provider, library),
              st.load_named_structures_section([QW_RECORD], provider, library)["qw"]]
    before = [reflectance(s, provider).tobytes() for s in loaded]
    library["H"].thick_factor = 1.0
    assert [reflectance(s, provider).tobytes() for s in loaded] == before
    # The given keys are used as they stand: unprefixed groups govern no prefixed layer.
    prefixed = st.load_materials_section(QW_MATERIALS, QW_WL, "a_")
    plain = st.load_structure_section(QW_RECORD, prefixed, st.load_groups_section(QW_GROUPS), "a_")
    with pytest.warns(UserWarning, match="Group 'H' governs no layer material"):
        assert reflectance(plain, prefixed)[1] < 0.2


STRUCTURE_LOADERS = [st.load_structure_section,
                     lambda payload, *rest, **kw: st.load_named_structures_section([payload], *rest, **kw)]


@pytest.mark.parametrize("load", STRUCTURE_LOADERS, ids=["structure", "named"])
def test_structure_loader_argument_refusals(load):
    provider = st.load_materials_section(QW_MATERIALS, QW_WL)
    library = st.load_groups_section(QW_GROUPS)
    cases = [
        ((QW_RECORD, st.DictProvider({}, QW_WL), library), TypeError,
         "argument 'materials': 'DictProvider' object is not an instance of 'SpecProvider'"),
        ((QW_RECORD, None, library), TypeError, "argument 'materials': 'None' is not an instance of 'SpecProvider'"),
        ((QW_RECORD, provider, {"H": st.Layer(1.0, "H")}), TypeError,
         "argument 'library_groups': 'Layer' object is not an instance of 'Group'"),
        ((QW_RECORD, provider, [library["H"]]), TypeError, "argument 'library_groups'"),
        ((QW_RECORD, provider, {1: library["H"]}), TypeError, "argument 'library_groups'"),
        ((QW_RECORD, provider, library, b"p"), TypeError, "argument 'prefix'"),
        (({"label": "qw", "layers": [["H", object()]]}, provider, library), ValueError, "cannot convert <object"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as e:
            load(*args)
        assert str(e.value).startswith(message), args

    # A provider held exclusively by a call in progress cannot be read.
    seen = []

    class Values:
        @property
        def nk(self):
            try:
                load(QW_RECORD, provider, library)
            except RuntimeError as e:
                seen.append(str(e))
            return np.full(QW_WL.size, 1.7 + 0j)

    provider.insert("extra", Values())
    assert seen == ["Already mutably borrowed"]
    assert load(QW_RECORD, provider, library)  # the borrow is released


@pytest.mark.parametrize("call, message", [
    (lambda p, g: st.load_named_structures_section({}, p, g), "structures section must be a list."),
    (lambda p, g: st.load_named_structures_section(None, p, g), "structures section must be a list."),
    (lambda p, g: st.load_named_structures_section([QW_RECORD, QW_RECORD], p, g), "duplicate structure label 'qw'."),
    (lambda p, g: st.load_named_structures_section([QW_RECORD, QW_RECORD], p, g, "x"),
     "duplicate structure label 'xqw'."),
    (lambda p, g: st.load_named_structures_section([{"layers": 5}], p, g), "structure: invalid section: "),
    (lambda p, g: st.load_structure_section({"label": "s", "layers": [["Z", 10.0]]}, p, g),
     'material code "Z" not found in provider'),
    (lambda p, g: st.load_structure_section({"label": "s", "layers": [["Z", 10.0]]}, p, g, "b_"),
     'material code "b_Z" not found in provider'),
])
def test_structure_section_reader_refusals(call, message):
    with pytest.raises(ValueError) as e:
        call(st.load_materials_section(QW_MATERIALS, QW_WL), st.load_groups_section(QW_GROUPS))
    assert str(e.value).startswith(message)
