"""Fixed cases of the conversions: guards, branch limits, hue ranges, clipping
and round trips."""
import numpy as np
import pytest

from corlith._corlith import _color as C

D65 = np.array([[0.9504559270516716, 1.0, 1.0890577507598784]])


def rows(*r):
    return np.array(r, dtype=np.float64)


NAN = float("nan")

# (function, input rows, expected rows, exact?)
CASES = [
    ("XYZ_to_Lab", D65, rows([100.0, 0.0, 0.0]), False),
    ("XYZ_to_Lab", rows([0.0, 0.0, 0.0]), rows([0.0, 0.0, 0.0]), True),
    ("Lab_to_LCHab", rows([50, 0, 0], [50, -10, 0], [50, 0, -10]), rows([50, 0, 0], [50, 10, 180], [50, 10, 270]), False),
    # black and zero-sum rows blank the whole row, Y included
    ("XYZ_to_xyY", rows([1, 1, -2], [0, 0, 0]), rows([0, 0, 0], [0, 0, 0]), True),
    ("XYZ_to_xyY", rows([NAN, 0.5, 0.5]), rows([0, 0, 0]), True),
    ("xyY_to_XYZ", rows([0.3, 0, 0.5]), rows([0, 0, 0]), True),
    ("XYZ_to_Luv", rows([0, 0, 0]), rows([0, 0, 0]), True),
    ("Luv_to_XYZ", rows([0, 20, 30]), rows([0, 0, 0]), True),
    ("UCS_uv_to_xy", rows([0, 0.5]), rows([0, 0]), True),
    ("Luv_uv_to_xy", rows([0, 0.75]), rows([0, 0]), True),
    ("XYZ_to_UCS_uv", rows([0, 0, 0]), rows([0, 0]), True),
    ("Lab_to_sRGB", rows([0, 0, 0]), rows([0, 0, 0]), True),
    ("xyY_to_sRGB", rows([0.3, 0, 0.5]), rows([0, 0, 0]), True),
    ("sRGB_to_xyY", rows([0, 0, 0]), rows([0, 0, 0]), True),
    # encoded 1 decodes to exactly 1: white is the sum of each matrix row
    ("sRGB_to_XYZ", rows([1, 1, 1]),
     rows([(0.4124 + 0.3576) + 0.1805, (0.2126 + 0.7152) + 0.0722, (0.0193 + 0.1192) + 0.9505]), True),
    ("XYZ_to_Oklab", rows([0, 0, 0]), rows([0, 0, 0]), True),
    ("clip_absolute", rows([-0.2, 0.5, 1.7]), rows([0, 0.5, 1]), True),
]


@pytest.mark.parametrize("name,inp,expected,exact", CASES, ids=[c[0] for c in CASES])
def test_fixed_cases(name, inp, expected, exact):
    out = getattr(C, name)(inp)
    if exact:
        np.testing.assert_array_equal(out, expected)
    else:
        np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-12)


def test_nan_handling():
    # a NaN fails every guard comparison: a NaN chromaticity stays NaN
    assert np.isnan(C.UCS_uv_to_xy(rows([NAN, 0.1]))).all()
    out = C.clip_absolute(rows([NAN, 2.0, -1.0]))
    assert np.isnan(out[0, 0]) and out[0, 1] == 1.0 and out[0, 2] == 0.0
    lab = C.XYZ_to_Lab(rows([0.2, NAN, 0.3], [0.2, 0.3, 0.4]))
    assert np.isnan(lab[0]).sum() == 3 and np.isfinite(lab[1]).all()


def test_white_is_used_unscaled():
    half = [0.5, 0.5, 0.5]
    # Y of the white is 0.5: a colour with Y = 0.5 is at L = 100
    np.testing.assert_allclose(C.XYZ_to_Lab(rows([0.5, 0.5, 0.5]), half), rows([100, 0, 0]), atol=1e-12)


