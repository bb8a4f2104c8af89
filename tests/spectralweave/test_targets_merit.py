"""Target stores and the merit of simulated weaves, checked against an
independent NumPy evaluation of the scoring rules."""
import math

import numpy as np
import pytest

from corlith._corlith import _spectralweave as sw

TWO_PI = 6.283185307179586
KINDS = "eabrc"
MODES = ["linear", "log", "phase", "complex", "auto"]


def arr(*values):
    return np.array(values, dtype=np.float64)


# --- the oracle --------------------------------------------------------------

def resolve(values, mode):
    v = np.asarray(values, dtype=float)
    lo, hi = (np.nanmin(v), np.nanmax(v)) if v.size and not np.all(np.isnan(v)) else (np.inf, -np.inf)

    def linear():
        m = abs(v.sum() / v.size) if v.size else math.nan
        spread = hi - lo
        s = m if (m > 1e-9 * spread or math.isnan(m)) else 0.5 * spread
        return "linear", (1.0 / s if s > 0 else 1.0)

    def log():
        a = np.abs(np.log10(np.fmax(v, 1e-12)))
        mean_a = a.mean()
        if mean_a <= 1e-9 * max(a.max() - a.min(), 1e-300):
            return "log", 1.0
        return "log", 1.0 / max(mean_a, 1e-300)

    if mode in ("phase", "complex"):
        return mode, 1.0
    if mode == "linear":
        return linear()
    if mode == "log" or (mode not in ("linear",) and lo > 0 and hi / lo >= 100):
        return log()
    return linear()


def transform(x, mode, f):
    if mode == "log":
        return np.log10(np.fmax(x, 1e-12)) * f
    if mode == "linear":
        return x * f
    return np.asarray(x, dtype=float)


def residual(kind, d, tol, b):
    d, tol, b = np.broadcast_arrays(np.asarray(d, float), np.asarray(tol, float), np.asarray(b, float))
    a = np.abs(d)
    if kind == "e":
        return (d / tol) ** 2
    if kind == "a":
        return np.where(d < 0, (d / tol) ** 2, 0.0)
    if kind == "b":
        return np.where(d > 0, (d / tol) ** 2, 0.0)
    if kind == "r":
        h = np.where(b > 0, b, tol)
        return np.where(a <= h, 0.0, ((a - h) / tol) ** 2)
    with np.errstate(divide="ignore", invalid="ignore"):
        inside = np.where(a <= b, (d / np.where(b > 0, b, 1)) ** 2, ((a - b) / tol) ** 2 + 1)
    return np.where(b <= 0, (d / tol) ** 2, inside)


def score(target, sim_grid, sim_values, floor):
    """One target (as given to add_*) against a woven curve."""
    t = target["grid"]
    if t[0] > sim_grid[-1] or sim_grid[0] > t[-1]:
        return 0.0
    mode, f = target["norm"]
    yhat = np.interp(t, sim_grid, sim_values)
    g = transform(target["values"], mode, f)
    if mode == "phase":
        delta = yhat - g
        q = delta / TWO_PI
        d = delta - TWO_PI * np.sign(q) * np.floor(np.abs(q) + 0.5)
    else:
        d = transform(yhat, mode, f) - g
    tol = np.fmax(target["tolerances"], floor)
    raw_b = np.fmax(target["band"] if target["band"] is not None else np.zeros_like(d), 0.0)
    if mode == "log":
        v = np.fmax(target["values"], 1e-12)
        b = np.where(raw_b == 0, 0.0, np.abs(np.log10(np.fmax(raw_b + v, 1e-12)) - np.log10(v)) * f)
    else:
        b = raw_b * f
    if target["integral"]:
        return float(residual(target["kind"], d.mean(), max(tol.mean(), 1e-300), b.mean())) * target["weight"]
    return float(residual(target["kind"], d, tol, b).sum()) * target["weight"] / target["count"]


# --- fixtures ----------------------------------------------------------------

def random_sim(rng, keys):
    """Each key split over two or three disjoint frames on shared grids."""
    w = sw.OpticalWeaver()
    edges = [400.0, 520.0, 650.0, 800.0]
    woven = {}
    for key in keys:
        parts = []
        for lo, hi in zip(edges[:-1], edges[1:]):
            g = np.linspace(lo, hi - 5, 25)
            y = rng.uniform(0.05, 0.95, g.size)
            w.set_data(key, y, g)
            parts.append((g, y))
        parts.sort(key=lambda p: p[0][0])
        woven[key] = (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]))
    return w, woven


