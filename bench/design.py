"""A broadband anti-reflection design, ours against optiland's NeedleSynthesis.

Problem (both tools): glass of index 1.52 under air, a low index 1.46 and a high
index 2.35 (constant, no absorption), 420-680 nm at normal incidence, reflectance
target 0 on a 10 nm design grid, start from one 250 nm low-index layer. Ours is
one `run_design` call with default settings (needles of the other material go
into each host); optiland's is NeedleSynthesis with its defaults (it tries every
insertion position numerically and refines with L-BFGS-B).

Both final designs are solved by tmm on a 0.1 nm grid, so the figures do not come
from either tool. Prints each tool's time, layer count, total thickness and the
maximum and mean reflectance over the band, and the time ratio (optiland / ours).
Rounds alternate the two tools, one run each; optiland takes minutes per run.

optiland is a bench extra, not installed for the tests:
    pip install optiland            (or: pip install 'corlith[bench]')
Without it the bench runs ours only and says so.

With its default 50 needle iterations one optiland run takes well over an hour on
an 8-core machine under load (one was stopped at its 30th iteration after 81
minutes). `--optiland-iterations 11` stops it after its 11th iteration, after which
the next seventeen needles were all rejected (a 29th was accepted): that design in
about ten minutes, a time ratio that flatters optiland.

    PYTHONPATH=build/dev/python python bench/design.py [--rounds 1] [--optiland-iterations N]
"""
import argparse
import subprocess
import time

import numpy as np
import tmm

from corlith._corlith import _smatrix as sm

N_AMBIENT, N_GLASS, N_LOW, N_HIGH = 1.0, 1.52, 1.46, 2.35
START_NM = 250.0
DESIGN_WL = np.arange(420.0, 680.0 + 1e-9, 10.0)
CHECK_WL = np.round(np.arange(420.0, 680.0 + 1e-9, 0.1), 10)


def reflectance(indices, thicknesses, wl=CHECK_WL):
    n = [N_AMBIENT, *indices, N_GLASS]
    d = [np.inf, *thicknesses, np.inf]
    return np.array([tmm.coh_tmm("s", n, d, 0.0, w)["R"] for w in wl])


def run_ours():
    nw = DESIGN_WL.size

    def film(name, n, d):
        return dict(name=name, nk=np.full(nw, n, np.complex128), d_nm=d, coherent=True, roughness=0.0,
                    rough_type=0, inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0,
                    optimize=True, needle=True)

    start = time.perf_counter()
    spec = sm.MeritSpec()
    key = spec.add_key(0.0, "Rs")
    spec.add_target(key, DESIGN_WL, np.zeros(nw), np.full(nw, 0.01), "e", "linear", 1.0)
    seeds = [("L", "H", np.full(nw, N_HIGH, np.complex128)), ("H", "L", np.full(nw, N_LOW, np.complex128))]
    report = sm.run_design(np.full(nw, N_AMBIENT, np.complex128), "air", np.full(nw, N_GLASS, np.complex128), "glass",
                           [film("L", N_LOW, START_NM)], {}, seeds, DESIGN_WL, np.array([0.0]), spec)
    elapsed = time.perf_counter() - start
    rows = report["stack"].films()
    return elapsed, [complex(f["nk"][0]).real for f in rows], [f["thickness"] for f in rows], report["termination"]


def optiland_runner(max_iterations):
    try:
        from optiland.materials import IdealMaterial
        from optiland.thin_film import ThinFilmStack
        from optiland.thin_film.optimization import NeedleSynthesis
    except ImportError:
        return None

    def run():
        start = time.perf_counter()
        low, high = IdealMaterial(N_LOW), IdealMaterial(N_HIGH)
        stack = ThinFilmStack(IdealMaterial(N_AMBIENT), IdealMaterial(N_GLASS))
        stack.add_layer_nm(low, START_NM)
        needle = NeedleSynthesis(stack, [low, high], **({} if max_iterations is None else
                                                         {"max_iterations": max_iterations}))
        needle.add_spectral_target("R", list(DESIGN_WL), "equal", 0.0)
        result = needle.run()
        elapsed = time.perf_counter() - start
        layers = result.stack.layers
        indices = [float(np.real(np.asarray(layer.material.n(0.55))).ravel()[0]) for layer in layers]
        return elapsed, indices, [1000.0 * layer.thickness_um for layer in layers], f"{result.num_iterations} needles"

    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=1, help="alternating rounds, one run of each tool per round")
    ap.add_argument("--optiland-iterations", type=int, default=None,
                    help="optiland's max_iterations (default: its own default, 50)")
    args = ap.parse_args()

    tools = {"ours": run_ours}
    peer = optiland_runner(args.optiland_iterations)
    if peer is None:
        print("optiland is not installed (pip install optiland, or pip install 'corlith[bench]'): timing ours only")
    else:
        tools["optiland"] = peer

    print(f"load before: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    times = {name: [] for name in tools}
    last = {}
    for r in range(args.rounds):
        order = list(tools) if r % 2 == 0 else list(reversed(tools))
        for name in order:
            elapsed, indices, thicknesses, how = tools[name]()
            times[name].append(elapsed)
            last[name] = (indices, thicknesses, how)
            print(f"round {r + 1} {name:>8}: {elapsed:9.3f} s ({how})", flush=True)
    print(f"load after: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")

    print(f"\n{'tool':>8} {'best s':>10} {'layers':>6} {'total nm':>9} {'max R %':>8} {'mean R %':>9}   "
          f"(R by tmm on a 0.1 nm grid, {CHECK_WL[0]:.0f}-{CHECK_WL[-1]:.0f} nm)")
    for name in tools:
        indices, thicknesses, how = last[name]
        R = reflectance(indices, thicknesses)
        print(f"{name:>8} {min(times[name]):10.3f} {len(thicknesses):6d} {sum(thicknesses):9.1f} "
              f"{100 * R.max():8.3f} {100 * R.mean():9.3f}   {how}")
    for name in tools:
        indices, thicknesses, _ = last[name]
        print(f"{name} design (index: nm, ambient side first): "
              + ", ".join(f"{n:.2f}: {d:.1f}" for n, d in zip(indices, thicknesses)))
    if "optiland" in times:
        print(f"\ntime ratio optiland / ours (best of each): {min(times['optiland']) / min(times['ours']):.0f}")


if __name__ == "__main__":
    main()
