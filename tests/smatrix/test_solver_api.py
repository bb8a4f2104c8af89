"""The Python face of the solver: construction and its refusals, the result
dictionary, the array-level solve, the small kernels and the mask builders."""

import gc
import math

import numpy as np
import pytest

from corlith._corlith import _smatrix as sm

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
RT = sm.solver_rt_request("u")
WL = np.array([500.0, 600.0])
ANG = np.array([0.0, 30.0])
IDX = np.array([1.0, 1.5 + 0.01j, 1.52])


def make(**kw):
    args = dict(wavelengths=WL, angles=ANG, indices=IDX, n_layers=3)
    args.update(kw)
    return sm.Solver(**args)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

GAIN_TAIL = (
    "Im(n) < 0 is optical gain, and neither solver path can represent it. The coherent path "
    "conjugates the propagation phase back to decay"
)

VALUE_ERRORS = [
    (dict(wavelengths=np.array([])), "`wavelengths` must be non-empty."),
    (dict(angles=np.array([])), "`angles` must be non-empty."),
    (dict(indices=np.ones(4, complex)), "`indices` must be per-layer or (n_layers, n_wavs)."),
    # n_layers x n_wavs overflows: refused like any length mismatch
    (dict(n_layers=2**63, indices=np.ones(4, complex)), "`indices` must be per-layer or (n_layers, n_wavs)."),
    (dict(n_layers=1, indices=np.ones(1, complex)), "need at least 2 layers (ambient + substrate)"),
    (dict(n_layers=4, indices=np.ones(4, complex), thicknesses=np.zeros(3)), "thicknesses length 3 must equal n_layers 4"),
    (dict(incoherent_flags=np.zeros(2, np.int32)), "incoherent_flags length 2 must equal n_layers 3"),
    (dict(roughness_types=np.zeros(4, np.int32)), "roughness_types length 4 must equal n_layers 3"),
    (dict(roughness_values=np.zeros(1)), "roughness_values length 1 must equal n_layers 3"),
    (dict(coherence_mode=3), "coherence_mode must be 0 (front_block), 1 (coherency_matrix), or 2 (fully_coherent)."),
    (dict(coherence_mode=-1), "coherence_mode must be 0 (front_block), 1 (coherency_matrix), or 2 (fully_coherent)."),
    # row 2 at wavelength 1 is the only gain entry (grid given layer-major)
    (dict(indices=np.array([1, 1, 1.5, 1.5, 1.52, 1.52 - 0.01j])),
     "Solver: layer 2 has Im(n) = -0.01 at wavelength index 1 (1 of the index grid's values are negative). " + GAIN_TAIL),
    # the number is written out, never in exponent form; the first entry in
    # wavelength-major order is named and every negative one counted
    (dict(indices=np.array([1, 1, 1.5 - 1e-7j, 1.5 - 2j, 1.52, 1.52 - 0.5j])),
     "Solver: layer 1 has Im(n) = -0.0000001 at wavelength index 0 (3 of the index grid's values are negative). " + GAIN_TAIL),
]


@pytest.mark.parametrize("kw,text", VALUE_ERRORS)
def test_constructor_refusals(kw, text):
    with pytest.raises(ValueError) as exc:
        make(**kw)
    assert str(exc.value).startswith(text)
    if text.startswith("Solver: layer"):
        msg = str(exc.value)
        assert "\n" not in msg and msg.endswith("Note -0.0 is not gain: it is not < 0 and does not trip this.")


TYPE_ERRORS = [
    (dict(wavelengths=[500.0, 600.0]), "wavelengths"),
    (dict(wavelengths=WL.astype(np.float32)), "wavelengths"),
    (dict(wavelengths=WL.reshape(1, 2)), "wavelengths"),
    (dict(indices=IDX.real.copy()), "indices"),
    (dict(n_layers=3.0), "n_layers"),
    (dict(thicknesses=[0.0, 1.0, 0.0]), "thicknesses"),
    (dict(incoherent_flags=np.zeros(3, np.int64)), "incoherent_flags"),
    (dict(roughness_types=np.zeros(3)), "roughness_types"),
    (dict(coherence_mode=None), "coherence_mode"),
    (dict(angles_in_radians=1), "angles_in_radians"),
    (dict(angles_in_radians=None), "angles_in_radians"),
]


