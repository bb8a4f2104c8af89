"""load_program and load_program_file: whole program documents into native objects."""
import copy
import json
import os
import pathlib

import numpy as np
import pytest

from corlith._corlith import _smatrix as sm
from corlith._corlith import _structure as st

WL = np.linspace(400.0, 850.0, 31)
ANGLES = np.array([0.0, 35.0, 60.0])
RT = sm.solver_rt_request("u")

AIR = {"name": "air", "model": "Konstant", "params": {"n": 1.0}}
TITANIA = {"name": "titania", "code": "H", "model": "Cauchy", "params": {"A": 2.2, "B": 0.021, "C": 0.0004}}
SILICA = {"name": "silica", "code": "L", "model": "Sellmeier",
          "params": {"B1": 0.6961663, "C1": 0.0046791, "B2": 0.4079426, "C2": 0.0135121,
                     "B3": 0.8974794, "C3": 97.934}}
# An absorbing tabulated substrate, in the positional row form.
GLASS = ["glass", "sub", "TableMaterial", {},
         {"wavelengths": [350, 600, 900], "values": [1.53, 1.52, 1.51]},
         {"wavelengths": [350, 900], "values": [0.001, 0.0]}]
AMBIENT = ["air", 0, True, 0, 0, False, 0.1, False, 0, False, False, 0]
SUBSTRATE = ["sub", 0, True, 0, 0, False, 0.1, False, 0, False, False, 2]

COMPLETE = {
    "kind": "program", "schema_version": 2, "name": "dichroic",
    "sections": {
        "materials": [AIR, TITANIA, SILICA, GLASS],
        "groups": [{"name": "H", "thick_factor": 1.02, "n_factor": 0.99, "k_factor": 1.0},
                   ["L", 0.98, 1.5]],
        "structures": [
            {"label": "top", "layers": [AMBIENT, {"material_code": "H", "thickness_nm": 55.0}, SUBSTRATE]},
            {"label": "pair", "layers": [["H", 61.0],
                                         {"material_code": "L", "thickness_nm": 93.5, "roughness_nm": 1.5}]},
            {"label": "base", "layers": [AMBIENT, ["L", 120.0],
                                         ["sub", 0, False, 0, 0, False, 0.1, False, 0, False, False, 2]]},
        ],
        "architect": {"blocks": [
            {"structure": "top", "kind": 0, "label": "cap"},
            ["pair", False, 3, "mirror", 1],
            ["pair", True, 2, "inverted", 1],
            {"structure": "base", "kind": 0},
        ]},
        "design": {"core": {"layers": [["H", 80.0], ["L", 100.0, True, 0.5]]}},
        "environments": [
            {"name": "air", "stack": [{"layers": [AMBIENT]}, {"design": "core"}, [[["sub", 0]]]]},
            ["immersed", [[[{"material_code": "oil", "thickness_nm": 0, "layer_type": 0}]], [None, "core"]]],
        ],
    },
}
KEYS = ["name", "materials", "groups", "structures", "architect", "design", "environments"]
ROW_KEYS = {"material_code", "thickness_nm", "coherent", "roughness_nm", "rough_type", "inhomogen", "inh_delta",
            "interface", "interface_thickness_nm", "optimize", "needle", "layer_type", "gradient"}


def text_of(doc):
    return json.dumps(doc, indent=1)


def program(**sections):
    return json.dumps({"kind": "program", "schema_version": 1, "sections": sections})


def solve(arrays):
    out, _ = st.solve_arrays_fn(arrays, WL, ANGLES, RT)
    return out


def load_text(doc, wl=WL, prefix=None):
    return st.load_program(text_of(doc), wl, prefix)


@pytest.fixture(params=["text", "file"])
def load(request, tmp_path):
    """Loads a document through load_program or through load_program_file."""
    def run(doc, wl=WL, prefix=None):
        if request.param == "text":
            return st.load_program(text_of(doc), wl, prefix)
        path = tmp_path / "program.json"
        path.write_text(text_of(doc), encoding="utf-8")
        return st.load_program_file(str(path), wl, prefix=prefix)
    return run


