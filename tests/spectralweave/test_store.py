"""Frames and collections: how curves are filed by grid and by key."""
import math

import numpy as np
import pytest

from corlith._corlith import _spectralweave as sw

K = (0.0, "R", "s")


def arr(*values):
    return np.array(values, dtype=np.float64)


@pytest.fixture(params=["collection", "weaver"])
def store(request):
    return sw.OpticalCollection() if request.param == "collection" else sw.OpticalWeaver()


def test_one_frame_per_grid_and_key_index_in_link_order(store):
    store.set_data(K, arr(1, 2, 3), arr(400, 500, 600))
    store.set_data((0.0, "T", "s"), arr(4, 5, 6), arr(400, 500, 600))
    assert (store.frame_count, len(store)) == (1, 2)

    store.set_data(K, arr(7, 8), arr(700, 800))
    assert store.frame_count == 2
    assert [f.wl_bounds for f in store.frames_for_key(K)] == [(400.0, 600.0), (700.0, 800.0)]
    values, grids = store.get_converted(K)
    assert [v.tolist() for v in values] == [[1, 2, 3], [7, 8]]
    assert [g.tolist() for g in grids] == [[400, 500, 600], [700, 800]]


@pytest.mark.parametrize(
    "second_grid",
    [arr(400, np.nextafter(500, 600)), arr(-0.0, 500)],
    ids=["one-ulp", "negative-zero"],
)
def test_grids_differing_in_one_bit_make_two_frames(store, second_grid):
    first = arr(400, 500) if second_grid[0] != 0 else arr(0.0, 500)
    store.set_data(K, arr(1, 2), first)
    store.set_data(K, arr(3, 4), second_grid)
    assert store.frame_count == 2


def test_refused_length_keeps_the_new_frame_and_reuses_it(store):
    with pytest.raises(ValueError, match=r"value\(s\) for a 4-point grid"):
        store.set_data(K, arr(1, 2, 3), arr(1, 2, 3, 4))
    assert store.frame_count == 1 and len(store) == 0
    store.set_data(K, arr(1, 2, 3, 4), arr(1, 2, 3, 4))
    assert store.frame_count == 1 and K in store


def test_removed_curve_keeps_its_key_link(store):
    store.set_data(K, arr(1, 2), arr(400, 500))
    store.frame(0).remove(K)
    assert K in store and store.keys() == [K]
    values, grids = store.get_converted(K)
    assert values[0].size == 0 and grids[0].tolist() == [400, 500]


def test_curve_stored_through_a_frame_is_not_indexed(store):
    store.set_data(K, arr(1, 2), arr(400, 500))
    other = (0.0, "A", "s")
    store.frame(0).set_data(other, arr(9, 9), None)
    assert other in store.frame(0)
    assert other not in store and other not in store.keys()
    with pytest.raises(KeyError):
        store.frames_for_key(other)


def test_frame_objects_share_their_frame_and_compare_by_identity(store):
    store.set_data(K, arr(1, 2), arr(400, 500))
    a, b = store.frame(0), store.frame(0)
    assert a is not b and a != b
    a.set_data((1.0, "x", "y"), arr(5, 6), arr(400, 500))
    assert len(b) == 2
    b.remove((1.0, "x", "y"))
    assert len(a) == 1


def test_display_units(store):
    store.display_spectral = "NM"
    assert (store.display_spectral, store.display_intensity) == ("NM", "RAW")
    store.set_data(K, arr(1, 2), arr(400, 500), input_spectral="um", input_intensity="pct")
    assert store.get_converted(K)[1][0].tolist() == [400, 500]
    with pytest.raises(TypeError, match="unit_str"):
        store.display_spectral = 1
    with pytest.raises(TypeError, match="input_spectral"):
        store.set_data(K, arr(1, 2), arr(400, 500), input_spectral=1)


def test_frame_members():
    c = sw.OpticalCollection()
    c.set_data(K, arr(1, 2, 3), arr(400, 500, 600))
    f = c.frame(0)
    f.set_data((0.0, "T", "s"), arr(4, 5, 6), arr(400, 500, 600))
    assert repr(f) == f"SpectralDataFrame(uid={f.uid}, keys=2, wl_points=3, range=[400.00, 600.00])"
    assert f.wl_bounds == (400.0, 600.0)

    # a new key reports True, the same key again replaces the curve
    assert f.set_data((2.0, "A", "p"), arr(1, 1, 1), None) is True
    assert f.set_data((2, "A", "p"), arr(2, 2, 2), None) is False  # int 1 == float 1.0 as a key angle
    assert f[(2.0, "A", "p")].tolist() == [2, 2, 2]

    # -0.0 and 0.0 are different keys and come back with their sign
    f.set_data((-0.0, "R", "s"), arr(7, 8, 9), None)
    angles = sorted((k[0], math.copysign(1, k[0])) for k in f.keys() if k[1:] == ("R", "s"))
    assert angles == [(0.0, -1.0), (0.0, 1.0)]

    # copies at the boundary in both directions
    v = arr(1, 2, 3)
    f.set_data(K, v, None)
    v[0] = 99
    out = f[K]
    out[1] = 99
    wl = f.wavelength
    wl[0] = 0
    assert f[K].tolist() == [1, 2, 3] and f.wavelength.tolist() == [400, 500, 600]


def test_frame_grid_rules_and_uid_counting():
    c = sw.OpticalCollection()
    c.set_data(K, arr(math.nan), arr(math.nan))  # one point, whatever its value
    first = c.frame(0)
    assert math.isnan(first.wl_bounds[0]) and math.isnan(first.wl_bounds[1])
    with pytest.raises(ValueError, match="strictly monotonically"):
        c.set_data(K, arr(1, 2), arr(400, 400))
    c.set_data(K, arr(1), arr(1))
    assert c.frame(1).uid == first.uid + 2  # the refused grid used a number up


def test_refused_frame_writes_leave_the_frame_unchanged():
    c = sw.OpticalCollection()
    c.set_data(K, arr(1, 2, 3), arr(0.0, 500, 600))
    f = c.frame(0)
    with pytest.raises(ValueError, match=r"wavelength grid conflict"):
        f.set_data(K, arr(9, 9, 9), arr(-0.0, 500, 600))
    with pytest.raises(ValueError, match=r"2 value\(s\) for a 3-point grid"):
        f.set_data(K, arr(9, 9), None)
    assert f[K].tolist() == [1, 2, 3]
