"""Times Solver construction + solve for Rs/Rp/Ts/Tp against tmm (pure Python),
tmm-fast (PyTorch) and tmm-faster (C++/OpenMP) on the same stacks, and prints
the time ratios (peer time / our time; above 1 means we are faster).

    python bench/solver.py            # the full table
    python bench/solver.py --quick    # smaller sizes only
    python bench/solver.py --memory   # peak memory of a 10^6-point solve

Peers that would run for minutes (tmm at large sizes, tmm-fast where its
per-layer matrices would not fit in memory) are timed on a leading part of the
grid and scaled linearly by point count; those entries are marked "~".
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

from corlith._corlith import _smatrix as sm

REQUEST = 0xF  # Rs, Rp, Ts, Tp
GRIDS = {1: (1, 1), 100: (10, 10), 10_000: (10, 1_000), 1_000_000: (100, 10_000)}
LAYERS = (5, 50, 200)


def make_case(n_points, n_layers, seed=0):
    n_angles, n_wavs = GRIDS[n_points]
    rng = np.random.default_rng(seed)
    wl = np.linspace(400.0, 900.0, n_wavs)
    ang = np.linspace(0.0, 70.0, n_angles)
    # Mildly dispersive, weakly absorbing films between air and glass.
    base = 1.35 + 1.0 * rng.random(n_layers)
    slope = 0.02 * rng.random(n_layers)
    k = 0.002 * rng.random(n_layers)
    base[0], slope[0], k[0] = 1.0, 0.0, 0.0
    base[-1], slope[-1], k[-1] = 1.52, 0.0, 0.0
    grid = (base[:, None] + slope[:, None] * (550.0 / wl[None, :]) ** 2) + 1j * k[:, None]  # (L, W)
    d = np.concatenate([[0.0], 20.0 + 180.0 * rng.random(n_layers - 2), [0.0]])
    return wl, ang, np.ascontiguousarray(grid), d


def best_of(fn, budget_s=1.0, max_runs=50):
    """Best time per call; short calls are timed in batches of at least 20 ms."""
    t = time.perf_counter()
    fn()
    first = time.perf_counter() - t
    number = max(1, int(0.02 / max(first, 1e-7)))
    best = float("inf")
    start = time.perf_counter()
    for _ in range(max_runs):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
        if time.perf_counter() - start > budget_s:
            break
    return best


def time_ours(wl, ang, grid, d):
    L = grid.shape[0]
    flat = grid.ravel()

    def run():
        sm.Solver(wl, ang, flat, L, thicknesses=d).solve(REQUEST)

    return best_of(run)


def time_tmm(wl, ang, grid, d):
    import tmm

    d_list = [np.inf] + list(d[1:-1]) + [np.inf]
    points = [(a, w) for a in range(len(ang)) for w in range(len(wl))]
    sample = points[: min(len(points), 40)]
    th = np.radians(ang)
    cols = [list(grid[:, w]) for w in range(len(wl))]
    t = time.perf_counter()
    for a, w in sample:
        for pol in "sp":
            tmm.coh_tmm(pol, cols[w], d_list, th[a], wl[w])
    elapsed = time.perf_counter() - t
    return elapsed * len(points) / len(sample), len(sample) < len(points)


def time_tmm_fast(wl, ang, grid, d):
    import torch
    from tmm_fast import coh_tmm

    L, W = grid.shape
    N = grid[None, :, :]
    T = np.where(d == 0.0, np.inf, d)[None, :] * 1e-9
    th = np.radians(ang)
    lam = wl * 1e-9
    # Keep each call's 2x2 matrices (angles x wavelengths x layers) near 2e6 entries.
    per_angle = W * L
    chunk = max(1, int(2_000_000 // per_angle))
    total, done, scaled = 0.0, 0, False
    with torch.no_grad():
        for start in range(0, len(ang), chunk):
            sl = th[start:start + chunk]
            t = time.perf_counter()
            for pol in "sp":
                coh_tmm(pol, N, T, sl, lam)
            total += time.perf_counter() - t
            done += len(sl)
            if total > 5.0 and done < len(ang):
                scaled = True
                break
    return total * len(ang) / done, scaled


def time_tmm_faster(wl, ang, grid, d):
    import tmm_faster

    n_matrix = np.ascontiguousarray(grid.T)  # (W, L)
    return best_of(lambda: tmm_faster.calc_coherent(n_matrix, d, ang, wl), budget_s=1.0, max_runs=20)


def check_agreement(wl, ang, grid, d):
    import tmm_faster

    ours = sm.Solver(wl, ang, grid.ravel(), grid.shape[0], thicknesses=d).solve(REQUEST)
    ref = tmm_faster.calc_coherent(np.ascontiguousarray(grid.T), d, ang, wl)
    return max(float(np.max(np.abs(ours[a] - np.asarray(ref[b]).T)))
               for a, b in (("Rs", "R_s"), ("Rp", "R_p"), ("Ts", "T_s"), ("Tp", "T_p")))


def fmt_t(t, scaled=False):
    mark = "~" if scaled else " "
    if t < 1e-3:
        return f"{mark}{t * 1e6:8.1f} us"
    if t < 1.0:
        return f"{mark}{t * 1e3:8.2f} ms"
    return f"{mark}{t:8.2f} s "


def table(sizes):
    head = (f"{'points':>9} {'layers':>6} | {'corlith':>11} | {'tmm':>12} {'x':>8} | "
            f"{'tmm-fast':>12} {'x':>7} | {'tmm-faster':>12} {'x':>6} | max|diff|")
    print(head)
    print("-" * len(head))
    for n_points in sizes:
        for n_layers in LAYERS:
            case = make_case(n_points, n_layers)
            ours = time_ours(*case)
            t_tmm, s_tmm = time_tmm(*case)
            t_fast, s_fast = time_tmm_fast(*case)
            t_faster = time_tmm_faster(*case)
            diff = check_agreement(*case)
            print(f"{n_points:>9} {n_layers:>6} | {fmt_t(ours)} | {fmt_t(t_tmm, s_tmm)} {t_tmm / ours:8.0f} | "
                  f"{fmt_t(t_fast, s_fast)} {t_fast / ours:7.1f} | {fmt_t(t_faster)} {t_faster / ours:6.2f} | "
                  f"{diff:.1e}", flush=True)


MEMORY_CHILD = """
import sys
import numpy as np
sys.path.insert(0, {bench_dir!r})
from solver import make_case, REQUEST
from corlith._corlith import _smatrix as sm

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

