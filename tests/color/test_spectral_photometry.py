"""spectral_to_sRGB and PhotometryEngine."""
import warnings

import numpy as np
import pytest

from corlith._corlith import _color as C

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour
    from colour.adaptation import chromatic_adaptation_VonKries
    from colour.models.rgb.transfer_functions import eotf_inverse_sRGB

SHAPE = colour.SpectralShape(360, 780, 1)
WL = np.arange(360, 781, 1.0)
CMFS = np.ascontiguousarray(colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(SHAPE).values)
D65 = colour.SDS_ILLUMINANTS["D65"].copy().align(SHAPE).values.copy()
ILLUM_A = colour.sd_CIE_standard_illuminant_A(SHAPE).values.copy()
XYZ_TO_RGB_M = np.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.204, 1.057]])


def test_d65_perfect_reflector_is_srgb_white():
    white = C.Lab_to_sRGB(np.array([[100.0, 0.0, 0.0]]))[0]
    out = C.spectral_to_sRGB(np.ones(WL.size), CMFS, D65, 1.0)
    assert out.shape == (3,)
    np.testing.assert_allclose(out, white, atol=1e-12)
    np.testing.assert_allclose(C.spectral_to_sRGB(np.ones(WL.size), CMFS, ILLUM_A, 1.0), white, atol=1e-12)
    # without adaptation the warm illuminant keeps its cast
    cast = C.spectral_to_sRGB(np.ones(WL.size), CMFS, ILLUM_A, 1.0, apply_adaptation=False)
    assert cast[0] > 0.99 and cast[2] < 0.6


def test_against_colour_science(rng):
    # a smooth reflectance under illuminant A, adapted to D65
    refl = 0.5 + 0.4 * np.sin(WL / 37.0 + rng.uniform(0, 6))
    sd = colour.SpectralDistribution(dict(zip(WL, refl)))
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(SHAPE)
    ill = colour.sd_CIE_standard_illuminant_A(SHAPE)
    xyz = colour.sd_to_XYZ(sd, cmfs, ill, method="Integration") / 100
    w = colour.sd_to_XYZ(colour.sd_ones(SHAPE), cmfs, ill, method="Integration") / 100
    adapted = chromatic_adaptation_VonKries(xyz, w / w[1], C.REF_WHITE_D65, transform="Bradford")
    ref = eotf_inverse_sRGB(np.clip(XYZ_TO_RGB_M @ adapted, 0, 1))
    np.testing.assert_allclose(C.spectral_to_sRGB(refl, CMFS, ILLUM_A, 1.0), ref, rtol=1e-10, atol=1e-12)
    ref_plain = eotf_inverse_sRGB(np.clip(XYZ_TO_RGB_M @ xyz, 0, 1))
    np.testing.assert_allclose(C.spectral_to_sRGB(refl, CMFS, ILLUM_A, 1.0, False), ref_plain, rtol=1e-10, atol=1e-12)


def test_degenerate_inputs():
    spd = np.linspace(0.2, 0.8, WL.size)
    base = C.spectral_to_sRGB(spd, CMFS, D65, 1.0)
    np.testing.assert_allclose(C.spectral_to_sRGB(spd, CMFS, D65, 5.0), base, atol=1e-14)
    np.testing.assert_array_equal(C.spectral_to_sRGB(spd, CMFS, D65, 0.0), [0, 0, 0])
    np.testing.assert_array_equal(C.spectral_to_sRGB(np.zeros(WL.size), CMFS, D65, 1.0), [0, 0, 0])
    np.testing.assert_array_equal(C.spectral_to_sRGB(np.zeros(0), np.zeros((0, 3)), np.zeros(0), 1.0), [0, 0, 0])
    # a one-value view of any stride is one run of values
    one = np.ones(5)[::3][:1]
    assert C.spectral_to_sRGB(one, CMFS[:1], D65[:1], 1.0).shape == (3,)


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((np.ones(5), np.ones((4, 3)), np.ones(4), 1.0), ValueError,
         r"^spectral_to_sRGB: SPD length mismatch: spd has 5 values, cmfs has 4 rows$"),
        ((np.ones(4), np.ones((4, 3)), np.ones(3), 1.0), ValueError,
         r"^spectral_to_sRGB: Illuminant length mismatch: illum has 3 values, cmfs has 4 rows$"),
        ((np.ones(5), np.ones((4, 3)), np.ones(3), 1.0), ValueError, r"SPD length mismatch"),
        ((np.ones(4)[::-1], np.ones((4, 3)), np.ones(4), 1.0), ValueError, r"^Input array must be C-contiguous\.$"),
        ((np.ones(4), np.ones((4, 3)), np.ones(8)[::2], 1.0), ValueError, r"^Input array must be C-contiguous\.$"),
        ((np.ones(4), np.ones((4, 2)), np.ones(9), 1.0), ValueError, r"^Expected an \(N, 3\) float64 array$"),
        ((np.ones((4, 1)), np.ones((4, 3)), np.ones(4), 1.0), TypeError, r"^argument 'spd'"),
        ((np.ones(4), np.ones(12), np.ones(4), 1.0), TypeError, r"^argument 'cmfs'"),
        ((np.ones(4), np.ones((4, 3)), [1.0] * 4, 1.0), TypeError, r"^argument 'illum'"),
        ((np.ones(4), np.ones((4, 3)), np.ones(4), "1"), TypeError, r"^argument 'interval'"),
        ((np.ones(4), np.ones((4, 3)), np.ones(4), 1.0, 1), TypeError, r"^argument 'apply_adaptation'"),
    ],
)
def test_spectral_refusals(args, exc, text):
    # mismatched lengths come from the caller's arrays: refused input (ValueError)
    with pytest.raises(exc, match=text):
        C.spectral_to_sRGB(*args)


