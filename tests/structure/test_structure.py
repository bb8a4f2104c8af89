"""Structures: list editing, shared groups, providers, expansion into solver rows and
what the solver makes of them (checked against tmm), seeded error draws."""

import threading
import time
import warnings

import numpy as np
import pytest
import tmm
from scipy import stats

from corlith._corlith import _smatrix as sm
from corlith._corlith import _spectralweave as sw
from corlith._corlith import _structure as st

RT = sm.solver_rt_request("u")
WL = np.linspace(400.0, 900.0, 11)
ANGLES = np.array([0.0, 35.0, 60.0])

# dispersive library: Cauchy high-index film, Sellmeier silica and glass
SPECS = {
    "air": {"model": "Konstant", "params": {"n": 1.0}},
    "H": {"model": "Cauchy", "params": {"A": 2.2, "B": 0.02, "C": 0.001}},
    # Malitson's fused silica; C are resonance wavelengths squared, in um^2
    "L": {"model": "Sellmeier", "params": {"B1": 0.6961663, "C1": 0.0684043 ** 2, "B2": 0.4079426,
                                           "C2": 0.1162414 ** 2, "B3": 0.8974794, "C3": 9.896161 ** 2}},
    "glass": {"model": "Sellmeier", "params": {"B1": 1.03961212, "C1": 0.00600069867, "B2": 0.231792344,
                                               "C2": 0.0200179144, "B3": 1.01046945, "C3": 103.560653}},
}


def coating(provider):
    layers = [st.Layer(0.0, "air"), st.Layer(85.0, "H"), st.Layer(140.0, "L"), st.Layer(60.0, "H"),
              st.Layer(1.0e6, "glass", coherent=False), st.Layer(0.0, "air")]
    return st.Structure(layers, None, provider)


def test_dispersive_stack_with_incoherent_substrate_agrees_with_tmm():
    s = coating(st.SpecProvider(SPECS, WL))
    sa = s.solver_inputs()
    n = sa.indices
    assert n.shape == (6, len(WL)) and sa.incoherent_flags.tolist() == [False] * 4 + [True, False]
    # the provider evaluated the closed forms (wavelength in um)
    um = WL / 1000.0
    cauchy = SPECS["H"]["params"]
    np.testing.assert_allclose(n[1], cauchy["A"] + cauchy["B"] / um ** 2 + cauchy["C"] / um ** 4, rtol=1e-14)
    silica = SPECS["L"]["params"]
    sellmeier = np.sqrt(1 + sum(silica[f"B{i}"] * um ** 2 / (um ** 2 - silica[f"C{i}"]) for i in (1, 2, 3)))
    np.testing.assert_allclose(n[2], sellmeier, rtol=1e-14)
    assert abs(st.SpecProvider(SPECS, np.array([587.56])).get_nk("L", np.array([587.56]))[0] - 1.45846) < 1e-5
    r, w = st.solve_arrays_fn(sa, WL, ANGLES, RT)
    assert w == []
    d = [np.inf, 85.0, 140.0, 60.0, 1.0e6, np.inf]
    c = ["i", "c", "c", "c", "i", "i"]
    for i, ang in enumerate(ANGLES):
        for j, lam in enumerate(WL):
            for pol, R, T in (("s", "Rs", "Ts"), ("p", "Rp", "Tp")):
                ref = tmm.inc_tmm(pol, list(n[:, j]), d, c, np.radians(ang), lam)
                assert abs(r[R][i, j] - ref["R"]) < 1e-10
                assert abs(r[T][i, j] - ref["T"]) < 1e-10


def test_solver_arrays_solve_bit_for_bit_as_their_plain_arrays():
    # rough interfaces and an incoherent substrate make every per-row array count
    layers = [st.Layer(0.0, "air"), st.Layer(85.0, "H", roughness=2.0, rough_type=1), st.Layer(140.0, "L"),
              st.Layer(60.0, "H", roughness=1.5, rough_type=2), st.Layer(1.0e6, "glass", coherent=False),
              st.Layer(0.0, "air")]
    sa = st.Structure(layers, None, st.SpecProvider(SPECS, WL)).solver_inputs()
    mask = RT | sm.solver_absorption_request() | sm.solver_ellipsometry_request(False)
    direct, warned = st.solve_arrays_fn(sa, WL, ANGLES, mask, coherence_mode=1)
    plain = sm.Solver(WL, ANGLES, sa.indices.ravel(), sa.n_rows, sa.thicknesses,
                      sa.incoherent_flags.astype(np.int32), sa.rough_types, sa.rough_vals,
                      coherence_mode=1).solve(mask)
    assert warned == [] and sorted(direct) == sorted(plain) and "Rs" in direct
    for key in plain:
        assert np.array_equal(direct[key], plain[key], equal_nan=True), key


