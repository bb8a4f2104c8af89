"""Values and derivatives against independent interpolators (scipy, numpy) and
polynomial reproduction of the Sprague window."""
import numpy as np
import pytest
import scipy.interpolate as si

from corlith._corlith import _interpolate

UniInterpolator = _interpolate.UniInterpolator

RTOL = 1e-12


def close(ours, ref, rtol=RTOL, scale=None):
    """Agreement relative to the magnitude of the reference curve (so zero crossings
    of the curve do not demand an absolute 1e-28)."""
    if scale is None:
        scale = max(np.abs(ref).max(), 1e-300)
    np.testing.assert_allclose(ours, ref, rtol=rtol, atol=rtol * scale)


def knots(rng, n, span=(0.0, 10.0)):
    """Non-uniform, strictly increasing knots."""
    gaps = rng.uniform(0.2, 1.8, n - 1)
    x = np.concatenate([[0.0], np.cumsum(gaps)])
    return span[0] + x * (span[1] - span[0]) / x[-1]


def datasets():
    rng = np.random.default_rng(20261216)
    out = []
    for n in (2, 3, 4, 7, 40):
        x = knots(rng, n)
        out.append((f"smooth-{n}", x, np.sin(0.7 * x) + 0.1 * x**2))
        # Noise with flat runs and sign changes: the limiters and end rules all fire.
        y = rng.normal(size=n)
        if n > 4:
            y[2:4] = y[2]
            y[-3] = y[-2]
        out.append((f"rough-{n}", x, y))
    x = knots(rng, 200, (400.0, 800.0))  # a wavelength grid in nm
    out.append(("spectrum-200", x, 1.5 + 0.02 * np.cos(x / 17.0) + 0.01 * rng.normal(size=200)))
    return out


DATA = datasets()
IDS = [d[0] for d in DATA]


def targets_inside(x, rng, m=500):
    t = rng.uniform(x[0], x[-1], m)
    return np.concatenate([t, x])  # the knots themselves, in ascending order at the end


@pytest.mark.parametrize("name,x,y", DATA, ids=IDS)
@pytest.mark.parametrize("order", ["unsorted", "sorted"])
def test_hermite_and_linear_against_references(name, x, y, order):
    rng = np.random.default_rng(len(x))
    t = targets_inside(x, rng)
    if order == "sorted":
        t = np.sort(t)
    refs = {
        "pchip": si.PchipInterpolator(x, y),
        "makima": si.Akima1DInterpolator(x, y, method="makima") if len(x) > 2 else None,
        "linear": si.make_interp_spline(x, y, k=1),
    }
    for method, ref in refs.items():
        if ref is None:
            continue
        ip = UniInterpolator(x, y, method=method)
        values = ip.eval(t)
        close(values, ref(t))
        close(ip.derivative(t), ref(t, 1))
        if method == "linear":
            close(values, np.interp(t, x, y))


@pytest.mark.parametrize("method", ["pchip", "makima"])
@pytest.mark.parametrize("factor", [1e-160, 1e160])
def test_hermite_slopes_and_values_scale_with_the_data(method, factor):
    # The slope rules multiply slopes by slopes; near 1e+-160 such products
    # leave the float64 range, yet the interpolant of k y is k times that of y
    # (as scipy's is). The rough rows make every limiter and end rule fire.
    rows = [y for name, x, y in DATA if name in ("smooth-7", "rough-7")]
    x = DATA[IDS.index("smooth-7")][1]
    y = np.vstack(rows + [np.linspace(-1.0, 2.0, 7) ** 3])
    t = targets_inside(x, np.random.default_rng(5), 200)
    plain = UniInterpolator(x, y, method=method)
    scaled = UniInterpolator(x, y * factor, method=method)
    for got, want in ((scaled.get_slopes(), plain.get_slopes()), (scaled(t), plain(t)), (scaled(t, 1), plain(t, 1))):
        assert np.all(np.isfinite(got))
        for g, w in zip(got, want):
            close(g / factor, w)
    ref = si.PchipInterpolator(x, y[0] * factor) if method == "pchip" else None
    if ref is not None:
        close(scaled(t)[0], ref(t))


def test_two_knot_hermite_is_the_straight_line():
    x = np.array([1.0, 3.0])
    y = np.array([2.0, -4.0])
    t = np.linspace(1.0, 3.0, 9)
    for method in ("pchip", "makima"):
        ip = UniInterpolator(x, y, method=method)
        np.testing.assert_array_equal(ip.get_slopes(), [-3.0, -3.0])
        close(ip.eval(t), np.interp(t, x, y))


@pytest.mark.parametrize("name,x,y", DATA, ids=IDS)
def test_floater_hormann_values_against_scipy(name, x, y):
    rng = np.random.default_rng(len(x))
    t = targets_inside(x, rng)
    for d in (0, 1, 3, 5):
        if d <= len(x) - 1:
            ours = UniInterpolator(x, y, method="fh", d=d).eval(t)
            close(ours, si.FloaterHormannInterpolator(x, y, d=d)(t))


