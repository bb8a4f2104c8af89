"""How a design run's time grows with the film count.

Problem: a long-pass edge filter at 45 degrees, unpolarised (Tu), on glass 1.52
with H 2.35 / L 1.46 films: Tu 0 over 400-525 nm, Tu 1 over 530-705 nm, 62
design wavelengths (5 nm apart, tolerance 0.01). The start is a quarter-wave
stack (H L H L ..., quarter waves at 480 nm) of N films; the run is two macro
cycles of `run_design` with budgets that let every size run (layers, thickness).
Each size is timed on one core: pin the process (taskset -c N), which leaves the
engine's pool one worker.

With --base PATH (the python/ folder of another build, e.g. today's main), every
size is timed with both builds in alternating rounds, each run in its own
process, and the ratio base / ours is printed beside the times.

    taskset -c 3 python bench/design_scale.py [--films 10 20 40 80 160 320] [--rounds 2]
        [--ours build/dev/python] [--base /work/wt/refine-base/build/dev/python]
"""
import argparse
import json
import os
import subprocess
import sys
import time

N_AMB, N_GLASS, N_LOW, N_HIGH = 1.0, 1.52, 1.46, 2.35
ANGLE = 45.0
QW_NM = 480.0


def one_run(n_films):
    """Runs the design once in this process; returns (seconds, final merit, final films)."""
    import numpy as np
    from corlith._corlith import _smatrix as sm

    wl = np.arange(400.0, 705.0 + 1e-9, 5.0)
    assert wl.size == 62
    nw = wl.size
    stop, passing = wl <= 525.0, wl >= 530.0
    spec = sm.MeritSpec()
    key = spec.add_key(ANGLE, "Tu")
    spec.add_target(key, wl[stop], np.zeros(stop.sum()), np.full(stop.sum(), 0.01), "e", "linear", 1.0)
    spec.add_target(key, wl[passing], np.ones(passing.sum()), np.full(passing.sum(), 0.01), "e", "linear", 1.0)

    def film(name, n):
        return dict(name=name, nk=np.full(nw, n, np.complex128), d_nm=QW_NM / (4.0 * n), coherent=True,
                    roughness=0.0, rough_type=0, inhomogen=False, inh_delta=0.1, interface=False,
                    interface_thickness=0.0, optimize=True, needle=True)

    # One name per film: a start cannot repeat a film name in every build.
    films, seeds = [], []
    for i in range(n_films):
        high = i % 2 == 0
        name = f"{'H' if high else 'L'}{i}"
        films.append(film(name, N_HIGH if high else N_LOW))
        seeds.append((name, "L" if high else "H", np.full(nw, N_LOW if high else N_HIGH, np.complex128)))
    seeds += [("L", "H", np.full(nw, N_HIGH, np.complex128)), ("H", "L", np.full(nw, N_LOW, np.complex128))]
    cfg = sm.PipelineConfig(max_macro_cycles=2, max_film_layers=10 * n_films + 100,
                            max_total_thickness_nm=1e7)
    t = time.perf_counter()
    report = sm.run_design(np.full(nw, N_AMB, np.complex128), "air", np.full(nw, N_GLASS, np.complex128), "glass",
                           films, {}, seeds, wl, np.array([ANGLE]), spec, pipeline_config=cfg)
    elapsed = time.perf_counter() - t
    return elapsed, float(report["final_mf"]), len(report["stack"].films()), len(report["phases"])


def child(path, n_films):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, "--child", str(n_films)], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--films", type=int, nargs="+", default=[10, 20, 40, 80, 160, 320])
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--ours", default=os.path.join(os.path.dirname(__file__), "..", "build", "dev", "python"))
    ap.add_argument("--base", default=None, help="python/ folder of the build to compare with")
    ap.add_argument("--base-max-films", type=int, default=1000, help="skip the base build above this size")
    ap.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        print(json.dumps(one_run(args.child)))
        return

    builds = {"ours": os.path.abspath(args.ours)}
    if args.base:
        builds["base"] = os.path.abspath(args.base)
    print(f"load before: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(f"cpus allowed: {sorted(os.sched_getaffinity(0))}")
    results = {}
    for n in args.films:
        times = {b: [] for b in builds}
        last = {}
        for r in range(args.rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(builds))
            for b in order:
                if b == "base" and n > args.base_max_films:
                    continue
                sec, merit, films, cycles = child(builds[b], n)
                times[b].append(sec)
                last[b] = (merit, films, cycles)
        results[n] = (times, last)
        line = f"{n:4d} films:"
        for b in builds:
            if times[b]:
                merit, films, cycles = last[b]
                line += (f"  {b} {min(times[b]):8.3f}-{max(times[b]):8.3f} s per run, "
                         f"{max(times[b]) / 2:8.3f} s per cycle (merit {merit:.6g}, {films} films)")
        if "base" in builds and times["base"]:
            line += f"  base/ours {min(times['base']) / max(times['ours']):6.1f}x (slower of ours)"
        print(line, flush=True)
    print(f"load after: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    sizes = [n for n in args.films if results[n][0]["ours"]]
    import math
    for a, b in zip(sizes, sizes[1:]):
        ta, tb = max(results[a][0]["ours"]), max(results[b][0]["ours"])
        print(f"  ours {a}->{b} films: time x{tb / ta:.2f}, exponent {math.log(tb / ta) / math.log(b / a):.2f}")


if __name__ == "__main__":
    main()
