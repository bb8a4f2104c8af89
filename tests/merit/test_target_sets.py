"""Target-set documents: the reader's refusals with their positions, the array
forms, the compilation of spectral, angular and colour targets into a
MeritSpec, and validate_targets."""
import json
import math

import numpy as np
import pytest

from corlith._corlith import _smatrix as m, _structure as st

COLOR = {"curve": "Tu", "angle": 0, "illuminant": "D65", "observer": "1931_2deg", "quantity": "Lab",
         "reference": [50, 0, 0], "distance": "DeltaE2000"}
COLOR_ARRAY = ["Tu", 0, "D65", "1931_2deg", "Lab", [50, 0, 0], "DeltaE2000"]
SPECTRAL = {"wavelengths": [400, 500, 600], "values": [0.2, 0.5, 0.9], "tolerances": [0.01, 0.01, 0.01],
            "angle": 0, "polarization": "s", "spectral": "T"}
SPECTRAL_ARRAY = [[400, 500, 600], [0.2, 0.5, 0.9], [0.01, 0.01, 0.01], 0, "s", "T"]


def read_error(text):
    with pytest.raises(ValueError) as e:
        m.compile_merit_spec(text)
    msg = str(e.value)
    assert msg.startswith("compile_merit_spec: invalid request: ")
    with pytest.raises(ValueError) as e2:
        st.validate_targets(text)
    assert str(e2.value) == "invalid target set: " + msg[len("compile_merit_spec: invalid request: "):]
    return msg[len("compile_merit_spec: invalid request: "):]