def test_complete_program_loads_every_section(load):
    p = load(COMPLETE)
    assert list(p) == KEYS
    assert p["name"] == "dichroic"
    mats = p["materials"]
    assert isinstance(mats, st.SpecProvider)
    assert sorted(mats.names()) == ["H", "L", "air", "sub"]  # codes win over names
    assert np.array_equal(mats.grid, WL)

    groups = p["groups"]
    assert sorted(groups) == ["H", "L"]
    assert (groups["H"].thick_factor, groups["H"].n_factor) == (1.02, 0.99)
    assert (groups["L"].thick_factor, groups["L"].thick_summand) == (0.98, 1.5)

    structures = p["structures"]
    assert sorted(structures) == ["base", "pair", "top"]
    for s in structures.values():
        assert s.materials is mats
    assert [l.material for l in structures["pair"].layer_list] == ["H", "L"]
    assert structures["pair"].layer_list[1].roughness == 1.5

    arch = p["architect"]
    assert isinstance(arch, st.Architect) and arch.materials is None
    assert arch.global_layer_count() == 3 + 3 * 2 + 2 * 2 + 3

    # Both texts compact, keys sorted, every row with its 13 keys.
    for key in ("design", "environments"):
        assert " " not in p[key] and "\n" not in p[key]
    design = json.loads(p["design"])
    assert list(design) == ["core"] and list(design["core"]) == ["layers"]
    rows = design["core"]["layers"]
    assert [set(r) for r in rows] == [ROW_KEYS, ROW_KEYS]
    assert rows[1]["roughness_nm"] == 0.5 and rows[1]["gradient"] is None and rows[0]["optimize"] is True
    envs = json.loads(p["environments"])
    assert [e["name"] for e in envs] == ["air", "immersed"]
    assert [s["design"] for s in envs[0]["stack"]] == [None, "core", None]
    assert envs[1]["stack"][0]["layers"][0]["material_code"] == "oil"
    assert envs[1]["stack"][1] == {"design": "core", "layers": None}
    assert p["design"] == json.dumps(design, separators=(",", ":"), sort_keys=True)


def hand_built():
    """The coating of COMPLETE from the classes of _structure, without any document."""
    provider = st.SpecProvider({
        "air": {"model": "Konstant", "params": {"n": 1.0}},
        "H": {"model": "Cauchy", "params": TITANIA["params"]},
        "L": {"model": "Sellmeier", "params": SILICA["params"]},
        "sub": {"model": "Table", "params": {"n_data": [[350, 600, 900], [1.53, 1.52, 1.51]],
                                             "k_data": [[350, 900], [0.001, 0.0]]}},
    }, WL)

    def groups():
        h = st.Group("H", thick_factor=1.02, n_factor=0.99)
        return {"H": h, "L": st.Group("L", thick_factor=0.98, thick_summand=1.5)}

    def ambient():
        return st.Layer(0, "air", optimize=False, needle=False, layer_type=0)

    top = st.Structure([ambient(), st.Layer(55.0, "H"),
                        st.Layer(0, "sub", optimize=False, needle=False, layer_type=2)], groups())
    pair = st.Structure([st.Layer(61.0, "H"), st.Layer(93.5, "L", roughness=1.5)], groups())
    base = st.Structure([ambient(), st.Layer(120.0, "L"),
                         st.Layer(0, "sub", coherent=False, optimize=False, needle=False, layer_type=2)], groups())
    arch = st.Architect(provider)
    arch.add_structure(top, label="cap", kind=0)
    arch.add_structure(pair, repeat=3, label="mirror", kind=1)
    arch.add_structure(pair, inverted=True, repeat=2, label="inverted", kind=1)
    arch.add_structure(base, kind=0)
    return arch