def test_group_factors_and_summands_equal_hand_scaled_inputs():
    nk = {"air": np.ones(len(WL), complex), "H": np.linspace(2.1, 2.4, len(WL)) + 0.01j,
          "sub": np.full(len(WL), 1.52 + 0j)}
    g = st.Group("H", thick_factor=1.1, thick_summand=2.0, n_factor=1.05, k_factor=3.0)
    grouped = st.Structure([st.Layer(0, "air"), st.Layer(100.0, "H"), st.Layer(0, "sub")], {"H": g},
                           st.DictProvider(nk, WL))
    by_hand = dict(nk, H=nk["H"].real * 1.05 + 1j * nk["H"].imag * 3.0)
    plain = st.Structure([st.Layer(0, "air"), st.Layer(100.0 * 1.1 + 2.0, "H"), st.Layer(0, "sub")], None,
                         st.DictProvider(by_hand, WL))
    a, _ = st.solve_arrays_fn(grouped.solver_inputs(), WL, ANGLES, RT)
    b, _ = st.solve_arrays_fn(plain.solver_inputs(), WL, ANGLES, RT)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_allclose(a[key], b[key], rtol=0, atol=1e-14)
    # the structure shares the group's cell: a change through the Group object is seen
    g.thick_factor = 1.0
    assert grouped.solver_inputs().thicknesses[1] == 102.0
    assert grouped.group_dict["H"].thick_factor == 1.0


def error_structure(err_type, params):
    g = st.Group("H")
    g.error_mask = [1, 0, 0, 0, 0, 0]
    g.set_error_type("thickness", err_type)
    full = dict.fromkeys(["abs_mean_delta_g", "abs_std_dev", "rel_mean_delta_g", "rel_std_dev",
                          "abs_mean_delta_h", "abs_variance", "rel_mean_delta_h", "rel_variance"], 0.0)
    full.update(params)
    g.set_error_params("thickness", full)
    nk = {"air": np.ones(3, complex), "H": np.full(3, 2.0 + 0j)}
    return st.Structure([st.Layer(0, "air"), st.Layer(100.0, "H"), st.Layer(0, "air")], {"H": g},
                        st.DictProvider(nk, np.array([500.0, 600.0, 700.0])))


def test_seed_reproduces_error_inputs_and_zero_mask_is_nominal():
    s = error_structure(2, {"abs_std_dev": 1.0, "rel_std_dev": 0.01, "abs_variance": 0.5, "rel_variance": 0.01})
    a, b = s.error_inputs(rng=42), s.error_inputs(42)
    for f in ("thicknesses", "indices", "rough_vals", "rough_types", "incoherent_flags"):
        assert getattr(a, f).tobytes() == getattr(b, f).tobytes()
    assert a.thicknesses[1] != 100.0 and s.error_inputs(rng=43).thicknesses[1] != a.thicknesses[1]
    s.group_dict["H"].error_mask = [0] * 6
    nominal = s.solver_inputs()
    zero = s.error_inputs(rng=42)
    for f in ("thicknesses", "indices", "rough_vals"):
        assert getattr(zero, f).tobytes() == getattr(nominal, f).tobytes()
    with pytest.raises(OverflowError):
        s.error_inputs(rng=-1)
    with pytest.raises(TypeError, match="argument 'rng'"):
        s.error_inputs(rng=1.5)


D = 100.0
# (code, params, mean, variance) of the perturbed 100 nm thickness
LAWS = [
    (0, {"abs_mean_delta_g": 0.5, "abs_std_dev": 2.0}, D + 0.5, 4.0),
    (0, {"rel_mean_delta_g": 0.01, "rel_std_dev": 0.02}, D * 1.01, (D * 0.02) ** 2),
    (1, {"abs_variance": 3.0}, D, 3.0 ** 2 / 3),
    (1, {"rel_variance": 0.05}, D, (D * 0.05) ** 2 / 3),
    (2, {"abs_std_dev": 1.0, "rel_std_dev": 0.01, "abs_variance": 2.0, "rel_variance": 0.03},
     D, 1.0 + 1.0 + 4.0 / 3 + 9.0 / 3),
]


