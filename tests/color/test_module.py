"""The `_color` module surface: registration order, text signatures, and the
refusals of the batch-array conventions."""
import numpy as np
import pytest

from corlith._corlith import _color as C

FUNCTIONS = [
    ("sRGB_to_XYZ", "(rgb, clip=True)"),
    ("XYZ_to_sRGB", "(xyz, clip=True)"),
    ("XYZ_to_Lab", "(xyz, illuminant=None)"),
    ("Lab_to_XYZ", "(lab, illuminant=None)"),
    ("sRGB_to_Lab", "(srgb)"),
    ("Lab_to_sRGB", "(lab)"),
    ("sRGB_to_LCHab", "(srgb)"),
    ("LCHab_to_sRGB", "(lch)"),
    ("sRGB_to_Luv", "(srgb)"),
    ("Luv_to_sRGB", "(luv)"),
    ("sRGB_to_xyY", "(srgb)"),
    ("xyY_to_sRGB", "(xyy)"),
    ("clip_absolute", "(rgb)"),
    ("set_strict_ieee", "(enabled=True)"),
    ("XYZ_to_xyY", "(xyz)"),
    ("xyY_to_XYZ", "(xyy)"),
    ("Lab_to_LCHab", "(lab)"),
    ("LCHab_to_Lab", "(lch)"),
    ("XYZ_to_Luv", "(xyz, illuminant=None)"),
    ("Luv_to_XYZ", "(luv, illuminant=None)"),
    ("XYZ_to_Oklab", "(xyz)"),
    ("Oklab_to_XYZ", "(lab)"),
    ("sRGB_to_Oklab", "(rgb)"),
    ("Oklab_to_sRGB", "(lab)"),
    ("white_point_uv1960", "(illuminant)"),
    ("XYZ_to_UVW", "(xyz, illuminant=None)"),
    ("UVW_to_XYZ", "(uvw, illuminant=None)"),
    ("XYZ_to_UCS", "(xyz)"),
    ("UCS_to_XYZ", "(ucs)"),
    ("XYZ_to_UCS_uv", "(xyz)"),
    ("Luv_uv_to_xy", "(uvp)"),
    ("UCS_uv_to_xy", "(uv)"),
    ("chromatic_adaptation_VonKries", "(xyz, src_white, dst_white, clip_negative=True)"),
    ("calc_transform_matrix", "(src_white, dst_white)"),
    ("delta_E_CIE2000", "(lab1, lab2, k_L=1.0, k_C=1.0, k_H=1.0, textiles=False)"),
    ("delta_E_CIE1976", "(lab1, lab2)"),
    ("delta_E_CIE1994", "(lab1, lab2, textiles=False)"),
    ("delta_E_CMC", "(lab1, lab2, pl=2.0, pc=1.0)"),
    ("delta_E_DIN99", "(lab1, lab2, textiles=False)"),
    ("spectral_to_sRGB", "(spd, cmfs, illum, interval, apply_adaptation=True)"),
    ("parse_cie_tables", "(text)"),
    ("cie_xyz_triplet", "(text)"),
]

# Functions taking one (N, 3) array, and the name of that argument.
ROWS3 = [(n, sig[1:].split(",")[0].rstrip(")")) for n, sig in FUNCTIONS
         if n not in {"set_strict_ieee", "white_point_uv1960", "calc_transform_matrix", "spectral_to_sRGB",
                      "parse_cie_tables", "cie_xyz_triplet", "Luv_uv_to_xy", "UCS_uv_to_xy"}
         and not n.startswith("delta_E")]


