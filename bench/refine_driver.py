"""Times the refinement driver (both back-ends, central-difference Jacobians on the
pool, residuals computed in the engine) against scipy.optimize.least_squares
(method "trf") driving the Solver through Python residuals: a 30-layer stack,
2 angles x 200 wavelengths, Rs and Rp against a target, same start, bounds and
tolerances. Prints the time ratio (scipy time / ours; above 1 means we are
faster) and the merit each reached.

Ours runs through the test-only `_refine_probe` module (a CORLITH_TESTS build):
it stands in for SmatrixContext.optimize_thicknesses, which lands with the
evaluation context.

    PYTHONPATH=build/dev/python python bench/refine_driver.py [--rounds 2]
"""

import argparse
import glob
import importlib.util
import os
import subprocess
import time

import numpy as np
from scipy.optimize import least_squares

from corlith._corlith import _smatrix as sm


def load_probe():
    import corlith._corlith

    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(corlith._corlith.__file__))))
    for path in glob.glob(os.path.join(build, "probe", "_refine_probe*.so")):
        spec = importlib.util.spec_from_file_location("_refine_probe", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod
    raise SystemExit("build with -DCORLITH_TESTS=ON: the _refine_probe module is missing")


RT = sm.solver_rt_request("u")


def make_case(n_layers=30, n_wavs=200, seed=3):
    rng = np.random.default_rng(seed)
    wl = np.linspace(420.0, 720.0, n_wavs)
    ang = np.array([0.0, 30.0])
    n = np.concatenate([[1.0], np.where(np.arange(n_layers) % 2 == 0, 2.35, 1.46), [1.52]]).astype(complex)
    true = rng.uniform(40.0, 160.0, n_layers)

    def curves(x):
        r = sm.Solver(wl, ang, n, len(n), thicknesses=np.concatenate([[0.0], x, [0.0]])).solve(RT)
        return np.concatenate([r["Rs"].ravel(), r["Rp"].ravel()])

    target = curves(true) + 0.004 * np.sin(np.tile(wl, 4) / 17.0)
    x0 = true * (1.0 + 0.01 * rng.standard_normal(n_layers))
    return wl, ang, n, target, x0, np.zeros(n_layers), np.full(n_layers, 1000.0), curves


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    probe = load_probe()
    wl, ang, n, target, x0, lb, ub, curves = make_case()
    tol = 0.01
    fun = lambda x: (curves(x) - target) / tol
    d = np.concatenate([[0.0], x0, [0.0]])

    def scipy_run():
        r = least_squares(fun, x0, bounds=(lb, ub), method="trf", ftol=1e-12, xtol=1e-12, gtol=1e-10,
                          max_nfev=100000)
        return float(np.sum(r.fun**2)), r.nfev + r.njev * len(x0)

    def ours(optimizer):
        def run():
            x, rep = probe.solver_least_squares(wl, ang, n, d, RT, target, tol, x0, lb, ub, optimizer)
            return rep["cost"], rep["evals"]
        return run

    runs = {"scipy trf": scipy_run, "ours builtin": ours("builtin"), "ours trf": ours("trf")}
    times = {k: [] for k in runs}
    merits = {}
    for _ in range(args.rounds):  # alternating rounds
        for name, fn in runs.items():
            t = time.perf_counter()
            merits[name] = fn()
            times[name].append(time.perf_counter() - t)
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"30 layers, 2 angles x 200 wavelengths, Rs+Rp residuals ({load})")
    ref = min(times["scipy trf"])
    for name in runs:
        best = min(times[name])
        cost, evals = merits[name]
        print(f"  {name:13s} best {best:7.3f} s  merit {cost:.10g}  residual evals {evals:6d}  "
              f"ratio scipy/ours {ref / best:6.1f}")


if __name__ == "__main__":
    main()
