"""Building a UniInterpolator: accepted spellings, refusals, argument conversion,
read-back and pickling."""
import copy
import multiprocessing
import operator
import pickle

import numpy as np
import pytest

from corlith._corlith import _interpolate

UniInterpolator = _interpolate.UniInterpolator

X4 = np.array([0.0, 1.0, 2.0, 3.0])
Y4 = np.array([0.0, 1.0, 1.0, 2.0])


def test_module_holds_the_class_only():
    assert _interpolate.__all__ == ["UniInterpolator"]
    assert UniInterpolator.__module__ == "builtins"
    assert UniInterpolator.__text_signature__ == (
        '(x, y, method="pchip", robust=False, d=3, extrap="linear")')
    assert UniInterpolator.eval.__text_signature__ == "($self, target_x)"
    assert UniInterpolator.get_y.__text_signature__ == "($self, signal=None)"


@pytest.mark.parametrize("method,extrap,stored_method,stored_extrap", [
    ("PCHIP", "LINEAR", "pchip", "linear"),
    ("Makima", "Clamp", "makima", "clamp"),
    ("FH", "Error", "fh", "error"),
    ("Floater_Hormann", "linear", "floater_hormann", "linear"),
    ("LINEAR", "clamp", "linear", "clamp"),
])
def test_method_and_extrap_are_lower_cased(method, extrap, stored_method, stored_extrap):
    ip = UniInterpolator(X4, Y4, method=method, extrap=extrap)
    _, args = ip.__reduce__()
    assert args[2] == stored_method
    assert args[5] == stored_extrap


def x_(*v):
    return np.array(v, dtype=float)


REFUSALS = [
    # (x, y, keyword arguments, text)
    (x_(0), x_(0), {"extrap": "none"}, "extrap must be 'linear', 'clamp', or 'error'"),
    (X4, Y4, {"extrap": "Linear "}, "extrap must be 'linear', 'clamp', or 'error'"),
    (x_(0), x_(0), {"method": "bogus"}, "x must have at least 2 points"),
    (x_(0, 1, 1, 2), Y4, {}, "x must be strictly increasing"),
    (x_(0, 2, 1, 3), Y4, {"method": "linear"}, "x must be strictly increasing"),
    (x_(0, np.nan, 1), x_(0, 1, 2), {}, "x must be finite"),
    (x_(0, 1, np.inf), x_(0, 1, 2), {}, "x must be finite"),
    (x_(-np.inf, 0, 1), x_(0, 1, 2), {"method": "linear"}, "x must be finite"),
    (X4, np.zeros((3, 5)), {}, "y row length (5) must match x length (4)"),
    (X4, np.zeros(5), {}, "y length (5) must match x length (4)"),
    (X4, np.zeros((2, 2, 4)), {}, "y must be a 1D or 2D numpy array"),
    (X4, np.arange(4), {}, "y must be a 1D or 2D numpy array"),
    (X4, [0.0, 1.0, 2.0, 3.0], {}, "y must be a 1D or 2D numpy array"),
    (np.arange(5.0), np.zeros(5), {"method": "sprague"}, "Sprague requires at least 6 points"),
    (X4, Y4, {"method": "floater-hormann"}, "Unknown method: floater-hormann"),
    (X4, Y4, {"method": " pchip"}, "Unknown method:  pchip"),
    (X4, Y4, {"method": "ÄKIMA"}, "Unknown method: äkima"),
    (X4, Y4, {"method": "SPLİNE"}, "Unknown method: spli\u0307ne"),
]


@pytest.mark.parametrize("x,y,kw,text", REFUSALS)
def test_constructor_refusals(x, y, kw, text):
    with pytest.raises(ValueError) as info:
        UniInterpolator(x, y, **kw)
    assert str(info.value) == text


@pytest.mark.parametrize("kw,name", [
    ({"x": np.arange(4)}, "x"),
    ({"x": [0.0, 1.0, 2.0, 3.0]}, "x"),
    ({"method": 3}, "method"),
    ({"robust": 1}, "robust"),
    ({"d": "3"}, "d"),
    ({"d": 2.0}, "d"),
    ({"extrap": None}, "extrap"),
])
def test_argument_types(kw, name):
    args = {"x": X4, "y": Y4, **kw}
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        UniInterpolator(**args)


def test_accepted_argument_forms():
    ip = UniInterpolator(X4, Y4, "fh", np.bool_(True), np.int64(2), "clamp")
    assert ip.__reduce__()[1][2:] == ("fh", True, 2, "clamp")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
        UniInterpolator(X4)


