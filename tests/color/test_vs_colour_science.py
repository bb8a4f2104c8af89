"""Colour-space conversions, adaptation and colour differences against
colour-science, on a few thousand random rows each.

colour-science takes whites as xy chromaticities (Y = 1) and U*V*W* on the
XYZ x 100 scale; the rows are fed to it in those conventions."""
import warnings

import numpy as np
import pytest

from corlith._corlith import _color as C

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour
    from colour.adaptation import chromatic_adaptation_VonKries, matrix_chromatic_adaptation_VonKries
    from colour.models.rgb.transfer_functions import eotf_inverse_sRGB, eotf_sRGB

N = 4000
RTOL = 1e-10
D65 = np.array(C.REF_WHITE_D65)
D65_XY = colour.XYZ_to_xy(D65)

# The published four-digit sRGB matrices, in colour-science's own pipeline.
SRGB_4DIGIT = colour.RGB_Colourspace(
    "sRGB (four-digit matrices)",
    colour.RGB_COLOURSPACES["sRGB"].primaries,
    D65_XY,
    matrix_RGB_to_XYZ=np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]]),
    matrix_XYZ_to_RGB=np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]]),
    cctf_encoding=eotf_inverse_sRGB,
    cctf_decoding=eotf_sRGB,
)


def close(ours, ref, rtol=RTOL, atol=1e-12):
    np.testing.assert_allclose(ours, ref, rtol=rtol, atol=atol)


@pytest.fixture(scope="module")
def xyz(rng):
    return rng.uniform(0.01, 1.1, (N, 3))


@pytest.fixture(scope="module")
def lab(rng):
    return np.column_stack([rng.uniform(0, 100, N), rng.uniform(-90, 90, N), rng.uniform(-90, 90, N)])


@pytest.fixture(scope="module")
def white(rng):
    # a white with Y = 1, so that colour-science's xy form of it is the same white
    xy = np.array([0.34567, 0.3585])
    return colour.xy_to_XYZ(xy), xy


def test_cie_spaces(xyz, lab, white):
    w, w_xy = white
    close(C.XYZ_to_Lab(xyz), colour.XYZ_to_Lab(xyz, D65_XY))
    close(C.XYZ_to_Lab(xyz, w), colour.XYZ_to_Lab(xyz, w_xy))
    close(C.Lab_to_XYZ(lab, w), colour.Lab_to_XYZ(lab, w_xy))
    close(C.Lab_to_LCHab(lab), colour.Lab_to_LCHab(lab))
    lch = colour.Lab_to_LCHab(lab)
    close(C.LCHab_to_Lab(lch), colour.LCHab_to_Lab(lch))
    close(C.XYZ_to_Luv(xyz, w), colour.XYZ_to_Luv(xyz, w_xy))
    luv = colour.XYZ_to_Luv(xyz, w_xy)
    close(C.Luv_to_XYZ(luv, w), colour.Luv_to_XYZ(luv, w_xy))
    close(C.XYZ_to_UCS(xyz), colour.XYZ_to_UCS(xyz))
    close(C.UCS_to_XYZ(xyz), colour.UCS_to_XYZ(xyz))
    close(C.XYZ_to_UVW(xyz, w), colour.XYZ_to_UVW(xyz * 100, w_xy))
    uvw = colour.XYZ_to_UVW(xyz * 100, w_xy)
    close(C.UVW_to_XYZ(uvw, w), colour.UVW_to_XYZ(uvw, w_xy) / 100)
    close(C.XYZ_to_xyY(xyz), colour.XYZ_to_xyY(xyz))
    xyy = colour.XYZ_to_xyY(xyz)
    close(C.xyY_to_XYZ(xyy), colour.xyY_to_XYZ(xyy))
    close(C.XYZ_to_UCS_uv(xyz), colour.UCS_to_uv(colour.XYZ_to_UCS(xyz)))
    uv = colour.UCS_to_uv(colour.XYZ_to_UCS(xyz))
    close(C.UCS_uv_to_xy(uv), colour.UCS_uv_to_xy(uv))
    uvp = colour.Luv_to_uv(luv, w_xy)
    close(C.Luv_uv_to_xy(uvp), colour.Luv_uv_to_xy(uvp))
    close(C.white_point_uv1960(w), colour.xy_to_UCS_uv(w_xy))


