"""Evaluation: extrapolation at both ends, the range refusal, the sorted hint,
target arrays, the parallel path and the interpreter lock."""
import threading
import time

import numpy as np
import pytest
import scipy.interpolate as si

from corlith._corlith import _interpolate

UniInterpolator = _interpolate.UniInterpolator

METHODS = ["linear", "pchip", "makima", "sprague", "fh"]
X = np.array([0.0, 1.0, 2.5, 3.0, 4.5, 6.0])
Y = np.array([1.0, 2.0, 0.5, 0.7, 3.0, 2.5])
BELOW, ABOVE = -1.5, 7.25


def end_slopes(method):
    """Slopes at the end knots from an independent implementation of the method
    (the end secants for the methods without knot slopes)."""
    if method == "pchip":
        d = si.PchipInterpolator(X, Y)(X[[0, -1]], 1)
    elif method == "makima":
        d = si.Akima1DInterpolator(X, Y, method="makima")(X[[0, -1]], 1)
    else:
        d = [(Y[1] - Y[0]) / (X[1] - X[0]), (Y[-1] - Y[-2]) / (X[-1] - X[-2])]
    return float(d[0]), float(d[1])


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("hint", [None, True, False])
def test_linear_extrapolation_follows_the_end_pieces(method, hint):
    s0, s1 = end_slopes(method)
    ip = UniInterpolator(X, Y, method=method, extrap="linear")
    t = np.array([BELOW, ABOVE]) if hint is not False else np.array([ABOVE, BELOW])
    expected = {BELOW: Y[0] + (BELOW - X[0]) * s0, ABOVE: Y[-1] + (ABOVE - X[-1]) * s1}
    np.testing.assert_allclose(ip(t, sorted_hint=hint), [expected[v] for v in t], rtol=1e-13)
    # derivatives beyond the ends: the end slope (a central difference of a line for
    # the methods that difference their values)
    rtol = 1e-8 if method in ("sprague", "fh") else 1e-13
    slope = {BELOW: s0, ABOVE: s1}
    np.testing.assert_allclose(ip(t, deriv=1, sorted_hint=hint), [slope[v] for v in t], rtol=rtol)


@pytest.mark.parametrize("method", METHODS)
def test_clamp_holds_the_end_values(method):
    s0, s1 = end_slopes(method)
    ip = UniInterpolator(X, Y, method=method, extrap="clamp")
    t = np.array([BELOW, X[0], X[-1], ABOVE])
    np.testing.assert_array_equal(ip.eval(t), [Y[0], Y[0], Y[-1], Y[-1]])
    deriv = ip.derivative(np.array([BELOW, ABOVE]))
    if method in ("sprague", "fh"):
        np.testing.assert_array_equal(deriv, [0.0, 0.0])  # the clamped values are flat
    else:
        # the Hermite methods keep their end slopes, the linear method its end secants
        np.testing.assert_allclose(deriv, [s0, s1], rtol=1e-13)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("hint", [None, True, False])
def test_error_mode_accepts_the_end_knots(method, hint):
    ip = UniInterpolator(X, Y, method=method, extrap="error")
    np.testing.assert_array_equal(ip(X[[0, -1]], sorted_hint=hint), Y[[0, -1]])
    if hint is not True:  # descending targets under a trusted "sorted" are the caller's error
        np.testing.assert_array_equal(ip(X[[-1, 0]], sorted_hint=hint), Y[[-1, 0]])
    inner = np.array([0.5, 2.0, 5.0])
    np.testing.assert_array_equal(ip.eval(inner),
                                  UniInterpolator(X, Y, method=method).eval(inner))
    # The differenced methods step past an end knot, where "error" has no value.
    slopes = ip(X[[0, -1]], deriv=1, sorted_hint=hint)
    assert np.isnan(slopes).all() == (method in ("sprague", "fh"))


