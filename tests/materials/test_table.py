"""Table model: linear interpolation in wavelength with clamped ends and factors."""

import json
import math

import numpy as np
import pytest

from corlith._corlith import _materials as m
from corlith._corlith import _smatrix as sm
from corlith._corlith import _structure as st

GRID = np.array([400.0, 500.0, 650.0, 800.0])
N = np.array([1.60, 1.55, 1.52, 1.50])
K = np.array([0.02, 0.01, 0.004, 0.0])


def test_matches_numpy_interp_with_clamped_ends_and_factors():
    rng = np.random.default_rng(3)
    wl = np.concatenate([rng.uniform(300, 900, 200), GRID, [-1.0, 1e9]])
    nk = m.table_nk(wl, GRID, N, K, 2.0, 3.0)
    np.testing.assert_allclose(nk.real, np.interp(wl, GRID, N) * 2.0, rtol=1e-15)
    np.testing.assert_allclose(nk.imag, np.interp(wl, GRID, K) * 3.0, rtol=1e-15, atol=1e-18)
    # At the grid wavelengths the tabulated values come back exactly.
    at = m.table_nk(GRID, GRID, N, K, 2.0, 3.0)
    assert np.array_equal(at.real, N * 2.0) and np.array_equal(at.imag, K * 3.0)


def test_two_points_and_midpoint():
    nk = m.table_nk(np.array([100.0, 450.0, 1000.0]), GRID[:2], N[:2], K[:2])
    assert nk[0] == N[0] + 1j * K[0]
    assert nk[1] == pytest.approx((N[0] + N[1]) / 2 + 0.5j * (K[0] + K[1]), rel=1e-15)
    assert nk[2] == N[1] + 1j * K[1]


@pytest.mark.parametrize("call", [
    lambda wl: m.table_nk(wl, GRID, N),
    lambda wl: m.table_nk(wl, GRID, N, None),
    lambda wl: m.table_nk(wl, GRID, N, None, 1.0, 5.0),
    lambda wl: m.table_nk(wl, GRID, N, k_factor=math.nan),
])
def test_without_k_table_k_is_exactly_zero(call):
    wl = np.array([350.0, 520.0, 900.0])
    nk = call(wl)
    assert np.array_equal(nk, m.table_nk(wl, GRID, N))
    assert np.all(nk.imag == 0.0) and not np.any(np.signbit(nk.imag))


def test_zero_factor_and_negative_k_pass_through():
    nk = m.table_nk(np.array([450.0]), GRID, N, -K, 0.0, 1.0)
    assert nk[0].real == 0.0 and nk[0].imag < 0


def test_repeated_grid_wavelength_makes_a_step():
    grid = np.array([400.0, 500.0, 500.0, 600.0])
    n = np.array([1.0, 2.0, 3.0, 4.0])
    nk = m.table_nk(np.array([499.999, 500.0, 550.0]), grid, n)
    assert nk[0].real == pytest.approx(2.0, abs=1e-4)
    assert nk[1].real == 3.0
    assert nk[2].real == pytest.approx(3.5)


def test_nan_wavelength_gives_nan_n_and_k():
    nk = m.table_nk(np.array([450.0, math.nan, 700.0]), GRID, N, K)
    assert math.isnan(nk[1].real) and math.isnan(nk[1].imag)
    assert np.all(np.isfinite(nk[[0, 2]]))
    no_k = m.table_nk(np.array([math.nan]), GRID, N)
    assert math.isnan(no_k[0].real) and math.isnan(no_k[0].imag)


def test_empty_wavelengths():
    assert m.table_nk(np.zeros(0), GRID, N, K).shape == (0,)


@pytest.mark.parametrize(
    "grid, n, k, text",
    [
        (GRID[:1], N[:1], None, "table_nk needs at least 2 grid points, got 1"),
        (GRID[:0], N[:0], None, "table_nk needs at least 2 grid points, got 0"),
        (GRID, N[:3], None, "grid/n length mismatch (4 vs 3)"),
        (GRID[:3], N, None, "grid/n length mismatch (3 vs 4)"),
        (GRID, N, K[:2], "grid/k length mismatch (4 vs 2)"),
        (GRID[:2], N[:2], K, "grid/k length mismatch (2 vs 4)"),
        # the grid size is judged first, then n, then k
        (GRID[:1], N[:3], K[:2], "table_nk needs at least 2 grid points, got 1"),
    ],
)
def test_malformed_tables_are_refused(grid, n, k, text):
    # Refused for an empty wavelength array too: the table itself is wrong.
    for wl in (np.array([500.0]), np.zeros(0)):
        with pytest.raises(ValueError) as exc:
            m.table_nk(wl, grid, n, k)
        assert str(exc.value) == text


