"""Colour differences: pairing, asymmetry, weights, NaN isolation, and the
sequential/pooled split at 50000 pairs."""
import warnings

import numpy as np
import pytest

from corlith._corlith import _color as C

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

ALL = [C.delta_E_CIE1976, C.delta_E_CIE1994, C.delta_E_CMC, C.delta_E_CIE2000, C.delta_E_DIN99]
IDS = ["1976", "1994", "CMC", "2000", "DIN99"]


def rows(*r):
    return np.array(r, dtype=np.float64)


@pytest.mark.parametrize("fn", ALL, ids=IDS)
def test_pairing(fn):
    a = rows([50, 10, 20], [60, -5, 3], [30, 40, -40])
    b = rows([55, 12, 18])
    for x, y in [(np.zeros((0, 3)), np.zeros((0, 3))), (np.ones((1, 3)), np.zeros((0, 3))),
                 (np.zeros((0, 3)), np.ones((1, 3)))]:
        out = fn(x, y)
        assert out.shape == (0,) and out.dtype == np.float64
    many = fn(a, b)
    assert many.shape == (3,)
    np.testing.assert_array_equal(many, [fn(a[i:i + 1], b)[0] for i in range(3)])
    np.testing.assert_array_equal(fn(b, a), [fn(b, a[i:i + 1])[0] for i in range(3)])
    np.testing.assert_array_equal(fn(a, a), np.zeros(3))


@pytest.mark.parametrize("fn,symmetric", list(zip(ALL, [True, False, False, True, True])), ids=IDS)
def test_reference_colour(fn, symmetric):
    p, q = rows([40, 20, -10]), rows([55, 25, -5])
    assert (fn(p, q)[0] == pytest.approx(fn(q, p)[0], rel=1e-14)) == symmetric


def test_fixed_values():
    assert C.delta_E_CIE1976(rows([50, 0, 0]), rows([53, 4, 0]))[0] == 5.0
    neutral = rows([50, 0, 0]), rows([60, 0, 0])
    assert C.delta_E_CIE1994(*neutral)[0] == 10.0
    # neutral pair: the hue branch is skipped; colour-science takes the same branch
    assert C.delta_E_CIE2000(*neutral)[0] == pytest.approx(colour.delta_E(*neutral, "CIE 2000")[0], rel=1e-12)


@pytest.mark.parametrize("fn", [C.delta_E_CIE1994, C.delta_E_CIE2000, C.delta_E_DIN99], ids=["1994", "2000", "DIN99"])
def test_textiles_changes_result(fn):
    p, q = rows([40, 20, -10]), rows([55, 25, -5])
    assert fn(p, q, textiles=True)[0] != fn(p, q)[0]


def test_weights():
    p, q = rows([40, 20, -10]), rows([55, 25, -5])
    assert C.delta_E_CIE2000(p, q, k_L=5.0, textiles=True)[0] == C.delta_E_CIE2000(p, q, textiles=True)[0]
    assert C.delta_E_CIE2000(p, q, k_L=2, k_C=np.float64(1))[0] == C.delta_E_CIE2000(p, q, textiles=True)[0]
    # CMC below L* 16 uses the fixed lightness weight; colour-science agrees on both sides
    for l1 in (15.9, 16.0):
        a, b = rows([l1, 30, 10]), rows([l1 + 2, 28, 12])
        ref = colour.delta_E(a, b, "CMC", l=1, c=1)[0]
        assert C.delta_E_CMC(a, b, pl=1, pc=1)[0] == pytest.approx(ref, rel=1e-12)


@pytest.mark.parametrize("fn", ALL, ids=IDS)
def test_nan_stays_in_its_slot(fn):
    a = rows([50, 10, 20], [np.nan, 1, 1], [30, 40, -40])
    b = rows([55, 12, 18], [55, 12, 18], [35, 35, -35])
    out = fn(a, b)
    assert np.isnan(out[1]) and np.isfinite(out[[0, 2]]).all()
    assert np.isnan(fn(rows([np.nan, 0, 0]), b)).all()


@pytest.mark.parametrize("fn", ALL, ids=IDS)
@pytest.mark.parametrize("m", [49999, 50000, 120001])
def test_pool_threshold_bitwise(rng, fn, m):
    a = np.column_stack([rng.uniform(0, 100, m), rng.uniform(-90, 90, m), rng.uniform(-90, 90, m)])
    b = a[::-1] + rng.normal(0, 3, (m, 3))
    b = np.ascontiguousarray(b)
    whole = fn(a, b)
    # below the threshold every piece runs sequentially
    pieces = np.concatenate([fn(a[i:i + 7000], b[i:i + 7000]) for i in range(0, m, 7000)])
    np.testing.assert_array_equal(whole, pieces)
    one = fn(a[:1], b)
    np.testing.assert_array_equal(one, np.concatenate([fn(a[:1], b[i:i + 7000]) for i in range(0, m, 7000)]))