def add_random_targets(rng, tw, key, kind, mode, woven):
    """A spectral target on a run of the woven grid, one on a fresh grid that
    reaches past the woven range, and an angular target; returns their oracle
    descriptions."""
    out = []
    s = woven[0]
    for grid in (s[10:40], np.sort(rng.uniform(380, 820, 30))):
        values = rng.uniform(0.02, 0.9, grid.size) if mode != "log" else 10 ** rng.uniform(-4, 0, grid.size)
        tol = rng.uniform(0.01, 0.1, grid.size)
        band = rng.uniform(-0.02, 0.08, grid.size) if kind in "rc" else None
        weight = rng.uniform(0.5, 2)
        normalize = bool(rng.integers(2))
        integral = not normalize and bool(rng.integers(2))
        tw.add_spectral_target(grid, values, tol, key[0], key[1], key[2], kind, mode, band=band, weight=weight,
                               normalize_count=normalize, integral=integral)
        out.append(dict(grid=grid, values=values, tolerances=tol, band=band, kind=kind, norm=resolve(values, mode),
                        weight=weight, count=grid.size if normalize else 1, integral=integral))
    return out


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", list(KINDS))
def test_merit_matches_numpy_evaluation(kind, mode):
    rng = np.random.default_rng(KINDS.index(kind) * 10 + MODES.index(mode))
    keys = [(0.0, "R", "s"), (0.0, "T", "p"), (15.0, "R", "s")]
    sim, woven = random_sim(rng, keys)
    tw = sw.TargetWeaver(tolerance_floor=0.02)
    expected = 0.0
    for key in keys:
        for target in add_random_targets(rng, tw, key, kind, mode, woven[key]):
            expected += score(target, *woven[key], 0.02)

    # an angular target scores each angle against that angle's own curve
    wl = 555.0
    angles = arr(0.0, 15.0)
    values = rng.uniform(0.1, 0.9, 2)
    tol = arr(0.03, 0.05)
    tw.add_angular_target(wl, angles, values, tol, "R", "s", kind, mode, normalize_count=True)
    norm = resolve(values, mode)
    for i, a in enumerate(angles):
        t = dict(grid=arr(wl), values=values[i:i + 1], tolerances=tol[i:i + 1], band=None, kind=kind, norm=norm,
                 weight=1.0, count=2, integral=False)
        expected += score(t, *woven[(a, "R", "s")], 0.02)

    # a key the simulation lacks costs the penalty once, however many targets it has
    for _ in range(2):
        tw.add_spectral_target(arr(500, 600), arr(0.5, 0.5), arr(0.1, 0.1), 45.0, "R", "s", kind, mode)
    got = sw.calculate_merit(sim, tw, missing_penalty=123.0)
    assert expected > 0
    assert got == pytest.approx(expected + 123.0, rel=1e-12)
    assert sw.calculate_merit(sim, tw, 0.0) == pytest.approx(expected, rel=1e-12)


def simulated(grid, values, key=(0.0, "R", "s")):
    w = sw.OpticalWeaver()
    w.set_data(key, arr(*values), arr(*grid))
    return w


def one_target(kind="e", mode="complex", grid=(450,), values=(0.0,), tol=(0.01,), **kw):
    tw = sw.TargetWeaver()
    tw.add_spectral_target(arr(*grid), arr(*values), arr(*tol), 0.0, "R", "s", kind, mode, **kw)
    return tw


@pytest.mark.parametrize(
    "sim, target, expected",
    [
        # linear interpolation inside the woven range: y(450) = 0.3
        (((400, 500), (0.2, 0.4)), dict(values=(0.3,), tol=(0.01,)), 0.0),
        # held at the end values outside it
        (((400, 500), (0.2, 0.4)), dict(grid=(350, 450), values=(0.2, 0.3), tol=(0.01, 0.01)), 0.0),
        # a frame past the woven range contributes nothing
        (((400, 500), (0.2, 0.4)), dict(grid=(600, 700), values=(9, 9), tol=(0.01, 0.01)), 0.0),
        # d = 0.02, tol 0.01, weight 2
        (((400, 500), (0.32, 0.32)), dict(values=(0.3,), weight=2.0), 8.0),
        (((400, 500), (0.8, 0.8)), dict(kind="a", values=(0.3,)), 0.0),
        (((400, 500), (-0.2, -0.2)), dict(kind="b", values=(0.3,)), 0.0),
        (((400, 500), (0.33, 0.33)), dict(kind="c", values=(0.3,), band=arr(0.05)), 0.36),
        (((400, 500), (0.37, 0.37)), dict(kind="c", values=(0.3,), band=arr(0.05)), 5.0),
        (((400, 500), (0.305, 0.305)), dict(kind="r", values=(0.3,)), 0.0),
        (((400, 500), (0.33, 0.33)), dict(kind="r", values=(0.3,)), 4.0),
        # integral: differences +0.1 and -0.1 cancel
        (((400, 500), (0.4, 0.2)), dict(grid=(400, 500), values=(0.3, 0.3), tol=(0.01, 0.01), integral=True), 0.0),
        # normalize_count on 4 points of r = 1 each
        (((400, 700), (0.31, 0.31)),
         dict(grid=(400, 500, 600, 700), values=(0.3,) * 4, tol=(0.01,) * 4, normalize_count=True), 1.0),
        # log of a simulated 0 is taken at 1e-12: -12 x norm_factor, like the stored target
        (((400, 500), (0.0, 0.0)), dict(mode="log", values=(1e-12,), tol=(0.01,)), 0.0),
        # phase wraps: 3.2 against -3.0
        (((400, 500), (3.2, 3.2)), dict(mode="phase", values=(-3.0,), tol=(1.0,)), (6.2 - TWO_PI) ** 2),
    ],
)
def test_worked_scores(sim, target, expected):
    got = sw.calculate_merit(simulated(*sim), one_target(**target))
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_direct_case_takes_woven_values_unchanged():
    w = simulated((300, 400, 500, 600), (0.1, 0.123456789, 0.987654321, 0.4))
    tw = one_target(grid=(400, 500), values=(0.123456789, 0.987654321), tol=(1e-12, 1e-12), mode="phase")
    assert sw.calculate_merit(w, tw) == 0.0