TAIL = ". Use extrap='linear' or 'clamp' to extend past the data, or restrict the query grid."


@pytest.mark.parametrize("x,targets,head", [
    (np.linspace(400.0, 800.0, 9), [500.0, 850.0],
     "extrap='error': target point 1 is 850, outside the knot range [400, 800]"),
    (np.array([1e-7, 0.5, 1.0]), [0.2, 0.3, -np.inf],
     "extrap='error': target point 2 is -inf, outside the knot range [0.0000001, 1]"),
    (np.array([0.0, 0.5, 1.0]), [np.nan, 2.0],
     "extrap='error': target point 0 is NaN, outside the knot range [0, 1]"),
    (np.array([0.0, 0.5, 1.0]), [1.0 + 1e-9],
     "extrap='error': target point 0 is 1.000000001, outside the knot range [0, 1]"),
    (np.array([-2.5, 0.5, 1.25]), [0.0, -2.5000001],
     "extrap='error': target point 1 is -2.5000001, outside the knot range [-2.5, 1.25]"),
])
def test_error_mode_refusal_text(x, targets, head):
    ip = UniInterpolator(x, np.sin(x), method="linear", extrap="error")
    t = np.array(targets)
    for call in (ip.eval, ip.derivative, lambda v: ip(v, sorted_hint=True)):
        with pytest.raises(ValueError) as info:
            call(t)
        assert str(info.value) == head + TAIL
    assert ip.eval(np.empty(0)).shape == (0,)


def test_trusted_sorted_hint_keeps_the_walked_interval():
    x = np.arange(11.0)
    ip = UniInterpolator(x, x**2, method="linear")
    t = np.array([5.5, 1.5])
    # the walk never moves back: 1.5 is read off the line through (5, 25) and (6, 36)
    np.testing.assert_array_equal(ip(t, sorted_hint=True), [30.5, -13.5])
    np.testing.assert_array_equal(ip(t), [30.5, 2.5])
    np.testing.assert_array_equal(ip(t, sorted_hint=False), [30.5, 2.5])
    np.testing.assert_array_equal(ip(t, sorted_hint=np.bool_(False)), [30.5, 2.5])


@pytest.mark.parametrize("m,pos", [(5, 4), (6, 5), (7, 3), (20000, 19999), (20000, 1), (20000, 12345)])
def test_one_descending_pair_anywhere_is_detected(m, pos):
    # Walking past a descending pair would read the target off a later interval.
    x = np.arange(11.0)
    ip = UniInterpolator(x, x**2, method="linear")
    t = np.linspace(0.25, 9.75, m)
    t[pos] = max(t[pos - 1] - 3.0, 0.1)
    expected = np.interp(t, x, x**2)
    np.testing.assert_allclose(ip.eval(t), expected, rtol=1e-15, atol=1e-13)
    t[pos] = np.nan
    assert np.isnan(ip.eval(t)[pos])


@pytest.mark.parametrize("knots", ["uniform", "random", "clustered"])
@pytest.mark.parametrize("method", ["linear", "pchip"])
@pytest.mark.parametrize("m", [10, 60, 5000])
def test_shuffled_targets_find_the_same_intervals_as_the_walk(knots, method, m):
    # Off the knots the interval is unique, so the search for shuffled targets and the
    # walk over sorted ones (sparser or denser than the knots) must give the same bits.
    rng = np.random.default_rng(9)
    n = 300
    x = {"uniform": np.linspace(0.0, 1.0, n),
         "random": np.sort(rng.uniform(0.0, 1.0, n)),
         "clustered": np.sort(np.concatenate([rng.uniform(0.0, 1.0, 40),
                                              0.5 + 1e-6 * np.arange(n - 40)]))}[knots]
    ip = UniInterpolator(x, rng.normal(size=n), method=method)
    t = np.sort(rng.uniform(x[0], x[-1], m))
    t = np.concatenate([t, 0.5 + 1e-6 * np.arange(0.5, 200.0, 200.0 / m)])
    t = np.sort(t[~np.isin(t, x)])
    perm = rng.permutation(len(t))
    assert ip(t[perm], sorted_hint=False).tobytes() == ip(t, sorted_hint=True)[perm].tobytes()
    assert ip(t[perm], deriv=1).tobytes() == ip(t, deriv=1)[perm].tobytes()


