"""Time the weaving store against the same work done with NumPy.

10^3 frames of 10^3 points each (disjoint wavelength ranges, one curve per
frame under one key) are ingested, woven into one 10^6-point curve and unwoven
back onto the frames. The NumPy route files copies by grid bytes, weaves with
np.concatenate over the frames sorted by first wavelength, and unweaves with
np.interp onto every frame's grid. Prints median times and NumPy time / ours.

"plan lookup" and "plan build" time the distribution plan alone: an unweave
whose curve has one value too many is refused right after its plan is found
(or built), before anything is written. A lookup of the grid used last is
confirmed by comparing it with the plan's copy; "two grids in turn" alternates
two grids, so that every lookup also hashes its grid to find the plan.

    PYTHONPATH=build/<dir>/python python3 bench/weave.py
"""

import time

import numpy as np

from corlith._corlith import _spectralweave as sw
from corlith._corlith import build_profile

FRAMES, POINTS, BATCH = 1000, 1000, 8
KEY = (0.0, "R", "s")


def median_time(fn, budget=1.0, min_reps=5, setup=None):
    if setup:
        setup()
    fn()  # warm-up
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or time.perf_counter() - start < budget:
        if setup:
            setup()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def fmt_t(t):
    return f"{t * 1e6:9.1f} us" if t < 1e-3 else f"{t * 1e3:9.2f} ms"


def main():
    if build_profile() != "release":
        raise SystemExit("bench/weave.py: refusing to time a debug build")
    rng = np.random.default_rng(0)
    grids = [np.linspace(400.0 + 1.5 * i * POINTS, 400.0 + 1.5 * i * POINTS + (POINTS - 1), POINTS)
             for i in range(FRAMES)]
    order = rng.permutation(FRAMES)  # stored out of wavelength order
    values = [rng.random(POINTS) for _ in range(FRAMES)]

    # -- ingest ------------------------------------------------------------
    def ingest_ours():
        w = sw.OpticalWeaver()
        for i in order:
            w.set_data(KEY, values[i], grids[i])
        return w

    def ingest_numpy():
        store = {}
        for i in order:
            g = grids[i]
            store.setdefault(g.tobytes(), (g.copy(), {}))[1][KEY] = values[i].copy()
        return store

    w = ingest_ours()
    np_store = ingest_numpy()

    # -- weave -------------------------------------------------------------
    def weave_numpy():
        frames = sorted((g[0], g, d[KEY]) for g, d in np_store.values() if KEY in d)
        return np.concatenate([f[1] for f in frames]), np.concatenate([f[2] for f in frames])

    full_grid, full_values = w.get_weaved(KEY)
    ng, nv = weave_numpy()
    assert np.array_equal(full_grid, ng) and np.array_equal(full_values, nv)

    # -- unweave -----------------------------------------------------------
    new_curve = np.sin(full_grid)

    def unweave_numpy(curve):
        for g, d in np_store.values():
            d[KEY] = np.interp(g, full_grid, curve)

    batch = {(float(k), "R", "s"): new_curve + k for k in range(BATCH)}

    def unweave_batch_numpy():
        for g, d in np_store.values():
            for k, curve in batch.items():
                d[k] = np.interp(g, full_grid, curve)

    too_long = np.append(new_curve, 0.0)
    other_grid = full_grid[:-1].copy()  # leaves the last frame short: refused too

    def plan_only(grid=full_grid):
        try:
            w.unweave(KEY, grid, too_long)
        except ValueError:
            pass

    def plans_in_turn():
        plan_only(full_grid)
        plan_only(other_grid)

    assert w.unweave(KEY, full_grid, new_curve) == FRAMES
    unweave_numpy(new_curve)
    assert np.array_equal(w.get_weaved(KEY)[1], new_curve)

    rows = [
        ("ingest 10^3 x 10^3", median_time(ingest_ours), median_time(ingest_numpy)),
        ("weave one key", median_time(lambda: w.get_weaved(KEY)), median_time(weave_numpy)),
        ("unweave, cached plan", median_time(lambda: w.unweave(KEY, full_grid, new_curve)),
         median_time(lambda: unweave_numpy(new_curve))),
        ("unweave, fresh plan", median_time(lambda: w.unweave(KEY, full_grid, new_curve), setup=w.invalidate_cache),
         median_time(lambda: unweave_numpy(new_curve))),
        (f"unweave batch of {BATCH}", median_time(lambda: w.unweave_collection(full_grid, batch)),
         median_time(unweave_batch_numpy)),
    ]
    lookup = median_time(plan_only)
    lookup_in_turn = median_time(plans_in_turn) / 2
    build = median_time(plan_only, setup=w.invalidate_cache)

    print(f"{FRAMES} frames x {POINTS} points, one key; median times")
    print(f"{'operation':26s} {'ours':>12s} {'numpy':>12s} {'numpy/ours':>11s}")
    for name, ours, peer in rows:
        print(f"{name:26s} {fmt_t(ours):>12s} {fmt_t(peer):>12s} {peer / ours:10.1f}x")
    print(f"{'plan lookup (cached)':26s} {fmt_t(lookup):>12s}   build/lookup {build / lookup:5.1f}x")
    print(f"{'  two grids in turn':26s} {fmt_t(lookup_in_turn):>12s}   build/lookup {build / lookup_in_turn:5.1f}x")
    print(f"{'plan build':26s} {fmt_t(build):>12s}")
    cached = rows[2][1]
    fresh = rows[3][1]
    print(f"unweave fresh/cached: {fresh / cached:.1f}x")


if __name__ == "__main__":
    main()
