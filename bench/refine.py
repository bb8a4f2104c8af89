"""Times SmatrixContext.optimize_thicknesses (both back-ends, analytic
Jacobians) against scipy.optimize.least_squares (method "trf", 2-point
finite-difference Jacobian) whose residuals come from one Solver call over every
angle and wavelength: alternating stacks on glass, 2 angles (0 and 30 degrees)
x 200 wavelengths (420-720 nm), Rs and Rp against the curves of the layers that
made the target plus a wobble that no stack meets (tolerance 0.01), the same
start, bounds (0 to 1000 nm) and tolerances for all three runs. Rounds
alternate between the runs, after one untimed round of each; prints the range
of the times of each, the time ratio (scipy's best / our slowest; above 1 means
we are faster) and the merit each reached (sum of squared residuals), with its
relative distance from scipy's.

The cases: 30 layers (seed 3) from 1 % off the layers that made the target;
100 layers (seed 5) from 0.1 % off. From 1 % off, 100 layers are far outside
the optimum's basin: every run wanders for thousands of iterations (scipy took
over 30 minutes on seed 3) and the three end in different local minima, which
measures the landscape rather than the refinement. From 0.1 % off seed 5 all
three finish (trf in about 200 iterations, the builtin projected
Levenberg-Marquardt in several thousand) at the same merit.

Run it on one core (the engine's pool then has one worker):

    PYTHONPATH=build/dev/python taskset -c 3 python bench/refine.py [--rounds 2] [--films 30 100]
"""

import argparse
import subprocess
import time

import numpy as np
from scipy.optimize import least_squares

from corlith._corlith import _smatrix as sm

RT = sm.solver_rt_request("u")
TOL = 0.01


def make_case(n_layers=30, n_wavs=200, seed=3, spread=0.01):
    rng = np.random.default_rng(seed)
    wl = np.linspace(420.0, 720.0, n_wavs)
    ang = np.array([0.0, 30.0])
    n = np.concatenate([[1.0], np.where(np.arange(n_layers) % 2 == 0, 2.35, 1.46), [1.52]]).astype(complex)
    true = rng.uniform(40.0, 160.0, n_layers)

    def curves(x):
        r = sm.Solver(wl, ang, n, len(n), thicknesses=np.concatenate([[0.0], x, [0.0]])).solve(RT)
        return r["Rs"], r["Rp"]  # (angle, wavelength) each

    rs, rp = curves(true)
    wobble = 0.004 * np.sin(wl / 17.0)
    target = {"Rs": rs.reshape(2, -1) + wobble, "Rp": rp.reshape(2, -1) + wobble}
    x0 = true * (1.0 + spread * rng.standard_normal(n_layers))
    return wl, ang, n, target, x0, curves


# (seed, relative spread of the start) per layer count; others take the 30-layer one.
CASES = {30: (3, 0.01), 100: (5, 0.001)}


def bench(n_layers, rounds):
    seed, spread = CASES.get(n_layers, CASES[30])
    wl, ang, n, target, x0, curves = make_case(n_layers, seed=seed, spread=spread)

    # scipy's residuals, ordered as the spec orders ours (angle, then curve).
    def fun(x):
        rs, rp = curves(x)
        rs, rp = rs.reshape(2, -1), rp.reshape(2, -1)
        return np.concatenate([np.concatenate([(rs[a] - target["Rs"][a]) / TOL, (rp[a] - target["Rp"][a]) / TOL])
                               for a in range(2)])

    spec = sm.MeritSpec()
    for a in range(2):
        for c in ("Rs", "Rp"):
            spec.add_target(spec.add_key(float(ang[a]), c), wl, target[c][a], np.full(wl.size, TOL), "e", "linear",
                            1.0)

    def make_stack():
        films = [sm.LayerSpec(f"m{i}", np.full(wl.size, n[i + 1]), float(x0[i])) for i in range(n_layers)]
        return sm.DesignStack(sm.LayerSpec("air", np.full(wl.size, n[0]), 0.0),
                              sm.LayerSpec("sub", np.full(wl.size, n[-1]), 0.0), films)

    def scipy_run():
        r = least_squares(fun, x0, bounds=(0.0, 1000.0), method="trf", ftol=1e-12, xtol=1e-12, gtol=1e-10,
                          max_nfev=100000)
        return float(np.sum(r.fun**2)), r.nfev

    def ours(optimizer):
        def run():
            # scipy's only budget is max_nfev=100000; ours gets the same, with
            # no lower iteration cap (the default of 200 stops large stacks early).
            ctx = sm.SmatrixContext(spec, ang, wl, clamp_min=0.0,
                                    lm=sm.LmConfig(optimizer=optimizer, max_iterations=100000))
            merit, rep = ctx.optimize_thicknesses_report(make_stack())
            return merit, rep["evals"]
        return run

    runs = {"scipy trf": scipy_run, "ours builtin": ours("builtin"), "ours trf": ours("trf")}
    times = {k: [] for k in runs}
    merits = {}
    # One untimed round first: a process's first call of each run pays for
    # memory and code it touches for the first time (ours ~15 % at 30 layers),
    # which the ratio of scipy's best to our slowest would otherwise count.
    for fn in runs.values():
        fn()
    for _ in range(rounds):  # alternating rounds
        for name, fn in runs.items():
            t = time.perf_counter()
            merits[name] = fn()
            times[name].append(time.perf_counter() - t)
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"{n_layers} layers (seed {seed}, start {100 * spread:g} % off), 2 angles x 200 wavelengths, Rs+Rp targets "
          f"({load})")
    ref = min(times["scipy trf"])
    ref_merit = merits["scipy trf"][0]
    for name in runs:
        merit, evals = merits[name]
        print(f"  {name:13s} {min(times[name]):7.3f}-{max(times[name]):7.3f} s  merit {merit:.12g} "
              f"(rel. to scipy {(merit - ref_merit) / ref_merit:+.1e})  residual evals {evals:6d}  "
              f"ratio scipy/ours {ref / max(times[name]):6.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--films", type=int, nargs="+", default=[30, 100])
    args = ap.parse_args()
    for n_layers in args.films:
        bench(n_layers, args.rounds)


if __name__ == "__main__":
    main()