@pytest.mark.parametrize("code, params, mean, var", LAWS)
def test_error_law_statistics_over_seeds(code, params, mean, var):
    s = error_structure(code, params)
    x = np.array([s.error_inputs(rng=seed).thicknesses[1] for seed in range(10_000)])
    assert stats.ttest_1samp(x, mean).pvalue > 1e-4
    n = len(x)
    chi = (n - 1) * x.var(ddof=1) / var
    p = 2 * min(stats.chi2.cdf(chi, n - 1), stats.chi2.sf(chi, n - 1))
    assert p > 1e-4


def test_list_protocol_and_editing():
    s = st.Structure([st.Layer(1.0, "a"), st.Layer(2.0, "b")])
    assert len(s) == 2 and s[-1].material == "b" and [l.material for l in s] == ["a", "b"]
    s[0].thickness = 9.0  # a copy
    assert s[0].thickness == 1.0
    s.insert_layer(-1, st.Layer(3.0, "c"))
    s.insert_layer(99, st.Layer(4.0, "d"))
    assert [l.material for l in s.layer_list] == ["a", "c", "b", "d"]
    assert s.remove_layer(-4).material == "a"
    s.replace_layer(0, st.Layer(5.0, "e"))
    assert s.replace_material("e", "f") == 1 and s[0].material == "f"
    for call, exc, text in [
        (lambda: s[3], ValueError, "layer index out of range"),
        (lambda: s.remove_layer(3), IndexError, "remove_layer: index 3 out of bounds (3 layers)"),
        (lambda: s.replace_layer(-4, st.Layer()), IndexError, "replace_layer: index -4 out of bounds (3 layers)"),
        (lambda: s.append_layer("x"), TypeError, "argument 'layer': "),
        (lambda: s.set_optimization_mask("g", [1] * 7), ValueError, "set_optimization_mask: unknown group 'g'."),
        (lambda: s.set_optimization_mask("g", [1] * 6), ValueError, "optimization_mask must have 7 entries."),
        (lambda: s.set_optimization_mask("g", [1, 1, 1, 1, 1, 1, -1]), ValueError,
         "set_optimization_mask: mask must be 7 binary entries (see OptMask)."),
        (lambda: s.solver_inputs(), ValueError, "No material provider set."),
        (lambda: st.Structure(group_dict={"H": st.Layer()}), TypeError,
         "argument 'group_dict': 'Layer' object is not an instance of 'Group'"),
        (lambda: st.Structure(group_dict=[]), TypeError, "argument 'group_dict': 'list' object is not an instance of 'dict'"),
        (lambda: st.Structure(group_dict={1: st.Group("g")}), TypeError,
         "argument 'group_dict': 'int' object is not an instance of 'str'"),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text or str(e.value).startswith(text)
    g = s.get_group_for_material("zz")
    assert g.group_name == "_default_"
    c = s.clone()
    assert c.core_id() != s.core_id() and len(c) == len(s)


def test_provider_overwrite_warns_and_filter_keeps_old():
    p1, p2 = {"a": np.ones(2)}, {"a": np.ones(2)}
    s = st.Structure([], None, p1)
    with pytest.warns(UserWarning, match="^Corlith_Structure: warning: overwriting the material provider"):
        s.materials = p2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.materials = p2  # the same object: silent
        with pytest.raises(UserWarning):
            s.materials = p1
    assert s.materials is p2
    s.set_materials_silent(None)
    assert s.materials is None


def structure_with_a_warning_finding(group_dict=None):
    """air | H | air on a DictProvider, the film drawing a warning finding; and the provider's nk and grid."""
    wl = np.array([500.0, 600.0])
    nk = {"air": np.ones(2, complex), "H": np.full(2, 2.0 + 0j)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clamped = st.Layer(10.0, "H", interface=True, interface_thickness=20.0)  # a warning finding
    return st.Structure([st.Layer(0, "air"), clamped, st.Layer(0, "air")], group_dict, st.DictProvider(nk, wl)), nk, wl


def test_warning_hooks_meet_the_borrows_and_leave_the_structure_intact():
    s, nk, wl = structure_with_a_warning_finding()
    p2 = st.DictProvider(nk, wl)
    tries = {"edit": lambda: s.append_layer(st.Layer(1.0, "H")), "read materials": lambda: s.materials}
    seen = []

    def hook(message, category, filename, lineno, file=None, line=None):
        for name, call in tries.items():
            try:
                call()
                seen.append((name, "ok"))
            except BaseException as e:  # the borrow RuntimeError
                seen.append((name, str(e)))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        sa = s.solver_inputs()  # re-emits the finding while holding the cell for reading
        s.materials = p2  # warns while holding the object exclusively
    assert seen == [("edit", "Already borrowed"), ("read materials", "ok"),
                    ("edit", "Already mutably borrowed"), ("read materials", "Already mutably borrowed")]
    assert len(s) == 3 and sa.n_rows == 4 and s.materials is p2


def test_validation_refusal_and_wrong_grid_texts():
    wl = np.array([500.0, 600.0])
    nk = {"air": np.ones(2, complex), "H": np.full(2, 2.0 + 0j)}
    s = st.Structure([st.Layer(0, "air"), st.Layer(10, "missing"), st.Layer(0, "air")], None,
                     st.DictProvider(nk, wl))
    with pytest.raises(ValueError, match=r"^Corlith_Structure invalid:\n"):
        s.solver_inputs()
    bad = st.DictProvider({"air": np.ones(3, complex)}, wl)
    with pytest.raises(ValueError, match=r"DictProvider: 'air' has 3 points, provider grid has 2\."):
        bad.get_nk("air", wl)
    ok = st.Structure([st.Layer(0, "air"), st.Layer(10, "H"), st.Layer(0, "air")], None, st.DictProvider(nk, wl))
    with pytest.raises(ValueError, match=r"^solve_arrays: provider grid mismatch: solver arrays vs 3 layers x 3 "):
        st.solve_arrays_fn(ok.solver_inputs(), np.array([1.0, 2.0, 3.0]), ANGLES, RT)
    assert st.grids_equal([1.0, 2.0], np.array([1.0, 2.0])) and not st.grids_equal([0.0], [-0.0])
    with pytest.raises(ValueError, match=r"^x: provider grid does not match the solver grid \(2 points vs 2\)"):
        st.assert_provider_grid([1.0, 2.0], [1.0, np.nextafter(2.0, 3.0)], "x")
    assert st.assert_provider_grid(None, [1.0], "x") is None


NOT_NAN = np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), np.float64)[0]  # a NaN of another payload
KONST = {"m": {"model": "Konstant", "params": {"n": 1.5}}}
GRID = np.array([400.0, 500.0, 600.0])


