"""Residuals and merit of MeritSpec against an independent NumPy evaluation of
the scoring rules (numpy.interp resampling), over every kind, transform and
band, on and off the simulated grid."""
import math

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

TWO_PI = 2.0 * math.pi
KINDS = "eabrc"


# --- the oracle --------------------------------------------------------------

def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def kind_value(kind, o, x, n):
    o, x, n = np.broadcast_arrays(*(np.asarray(v, float) for v in (o, x, n)))
    a = np.abs(o)
    if kind == "e":
        return o / x
    if kind == "a":
        return np.where(o < 0, o / x, 0.0)
    if kind == "b":
        return np.where(o > 0, o / x, 0.0)
    if kind == "r":
        half = np.where(n > 0, n, x)
        return np.where(a <= half, 0.0, (a - half) / x)
    inside = np.where(n > 0, o / np.where(n > 0, n, 1.0), o / x)
    outside = np.sqrt(((a - n) / x) ** 2 + 1.0)
    return np.where((n > 0) & (a > n), outside, inside)


class Sim:
    """A simulation as plain arrays, mirrored into a SimCurves."""

    def __init__(self, angles, wl, rows, complex_rows=(), n_front=None, total_d=0.0):
        self.angles, self.wl, self.rows = np.asarray(angles, float), np.asarray(wl, float), dict(rows)
        self.complex_rows, self.n_front, self.total_d = dict(complex_rows), n_front, total_d
        self.obj = m.SimCurves(self.angles, self.wl, total_d=total_d, n_front=n_front)
        for k, v in self.rows.items():
            self.obj.set_curve(k, v)
        for k, v in self.complex_rows.items():
            self.obj.set_complex(k, v)

    def run(self, row, angle):
        a = int(np.argmin(np.abs(self.angles - angle)))
        nw = self.wl.size
        return row[a * nw:(a + 1) * nw]

    def intensity(self, curve, angle):
        """Row of a curve at the key angle; unpolarised from the mean of s and p."""
        if curve in self.rows:
            return self.run(self.rows[curve], angle)
        if curve[-1] == "u" and curve[:-1] + "s" in self.rows and curve[:-1] + "p" in self.rows:
            s = self.run(self.rows[curve[:-1] + "s"], angle)
            p = self.run(self.rows[curve[:-1] + "p"], angle)
            return 0.5 * (s + p)
        return None


def oracle_target(sim, angle, curve, t):
    wl = t["wl"]
    if wl.size == 0 or wl[0] > sim.wl[-1] or sim.wl[0] > wl[-1]:
        return np.array([])
    if t.get("phase"):
        z = sim.run(sim.complex_rows[curve], angle)
        h = np.arctan2(np.interp(wl, sim.wl, z.imag), np.interp(wl, sim.wl, z.real))
        if t.get("passes") is not None:
            n_ref = sim.n_front if sim.n_front is not None else 1.0
            n_ref = np.interp(wl, sim.wl, n_ref) if np.ndim(n_ref) else n_ref
            h = h - TWO_PI * t["passes"] * n_ref * sim.total_d * math.cos(math.radians(angle)) / wl
    elif curve[0] == "A":
        side = curve[1:]
        r = np.interp(wl, sim.wl, sim.intensity("R" + side, angle))
        tr = np.interp(wl, sim.wl, sim.intensity("T" + side, angle))
        h = 1.0 - r - tr
    else:
        h = np.interp(wl, sim.wl, sim.intensity(curve, angle))
    f, w = t["factor"], t["values"]
    tr = t["transform"]
    if tr in ("linear", "complex"):
        o = h * f - w
    elif tr == "log":
        o = np.log10(np.fmax(h, 1e-12)) * f - w
    else:
        d = h - w
        o = d - round_half_away(d / TWO_PI) * TWO_PI
    band = t["band"] if t["band"] is not None else np.zeros(wl.size)
    k = math.sqrt(t["weight"] / (t["count_norm"] or 1.0))
    if t["integral"]:
        x = max(t["tol"].mean(), 1e-300)
        return np.atleast_1d(kind_value(t["kind"], o.mean(), x, band.mean())) * k
    return kind_value(t["kind"], o, t["tol"], band) * k


