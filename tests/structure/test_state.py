"""State dictionaries of groups and structures, the schema gate, validation, baking and apply_error."""

import json
import math

import numpy as np
import pytest

from corlith._corlith import _structure as st

ZERO = dict.fromkeys(["abs_mean_delta_g", "abs_std_dev", "rel_mean_delta_g", "rel_std_dev",
                      "abs_mean_delta_h", "abs_variance", "rel_mean_delta_h", "rel_variance"], 0.0)


def full_structure():
    g = st.Group("H", 1.02, 0.5, 1.01, 0.9, 0.01, 0.2, 0.1)
    g.error_mask = [1, 0, 1, 0, 1, 0]
    g.optimization_mask = [0, 1, 0, 1, 0, 1, 0]
    g.set_error_type("n", 2)
    g.set_error_params("k", dict(ZERO, abs_std_dev=0.003, rel_variance=0.25))
    layers = [st.Layer(0.0, "air", layer_type=0),
              st.Layer(120.0, "H", roughness=1.5, rough_type=3, interface=True, interface_thickness=2.0,
                       optimize=False, needle=False),
              st.Layer(90.0, "L", inhomogen=True, inh_mode={"RateCapped": {"rate": 0.05, "cap": 0.2}}),
              st.Layer(60.0, "mix", gradient={"material_a": "H", "material_b": "L",
                                              "ema": {"PowerLaw": {"alpha": 0.4}},
                                              "mode": {"RateCapped": {"rate": 0.01, "f_max": 0.8}},
                                              "sublayers": 12}),
              st.Layer(1e6, "glass", coherent=False, layer_type=2)]
    return st.Structure(layers, {"H": g})


def test_structure_state_round_trips_through_json():
    s = full_structure()
    state = s.get_state()
    assert list(state) == ["groups", "layers", "schema_version"] and state["schema_version"] == 2
    back = st.Structure.from_state(json.loads(json.dumps(state)))
    assert back.get_state() == state
    # field by field through the properties, so a field the writer dropped on both sides still shows
    fields = ["thickness", "material", "coherent", "roughness", "rough_type", "inhomogen", "inh_delta", "interface",
              "interface_thickness", "optimize", "needle", "layer_type", "inh_mode", "gradient"]
    assert [[getattr(l, f) for f in fields] for l in back] == [[getattr(l, f) for f in fields] for l in s]
    group_fields = ["group_name", "thick_factor", "thick_summand", "n_factor", "k_factor", "inh_delta_summand",
                    "roughness_summand", "interface_summand", "error_mask", "optimization_mask", "n_error_type",
                    "k_error_params"]
    assert [getattr(back.group_dict["H"], f) for f in group_fields] == [
        getattr(s.group_dict["H"], f) for f in group_fields]
    assert back.group_dict["H"].get_state() == s.group_dict["H"].get_state()
    # the new structure shares no cell with the old one
    back.group_dict["H"].n_factor = 2.0
    assert s.group_dict["H"].n_factor == 1.01


def test_group_state_round_trip_and_independence():
    g = full_structure().group_dict["H"]
    state = g.get_state()
    assert len(state) == 23 and state["schema_version"] == 2 and state == g.get_properties()
    h = st.Group.from_state(json.loads(json.dumps(state)))
    assert h.get_state() == state
    h.k_factor = 0.5
    assert g.k_factor == 0.9
    with pytest.raises(TypeError, match="argument 'state'"):
        st.Group.from_state([])
    with pytest.raises(ValueError, match="schema_version"):
        st.Group.from_state({k: v for k, v in state.items() if k != "schema_version"})


@pytest.mark.parametrize("state, text", [
    ({}, "X: missing schema_version tag (malformed state)."),
    ({"schema_version": None}, "X: missing schema_version tag (malformed state)."),
    ({"schema_version": 0}, "X: schema_version 0 unsupported (this code reads up to 2); refusing a stale state."),
    ({"schema_version": 3}, "X: schema_version 3 unsupported (this code reads up to 2); refusing a state written by "
                            "a newer build - upgrade corlith to read it."),
    ({"schema_version": 2.0}, "X: schema_version must be an integer."),
    ({"schema_version": "2"}, "X: schema_version must be an integer."),
    ({"schema_version": -1}, "X: schema_version must be an integer."),
    ({"schema_version": 2 ** 32}, "X: schema_version must be an integer."),
])
def test_schema_gate_texts(state, text):
    with pytest.raises(ValueError) as e:
        st.check_schema_version(state, "X")
    assert str(e.value) == text


def test_schema_gate_accepts_1_and_2_and_structure_reader_uses_it():
    assert st.check_schema_version({"schema_version": 1}, "X") is None
    assert st.check_schema_version({"schema_version": 2}, "X") is None
    with pytest.raises(ValueError, match=r"^Corlith_Structure: missing schema_version tag \(malformed state\)\.$"):
        st.Structure.from_state({"layers": [], "groups": {}})
    with pytest.raises(TypeError, match="argument 'state'"):
        st.check_schema_version([], "X")