@pytest.mark.parametrize("kw,name", TYPE_ERRORS)
def test_constructor_type_errors_name_the_argument(kw, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        make(**kw)


@pytest.mark.parametrize("kw", [dict(n_layers=-1), dict(n_layers=2**64), dict(coherence_mode=2**31)])
def test_constructor_overflow_is_unnamed(kw):
    with pytest.raises(OverflowError) as exc:
        make(**kw)
    assert "argument" not in str(exc.value)


@pytest.mark.parametrize("kw", [
    dict(wavelengths=np.array([600.0, 0.0, 500.0])[::-2]),
    dict(thicknesses=np.array([0.0, 9.0, 100.0, 9.0, 0.0])[::2]),
    # the optional arrays are checked before the required ones
    dict(wavelengths=np.array([600.0, 0.0, 500.0])[::-2], roughness_values=np.zeros(6)[::2]),
])
def test_constructor_refuses_strided_arrays(kw):
    with pytest.raises(TypeError) as exc:
        make(**kw)
    assert str(exc.value) == NOT_CONTIGUOUS


def test_constructor_defaults_and_layouts():
    base = make().solve(RT)
    explicit = make(thicknesses=np.zeros(3), incoherent_flags=np.zeros(3, np.int32),
                    roughness_types=np.zeros(3, np.int32), roughness_values=np.zeros(3),
                    coherence_mode=0, angles_in_radians=False).solve(RT)
    assert all(np.array_equal(base[k], explicit[k]) for k in base)
    # Per-layer indices and the same grid given (n_layers, n_wavs) row by row.
    grid = np.repeat(IDX, 2)
    assert all(np.array_equal(base[k], make(indices=grid).solve(RT)[k]) for k in base)
    # Radians are used as given.
    rad = make(angles=np.radians(ANG), angles_in_radians=True).solve(RT)
    np.testing.assert_allclose(rad["Rs"], base["Rs"], rtol=1e-14)
    s = make(wavelengths=np.linspace(400, 800, 5))
    assert (s.n_wavs, s.n_angles) == (5, 2)
    assert s.solve(RT)["Rs"].shape == (2, 5)
    # An empty strided view passes the layout check and reaches the length check.
    with pytest.raises(ValueError, match="^roughness_values length 0 must equal n_layers 3$"):
        make(roughness_values=np.zeros(0)[::-1])


def test_incoherent_flags_are_normalised():
    n = np.array([1.0, 1.6 + 1e-4j, 1.45, 2.0, 1.52])
    d = np.array([0.0, 3000.0, 120.0, 4000.0, 0.0])
    a = sm.Solver(WL, ANG, n, 5, thicknesses=d, incoherent_flags=np.array([0, 5, 0, -1, 0], np.int32)).solve(RT)
    b = sm.Solver(WL, ANG, n, 5, thicknesses=d, incoherent_flags=np.array([0, 1, 0, 1, 0], np.int32)).solve(RT)
    assert all(np.array_equal(a[k], b[k]) for k in a)


def test_solve_mask_handling():
    s = make()
    with pytest.raises(ValueError, match="^empty request mask: select at least one observable$"):
        s.solve(0)
    with pytest.raises(OverflowError):
        s.solve(-1)
    with pytest.raises(TypeError, match="^argument 'requested': "):
        s.solve(1.0)
    assert s.solve(2**63) == {}
    assert list(s.solve(np.uint64(1))) == ["Rs"]
    with pytest.raises(AttributeError):
        s.n_wavs = 5


# ---------------------------------------------------------------------------
# Result dictionary
# ---------------------------------------------------------------------------

def test_result_layout_and_ownership():
    wl = np.linspace(400.0, 700.0, 4)
    ang = np.array([0.0, 25.0, 50.0])
    n = np.array([1.0, 2.1 + 0.02j, 1.46, 1.52])
    d = np.array([0.0, 90.0, 140.0, 0.0])
    s = sm.Solver(wl, ang, n, 4, thicknesses=d)
    req = (1 << 2) | (1 << 0) | (1 << 29) | sm.solver_dispersion_request(True, False, True, False)
    r = s.solve(req)
    assert list(r) == ["Rs", "Ts", "rs_c", "GD_R_s", "GDD_R_s", "TOD_R_s", "FOD_R_s"]
    assert r["rs_c"].dtype == np.complex128 and r["Rs"].dtype == np.float64
    assert all(v.shape == (3, 4) and v.flags.c_contiguous for v in r.values())
    # element [2, 1] is angle 2 at wavelength 1
    single = sm.Solver(wl[1:2], ang[2:3], n, 4, thicknesses=d).solve(req)
    assert r["Rs"][2, 1] == single["Rs"][0, 0] and r["rs_c"][2, 1] == single["rs_c"][0, 0]
    # the buffers outlive the solver and the dictionary, and are writable
    rs = r["Rs"]
    expected = rs.copy()
    del s, r
    gc.collect()
    np.testing.assert_array_equal(rs, expected)
    rs[0, 0] = 7.0
    assert rs.base is not None and rs.base.ndim == 1


def test_pass_only_buffers_stay_hidden():
    s = make()
    assert list(s.solve(sm.solver_differential_phase_request(True, False))) == ["PDts"]
    assert list(s.solve(1 << 37)) == ["GD_R_s", "GDD_R_s", "TOD_R_s", "FOD_R_s"]
    both = s.solve((1 << 25) | (1 << 37) | (1 << 31) | (1 << 49))
    assert list(both) == ["phi_rs", "PDts", "ts_c", "GD_R_s", "GDD_R_s", "TOD_R_s", "FOD_R_s"]


def test_every_observable_is_finite_and_named():
    n = np.array([1.0, 2.1 + 0.02j, 1.46 + 1e-4j, 2.3, 1.52])
    d = np.array([0.0, 90.0, 3000.0, 60.0, 0.0])
    s = sm.Solver(np.linspace(400, 800, 5), np.array([0.0, 40.0]), n, 5, thicknesses=d,
                  incoherent_flags=np.array([0, 0, 1, 0, 0], np.int32), coherence_mode=1)
    r = s.solve((1 << 51) - 1)
    assert len(r) == 45 + 2 + 4 * 4  # writer outputs, differential phases, dispersion sets
    for key, v in r.items():
        assert np.all(np.isfinite(v)), key
    np.testing.assert_allclose(r["A_s"], 1 - r["Rs"] - r["Ts"], atol=1e-15)
    np.testing.assert_allclose(r["R_avg"], (r["Rs"] + r["Rp"]) / 2, atol=1e-15)
    np.testing.assert_allclose(r["Retardance_R"], np.angle(r["cross_R"]), atol=1e-15)


def test_failed_point_is_not_reported_fully_polarised():
    # A NaN wavelength makes the point's response NaN; the degree of
    # polarisation must say so instead of claiming fully polarised light.
    r = make(wavelengths=np.array([np.nan, 600.0]), thicknesses=np.array([0.0, 100.0, 0.0])).solve(
        sm.solver_ellipsometry_request(True))
    assert np.isnan(r["DOP_R"][:, 0]).all() and np.isnan(r["DOP_T"][:, 0]).all()
    assert np.isfinite(r["DOP_R"][:, 1]).all()


# ---------------------------------------------------------------------------
# core_engine
# ---------------------------------------------------------------------------

def kernel_args(n, d, wl, sines, mode=0, flags=None):
    L = len(n)
    cache = np.empty(2 * L * len(wl))
    grid = np.tile(n, (len(wl), 1))  # wavelength-major
    cache[0::2], cache[1::2] = grid.real.ravel(), grid.imag.ravel()
    return dict(wavls=wl, sin_theta_arr=sines, n_layers=L, n_stack_cache=cache, thicknesses=d,
                incoherent_flags=np.zeros(L, np.int32) if flags is None else flags,
                rough_types=np.zeros(L, np.int32), rough_vals=np.zeros(L), coherence_mode=mode)


def test_core_engine_matches_solver():
    n = np.array([1.0, 1.9 + 0.01j, 1.45 + 1e-4j, 2.2, 1.52])
    d = np.array([0.0, 110.0, 4000.0, 70.0, 0.0])
    flags = np.array([0, 0, 1, 0, 0], np.int32)
    wl, ang = np.linspace(400, 900, 6), np.array([0.0, 35.0, 70.0])
    req = RT | sm.NEEDS_CROSS | sm.solver_amplitudes_request() | sm.solver_dispersion_request(True, True, True, True)
    for mode in (0, 1, 2):
        a = sm.Solver(wl, ang, n, 5, thicknesses=d, incoherent_flags=flags, coherence_mode=mode).solve(req)
        b = sm.core_engine(**kernel_args(n, d, wl, np.sin(np.radians(ang)), mode, flags), requested=req)
        assert list(a) == list(b)
        assert all(np.array_equal(a[k], b[k]) for k in a)


CORE_REFUSALS = [
    (dict(n_stack_cache=np.zeros(11)), ValueError, "index cache length 11 must equal n_layers (3) x n_wavs (2) x 2"),
    (dict(n_layers=-1), ValueError, "index cache length 12 must equal n_layers (18446744073709551615) x n_wavs (2) x 2"),
    (dict(wavls=np.array([]), n_stack_cache=np.array([])), ValueError, "wavelengths must be non-empty"),
    (dict(sin_theta_arr=np.array([])), ValueError, "angles must be non-empty"),
    (dict(thicknesses=np.zeros(2)), ValueError, "thicknesses length 2 must equal n_layers 3"),
    (dict(rough_vals=np.zeros(4)), ValueError, "roughness_values length 4 must equal n_layers 3"),
    (dict(coherence_mode=-1), ValueError, "coherence_mode must be 0 (front_block), 1 (coherency_matrix), or 2 (fully_coherent)."),
    (dict(requested=0), ValueError, "empty request mask: select at least one observable"),
    (dict(n_stack_cache=np.array([1, 0, 1.5, -0.1, 1.5, 0] * 2, dtype=float)), ValueError, "Solver: layer 1 has Im(n) = -0.1 at wavelength index 0 (2 of"),
    (dict(incoherent_flags=np.zeros(3, np.int64)), TypeError, "argument 'incoherent_flags': "),
    (dict(thicknesses=np.zeros(6)[::2]), TypeError, NOT_CONTIGUOUS),
    (dict(requested=-1), OverflowError, ""),
    (dict(n_layers=2**31), OverflowError, ""),
]


@pytest.mark.parametrize("kw,exc,text", CORE_REFUSALS)
def test_core_engine_refusals(kw, exc, text):
    args = kernel_args(np.array([1.0, 1.5, 1.52]), np.zeros(3), WL, np.array([0.0]))
    args["requested"] = RT
    args.update(kw)
    with pytest.raises(exc) as info:
        sm.core_engine(**args)
    assert str(info.value).startswith(text)


# ---------------------------------------------------------------------------
# Single-block kernel refusals
# ---------------------------------------------------------------------------

def block(start, end, n=(1.0, 1.5), d=(0.0, 0.0), rv=(0.0, 0.0), rt=(0, 0)):
    return sm.solve_coherent_block_fields(start, end, np.array(n, complex), np.array(d, float),
                                          np.array(rv, float), np.array(rt, np.int32), 500.0, 0.2, 0)


@pytest.mark.parametrize("args,name", [
    ((2, 0), "n_stack"),
    ((-1, 1), "n_stack"),
    ((0, -1), "n_stack"),
    ((0, 2, (1.0, 1.5, 2.0), (0.0,), (0.0, 0.0, 0.0), (0, 0, 0)), "d_stack"),
    ((0, 2, (1.0, 1.5, 2.0), (0.0, 0.0), (0.0, 0.0), (0, 0, 0)), "rough_vals"),
    ((0, 2, (1.0, 1.5, 2.0), (0.0, 0.0), (0.0, 0.0, 0.0), (0, 0)), "rough_types"),
])
def test_block_fields_refuses_missing_rows(args, name):
    with pytest.raises(ValueError, match=name):
        block(*args)


def test_array_kernels_accept_gain_without_amplifying():
    # Only Solver refuses Im(n) < 0; the array-level kernel takes it, and the
    # propagation through the gain film decays as for the matching loss film.
    def film(k):
        return sm.solve_coherent_block_fields(0, 2, np.array([1.0, 1.5 + 1j * k, 1.0]),
                                              np.array([0.0, 2000.0, 0.0]), np.zeros(3),
                                              np.zeros(3, np.int32), 600.0, 0.0, 0)
    gain, loss = film(-0.05), film(0.05)
    assert gain[6] == pytest.approx(loss[6], rel=1e-12) and gain[6] < 0.2


def test_block_fields_argument_types():
    n, z = np.array([1.0, 1.5], complex), np.zeros(2)
    zi = np.zeros(2, np.int32)
    with pytest.raises(TypeError, match="^argument 'rough_vals': "):
        sm.solve_coherent_block_fields(0, 1, n, z, zi, z, 500.0, 0j, 0)
    with pytest.raises(TypeError) as exc:
        sm.solve_coherent_block_fields(0, 1, np.ones(4, complex)[::2], z, z, zi, 500.0, 0j, 0)
    assert str(exc.value) == NOT_CONTIGUOUS
    with pytest.raises(OverflowError):
        sm.solve_coherent_block_fields(2**31, 1, n, z, z, zi, 500.0, 0j, 0)


# ---------------------------------------------------------------------------
# Roughness factor and Redheffer products
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("q,code,expected", [
    (1.0, 1, math.sin(1.73205080757) / 1.73205080757),
    (1e-10, 1, 1.0),
    (1.0, 2, math.cos(1.0)),
    (1.0, 3, 2.0 / 3.0),
    (2.0, 4, math.exp(-2.0)),
    (0.5 + 0.3j, 2, np.cos(0.5 + 0.3j)),
    (0.5 + 0.3j, 4, np.exp(-((0.5 + 0.3j) ** 2) / 2)),
    (0.7 - 0.2j, 1, np.sin(np.sqrt(3) * (0.7 - 0.2j)) / (np.sqrt(3) * (0.7 - 0.2j))),
    (1.0, 5, 1.0),
    (1.0, 0, 1.0),
    (1.0, -1, 1.0),
    (1.0, 6, 1.0),
])
def test_w_function(q, code, expected):
    got = sm.w_function(q, code)
    assert isinstance(got, complex)
    assert got == pytest.approx(expected, rel=1e-10)
    assert sm.w_function(0, code) == 1


def test_redheffer_products():
    # Two lossless interfaces in incoherent cascade: rf + tf = 1.
    rf, tb, tf, rb = sm.redheffer_product_real(0.04, 0.96, 0.96, 0.04, 0.04, 0.96, 0.96, 0.04)
    assert rf == pytest.approx(0.04 + 0.036864 / 0.9984, rel=1e-15)
    assert tf == pytest.approx(0.9216 / 0.9984, rel=1e-15) and tb == tf and rb == rf
    assert rf + tf == pytest.approx(1.0, abs=1e-15)
    # Two perfect mirrors facing each other: no transmission, each keeps its reflectance.
    assert sm.redheffer_product_real(0.3, 0.5, 0.5, 1.0, 1.0, 0.5, 0.5, 0.7) == (0.3, 0.0, 0.0, 0.7)
    # The amplitude star product reproduces the solver's film: interface, then
    # a propagated interface, equals the two-interface block.
    a = sm.solve_coherent_block_fields(0, 1, np.array([1.0, 2.0 + 0.1j]), np.zeros(2), np.zeros(2), np.zeros(2, np.int32), 500.0, 0.0, 0)
    b = sm.solve_coherent_block_fields(0, 1, np.array([2.0 + 0.1j, 1.5]), np.zeros(2), np.zeros(2), np.zeros(2, np.int32), 500.0, 0.0, 0)
    whole = sm.solve_coherent_block_fields(0, 2, np.array([1.0, 2.0 + 0.1j, 1.5]), np.zeros(3), np.zeros(3), np.zeros(3, np.int32), 500.0, 0.0, 0)
    got = sm.redheffer_product_complex_field(*a[:4], *b[:4])
    np.testing.assert_allclose(got, whole[:4], rtol=1e-14)
    ident = (0j, 1 + 0j, 1 + 0j, 0j)
    assert sm.redheffer_product_complex_field(*ident, *b[:4]) == pytest.approx(b[:4], rel=1e-15)
    assert sm.redheffer_product_complex_field(*a[:4], *ident) == pytest.approx(a[:4], rel=1e-15)
    # r_a_back * r_b_front = 1: the denominator is floored, the result finite.
    big = sm.redheffer_product_complex_field(0, 1, 1, 1, 1, 1, 1, 0)
    assert all(np.isfinite(v) for v in big) and abs(big[1]) > 1e299
    # Cross products cascade like intensities; identity leaves a block unchanged.
    blk = (0.1 + 0.2j, 0.5 - 0.1j, 0.6 + 0.05j, -0.2 + 0.1j)
    assert sm.redheffer_product_cross(0, 1, 1, 0, *blk) == pytest.approx(blk, rel=1e-15)
    assert sm.redheffer_product_cross(0, 1, 1, 1, 1, 1, 1, 0)[1:3] == (0j, 0j)


# ---------------------------------------------------------------------------
# Request masks
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("call,expected", [
    (lambda: sm.solver_rt_request("s"), 0x35),
    (lambda: sm.solver_rt_request("p"), 0x3A),
    (lambda: sm.solver_rt_request(pol="u"), 0x3F),
    (lambda: sm.solver_ellipsometry_request(False), 0x2A13),
    (lambda: sm.solver_ellipsometry_request(True), 0x7E3F),
    (lambda: sm.solver_absorption_request(), 0x1C0),
    (lambda: sm.solver_amplitudes_request(), 0x1E0000000),
    (lambda: sm.solver_stokes_request(True, False), 0x1E0000),
    (lambda: sm.solver_stokes_request(False, True), 0x1E00000),
    (lambda: sm.solver_stokes_request(True, True), 0x1FE0000),
    (lambda: sm.solver_dispersion_request(True, True, True, True), 0x1E000000000),
    (lambda: sm.solver_dispersion_request(False, True, True, False), 0x8000000000),
    (lambda: sm.solver_differential_phase_request(np.bool_(True), np.bool_(False)), 0x2000000000000),
    (lambda: sm.solver_differential_phase_request(True, True), 0x6000000000000),
])
def test_request_masks(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call,exc,text", [
    (lambda: sm.solver_rt_request("S"), ValueError, "pol must be 's', 'p', or 'u'"),
    (lambda: sm.solver_rt_request(""), ValueError, "pol must be 's', 'p', or 'u'"),
    (lambda: sm.solver_rt_request("sp"), ValueError, "pol must be 's', 'p', or 'u'"),
    (lambda: sm.solver_rt_request(1), TypeError, "argument 'pol': "),
    (lambda: sm.solver_stokes_request(False, False), ValueError, "select reflection and/or transmission"),
    (lambda: sm.solver_dispersion_request(True, False, False, False), ValueError, "select at least one channel for dispersion"),
    (lambda: sm.solver_differential_phase_request(False, False), ValueError, "select at least one polarization for differential phase"),
    # every argument is converted before the rule applies
    (lambda: sm.solver_stokes_request(False, 1), TypeError, "argument 'transmission': "),
    (lambda: sm.solver_ellipsometry_request(None), TypeError, "argument 'transmission': "),
])
def test_request_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