READ_REFUSALS = [
    ("", "EOF while parsing a value at line 1 column"),
    ("{", "EOF while parsing an object at line 1 column 2"),
    ('{"spectral": [}', "at line 1 column 15"),
    ("{} x", "trailing characters at line 1 column 4"),
    ("5", "invalid type: integer `5`, expected struct TargetSet at line 1 column 1"),
    ('{"spectral": [5]}', "invalid type: integer `5`, expected struct SpectralTarget at line 1 column 15"),
    ('{"angular": ["x"]}', 'invalid type: string "x", expected struct AngularTarget at line 1 column 14'),
    ('{"color": [null]}', "invalid type: null, expected struct ColorTargetJson at line 1 column 12"),
    ('{\n  "Spectral": []}', "unknown field `Spectral`, expected one of `spectral`, `angular`, `color`, "
                             "`cache_size`, `tolerance_floor`, `environments` at line 2 column 3"),
    ('{"spectral": [], "spectral": []}', "duplicate field `spectral` at line 1 column 18"),
    ('{"spectral": null}', "invalid type: null, expected a sequence at line 1 column 14"),
    ('{"cache_size": -1}', "invalid value: integer `-1`, expected usize at line 1 column 16"),
    ('{"cache_size": 128.0}', "invalid type: floating point `128.0`, expected usize at line 1 column 16"),
    ('{"spectral": [{"angle": 1, "wavelength": 3}]}', "unknown field `wavelength`, expected one of "
     "`wavelengths`, `values`, `tolerances`, `angle`, `polarization`, `spectral`, `kind`, `normalization_mode`, "
     "`band`, `phase`, `weight`, `normalize_count`, `integral`, `environment` at line 1 column 28"),
    ('{"spectral": [{"wavelengths": [1]}]}', "missing field `values` at line 1 column 34"),
    ('{"spectral": [{"kind": null}]}', "invalid type: null, expected a string at line 1 column 24"),
    ('{"spectral": [{"angle": "45"}]}', 'invalid type: string "45", expected f64 at line 1 column 25'),
    ('{"spectral": [{"phase": 1}]}', "invalid type: integer `1`, expected a boolean at line 1 column 25"),
    ('{"spectral": [{"band": "x"}]}', "data did not match any variant of untagged enum Band at line 1 column 24"),
    ('{"spectral": [{"band": [1, "x"]}]}', "data did not match any variant of untagged enum Band"),
    ('{"spectral": [[[1], [1], [1], 0, "s"]]}',
     "invalid length 5, expected struct SpectralTarget with 14 elements at line 1 column"),
    ('{"spectral": [[[1], [1], [1], 0, "s", "T", "e", "auto", null, false, 1, false, false, null, 1]]}',
     "trailing characters at line 1 column"),
    ('{"angular": [[500, [1], [1], [1], "s"]]}',
     "invalid length 5, expected struct AngularTarget with 14 elements"),
    ('{"color": [["Tu", 0, "D65", "1931_2deg", "Lab", [1, 2, 3]]]}',
     "invalid length 6, expected struct ColorTargetJson with 18 elements"),
    ('{"color": [{"curve": "Tu", "illuminant": null}]}',
     "data did not match any variant of untagged enum IllumJson at line 1 column 42"),
    ('{"color": [{"illuminant": {"wavelengths": [4], "values": [1], "extra": 1}}]}',
     "data did not match any variant of untagged enum IllumJson"),
    ('{"color": [{"illuminant": {"wavelengths": [4], "wavelengths": [4], "values": [1]}}]}',
     "data did not match any variant of untagged enum IllumJson"),
    ('{"color": [{"observer": {"wavelengths": [4], "xyz": [[1, 2]]}}]}',
     "data did not match any variant of untagged enum CmfJson"),
    ('{"color": [{"wavelength_range": [1]}]}', "invalid length 1, expected an array of length 2 at line 1 column"),
    ('{"color": [{"wavelength_range": 5}]}', "invalid type: integer `5`, expected an array of length 2"),
    ('{"color": [{"wavelength_range": [1, 2, 3]}]}', "trailing characters at line 1 column 38"),
    ('{"color": [{"Weight": 1}]}', "unknown field `Weight`, expected one of `curve`, `angle`, `illuminant`, "
     "`observer`, `quantity`, `reference`, `distance`, `wavelength_range`, `weight`, `yi_cx`, `yi_cz`, `kind`, "
     "`transform`, `integral`, `count_norm`, `phase`, `band`, `environment`"),
    ('{"color": [{"curve": "Tu", "angle": 0, "observer": "x"}]}', "missing field `illuminant`"),
    ('{"color": [{"integral": null}]}', "invalid type: null, expected a boolean"),
]


@pytest.mark.parametrize("text, expected", READ_REFUSALS)
def test_read_refusals_name_the_fault_and_its_position(text, expected):
    msg = read_error(text)
    assert expected in msg
    assert " at line " in msg and " column " in msg


def test_forms_and_defaults_read_alike():
    full = dict(SPECTRAL, kind="e", normalization_mode="auto", band=None, phase=False, weight=1.0,
                normalize_count=False, integral=False, environment=None)
    docs = [{"spectral": [SPECTRAL], "color": [COLOR]},
            {"spectral": [SPECTRAL_ARRAY], "color": [COLOR_ARRAY]},
            {"spectral": [full], "color": [dict(COLOR, wavelength_range=None, yi_cx=None, count_norm=None,
                                                band=None, environment=None)]},
            [[SPECTRAL_ARRAY], [], [COLOR_ARRAY], 128, 1e-12, []]]
    sim = m.SimCurves(np.array([0.0]), np.arange(360.0, 831.0))
    sim.set_curve("Ts", np.linspace(0.1, 0.9, 471))
    sim.set_curve("Tp", np.linspace(0.3, 0.5, 471))
    merits = {m.compile_merit_spec(json.dumps(d)).merit(sim, 1e6) for d in docs}
    assert len(merits) == 1
    for text in ("{}", "[]", " \n\t[ ]\r\n", '{"tolerance_floor": 1, "cache_size": 0}'):
        spec = m.compile_merit_spec(text)
        assert spec.n_residuals() == 0
    st.validate_targets('{"spectral": [{"wavelengths": [400, 500], "v\\u0061lues": [1, 1], "tolerances": [1, 1], '
                        '"\\u0061ngle": 45, "polarization": "s", "spectral": "R", "band": 2}]}')