def oracle(keys, targets, sim):
    out = []
    for idx, (angle, curve) in enumerate(keys):
        for t in targets:
            if t["key"] == idx:
                out.append(oracle_target(sim, angle, curve, t))
    return np.concatenate(out) if out else np.array([])


def build(keys, targets):
    spec = m.MeritSpec()
    for angle, curve in keys:
        spec.add_key(angle, curve)
    for t in targets:
        spec.add_target(t["key"], t["wl"], t["values"], t["tol"], t["kind"], t["transform"], t["factor"],
                        band=t["band"], phase=t.get("phase", False), differential_passes=t.get("passes"),
                        weight=t["weight"], count_norm=t["count_norm"], integral=t["integral"])
    return spec


def close(ours, ref):
    scale = max(np.max(np.abs(ref)) if ref.size else 0.0, 1.0)
    np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=1e-12 * scale)


# --- fixtures ------------------------------------------------------------------

@pytest.fixture(scope="module")
def sim():
    rng = np.random.default_rng(7)
    angles = np.array([0.0, 30.0, 60.0])
    wl = np.linspace(400.0, 800.0, 81)
    n = angles.size * wl.size
    rs, rp = rng.uniform(0.01, 0.5, n), rng.uniform(0.01, 0.5, n)
    ts, tp = rng.uniform(0.2, 0.45, n), rng.uniform(0.2, 0.45, n)
    zs = ts ** 0.5 * np.exp(1j * rng.uniform(-math.pi, math.pi, n))
    zp = tp ** 0.5 * np.exp(1j * rng.uniform(-math.pi, math.pi, n))
    return Sim(angles, wl, {"Rs": rs, "Rp": rp, "Ts": ts, "Tp": tp}, {"Ts": zs, "Tp": zp})


def random_target(rng, key, sim, transform, kind, on_grid, integral, banded):
    if on_grid:
        start = int(rng.integers(0, sim.wl.size - 10))
        wl = sim.wl[start:start + int(rng.integers(3, 10))].copy()
    else:
        wl = np.sort(rng.uniform(380.0, 820.0, int(rng.integers(3, 12))))  # partly beyond the grid
    n = wl.size
    if transform == "phase":
        values, factor = rng.uniform(-math.pi, math.pi, n), 1.0
    elif transform == "log":
        factor = float(rng.uniform(0.3, 2.0))
        values = np.log10(rng.uniform(0.01, 0.6, n)) * factor
    else:
        factor = float(rng.uniform(0.5, 3.0))
        values = rng.uniform(0.0, 0.8, n) * factor
    band = None
    if banded:
        band = rng.uniform(0.0, 0.2, n)
        band[rng.uniform(size=n) < 0.3] = 0.0
    count_norm = None if integral or rng.uniform() < 0.5 else float(n)
    return dict(key=key, wl=wl, values=values, tol=rng.uniform(0.005, 0.05, n), kind=kind, transform=transform,
                factor=factor, band=band, weight=float(rng.uniform(0.0, 3.0)), count_norm=count_norm,
                integral=integral, phase=transform == "phase")


# --- tests ---------------------------------------------------------------------

def test_every_kind_transform_and_band_matches_numpy(sim):
    rng = np.random.default_rng(11)
    keys = [(0.0, "Rs"), (31.0, "Tp"), (59.0, "Ap"), (0.0, "Ru"), (30.0, "Ts"), (60.0, "Tu")]
    targets = []
    for kind in KINDS:
        for transform in ("linear", "log", "complex", "phase"):
            for on_grid in (True, False):
                for integral in (False, True):
                    for banded in (False, True):
                        if transform == "phase":
                            key = 4  # Ts carries the complex row
                        else:
                            key = int(rng.choice([0, 1, 2, 3, 5]))
                        targets.append(random_target(rng, key, sim, transform, kind, on_grid, integral, banded))
    spec = build(keys, targets)
    ours = spec.residuals(sim.obj)
    ref = oracle(keys, targets, sim)
    assert ours.shape == ref.shape == (spec.n_residuals(),)
    close(ours, ref)
    assert spec.merit(sim.obj, 1e6) == pytest.approx(float(np.sum(ref ** 2)), rel=1e-12)