def test_uvw_of_black():
    u_n, v_n = C.white_point_uv1960(C.REF_WHITE_D65)
    out = C.XYZ_to_UVW(rows([0, 0, 0]))
    np.testing.assert_allclose(out, rows([221 * u_n, 221 * v_n, -17.0]), rtol=1e-15)
    np.testing.assert_allclose(C.UVW_to_XYZ(out), rows([0, 0, 0]), atol=1e-15)
    np.testing.assert_allclose(C.XYZ_to_UCS_uv(D65), [[u_n, v_n]], rtol=1e-15)
    assert C.white_point_uv1960([0, 0, 0]) == (0.0, 0.0)


@pytest.mark.parametrize("there,back", [
    ("XYZ_to_Lab", "Lab_to_XYZ"), ("XYZ_to_Luv", "Luv_to_XYZ"), ("XYZ_to_UCS", "UCS_to_XYZ"),
    ("XYZ_to_UVW", "UVW_to_XYZ"), ("XYZ_to_xyY", "xyY_to_XYZ"), ("XYZ_to_Oklab", "Oklab_to_XYZ"),
])
def test_round_trips(rng, there, back):
    xyz = rng.uniform(0.02, 1.0, (500, 3))
    np.testing.assert_allclose(getattr(C, back)(getattr(C, there)(xyz)), xyz, rtol=1e-12)


def test_srgb_white_and_clip():
    # the clamped linear 1 encodes to 1.055 - 0.055, one ulp below 1
    out = C.Lab_to_sRGB(rows([100, 0, 0]))[0]
    assert out[1] == out[2] == 1.055 - 0.055 and out[0] < 1.0
    lab = C.sRGB_to_Lab(rows([1, 1, 1]))[0]
    assert abs(lab[0] - 100) < 1e-3 and 0 < lab[1] < 0.01 and 0 < lab[2] < 0.01
    hue = C.sRGB_to_LCHab(rows([0.5, 0.5, 0.5]))[0, 2]
    assert 24 < hue < 25.5
    oob = rows([-0.5, 0.5, 1.5])
    np.testing.assert_array_equal(C.sRGB_to_XYZ(oob), C.sRGB_to_XYZ(rows([0, 0.5, 1])))
    unclipped = C.sRGB_to_XYZ(oob, clip=False)
    assert np.isfinite(unclipped).all() and not np.array_equal(unclipped, C.sRGB_to_XYZ(oob))
    bright = rows([2.0, -0.5, 0.3])
    assert (C.XYZ_to_sRGB(bright) >= 0).all() and (C.XYZ_to_sRGB(bright) <= 1).all()
    raw = C.XYZ_to_sRGB(bright, clip=False)
    assert raw.min() < 0 and raw.max() > 1


def test_oklab_cases():
    ok = C.XYZ_to_Oklab(D65)[0]
    assert abs(ok[0] - 1) < 2e-6 and abs(ok[1]) < 2e-4 and abs(ok[2]) < 2e-4
    neg = C.XYZ_to_Oklab(rows([-0.1, 0, 0]))[0]
    assert np.isfinite(neg).all() and -0.22 < neg[0] < -0.2
    white = C.sRGB_to_Oklab(rows([1, 1, 1]))[0]
    assert abs(white[0] - 1) < 1e-8 and abs(white[1]) < 1e-7 and abs(white[2]) < 1e-7
    via_xyz = C.XYZ_to_Oklab(C.sRGB_to_XYZ(rows([1, 1, 1])))[0]
    assert abs(via_xyz[2]) > 5e-5


def test_lch_hue_range(rng):
    srgb = rng.uniform(0, 1, (2000, 3))
    h = C.sRGB_to_LCHab(srgb)[:, 2]
    assert (h >= 0).all() and (h <= 360).all()
    assert C.sRGB_to_LCHab(rows([0.2, 0.6, 0.9]))[0, 2] > 180  # a negative angle comes back above 180