def spec_rows(spec, wl, rows):
    """Residuals of a spec against one simulation holding the given rows."""
    sim = m.SimCurves(np.array([0.0, 10.0, 20.0, 30.0]), wl)
    for k, v in rows.items():
        sim.set_curve(k, np.tile(v, 4)) if np.isrealobj(v) else sim.set_complex(k, np.tile(v, 4))
    return spec.residuals(sim)


def test_spectral_compilation_normalises_through_the_target_store():
    wl = np.array([400.0, 500.0, 600.0])
    linear = dict(SPECTRAL)                                 # 0.2..0.9: linear, factor 1/mean
    logged = dict(SPECTRAL, values=[0.001, 0.05, 0.5])      # ratio >= 100, all above 0: log
    floor = dict(SPECTRAL, tolerances=[1e-20, 0.01, 0.01])  # raised to the floor
    doc = {"spectral": [linear, logged, floor], "tolerance_floor": 1e-3}
    spec = m.compile_merit_spec(json.dumps(doc))
    assert spec.n_residuals() == 9
    sim_t = np.array([0.25, 0.45, 0.8])
    r = spec_rows(spec, wl, {"Ts": sim_t})
    f = 1.0 / np.mean(linear["values"])
    np.testing.assert_allclose(r[:3], (sim_t * f - np.array(linear["values"]) * f) / 0.01, rtol=1e-12)
    a = np.abs(np.log10(logged["values"]))
    g = 1.0 / a.mean()
    np.testing.assert_allclose(r[3:6], (np.log10(sim_t) - np.log10(logged["values"])) * g / 0.01, rtol=1e-12)
    f3 = 1.0 / np.mean(floor["values"])
    assert r[6] == pytest.approx((0.25 - 0.2) * f3 / 1e-3, rel=1e-12)


def test_angular_targets_become_one_row_per_angle_in_ascending_order():
    doc = {"angular": [{"wavelength": 500, "angles": [30, 10, 20], "values": [0.3, 0.1, 0.2],
                        "tolerances": [0.1, 0.1, 0.1], "polarization": "p", "spectral": "R", "normalize_count": True,
                        "normalization_mode": "linear"}]}
    spec = m.compile_merit_spec(json.dumps(doc))
    assert spec.n_residuals() == 3
    sim = m.SimCurves(np.array([10.0, 20.0, 30.0]), np.array([500.0]))
    sim.set_curve("Rp", np.array([0.15, 0.2, 0.3]))
    f = 1.0 / 0.2
    np.testing.assert_allclose(spec.residuals(sim), np.array([0.05, 0.0, 0.0]) * f / 0.1 / math.sqrt(3.0),
                               rtol=1e-12)
    for angles in ([10, 10], []):
        bad = {"angular": [dict(doc["angular"][0], angles=angles, values=[0.1] * len(angles),
                                tolerances=[0.1] * len(angles))]}
        with pytest.raises(ValueError, match=r'^compile_merit_spec: no exported entries match an angular target '
                                             r'\(spectral="R", polarization="p", wavelength=500.0\).$'):
            m.compile_merit_spec(json.dumps(bad))


def test_key_groups_are_registered_once_per_angle_and_curve():
    doc = {"spectral": [SPECTRAL, SPECTRAL, dict(SPECTRAL, angle=-0.0)], "color": [COLOR]}
    spec = m.compile_merit_spec(json.dumps(doc))
    assert spec.n_residuals() == 10
    # With nothing simulated every key group is charged once: (0, Ts) shared by
    # two rows, (-0, Ts) of its own, and (0, Tu) of the colour demand.
    sim = m.SimCurves(np.array([0.0]), np.arange(360.0, 831.0))
    assert spec.merit(sim, 1000.0) == 3000.0
    # The colour demand reads Tu as the mean of Ts and Tp.
    sim.set_curve("Ts", np.full(471, 0.5))
    assert spec.merit(sim, 1e9) - spec.merit(sim, 0.0) == 1e9
    sim.set_curve("Tp", np.full(471, 0.5))
    assert spec.residuals(sim).shape == (10,)


