"""build_needle_targets: the fold of merit demands into needle targets, checked
against the merit it linearises (the gradient of each folded term is the
gradient of the merit), worked values and its refusals."""
import json
import warnings

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

PAIRS = ["r", "t", "a", "rb", "tb", "ab"]
KEYS = PAIRS + ["grads_r", "grads_t", "phi0", "phi1", "phi2", "phi3"]


def arr(*v):
    return np.array(v, dtype=np.float64)


def spec_with(*targets, angles=(0.0,)):
    """targets: (angle, curve, add_target keyword arguments)."""
    spec = m.MeritSpec()
    for angle, curve, kw in targets:
        key = spec.add_key(angle, curve)
        args = dict(kind="e", transform="linear", norm_factor=1.0)
        args.update(kw)
        spec.add_target(key, **args)
    return spec


def target(wl, values, tol, **kw):
    return dict(wavelengths=arr(*wl), normalized=arr(*values), tolerances=arr(*tol), **kw)


def test_empty_spec_gives_zero_buckets_in_order():
    out = m.build_needle_targets(m.MeritSpec(), arr(0.0, 10.0), arr(400.0, 500.0, 600.0))
    assert list(out) == KEYS
    for k in PAIRS:
        assert list(out[k]) == ["targets", "weights"]
    for c in range(4):
        assert list(out[f"phi{c}"]) == ["targets", "weights", "gain_shift"]
        assert out[f"phi{c}"]["gain_shift"] == 0.0
    arrays = [out[k][f] for k in PAIRS + ["phi0", "phi1", "phi2", "phi3"] for f in ("targets", "weights")]
    arrays += [out["grads_r"], out["grads_t"]]
    for a in arrays:
        assert a.dtype == np.float64 and a.shape == (6,) and not a.any()


def test_worked_deposits():
    grid = arr(400.0, 500.0, 600.0)
    # Rs and Rp at one point share the r pair: weight 1 + 3, target (0.2 + 3 * 0.6) / 4.
    spec = spec_with((0.0, "Rs", target([500], [0.2], [1.0])), (0.0, "Rp", target([500], [0.6], [1.0], weight=3.0)))
    r = m.build_needle_targets(spec, arr(0.0), grid)["r"]
    assert r["weights"].tolist() == [0.0, 4.0, 0.0]
    assert r["targets"].tolist() == pytest.approx([0.0, 0.5, 0.0], rel=1e-15)
    # A key angle halfway between grid angles lands on the first; one outside on the nearest end;
    # a wavelength off the grid on the nearest column.
    angles = arr(0.0, 10.0, 20.0)
    for key_angle, row in ((5.0, 0), (15.0, 1), (-30.0, 0), (80.0, 2)):
        out = m.build_needle_targets(spec_with((key_angle, "Ts", target([1000], [0.9], [0.1]))), angles, grid)
        w = out["t"]["weights"].reshape(3, 3)
        assert w[row, 2] == pytest.approx(100.0) and np.count_nonzero(w) == 1, key_angle
    # An integral two-sided target of 4 points without simulation: weight 2 / (0.1^2 x 16) at each point.
    wl = arr(400.0, 450.0, 500.0, 550.0)
    spec = spec_with((0.0, "Tp", target(wl, [0.1, 0.2, 0.3, 0.4], [0.1] * 4, weight=2.0, integral=True)))
    t = m.build_needle_targets(spec, arr(0.0), wl)["t"]
    np.testing.assert_allclose(t["weights"], 12.5, rtol=1e-15)
    np.testing.assert_allclose(t["targets"], [0.1, 0.2, 0.3, 0.4], rtol=1e-15)


def sim_of(grid, rows, angles=(0.0,), **kw):
    sim = m.SimCurves(arr(*angles), grid, **kw)
    for curve, values in rows.items():
        if np.iscomplexobj(values):
            sim.set_complex(curve, np.asarray(values, np.complex128))
        else:
            sim.set_curve(curve, np.asarray(values, np.float64))
    return sim