def fh_derivative_reference(x, y, d, t):
    """Closed-form derivative of the barycentric rational, on scipy's weights:
    r'(t) = sum_j w_j (r(t) - y_j) / (t - x_j)^2 / sum_j w_j / (t - x_j)."""
    ref = si.FloaterHormannInterpolator(x, y, d=d)
    w = np.asarray(ref.weights, dtype=float)
    r = ref(t)
    diff = t[:, None] - x[None, :]
    num = (w * (r[:, None] - y[None, :]) / diff**2).sum(axis=1)
    den = (w / diff).sum(axis=1)
    return num / den


@pytest.mark.parametrize("d", [0, 2, 3])
def test_floater_hormann_derivative_matches_closed_form(d):
    # The derivative is a central difference of step 1e-6 x span, so it agrees with
    # the exact derivative to the difference's own accuracy, not to rounding.
    rng = np.random.default_rng(7)
    x = knots(rng, 30)
    y = np.sin(0.7 * x) + 0.1 * x**2
    t = rng.uniform(x[0] + 0.01, x[-1] - 0.01, 300)
    t = t[np.min(np.abs(t[:, None] - x[None, :]), axis=1) > 1e-3]  # off the knots
    ours = UniInterpolator(x, y, method="floater_hormann", d=d).derivative(t)
    close(ours, fh_derivative_reference(x, y, d, t), rtol=1e-7)


def test_floater_hormann_full_order_is_the_interpolating_polynomial():
    x = np.array([0.0, 0.4, 1.1, 1.5, 2.6, 3.0])
    coeffs = [0.3, -1.2, 0.5, 2.0, -0.7, 1.1]  # degree 5 through 6 knots
    ip = UniInterpolator(x, np.polyval(coeffs, x), method="fh", d=99)
    t = np.linspace(0.0, 3.0, 41)
    close(ip.eval(t), np.polyval(coeffs, t))
    assert ip.__reduce__()[1][4] == 5


# ---- Sprague -----------------------------------------------------------------------

SPRAGUE_VARIANTS = [
    pytest.param(None, False, id="auto-sorted"),
    pytest.param(False, False, id="unsorted-lagrange"),
    pytest.param(False, True, id="unsorted-barycentric"),
    pytest.param(True, True, id="sorted-hint"),
]


@pytest.mark.parametrize("hint,robust", SPRAGUE_VARIANTS)
@pytest.mark.parametrize("degree", [0, 1, 2, 3, 4])
def test_sprague_is_exact_on_polynomials_up_to_degree_4(hint, robust, degree):
    rng = np.random.default_rng(100 + degree)
    x = knots(rng, 11, (-2.0, 3.0))
    coeffs = rng.normal(size=degree + 1)
    ip = UniInterpolator(x, np.polyval(coeffs, x), method="sprague", robust=robust)
    t = np.sort(rng.uniform(x[0], x[-1], 400))
    if hint is False:
        t = rng.permutation(t)
    values = np.polyval(coeffs, t)
    close(ip(t, sorted_hint=hint), values)
    # A central difference is exact on quadratics up to rounding amplified by 1/step.
    if degree <= 2:
        slope = np.polyval(np.polyder(coeffs), t)
        scale = max(np.abs(values).max(), np.abs(slope).max())
        close(ip(t, deriv=1, sorted_hint=hint), slope, rtol=1e-8, scale=scale)


@pytest.mark.parametrize("interval,start", [(0, 0), (1, 0), (2, 0), (3, 1), (4, 2), (6, 4), (8, 4)])
@pytest.mark.parametrize("hint", [None, False])
def test_sprague_window_of_six_knots(interval, start, hint):
    """With 10 knots a target between x[k] and x[k+1] uses the degree-5 polynomial
    through knots start .. start + 5."""
    rng = np.random.default_rng(interval)
    x = knots(rng, 10)
    y = rng.normal(size=10)
    t = np.sort(rng.uniform(x[interval], x[interval + 1], 25))
    window = si.BarycentricInterpolator(x[start:start + 6], y[start:start + 6])
    for robust in (False, True):
        ip = UniInterpolator(x, y, method="sprague", robust=robust)
        close(ip(t, sorted_hint=hint), window(t))


def test_sprague_with_six_knots_is_one_polynomial():
    x = np.array([1.0, 1.5, 2.5, 2.75, 4.0, 5.0])
    y = np.array([0.2, -1.0, 0.5, 0.7, 2.0, -0.3])
    t = np.linspace(1.0, 5.0, 57)[1:-1]
    close(UniInterpolator(x, y, method="sprague").eval(t), si.BarycentricInterpolator(x, y)(t))
