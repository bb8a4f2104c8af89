"""Bradford adaptation: the same-white test, the clip, and the row-vector matrix."""
import numpy as np
import pytest

from corlith._corlith import _color as C

D65 = C.REF_WHITE_D65.copy()
D50 = C.REF_WHITE_D50.copy()


def test_same_white_copies_bits(rng):
    xyz = rng.normal(0, 1e-5, (200, 3))
    out = C.chromatic_adaptation_VonKries(xyz, D65, D65, clip_negative=False)
    np.testing.assert_array_equal(out, xyz)
    clipped = C.chromatic_adaptation_VonKries(xyz, D65, D65)
    np.testing.assert_array_equal(clipped, np.where(xyz < -1e-6, 0.0, xyz))


@pytest.mark.parametrize("src,adapted", [
    (D65 * (1 + 5e-6), False),                  # within 1e-5 relative: the same white
    (D65 * np.array([1, 1 + 2e-5, 1]), True),   # Y off by 2e-5: adapted
    (np.array([1.0, 1.0, 5e-9]), False),        # a zero component must be within 1e-8 ...
    (np.array([1.0, 1.0, 2e-8]), True),         # ... of the destination's
])
def test_same_white_tolerance(src, adapted):
    dst = D65 if src[2] > 1e-3 else np.array([1.0, 1.0, 0.0])
    xyz = np.array([[0.3, 0.4, 0.5]])
    out = C.chromatic_adaptation_VonKries(xyz, src, dst, clip_negative=False)
    assert (not np.array_equal(out, xyz)) == adapted


def test_clip_threshold():
    # pick a colour whose adapted X lands at a chosen small negative value
    m = C.calc_transform_matrix(D65, D50)
    for target, expected in [(-2e-6, 0.0), (-5e-7, None)]:
        xyz = np.linalg.solve(m.T, np.array([target, 0.3, 0.3]))[None, :]
        out = C.chromatic_adaptation_VonKries(np.ascontiguousarray(xyz), D65, D50)[0, 0]
        if expected is None:
            assert out == pytest.approx(target, rel=1e-6)
        else:
            assert out == expected


def test_transform_matrix():
    m = C.calc_transform_matrix(D65, D50)
    assert m.shape == (3, 3) and m.flags.c_contiguous
    np.testing.assert_allclose(D65 @ m, D50, rtol=1e-15, atol=1e-15)
    ident = C.calc_transform_matrix(D65, D65)
    np.testing.assert_allclose(ident, np.eye(3), atol=1e-15)
    xyz = np.array([[0.2, 0.3, 0.4], [0.5, 0.5, 0.1]])
    np.testing.assert_allclose(xyz @ m, C.chromatic_adaptation_VonKries(xyz, D65, D50, False), rtol=1e-14)
    assert C.chromatic_adaptation_VonKries(np.zeros((0, 3)), D65, D50).shape == (0, 3)


def test_nan_white_counts_as_same():
    xyz = np.array([[0.2, 0.3, 0.4]])
    # a NaN component never makes the whites differ; the rest decide
    out = C.chromatic_adaptation_VonKries(xyz, [np.nan, 1.0, D50[2]], D50, clip_negative=False)
    np.testing.assert_array_equal(out, xyz)