def test_one_sided_and_band_targets_against_a_simulation():
    grid = arr(400.0, 500.0)
    above = target([400, 500], [0.3, 0.3], [0.1, 0.1], kind="a")
    # Without a simulation a one-sided target folds like a two-sided one.
    t = m.build_needle_targets(spec_with((0.0, "Ts", above)), arr(0.0), grid)["t"]
    assert t["weights"].tolist() == pytest.approx([100.0, 100.0], rel=1e-15)
    assert t["targets"].tolist() == pytest.approx([0.3, 0.3], rel=1e-15)
    # Satisfied against the simulation: nothing is deposited.
    sim = sim_of(grid, {"Ts": [0.5, 0.6], "Tp": [0.5, 0.6]})
    t = m.build_needle_targets(spec_with((0.0, "Ts", above)), arr(0.0), grid, sim)["t"]
    assert not t["weights"].any() and not t["targets"].any()
    # A kind-r point outside its band folds onto the band edge on the simulated side.
    band = target([500], [0.5], [0.1], kind="r", band=arr(0.02))
    t = m.build_needle_targets(spec_with((0.0, "Ts", band)), arr(0.0), grid, sim)["t"]
    assert t["targets"].tolist() == pytest.approx([0.0, 0.52], rel=1e-15)
    assert t["weights"].tolist() == pytest.approx([0.0, 100.0], rel=1e-15)


CASES = [
    ("two-sided", dict(kind="e")),
    ("above", dict(kind="a")),
    ("below", dict(kind="b")),
    ("range by tolerance", dict(kind="r")),
    ("range by band", dict(kind="r", band=arr(0.02, 0.01, 0.05, 0.0, 0.03))),
    ("clamped band", dict(kind="c", band=arr(0.02, 0.3, 0.05, 0.0, 0.2))),
    ("weighted and count-normalised", dict(kind="e", weight=2.5, count_norm=5.0, norm_factor=2.0)),
    ("integral", dict(kind="e", integral=True, weight=3.0)),
    ("integral above", dict(kind="a", integral=True)),
    ("integral band", dict(kind="c", integral=True, band=arr(0.01, 0.01, 0.02, 0.02, 0.01))),
]


@pytest.mark.parametrize("name, kw", CASES, ids=[c[0] for c in CASES])
def test_folded_gradient_is_the_merit_gradient(name, kw):
    """For every live two-sided term, 2 W (s - t) is the merit's derivative with
    respect to the simulated value s: compare with central differences of
    MeritSpec.merit on the same simulation."""
    grid = arr(400.0, 450.0, 500.0, 550.0, 600.0)
    values = np.array([0.30, 0.55, 0.40, 0.62, 0.48])
    sim_t = np.array([0.36, 0.50, 0.47, 0.60, 0.52])
    nf = kw.get("norm_factor", 1.0)
    spec = spec_with((0.0, "Ts", target(grid, values * nf, [0.05, 0.04, 0.06, 0.05, 0.05], **kw)))
    out = m.build_needle_targets(spec, arr(0.0), grid, sim_of(grid, {"Ts": sim_t}))["t"]
    folded = 2.0 * out["weights"] * (sim_t - out["targets"])

    def merit(row):
        return spec.merit(sim_of(grid, {"Ts": row}), 1e6)

    h = 1e-6
    fd = np.array([(merit(sim_t + h * e) - merit(sim_t - h * e)) / (2 * h) for e in np.eye(5)])
    np.testing.assert_allclose(folded, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max())


def test_colour_gradients_follow_the_colour_merit():
    grid = np.arange(380.0, 781.0, 10.0)
    demand = {"curve": "Tu", "angle": 0, "illuminant": "D65", "observer": "1931_2deg", "quantity": "Lab",
              "reference": [80, 5, -5], "distance": "DeltaE2000"}
    spec = m.compile_merit_spec(json.dumps({"color": [demand]}))
    row = 0.6 + 0.3 * np.sin(grid / 40.0)
    assert not m.build_needle_targets(spec, arr(0.0), grid)["grads_t"].any()
    out = m.build_needle_targets(spec, arr(0.0), grid, sim_of(grid, {"Tu": row}))
    assert not out["grads_r"].any() and not out["t"]["weights"].any()

    def merit(r):
        return spec.merit(sim_of(grid, {"Tu": r}), 1e6)

    h = 1e-6
    fd = np.array([(merit(row + h * e) - merit(row - h * e)) / (2 * h) for e in np.eye(len(grid))])
    # An unpolarised curve deposits half of its gradient (the needle scan adds s and p).
    np.testing.assert_allclose(2.0 * out["grads_t"], fd, rtol=1e-5, atol=1e-6 * np.abs(fd).max())


