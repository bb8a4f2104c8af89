"""Monte Carlo error analysis of a 30-layer stack on 200 wavelengths: ours
(`Structure.error_inputs` then the solver on the expanded arrays) against the
same loop written with tmm (thicknesses perturbed with NumPy, then one
`coh_tmm` call per wavelength). Realisations per second of both and their
ratio, in alternating rounds of one run; and the share of the expansion in one
nominal solve.

    PYTHONPATH=build/<dir>/python python3 bench/structure.py [seeds]
"""
import sys
import time

import numpy as np
import tmm

from corlith._corlith import _smatrix as sm
from corlith._corlith import _structure as st

N_LAYERS = 30
WL = np.linspace(400.0, 1000.0, 200)
ANGLES = np.array([0.0])
REQ = sm.solver_rt_request("u")
NK = {"air": np.ones(len(WL), complex), "H": np.full(len(WL), 2.35 + 0j), "L": np.full(len(WL), 1.46 + 0j),
      "sub": np.full(len(WL), 1.52 + 0j)}
THICK = [60.0 + 5.0 * (i % 7) for i in range(N_LAYERS)]
SIGMA = 1.0  # nm, absolute Gaussian thickness error of every film


def build():
    groups = {}
    for name in ("H", "L"):
        g = st.Group(name)
        g.error_mask = [1, 0, 0, 0, 0, 0]
        g.set_error_params("thickness", {"abs_mean_delta_g": 0.0, "abs_std_dev": SIGMA, "rel_mean_delta_g": 0.0,
                                         "rel_std_dev": 0.0, "abs_mean_delta_h": 0.0, "abs_variance": 0.0,
                                         "rel_mean_delta_h": 0.0, "rel_variance": 0.0})
        groups[name] = g
    layers = [st.Layer(0.0, "air")] + [st.Layer(d, "HL"[i % 2]) for i, d in enumerate(THICK)] + [st.Layer(0.0, "sub")]
    return st.Structure(layers, groups, st.DictProvider(NK, WL))


def ours(s, seeds):
    acc = np.zeros(len(WL))
    for seed in seeds:
        r, _ = st.solve_arrays_fn(s.error_inputs(rng=seed), WL, ANGLES, REQ)
        acc += r["Rs"][0]
    return acc / len(seeds)


def peer(seeds):
    n = [1.0] + [NK["HL"[i % 2]][0] for i in range(N_LAYERS)] + [1.52]
    acc = np.zeros(len(WL))
    for seed in seeds:
        rng = np.random.default_rng(seed)
        d = [np.inf] + list(np.maximum(np.array(THICK) + SIGMA * rng.standard_normal(N_LAYERS), 0.0)) + [np.inf]
        acc += [tmm.coh_tmm("s", n, d, 0.0, lam)["R"] for lam in WL]
    return acc / len(seeds)


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def main():
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    peer_seeds = max(10, seeds // 50)  # tmm is slow; its rate is per realisation all the same
    s = build()
    ours(s, range(5))
    rates_ours, rates_peer = [], []
    for rnd in range(2):
        t = timed(ours, s, range(rnd * seeds, (rnd + 1) * seeds))
        rates_ours.append(seeds / t)
        t = timed(peer, range(peer_seeds))
        rates_peer.append(peer_seeds / t)
    print(f"Monte Carlo, {N_LAYERS} films, {len(WL)} wavelengths")
    print(f"  ours: {seeds} realisations per round, {min(rates_ours):.0f}-{max(rates_ours):.0f} per s")
    print(f"  tmm : {peer_seeds} realisations per round, {min(rates_peer):.2f}-{max(rates_peer):.2f} per s")
    print(f"  ratio ours/tmm: {min(rates_ours) / max(rates_peer):.0f}-{max(rates_ours) / min(rates_peer):.0f}")
    reps = 200
    t_exp = min(timed(lambda: [s.solver_inputs() for _ in range(reps)]) for _ in range(3)) / reps
    sa = s.solver_inputs()
    t_solve = min(timed(lambda: [st.solve_arrays_fn(sa, WL, ANGLES, REQ) for _ in range(reps)])
                  for _ in range(3)) / reps
    print(f"  nominal: expansion {t_exp * 1e6:.0f} us, solve {t_solve * 1e6:.0f} us, "
          f"expansion share {100 * t_exp / (t_exp + t_solve):.0f}%")


if __name__ == "__main__":
    main()
