"""Design runs of two builds side by side: the README example's anti-reflection
run and a 40-film edge filter, timed in alternating rounds.

Used to check what a change to the needle step costs a typical run. Each round
runs every case once with the first build, then once with the second, each in
a fresh interpreter; the figures are per-case times (median over the rounds)
with the final merit and layer count, so a change in the design shows beside a
change in time.

    python3 bench/needle_scan.py --builds OLD/python NEW/python [--rounds 3]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np


def cases():
    from corlith._corlith import _smatrix as sm, _materials as mt

    def film(name, nk, d):
        return dict(name=name, nk=nk, d_nm=d, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
                    inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)

    def design_ar():
        # examples/design_ar.py's problem.
        wl = np.arange(420.0, 681.0, 5.0)
        nk = {"SiO2": mt.sellmeier_nk(wl, 0.6961663, 0.004679148, 0.4079426, 0.01351206, 0.8974794, 97.934),
              "Ta2O5": mt.cauchy_nk(wl, 2.06, 0.025, 0.001),
              "BK7": mt.sellmeier_nk(wl, 1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 1.01046945,
                                     103.560653)}
        spec = sm.MeritSpec()
        key = spec.add_key(0.0, "Rs")
        spec.add_target(key, wl, np.zeros(wl.size), np.full(wl.size, 0.005), "e", "linear", 1.0)
        seeds = [("SiO2", "Ta2O5", nk["Ta2O5"]), ("Ta2O5", "SiO2", nk["SiO2"])]
        return lambda: sm.run_design(np.ones(wl.size, complex), "air", nk["BK7"], "BK7", [film("SiO2", nk["SiO2"], 250.0)],
                                     {}, seeds, wl, np.array([0.0]), spec,
                                     pipeline_config=sm.PipelineConfig(max_film_layers=16, max_macro_cycles=30))

    def edge_filter():
        # Long-pass edge: block 400-470 nm, pass 540-700 nm, from 40 quarter-waves at 440 nm. Each film has a
        # name of its own; the contrast entries of the first two seed every film of their material.
        wl = np.arange(400.0, 701.0, 5.0)
        nk = {"L": np.full(wl.size, 1.46 + 0j), "H": np.full(wl.size, 2.35 + 0j)}
        start = [film(f"{m}{i}", nk[m], 440.0 / 4.0 / (1.46 if m == "L" else 2.35))
                 for i in range(20) for m in ("H", "L")]
        stop, passing = wl <= 470.0, wl >= 540.0
        spec = sm.MeritSpec()
        key = spec.add_key(0.0, "Ts")
        spec.add_target(key, wl[stop], np.zeros(stop.sum()), np.full(stop.sum(), 0.01), "e", "linear", 1.0)
        spec.add_target(key, wl[passing], np.ones(passing.sum()), np.full(passing.sum(), 0.01), "e", "linear", 1.0)
        seeds = [("L0", "H", nk["H"]), ("H0", "L", nk["L"])]
        return lambda: sm.run_design(np.ones(wl.size, complex), "air", np.full(wl.size, 1.52 + 0j), "glass", start, {},
                                     seeds, wl, np.array([0.0]), spec,
                                     pipeline_config=sm.PipelineConfig(max_film_layers=60, max_macro_cycles=10))

    return {"design_ar": design_ar(), "edge_filter_40": edge_filter()}


def child():
    out = {}
    for name, run in cases().items():
        t = time.perf_counter()
        report = run()
        out[name] = dict(seconds=time.perf_counter() - t, merit=report["final_mf"], films=report["final_layer_count"],
                         cycles=len(report["phases"]), termination=report["termination"])
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", nargs=2, required=True, help="the python/ folders of the two builds")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args, _ = ap.parse_known_args()
    results = {b: [] for b in args.builds}
    for _ in range(args.rounds):
        for b in args.builds:
            env = dict(os.environ, PYTHONPATH=b)
            text = subprocess.run([sys.executable, __file__, "--child", "--builds", *args.builds], env=env, check=True,
                                  capture_output=True, text=True).stdout
            results[b].append(json.loads(text))
    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} (1, 5, 15 min)")
    for case in results[args.builds[0]][0]:
        for b in args.builds:
            runs = [r[case] for r in results[b]]
            times = sorted(r["seconds"] for r in runs)
            last = runs[-1]
            print(f"{case:15s} {b:40s} {1000 * times[len(times) // 2]:8.1f} ms (min {1000 * times[0]:.1f}, max "
                  f"{1000 * times[-1]:.1f})  merit {last['merit']:.4g}, {last['films']} films, {last['cycles']} cycles, "
                  f"{last['termination']}")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()
