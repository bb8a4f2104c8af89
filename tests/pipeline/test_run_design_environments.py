"""run_design_environments from Python: one shared design against two
environments (two incidence angles, two ambients) scored per environment by an
independent solver (tmm) and by a single-environment context, thread-count
independence, the flat path, the compile warnings and the refusals."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import CHILD_SIMD  # noqa: E402  a child computes on the test process's instruction set

WL = np.arange(420.0, 681.0, 20.0)
ANGLES = np.array([0.0, 30.0])
LIBRARY = [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
           {"name": "L", "model": "Konstant", "params": {"n": 1.46}},
           {"name": "W", "model": "Konstant", "params": {"n": 1.33}},
           {"name": "glass", "code": "G", "model": "Konstant", "params": {"n": 1.52}}]
SUBSTRATE = {"layers": [{"material_code": "G", "thickness_nm": 0, "layer_type": 2}]}
# The same design seen from air at normal incidence and from water at 30 degrees.
ENVIRONMENTS = [
    {"name": "normal", "stack": [{"design": "core"}, SUBSTRATE]},
    {"name": "oblique", "stack": [{"layers": [{"material_code": "W", "thickness_nm": 0, "layer_type": 0}]},
                                  {"design": "core"}, SUBSTRATE]},
]
ENV_SETUP = {"normal": (1.0, 0.0), "oblique": (1.33, 30.0)}  # ambient index, angle


def request(layers=({"material_code": "L", "thickness_nm": 250},), environments=ENVIRONMENTS):
    return json.dumps({"library": LIBRARY, "structure": {"label": "", "layers": []}, "contrast": {"L": "H"},
                       "design": {"core": {"layers": list(layers)}}, "environments": list(environments)})


def target(env):
    return {"wavelengths": list(WL), "values": [0.0] * len(WL), "tolerances": [0.01] * len(WL),
            "angle": ENV_SETUP[env][1], "polarization": "s", "spectral": "R", "normalization_mode": "linear",
            "environment": env}


def spec(names=("normal", "oblique")):
    return m.compile_merit_spec(json.dumps({"environments": list(names), "spectral": [target(n) for n in names]}))


JOINT = m.PipelineConfig(enable_cleanup=False, thin_layer_policy="clamp_up_final", max_macro_cycles=2,
                         needles_per_cycle=2)


def run(req=None, sp=None, **kw):
    kw.setdefault("pipeline_config", JOINT)
    return m.run_design_environments(request() if req is None else req, WL, ANGLES, spec() if sp is None else sp,
                                     **kw)


def tmm_merit(films, env):
    n_amb, angle = ENV_SETUP[env]
    n = [n_amb] + [complex(f["nk"][0]) for f in films] + [1.52]
    d = [np.inf] + [f["thickness"] for f in films] + [np.inf]
    R = np.array([tmm.coh_tmm("s", n, d, np.radians(angle), w)["R"] for w in WL])
    return np.sum((R / 0.01) ** 2)


def env_stack(design, env):
    # The final design films in the surroundings of `env`.
    films = [m.LayerSpec(**f) for f in design.films()]
    d = design.to_dict()
    ambient = m.LayerSpec(**dict(d["ambient"], nk=np.full(len(WL), ENV_SETUP[env][0], np.complex128)))
    return m.DesignStack(ambient, m.LayerSpec(**d["substrate"]), films)


def test_one_design_scored_in_each_environment():
    report = run()
    assert [k for k in report if k != "clamp_report"] == ["termination", "final_mf", "final_layer_count",
                                                          "final_total_thickness_nm", "stagnation_detail",
                                                          "phases", "stack"]
    assert report["termination"] == "MAX_ITERATIONS_REACHED" and len(report["phases"]) == 2
    design = report["stack"]
    films = design.films()
    assert report["final_layer_count"] == len(films) > 1
    # Every film carries the index of its name; the seeds that of the contrast material.
    for f in films:
        assert complex(f["nk"][0]) == {"L": 1.46, "L_seed": 2.35}[f["material"]]
    # The returned stack has environment 0's surroundings.
    assert complex(design.to_dict()["ambient"]["nk"][0]) == 1.0

    merits = {}
    for env in ("normal", "oblique"):
        alone = m.compile_merit_spec(json.dumps({"spectral": [dict(target(env), environment="default")]}))
        own = m.SmatrixContext(alone, ANGLES, WL)
        merits[env] = own.evaluate_merit(env_stack(design, env))
        assert merits[env] == pytest.approx(tmm_merit(films, env), rel=1e-9)
    assert report["final_mf"] == pytest.approx(merits["normal"] + merits["oblique"], rel=1e-12)
    # The design improved on its one-film start in the two environments together.
    start = [{"nk": [1.46], "thickness": 250.0}]
    assert report["final_mf"] < 0.2 * (tmm_merit(start, "normal") + tmm_merit(start, "oblique"))


THREAD_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    import test_run_design_environments as t
    r = t.run()
    print(r["final_mf"].hex(), [f["thickness"].hex() for f in r["stack"].films()])
""")


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset to pin one CPU")
def test_one_thread_and_all_threads_design_the_same_bits():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("only one CPU available")
    script = CHILD_SIMD + THREAD_SCRIPT.format(here=os.path.dirname(__file__))
    out = [subprocess.run([*prefix, sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), check=True).stdout for prefix in (("taskset", "-c", "0"), ())]
    assert out[0] == out[1] and out[0]