wl, ang, grid, d = make_case(1_000_000, {layers})
flat = grid.ravel()
inputs = wl.nbytes + ang.nbytes + flat.nbytes + d.nbytes
with open("/proc/self/clear_refs", "w") as f:  # restart the peak (VmHWM) from here
    f.write("5")
base = status("VmRSS")
out = sm.Solver(wl, ang, flat, {layers}, thicknesses=d).solve(REQUEST)
peak = status("VmHWM")
outputs = sum(v.nbytes for v in out.values())
print(inputs, outputs, peak - base)
"""


def memory(layers=200):
    code = MEMORY_CHILD.format(bench_dir=os.path.dirname(os.path.abspath(__file__)), layers=layers)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    inputs, outputs, extra = (int(x) for x in res.stdout.split())
    mb = 1 / 2**20
    print(f"10^6 points x {layers} layers: inputs {inputs * mb:.1f} MiB, outputs {outputs * mb:.1f} MiB, "
          f"peak memory growth while building and solving {extra * mb:.1f} MiB "
          f"({extra / (inputs + outputs):.2f} x (inputs + outputs); outputs included)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^4 points")
    parser.add_argument("--memory", action="store_true", help="only the memory check")
    args = parser.parse_args()
    if args.memory:
        memory()
        return
    sizes = [1, 100, 10_000] if args.quick else list(GRIDS)
    print(f"corlith Solver vs peers, Rs/Rp/Ts/Tp, {os.cpu_count()} CPUs; x = peer time / corlith time")
    table(sizes)
    if not args.quick:
        memory()


if __name__ == "__main__":
    main()