def test_minimal_and_boundary_sizes():
    line = UniInterpolator(x_(0, 1), x_(2, 4), method="linear")
    np.testing.assert_array_equal(line.eval(x_(0.25, 0.5)), [2.5, 3.0])
    six = UniInterpolator(np.arange(6.0), np.arange(6.0) ** 2, method="sprague")
    np.testing.assert_allclose(six.eval(x_(2.5)), [6.25], rtol=1e-14)


@pytest.mark.parametrize("method", ["linear", "pchip", "makima", "fh", "floater_hormann"])
def test_order_is_reduced_to_n_minus_1_for_every_method(method):
    assert UniInterpolator(X4, Y4, method=method, d=10).__reduce__()[1][4] == 3


# ---- read-back ---------------------------------------------------------------------


@pytest.mark.parametrize("x,y,method,slopes", [
    (X4, Y4, "pchip", [1.5, 0.0, 0.0, 1.5]),
    (x_(0, 1, 2), x_(0, 1, -4), "pchip", [3.0, 0.0, -8.0]),
    (X4, Y4, "makima", [1.3, 0.375, 0.375, 1.3]),
    (X4, 2.5 * X4 - 1.0, "makima", [2.5, 2.5, 2.5, 2.5]),
    (X4, np.full(4, 7.0), "makima", [0.0, 0.0, 0.0, 0.0]),
    # a flat first interval gives a first slope of 0 whichever way the next one goes
    (X4, x_(1, 1, 3, 0), "pchip", [0.0, 0.0, 0.0, -5.5]),
    (X4, x_(1, 1, -3, 0), "pchip", [0.0, 0.0, 0.0, 6.5]),
])
def test_worked_knot_slopes(x, y, method, slopes):
    np.testing.assert_allclose(UniInterpolator(x, y, method=method).get_slopes(), slopes,
                               rtol=1e-15, atol=1e-15)


def test_nan_value_leaves_pchip_slopes_finite_and_other_rows_untouched():
    y = np.array([[0.0, 1.0, np.nan, 3.0, 4.0, 5.0],
                  [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]])
    x = np.arange(6.0)
    pchip = UniInterpolator(x, y).get_slopes()
    assert np.isfinite(pchip).all()
    np.testing.assert_array_equal(pchip[1], np.ones(6))
    makima = UniInterpolator(x, y, method="makima").get_slopes()
    # every makima slope whose weights read a NaN secant is NaN; the last one reads none
    assert np.isnan(makima[0, :5]).all() and np.isfinite(makima[0, 5])
    np.testing.assert_array_equal(makima[1], np.ones(6))


def test_shapes_follow_the_dimension_of_y():
    x = x_(0, 1, 2)
    one_d = UniInterpolator(x, x_(0, 1, 4))
    assert one_d.eval(x_(0.5, 1.5)).shape == (2,)
    assert one_d.get_y().shape == (3,) and one_d.get_slopes().shape == (3,)
    assert one_d.eval(np.empty(0)).shape == (0,)
    row = UniInterpolator(x, np.array([[0.0, 1.0, 4.0]]))
    assert row.eval(x_(0.5, 1.5)).shape == (1, 2)
    assert row.get_slopes().shape == (1, 3)

    y = np.arange(12.0).reshape(3, 4) ** 2
    ip = UniInterpolator(X4, y)
    assert ip.eval(np.linspace(0, 3, 5)).shape == (3, 5)
    assert ip.eval(np.empty(0)).shape == (3, 0)
    np.testing.assert_array_equal(ip.get_y(), y)
    np.testing.assert_array_equal(ip.get_y(2), y[2])
    np.testing.assert_array_equal(ip.get_x(), X4)
    assert ip.get_slopes(1).shape == (4,)
    for call in (ip.get_y, ip.get_slopes):
        with pytest.raises(ValueError, match="^signal index out of range$"):
            call(3)

    empty = UniInterpolator(X4, np.zeros((0, 4)), method="makima")
    assert empty.eval(x_(0.5, 1.0)).shape == (0, 2)
    assert empty.get_slopes().shape == (0, 4)


def test_read_back_returns_copies():
    ip = UniInterpolator(X4, Y4)
    for got in (ip.get_x(), ip.get_y(), ip.get_slopes()):
        got[:] = 99.0
    np.testing.assert_array_equal(ip.get_x(), X4)
    np.testing.assert_array_equal(ip.get_y(), Y4)
    np.testing.assert_array_equal(ip.get_slopes(), [1.5, 0.0, 0.0, 1.5])