def test_flat_request_runs_as_run_design():
    flat = json.dumps({"library": LIBRARY, "contrast": {"L": "H"},
                       "structure": {"label": "", "layers": [{"material_code": "L", "thickness_nm": 250}]}})
    sp = m.MeritSpec()
    sp.add_target(sp.add_key(0.0, "Rs"), WL, np.zeros(len(WL)), np.full(len(WL), 0.01), "e", "linear", 1.0)
    # Clean-up and the "remove" policy are allowed with one environment.
    cfg = m.PipelineConfig(max_macro_cycles=3)
    a = m.run_design_environments(flat, WL, np.array([0.0]), sp, pipeline_config=cfg)
    film = dict(name="L", nk=np.full(len(WL), 1.46, np.complex128), d_nm=250.0, coherent=True, roughness=0.0,
                rough_type=0, inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0,
                optimize=True, needle=True)
    b = m.run_design([1.0] * len(WL), "air", [1.52] * len(WL), "sub", [film], {},
                     [("L", "L_seed", [2.35] * len(WL))], WL, np.array([0.0]), sp, pipeline_config=cfg)
    assert a["phases"][0]["cleanup"] is not None
    assert a["final_mf"] == b["final_mf"]
    assert [(f["material"], f["thickness"]) for f in a["stack"].films()] == \
           [(f["material"], f["thickness"]) for f in b["stack"].films()]


WARNED = request(layers=[{"material_code": "L", "thickness_nm": 3, "interface": True, "interface_thickness_nm": 4}])
WARNING = ('run_design_environments: warning: {}: film "L": Interface thickness (4) >= layer thickness (3); clamped '
           'at expansion.')
SETTINGS_TEXT = ("run_design_environments: 2 environments need a PipelineConfig with enable_cleanup=False, "
                 "enable_inflate=False and thin_layer_policy 'clamp_up_final' (or run one environment), and the run's "
                 "settings have {} - a joint run keeps the environments in step with the design through the needle "
                 "step and the refinement only; clean-up, inflate and the final clamp pass under 'remove' work on the "
                 "first environment's stack alone")


def test_compile_warnings_come_before_the_checks():
    # Emitted before the settings are refused ...
    with pytest.warns(UserWarning) as rec, pytest.raises(ValueError) as e:
        run(WARNED, pipeline_config=None)
    assert [str(w.message) for w in rec] == [WARNING.format(n) for n in ("normal", "oblique")]
    assert str(e.value) == SETTINGS_TEXT.format("enable_cleanup and thin_layer_policy 'remove'")
    # ... so that a filter set to "error" ends the call there.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r'normal: film "L": Interface thickness \(4\)'):
            run(WARNED, pipeline_config=None)