def test_missing_keys_and_empty_stores():
    w = simulated((400, 500), (1, 1))
    assert sw.calculate_merit(w, sw.TargetWeaver()) == 0.0
    tw = sw.TargetWeaver()
    for key in [(1.0, "R", "s"), (-0.0, "R", "s"), (0.0, "T", "s")]:
        tw.add_spectral_target(arr(450), arr(1), arr(1), *key, "e", "linear")
    assert sw.calculate_merit(w, tw) == 3e6  # -0.0 is not the key 0.0
    w.frame(0).remove((0.0, "R", "s"))  # a key that weaves to nothing is missing too
    tw.add_spectral_target(arr(450), arr(1), arr(1), 0.0, "R", "s", "e", "linear")
    assert sw.calculate_merit(w, tw, missing_penalty=2.5) == 10.0


@pytest.mark.parametrize(
    "values, mode, expect_mode, factor, targets",
    [
        ([1, 1000], "auto", "log", 1 / 1.5, [0, 2]),
        ([2, 100], "auto", "linear", 1 / 51, [2 / 51, 100 / 51]),
        ([-1, 1], "linear", "linear", 1.0, [-1, 1]),
        ([0, 0], "linear", "linear", 1.0, [0, 0]),
        ([1, 1000], "LOG", "log", 1 / 1.5, [0, 2]),
        ([1, 1000], "", "log", 1 / 1.5, [0, 2]),
        ([3, -7], "phase", "phase", 1.0, [3, -7]),
        ([3, -7], "complex", "complex", 1.0, [3, -7]),
        ([0, 1], "log", "log", 1 / 6, [-2, 0]),
    ],
)
def test_norm_modes_as_exported(values, mode, expect_mode, factor, targets):
    tw = sw.TargetWeaver()
    tw.add_spectral_target(arr(400, 500), np.array(values, float), arr(1, 1), 0.0, "R", "s", "e", mode)
    (e,) = tw.export_entries()
    assert (e["mode"], e["kind"]) == (expect_mode, "e")
    assert e["norm_factor"] == pytest.approx(factor, rel=1e-15)
    assert e["targets"] == pytest.approx(targets, rel=1e-15, abs=1e-15)


def test_export_entries_layout_floor_band_and_counts():
    tw = sw.TargetWeaver()
    assert tw.export_entries() == []
    tw.add_spectral_target(arr(400, 500, 600, 700), arr(1, 1, 1, 1), arr(0, math.nan, 0.5, 1e-13), 5.0, "R", "s",
                           "r", "log", band=arr(9, -1, math.nan, 0), normalize_count=True)
    tw.add_angular_target(550.0, arr(0, 10, 10), arr(0.1, 0.2, 0.3), arr(0.1, 0.1, 0.1), "T", "p", "c", "linear",
                          weight=0.0, integral=True)
    entries = tw.export_entries()
    assert len(entries) == 3
    first = entries[0]
    assert list(first) == ["uid", "angle", "polarization", "spectral", "wavelengths", "targets", "tolerances",
                           "band", "kind", "mode", "norm_factor", "weight", "count_norm", "integral"]
    assert (first["angle"], first["polarization"], first["spectral"]) == (5.0, "R", "s")
    assert first["tolerances"].tolist() == [1e-12, 1e-12, 0.5, 1e-12]
    # log band of 9 on a value of 1 is one decade; negative and NaN bands are 0
    assert first["band"].tolist() == [first["norm_factor"], 0, 0, 0]
    assert first["count_norm"] == 4.0 and first["integral"] is False

    angular = {e["angle"]: e for e in entries[1:]}
    assert angular[10.0]["targets"].tolist() == [pytest.approx(0.3 / 0.2)]  # last repeat wins
    assert angular[0.0]["count_norm"] is None and angular[0.0]["integral"] is True
    assert angular[0.0]["band"].tolist() == [0.0]
    assert angular[0.0]["uid"] == angular[10.0]["uid"] != first["uid"]


def test_two_targets_on_one_key_are_both_scored():
    w = simulated((400, 500), (0.32, 0.32))
    tw = one_target(values=(0.3,))
    tw.add_spectral_target(arr(450), arr(0.3), arr(0.01), 0.0, "R", "s", "e", "complex")
    assert len(tw.export_entries()) == 2
    assert sw.calculate_merit(w, tw) == pytest.approx(8.0, rel=1e-9)


def test_empty_angular_target_stores_no_entry():
    tw = sw.TargetWeaver()
    tw.add_angular_target(500.0, arr(), arr(), arr(), "R", "s", "e", "auto")
    assert tw.export_entries() == []