def test_registration_order_and_signatures():
    assert C.__all__ == ["REF_WHITE_D65", "REF_WHITE_D50"] + [n for n, _ in FUNCTIONS] + ["PhotometryEngine"]
    for name, sig in FUNCTIONS:
        fn = getattr(C, name)
        assert fn.__text_signature__ == sig, name
        assert fn.__module__ == C.__name__
        assert fn.__doc__.strip(), name
    assert C.PhotometryEngine.__text_signature__ == "(v_photopic, v_scotopic, km_p=683.002, km_s=1700.05)"
    assert C.PhotometryEngine.calculate_flux.__text_signature__ == \
        '($self, spd, vision="photopic", m=1.0, interval=1.0)'
    assert C.calc_transform_matrix.__doc__.splitlines()[2] == \
        "**Row-vector convention**, i.e. `adapted = xyz @ M`. This is the transpose"


def test_reference_whites():
    np.testing.assert_array_equal(C.REF_WHITE_D65, [0.9504559270516716, 1.0, 1.0890577507598784])
    np.testing.assert_array_equal(C.REF_WHITE_D50, [0.9642956764295677, 1.0, 0.8251046025104605])
    assert C.REF_WHITE_D65.dtype == np.float64 and C.REF_WHITE_D65.flags.writeable


def test_published_white_is_not_read_back():
    xyz = np.array([[0.3, 0.4, 0.5]])
    before = C.XYZ_to_Lab(xyz)
    saved = C.REF_WHITE_D65.copy()
    try:
        C.REF_WHITE_D65[0] = 2.0
        np.testing.assert_array_equal(C.XYZ_to_Lab(xyz), before)
    finally:
        C.REF_WHITE_D65[:] = saved


@pytest.mark.parametrize("name,arg", ROWS3)
def test_rows3_refusals_and_empty(name, arg):
    fn = getattr(C, name)
    extra = (C.REF_WHITE_D65, C.REF_WHITE_D50) if name == "chromatic_adaptation_VonKries" else ()
    assert fn(np.zeros((0, 3)), *extra).shape == ((0, 2) if name == "XYZ_to_UCS_uv" else (0, 3))
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        fn(np.zeros(3), *extra)
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        fn(np.zeros((2, 3), np.float32), *extra)
    with pytest.raises(ValueError, match=r"^Expected an \(N, 3\) float64 array$"):
        fn(np.zeros((2, 4)), *extra)
    hint = r"^Input array must be C-contiguous\. \(Call np\.ascontiguousarray\(\) first\)$"
    with pytest.raises(ValueError, match=hint):
        fn(np.asfortranarray(np.ones((4, 3))), *extra)
    with pytest.raises(ValueError, match=hint):
        fn(np.ones((4, 3))[::-1], *extra)


def test_row_layouts():
    base = np.arange(24.0).reshape(4, 6) / 30
    # a single row taken as a slice with any row stride: its values are adjacent
    one = base[1:2, 0:3]
    assert one.strides[0] == 48
    np.testing.assert_array_equal(C.XYZ_to_xyY(one), C.XYZ_to_xyY(one.copy()))
    # the column count is checked before the layout
    with pytest.raises(ValueError, match=r"^Expected an \(N, 3\) float64 array$"):
        C.XYZ_to_xyY(np.ones((4, 8))[:, ::2])
    # contiguous but misaligned data (one byte into a buffer) reads the same values
    odd = np.ndarray((2, 3), np.float64, buffer=bytearray(8 * 7), offset=1)
    odd[:] = base[:2, :3]
    assert not odd.flags.aligned
    np.testing.assert_array_equal(C.XYZ_to_Lab(odd), C.XYZ_to_Lab(odd.copy()))
    ro = np.ones((3, 3))
    ro.flags.writeable = False
    out = C.XYZ_to_Lab(ro)
    assert out is not ro and out.flags.writeable and out.flags.c_contiguous


