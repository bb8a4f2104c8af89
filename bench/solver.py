"""Times Solver construction + solve for Rs/Rp/Ts/Tp against tmm (pure Python),
tmm-fast (PyTorch) and tmm-faster (C++/OpenMP) on the same stacks, and prints
the time ratios (peer time / our time; above 1 means we are faster).

    python bench/solver.py            # the full table, the one-core figures, memory
    python bench/solver.py --quick    # smaller sizes only, then the one-core figures
    python bench/solver.py --one-core # only ns per (layer x point) on one pinned core
    python bench/solver.py --memory   # only the peak memory of large solves

The one-core figures run in a child pinned to one CPU (taskset), where the
solver's pool has one worker and tmm-faster runs with OMP_NUM_THREADS=1; the
two are timed in alternating rounds and the best round of each is kept.

Peers that would run for minutes (tmm at large sizes, tmm-fast where its
per-layer matrices would not fit in memory) are timed on a leading part of the
grid and scaled linearly by point count; those entries are marked "~".
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import time

import numpy as np

from corlith._corlith import _smatrix as sm

REQUEST = 0xF  # Rs, Rp, Ts, Tp
HAVE_TMM_FAST = importlib.util.find_spec("tmm_fast") is not None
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
            if HAVE_TMM_FAST:
                t_fast, s_fast = time_tmm_fast(*case)
                fast = f"{fmt_t(t_fast, s_fast)} {t_fast / ours:7.1f}"
            else:
                fast = f"{'not installed':>20}"
            t_faster = time_tmm_faster(*case)
            diff = check_agreement(*case)
            print(f"{n_points:>9} {n_layers:>6} | {fmt_t(ours)} | {fmt_t(t_tmm, s_tmm)} {t_tmm / ours:8.0f} | "
                  f"{fast} | {fmt_t(t_faster)} {t_faster / ours:6.2f} | {diff:.1e}", flush=True)


def one_core_child(rounds=5):
    """Runs pinned: ns per (layer x point) of a solve (the Solver is built once)
    and of tmm-faster, alternating rounds, 10^4 points."""
    import tmm_faster

    for n_layers in LAYERS:
        wl, ang, grid, d = make_case(10_000, n_layers)
        solver = sm.Solver(wl, ang, grid.ravel(), n_layers, thicknesses=d)
        n_matrix = np.ascontiguousarray(grid.T)
        ours = lambda: solver.solve(REQUEST)  # noqa: E731
        peer = lambda: tmm_faster.calc_coherent(n_matrix, d, ang, wl)  # noqa: E731
        ours()
        peer()
        # Wall time, and the process's CPU time: on a shared machine the second
        # leaves out the time the pinned core spent on other processes.
        t_ours = t_peer = c_ours = c_peer = float("inf")
        for _ in range(rounds):
            t, c = time.perf_counter(), time.process_time()
            ours()
            t_ours = min(t_ours, time.perf_counter() - t)
            c_ours = min(c_ours, time.process_time() - c)
            t, c = time.perf_counter(), time.process_time()
            peer()
            t_peer = min(t_peer, time.perf_counter() - t)
            c_peer = min(c_peer, time.process_time() - c)
        scale = 1e9 / (n_layers * 10_000)
        print(f"{n_layers:>6} | {t_ours * scale:9.1f} | {t_peer * scale:10.1f} | {t_peer / t_ours:7.1f} | "
              f"{c_ours * scale:9.1f} | {c_peer * scale:10.1f} | {c_peer / c_ours:7.1f}", flush=True)


def one_core(cpu=None):
    if cpu is None:
        cpu = sorted(os.sched_getaffinity(0))[-1]
    print(f"one core (taskset -c {cpu}), 10^4 points (10 angles x 1000 wavelengths), Rs/Rp/Ts/Tp, "
          "ns per (layer x point), best of alternating rounds")
    print(f"{'':>6} | {'wall time':^30} | {'CPU time':^30}")
    print(f"{'layers':>6} | {'corlith':>9} | {'tmm-faster':>10} | {'x':>7} | {'corlith':>9} | {'tmm-faster':>10} | {'x':>7}")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            "import solver; solver.one_core_child()")
    subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", code], env=env, check=True)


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

n_angles, n_wavs, layers, dispersive = {n_angles}, {n_wavs}, {layers}, {dispersive}
rng = np.random.default_rng(0)
wl = np.linspace(400.0, 900.0, n_wavs)
ang = np.linspace(0.0, 70.0, n_angles)
base = np.concatenate([[1.0], 1.35 + rng.random(layers - 2), [1.52]])
k = np.concatenate([[0.0], 0.002 * rng.random(layers - 2), [0.0]])
if dispersive:
    idx = np.empty((layers, n_wavs), complex)  # filled row by row: no temporaries
    for l in range(layers):
        idx[l].real = base[l] + 0.01 * (550.0 / wl) ** 2
        idx[l].imag = k[l]
    idx = idx.ravel()
else:
    idx = base + 1j * k
d = np.concatenate([[0.0], 20.0 + 180.0 * rng.random(layers - 2), [0.0]])
inputs = wl.nbytes + ang.nbytes + idx.nbytes + d.nbytes
with open("/proc/self/clear_refs", "w") as f:  # restart the peak (VmHWM) from here
    f.write("5")
before = status("VmRSS")
out = sm.Solver(wl, ang, idx, layers, thicknesses=d).solve(REQUEST)
peak = status("VmHWM")
outputs = sum(v.nbytes for v in out.values())
print(inputs, outputs, peak - before)
"""

MEMORY_CASES = (  # (angles, wavelengths, layers, dispersive)
    (1, 1_000_000, 200, False),
    (100, 10_000, 200, False),
    (1, 1_000_000, 50, True),
    (100, 10_000, 200, True),
)


def memory():
    print("peak memory growth of building the Solver and solving Rs/Rp/Ts/Tp (outputs included)")
    mb = 1 / 2**20
    for n_angles, n_wavs, layers, dispersive in MEMORY_CASES:
        code = MEMORY_CHILD.format(bench_dir=os.path.dirname(os.path.abspath(__file__)), n_angles=n_angles,
                                   n_wavs=n_wavs, layers=layers, dispersive=dispersive)
        res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        inputs, outputs, extra = (int(x) for x in res.stdout.split())
        kind = "dispersive" if dispersive else "per-layer "
        print(f"  {n_angles:>3} x {n_wavs:>9} points, {layers:>3} layers, {kind} indices: inputs "
              f"{inputs * mb:8.1f} MiB, outputs {outputs * mb:6.1f} MiB, growth {extra * mb:8.1f} MiB "
              f"= {extra / (inputs + outputs):.2f} x (inputs + outputs)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^4 points")
    parser.add_argument("--memory", action="store_true", help="only the memory check")
    parser.add_argument("--one-core", action="store_true", help="only the pinned one-core figures")
    parser.add_argument("--cpu", type=int, default=None, help="CPU for the one-core figures")
    args = parser.parse_args()
    if args.memory:
        memory()
        return
    if args.one_core:
        one_core(args.cpu)
        return
    sizes = [1, 100, 10_000] if args.quick else list(GRIDS)
    print(f"corlith Solver vs peers, Rs/Rp/Ts/Tp, {os.cpu_count()} CPUs; x = peer time / corlith time")
    table(sizes)
    print()
    one_core(args.cpu)
    if not args.quick:
        print()
        memory()


if __name__ == "__main__":
    main()