def test_default_white_is_d65(xyz):
    # the published constant and colour-science's D65 chromaticity are one white
    close(D65, colour.xy_to_XYZ([0.3127, 0.3290]), rtol=1e-15)
    np.testing.assert_array_equal(C.XYZ_to_Lab(xyz), C.XYZ_to_Lab(xyz, C.REF_WHITE_D65))


def test_oklab(xyz, rng):
    close(C.XYZ_to_Oklab(xyz), colour.XYZ_to_Oklab(xyz))
    ok = colour.XYZ_to_Oklab(xyz)
    close(C.Oklab_to_XYZ(ok), colour.Oklab_to_XYZ(ok))
    # the sRGB route goes straight from linear sRGB to LMS: only the ~1e-4
    # difference of the four-digit matrices separates it from the XYZ route
    rgb = rng.uniform(0, 1, (N, 3))
    ref = colour.XYZ_to_Oklab(colour.RGB_to_XYZ(rgb, "sRGB", apply_cctf_decoding=True))
    np.testing.assert_allclose(C.sRGB_to_Oklab(rgb), ref, atol=2e-4)
    np.testing.assert_allclose(C.Oklab_to_sRGB(C.sRGB_to_Oklab(rgb)), rgb, atol=1e-13)


def test_srgb(rng, xyz, lab):
    rgb = rng.uniform(0, 1, (N, 3))
    as_xyz = colour.RGB_to_XYZ(rgb, SRGB_4DIGIT, apply_cctf_decoding=True, chromatic_adaptation_transform=None)
    close(C.sRGB_to_XYZ(rgb), as_xyz)
    close(C.XYZ_to_sRGB(xyz, clip=False),
          colour.XYZ_to_RGB(xyz, SRGB_4DIGIT, apply_cctf_encoding=True, chromatic_adaptation_transform=None))
    close(C.sRGB_to_Lab(rgb), colour.XYZ_to_Lab(as_xyz, D65_XY))
    close(C.sRGB_to_LCHab(rgb), colour.Lab_to_LCHab(colour.XYZ_to_Lab(as_xyz, D65_XY)))
    close(C.sRGB_to_Luv(rgb), colour.XYZ_to_Luv(as_xyz, D65_XY))
    close(C.sRGB_to_xyY(rgb), colour.XYZ_to_xyY(as_xyz))

    def encode_clipped(xyz_rows):
        linear = colour.XYZ_to_RGB(xyz_rows, SRGB_4DIGIT, chromatic_adaptation_transform=None)
        return eotf_inverse_sRGB(np.clip(linear, 0, 1))

    close(C.XYZ_to_sRGB(xyz), encode_clipped(xyz))
    close(C.Lab_to_sRGB(lab), encode_clipped(colour.Lab_to_XYZ(lab, D65_XY)))
    lch = colour.Lab_to_LCHab(lab)
    close(C.LCHab_to_sRGB(lch), encode_clipped(colour.Lab_to_XYZ(lab, D65_XY)))
    luv = colour.XYZ_to_Luv(xyz, D65_XY)
    close(C.Luv_to_sRGB(luv), encode_clipped(colour.Luv_to_XYZ(luv, D65_XY)))
    xyy = colour.XYZ_to_xyY(xyz)
    close(C.xyY_to_sRGB(xyy), encode_clipped(colour.xyY_to_XYZ(xyy)))