@pytest.mark.parametrize("name", ["Luv_uv_to_xy", "UCS_uv_to_xy"])
def test_pair_refusals(name):
    fn = getattr(C, name)
    assert fn(np.zeros((0, 2))).shape == (0, 2)
    with pytest.raises(ValueError, match=r"^Expected an \(N, 2\) float64 array$"):
        fn(np.zeros((3, 3)))
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        fn(np.asfortranarray(np.ones((3, 2))))
    assert C.XYZ_to_UCS_uv(np.ones((5, 3))).shape == (5, 2)


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: C.XYZ_to_Lab(np.ones((1, 3)), np.ones((1, 3))), ValueError, r"^expected a sequence of length 3 \(got 1\)$"),
        (lambda: C.XYZ_to_Lab(np.ones((1, 3)), [1.0, 1.0]), ValueError, r"^expected a sequence of length 3 \(got 2\)$"),
        (lambda: C.XYZ_to_Lab(np.ones((1, 3)), 5), TypeError, r"^argument 'illuminant'"),
        (lambda: C.XYZ_to_Lab(np.ones((1, 3)), "abc"), TypeError, r"^argument 'illuminant'"),
        (lambda: C.XYZ_to_Lab(np.ones((1, 3)), [1.0, "a", 1.0]), TypeError, r"^argument 'illuminant'"),
        # the white is read before the rows are checked
        (lambda: C.XYZ_to_Lab(np.ones((1, 4)), [1.0]), ValueError, r"^expected a sequence"),
        (lambda: C.sRGB_to_XYZ(np.ones((1, 3)), clip=1), TypeError, r"^argument 'clip'"),
        (lambda: C.set_strict_ieee(1), TypeError, r"^argument 'enabled'"),
        (lambda: C.chromatic_adaptation_VonKries(np.ones((1, 3)), [1, 1, 1], None), TypeError,
         r"^argument 'dst_white'"),
        (lambda: C.chromatic_adaptation_VonKries(np.ones((1, 3)), [1, 1, 1], [1, 1, 1], clip_negative=0),
         TypeError, r"^argument 'clip_negative'"),
        (lambda: C.XYZ_to_Lab(), TypeError, r"XYZ_to_Lab"),
        (lambda: C.XYZ_to_Lab(np.ones((1, 3)), nope=1), TypeError, r"XYZ_to_Lab"),
        (lambda: C.XYZ_to_Lab([[1.0, 1.0, 1.0]]), TypeError, r"^argument 'xyz'"),
        (lambda: C.delta_E_CIE2000(np.ones((0, 3)), np.ones((2, 3))), ValueError,
         r"^shapes 0 and 2 are not broadcastable$"),
        (lambda: C.delta_E_CMC(np.ones((2, 3)), np.ones((3, 3))), ValueError, r"^shapes 2 and 3 are not broadcastable$"),
        (lambda: C.delta_E_CIE2000(np.ones((1, 3)), np.ones((1, 3)), k_L="x"), TypeError, r"^argument 'k_L'"),
        (lambda: C.delta_E_CMC(np.ones((1, 3)), np.ones((1, 3)), pc=None), TypeError, r"^argument 'pc'"),
        (lambda: C.delta_E_DIN99(np.ones((1, 3)), np.ones((1, 3)), textiles=1), TypeError, r"^argument 'textiles'"),
        (lambda: C.delta_E_CIE1976(np.ones((1, 3)), np.ones(3)), TypeError, r"^argument 'lab2'"),
        (lambda: C.delta_E_CIE1994(np.ones((2, 3)), np.ones((2, 3))[::-1]), ValueError, r"^Input array must be C-contiguous"),
        (lambda: C.parse_cie_tables(5), TypeError, r"^argument 'text'"),
        (lambda: C.cie_xyz_triplet(b"{}"), TypeError, r"^argument 'text'"),
    ],
)
def test_argument_refusals(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_set_strict_ieee_changes_nothing():
    lab = np.array([[50.0, 10.0, -20.0]])
    before = C.Lab_to_sRGB(lab)
    assert C.set_strict_ieee(False) is None
    assert C.set_strict_ieee() is None
    np.testing.assert_array_equal(C.Lab_to_sRGB(lab), before)
