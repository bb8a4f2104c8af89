"""Time one Kramers-Kronig model evaluation against pyElli.

Tauc-Lorentz (pyElli: closed-form eps1) and Cody-Lorentz (pyElli: numerical
Kramers-Kronig on its own 1000-point grid) at 100 and 10^4 wavelengths.
Prints the median time per call and pyElli's time divided by ours.

    PYTHONPATH=build/<dir>/python python3 bench/kk.py
"""

import time

import numpy as np

from corlith._corlith import _materials as m

try:
    import elli
except ImportError:  # pragma: no cover
    elli = None

TL_EG, TL_OSC = 1.2, np.array([[122.0, 3.45, 2.54]])
CL = dict(Eg=1.6, A=100.0, Et=1.8, gamma=2.4, Ep=0.8, E0=3.6, Eu=0.05)
CL_OSC = np.array([[CL["E0"], CL["A"] * CL["E0"], CL["gamma"], CL["Ep"]]])


def median_time(fn, budget=1.0, min_reps=5):
    fn()  # warm-up: plans, pool threads, caches
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if len(times) >= 10000:
            break
    return float(np.median(times))


def fmt_t(t):
    return f"{t * 1e6:9.1f} us" if t < 1e-3 else f"{t * 1e3:9.2f} ms"


def main():
    rows = []
    for n in (100, 10_000):
        wl = np.linspace(200.0, 2000.0, n)
        ours = median_time(lambda: m.tauc_lorentz_nk(wl, TL_EG, TL_OSC, 1.0))
        peer = None
        if elli is not None:
            law = elli.TaucLorentz(Eg=TL_EG).add(A=122.0, E=3.45, C=2.54) + elli.EpsilonInf(eps=1.0)
            peer = median_time(lambda: law.get_dielectric(wl))
        rows.append(("Tauc-Lorentz", n, ours, peer))

        ours = median_time(lambda: m.cody_lorentz_nk(wl, CL["Eg"], CL["Et"], CL["Eu"], CL_OSC, 1.0))
        peer = None
        if elli is not None:
            law = elli.CodyLorentz(**CL)
            # pyElli's grid stops at 50 nm..10000 nm; stay inside it.
            peer = median_time(lambda: law.get_dielectric(wl))
        rows.append(("Cody-Lorentz", n, ours, peer))

    print(f"{'model':<14}{'wavelengths':>12}{'corlith':>14}{'pyElli':>14}{'pyElli/corlith':>16}")
    for name, n, ours, peer in rows:
        peer_s = fmt_t(peer) if peer is not None else "      n/a"
        ratio = f"{peer / ours:14.1f}x" if peer is not None else "n/a"
        print(f"{name:<14}{n:>12}{fmt_t(ours):>14}{peer_s:>14}{ratio:>16}")
    tl100 = rows[0][2]
    print(f"\nTauc-Lorentz at 100 wavelengths: {tl100 * 1e3:.3f} ms (target < 1 ms): "
          f"{'met' if tl100 < 1e-3 else 'NOT met'}")


if __name__ == "__main__":
    main()
