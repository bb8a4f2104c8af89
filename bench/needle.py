"""Needle gradient against brute force.

A needle scan asks, for every depth of a stack, how the merit changes when a thin
layer is inserted there. Brute force answers it with one solve per depth (insert a
1e-4 nm needle, re-solve, difference the merit); the needle-gradient engine
answers every depth from one cached pass per (wavelength, polarisation).

Case: 30 films, 200 wavelengths, one angle of incidence (30 degrees),
1000 depths, both polarisations, the reflectance merit (NREQ_P).

    python bench/needle.py            # all threads, then one pinned core (the last CPU)
    python bench/needle.py --cpu N    # pin the one-core run to CPU N

Each run times the two in alternating rounds (several engine calls, one brute-force
pass per round) and keeps the best of each.
"""
import ast
import os
import subprocess
import sys
import time

import numpy as np

import corlith._corlith as c

S = c._smatrix

N_FILMS = 30
N_WAVS = 200
N_DEPTHS = 1000
DELTA = 1e-4
ROUNDS = 5


def stack():
    rng = np.random.default_rng(3)
    n = np.concatenate([[1.0], np.where(np.arange(N_FILMS) % 2, 2.3 + 0.002j, 1.46), [1.52]]).astype(complex)
    d = np.concatenate([[0.0], rng.uniform(60.0, 180.0, N_FILMS), [0.0]])
    return n, d


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def measure():
    wl = np.linspace(400.0, 900.0, N_WAVS)
    ang = np.array([30.0])
    n, d = stack()
    needle = 1.9 + 0.0j
    z = np.linspace(0.0, d.sum(), N_DEPTHS)
    target = 0.05

    sv = S.Solver(wl, ang, n, len(n), thicknesses=d)
    req = S.solver_rt_request("u")

    def engine():
        return sv.needle_gradient(np.full(N_WAVS, needle), z, S.NREQ_P, targets_r=np.array([target]))

    def brute():
        base = sv.solve(req)
        m0 = {b: (base["R" + b][0] - target) ** 2 / 2 for b in "sp"}
        out = {b: np.empty((N_WAVS, N_DEPTHS)) for b in "sp"}
        tops = np.concatenate([[0.0], np.cumsum(d[1:-1])])
        for i, zz in enumerate(z):
            j = min(np.searchsorted(tops, zz, side="right"), N_FILMS)  # host film, 1-based
            off = zz - tops[j - 1]
            nn = np.concatenate([n[:j], [n[j], needle, n[j]], n[j + 1:]])
            dd = np.concatenate([d[:j], [off, DELTA, d[j] - off], d[j + 1:]])
            r = S.Solver(wl, ang, nn, len(nn), thicknesses=dd).solve(req)
            for b in "sp":
                out[b][:, i] = ((r["R" + b][0] - target) ** 2 / 2 - m0[b]) / DELTA
        return out

    # Alternating rounds, so that both see the same machine; the best of each is kept.
    t_engine = t_brute = float("inf")
    for _ in range(ROUNDS):
        t, fast = best_of(engine, 7)
        t_engine = min(t_engine, t)
        t, slow = best_of(brute, 1)
        t_brute = min(t_brute, t)
    err = max(np.max(np.abs(fast["P_" + b] - slow[b])) / np.max(np.abs(slow[b])) for b in "sp")
    return t_engine, t_brute, err


def report(label, t_engine, t_brute, err):
    print(f"{label}")
    print(f"  needle_gradient                  {t_engine * 1e3:10.2f} ms")
    print(f"  brute force (1 solve per needle) {t_brute * 1e3:10.2f} ms")
    print(f"  speed-up                         {t_brute / t_engine:10.1f} x   (target >= 100 x)")
    print(f"  max relative difference to brute force {err:.2e}")


def main():
    if "--one-core" in sys.argv:
        print(repr(tuple(float(x) for x in measure())))
        return
    print(f"needle gradient: {N_FILMS} films, {N_WAVS} wavelengths, {N_DEPTHS} depths, s and p "
          f"(best of {ROUNDS} alternating rounds)")
    report(f"all threads ({os.cpu_count()} CPUs)", *measure())
    # The same on one core: the pool sizes itself from the CPU affinity.
    cpu = int(sys.argv[sys.argv.index("--cpu") + 1]) if "--cpu" in sys.argv else sorted(os.sched_getaffinity(0))[-1]
    pin = ("import os, runpy, sys; os.sched_setaffinity(0, {%d}); "
           "sys.argv = [%r, '--one-core']; runpy.run_path(%r, run_name='__main__')" % (cpu, __file__, __file__))
    out = subprocess.run([sys.executable, "-c", pin], check=True, capture_output=True, text=True).stdout
    report(f"one core (CPU {cpu})", *ast.literal_eval(out.strip().splitlines()[-1]))


if __name__ == "__main__":
    main()