# Every structure holds every library group, also those of materials it does not use.
@pytest.mark.filterwarnings("ignore:.*Group '.' governs no layer material")
def test_loaded_architect_solves_bit_for_bit_like_the_coating_built_by_hand(load):
    p = load(COMPLETE)
    arch = p["architect"]
    arch.materials = p["materials"]
    loaded = arch.solver_inputs()
    by_hand = hand_built().solver_inputs()
    for field in ("thicknesses", "indices", "incoherent_flags", "rough_types", "rough_vals"):
        assert np.array_equal(getattr(loaded, field), getattr(by_hand, field)), field
    a, b = solve(loaded), solve(by_hand)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        assert a[key].tobytes() == b[key].tobytes(), key
    # Cauchy and Sellmeier films absorb nothing: what is not reflected enters the substrate.
    for pol in "sp":
        np.testing.assert_allclose(a["R" + pol] + a["T" + pol], 1.0, rtol=0, atol=1e-12)


def test_quarter_wave_loaded_with_a_prefix_matches_its_closed_form():
    # n = 2.3 and 60 nm: a quarter wave at 552 nm on n = 1.52 glass, where at
    # normal incidence R = ((1.52 - 2.3^2) / (1.52 + 2.3^2))^2. The gradient
    # layer names its two materials plainly: they resolve under the prefix.
    doc = {"kind": "program", "schema_version": 2, "sections": {
        "materials": [AIR, {"name": "H", "model": "Konstant", "params": {"n": 2.3}},
                      {"name": "M", "model": "Konstant", "params": {"n": 1.8}},
                      {"name": "sub", "model": "Konstant", "params": {"n": 1.52}}],
        "structures": [
            {"label": "qw", "layers": [AMBIENT, ["H", 60.0], ["sub", 0, True, 0, 0, False, 0.1, False, 0,
                                                               False, False, 2]]},
            {"label": "graded", "layers": [AMBIENT, ["M", 20.0], ["H", 40.0, True, 0, 0, False, 0.1, False, 0, True, True, 1,
                                                     {"material_a": "M", "material_b": "H", "ema": "Looyenga",
                                                      "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}},
                                                      "shape": "Linear", "sublayers": 4}],
                                           ["sub", 0, True, 0, 0, False, 0.1, False, 0, False, False, 2]]}]}}
    wl = np.array([552.0])
    plain = load_text(doc, wl)
    pre = load_text(doc, wl, "lib_")
    assert sorted(pre["structures"]) == ["lib_graded", "lib_qw"]
    assert sorted(pre["materials"].names()) == ["lib_H", "lib_M", "lib_air", "lib_sub"]
    r = ((1.52 - 2.3 ** 2) / (1.52 + 2.3 ** 2)) ** 2
    for p, label in ((plain, "qw"), (pre, "lib_qw")):
        out, _ = st.solve_arrays_fn(p["structures"][label].solver_inputs(), wl, np.array([0.0]), RT)
        assert out["Rs"][0] == pytest.approx(r, abs=1e-13)
        assert out["Rs"][0] + out["Ts"][0] == pytest.approx(1.0, abs=1e-13)
    graded = pre["structures"]["lib_graded"]
    assert graded.layer_list[2].gradient["material_a"] == "lib_M"
    a = st.solve_arrays_fn(graded.solver_inputs(), wl, np.array([0.0]), RT)[0]
    b = st.solve_arrays_fn(plain["structures"]["graded"].solver_inputs(), wl, np.array([0.0]), RT)[0]
    assert a["Rs"].tobytes() == b["Rs"].tobytes()


def test_loaded_objects_share_as_documented():
    p = load_text(COMPLETE)
    arch = p["architect"]
    before = arch.global_layer_count()
    # The pair structure is the cell of five blocks' repetitions.
    p["structures"]["pair"].append_layer(st.Layer(10.0, "H"))
    assert arch.global_layer_count() == before + 5
    # The program's group definitions are not the structures' groups.
    p["groups"]["H"].thick_factor = 3.0
    assert p["structures"]["top"].group_dict["H"].thick_factor == 1.02
    # A second load shares nothing with the first.
    q = load_text(COMPLETE)
    assert q["materials"] is not p["materials"]
    assert len(q["structures"]["pair"].layer_list) == 2
    q["materials"].insert("extra", {"model": "Konstant", "params": {"n": 1.3}})
    assert p["structures"]["top"].materials.contains("extra") is False
    assert q["structures"]["top"].materials.contains("extra") is True