# Cement | films | BK7, with the boundary rows' layer_type given or left out
# (None): a row without it is read as a fixed film of 0 nm.
CEMENT_LIBRARY = LIBRARY + [{"name": "cement", "model": "Konstant", "params": {"n": 1.56}},
                            {"name": "BK7", "model": "Konstant", "params": {"n": 1.5168}}]


def cemented(name, ambient_type, substrate_type):
    def row(code, layer_type):
        return {"material_code": code, "thickness_nm": 0, **({} if layer_type is None else {"layer_type": layer_type})}
    return {"name": name, "stack": [{"layers": [row("cement", ambient_type)]}, {"design": "core"},
                                    {"layers": [row("BK7", substrate_type)]}]}


def forgotten(env, seg, code, tail):
    return (f'run_design_environments: warning: {env}: fixed row "{env}.fixed[{seg}][0]" (material_code "{code}") '
            'is a film of 0 nm and changes nothing - ambient and substrate rows need "layer_type": 0 and '
            f'"layer_type": 2{tail}')


NEITHER = "; this environment has neither, so it takes the default ambient (n = 1) and substrate (n = 1.52)"


@pytest.mark.parametrize("environments, warned, surroundings", [
    ([cemented("cemented", None, None)],
     [forgotten("cemented", 0, "cement", NEITHER), forgotten("cemented", 2, "BK7", NEITHER)], (1.0, 1.52)),
    ([cemented("cemented", 0, 2)], [], (1.56, 1.5168)),
    # Named in the environment that forgot it; the other one says nothing.
    ([ENVIRONMENTS[0], cemented("cemented", None, 2)],
     [forgotten("cemented", 0, "cement",
                "; this environment has no ambient row, so it takes the default ambient (n = 1)")], None),
])
def test_a_fixed_film_of_0_nm_is_warned_about(environments, warned, surroundings):
    names = [e["name"] for e in environments]
    req = json.dumps({"library": CEMENT_LIBRARY, "structure": {"label": "", "layers": []}, "contrast": {"L": "H"},
                      "design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 60},
                                                     {"material_code": "L", "thickness_nm": 95}]}},
                      "environments": environments})
    sp = m.compile_merit_spec(json.dumps({"environments": names, "spectral": [
        dict(target("normal"), environment=n) for n in names]}))
    cfg = JOINT if len(names) > 1 else m.PipelineConfig(max_macro_cycles=1)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        report = m.run_design_environments(req, WL, ANGLES, sp, pipeline_config=cfg)
    assert [str(w.message) for w in rec if "is a film of 0 nm" in str(w.message)] == warned
    if surroundings:
        # The design is scored in the surroundings the warning names (tmm).
        films = report["stack"].films()
        n = [complex(f["nk"][0]) for f in films]
        d = [f["thickness"] for f in films]
        R = [tmm.coh_tmm("s", [surroundings[0], *n, surroundings[1]], [np.inf, *d, np.inf], 0.0, w)["R"] for w in WL]
        assert report["final_mf"] == pytest.approx(np.sum((np.array(R) / 0.01) ** 2), rel=1e-9)


ROSTER_TEXT = ("run_environments: the merit spec was compiled against environments ({}) but the design compiles "
               "to ({}) - a demand's environment is a POSITION in that list, so this scores every demand against the "
               "wrong surroundings. Pass the same roster in the same order: compile the spec with compile_merit_spec "
               "from a target set whose \"environments\" are the request's environment names, in the request's "
               "order")
FLAT = json.dumps({"library": LIBRARY, "structure": {"label": "", "layers": [{"material_code": "L",
                                                                               "thickness_nm": 250}]}})