def test_ellipsometry_switches_cross_channel_on():
    assert sm.solver_ellipsometry_request(False) & sm.NEEDS_CROSS == 0x2800


# ---------------------------------------------------------------------------
# Energy conservation
# ---------------------------------------------------------------------------

def test_energy_conservation_values():
    one = lambda v: np.array([v])  # noqa: E731
    got = sm.solver_energy_conservation(one(0.1), one(0.2), one(0.8), one(0.7))
    assert got[0] == pytest.approx(0.1, abs=1e-15)
    # A failed channel is never reported as conserving energy.
    assert np.isnan(sm.solver_energy_conservation(one(np.nan), one(0.1), one(0.5), one(0.9))[0])
    rs = np.arange(6.0).reshape(2, 3) / 10
    out = sm.solver_energy_conservation(rs, rs, 1 - rs, 1 - rs)
    assert out.shape == (2, 3) and np.all(out < 1e-15)
    f = np.asfortranarray(np.random.default_rng(0).random((3, 4)))
    assert np.array_equal(sm.solver_energy_conservation(f, f, f, f),
                          sm.solver_energy_conservation(*(np.ascontiguousarray(f),) * 4))


@pytest.mark.parametrize("shapes,exc,text", [
    (((3,), (3,), (3,), (3, 1)), ValueError, "energy_conservation: array shapes must match rs [3], got tp [3, 1]"),
    (((2, 3), (3, 2), (2, 3), (2, 3)), ValueError, "energy_conservation: array shapes must match rs [2, 3], got rp [3, 2]"),
    (((2, 2, 2),) * 4, ValueError, "energy_conservation: expected 1-D (n,) or 2-D (n_angles, n_wavs) arrays, got rs with shape [2, 2, 2]"),
    # any number of dimensions reaches the shape checks
    (((1, 1, 1, 1, 2),) * 4, ValueError, "energy_conservation: expected 1-D (n,) or 2-D (n_angles, n_wavs) arrays, got rs with shape [1, 1, 1, 1, 2]"),
    (((2, 3), (2, 3), (1, 1, 1, 1, 2, 3), (2, 3)), ValueError, "energy_conservation: array shapes must match rs [2, 3], got ts [1, 1, 1, 1, 2, 3]"),
    (((), (), (), ()), ValueError, "energy_conservation: expected 1-D (n,) or 2-D (n_angles, n_wavs) arrays, got rs with shape []"),
    (((0,),) * 4, ValueError, "energy_conservation: empty input"),
    (((0, 5),) * 4, ValueError, "energy_conservation: empty input"),
])
def test_energy_conservation_refusals(shapes, exc, text):
    arrays = [np.zeros(s) for s in shapes]
    with pytest.raises(exc) as info:
        sm.solver_energy_conservation(*arrays)
    assert str(info.value) == text


