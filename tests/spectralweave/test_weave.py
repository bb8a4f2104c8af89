"""Weaving curves out of frames and unweaving them back in."""
import threading

import numpy as np
import pytest

from corlith._corlith import _spectralweave as sw

K = (0.0, "R", "s")


def arr(*values):
    return np.array(values, dtype=np.float64)


def weaver_with(*pieces, key=K, **kw):
    w = sw.OpticalWeaver(**kw)
    for grid, values in pieces:
        w.set_data(key, arr(*values), arr(*grid))
    return w


def stored(w, key=K):
    """Every frame's curve under key, by frame uid."""
    return {f.uid: f[key].copy() for f in w.frames if key in f}


@pytest.mark.parametrize(
    "pieces, grid, values",
    [
        # disjoint frames, stored out of order: sorted by their first wavelength
        ([((600, 700), (3, 4)), ((400, 500), (1, 2))], [400, 500, 600, 700], [1, 2, 3, 4]),
        # a shared end point occurs twice
        ([((400, 500), (1, 2)), ((500, 600), (3, 4))], [400, 500, 500, 600], [1, 2, 3, 4]),
        # interleaved frames are appended whole
        ([((400, 450, 500), (1, 2, 3)), ((420, 480), (4, 5))], [400, 450, 500, 420, 480], [1, 2, 3, 4, 5]),
    ],
    ids=["disjoint", "touching", "interleaved"],
)
def test_weave_then_unweave_round_trip(pieces, grid, values):
    w = weaver_with(*pieces)
    g, v = w.get_weaved(K)
    assert g.tolist() == grid and v.tolist() == values

    before = stored(w)
    if np.all(np.diff(g) > 0):
        # unweaving the woven curve writes back exactly the stored values
        assert w.unweave(K, g, v) == len(pieces)
        after = stored(w)
        assert after.keys() == before.keys()
        assert all(np.array_equal(after[u], before[u]) for u in before)
        # a new curve on the woven grid lands in every frame, and weaves back unchanged
        new = np.linspace(-1, 1, g.size)
        assert w.unweave((5.0, "T", "p"), g, new) == len(pieces)
        assert np.array_equal(w.get_weaved((5.0, "T", "p"))[1], new)


def test_overlapping_frames_both_receive_shared_wavelengths():
    w = weaver_with(((400, 500, 600), (0, 0, 0)), ((500, 600, 700), (0, 0, 0)))
    grid = arr(400, 500, 600, 700)
    assert w.unweave(K, grid, arr(1, 2, 3, 4)) == 2
    assert sorted(v.tolist() for v in stored(w).values()) == [[1, 2, 3], [2, 3, 4]]


def test_unweave_replaces_held_curves_and_links_only_new_frames():
    w = weaver_with(((600, 700), (1, 2)))
    w.set_data((0.0, "X", "s"), arr(0, 0), arr(400, 500))
    assert w.unweave(K, arr(400, 500, 600, 700), arr(5, 6, 7, 8)) == 2
    assert [f.wl_bounds for f in w.frames_for_key(K)] == [(600.0, 700.0), (400.0, 500.0)]
    assert w.get_weaved(K)[1].tolist() == [5, 6, 7, 8]


def test_unweave_matching_rules():
    w = weaver_with(((400, 500), (0, 0)), ((600, 700), (0, 0)))
    # points outside every frame are ignored; a grid finer than a frame is taken apart
    fine = arr(300, 400, 450, 500, 550, 600, 650, 700, 800)
    assert w.unweave(K, fine, np.arange(9.0)) == 2
    assert sorted(v.tolist() for v in stored(w).values()) == [[1, 3], [5, 7]]
    # a grid value above a frame wavelength by less than 1e-12 still matches it
    near = arr(400 + 5e-14, 500, 600, 700)
    assert w.unweave(K, near, arr(9, 8, 7, 6)) == 2
    # a frame the grid overlaps without hitting any of its wavelengths gets nothing
    assert w.unweave((0.0, "x", "y"), arr(450, 550, 650), arr(1, 2, 3)) == 0
    # empty grid with an empty curve writes nothing
    assert w.unweave(K, arr(), arr()) == 0
    assert w.unweave_collection(arr(400, 500), {}) == 0


@pytest.mark.parametrize(
    "grid",
    [arr(400 - 1e-13, 500, 600, 700), arr(400, 600, 700)],
    ids=["below-by-less-than-tolerance", "missing-point"],
)
def test_partial_coverage_is_refused_before_anything_is_written(grid):
    w = weaver_with(((400, 500), (1, 2)), ((600, 700), (3, 4)))
    before = stored(w)
    with pytest.raises(ValueError, match=r"carries 1 of the 2 wavelengths in the frame spanning \[400, 500\] nm"):
        w.unweave(K, grid, np.zeros(grid.size))
    # coverage is checked before the value count
    with pytest.raises(ValueError, match="carries 1 of the 2"):
        w.unweave(K, grid, np.zeros(grid.size + 1))
    after = stored(w)
    assert all(np.array_equal(after[u], before[u]) for u in before)