@pytest.mark.filterwarnings("ignore:differential-phase demand")
def test_gain_shift_is_the_merit_slope_in_total_thickness():
    grid = arr(500.0, 600.0, 700.0)
    amp = np.array([0.8 * np.exp(1j * 0.3), 0.7 * np.exp(1j * 1.1), 0.9 * np.exp(-1j * 0.4)])
    spec = spec_with((20.0, "Ts", target(grid, [0.5, 0.2, -0.1], [0.1, 0.2, 0.1], transform="phase", phase=True,
                                         differential_passes=1.0)))

    def sim(d):
        return _phase_sim(grid, amp, d)

    # A thin stack keeps every phase difference inside one turn: the gain shift
    # takes s - t unwrapped.
    out = m.build_needle_targets(spec, arr(20.0), grid, sim(30.0))
    assert [out[f"phi{c}"]["gain_shift"] == 0.0 for c in range(4)] == [True, True, False, True]
    h = 1e-4
    fd = (spec.merit(sim(30.0 + h), 1e6) - spec.merit(sim(30.0 - h), 1e6)) / (2 * h)
    assert out["phi2"]["gain_shift"] == pytest.approx(fd, rel=1e-6)
    assert out["phi2"]["weights"].tolist() == pytest.approx([100.0, 25.0, 100.0], rel=1e-15)


def _phase_sim(grid, amp, total_d):
    s = m.SimCurves(arr(20.0), grid, total_d=total_d, n_front=1.33)
    s.set_complex("Ts", amp)
    s.set_curve("Ts", np.abs(amp) ** 2)
    return s


def two_env_spec():
    spectral = {"wavelengths": [400, 500], "values": [0.2, 0.5], "tolerances": [0.01, 0.01], "angle": 0,
                "polarization": "s", "spectral": "T"}
    return m.compile_merit_spec(json.dumps({"environments": ["air", "water"],
                                            "spectral": [spectral, dict(spectral, environment="water")]}))


@pytest.mark.parametrize("call, exc, message", [
    (lambda: m.build_needle_targets(two_env_spec(), arr(0.0), arr(400.0)), ValueError,
     "build_needle_targets: the spec carries 2 environments - it folds a single-environment spec: compile one "
     "spec per environment and fold each against that environment's own simulation"),
    (lambda: m.build_needle_targets(spec_with((0.0, "Ts", target([400], [0.5], [0.1], transform="log"))),
                                    arr(0.0), arr(400.0)), ValueError,
     "needle pass requires linear-normalized targets; got Log"),
    (lambda: m.build_needle_targets(m.MeritSpec(), arr(), arr(400.0)), ValueError,
     "needle targets need a non-empty grid: got 0 angle(s) and 1 wavelength(s)"),
    (lambda: m.build_needle_targets(spec_with((0.0, "Ts", target([400], [0.5], [0.1]))), arr(0.0), arr()),
     ValueError, "needle targets need a non-empty grid: got 1 angle(s) and 0 wavelength(s)"),
    (lambda: m.build_needle_targets(m.MeritSpec(), arr(0.0), np.arange(8.0)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: m.build_needle_targets(m.SimCurves(arr(0.0), arr(400.0)), arr(0.0), arr(400.0)), TypeError,
     "argument 'spec': 'SimCurves' object is not an instance of 'MeritSpec'"),
    (lambda: m.build_needle_targets(m.MeritSpec(), arr(0.0), arr(400.0), sim=m.MeritSpec()), TypeError,
     "argument 'sim': 'MeritSpec' object is not an instance of 'SimCurves'"),
    (lambda: m.build_needle_targets(m.MeritSpec(), [0.0], arr(400.0)), TypeError, "argument 'angles'"),
    (lambda: m.build_needle_targets(m.MeritSpec(), arr(0.0)), TypeError, None),
])
def test_refusals(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    if message is not None:
        assert str(e.value).startswith(message)


def test_sim_none_equals_omitted():
    spec = spec_with((0.0, "Rs", target([400, 500], [0.1, 0.2], [0.05, 0.05], kind="b")))
    a = m.build_needle_targets(spec, arr(0.0), arr(400.0, 500.0))
    b = m.build_needle_targets(spec, arr(0.0), arr(400.0, 500.0), sim=None)
    for k in PAIRS:
        assert a[k]["targets"].tolist() == b[k]["targets"].tolist()
        assert a[k]["weights"].tolist() == b[k]["weights"].tolist()