def test_inner_knots_and_nan_targets_of_the_linear_method():
    x = np.array([0.0, 1.0, 3.0, 4.0])
    y = np.array([0.0, 2.0, 3.0, 7.0])
    ip = UniInterpolator(x, y, method="linear")
    t = np.array([1.0, 3.0, 0.0, -1.0, 4.0, 9.0, np.nan])
    # at an inner knot the derivative is the secant to its right; NaN takes the last one
    np.testing.assert_array_equal(ip.derivative(t), [0.5, 4.0, 2.0, 2.0, 4.0, 4.0, 4.0])
    values = ip.eval(t)
    np.testing.assert_array_equal(values[:6], [2.0, 3.0, 0.0, -2.0, 7.0, 27.0])
    assert np.isnan(values[6])


@pytest.mark.parametrize("knots", ["uniform", "random", "clustered"])
def test_linear_derivative_on_shuffled_knots_takes_the_secant_to_the_right(knots):
    # Enough shuffled targets for the bucketed search; a target on an inner knot must
    # land in the interval that starts there.
    rng = np.random.default_rng(17)
    n = 64
    x = {"uniform": np.linspace(0.0, 1.0, n),
         "random": np.sort(rng.uniform(0.0, 1.0, n)),
         "clustered": np.sort(np.concatenate([rng.uniform(0.0, 1.0, 20),
                                              0.5 + 1e-7 * np.arange(n - 20)]))}[knots]
    y = rng.normal(size=n)
    t = rng.permutation(np.concatenate([x, rng.uniform(x[0], x[-1], 200)]))
    secant = np.diff(y) / np.diff(x)
    expected = secant[np.clip(np.searchsorted(x, t, side="right") - 1, 0, n - 2)]
    ip = UniInterpolator(x, y, method="linear")
    np.testing.assert_array_equal(ip.derivative(t), expected)
    np.testing.assert_allclose(ip(t, sorted_hint=False), np.interp(t, x, y), rtol=1e-14, atol=1e-15)


def test_deriv_argument():
    ip = UniInterpolator(X, Y, method="makima")
    t = np.linspace(-1.0, 7.0, 33)
    first = ip.derivative(t)
    for deriv in (1, 2, 3, np.uint8(7)):
        np.testing.assert_array_equal(ip(t, deriv=deriv), first)
    np.testing.assert_array_equal(ip(t, deriv=0), ip.eval(t))
    np.testing.assert_array_equal(ip(target_x=t), ip.eval(t))
    with pytest.raises(TypeError, match="argument 'deriv'"):
        ip(t, deriv=1.0)
    with pytest.raises(TypeError, match="argument 'sorted_hint'"):
        ip(t, sorted_hint=1)
    # several bad arguments: the first in parameter order is named
    with pytest.raises(TypeError, match="argument 'target_x'"):
        ip([0.5], deriv=1.0, sorted_hint=1)


@pytest.mark.parametrize("call", ["eval", "derivative", "__call__"])
def test_target_arrays(call):
    ip = UniInterpolator(X, Y)
    fn = getattr(ip, call)
    a = np.linspace(0.0, 6.0, 20)
    for view in (a[::2], a[::-1]):
        with pytest.raises(ValueError, match="^target_x must be contiguous$"):
            fn(view)
    for bad in ([1.0, 2.0], np.arange(3), a.reshape(4, 5)):
        with pytest.raises(TypeError, match="argument 'target_x'"):
            fn(bad)
    assert fn(a[::2][:0]).shape == (0,)
    assert fn(a[3:4]).shape == (1,)