@pytest.mark.parametrize("method", ["linear", "sprague", "fh"])
def test_slopes_only_for_hermite_methods(method):
    ip = UniInterpolator(np.arange(6.0), np.arange(6.0), method=method)
    assert ip.get_slopes() is None
    assert ip.get_slopes(5) is None
    with pytest.raises(TypeError, match="argument 'signal'"):
        ip.get_slopes("0")


def test_strided_inputs_are_copied_in_element_order():
    base = np.random.default_rng(3).normal(size=(4, 3))
    x_desc = x_(9.0, 7.5, 4.0, 1.0)
    t = np.linspace(0.5, 9.5, 31)
    views = [
        (x_desc[::-1], base.T),            # reversed x, column-major y
        (x_desc[::-1], base.T[::-1]),      # reversed rows
        (x_desc[::-1], np.asfortranarray(base.T)),
    ]
    for x, y in views:
        ref = UniInterpolator(np.ascontiguousarray(x), np.ascontiguousarray(y), method="makima")
        ip = UniInterpolator(x, y, method="makima")
        np.testing.assert_array_equal(ip.eval(t), ref.eval(t))
        np.testing.assert_array_equal(ip.get_y(), np.ascontiguousarray(y))
    y1 = base[:, 0][::-1]
    np.testing.assert_array_equal(UniInterpolator(x_desc[::-1], y1).eval(t),
                                  UniInterpolator(x_desc[::-1].copy(), y1.copy()).eval(t))


@pytest.mark.parametrize("y", [Y4, np.vstack([Y4, Y4[::-1]])], ids=["1d", "2d"])
def test_reduce_rebuilds_an_equal_interpolator(y):
    ip = UniInterpolator(X4, y, method="FH", d=10, robust=True, extrap="Clamp")
    cls, args = ip.__reduce__()
    assert cls is UniInterpolator
    assert args[2:] == ("fh", True, 3, "clamp")
    assert type(args[4]) is int and type(args[3]) is bool
    np.testing.assert_array_equal(args[1], y)
    clone = cls(*args)
    t = np.linspace(-1.0, 4.0, 23)
    np.testing.assert_array_equal(clone.eval(t), ip.eval(t))
    assert clone.__reduce__()[1][2:] == args[2:]


def test_pickle_round_trip_through_the_module_attribute(monkeypatch):
    # The class lives under the name "builtins.UniInterpolator"; the package layered on
    # this module publishes it under its own module, which pickle then finds.
    import sys
    import types
    holder = types.ModuleType("uni_holder")
    holder.UniInterpolator = UniInterpolator
    monkeypatch.setitem(sys.modules, "uni_holder", holder)
    monkeypatch.setattr(UniInterpolator, "__module__", "uni_holder")
    ip = UniInterpolator(X4, Y4, method="makima")
    clone = pickle.loads(pickle.dumps(ip))
    np.testing.assert_array_equal(clone.get_slopes(), ip.get_slopes())



@pytest.mark.parametrize("y", [Y4, np.vstack([Y4, Y4[::-1]])], ids=["1d", "2d"])
def test_pickle_and_copy_need_no_help(y):
    ip = UniInterpolator(X4, y, method="FH", d=10, robust=True, extrap="Clamp")
    t = np.linspace(-1.0, 4.0, 9)
    clones = [pickle.loads(pickle.dumps(ip, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    clones += [copy.copy(ip), copy.deepcopy(ip)]
    for clone in clones:
        assert type(clone) is UniInterpolator and clone is not ip
        assert clone.__reduce__()[1][2:] == ("fh", True, 3, "clamp")
        np.testing.assert_array_equal(clone.eval(t), ip.eval(t))
    assert repr(UniInterpolator) == "<class 'builtins.UniInterpolator'>"
    assert UniInterpolator.__name__ == "UniInterpolator"


def test_an_interpolator_crosses_into_a_fresh_process_and_back():
    ip = UniInterpolator(X4, Y4, method="makima")
    t = np.linspace(0.0, 3.0, 7)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        values = pool.apply(operator.methodcaller("eval", t), (ip,))
        back = pool.apply(copy.copy, (ip,))
    np.testing.assert_array_equal(values, ip.eval(t))
    np.testing.assert_array_equal(back.get_slopes(), ip.get_slopes())
