"""The _materials module surface: names, signatures, argument handling, result arrays."""

import inspect
import math

import numpy as np
import pytest

from corlith import _corlith
from corlith._corlith import _materials as m

SIGNATURES = [
    ("cauchy_nk", "(wavelength_nm, a, b, c)"),
    ("cauchy_urbach_nk", "(wavelength_nm, a, b, c, alpha0, eu, lambda_g)"),
    ("sellmeier_nk", "(wavelength_nm, b1, c1, b2, c2, b3, c3)"),
    ("sellmeier_urbach_nk", "(wavelength_nm, b1, c1, b2, c2, b3, c3, alpha0, eu, lambda_g)"),
    ("lorentz_nk", "(wavelength_nm, osc, eps_inf)"),
    ("drude_nk", "(wavelength_nm, omega_p, gamma, eps_inf)"),
    ("drude_lorentz_nk", "(wavelength_nm, omega_p, gamma_d, eps_inf, osc)"),
    ("cody_lorentz_nk", "(wavelength_nm, eg, et, eu, osc, eps_inf)"),
    ("fb_interband_nk", "(wavelength_nm, n_inf, ib)"),
    ("fb_metal_nk", "(wavelength_nm, n_inf, fe, ib)"),
    ("ema_lichtenecker", "(n_i, n_h, f)"),
    ("ema_looyenga", "(n_i, n_h, f)"),
    ("ema_maxwell_garnett", "(n_i, n_h, f)"),
    ("ema_bruggeman", "(n_i, n_h, f, max_iter=100, tol=1e-09)"),
    ("ema_mori_tanaka", "(n_i, n_h, f, l=0.3333333333333333)"),
    ("ema_power_law", "(n_i, n_h, f, alpha=0.5)"),
    ("ema_roughness", "(n_bottom, n_top)"),
    ("eps_to_nk", "(eps)"),
    ("ubf_nk", "(wavelength_nm, osc, eps_inf)"),
    ("tauc_lorentz_nk", "(wavelength_nm, eg, osc, eps_inf)"),
    ("konstant_nk", "(wavelength_nm, n, k)"),
    ("table_nk", "(wavelength_nm, grid_wl, n_vals, k_vals=None, n_factor=1.0, k_factor=1.0)"),
]

DOCS = {
    "cauchy_nk": "Cauchy n(lam) = A + B/lam_um^2 + C/lam_um^4, k = 0.",
    "cauchy_urbach_nk": "Cauchy n plus Urbach absorption tail k (alpha0, Eu, lambda_g).",
    "sellmeier_nk": "Up-to-three-term Sellmeier n (B3 = 0 drops the third term), k = 0.",
    "sellmeier_urbach_nk": "Sellmeier n plus Urbach absorption tail k.",
    "lorentz_nk": "Lorentz oscillators: osc rows are (E0, Gamma, f) in eV; returns sqrt(eps).",
    "drude_nk": "Drude free-carrier model (omega_p, gamma, eps_inf).",
    "drude_lorentz_nk": "Combined Drude term plus Lorentz oscillators.",
    "cody_lorentz_nk": "Cody-Lorentz model with FFT Kramers-Kronig eps1 (may raise on bad params).",
    "fb_interband_nk": "Forouhi-Bloomer interband terms over n_inf.",
    "fb_metal_nk": "Forouhi-Bloomer metal: free-electron term plus interband terms.",
    "ema_lichtenecker": None,
    "ema_looyenga": None,
    "ema_maxwell_garnett": None,
    "ema_bruggeman": "Bruggeman symmetric-medium permittivity (Newton-Raphson per point).",
    "ema_mori_tanaka": "Mori-Tanaka permittivity for ellipsoidal inclusions (depolarisation l).",
    "ema_power_law": "Birchak general power-law permittivity with exponent alpha.",
    "ema_roughness": "50:50 roughness interface (Looyenga at f = 0.5).",
    "eps_to_nk": "\u221a\u03b5 for an array of permittivities (the EMA composition's final step).",
    "ubf_nk": "UBF monolog-Lorentz model with FFT-KK eps1 (may raise on bad params).",
    "tauc_lorentz_nk": "Tauc-Lorentz model with FFT-KK eps1 (may raise on bad params).",
    "konstant_nk": "Wavelength-independent n + ik.",
    "table_nk": "Linear table lookup of (n, k) over a wavelength grid, clamped ends, optional scale factors.",
}


