"""LayerSpec and DesignStack from Python: construction and its refusals, the row
dictionaries, and the edits and clamp pass seen through the film list."""

import functools
import json
import math
import operator
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as sm
from corlith._corlith import _structure as st

N = 4


def nk(value, n=N):
    return np.full(n, value, dtype=complex)


def spec(material, thickness, value=None, **kw):
    value = {"H": 2.3, "L": 1.46}.get(material, 1.8) if value is None else value
    return sm.LayerSpec(material, nk(value), thickness, **kw)


def stack(*films):
    return sm.DesignStack(spec("air", 0.0, 1.0), spec("sub", 0.0, 1.52), list(films))


def thicknesses(s):
    return [f["thickness"] for f in s.films()]


# ---------------------------------------------------------------------------
# LayerSpec
# ---------------------------------------------------------------------------


def test_layer_spec_properties_repr_and_copies():
    values = np.array([1.5 + 0.01j, 1.6, 1.7, 1.8])
    row = sm.LayerSpec("SiO2", values, 100.0)
    assert repr(row) == 'LayerSpec(material="SiO2", d=100.000nm, optimize=true, needle=true)'
    assert (row.material, row.thickness, row.coherent, row.rough_type, row.rough_val) == (
        "SiO2", 100.0, True, 0, 0.0)
    values[0] = 9.0  # the row keeps its own copy
    got = row.nk
    assert got.dtype == np.complex128 and got[0] == 1.5 + 0.01j
    got[1] = 0.0
    assert row.nk[1] == 1.6
    odd = sm.LayerSpec('a"b\\c\n', nk(1.5), 12.34567, optimize=False, needle=False)
    assert repr(odd) == 'LayerSpec(material="a\\"b\\\\c\\n", d=12.346nm, optimize=false, needle=false)'
    assert repr(sm.LayerSpec("x", nk(1.5), -0.0)).startswith('LayerSpec(material="x", d=-0.000nm')
    with pytest.raises(AttributeError):
        row.thickness = 5.0


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("m", np.array([], dtype=complex), 1.0), {}, ValueError, "nk must be non-empty"),
    (("m", nk(1.5, 8)[::2], 1.0), {}, TypeError, "The given array is not contiguous or is misaligned."),
    (("m", nk(1.5), -1.0), {}, ValueError, "thickness must be finite and >= 0 (got -1)"),
    (("m", nk(1.5), -0.25), {}, ValueError, "thickness must be finite and >= 0 (got -0.25)"),
    (("m", nk(1.5), math.nan), {}, ValueError, "thickness must be finite and >= 0 (got NaN)"),
    (("m", nk(1.5), math.inf), {}, ValueError, "thickness must be finite and >= 0 (got inf)"),
    (("m", np.ones(N), 1.0), {}, TypeError, "argument 'nk'"),
    (("m", nk(1.5), 1.0), {"coherent": 1}, TypeError, "argument 'coherent'"),
    (("m", nk(1.5), 1.0), {"rough_type": 1.0}, TypeError, "argument 'rough_type'"),
    ((3, nk(1.5), 1.0), {}, TypeError, "argument 'material'"),
])
def test_layer_spec_refusals(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        sm.LayerSpec(*args, **kwargs)
    assert str(info.value).startswith(text)


# ---------------------------------------------------------------------------
# DesignStack construction and reading
# ---------------------------------------------------------------------------


def test_film_dictionaries_rebuild_equal_rows_and_are_copies():
    s = stack(spec("H", 100.0, rough_type=2, rough_val=0.5), spec("L", 50.5, optimize=False))
    assert repr(s) == "DesignStack(films=2, total=150.50nm)"
    assert s.film_count() == 2 and s.total_thickness() == 150.5
    films = s.films()
    assert list(films[0]) == ["material", "thickness", "nk", "coherent", "rough_type",
                              "rough_val", "optimize", "needle"]
    for d in films:
        rebuilt = sm.LayerSpec(**d)
        for key, value in d.items():
            assert np.array_equal(getattr(rebuilt, key), value), key
    films[0]["nk"][:] = 0.0
    assert s.films()[0]["nk"][0] == 2.3
    d = s.to_dict()
    assert list(d) == ["ambient", "substrate", "films", "num_wavs"]
    assert d["num_wavs"] == N and d["substrate"]["material"] == "sub"
    empty = sm.DesignStack(spec("air", 0.0, 1.0), spec("sub", 0.0, 1.52), ())
    assert empty.films() == [] and empty.film_count() == 0 and empty.to_dict()["films"] == []


def test_construction_refusals():
    amb, sub = spec("air", 0.0, 1.0), spec("sub", 0.0, 1.52)
    with pytest.raises(ValueError, match=r"^substrate nk length 3 != ambient nk length 4$"):
        sm.DesignStack(amb, sm.LayerSpec("sub", nk(1.52, 3), 0.0), [])
    with pytest.raises(ValueError, match=r"^film 0 \('H'\) is marked coherent = false"):
        sm.DesignStack(amb, sub, [spec("H", 10.0, coherent=False)])
    for films in ("abc", (f for f in [spec("H", 1.0)])):
        with pytest.raises(TypeError, match=r"^argument 'films': "):
            sm.DesignStack(amb, sub, films)
    with pytest.raises(TypeError, match=r"^argument 'films': "):
        sm.DesignStack(amb, sub, [spec("H", 1.0), "H"])
    with pytest.raises(TypeError, match=r"^argument 'ambient': "):
        sm.DesignStack(None, sub, [])


def test_absorbing_ambient_warns_and_is_made_transparent():
    amb = sm.LayerSpec("air", np.array([1.0, 1.0 + 1e-3j, 1.1, 1.2]), 0.0)
    with pytest.warns(UserWarning) as rec:
        s = sm.DesignStack(amb, spec("sub", 0.0, 1.52), [spec("H", 10.0)])
    assert len(rec) == 1
    assert str(rec[0].message).startswith(
        "DesignStack: warning: the incident medium (layer 0) is absorbing at 1 of 4 wavelengths "
        "(first at index 1: 1+0.001i; largest |Im(n)| = 0.001).")
    got = s.to_dict()["ambient"]["nk"]
    assert np.array_equal(got, [1.0, 1.0, 1.1, 1.2])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            sm.DesignStack(amb, spec("sub", 0.0, 1.52), [])


# ---------------------------------------------------------------------------
# Edits
# ---------------------------------------------------------------------------


def test_set_thickness_stores_or_refuses():
    s = stack(spec("H", 10.0), spec("L", 20.0))
    assert s.set_thickness(1, 25) is None
    assert thicknesses(s) == [10.0, 25.0]
    for idx, t, text in [(2, 5.0, "film_idx 2 out of range"),
                         (0, -5.0, "set_thickness: thickness must be finite and >= 0 (got -5)"),
                         (0, math.nan, "set_thickness: thickness must be finite and >= 0 (got NaN)")]:
        with pytest.raises(ValueError) as info:
            s.set_thickness(idx, t)
        assert str(info.value) == text
    with pytest.raises(OverflowError):
        s.set_thickness(-1, 1.0)
    assert thicknesses(s) == [10.0, 25.0]


def test_needle_seed_remove_and_merge_round_trip():
    s = stack(spec("H", 100.0), spec("L", 80.0))
    s.insert_needle_seed(0, 30.0, spec("L", 2.0))
    films = s.films()
    assert [f["material"] for f in films] == ["H", "L", "H", "L"]
    assert thicknesses(s) == [30.0, 2.0, 70.0, 80.0]
    assert np.array_equal(films[2]["nk"], films[0]["nk"])
    removed = s.remove_film(1)
    assert isinstance(removed, sm.LayerSpec) and removed.thickness == 2.0
    assert s.merge_adjacent() == 1
    assert thicknesses(s) == [100.0, 80.0]
    with pytest.raises(ValueError, match=r"^film_idx 2 out of range \(2 films\)$"):
        s.remove_film(2)


@pytest.mark.parametrize("idx, depth, seed, text", [
    (0, math.nan, spec("L", 2.0), "insert_needle_seed: depth NaN nm is not within film 0 ('H', 0..100 nm)"),
    (0, 100.5, spec("L", 2.0), "insert_needle_seed: depth 100.5 nm is not within film 0 ('H', 0..100 nm)"),
    (0, -1.0, spec("L", 2.0), "insert_needle_seed: depth -1 nm is not within film 0 ('H', 0..100 nm)"),
    (0, 10.0, sm.LayerSpec("L", nk(1.46, N + 1), 2.0),
     "insert_needle_seed: seed ('L') nk length 5 != stack nk length 4"),
    (0, 10.0, sm.LayerSpec("L", nk(1.46, 2), 2.0),
     "insert_needle_seed: seed ('L') nk length 2 != stack nk length 4"),
    (1, 10.0, spec("L", 2.0), "film_idx 1 out of range (1 films)"),
])
def test_needle_seed_refusals_leave_stack_unchanged(idx, depth, seed, text):
    s = stack(spec("H", 100.0))
    with pytest.raises(ValueError) as info:
        s.insert_needle_seed(idx, depth, seed)
    assert str(info.value) == text
    assert thicknesses(s) == [100.0] and s.film_count() == 1


@pytest.mark.parametrize("films, bounds, result, after", [
    ([1.0, 50.0], (2.0, 1000.0), (1, 0), [50.0]),
    ([1500.0], (2.0, 1000.0), (0, 1), [1000.0]),
    ([1.0, 1500.0], (0.0, math.inf), (0, 0), [1.0, 1500.0]),
])
def test_clamp_all(films, bounds, result, after):
    s = stack(*[spec("H" if i % 2 == 0 else "L", t) for i, t in enumerate(films)])
    assert s.clamp_all(*bounds) == result
    assert thicknesses(s) == after


@pytest.mark.parametrize("films, result, after", [
    # Removing the thin L joins the H films around it into 1300 nm of H: the
    # joined film is brought to the ceiling as a whole, in proportion.
    ([("H", 600.0), ("L", 1.0), ("H", 700.0)], (1, 1), [6000 / 13, 7000 / 13]),
    # Neighbours given as two films are one film as well.
    ([("H", 600.0), ("H", 700.0)], (0, 1), [6000 / 13, 7000 / 13]),
    # A joined film within the ceiling, and films of one name but another
    # index (two films that stay two), are left as they are.
    ([("H", 600.0), ("L", 1.0), ("H", 300.0)], (1, 0), [600.0, 300.0]),
    ([("H", 600.0), ("L", 1.0), ("H", 700.0, 2.31)], (1, 0), [600.0, 700.0]),
])
def test_clamp_all_holds_the_ceiling_over_joined_films(films, result, after):
    s = stack(*[spec(*f) for f in films])
    assert s.clamp_all(2.0, 1000.0) == result
    assert thicknesses(s) == pytest.approx(after, rel=1e-12)
    # However the films are merged, none is above the ceiling.
    s.merge_adjacent()
    assert max(thicknesses(s)) <= 1000.0


def pinned_profile(thickness):
    # A graded film kept as background with no index step: pinned rows of the
    # base index (11 of them for 300 nm), which join a plain film of the same
    # material.
    with pytest.warns(UserWarning, match=r"inh_delta 0 expands to \d+ identical sub-layers"):
        return st.Layer(thickness, "H", inhomogen=True, inh_delta=0.0, optimize=False, needle=False)


@pytest.mark.parametrize("films, after", [
    # The free film alone gives way: the joined film holds the ceiling and
    # the profile keeps its rows.
    ([("profile", 300.0), ("H", 800.0)], [300.0 / 11] * 11 + [700.0]),
    ([("H", 400.0), ("profile", 300.0), ("H", 500.0)],
     [400.0 * 7 / 9] + [300.0 / 11] * 11 + [500.0 * 7 / 9]),
    # A pinned plain film keeps its thickness too.
    ([("pinned", 600.0), ("H", 700.0)], [600.0, 400.0]),
])
def test_clamp_all_scales_only_free_rows_of_a_joined_film(films, after):
    layers = [pinned_profile(t) if kind == "profile" else st.Layer(t, "H", optimize=kind == "H")
              for kind, t in films]
    s = from_design(layers, background=("H",))
    pinned = [not f["optimize"] for f in s.films()]
    before = thicknesses(s)
    assert s.clamp_all(2.0, 1000.0) == (0, 1)
    got = thicknesses(s)
    assert got == pytest.approx(after, rel=1e-12)
    assert [t for t, p in zip(got, pinned) if p] == [t for t, p in zip(before, pinned) if p]
    # The film's thickness as a stack sums it, row after row in double
    # precision (from 3.12, Python's sum() compensates the rounding and can
    # land an ulp above that).
    assert functools.reduce(operator.add, got) <= 1000.0


@pytest.mark.parametrize("films, text", [
    # Pinned rows that alone are above the ceiling are refused as a profile
    # alone is, whatever else the joined film holds.
    ([("profile", 600.0), ("profile", 600.0)], "1200.0"),
    ([("profile", 300.0), ("pinned", 800.0), ("H", 50.0)], "1100.0"),
    ([("profile", 1100.0)], "1100.0"),
])
def test_clamp_all_refuses_pinned_rows_above_the_ceiling(films, text):
    layers = [pinned_profile(t) if kind == "profile" else st.Layer(t, "H", optimize=kind == "H")
              for kind, t in films]
    s = from_design(layers, background=("H",))
    before = thicknesses(s)
    with pytest.raises(ValueError) as info:
        s.clamp_all(2.0, 1000.0)
    assert str(info.value) == (f"clamp_all: span 'H' is {text} nm thick, above the 1000.0 nm ceiling - "
                               "refusing rather than rescaling a profile")
    assert thicknesses(s) == before


@pytest.mark.parametrize("bounds", [(0.0, 0.0), (-1.0, 5.0), (math.nan, 5.0), (1.0, math.nan)])
def test_clamp_all_bound_refusals(bounds):
    s = stack(spec("H", 1.0))
    with pytest.raises(ValueError, match=r"^need 0 <= min_nm < max_nm$"):
        s.clamp_all(*bounds)
    assert thicknesses(s) == [1.0]


# ---------------------------------------------------------------------------
# Stacks from a design request
# ---------------------------------------------------------------------------

REQUEST = """{
  "library": [{"name": "H", "model": "Konstant", "params": {"n": 2.3}},
              {"name": "L", "model": "Konstant", "params": {"n": 1.46}}],
  "structure": {"label": "", "layers": [
      {"material_code": "H", "thickness_nm": 100, "inhomogen": true, "optimize": false},
      {"material_code": "L", "thickness_nm": 80}]},
  "contrast": {"L": "H"}
}"""


def test_design_from_config_builds_stack_contrast_and_warns():
    wl = np.array([450.0, 550.0, 650.0])
    with pytest.warns(UserWarning) as rec:
        s, contrast = sm.DesignStack.design_from_config(REQUEST, wl)
    assert [str(w.message) for w in rec] == [
        "design_from_config: warning: DesignStack::from_design: film 'H' is graded (inhomogen) - the "
        "pipeline treats it as homogeneous (base index, profile dropped); needle/thickness steps "
        "assume uniform slabs. Pin it (optimize=False, needle=False) to keep the profile as background."]
    assert [f["material"] for f in s.films()] == ["H", "L"]
    assert s.to_dict()["substrate"]["material"] == "sub"
    assert np.array_equal(s.to_dict()["substrate"]["nk"], np.full(3, 1.52 + 0j))
    seed = contrast["L"]
    assert isinstance(seed, sm.LayerSpec) and seed.material == "L_seed"
    assert np.array_equal(seed.nk, np.full(3, 2.3 + 0j))


def outer_film_warning(code, row, side, boundary):
    article = "an" if side == "ambient" else "a"
    return (f'design_from_config: warning: film "{code}" (structure row {row}) is 0 nm thick at the {side} side of '
            f'a structure without {article} {side} row - ambient and substrate rows need "layer_type": 0 and '
            f'"layer_type": 2; the design takes the default {boundary} there')


@pytest.mark.parametrize("types, warned, boundaries", [
    # Rows meant as cement | H | BK7 without their layer_type are films of 0 nm.
    ((None, None), [outer_film_warning("cement", 0, "ambient", "ambient (n = 1)"),
                    outer_film_warning("BK7", 2, "substrate", "substrate (n = 1.52)")], (1.0, 1.52)),
    ((0, None), [outer_film_warning("BK7", 2, "substrate", "substrate (n = 1.52)")], (1.56, 1.52)),
    ((0, 2), [], (1.56, 1.5168)),
    # A film of 0 nm between the films is a start like any other.
    ((0, 2, "inner"), [], (1.56, 1.5168)),
])
def test_design_from_config_warns_of_a_forgotten_layer_type(types, warned, boundaries):
    library = [{"name": n, "model": "Konstant", "params": {"n": v}}
               for n, v in (("H", 2.3), ("L", 1.46), ("cement", 1.56), ("BK7", 1.5168))]

    def row(code, thickness, layer_type=None):
        return {"material_code": code, "thickness_nm": thickness,
                **({} if layer_type is None else {"layer_type": layer_type})}

    films = [row("H", 100.0)] + ([row("L", 0.0)] if "inner" in types else [])
    rows = [row("cement", 0.0, types[0]), *films, row("BK7", 0.0, types[1])]
    req = json.dumps({"library": library, "structure": {"label": "", "layers": rows}})
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        s, _ = sm.DesignStack.design_from_config(req, WL3)
    assert [str(w.message) for w in rec] == warned
    d = s.to_dict()
    assert (d["ambient"]["nk"][0], d["substrate"]["nk"][0]) == boundaries


def test_design_from_config_refusals():
    wl = np.array([450.0, 550.0, 650.0])
    with pytest.raises(ValueError, match=r"^design_from_config: invalid request: "):
        sm.DesignStack.design_from_config("{not json", wl)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        sm.DesignStack.design_from_config(REQUEST, np.linspace(400, 700, 6)[::2])
    bad = REQUEST.replace('"contrast": {"L": "H"}', '"contrast": {"L": "X"}')
    with pytest.raises(ValueError) as info:
        sm.DesignStack.design_from_config(bad, wl)
    assert str(info.value) == ('material code "X" not found in library (it is the seed material that "contrast" '
                               'gives host "L"; add "X" to "library" or map the host to a code the library has)')


# ---------------------------------------------------------------------------
# from_design
# ---------------------------------------------------------------------------

WL3 = np.array([450.0, 550.0, 650.0])
NK3 = {"H": np.full(3, 2.3 + 0j), "L": np.full(3, 1.46 + 0j)}


def boundary(material, value):
    return sm.LayerSpec(material, np.full(3, value, dtype=complex), 0.0)


def from_design(films, nk=None, groups=None, wl=WL3, ambient=None, **kw):
    return sm.DesignStack.from_design(ambient or boundary("air", 1.0), boundary("sub", 1.52), films,
                                      NK3 if nk is None else nk, {} if groups is None else groups, wl, **kw)


def test_from_design_expands_groups_and_interface_slices():
    group = st.Group("H", thick_factor=1.1, n_factor=1.2)
    films = [st.Layer(100.0, "H"), st.Layer(80.0, "L", interface=True, interface_thickness=5.0)]
    s = from_design(films, groups={"H": group})
    rows = s.films()
    assert [r["material"] for r in rows] == ["H", "L", "L"]
    # The group scales the H film's thickness and index; the slice takes 5 nm
    # off the L film's bulk and is never refined or split.
    assert [r["thickness"] for r in rows] == pytest.approx([110.0, 5.0, 75.0], rel=1e-14)
    assert np.allclose(rows[0]["nk"], 2.3 * 1.2)
    assert [(r["optimize"], r["needle"]) for r in rows] == [(True, True), (False, False), (True, True)]
    assert type(s) is sm.DesignStack and s.to_dict()["num_wavs"] == 3
    # The group was read at the call: later changes do not reach the stack.
    group.thick_factor = 2.0
    assert s.films()[0]["thickness"] == pytest.approx(110.0)


def test_from_design_warns_with_the_engine_texts():
    graded = st.Layer(100.0, "H", inhomogen=True, optimize=False)
    absorbing = sm.LayerSpec("air", np.array([1.0, 1.0 + 1e-3j, 1.0]), 0.0)
    with pytest.warns(UserWarning) as rec:
        s = from_design([graded, st.Layer(80.0, "L")], ambient=absorbing)
    texts = [str(w.message) for w in rec]
    assert len(texts) == 2
    assert texts[0].startswith("the incident medium (layer 0) is absorbing at 1 of 3 wavelengths")
    assert texts[1].startswith("DesignStack::from_design: film 'H' is graded (inhomogen) - the pipeline treats")
    assert [r["material"] for r in s.films()] == ["H", "L"]
    assert np.array_equal(s.to_dict()["ambient"]["nk"], [1.0, 1.0, 1.0])
    # Named as background: the profile stays, pinned, without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pinned = from_design([graded, st.Layer(80.0, "L")], background=("H",))
        rows = pinned.films()
        assert len(rows) > 2 and all(not r["optimize"] and not r["needle"] for r in rows[:-1])
        # A warning turned into an error stops the call: nothing is returned.
        with pytest.raises(UserWarning, match=r"^DesignStack::from_design: film 'H' is graded"):
            from_design([graded])


def test_from_design_refusals():
    films = [st.Layer(100.0, "H")]
    strided = np.full(6, 2.3 + 0j)[::2]
    cases = [
        (dict(films="H"), TypeError, "argument 'films': "),
        (dict(films=[spec("H", 1.0)]), TypeError, "argument 'films': "),
        (dict(nk=[("H", NK3["H"])]), TypeError, "argument 'nk': "),
        (dict(nk={1: NK3["H"]}), TypeError, "argument 'nk': "),
        (dict(nk={"H": NK3["H"].real}), TypeError, "argument 'nk': "),
        (dict(groups={"H": 1.0}), TypeError, "argument 'groups': "),
        (dict(wl=[450.0, 550.0, 650.0]), TypeError, "argument 'wavelengths': "),
        (dict(background="H"), TypeError, "argument 'background': "),
        (dict(background=[1]), TypeError, "argument 'background': "),
        (dict(nk={"H": strided}), TypeError, "The given array is not contiguous or is misaligned."),
        (dict(wl=np.linspace(450.0, 650.0, 5)[::2]), TypeError,
         "The given array is not contiguous or is misaligned."),
        # An empty array passes the layout check; the engine judges its length.
        (dict(nk={"H": np.zeros(0, complex)}), ValueError, "DictProvider: 'H' has 0 points, grid has 3."),
        (dict(wl=np.array([450.0, 550.0])), ValueError,
         "DesignStack::from_design: boundary nk length != grid length."),
    ]
    for change, exc, text in cases:
        args = dict(films=films)
        args.update(change)
        with pytest.raises(exc) as info:
            from_design(**args)
        assert str(info.value).startswith(text), (change, str(info.value))
