"""Group objects: factors, masks, shared cells, error laws and their draws."""

import math
import threading

import numpy as np
import pytest

from corlith._corlith import _structure as st

CHANNELS = ["thickness", "n", "k", "inh_delta", "roughness", "interface"]
ZERO = dict.fromkeys(["abs_mean_delta_g", "abs_std_dev", "rel_mean_delta_g", "rel_std_dev",
                      "abs_mean_delta_h", "abs_variance", "rel_mean_delta_h", "rel_variance"], 0.0)


def test_new_group_defaults():
    g = st.Group("g")
    assert (g.thick_factor, g.thick_summand, g.n_factor, g.k_factor, g.inh_delta_summand,
            g.roughness_summand, g.interface_summand) == (1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0)
    assert g.error_mask == [0] * 6 and g.optimization_mask == [1] * 7
    for ch in CHANNELS:
        assert g.error_type(ch) == g.error_type_get(ch) == 0
        p = g.error_params(ch)
        spread = 0.001 if ch == "roughness" else 0.01
        assert p == dict(ZERO, abs_std_dev=spread, abs_variance=spread, rel_std_dev=1.0, rel_variance=1.0)
        assert getattr(g, ch + "_error_params") == p == g.params_dict(ch)
    assert repr(g) == "Group(name='g', thick_factor=1.000)"
    assert repr(st.Group("a'b", 1.23456)) == "Group(name='a'b', thick_factor=1.235)"


def test_validate_masks_and_nk_factor():
    g = st.Group("", -1.0)
    assert len(g.validate()) == 1 and "thick_factor" in g.validate()[0]
    g.thick_factor = 1.0
    g.k_factor = -0.5
    g.optimization_mask = [1, 0, 2, 1, 1, 1, 1]
    assert len(g.validate()) == 2
    with pytest.raises(ValueError, match=r"^error_mask must have 6 entries\.$"):
        g.error_mask = [1, 2, 3]
    with pytest.raises(ValueError, match=r"^optimization_mask must have 7 entries\.$"):
        g.optimization_mask = [1]
    with pytest.raises(TypeError, match="argument 'v'"):
        g.error_mask = "111111"
    m = g.error_mask
    m[0] = 5
    assert g.error_mask == [0] * 6
    g.n_factor, g.k_factor = 1.5, 0.2
    assert g.nk_factor == complex(1.5, 0.2)
    c = g.clone_group()
    c.n_factor = 3.0
    assert g.n_factor == 1.5


@pytest.mark.parametrize("field", ["thick_factor", "thick_summand", "n_factor", "k_factor",
                                   "inh_delta_summand", "roughness_summand", "interface_summand"])
@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_non_finite_factors_refused_in_constructor_and_setter(field, bad):
    with pytest.raises(ValueError, match=f"Group: '{field}' must be finite"):
        st.Group("g", **{field: bad})
    g = st.Group("g")
    before = getattr(g, field)
    with pytest.raises(ValueError, match=f"Group: '{field}' must be finite"):
        setattr(g, field, bad)
    assert getattr(g, field) == before