def spec_get_nk(grid, asked):
    return st.SpecProvider(KONST, np.array(grid)).get_nk("m", np.array(asked))


@pytest.mark.parametrize("call, grid, asked, text", [
    # a grid of the same length refused for one value says which and where
    (spec_get_nk, GRID, [400.0, np.nextafter(500.0, 600.0), 600.0],
     "SpecProvider: solve grid (3 points) != provider grid (3 points): the values differ first at index 1 "
     "(solve 500.00000000000006, provider 500); point the provider at the solve grid."),
    (spec_get_nk, [0.0, 1.0], [-0.0, 1.0],
     "SpecProvider: solve grid (2 points) != provider grid (2 points): the values differ first at index 0 "
     "(solve -0, provider 0); point the provider at the solve grid."),
    (spec_get_nk, [1.0, np.nan], [1.0, NOT_NAN],
     "SpecProvider: solve grid (2 points) != provider grid (2 points): the values differ first at index 1 "
     "(solve NaN = 0x7ff8000000000001, provider NaN = 0x7ff8000000000000); point the provider at the solve grid."),
    # another length says no more than the lengths
    (spec_get_nk, GRID, GRID[:2],
     "SpecProvider: solve grid (2 points) != provider grid (3 points); point the provider at the solve grid."),
    # the other providers, and the bridge check, name the grids their own way
    (lambda grid, asked: st.DictProvider({"m": np.ones(3, complex)}, grid).get_nk("m", asked), GRID, GRID + 1.0,
     "DictProvider: 'm' lives on a 3-point grid, requested 3 points: the values differ first at index 0 (grid 400, "
     "requested 401); resample first (exact-grid providers never interpolate silently)."),
    (lambda grid, asked: st.WeaverProvider(sw.OpticalWeaver(), grid).get_nk("m", asked), GRID, GRID[::-1].copy(),
     "WeaverMaterialProvider: solve grid (3 points) != provider target grid (3 points): the values differ first at "
     "index 0 (solve 600, target 400); re-weave onto the solve grid or set target_wavelength first."),
    (lambda grid, asked: st.assert_provider_grid(grid, asked, "x"), GRID, [400.0, 500.0, 600.5],
     "x: provider grid does not match the solver grid (3 points vs 3): the values differ first at index 2 "
     "(provider 600, solver 600.5); resample the material data onto the solver wavelengths first."),
])
def test_a_refused_grid_says_where_it_differs(call, grid, asked, text):
    with pytest.raises(ValueError) as refusal:
        call(grid, asked)
    assert str(refusal.value) == text