@pytest.mark.parametrize("src,dst", [("D65", "D50"), ("A", "D65"), ("FL2", "E")])
def test_bradford_adaptation(xyz, src, dst):
    cie = colour.CCS_ILLUMINANTS["CIE 1931 2 Degree Standard Observer"]
    ws, wd = colour.xy_to_XYZ(cie[src]), colour.xy_to_XYZ(cie[dst])
    ref = chromatic_adaptation_VonKries(xyz, ws, wd, transform="Bradford")
    close(C.chromatic_adaptation_VonKries(xyz, ws, wd, clip_negative=False), ref)
    m = C.calc_transform_matrix(ws, wd)
    close(m.T, matrix_chromatic_adaptation_VonKries(ws, wd, transform="Bradford"))
    close(xyz @ m, ref)


@pytest.fixture(scope="module")
def lab_pairs(rng):
    def rows():
        return np.column_stack([rng.uniform(0, 100, N), rng.uniform(-100, 100, N), rng.uniform(-100, 100, N)])

    return rows(), rows()


@pytest.mark.parametrize(
    "ours,ref",
    [
        (lambda a, b: C.delta_E_CIE1976(a, b), lambda a, b: colour.delta_E(a, b, "CIE 1976")),
        (lambda a, b: C.delta_E_CIE1994(a, b), lambda a, b: colour.delta_E(a, b, "CIE 1994")),
        (lambda a, b: C.delta_E_CIE1994(a, b, textiles=True),
         lambda a, b: colour.delta_E(a, b, "CIE 1994", textiles=True)),
        (lambda a, b: C.delta_E_CMC(a, b), lambda a, b: colour.delta_E(a, b, "CMC", l=2, c=1)),
        (lambda a, b: C.delta_E_CMC(a, b, pl=1.0), lambda a, b: colour.delta_E(a, b, "CMC", l=1, c=1)),
        (lambda a, b: C.delta_E_CIE2000(a, b), lambda a, b: colour.delta_E(a, b, "CIE 2000")),
        (lambda a, b: C.delta_E_CIE2000(a, b, textiles=True),
         lambda a, b: colour.delta_E(a, b, "CIE 2000", textiles=True)),
        (lambda a, b: C.delta_E_DIN99(a, b), lambda a, b: colour.delta_E(a, b, "DIN99")),
        (lambda a, b: C.delta_E_DIN99(a, b, textiles=True),
         lambda a, b: colour.delta_E(a, b, "DIN99", textiles=True)),
    ],
    ids=["1976", "1994", "1994-textiles", "CMC-2:1", "CMC-1:1", "2000", "2000-textiles", "DIN99",
         "DIN99-textiles"],
)
def test_colour_differences(lab_pairs, ours, ref):
    a, b = lab_pairs
    np.testing.assert_allclose(ours(a, b), ref(a, b), rtol=1e-9, atol=1e-12)
    # one row against many is the same formula with the row repeated
    np.testing.assert_allclose(ours(a[:1], b), ref(np.repeat(a[:1], N, 0), b), rtol=1e-9, atol=1e-12)


# Sharma, Wu and Dalal (2005): the 34 CIEDE2000 test pairs and their printed values.
SHARMA = np.array([
    [50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425],
    [50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615],
    [50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412],
    [50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000],
    [50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000],
    [50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000],
    [50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669],
    [50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669],
    [50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792],
    [50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792],
    [50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195],
    [50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195],
    [50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045],
    [50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045],
    [50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461],
    [50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065],
    [50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492],
    [50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977],
    [50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030],
    [50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535],
    [50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000],
    [50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000],
    [50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000],
    [50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000],
    [60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644],
    [63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630],
    [61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731],
    [35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645],
    [22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373],
    [36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146],
    [90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441],
    [90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381],
    [6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377],
    [2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082],
])


def test_ciede2000_published_pairs():
    assert SHARMA.shape == (34, 7)
    lab1, lab2 = np.ascontiguousarray(SHARMA[:, :3]), np.ascontiguousarray(SHARMA[:, 3:6])
    np.testing.assert_allclose(C.delta_E_CIE2000(lab1, lab2), SHARMA[:, 6], rtol=0, atol=1e-4)
    # CIEDE2000 is symmetric in its two colours
    np.testing.assert_allclose(C.delta_E_CIE2000(lab2, lab1), SHARMA[:, 6], rtol=0, atol=1e-4)