@pytest.mark.parametrize(
    "kind, o, x, n, expected",
    [
        ("a", 0.3, 0.1, 0.0, 0.0),       # above a lower bound: free
        ("b", -0.3, 0.1, 0.0, 0.0),      # below an upper bound: free
        ("r", 0.1, 0.05, 0.1, 0.0),      # on the half-width: free
        ("r", 0.3, 0.05, 0.1, 4.0),      # beyond it, in tolerances
        ("c", 0.3, 0.01, 0.1, math.sqrt(401.0)),
        ("c", -0.05, 0.01, 0.1, -0.5),   # inside the band, relative to it
    ],
)
def test_kind_rules_on_one_point(kind, o, x, n, expected):
    spec = m.MeritSpec()
    spec.add_key(0.0, "Rs")
    wl = np.array([500.0])
    spec.add_target(0, wl, np.array([0.5]), np.array([x]), kind, "linear", 1.0, band=np.array([n]))
    sim = m.SimCurves(np.array([0.0]), wl)
    sim.set_curve("Rs", np.array([0.5 + o]))
    assert spec.residuals(sim)[0] == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_phase_difference_wraps_by_whole_turns():
    spec = m.MeritSpec()
    spec.add_key(0.0, "Ts")
    wl = np.array([500.0])
    spec.add_target(0, wl, np.array([-math.pi + 0.1]), np.array([1.0]), "e", "phase", 1.0, phase=True)
    sim = m.SimCurves(np.array([0.0]), wl)
    sim.set_complex("Ts", np.exp(1j * np.array([math.pi - 0.1])))
    assert spec.residuals(sim)[0] == pytest.approx(-0.2, abs=1e-12)


def test_grid_lookup_nearest_angle_and_skipped_targets():
    wl = np.array([400.0, 500.0, 600.0])
    sim = m.SimCurves(np.array([10.0, 20.0]), wl)
    sim.set_curve("Rs", np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6]))
    spec = m.MeritSpec()
    spec.add_key(15.0, "Rs")  # equidistant: the earlier angle wins
    spec.add_key(16.0, "Rs")  # nearer to 20
    one = np.ones(3)
    spec.add_target(0, wl.copy(), np.zeros(3), one, "e", "linear", 1.0)
    spec.add_target(1, np.nextafter(wl, np.inf), np.zeros(3), one, "e", "linear", 1.0)
    spec.add_target(1, np.array([700.0, 800.0]), np.zeros(2), np.ones(2), "e", "linear", 1.0)  # outside
    spec.add_target(1, np.array([550.0, 650.0]), np.zeros(2), np.ones(2), "e", "linear", 1.0)  # end held
    r = spec.residuals(sim)
    assert r.size == 8 and spec.n_residuals() == 10
    np.testing.assert_array_equal(r[:3], [0.1, 0.2, 0.3])
    np.testing.assert_allclose(r[3:6], [0.4, 0.5, 0.6], rtol=1e-12)
    np.testing.assert_allclose(r[6:], [0.55, 0.6], rtol=1e-12)


def test_log_floor_and_nan_values():
    spec = m.MeritSpec()
    spec.add_key(0.0, "Rs")
    wl = np.array([500.0, 600.0])
    spec.add_target(0, wl, np.zeros(2), np.ones(2), "e", "log", 1.0)
    sim = m.SimCurves(np.array([0.0]), wl)
    sim.set_curve("Rs", np.array([0.0, np.nan]))
    np.testing.assert_array_equal(spec.residuals(sim), [-12.0, -12.0])