@pytest.mark.parametrize("kw, exc, message", [
    (dict(req="{not json", wl=WL[::2]), ValueError, "run_design_environments: invalid request: "),
    (dict(wl=np.arange(420.0, 681.0, 10.0)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(req=request(environments=[ENVIRONMENTS[0], ENVIRONMENTS[0]])), ValueError,
     'duplicate environment name "normal"'),
    (dict(sp=m.MeritSpec()), ValueError,
     "run_environments: the merit spec has 1 environment(s) but the design compiles to 2 (normal, oblique) - a "
     "demand would score against the wrong surroundings, or against none"),
    (dict(sp=spec(("oblique", "normal"))), ValueError, ROSTER_TEXT.format("oblique, normal", "normal, oblique")),
    # a request without contrast is warned of before its roster is refused
    (dict(req=FLAT, sp=m.compile_merit_spec(json.dumps({"environments": ["x"]})), warned=[
        "run_design_environments: warning: the run has no seeds (contrast is empty), so no needle is ever tried and "
        "no film is ever added"]), ValueError, ROSTER_TEXT.format("x", "default")),
    (dict(pipeline_config=None), ValueError, SETTINGS_TEXT.format("enable_cleanup and thin_layer_policy 'remove'")),
    (dict(pipeline_config=m.PipelineConfig(enable_cleanup=False, enable_inflate=True,
                                           thin_layer_policy="clamp_up_final")),
     ValueError, SETTINGS_TEXT.format("enable_inflate")),
    (dict(callback=5), TypeError, "argument 'callback': 'int' object is not callable"),
    (dict(req=b"{}"), TypeError, "argument 'request_json': "),
    (dict(sp={}), TypeError, "argument 'spec': 'dict' object is not an instance of 'MeritSpec'"),
])
def test_refusals(kw, exc, message):
    kw = dict(kw)  # the table's rows are shared by every run of the test
    wl, warned = kw.pop("wl", WL), kw.pop("warned", [])
    req, sp = kw.pop("req", request()), kw.pop("sp", None)
    kw.setdefault("pipeline_config", JOINT)
    with warnings.catch_warnings(record=True) as rec, pytest.raises(exc) as e:
        warnings.simplefilter("always")
        m.run_design_environments(req, wl, ANGLES, spec() if sp is None else sp, **kw)
    assert str(e.value).startswith(message) if message.endswith(": ") else str(e.value) == message
    assert [str(w.message) for w in rec] == warned


# A green quarter-wave pair (dispersive H and L) on glass, asked for little
# transmission at 510-570 nm. After the refinement no position inside the two
# films lowers the merit; a seed on the design's bottom face does.
PAIR_LIBRARY = [{"name": "air", "model": "Konstant", "params": {"n": 1.0}},
                {"name": "titania", "code": "H", "model": "Cauchy", "params": {"A": 2.2, "B": 0.021, "C": 0.0004}},
                {"name": "silica", "code": "L", "model": "Sellmeier",
                 "params": {"B1": 0.6961663, "C1": 0.0046791, "B2": 0.4079426, "C2": 0.0135121,
                            "B3": 0.8974794, "C3": 97.934}},
                {"name": "glass", "code": "sub", "model": "Konstant", "params": {"n": 1.52}}]
BAND = np.linspace(510.0, 570.0, 7)


def in_air(name):
    return {"name": name, "stack": [{"layers": [{"material_code": "air", "thickness_nm": 0, "layer_type": 0}]},
                                    {"design": "core"},
                                    {"layers": [{"material_code": "sub", "thickness_nm": 0, "layer_type": 2}]}]}


def first_needle(names, scored):
    req = json.dumps({"library": PAIR_LIBRARY, "structure": {"label": "", "layers": []},
                      "contrast": {"H": "L", "L": "H"},
                      "design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 60.0},
                                                     {"material_code": "L", "thickness_nm": 95.0}]}},
                      "environments": [in_air(n) for n in names]})
    mirror = {"wavelengths": BAND.tolist(), "values": [0.0] * BAND.size, "tolerances": [0.05] * BAND.size,
              "angle": 0.0, "polarization": "u", "spectral": "T", "kind": "e"}
    sp = m.compile_merit_spec(json.dumps({"environments": list(names),
                                          "spectral": [dict(mirror, environment=n) for n in scored]}))
    cfg = m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=1, enable_cleanup=False,
                           thin_layer_policy="clamp_up_final")
    report = m.run_design_environments(req, BAND, np.array([0.0]), sp, pipeline_config=cfg)
    return report["phases"][0]["needle_results"][0]