@pytest.mark.parametrize("doc, expected", [
    # Groups only: every other key present and empty.
    ({"kind": "groups", "schema_version": 1, "groups": [{"name": "g"}]},
     {"name": None, "materials": None, "structures": {}, "architect": None, "design": None, "environments": None}),
    # An empty environment list is None, not "[]"; an unnamed program has no name.
    ({"kind": "program", "schema_version": 2, "sections": {"environments": []}},
     {"name": None, "groups": {}, "environments": None}),
    # Design segments are written in byte order of their names.
    ({"kind": "program", "schema_version": 2, "name": "n", "sections": {
        "design": {"b": {"layers": []}, "a": {"layers": [["H", 1.0]]}},
        "environments": [{"name": "e", "stack": [{"design": "b"}]}]}},
     {"name": "n", "design": '{"a":{"layers":[{"coherent":true,"gradient":null,"inh_delta":0.1,"inhomogen":false,'
                             '"interface":false,"interface_thickness_nm":0.0,"layer_type":1,"material_code":"H",'
                             '"needle":true,"optimize":true,"rough_type":0,"roughness_nm":0.0,"thickness_nm":1.0}]},'
                             '"b":{"layers":[]}}',
      "environments": '[{"name":"e","stack":[{"design":"b","layers":null}]}]'}),
])
def test_sparse_programs_keep_all_seven_keys(doc, expected):
    p = load_text(doc)
    assert list(p) == KEYS
    for key, value in expected.items():
        assert p[key] == value, key