def test_module_lists_its_22_functions_in_order():
    assert m.__all__ == [name for name, _ in SIGNATURES]
    assert m.__doc__ == "Register the dispersion-models submodule (`corlith._corlith._materials`)."
    assert _corlith.__all__.index("_materials") == 5
    for name in m.__all__:
        assert getattr(m, name).__module__ == m.__name__


@pytest.mark.parametrize("name, sig", SIGNATURES)
def test_text_signatures(name, sig):
    assert str(inspect.signature(getattr(m, name))) == sig


@pytest.mark.parametrize("name, doc", DOCS.items())
def test_doc_texts(name, doc):
    assert getattr(m, name).__doc__ == doc


WL = np.array([400.0, 550.0, 700.0])
CX = np.array([1.5 + 0.1j, 1.4 + 0j, 2.0 + 0j])
OSC3 = np.array([[3.0, 0.2, 1.0]])


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: m.cauchy_nk([400.0, 500.0], 1.5, 0, 0), "wavelength_nm"),
        (lambda: m.cauchy_nk(WL.reshape(1, 3), 1.5, 0, 0), "wavelength_nm"),
        (lambda: m.cauchy_nk(WL.astype(np.float32), 1.5, 0, 0), "wavelength_nm"),
        (lambda: m.cauchy_nk(WL.astype(">f8"), 1.5, 0, 0), "wavelength_nm"),  # byte-swapped float64
        (lambda: m.cauchy_nk(WL, None, 0, 0), "a"),
        (lambda: m.sellmeier_nk(WL, 1, 0.01, 0, 0, 0, "0"), "c3"),
        (lambda: m.lorentz_nk(WL, OSC3[0], 1.0), "osc"),
        (lambda: m.lorentz_nk(WL, OSC3.tolist(), 1.0), "osc"),
        (lambda: m.fb_metal_nk(WL, 1.0, np.ones((1, 3)), np.zeros((0, 4))), "fe"),
        (lambda: m.ema_looyenga(CX.real.copy(), CX, 0.3), "n_i"),
        (lambda: m.ema_looyenga(CX, CX.tolist(), 0.3), "n_h"),
        (lambda: m.ema_bruggeman(CX, CX, 0.3, 2.0), "max_iter"),
        (lambda: m.ema_bruggeman(CX, CX, 0.3, None), "max_iter"),
        (lambda: m.ema_mori_tanaka(CX, CX, 0.3, None), "l"),
        (lambda: m.eps_to_nk(CX.real.copy()), "eps"),
        (lambda: m.table_nk(WL, WL, WL, None, None), "n_factor"),
        (lambda: m.table_nk(WL, WL, WL, [0.1, 0.1, 0.1]), "k_vals"),
        (lambda: m.tauc_lorentz_nk(WL, 1.5, OSC3, "1"), "eps_inf"),
    ],
)
def test_wrong_argument_kinds_raise_type_error_naming_the_parameter(call, param):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value).startswith(f"argument '{param}': ")


@pytest.mark.parametrize("max_iter", [-1, 2**64])
def test_max_iter_out_of_range_is_overflow(max_iter):
    with pytest.raises(OverflowError):
        m.ema_bruggeman(CX, CX, 0.3, max_iter)