# ---- parallel path -------------------------------------------------------------------


def sequential(fn, t, chunk=4000):
    """The same evaluation assembled from calls below the single-row threshold, each
    of which runs on the calling thread."""
    parts = [fn(t[i:i + chunk]) for i in range(0, len(t), chunk)]
    return np.concatenate(parts, axis=-1)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("m", [8191, 8192, 40001])
def test_parallel_path_is_bitwise_sequential(method, m):
    rng = np.random.default_rng(m)
    x = np.sort(rng.uniform(0.0, 50.0, 120))
    y = np.sin(x) + rng.normal(scale=0.1, size=120)
    ip = UniInterpolator(x, y, method=method, robust=True)
    t_sorted = np.sort(rng.uniform(-5.0, 55.0, m))
    t_mixed = rng.uniform(-5.0, 55.0, m)
    t_mixed[::97] = np.nan
    for t in (t_sorted, t_mixed):
        for fn in (ip.eval, ip.derivative):
            assert fn(t).tobytes() == sequential(fn, t).tobytes()


@pytest.mark.parametrize("method", METHODS)
def test_rows_in_parallel_match_single_rows(method):
    rng = np.random.default_rng(11)
    x = np.sort(rng.uniform(0.0, 10.0, 30))
    y = rng.normal(size=(5, 30))
    t = np.sort(rng.uniform(-1.0, 11.0, 3000))
    ip = UniInterpolator(x, y, method=method)
    for fn in ("eval", "derivative"):
        whole = getattr(ip, fn)(t)
        for r in range(5):
            single = getattr(UniInterpolator(x, y[r], method=method), fn)(t)
            assert whole[r].tobytes() == single.tobytes()


@pytest.mark.parametrize("method", METHODS)
def test_wrong_hints_and_odd_targets_stay_in_bounds(method):
    rng = np.random.default_rng(5)
    x = np.sort(rng.uniform(0.0, 10.0, 12))
    ip = UniInterpolator(x, rng.normal(size=12), method=method)
    for m in (1, 2, 17, 9000):
        t = rng.uniform(-20.0, 30.0, m)
        t[::3] = rng.permutation(t[::3])[::-1]
        t[::5] = np.nan
        t[1::7] = np.inf
        t[2::11] = -np.inf
        for hint in (True, False, None):
            for deriv in (0, 1):
                assert ip(t, deriv=deriv, sorted_hint=hint).shape == (m,)
        assert ip(np.empty(0), sorted_hint=True).shape == (0,)


def test_one_object_evaluated_from_several_threads():
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(4)
    x = np.sort(rng.uniform(0.0, 10.0, 64))
    ip = UniInterpolator(x, rng.normal(size=(3, 64)), method="makima")
    t = rng.uniform(-1.0, 11.0, 20000)
    expected = ip.eval(t)
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda _: ip.eval(t), range(24)))
    for got in results:
        assert got.tobytes() == expected.tobytes()


def test_evaluation_releases_the_interpreter_lock():
    # A heavy evaluation on a worker thread; the main thread, woken just as the worker
    # enters it, must get to run long before it returns.
    rng = np.random.default_rng(2)
    x = np.sort(rng.uniform(0.0, 1.0, 3000))
    ip = UniInterpolator(x, np.sin(x), method="fh")
    t = np.sort(rng.uniform(0.0, 1.0, 300_000))
    entered = threading.Event()
    stamps = {}

    def work():
        entered.set()
        stamps["start"] = time.perf_counter()
        ip.eval(t)
        stamps["end"] = time.perf_counter()

    worker = threading.Thread(target=work)
    worker.start()
    entered.wait()
    stamps["main"] = time.perf_counter()
    worker.join()
    assert stamps["main"] < stamps["start"] + 0.5 * (stamps["end"] - stamps["start"])