# [[400, 1.5], [800, 1.45]] is a table given as rows: read as (wavelengths, values)
# its grid runs 400, 1.5.
ROWS = [[400, 1.5], [800, 1.45]]
ORDER = "wavelengths must be finite and ascending, but index"
WL2 = np.array([500.0, 600.0])


def rows_request():
    return json.dumps({"library": [{"name": "H", "model": "TableMaterial", "n_data": ROWS},
                                   {"name": "L", "model": "Konstant", "params": {"n": 1.46}}],
                       "structure": {"label": "", "layers": [{"material_code": "H", "thickness_nm": 100},
                                                             {"material_code": "L", "thickness_nm": 80}]},
                       "contrast": {"L": "H"}})


def baked(wavelengths):
    provider = st.DictProvider({"H": np.full(2, 2.0 + 0j)}, WL2)
    return st.Structure([st.Layer(10, "H")], {"H": st.Group("H", n_factor=1.1)}, provider).bake_materials(wavelengths)


def table_spec(n_data, k_data=None):
    params = {"n_data": n_data} if k_data is None else {"n_data": n_data, "k_data": k_data}
    return {"model": "Table", "params": params}


@pytest.mark.parametrize("call, text", [
    (lambda: m.table_nk(WL2, np.array([400.0, 1.5]), np.array([800.0, 1.45])),
     "table_nk: grid_wl must be finite and ascending, but index 1 (1.5) is below index 0 (400)"),
    (lambda: m.table_nk(WL2, np.array([400.0, math.inf, 800.0]), N[:3]),
     "table_nk: grid_wl must be finite and ascending, but index 1 is inf"),
    (lambda: st.DictProvider({"SiO2": table_spec(ROWS)}, WL2),
     f"material 'SiO2': Table n_data {ORDER} 1 (1.5) is below index 0 (400)"),
    (lambda: st.SpecProvider({"SiO2": table_spec(ROWS)}, WL2),
     f"material 'SiO2': Table n_data {ORDER} 1 (1.5) is below index 0 (400)"),
    # a table nested in a mixture, its k on a grid of its own
    (lambda: st.DictProvider({"mix": {"model": "Bruggeman", "params": {
        "host": {"model": "Konstant", "params": {"n": 1.0}}, "fraction": 0.3,
        "inclusion": table_spec([[400, 800], [1.5, 1.45]], [[400, 600, 500], [0, 0, 0]])}}}),
     f"material 'mix': Table k_data {ORDER} 2 (500) is below index 1 (600)"),
    (lambda: st.load_materials_section([{"name": "SiO2", "code": "S", "model": "TableMaterial", "n_data": ROWS}],
                                       WL2),
     f'material "SiO2": Table n_data {ORDER} 1 (1.5) is below index 0 (400)'),
    (lambda: sm.DesignStack.design_from_config(rows_request(), WL2),
     f'material "H": Table n_data {ORDER} 1 (1.5) is below index 0 (400)'),
    (lambda: baked(np.array([600.0, 500.0])), f"bake_materials: {ORDER} 1 (500) is below index 0 (600)"),
], ids=["table_nk", "table_nk-inf", "DictProvider", "SpecProvider", "nested", "program", "request", "bake"])
def test_a_table_out_of_order_is_refused_where_it_is_read(call, text):
    with pytest.raises(ValueError) as exc:
        call()
    assert str(exc.value) == text


def test_the_same_table_as_columns_is_read():
    columns = [[400, 800], [1.5, 1.45]]
    for provider in (st.DictProvider({"SiO2": table_spec(columns)}, WL2),
                     st.load_materials_section([{"name": "SiO2", "model": "TableMaterial", "n_data": columns}],
                                               WL2)):
        np.testing.assert_allclose(provider.get_nk("SiO2", WL2).real, np.interp(WL2, *columns), rtol=1e-15)


# A dict becomes JSON on its way in, where a NaN or an infinite number (and None)
# becomes null: such a wavelength is refused as not finite, like table_nk does
# with the array, not as a malformed (wavelengths, values) pair.
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, None], ids=["nan", "inf", "-inf", "None"])
@pytest.mark.parametrize("provider", [st.DictProvider, st.SpecProvider])
@pytest.mark.parametrize("key", ["n_data", "k_data"])
def test_a_table_wavelength_that_is_not_finite_is_refused_as_such(provider, key, bad):
    pair = [[400.0, 600.0, bad, 800.0], [1.5, 1.5, 1.5, 1.5]]
    spec = table_spec(pair) if key == "n_data" else table_spec([[400, 800], [1.5, 1.45]], pair)
    with pytest.raises(ValueError) as exc:
        provider({"SiO2": spec}, WL2)
    assert str(exc.value) == (f"material 'SiO2': Table {key} {ORDER} 2 is not a finite number "
                              "(NaN, an infinity and None arrive as null)")