def test_parser_errors_name_the_function():
    with pytest.raises(TypeError, match=r"cauchy_nk\(\) missing 1 required positional argument: 'c'"):
        m.cauchy_nk(WL, 1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'd'"):
        m.cauchy_nk(WL, 1, 2, 3, d=4)
    with pytest.raises(TypeError, match="ema_roughness"):
        m.ema_roughness(CX, CX, 0.5)


def test_keywords_and_defaults():
    assert np.array_equal(m.cauchy_nk(c=0.0, b=0.01, a=1.5, wavelength_nm=WL), m.cauchy_nk(WL, 1.5, 0.01, 0.0))
    assert np.array_equal(m.ema_bruggeman(CX, CX[::-1].copy(), 0.3),
                          m.ema_bruggeman(CX, CX[::-1].copy(), 0.3, max_iter=100, tol=1e-9))
    assert np.array_equal(m.ema_power_law(CX, CX, 0.3), m.ema_power_law(CX, CX, 0.3, alpha=0.5))
    # Anything Python can turn into a float is a number; an integer-like object is a count.
    assert np.array_equal(m.konstant_nk(WL, np.float32(1.5), 0), m.konstant_nk(WL, 1.5, 0.0))
    assert np.array_equal(m.ema_bruggeman(CX, CX, 0.3, np.uint8(100)), m.ema_bruggeman(CX, CX, 0.3))


def fault_type(exc):
    return type(exc).__name__ == "FaultException" and not isinstance(exc, Exception)


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.konstant_nk(np.arange(8.0)[::2], 1.5, 0.0),
        lambda: m.cauchy_nk(np.arange(8.0)[::-1], 1.5, 0.0, 0.0),
        lambda: m.lorentz_nk(WL, np.ones((3, 6))[:, ::2], 1.0),
        lambda: m.eps_to_nk(np.ones(8, complex)[::2]),
        lambda: m.table_nk(WL, np.arange(8.0)[::2], np.ones(4)),
    ],
)
def test_strided_arrays_stop_with_the_fault_exception(call):
    with pytest.raises(BaseException) as exc:
        call()
    assert fault_type(exc.value)
    assert str(exc.value).startswith("array must be contiguous")


def test_fortran_order_and_subclasses_are_accepted():
    osc = np.array([[3.0, 0.2, 1.0, 9.0], [4.5, 0.4, 0.5, 9.0]])
    wl = np.linspace(300, 900, 7)
    c_order = m.lorentz_nk(wl, osc, 1.2)
    assert np.array_equal(m.lorentz_nk(wl, np.asfortranarray(osc), 1.2), c_order)
    assert np.array_equal(m.konstant_nk(np.arange(8.0)[::2].copy(), 1.5, 0.0), np.full(4, 1.5 + 0j))

    class Sub(np.ndarray):
        pass

    assert np.array_equal(m.lorentz_nk(wl.view(Sub), osc.view(Sub), 1.2), c_order)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda wl: m.lorentz_nk(wl, np.ones((2, 2)), 1.0), "osc needs an (N, 3) array, got (2, 2)"),
        (lambda wl: m.drude_lorentz_nk(wl, 9, 0.1, 1.0, np.ones((1, 2))), "osc needs an (N, 3) array, got (1, 2)"),
        (lambda wl: m.fb_interband_nk(wl, 1.0, np.ones((1, 3))), "ib needs an (N, 4) array, got (1, 3)"),
        (lambda wl: m.fb_metal_nk(wl, 1.0, np.ones(3), np.ones((2, 3))), "ib needs an (N, 4) array, got (2, 3)"),
        (lambda wl: m.fb_metal_nk(wl, 1.0, np.ones(2), np.zeros((0, 4))), "fe needs 3 values (A_fe, B_fe, C_fe), got 2"),
        (lambda wl: m.tauc_lorentz_nk(wl, 1.5, np.ones((1, 2)), 1.0), "osc needs an (N, 3) array, got (1, 2)"),
        (lambda wl: m.cody_lorentz_nk(wl, 1.5, 1.8, 0.1, np.ones((1, 3)), 1.0), "osc needs an (N, 4) array, got (1, 3)"),
        (lambda wl: m.ubf_nk(wl, np.ones((1, 5)), 1.0), "osc needs an (N, 6) array, got (1, 5)"),
    ],
)
def test_too_narrow_tables_are_refused_with_value_error(call, text):
    for wl in (WL, np.zeros(0)):
        with pytest.raises(ValueError) as exc:
            call(wl)
        assert str(exc.value) == text


def test_tables_without_rows_may_have_any_width():
    assert m.lorentz_nk(WL, np.zeros((0, 1)), 4.0).tolist() == [2.0] * 3
    assert m.fb_interband_nk(WL, 1.5, np.zeros((0, 0))).tolist() == [1.5] * 3