COMPILE_REFUSALS = [
    ({"environments": ["a", "a"]}, 'environments: duplicate name "a"'),
    ({"environments": [""]}, "environments: names must be non-empty"),
    ({"spectral": [dict(SPECTRAL, weight=-1)]}, "SpectralTarget: weight must be finite and >= 0 (got -1)."),
    ({"spectral": [dict(SPECTRAL, integral=True, normalize_count=True, kind="x")]},
     "SpectralTarget: integral targets reject normalize_count (the mean already is one)."),
    ({"spectral": [dict(SPECTRAL, tolerances=[1, 1])]}, "SpectralTarget shape mismatch"),
    ({"angular": [{"wavelength": 500, "angles": [1], "values": [1, 2], "tolerances": [1, 1],
                   "polarization": "s", "spectral": "T"}]}, "AngularTarget shape mismatch"),
    ({"spectral": [dict(SPECTRAL, band=-1)]}, "SpectralTarget: band must be >= 0."),
    ({"spectral": [dict(SPECTRAL, band=[1, 2])]}, "SpectralTarget band shape mismatch: 2 != 3."),
    ({"spectral": [dict(SPECTRAL, kind="E")]}, "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"),
    ({"spectral": [dict(SPECTRAL, wavelengths=[], values=[], tolerances=[])]},
     "SpectralDataFrame: wavelength array must be non-empty."),
    ({"spectral": [dict(SPECTRAL, wavelengths=[600, 500, 400])]},
     "SpectralDataFrame: wavelength array must be strictly monotonically increasing."),
    ({"spectral": [dict(SPECTRAL, spectral="PDts", polarization="p", phase=True)]},
     'Cannot convert spectral="PDts", polarization="p": "PDts" is s-polarized (label encodes polarization).'),
    ({"spectral": [dict(SPECTRAL, spectral="Tu")]}, 'Cannot convert spectral="Tu", polarization="s".'),
    ({"spectral": [dict(SPECTRAL, spectral="PDts")]}, 'spectral="PDts" is differential-phase: pass phase=True.'),
    ({"spectral": [dict(SPECTRAL, polarization="u", spectral="R", phase=True)]},
     "compile_merit_spec: phase demand on Ru: absorption/unpolarized curves have no phase"),
    ({"spectral": [dict(SPECTRAL, environment="x")]},
     'spectral[0]: unknown environment "x" (known environments: "default")'),
    ({"environments": ["a", "b"], "color": [dict(COLOR, environment="c")]},
     'color[0]: unknown environment "c" (known environments: "a", "b")'),
    # Curves that no simulation fills are refused once, here, instead of
    # charging the missing penalty on every evaluation.
    ({"spectral": [dict(SPECTRAL, spectral="RB")]},
     "compile_merit_spec: spectral[0] targets RBs, a curve the stack simulation does not fill (back-side curves "
     "and reflection phases are not simulated)"),
    ({"angular": [{"wavelength": 500, "angles": [5], "values": [1], "tolerances": [1], "polarization": "p",
                   "spectral": "R", "phase": True}]},
     "compile_merit_spec: angular[0] targets Rp phase, a curve the stack simulation does not fill (back-side "
     "curves and reflection phases are not simulated)"),
]


@pytest.mark.parametrize("doc, message", COMPILE_REFUSALS)
def test_compilation_refusals(doc, message):
    with pytest.raises(ValueError) as e:
        m.compile_merit_spec(json.dumps(doc))
    assert str(e.value) == message