# A tent-shaped V(lambda) over 455..655 nm (peak 1 at 555 nm) on a 1 nm grid: the
# rectangle sum of a flat spectrum is the exact area, 100 nm.
GRID = np.arange(400, 701, 1.0)
TENT = np.clip(1 - np.abs(GRID - 555) / 100, 0, None)
SCOT = np.clip(1 - np.abs(GRID - 507) / 50, 0, None)  # area 50 nm


@pytest.fixture
def engine():
    return C.PhotometryEngine(TENT, SCOT)


def test_flat_spectrum_closed_form(engine):
    p = 0.25  # W/nm
    flat = np.full(GRID.size, p)
    assert engine.calculate_flux(flat) == pytest.approx(683.002 * p * 100, rel=1e-14)
    assert engine.calculate_flux(flat, "scotopic") == pytest.approx(1700.05 * p * 50, rel=1e-14)
    assert engine.calculate_sp_ratio(flat, 1.0) == pytest.approx(1700.05 * 50 / (683.002 * 100), rel=1e-14)
    custom = C.PhotometryEngine(TENT, SCOT, km_p=100.0, km_s=0)
    assert custom.calculate_flux(flat, interval=2.0) == pytest.approx(2 * 100.0 * p * 100, rel=1e-14)
    assert custom.calculate_flux(flat, "scotopic") == 0.0


def test_vision_modes(engine, rng):
    spd = rng.uniform(0, 2, GRID.size)
    phot, scot = engine.calculate_flux(spd), engine.calculate_flux(spd, "scotopic")
    assert engine.calculate_flux(spd, "PhotoPIC") == phot
    assert engine.calculate_flux(spd, "mesopic", m=1.0) == phot
    assert engine.calculate_flux(spd, "mesopic", m=0.0) == scot
    assert engine.calculate_flux(spd, "mesopic", m=0.5) == pytest.approx((phot + scot) / 2, rel=1e-13)
    assert np.isfinite(engine.calculate_flux(spd, "mesopic", m=2.0))
    assert engine.calculate_flux(spd, "photopic", m=0.3) == phot
    assert engine.calculate_flux(spd, interval=3.0) == pytest.approx(3 * phot, rel=1e-15)
    assert engine.calculate_sp_ratio(spd, 1.0) == scot / phot
    assert engine.calculate_sp_ratio(np.zeros(GRID.size), 1.0) == 0.0
    assert engine.calculate_sp_ratio(spd, -1.0) == 0.0


def test_lengths_are_truncated_to_the_shorter():
    e = C.PhotometryEngine(np.ones(5), np.ones(5), km_p=1.0)
    assert e.calculate_flux(np.array([1.0, 2.0, 4.0])) == 7.0
    assert e.calculate_flux(np.arange(7.0)) == 10.0
    assert e.calculate_flux(np.zeros(0)) == 0.0
    assert e.calculate_sp_ratio(np.zeros(0), 1.0) == 0.0


def test_curves_are_copied():
    vp = np.ones(3)
    e = C.PhotometryEngine(vp, np.ones(3), km_p=1.0)
    vp[:] = 5.0
    assert e.calculate_flux(np.ones(3)) == 3.0


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda e: C.PhotometryEngine(np.ones(3), np.ones(4)), ValueError,
         r"^PhotometryEngine: Photopic and scotopic curve lengths must match: v_photopic has 3 values, "
         r"v_scotopic has 4$"),
        (lambda e: C.PhotometryEngine(np.ones(6)[::2], np.ones(3)), ValueError, r"^Input array must be C-contiguous\.$"),
        (lambda e: C.PhotometryEngine(np.ones(3), np.ones(3), km_p=None), TypeError, r"^argument 'km_p'"),
        (lambda e: C.PhotometryEngine([1.0], np.ones(1)), TypeError, r"^argument 'v_photopic'"),
        (lambda e: e.calculate_flux(GRID, " photopic"), ValueError, r"^unknown vision ' photopic'$"),
        (lambda e: e.calculate_flux(GRID, "Twilight"), ValueError, r"^unknown vision 'twilight'$"),
        (lambda e: e.calculate_flux(GRID, ""), ValueError, r"^unknown vision ''$"),
        # an unknown vision is reported before a bad layout
        (lambda e: e.calculate_flux(GRID[::-1], "x"), ValueError, r"^unknown vision 'x'$"),
        (lambda e: e.calculate_flux(GRID[::-1]), ValueError, r"^Input array must be C-contiguous\.$"),
        (lambda e: e.calculate_flux(GRID, 5), TypeError, r"^argument 'vision'"),
        (lambda e: e.calculate_sp_ratio(GRID), TypeError, r"interval"),
    ],
)
def test_photometry_refusals(engine, call, exc, text):
    with pytest.raises(exc, match=text):
        call(engine)


def test_concurrent_readers(engine):
    from concurrent.futures import ThreadPoolExecutor

    spd = np.ones(GRID.size)
    with ThreadPoolExecutor(4) as pool:
        out = list(pool.map(lambda _: engine.calculate_flux(spd), range(64)))
    assert len(set(out)) == 1