def test_cached_plan_gives_the_same_result_as_a_fresh_plan_and_follows_new_frames():
    rng = np.random.default_rng(3)
    w = sw.OpticalWeaver(cache_size=0)  # capacity 1: alternating grids rebuild every time
    for lo in range(400, 1000, 100):
        w.set_data(K, rng.random(10), np.linspace(lo, lo + 90, 10))
    g, _ = w.get_weaved(K)
    other = g[g < 700]

    def run(invalidate):
        outs = []
        for i, grid in enumerate([g, g, other, g, other, other]):
            if invalidate:
                w.invalidate_cache()
            w.unweave((float(i), "R", "s"), grid, np.sin(grid + i))
            outs.append(stored(w, (float(i), "R", "s")))
        return outs

    cached, fresh = run(False), run(True)
    for a, b in zip(cached, fresh):
        assert a.keys() == b.keys() and all(np.array_equal(a[u], b[u]) for u in a)

    # a frame added after the plan was built is reached by the next unweave of that grid
    gen = w.generation
    w.set_data((0.0, "x", "y"), arr(1), arr(1000))
    assert w.generation == gen + 1
    wider = np.append(g, 1000.0)
    assert w.unweave(K, wider, np.ones(wider.size)) == 7
    assert w.unweave(K, wider, np.ones(wider.size)) == 7


def test_generation_counts_appended_frames_only():
    w = sw.OpticalWeaver()
    assert w.generation == 0
    w.set_data(K, arr(1, 2), arr(400, 500))
    w.set_data((0.0, "T", "s"), arr(1, 2), arr(400, 500))
    w.set_data(K, arr(3, 4), arr(400, 500))
    g, v = w.get_weaved(K)
    w.unweave(K, g, v)
    w.invalidate_cache()
    assert w.generation == 1
    # a refused write that still appended its frame raises it too: that frame
    # changes what any plan must contain
    with pytest.raises(ValueError):
        w.set_data(K, arr(1, 2), arr(600, 700, 800))
    assert (w.frame_count, w.generation) == (2, 2)
    with pytest.raises(ValueError):
        w.set_data(K, arr(), arr())  # refused grid: no frame, no change
    assert w.generation == 2


def test_removed_curves_weave_to_nothing_and_collections_group_by_grid():
    w = weaver_with(((400, 500), (1, 2)))
    w.set_data((0.0, "T", "s"), arr(3, 4), arr(400, 500))
    w.set_data((0.0, "A", "s"), arr(5, 6, 7), arr(400, 500, 600))
    # one woven grid made of two frames or of one frame: one group
    w.set_data((1.0, "R", "s"), arr(1, 2), arr(400, 450))
    w.set_data((1.0, "R", "s"), arr(3), arr(500))
    w.set_data((2.0, "R", "s"), arr(4, 5, 6), arr(400, 450, 500))
    groups = {tuple(g.tolist()): d for g, d in w.get_weaved_collections()}
    assert {g: sorted(d) for g, d in groups.items()} == {
        (400, 500): sorted([K, (0.0, "T", "s")]),
        (400, 500, 600): [(0.0, "A", "s")],
        (400, 450, 500): [(1.0, "R", "s"), (2.0, "R", "s")],
    }
    assert groups[(400, 450, 500)][(1.0, "R", "s")].tolist() == [1, 2, 3]

    w.frame(0).remove(K)
    g, v = w.get_weaved(K)
    assert g.size == 0 and v.size == 0
    assert K in w.keys() and all(K not in d for _, d in w.get_weaved_collections())
    assert sw.OpticalWeaver().get_weaved_collections() == []


def test_two_threads_ingest_and_weave_one_store():
    w = sw.OpticalWeaver()
    n_keys, errors = 300, []
    grids = [np.linspace(400 + 100 * i, 490 + 100 * i, 10) for i in range(5)]

    def worker(tag):
        try:
            for k in range(n_keys):
                for i, g in enumerate(grids):
                    w.set_data((float(k), tag, "s"), g * 0 + k + i, g)
                got = w.get_weaved((float(k), tag, "s"))[1]
                assert got.size == 50
                if k % 50 == 0:
                    full = np.concatenate(grids)
                    w.unweave((float(k), tag, "p"), full, full)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in ("A", "B")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert w.frame_count == 5 and len(w) == 2 * n_keys + 2 * 6
    for tag in ("A", "B"):
        for k in range(n_keys):
            expect = np.concatenate([np.full(10, k + i, dtype=float) for i in range(5)])
            assert np.array_equal(w.get_weaved((float(k), tag, "s"))[1], expect)


def test_batch_unweave_is_bitwise_identical_below_and_above_the_parallel_threshold():
    rng = np.random.default_rng(11)
    grids = [np.sort(rng.uniform(400 + 10 * i, 409 + 10 * i, 64)) for i in range(100)]
    full = np.concatenate(grids)
    curves = {(float(c), "R", "s"): rng.standard_normal(full.size) for c in range(120)}

    def fresh():
        w = sw.OpticalWeaver()
        for g in grids:
            w.set_data((0.0, "seed", "s"), np.zeros(g.size), g)
        return w

    parallel = fresh()  # 100 frames x 120 curves: written on the pool
    assert parallel.unweave_collection(full, curves) == 100 * 120
    one_by_one = fresh()  # one curve at a time: always sequential
    for k, v in curves.items():
        assert one_by_one.unweave(k, full, v) == 100
    small = fresh()  # 100 frames x 80 curves = 8000: below the threshold
    assert small.unweave_collection(full, dict(list(curves.items())[:80])) == 100 * 80

    for k, v in curves.items():
        a = parallel.get_weaved(k)[1]
        assert a.view(np.uint64).tolist() == one_by_one.get_weaved(k)[1].view(np.uint64).tolist()
        assert np.array_equal(a, v)
        if k[0] < 80:
            assert np.array_equal(small.get_weaved(k)[1], v)