class PyProvider:
    """A provider written in Python: answers get_nk, and fails in chosen ways."""

    def __init__(self, raise_for=None):
        self.grid = np.array([500.0, 600.0])
        self.raise_for = raise_for or {}

    def get_nk(self, name):
        if name in self.raise_for:
            raise self.raise_for[name]
        return {"air": np.ones(2, complex), "H": np.full(2, 2.0 + 0.1j)}[name]


def structure_with(provider):
    return st.Structure([st.Layer(0, "air"), st.Layer(10, "H"), st.Layer(0, "air")], None, provider)


def test_python_provider_snapshot_skips_ordinary_errors_only(capfd):
    sa = structure_with(PyProvider()).solver_inputs()
    assert sa.indices[1].tolist() == [2.0 + 0.1j, 2.0 + 0.1j]
    # an ordinary failure means "not provided": the missing material is reported later
    with pytest.raises(ValueError, match="Corlith_Structure invalid"):
        structure_with(PyProvider({"H": LookupError("no")})).solver_inputs()
    for exc in (KeyboardInterrupt(), SystemExit(3), extension_fault()):
        with pytest.raises(type(exc)):
            structure_with(PyProvider({"H": exc})).solver_inputs()
        with pytest.raises(type(exc)):
            structure_with(ContainsProvider(exc)).solver_inputs()
    # the fault raised by each provider is reported as it comes back, and only it
    assert capfd.readouterr().err.count("FaultException came back into native code") == 2


def extension_fault():
    """The extension's fault exception, as a provider calling into it would meet it."""
    from corlith._corlith import _materials
    try:
        _materials.konstant_nk(np.arange(8.0)[::2], 1.5, 0.0)  # a strided grid is a broken invariant
    except BaseException as e:
        assert type(e).__name__ == "FaultException" and not isinstance(e, Exception)
        return e
    raise AssertionError("no fault raised")


class ContainsProvider(PyProvider):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    def contains(self, name):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer if name == "H" else True


@pytest.mark.parametrize("answer, ok", [(True, True), (np.bool_(False), False), (False, False),
                                        ("not a bool", True)])
def test_contains_answers(answer, ok):
    s = structure_with(ContainsProvider(answer))
    if ok:
        assert s.solver_inputs().n_rows == 3
    else:
        with pytest.raises(ValueError, match="Corlith_Structure invalid"):
            s.solver_inputs()
    with pytest.raises(KeyboardInterrupt):
        structure_with(ContainsProvider(KeyboardInterrupt())).solver_inputs()


class EditingProvider(PyProvider):
    """A provider whose get_nk edits the structure that asks it."""

    def __init__(self):
        super().__init__()
        self.structure = None

    def get_nk(self, name):
        self.structure.replace_layer(1, st.Layer(20.0, "H"))
        return super().get_nk(name)


@pytest.mark.parametrize("call, result", [
    (lambda s: s.validate(), lambda r: r == []),
    (lambda s: s.total_sub_layers(), lambda r: r == 3),
    (lambda s: s.solver_inputs(), lambda r: r.thicknesses.tolist() == [0.0, 20.0, 0.0]),
    (lambda s: s.bake_materials(np.array([500.0, 600.0])), lambda r: list(r[0]) == ["H"]),
], ids=["validate", "total_sub_layers", "solver_inputs", "bake_materials"])
def test_a_provider_may_edit_the_structure_it_serves(call, result):
    # The provider is asked with the structure released, so its edit lands.
    p = EditingProvider()
    s = st.Structure([st.Layer(0, "air"), st.Layer(10, "H"), st.Layer(0, "air")],
                     {"H": st.Group("H", n_factor=1.1)}, p)
    p.structure = s
    assert result(call(s))
    assert len(s) == 3 and s[1].thickness == 20.0