def test_environments_and_the_one_simulation_scorers():
    doc = {"environments": ["air", "water"],
           "spectral": [SPECTRAL, dict(SPECTRAL, environment="water")]}
    spec = m.compile_merit_spec(json.dumps(doc))
    assert spec.n_residuals() == 6
    sim = m.SimCurves(np.array([0.0]), np.array([400.0, 500.0, 600.0]))
    sim.set_curve("Ts", np.full(3, 0.5))
    for call, label in ((lambda: spec.merit(sim, 1.0), "merit_multi"), (lambda: spec.residuals(sim),
                                                                           "residuals_multi")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == (f"MeritSpec::{label}: 1 simulation(s) for 2 environment(s) - every environment "
                                "must be solved, or demands tagged with the missing one would score against nothing")
    one = m.compile_merit_spec(json.dumps({"spectral": [dict(SPECTRAL, environment="default")]}))
    assert one.merit(sim, 1.0) > 0


@pytest.mark.filterwarnings("ignore:differential-phase demand")
def test_phase_targets_keep_raw_radians_whatever_the_mode():
    wl = [400, 500, 600]
    phases = [0.01, 0.5, 2.0]  # positive over two decades: "auto" would pick log
    doc = {"spectral": [dict(SPECTRAL, values=phases, phase=True, normalization_mode=mode)
                        for mode in ("auto", "log", "linear")]
                       + [dict(SPECTRAL, spectral="PDts", values=phases, phase=True)]}
    spec = m.compile_merit_spec(json.dumps(doc))
    z = np.exp(1j * np.array([0.02, 0.5, 1.9]))
    sim = m.SimCurves(np.array([0.0]), np.array(wl, float))
    sim.set_complex("Ts", z)
    r = spec.residuals(sim)
    np.testing.assert_allclose(r, np.tile([1.0, 0.0, -10.0], 4), atol=1e-9)


VALIDATE_REFUSALS = [
    (dict(SPECTRAL, tolerances=[1, 1]), "target shape mismatch."),
    (dict(SPECTRAL, weight=-1), "weight must be finite and >= 0 (got -1)."),
    (dict(SPECTRAL, integral=True, normalize_count=True, kind="E"),
     "integral targets reject normalize_count (the mean already is one)."),
    (dict(SPECTRAL, kind="ee"), "Invalid kind (use 'e', 'a', 'b', 'r', or 'c')."),
    (dict(SPECTRAL, band=-0.5), "band must be >= 0."),
    (dict(SPECTRAL, band=[1, -1, 1]), "band must be >= 0."),
    (dict(SPECTRAL, band=[1, 1]), "band shape mismatch."),
    (dict(SPECTRAL, band=[]), "band shape mismatch."),
]


@pytest.mark.parametrize("row, message", VALIDATE_REFUSALS)
def test_validate_targets_row_checks(row, message):
    with pytest.raises(ValueError) as e:
        st.validate_targets(json.dumps({"spectral": [row], "angular": [{"bad": 1}][:0]}))
    assert str(e.value) == message


def test_validate_targets_accepts_and_orders():
    ok = [dict(SPECTRAL, weight=-0.0), dict(SPECTRAL, band=[2]), dict(SPECTRAL, band=[0, 1, 2])]
    assert st.validate_targets(json.dumps({"spectral": ok, "environments": ["a", "a"]})) is None
    angular_bad = {"wavelength": 500, "angles": [1], "values": [1], "tolerances": [1], "polarization": "s",
                   "spectral": "T", "kind": "x"}
    doc = {"spectral": [dict(SPECTRAL, weight=-1)], "angular": [angular_bad]}
    with pytest.raises(ValueError, match=r"^weight must be"):
        st.validate_targets(json.dumps(doc))
    with pytest.raises(TypeError, match="request_json"):
        st.validate_targets(b"{}")