def test_apply_error_unfloored_seeded_and_refusals():
    p = dict(ZERO, abs_std_dev=1.0)
    assert st.apply_error(-5.0, 0, ZERO) == -5.0
    assert st.apply_error(100.0, 0, p, seed=3) == st.apply_error(100.0, 0, p, 3)
    g = st.Group("g")
    g.set_error_params("thickness", p)
    assert st.apply_error(100.0, 0, p, seed=3) == g.thickness_error(100.0, seed=3)
    for call, exc, text in [
        (lambda: st.apply_error(1.0, 3, ZERO), ValueError, "ErrorType: invalid discriminant 3 (valid: 0, 1, 2)."),
        (lambda: st.apply_error(1.0, 0, dict(ZERO, abs_std_dev=math.nan)), ValueError,
         "apply_error: malformed params (invalid type: null"),
        (lambda: st.apply_error(1.0, 0, []), TypeError, "argument 'params'"),
        (lambda: st.apply_error(1.0, 0, ZERO, seed=2 ** 64), OverflowError, ""),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value).startswith(text)


def test_validate_and_bake():
    wl = np.array([500.0, 600.0, 700.0])
    lib = {"air": np.ones(3, complex), "H": np.full(3, 2.0 + 0.01j), "sub": np.full(3, 1.5 + 0j)}
    g = st.Group("H", 1.1, 2.0)
    s = st.Structure([st.Layer(0, "air"), st.Layer(100, "H"), st.Layer(10, "nope"), st.Layer(0, "sub")],
                     {"H": g}, st.DictProvider(lib, wl))
    findings = s.validate()
    assert findings and any("nope" in f for f in findings)
    s.remove_layer(2)
    assert s.validate() == []
    before = s.solver_inputs().thicknesses
    assert s.bake_films() == 1
    h = s.group_dict["H"]
    assert h.thick_factor == 1.0 and h.thick_summand == 0.0
    assert s[1].thickness == pytest.approx(112.0) and s.solver_inputs().thicknesses.tolist() == before.tolist()
    h.n_factor = 1.5  # n/k scaling is baked into a new table material
    names, shelf = s.bake_materials(wl)
    assert list(names) == ["H"] and shelf.contains(names["H"]) and s[1].material == names["H"]
    assert shelf.export_entry(names["H"])["model"] == "Table"
    np.testing.assert_allclose(shelf.get_nk(names["H"], wl), 1.5 * lib["H"].real + 1j * lib["H"].imag,
                               rtol=0, atol=1e-15)
    with pytest.raises(ValueError, match=r"^bake_materials: wavelengths must be non-empty\.$"):
        s.bake_materials(np.array([]))
    g.n_factor = 1.5
    with pytest.raises(ValueError, match=r"^bake_films: group 'H' has n/k scaling \(1.5, 1\); run bake_materials"):
        st.Structure([st.Layer(10, "H")], {"H": g}).bake_films()


def bake_through_an_architect(s):
    a = st.Architect()
    a.add_structure(s)
    return a.bake_films()


@pytest.mark.parametrize("bake", [st.Structure.bake_films, bake_through_an_architect],
                         ids=["structure", "architect"])
def test_baked_groups_stay_shared_with_the_users_group_objects(bake):
    g = st.Group("H", thick_factor=2.0, thick_summand=1.0, roughness_summand=0.5)
    s = st.Structure([st.Layer(100, "H"), st.Layer(50, "H"), st.Layer(10, "L")], {"H": g})
    from_dict = s.group_dict["H"]
    assert bake(s) == 2
    assert [(x.thickness, x.roughness) for x in s] == [(201.0, 0.5), (101.0, 0.5), (10.0, 0.0)]
    for h in (g, from_dict, s.group_dict["H"]):
        assert (h.thick_factor, h.thick_summand, h.roughness_summand) == (1.0, 0.0, 0.0)
    g.thick_factor = 3.0  # still the structure's group
    assert s.group_dict["H"].thick_factor == 3.0


def test_bake_films_leaves_structures_outside_the_baked_one_alone():
    g = st.Group("H", thick_factor=2.0)
    s = st.Structure([st.Layer(100, "H")], {"H": g})
    other = st.Structure([st.Layer(40, "H")], {"H": g})
    assert s.bake_films() == 1
    assert s[0].thickness == 200.0 and s.group_dict["H"].thick_factor == 1.0
    # the other structure keeps its group, and the Group object stays with it
    assert other[0].thickness == 40.0 and other.group_dict["H"].thick_factor == 2.0 and g.thick_factor == 2.0