def test_edits_from_a_warning_hook_meet_the_borrow_error():
    # solver_inputs re-emits a finding while it holds the structure for reading:
    # every way of editing that structure meanwhile is the borrow RuntimeError.
    s, _, wl = structure_with_a_warning_finding({"H": st.Group("H")})
    a = st.Architect()
    a.add_structure(s)
    edits = {
        "append_layer": lambda: s.append_layer(st.Layer(1.0, "H")),
        "bake_films": s.bake_films,
        "bake_materials": lambda: s.bake_materials(wl),
        "architect bake_films": a.bake_films,
        "architect remove_layer_at_global": lambda: a.remove_layer_at_global(1),
    }
    seen = {}

    def hook(message, category, filename, lineno, file=None, line=None):
        for name, edit in edits.items():
            try:
                edit()
                seen[name] = "done"
            except BaseException as e:
                seen[name] = (type(e), str(e))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        sa = s.solver_inputs()
    assert seen == dict.fromkeys(edits, (RuntimeError, "Already borrowed"))
    assert len(s) == 3 and sa.n_rows == 4


def test_structure_bound_to_thread_and_other_threads_run_during_expansion():
    wl = np.linspace(400.0, 900.0, 2000)
    lib = {"air": np.ones(len(wl), complex), "H": np.full(len(wl), 2.3 + 0j), "L": np.full(len(wl), 1.46 + 0j)}
    layers = [st.Layer(0, "air")] + [st.Layer(100, "HL"[i % 2], inhomogen=True, inh_delta=0.3)
                                     for i in range(200)] + [st.Layer(0, "air")]
    s = st.Structure(layers, None, st.DictProvider(lib, wl))
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        sa = s.solver_inputs()
        end = time.perf_counter()
    finally:
        stop.set()
        t.join()
    # Ticks well inside the call, away from the hand-overs of the lock at its
    # edges, can only come from the lock being released meanwhile.
    margin = 0.2 * (end - start)
    assert sa.n_rows > 2000 and any(start + margin < x < end - margin for x in ticks)
    out = {}

    def other():
        try:
            len(s)
        except BaseException as e:
            out["e"] = str(e)  # the text only: the exception would hold `s` in a cycle through its frames

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert "_corlith::structure::PyStructure is unsendable, but sent to another thread" in out["e"]


def test_module_entries_in_order_and_signatures():
    order = ["apply_error", "solve_arrays_fn", "Layer", "Group", "DictProvider", "SpecProvider", "load_program",
             "load_program_file", "load_materials_section", "load_groups_section", "load_structure_section",
             "load_architect_section", "load_named_structures_section", "check_schema_version", "grids_equal",
             "assert_provider_grid", "WeaverProvider", "MaterialDefinition", "LayerConfig", "GroupConfig",
             "BlockConfig", "NamedStructureConfig", "validate_targets", "gate_document", "SolverArrays",
             "Structure", "Architect"]
    present = [n for n in order if n in st.__all__]
    assert st.__all__ == present
    import inspect
    assert str(inspect.signature(st.Structure)) == "(layer_list=None, group_dict=None, materials=None)"
    assert str(inspect.signature(st.Group)) == (
        "(group_name, thick_factor=1.0, thick_summand=0.0, n_factor=1.0, k_factor=1.0, inh_delta_summand=0.0, "
        "roughness_summand=0.0, interface_summand=0.0)")
    assert str(inspect.signature(st.Layer)) == (
        "(thickness=1.0, material_name='', coherent=True, roughness=0.0, rough_type=0, inhomogen=False, "
        "inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True, layer_type=1, "
        "inh_mode=None, gradient=None)")
    assert str(inspect.signature(st.solve_arrays_fn)) == (
        "(sa, wavelengths, angles, requested, radians=False, coherence_mode=0)")
    assert st.grids_equal.__module__ == st.__name__
    for cls in (st.Structure, st.SolverArrays, st.DictProvider, st.SpecProvider):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        st.SolverArrays()