MODELS = [
    lambda wl: m.konstant_nk(wl, 1.5, 0.1),
    lambda wl: m.cauchy_nk(wl, 1.5, 0.01, 1e-4),
    lambda wl: m.cauchy_urbach_nk(wl, 1.5, 0.01, 1e-4, 1e5, 0.1, 450.0),
    lambda wl: m.sellmeier_nk(wl, 0.69, 0.0047, 0.41, 0.0135, 0.9, 97.9),
    lambda wl: m.sellmeier_urbach_nk(wl, 0.69, 0.0047, 0.41, 0.0135, 0.9, 97.9, 1e5, 0.1, 450.0),
    lambda wl: m.lorentz_nk(wl, np.array([[3.0, 0.2, 1.0], [6.0, 1.0, 2.0]]), 1.1),
    lambda wl: m.drude_nk(wl, 9.0, 0.07, 1.0),
    lambda wl: m.drude_lorentz_nk(wl, 9.0, 0.07, 1.0, np.array([[3.0, 0.2, 1.0]])),
    lambda wl: m.fb_interband_nk(wl, 1.9, np.array([[1.5, 0.3, 7.0, 13.0]])),
    lambda wl: m.fb_metal_nk(wl, 1.0, np.array([0.2, 0.5, 4.0]), np.array([[1.5, 0.3, 7.0, 13.0]])),
    lambda wl: m.tauc_lorentz_nk(wl, 1.5, np.array([[100.0, 4.0, 1.0]]), 1.2),
    lambda wl: m.cody_lorentz_nk(wl, 1.5, 1.8, 0.1, np.array([[4.0, 50.0, 1.0, 1.0]]), 1.2),
    lambda wl: m.ubf_nk(wl, np.array([[1.8, 3.8, 12.5, 0.1, 1.5, 2.0]]), 1.2),
    lambda wl: m.table_nk(wl, np.array([300.0, 600.0, 900.0]), np.array([1.6, 1.5, 1.45]), np.array([0.1, 0.0, 0.0])),
]


@pytest.mark.parametrize("model", MODELS)
def test_results_are_fresh_owned_complex_arrays(model):
    wl = np.linspace(300.0, 900.0, 11)
    keep = wl.copy()
    a = model(wl)
    assert a.dtype == np.complex128 and a.shape == (11,)
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    a[:] = 0
    assert np.array_equal(wl, keep)
    assert not np.array_equal(model(wl), a)
    assert model(np.zeros(0)).shape == (0,)


@pytest.mark.parametrize("model", MODELS)
def test_identical_bits_below_and_above_the_parallel_threshold(model):
    wl = np.linspace(250.0, 2500.0, 5000)
    whole = model(wl)  # 5000 points: spread over the pool where the model has a parallel path
    parts = np.concatenate([model(wl[:4095].copy()), model(wl[4095:].copy())])  # both sequential
    assert np.array_equal(whole.view(np.uint64), parts.view(np.uint64))
    assert np.array_equal(model(wl[:4096].copy()).view(np.uint64), whole[:4096].view(np.uint64))


@pytest.mark.parametrize("rule", [
    lambda a, b: m.ema_bruggeman(a, b, 0.37),
    lambda a, b: m.eps_to_nk(a * a - b),
])
def test_mixing_bits_below_and_above_the_parallel_threshold(rule):
    rng = np.random.default_rng(11)
    a = rng.uniform(1, 3, 5000) + 1j * rng.uniform(0, 1, 5000)
    b = rng.uniform(1, 2, 5000) + 0j
    whole = rule(a, b)
    parts = np.concatenate([rule(a[:4095].copy(), b[:4095].copy()), rule(a[4095:].copy(), b[4095:].copy())])
    assert np.array_equal(whole.view(np.uint64), parts.view(np.uint64))


def test_calls_from_many_threads_at_once_agree_with_a_single_call():
    from concurrent.futures import ThreadPoolExecutor

    wl = np.linspace(250.0, 2500.0, 6000)
    expected = [model(wl) for model in MODELS]

    def run(i):
        model = MODELS[i % len(MODELS)]
        return i % len(MODELS), model(wl)

    with ThreadPoolExecutor(8) as pool:
        for j, got in pool.map(run, range(4 * len(MODELS))):
            assert np.array_equal(got, expected[j])


def test_core_refusals_raise_value_error():
    with pytest.raises(ValueError, match="^Sellmeier: wavelength"):
        m.sellmeier_nk(np.array([150.0]), 1, 0.04, 0, 0, 0, 0)
    with pytest.raises(ValueError, match=r"^target energies \["):
        m.tauc_lorentz_nk(np.array([10.0]), 1.5, np.array([[100.0, 4.0, 1.0]]), 1.0)
