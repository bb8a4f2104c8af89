"""Time UniInterpolator evaluation against scipy (and numpy.interp for "linear").

10^3 and 10^6 targets on 100 and 10^4 knots, one signal. Targets are random inside
the knot range, in ascending order (a wavelength grid) and shuffled. Prints the
median time per call and the peer's time divided by ours. Ours and the peer's are
timed in alternating rounds, so a load spike on a shared machine hits both sides
rather than one row of the table.

scipy's FloaterHormannInterpolator builds a targets x knots matrix; it is fed in
blocks that fit in memory, and at 10^6 targets on 10^4 knots it is timed on 2 x 10^4
targets and scaled (marked "~").

    PYTHONPATH=build/<dir>/python python3 bench/interpolate.py
"""

import time

import numpy as np
import scipy.interpolate as si

from corlith._corlith import _interpolate

UniInterpolator = _interpolate.UniInterpolator


def median_time(fn, budget=0.5, min_reps=3, max_reps=2000):
    fn()  # warm-up: pool threads, caches
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or (time.perf_counter() - start < budget and len(times) < max_reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def paired_times(ours, peer, budget=1.0, rounds=9):
    """Median time per call of `ours` and of `peer`, timed in alternating rounds."""
    ours()
    peer()
    per_round = budget / (2 * rounds)
    times = {ours: [], peer: []}
    batch = {}
    for fn in (ours, peer):
        t0 = time.perf_counter()
        fn()
        batch[fn] = max(1, int(per_round / max(time.perf_counter() - t0, 1e-9)))
    for _ in range(rounds):
        for fn in (ours, peer):
            reps = batch[fn]
            t0 = time.perf_counter()
            for _ in range(reps):
                fn()
            times[fn].append((time.perf_counter() - t0) / reps)
    return float(np.median(times[ours])), float(np.median(times[peer]))


def fmt_t(t):
    if t < 1e-3:
        return f"{t * 1e6:8.1f} us"
    if t < 1.0:
        return f"{t * 1e3:8.2f} ms"
    return f"{t:8.2f} s "


def blocked(fn, block):
    def call(t):
        return np.concatenate([fn(t[i:i + block]) for i in range(0, len(t), block)])
    return call


def peers(x, y):
    """method -> list of (evaluation callable, label, is_scipy) of the reference packages."""
    fh = si.FloaterHormannInterpolator(x, y, d=3)
    block = max(1, 20_000_000 // (8 * len(x)))  # ~20 MB of targets x knots per block
    return {
        "linear": [(lambda t: np.interp(t, x, y), "numpy.interp", False),
                   (si.interp1d(x, y, assume_sorted=True), "scipy interp1d", True)],
        "pchip": [(si.PchipInterpolator(x, y), "scipy Pchip", True)],
        "makima": [(si.Akima1DInterpolator(x, y, method="makima"), "scipy makima", True)],
        "fh": [(blocked(fh, block), "scipy FH d=3", True)],
        "sprague": [],
    }


def main():
    rng = np.random.default_rng(1)
    rows = []
    for n in (100, 10_000):
        x = np.sort(rng.uniform(400.0, 800.0, n))
        x[0], x[-1] = 400.0, 800.0
        y = 1.45 + 0.05 * np.sin(x / 23.0) + 0.002 * rng.normal(size=n)
        peer = peers(x, y)
        for m in (1_000, 1_000_000):
            t_sorted = np.sort(rng.uniform(400.0, 800.0, m))
            t_shuffled = rng.permutation(t_sorted)
            for method in ("linear", "pchip", "makima", "fh", "sprague"):
                ip = UniInterpolator(x, y, method=method)
                for order, t in (("sorted", t_sorted), ("shuffled", t_shuffled)):
                    def ours_call(t=t):
                        return ip.eval(t)
                    ours = None
                    if not peer[method] or (method == "fh" and n * m > 10**7):
                        ours = median_time(ours_call)
                    if not peer[method]:
                        rows.append((method, n, m, order, ours, "-", None, False, False))
                    for fn, label, is_scipy in peer[method]:
                        scaled = False
                        if method == "fh" and n * m > 10**9:
                            sub = t[:20_000]
                            ref_time = median_time(lambda: fn(sub), budget=0.0, min_reps=1) * (m / len(sub))
                            scaled = True
                            mine = ours
                        elif method == "fh" and n * m > 10**7:
                            ref_time = median_time(lambda: fn(t), budget=0.0, min_reps=1)
                            mine = ours
                        else:
                            mine, ref_time = paired_times(ours_call, lambda: fn(t))
                        rows.append((method, n, m, order, mine, label, ref_time, scaled, is_scipy))
                    print(".", end="", flush=True)
    print()
    hdr = (f"{'method':<8}{'knots':>7}{'targets':>9}{'order':>10}{'corlith':>13}  {'peer':<16}"
           f"{'peer time':>12}{'ratio':>10}")
    print(hdr)
    print("-" * len(hdr))
    worst = {}
    for method, n, m, order, ours, label, ref_time, scaled, is_scipy in rows:
        if ref_time is None:
            rt, ratio = "-", "-"
        else:
            r = ref_time / ours
            if is_scipy:
                worst[method] = min(worst.get(method, np.inf), r)
            rt = ("~" if scaled else " ") + fmt_t(ref_time)
            ratio = f"{'~' if scaled else ''}{r:.1f}x"
        print(f"{method:<8}{n:>7}{m:>9}{order:>10}{fmt_t(ours):>13}  {label:<16}{rt:>12}{ratio:>10}")
    print()
    for method, r in worst.items():
        print(f"{method:<8} slowest ratio to scipy {r:6.1f}x  (target >= 3x): {'met' if r >= 3 else 'NOT met'}")


if __name__ == "__main__":
    main()