@pytest.mark.parametrize("bad", [[0.0, 0.0], np.zeros(2, np.float32), np.zeros((1, 1, 1, 1, 2), np.float32)])
def test_energy_conservation_type_error_names_argument(bad):
    with pytest.raises(TypeError, match="^argument 'ts': "):
        sm.solver_energy_conservation(np.zeros(2), np.zeros(2), bad, np.zeros(2))


# ---------------------------------------------------------------------------
# Registration
# ---------------------------------------------------------------------------

FULL_ORDER = [
    "w_function", "redheffer_product_complex_field", "redheffer_product_real",
    "redheffer_product_cross", "solve_coherent_block_fields", "core_engine", "scan_landscape",
    "find_local_minima", "nelder_mead", "field_profile", "needle_engine", "SimCurves", "MeritSpec",
    "build_needle_targets", "reference_rotation", "compile_merit_spec", "rotate_rows", "run_design",
    "run_design_environments", "assemble_design", "LayerSpec", "DesignStack", "SmatrixContext",
    "LmConfig", "available_optimizers", "PipelineConfig", "NeedleCycleConfig", "NeedlePipeline",
    "Solver", "solver_rt_request", "solver_ellipsometry_request", "solver_absorption_request",
    "solver_amplitudes_request", "solver_stokes_request", "solver_dispersion_request",
    "solver_differential_phase_request", "solver_energy_conservation", "NEEDS_CROSS", "NREQ_P",
    "NREQ_P_MB", "NREQ_P_T", "NREQ_P_A", "NREQ_P_PHI", "NREQ_P_MB_T", "NREQ_P_MB_A", "NREQ_P_TB",
    "NREQ_P_RB", "NREQ_P_AB", "NREQ_P_MB_TB", "NREQ_P_MB_RB", "NREQ_P_MB_AB", "NREQ_DPHI",
    "NREQ_DGD", "NREQ_DGDD", "NREQ_DTOD", "NREQ_DFOD",
]


def test_registration_order_and_constants():
    present = [name for name in FULL_ORDER if hasattr(sm, name)]
    assert sm.__all__ == present
    assert "Solver" in present and "core_engine" in present
    assert sm.NEEDS_CROSS == 0x1E01987800 and sm.NREQ_P_MB_AB == 0x20000
    nreq = [getattr(sm, n) for n in FULL_ORDER if n.startswith("NREQ_")]
    assert sm.NREQ_DPHI | sm.NREQ_DGD | sm.NREQ_DGDD | sm.NREQ_DTOD | sm.NREQ_DFOD == 0x7C
    assert np.bitwise_or.reduce(nreq) == 0x3FFFF and len(set(nreq)) == 18
    assert sm.core_engine.__text_signature__ == (
        "(wavls, sin_theta_arr, n_layers, n_stack_cache, thicknesses, incoherent_flags, "
        "rough_types, rough_vals, coherence_mode, requested)")
    assert sm.Solver.__text_signature__.startswith("(wavelengths, angles, indices, n_layers,")