@pytest.mark.parametrize("call, exc, text", [
    (lambda g: g.error_type("Thickness"), ValueError, "unknown error channel 'Thickness'"),
    (lambda g: g.error_type(""), ValueError, "unknown error channel ''"),
    (lambda g: g.set_error_type("n", 3), ValueError, "ErrorType: invalid discriminant 3 (valid: 0, 1, 2)."),
    (lambda g: g.set_error_type("bogus", 3), ValueError, "ErrorType: invalid discriminant 3 (valid: 0, 1, 2)."),
    (lambda g: g.set_error_type("bogus", 1), ValueError, "unknown error channel 'bogus'"),
    (lambda g: setattr(g, "k_error_type", -1), ValueError, "ErrorType: invalid discriminant -1 (valid: 0, 1, 2)."),
    (lambda g: g.set_error_type("n", 1.0), TypeError, "argument 'value': "),
    (lambda g: g.set_error_params("thickness", {k: v for k, v in ZERO.items() if k != "rel_variance"}),
     ValueError, "set_error_params: malformed params (missing field `rel_variance`"),
    (lambda g: g.set_error_params("thickness", dict(ZERO, abs_std_dev=math.nan)), ValueError,
     "set_error_params: malformed params (invalid type: null"),
    (lambda g: g.set_error_params("bogus", ZERO), ValueError, "unknown error channel 'bogus'"),
    (lambda g: g.set_error_params("bogus", {}), ValueError, "set_error_params: malformed params"),
    (lambda g: g.set_error_params("thickness", []), TypeError, "argument 'params': "),
    (lambda g: g.nk_error([1.5, 0.01]), TypeError, ""),
    (lambda g: g.nk_error((1.5, 0.01, 0.0)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (lambda g: g.thickness_error(1.0, seed=-1), OverflowError, ""),
])
def test_error_law_refusals_leave_group_unchanged(call, exc, text):
    g = st.Group("g")
    before = {ch: (g.error_type(ch), g.error_params(ch)) for ch in CHANNELS}
    with pytest.raises(exc) as e:
        call(g)
    assert str(e.value).startswith(text)
    assert {ch: (g.error_type(ch), g.error_params(ch)) for ch in CHANNELS} == before


def test_set_error_params_ignores_extra_keys_and_reads_ints_as_floats():
    g = st.Group("g")
    g.set_error_params("thickness", dict(ZERO, abs_std_dev=3, extra=1))
    p = g.error_params("thickness")
    assert p["abs_std_dev"] == 3.0 and isinstance(p["abs_std_dev"], float) and "extra" not in p
    assert list(p) == sorted(p)
    g.k_error_type = 2
    assert g.error_type("k") == 2


def test_draw_floors_seeds_and_order():
    g = st.Group("g")
    for ch in CHANNELS:
        g.set_error_params(ch, ZERO)
    assert g.thickness_error(100.0) == 100.0
    assert g.thickness_error(-5.0) == 0.0 and g.thickness_error(math.nan) == 0.0
    assert g.inh_delta_error(-5.0) == -5.0 and math.isnan(g.inh_delta_error(math.nan))
    assert g.nk_error(complex(-0.2, -0.1)) == complex(0.0, -0.1)
    assert g.nk_error(1.5) == complex(1.5, 0.0)
    assert g.nk_error(np.complex128(1.5 + 0.01j)) == g.nk_error((1.5, 0.01)) == complex(1.5, 0.01)
    g.set_error_params("thickness", dict(ZERO, abs_std_dev=1.0))
    a = g.thickness_error(100.0, seed=7)
    assert a == g.thickness_error(100.0, seed=7) != 100.0
    assert len({g.thickness_error(100.0) for _ in range(5)}) == 5
    # code 1 still draws the Gaussian term first
    g.set_error_type("thickness", 1)
    g.set_error_params("thickness", dict(ZERO, abs_variance=2.0))
    u0 = g.thickness_error(100.0, seed=7)
    assert all(98.0 <= g.thickness_error(100.0) < 102.0 for _ in range(200))
    g.set_error_params("thickness", dict(ZERO, abs_variance=2.0, abs_std_dev=1.0))
    assert g.thickness_error(100.0, seed=7) != u0
    # n first, then k, from one generator
    g.set_error_params("n", dict(ZERO, abs_std_dev=0.1))
    g.set_error_params("k", dict(ZERO, abs_std_dev=0.1))
    r1 = g.nk_error(2.0 + 0.0j, seed=11)
    g.set_error_params("k", dict(ZERO, abs_std_dev=0.3))
    r2 = g.nk_error(2.0 + 0.0j, seed=11)
    assert r1.real == r2.real and r1.imag != r2.imag


def test_group_is_bound_to_its_thread_and_not_subclassable():
    g = st.Group("g")
    out = {}

    def other():
        try:
            g.thick_factor
        except BaseException as e:  # the fault type derives from BaseException
            out["e"] = str(e)  # the text only: the exception would hold `g` in a cycle through its frames

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert "_corlith::structure::PyGroup is unsendable, but sent to another thread" in out["e"]
    for cls in (st.Group, st.Layer):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
