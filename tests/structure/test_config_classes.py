"""The configuration classes of _structure: one document record each, read from a
dict, checked on construction, written back by to_dict."""
import inspect
import math

import numpy as np
import pytest

from corlith._corlith import _structure as st

LAYER_FIELDS = ("`material_code`, `thickness_nm`, `coherent`, `roughness_nm`, `rough_type`, `inhomogen`, "
                "`inh_delta`, `interface`, `interface_thickness_nm`, `optimize`, `needle`, `layer_type`, `gradient`")
GRADIENT = {"material_a": "A", "material_b": "B", "ema": "Looyenga",
            "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "shape": "Linear"}
CLASSES = [st.MaterialDefinition, st.LayerConfig, st.GroupConfig, st.BlockConfig, st.NamedStructureConfig]


def layer(**fields):
    return {"material_code": "H", "thickness_nm": 100, **fields}


def group(**fields):
    return {"name": "g", **fields}


def structure(layers=None, **fields):
    return {"label": "s", "layers": [layer()] if layers is None else layers, **fields}


def material(**fields):
    return {"name": "m", "model": "Konstant", "params": {"n": 1.5}, **fields}


# ---- what to_dict writes --------------------------------------------------------------------------------------

def test_layer_defaults_written_in_key_order():
    d = st.LayerConfig(layer()).to_dict()
    assert list(d.items()) == [
        ("coherent", True), ("gradient", None), ("inh_delta", 0.1), ("inhomogen", False), ("interface", False),
        ("interface_thickness_nm", 0.0), ("layer_type", 1), ("material_code", "H"), ("needle", True),
        ("optimize", True), ("rough_type", 0), ("roughness_nm", 0.0), ("thickness_nm", 100.0)]
    assert type(d["thickness_nm"]) is float


def test_block_defaults_written_in_key_order():
    d = st.BlockConfig({"structure": "cell"}).to_dict()
    assert list(d.items()) == [("inverted", False), ("kind", 1), ("label", ""), ("repeat_count", 1),
                               ("structure", "cell")]


def test_named_structure_without_groups():
    assert st.NamedStructureConfig({"label": "s", "layers": []}).to_dict() == {"groups": [], "label": "s",
                                                                                "layers": []}


def test_material_fields_written_in_key_order():
    d = st.MaterialDefinition(material(params={"n": 1.5, "order": 3},
                                       n_data={"wavelengths": [500, 600], "values": [1.5, 1.4]})).to_dict()
    assert list(d) == ["code", "k_data", "model", "n_data", "name", "params"]
    assert d["code"] is None and d["k_data"] is None
    # Table numbers are written as floats; parameters keep their JSON kind.
    assert list(d["n_data"].items()) == [("values", [1.5, 1.4]), ("wavelengths", [500.0, 600.0])]
    assert type(d["n_data"]["wavelengths"][0]) is float
    assert d["params"] == {"n": 1.5, "order": 3} and type(d["params"]["order"]) is int


def test_table_given_as_two_lists_comes_back_as_a_dict():
    d = st.MaterialDefinition({"name": "t", "model": "TableMaterial",
                               "n_data": [[400, 800], [1.6, 1.5]]}).to_dict()
    assert d["n_data"] == {"wavelengths": [400.0, 800.0], "values": [1.6, 1.5]}


def test_nan_optional_parameter_is_kept_as_none():
    d = st.MaterialDefinition(material(params={"n": 1.5, "k": math.nan})).to_dict()
    assert d["params"] == {"k": None, "n": 1.5}


FULL_GROUP = group(thick_factor=1.02, n_factor=0.99, error_mask=[1, 0, 1, 0, 0, 1],
                   optimization_mask=[1, 0, 1, 1, 0, 0, 1], thickness_error_type=2,
                   thickness_error_params={"rel_std_dev": 0.5, "abs_mean_delta_g": 1.0})


@pytest.mark.parametrize("cls, d", [
    (st.MaterialDefinition, material(code="SIO2", k_data={"wavelengths": [500], "values": [0.001]})),
    (st.MaterialDefinition, {"name": "c", "model": "Cauchy", "params": {"A": 1.45, "B": -0.0036, "C": 0}}),
    (st.LayerConfig, layer(coherent=False, roughness_nm=1.5, rough_type=5, inhomogen=True, inh_delta=1,
                           interface=True, interface_thickness_nm=2, optimize=False, needle=False, layer_type=2,
                           gradient=dict(GRADIENT, sublayers=12))),
    (st.GroupConfig, FULL_GROUP),
    (st.BlockConfig, {"structure": "cell", "inverted": True, "repeat_count": 3, "label": "top", "kind": 0}),
    (st.NamedStructureConfig, structure([layer(), layer(material_code="L", thickness_nm=80.5)],
                                        groups=[FULL_GROUP, group(name="h")])),
], ids=lambda x: x.__name__ if isinstance(x, type) else None)
def test_dictionaries_round_trip(cls, d):
    first = cls(d).to_dict()
    assert cls(first).to_dict() == first
    # Every given value survives (numbers compare equal across int/float).
    for key, value in d.items():
        if key not in ("thickness_error_params", "groups", "gradient", "layers", "params", "k_data"):
            assert first[key] == value, key


def test_structure_rows_are_the_rows_of_their_own_classes():
    rows = [layer(roughness_nm=2.0), layer(material_code="L", gradient=GRADIENT)]
    d = st.NamedStructureConfig(structure(rows, groups=[FULL_GROUP])).to_dict()
    assert d["layers"] == [st.LayerConfig(r).to_dict() for r in rows]
    assert d["groups"] == [st.GroupConfig(FULL_GROUP).to_dict()]
    assert d["groups"][0]["thickness_error_params"]["rel_std_dev"] == 0.5


# ---- what the readers and checks accept and refuse ---------------------------------------------------------------

@pytest.mark.parametrize("cls, d", [
    (st.LayerConfig, layer(inh_delta=0)),
    (st.LayerConfig, layer(inh_delta=1)),
    (st.LayerConfig, layer(rough_type=5, layer_type=2)),
    # Both grading engines on one row is the structure's concern, not the row's.
    (st.LayerConfig, layer(inhomogen=True, gradient=GRADIENT)),
    # A sublayer count outside [2, 256] is only a warning, which the row check ignores.
    (st.LayerConfig, layer(gradient=dict(GRADIENT, sublayers=500))),
    (st.MaterialDefinition, {"name": "c", "model": "Cauchy", "params": {"A": 1.45, "B": 0.0036, "C": 0}}),
    (st.MaterialDefinition, material(params={"n": 1.5, "k": "0.1"})),
    (st.MaterialDefinition, material(code=None, n_data=None, k_data=None)),
    (st.MaterialDefinition, {"name": "t", "model": "TableMaterial", "n_data": {"wavelengths": [], "values": []}}),
    (st.MaterialDefinition, {"name": "s", "model": "SellmeierUrbach",
                             "params": {"B1": 1, "C1": 0.01, "B2": 0.2, "C2": 0.1, "B3": 0, "alpha0": 1,
                                        "Eu": 0.05, "lambda_g": 200}}),
    (st.BlockConfig, {"structure": "no such structure", "kind": 0}),
    (st.GroupConfig, group(thickness_error_type=2, interface_error_type=1, optimization_mask=[0] * 7)),
])
def test_accepted(cls, d):
    assert cls(d).validate() is None


ROUGH9 = "rough_type: RoughnessType: invalid discriminant 9 (valid: 0, 1, 2, 3, 4, 5)."
INVALID = "invalid config: "


@pytest.mark.parametrize("cls, d, message", [
    # named structures: reader texts as they stand, then the rows in order, layers before groups
    (st.NamedStructureConfig, {"layers": []}, "missing field `label`"),
    (st.NamedStructureConfig, structure(note=1), "unknown field `note`, expected one of `label`, `layers`, `groups`"),
    (st.NamedStructureConfig, structure([layer(), layer(), layer(thickness_nm=0)]),
     "layers[2]: thickness_nm must be > 0."),
    (st.NamedStructureConfig, structure([layer(rough_type=9), layer(), layer(thickness_nm=0)]), "layers[0]: " + ROUGH9),
    (st.NamedStructureConfig, structure([layer(), layer(inh_delta=2)], groups=[group(error_mask=[1])]),
     "layers[1]: inh_delta must be in [0, 1]."),
    (st.NamedStructureConfig, structure(groups=[group(), group(name="bad", k_error_type=3)]),
     "group bad: k error type must be 0, 1 or 2."),
    (st.NamedStructureConfig, structure([{"material_code": "H"}]), "missing field `thickness_nm`"),
    # blocks
    (st.BlockConfig, {}, "missing field `structure`"),
    (st.BlockConfig, {"structure": "cell", "repeat_count": 0}, "repeat_count must be >= 1."),
    (st.BlockConfig, {"structure": "cell", "repeat_count": -2}, "repeat_count must be >= 1."),
    (st.BlockConfig, {"structure": "cell", "repeat_count": 2.0}, "invalid type: floating point `2.0`, expected i64"),
    (st.BlockConfig, {"structure": "cell", "kind": 2}, "kind: BlockKind: invalid discriminant 2 (valid: 0, 1)."),
    (st.BlockConfig, {"structure": "cell", "kind": 2, "repeat_count": 0}, "repeat_count must be >= 1."),
    # groups
    (st.GroupConfig, group(optimization_mask=[1] * 6), "group g: optimization_mask must be 7 binary entries."),
    (st.GroupConfig, group(optimization_mask=[1, 1, 1, 2, 1, 1, 1]),
     "group g: optimization_mask must be 7 binary entries."),
    (st.GroupConfig, group(optimization_mask=[1] * 6, error_mask=[1] * 5), "group g: error_mask needs 6 entries."),
    (st.GroupConfig, group(interface_error_type=-1), "group g: interface error type must be 0, 1 or 2."),
    # layer rows: reader failures prefixed, check failures not, checks in order
    (st.LayerConfig, layer(thickness_nm=0), "thickness_nm must be > 0."),
    (st.LayerConfig, layer(thickness_nm=0, roughness_nm=-1), "thickness_nm must be > 0."),
    (st.LayerConfig, layer(roughness_nm=-1, inh_delta=2), "roughness_nm must be >= 0."),
    (st.LayerConfig, layer(rough_type=6), "rough_type: RoughnessType: invalid discriminant 6 (valid: 0, 1, 2, 3, 4, 5)."),
    (st.LayerConfig, layer(inh_delta=1.5), "inh_delta must be in [0, 1]."),
    (st.LayerConfig, layer(interface_thickness_nm=-0.5), "interface_thickness_nm must be >= 0."),
    (st.LayerConfig, layer(layer_type=-1), "layer_type must be 0, 1 or 2 (got -1)."),
    (st.LayerConfig, layer(gradient=dict(GRADIENT, material_b="A")),
     "gradient materials are identical ('A'): a gradient of a material with itself is a spec bug; single-material "
     "drift is inhomogen."),
    (st.LayerConfig, {"material_code": "H"}, INVALID + "missing field `thickness_nm`"),
    (st.LayerConfig, {"thickness_nm": 1}, INVALID + "missing field `material_code`"),
    (st.LayerConfig, layer(thickness_nm=math.nan), INVALID + "invalid type: null, expected f64"),
    (st.LayerConfig, layer(rough_type=2.5), INVALID + "invalid type: floating point `2.5`, expected i32"),
    (st.LayerConfig, layer(rough_type=3000000000), INVALID + "invalid value: integer `3000000000`, expected i32"),
    (st.LayerConfig, layer(coherent=None), INVALID + "invalid type: null, expected a boolean"),
    (st.LayerConfig, layer(thickness=1), INVALID + "unknown field `thickness`, expected one of " + LAYER_FIELDS),
    # material rows
    (st.MaterialDefinition, {"name": "c", "model": "Cauchy"}, "Cauchy: 'A' must be a number."),
    (st.MaterialDefinition, {"name": "c", "model": "Cauchy", "params": {"A": 1, "B": "2", "C": 0}},
     "Cauchy: 'B' must be a number."),
    (st.MaterialDefinition, {"model": "Konstant", "params": {"n": 1.5}}, INVALID + "missing field `name`"),
    (st.MaterialDefinition, {"name": "m"}, INVALID + "missing field `model`"),
    (st.MaterialDefinition, material(params={"n": 0}), "Konstant: 'n' must be > 0."),
    (st.MaterialDefinition, material(params={"n": 1.5, "k": -0.1}), "Konstant: 'k' must be >= 0."),
    (st.MaterialDefinition, material(params={"n": True}), "Konstant: 'n' must be a number."),
    (st.MaterialDefinition, material(params={"n": math.nan}), "Konstant: 'n' must be a number."),
    (st.MaterialDefinition, {"name": "s", "model": "Sellmeier", "params": {"B1": 1, "C1": 0.01, "B2": 0.2}},
     "Sellmeier: 'C2' must be a number."),
    (st.MaterialDefinition, {"name": "s", "model": "Sellmeier",
                             "params": {"B1": 1, "C1": 0.01, "B2": 0.2, "C2": 0.1, "C3": -1}},
     "Sellmeier: 'C3' must be >= 0."),
    (st.MaterialDefinition, {"name": "u", "model": "CauchyUrbach",
                             "params": {"A": 1.5, "B": 0, "C": 0, "alpha0": 1, "Eu": 0, "lambda_g": 300}},
     "CauchyUrbach: 'Eu' must be > 0."),
    (st.MaterialDefinition, {"name": "t", "model": "TableMaterial"}, "TableMaterial requires n_data"),
    (st.MaterialDefinition, {"name": "t", "model": "TableMaterial", "params": {"k_factor": -1},
                             "n_data": [[500], [1.5]]}, "TableMaterial: 'k_factor' must be >= 0."),
    (st.MaterialDefinition, material(model="cauchy"), "Unknown model: cauchy"),
    (st.MaterialDefinition, {"Name": "m", "model": "Konstant"},
     INVALID + "unknown field `Name`, expected one of `name`, `code`, `model`, `params`, `n_data`, `k_data`"),
    (st.MaterialDefinition, material(params=None), INVALID + "invalid type: null, expected a map"),
])
def test_refused(cls, d, message):
    with pytest.raises(ValueError) as e:
        cls(d)
    assert str(e.value) == message


# ---- the Python face ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_python_face(cls):
    assert str(inspect.signature(cls)) == "(d)"
    assert str(inspect.signature(cls.to_dict)) == "(self, /)"
    assert str(inspect.signature(cls.validate)) == "(self, /)"
    with pytest.raises(TypeError, match=r"^argument 'd': 'list' object is not an instance of 'PyDict'$"):
        cls([])
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    assert [n for n in dir(cls) if not n.startswith("_")] == ["to_dict", "validate"]


def test_dict_subclass_and_keyword_argument():
    class Row(dict):
        pass
    assert st.BlockConfig(d=Row(structure="cell")).to_dict()["structure"] == "cell"


@pytest.mark.parametrize("value, error, pattern", [
    (object(), ValueError, r"^cannot convert <object object at .*> to a material param$"),
    ({1: 2}, TypeError, r"^'int' object is not an instance of 'str'$"),
])
def test_values_python_to_json_refuses_raise_its_own_error(value, error, pattern):
    for cls, d in [(st.MaterialDefinition, material(params={"n": 1.5, "x": value})),
                   (st.BlockConfig, {"structure": "cell", "label": value})]:
        with pytest.raises(error, match=pattern):
            cls(d)


def test_objects_are_independent_of_the_given_dict():
    d = material(params={"n": 1.5})
    m = st.MaterialDefinition(d)
    d["params"]["n"] = -1.0
    out = m.to_dict()
    out["params"]["n"] = 0
    assert m.to_dict()["params"] == {"n": 1.5} and m.validate() is None


def test_written_material_drives_a_provider_to_the_closed_form():
    # The record a MaterialDefinition writes is a usable material: a Cauchy row
    # evaluates to n = A + B / lam^2 + C / lam^4 (lam in micrometres), k = 0.
    A, B, C = 1.45, 0.0036, 2e-5
    d = st.MaterialDefinition({"name": "c", "model": "Cauchy", "params": {"A": A, "B": B, "C": C}}).to_dict()
    wl = np.array([400.0, 550.0, 700.0, 1200.0])
    nk = st.DictProvider({"c": d}, wl).get_nk("c", wl)
    lam = wl / 1000.0
    np.testing.assert_allclose(nk.real, A + B / lam**2 + C / lam**4, rtol=1e-14)
    assert np.all(nk.imag == 0.0)