def test_joint_needle_values_add_up_over_identical_environments():
    # One environment runs the single-environment needle step; copies of it
    # must each add that value where they carry the demands, and nothing where
    # they carry none.
    alone = first_needle(["a"], ["a"])
    assert alone["best_p"] < -0.01 and alone["insertion"] is not None
    for names, scored, times in [(["a", "b"], ["a"], 1), (["a", "b"], ["b"], 1), (["a", "b"], ["a", "b"], 2),
                                 (["a", "b", "c"], ["a", "b", "c"], 3)]:
        joint = first_needle(names, scored)
        assert joint["best_p"] == pytest.approx(times * alone["best_p"], rel=1e-6), (names, scored)
        # the seed's place: its film and material name exactly, its depth approximately
        where, ref = joint["insertion"], alone["insertion"]
        assert where.keys() == ref.keys() and where["film_idx"] == ref["film_idx"], (names, scored)
        assert where["material"] == ref["material"], (names, scored)
        assert where["depth_into_layer_nm"] == pytest.approx(ref["depth_into_layer_nm"], rel=1e-6), (names, scored)


def test_a_seed_on_the_designs_face_goes_into_every_environment():
    # Cemented, the design's bottom face lies on a fixed 80 nm film rather
    # than on the substrate: the seed must go between the design and that film.
    library = PAIR_LIBRARY + [{"name": "cement", "code": "C", "model": "Konstant", "params": {"n": 1.6}}]
    cemented = {"name": "cemented",
                "stack": [{"layers": [{"material_code": "sub", "thickness_nm": 0, "layer_type": 0}]},
                          {"design": "core"},
                          {"layers": [{"material_code": "C", "thickness_nm": 80.0},
                                      {"material_code": "sub", "thickness_nm": 0, "layer_type": 2}]}]}
    req = json.dumps({"library": library, "structure": {"label": "", "layers": []}, "contrast": {"H": "L", "L": "H"},
                      "design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 60.0},
                                                     {"material_code": "L", "thickness_nm": 95.0}]}},
                      "environments": [in_air("in-air"), cemented]})
    mirror = {"wavelengths": BAND.tolist(), "values": [0.0] * BAND.size, "tolerances": [0.05] * BAND.size,
              "angle": 0.0, "polarization": "u", "spectral": "T", "kind": "e"}
    names = ["in-air", "cemented"]
    sp = m.compile_merit_spec(json.dumps({"environments": names,
                                          "spectral": [dict(mirror, environment=n) for n in names]}))
    cfg = m.PipelineConfig(max_macro_cycles=1, needles_per_cycle=1, enable_cleanup=False,
                           thin_layer_policy="clamp_up_final")
    report = m.run_design_environments(req, BAND, np.array([0.0]), sp, pipeline_config=cfg)
    step = report["phases"][0]["needle_results"][0]
    assert step["insertion"]["material"] == "L_seed" and step["merit_after"] < 0.5 * step["merit_before"]
    films = report["stack"].films()
    assert [f["material"] for f in films] == ["H", "L", "L_seed"]

    def transmission_merit(ambient, behind):
        total = 0.0
        for j, w in enumerate(BAND):
            n = [ambient] + [complex(f["nk"][j]) for f in films] + [b[0] for b in behind] + [1.52]
            d = [np.inf] + [f["thickness"] for f in films] + [b[1] for b in behind] + [np.inf]
            total += (tmm.unpolarized_RT(n, d, 0.0, w)["T"] / 0.05) ** 2
        return total

    assert report["final_mf"] == pytest.approx(
        transmission_merit(1.0, []) + transmission_merit(1.52, [(1.6, 80.0)]), rel=1e-9)