def test_missing_curves_charge_the_penalty_once_per_key_group():
    wl = np.linspace(400.0, 700.0, 4)
    spec = m.MeritSpec()
    spec.add_key(0.0, "Rs")
    spec.add_key(0.0, "As")
    spec.add_key(0.0, "RBs")
    one = np.ones(4)
    spec.add_target(0, wl, np.zeros(4), one, "e", "linear", 1.0)
    spec.add_target(1, wl, np.zeros(4), one, "e", "linear", 1.0)
    spec.add_target(1, wl, np.zeros(4), one, "e", "linear", 1.0)
    spec.add_target(2, wl, np.zeros(4), one, "e", "linear", 1.0)
    sim = m.SimCurves(np.array([0.0]), wl)
    sim.set_curve("Rs", np.full(4, 0.5))  # Ts absent: As is missing
    assert spec.merit(sim, 7.0) == pytest.approx(4 * 0.25 + 7.0 + 7.0)
    with pytest.raises(ValueError, match=r"^missing curve for demand As$"):
        spec.residuals(sim)


def test_unpolarised_curves_score_the_mean_of_s_and_p():
    wl = np.array([500.0, 600.0])
    sim = m.SimCurves(np.array([0.0]), wl)
    for k, v in {"Rs": [0.2, 0.4], "Rp": [0.4, 0.8], "Ts": [0.7, 0.5], "Tp": [0.5, 0.1]}.items():
        sim.set_curve(k, np.array(v))
    spec = m.MeritSpec()
    for curve in ("Ru", "Tu", "Au"):
        spec.add_target(spec.add_key(0.0, curve), wl, np.zeros(2), np.ones(2), "e", "linear", 1.0)
    np.testing.assert_allclose(spec.residuals(sim), [0.3, 0.6, 0.6, 0.3, 0.1, 0.1], rtol=1e-12)
    # A stored unpolarised row is used as it is.
    sim.set_curve("Ru", np.array([0.9, 0.9]))
    np.testing.assert_allclose(spec.residuals(sim)[:2], [0.9, 0.9])


@pytest.mark.filterwarnings("ignore:differential-phase demand")
def test_differential_phase_subtracts_the_equivalent_medium():
    wl = np.array([500.0, 550.0, 600.0])
    n_front = np.array([1.50, 1.52, 1.54])
    z = np.exp(1j * np.array([0.3, -0.2, 1.1]))
    sims = [Sim([0.0, 40.0], wl, {}, {"Ts": np.tile(z, 2)}, n_front=nf, total_d=812.5) for nf in (1.5, n_front)]
    target = dict(key=0, wl=np.array([520.0, 560.0]), values=np.array([0.2, -0.4]), tol=np.array([0.1, 0.1]),
                  kind="e", transform="phase", factor=1.0, band=None, weight=1.0, count_norm=None,
                  integral=False, phase=True, passes=2.0)
    keys = [(38.0, "Ts")]
    spec = build(keys, [target])
    for sim in sims:
        close(spec.residuals(sim.obj), oracle(keys, [target], sim))


def test_scalar_reference_notice_at_the_calling_line():
    wl = np.array([500.0, 600.0])
    spec = m.MeritSpec()
    spec.add_key(0.0, "Ts")
    spec.add_target(0, wl, np.zeros(2), np.ones(2), "e", "phase", 1.0, phase=True, differential_passes=1.0)
    sim = m.SimCurves(np.array([0.0]), wl)
    sim.set_complex("Ts", np.ones(2, complex))
    with pytest.warns(UserWarning) as rec:
        spec.merit(sim, 1.0)
    assert str(rec[0].message) == (
        "differential-phase demand with a scalar reference index (n_front=1) - if the incidence or exit medium is "
        "dispersive, supply the per-wavelength array (SimCurves n_front/n_back or apply_reference_rotation)")
    assert rec[0].filename == __file__
    per_wl = m.SimCurves(np.array([0.0]), wl, n_front=np.array([1.5, 1.6]))
    per_wl.set_complex("Ts", np.ones(2, complex))
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spec.merit(per_wl, 1.0)
        with pytest.raises(UserWarning):
            spec.residuals(sim)