def test_argument_refusals():
    text = text_of(COMPLETE)
    cases = [
        (lambda: st.load_program(text, WL[::2].copy()[::2]), TypeError,
         "The given array is not contiguous or is misaligned."),
        (lambda: st.load_program(text, WL.astype(np.float32)), TypeError, "argument 'wavelengths'"),
        (lambda: st.load_program(text, WL.reshape(1, -1)), TypeError, "argument 'wavelengths'"),
        (lambda: st.load_program(text, list(WL)), TypeError, "argument 'wavelengths'"),
        (lambda: st.load_program(text, WL, 5), TypeError, "argument 'prefix'"),
        (lambda: st.load_program(text.encode(), WL), TypeError, "argument 'text'"),
        (lambda: st.load_program_file(pathlib.Path("x.json"), WL), TypeError, "argument 'path'"),
        (lambda: st.load_program(text), TypeError, "wavelengths"),
        (lambda: st.load_program('{"a": "\ud800"}', WL), UnicodeEncodeError, "surrogates not allowed"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert message in str(e.value)


def test_empty_grid_and_empty_prefix():
    # An empty array passes whatever its flags.
    empty = np.empty(0)[::-1]
    p = st.load_program(program(materials=[AIR]), empty, "")
    assert p["materials"].names() == ["air"] and len(p["materials"].grid) == 0


def test_file_failures(tmp_path):
    missing = str(tmp_path / "absent.json")
    not_utf8 = tmp_path / "latin1.json"
    not_utf8.write_bytes('{"name": "caf\u00e9"}'.encode("latin-1"))
    bom = tmp_path / "bom.json"
    bom.write_bytes(b"\xef\xbb\xbf" + program().encode())
    real = tmp_path / "real.json"
    real.write_text(program())
    cases = [
        (missing, f"program: cannot read {missing}: No such file or directory (os error 2)"),
        (str(not_utf8), f"program: cannot read {not_utf8}: stream did not contain valid UTF-8"),
        (str(tmp_path), f"program: cannot read {tmp_path}: Is a directory (os error 21)"),
        # The name before the NUL is a real file: it must not be the one read.
        (str(real) + "\0.json", f"program: cannot read {real}\0.json: Invalid argument"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as e:
            st.load_program_file(path, WL)
        assert str(e.value) == message
    with pytest.raises(ValueError, match=r"^program: invalid JSON: .* at line 1 column 1$"):
        st.load_program_file(str(bom), WL)
    # The array is refused before the file is looked at.
    with pytest.raises(TypeError, match="not contiguous"):
        st.load_program_file(missing, WL[::2])
    # A relative path is taken from the current directory.
    cwd = os.getcwd()
    try:
        os.chdir(tmp_path)
        assert st.load_program_file("real.json", WL)["materials"] is None
    finally:
        os.chdir(cwd)


MAT = {"name": "H", "model": "Konstant", "params": {"n": 2.0}}


@pytest.mark.parametrize("text, message", [
    # The reader's texts carry the line and column of the fault.
    ('{"kind": "program",\n "schema_version": 1,\n "sections": {]}', "key must be a string at line 3 column 15"),
    ('{"kind": "program"}\n\n  x', "trailing characters at line 3 column 3"),
    ('{"kind": "program", "schema_version": 1e}', "invalid number at line 1 column 41"),
    ('\n\n   "open', "EOF while parsing a string at line 3 column 9"),
    ("[" * 200, "recursion limit exceeded at line 1 column 129"),
    ("", "EOF while parsing a value at line 1 column 1"),
])
def test_text_refusals_carry_line_and_column(text, message):
    with pytest.raises(ValueError) as e:
        st.load_program(text, WL)
    assert str(e.value) == "program: invalid JSON: " + message


@pytest.mark.parametrize("text, message", [
    ("[]", "document top level must be a mapping."),
    ('{"kind": "program", "schema_version": 0, "sections": {}}',
     "program schema_version Some(0) unsupported (this code reads 1..=2)."),
    ('{"kind": "program", "sections": {}}', "program schema_version None unsupported (this code reads 1..=2)."),
    ('{"kind": "recipe", "schema_version": 1}',
     'program kind "recipe" unknown (expected one of materials, groups, structure, architect, program).'),
    ('{"kind": "program", "schema_version": 1, "sections": {}, "extra": 1}', 'unknown top-level keys: ["extra"].'),
    ('{"kind": "program", "schema_version": 1}', "program document needs a 'sections' mapping."),
    ('{"kind": "structure", "schema_version": 1, "label": "s", "layers": []}',
     "structure section needs materials: no provider given."),
    (program(materials={}), "materials section must be a list."),
    (program(materials=[{"name": "H"}]), "material: invalid section: missing field `model`"),
    (program(groups=[{"name": "g", "optimization_mask": [1]}]), 'group "g": optimization_mask needs 7 binary entries'),
    (program(structures=[{"label": "s", "layers": [["H", 1]]}]), "structure section needs materials: no provider given."),
    (program(materials=[MAT], structures=[{"label": "s", "layers": [["X", 1]]}]),
     'material code "X" not found in provider'),
    (program(materials=[MAT], structures=[{"label": "m", "layers": []}, {"label": "m", "layers": []}]),
     "duplicate structure label 'm'."),
    (program(architect={"blocks": [{"structure": "x"}]}), "architect block 0: unknown structure label 'x'."),
    (program(materials=[MAT], structures=[{"label": "s", "layers": []}],
             architect={"blocks": [["s"], ["s", False, 0]]}), "architect block 1: repeat_count must be >= 1."),
    (program(design={"core": {"layers": []}}),
     "program section 'design' is defined but 'environments' is not - a design segment is only reachable "
     "through an environment that references it."),
    (program(environments={}), "program section 'environments': invalid type: map, expected a sequence"),
    (program(recipe=[]), "program section(s) recipe unknown (expected one of materials, groups, structures, "
                         "architect, design, environments) - refusing rather than dropping a payload this build "
                         "does not read."),
])
def test_loader_refusals(text, message):
    with pytest.raises(ValueError) as e:
        st.load_program(text, WL)
    assert str(e.value) == message


def test_repeated_key_keeps_its_last_value():
    p = st.load_program('{"kind": "program", "schema_version": 1, "name": "a", "name": "b", "sections": {}}', WL)
    assert p["name"] == "b"
