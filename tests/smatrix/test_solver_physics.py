"""Solver results checked against physics and an independent transfer-matrix code."""

import numpy as np
import pytest
import tmm

from corlith._corlith import _smatrix as sm

RT = sm.solver_rt_request("u")
AMPS = sm.solver_amplitudes_request()
C_NM_PER_FS = 299.792458


def random_stack(seed, n_films, absorbing=True):
    rng = np.random.default_rng(seed)
    k = 0.08 * rng.random(n_films) if absorbing else np.zeros(n_films)
    films = 1.3 + 1.2 * rng.random(n_films) + 1j * k
    sub = 1.52 + (0.02j * rng.random() if absorbing else 0j)
    n = np.concatenate([[1.0 + 0j], films, [sub]])
    d = np.concatenate([[0.0], 10.0 + 400.0 * rng.random(n_films), [0.0]])
    return n, d


def tmm_d(d):
    return [np.inf] + list(d[1:-1]) + [np.inf]


WAVS = np.linspace(380.0, 1100.0, 9)
ANGLES = np.linspace(0.0, 80.0, 9)


@pytest.mark.parametrize("seed,n_films", [(1, 1), (2, 5), (3, 12), (4, 30)])
def test_coherent_stacks_agree_with_tmm(seed, n_films):
    n, d = random_stack(seed, n_films)
    s = sm.Solver(WAVS, ANGLES, n, len(n), thicknesses=d)
    r = s.solve(RT | AMPS | sm.solver_ellipsometry_request(False))
    for i, ang in enumerate(ANGLES):
        th0 = np.radians(ang)
        for j, lam in enumerate(WAVS):
            ts = tmm.coh_tmm("s", list(n), tmm_d(d), th0, lam)
            tp = tmm.coh_tmm("p", list(n), tmm_d(d), th0, lam)
            for ours, ref in ((r["Rs"], ts["R"]), (r["Ts"], ts["T"]), (r["Rp"], tp["R"]), (r["Tp"], tp["T"])):
                assert abs(ours[i, j] - ref) < 1e-12
            # s amplitudes share tmm's field convention; p amplitudes are
            # tangential-field ratios (sign of r flipped, t scaled by cos ratio).
            assert abs(r["rs_c"][i, j] - ts["r"]) < 1e-12
            assert abs(r["ts_c"][i, j] - ts["t"]) < 1e-12
            assert abs(r["rp_c"][i, j] + tp["r"]) < 1e-12
            cos_ratio = np.cos(tp["th_list"][-1]) / np.cos(th0)
            assert abs(r["tp_c"][i, j] - tp["t"] * cos_ratio) < 1e-12
            e = tmm.ellips(list(n), tmm_d(d), th0, lam)
            assert abs(r["Psi_R"][i, j] - e["psi"]) < 1e-12
            # Delta here is the argument of rp*conj(rs) in the tangential convention,
            # tmm's is that of -rp/rs in its own: they differ by pi.
            diff = np.angle(np.exp(1j * (r["Delta_R"][i, j] - e["Delta"] - np.pi)))
            assert abs(diff) < 1e-9


@pytest.mark.parametrize("seed,n_films", [(11, 3), (12, 41)])
def test_intensities_alone_of_dispersive_stacks_agree_with_tmm(seed, n_films):
    # Only Rs, Rp, Ts, Tp asked: the lighter front-only recursion serves them.
    # Indices per wavelength, a wavelength count that does not fill whole
    # batches, several angles.
    rng = np.random.default_rng(seed)
    wavs = np.linspace(400.0, 1000.0, 13)
    angles = np.array([0.0, 45.0, 85.0])
    base, _ = random_stack(seed, n_films)
    drift = 0.03 * rng.random(len(base))
    drift[0] = 0.0
    idx = base[:, None] + drift[:, None] * (550.0 / wavs[None, :]) ** 2  # (layers, wavelengths)
    d = np.concatenate([[0.0], 10.0 + 400.0 * rng.random(n_films), [0.0]])
    r = sm.Solver(wavs, angles, idx.ravel(), len(base), thicknesses=d).solve(0xF)
    for i, ang in enumerate(angles):
        for j, lam in enumerate(wavs):
            for pol in "sp":
                ref = tmm.coh_tmm(pol, list(idx[:, j]), tmm_d(d), np.radians(ang), lam)
                assert abs(r["R" + pol][i, j] - ref["R"]) < 1e-12
                assert abs(r["T" + pol][i, j] - ref["T"]) < 1e-12


@pytest.mark.parametrize("seed,pattern", [
    (5, "cic"),
    (6, "ccicc"),
    (7, "ciicic"),
    (8, "icccci"),
])
def test_incoherent_stacks_agree_with_tmm(seed, pattern):
    rng = np.random.default_rng(seed)
    n, d = random_stack(seed, len(pattern))
    flags = np.array([0] + [1 if c == "i" else 0 for c in pattern] + [0], dtype=np.int32)
    for k, c in enumerate(pattern, start=1):
        if c == "i":  # thick, weakly absorbing slabs
            n[k] = 1.4 + 0.3 * rng.random() + 1e-4j * rng.random()
            d[k] = 2000.0 + 8000.0 * rng.random()
    c_list = ["i"] + list(pattern) + ["i"]
    s = sm.Solver(WAVS, ANGLES, n, len(n), thicknesses=d, incoherent_flags=flags)
    r = s.solve(RT)
    for i, ang in enumerate(ANGLES):
        for j, lam in enumerate(WAVS):
            for pol in "sp":
                ref = tmm.inc_tmm(pol, list(n), tmm_d(d), c_list, np.radians(ang), lam)
                assert abs(r["R" + pol][i, j] - ref["R"]) < 1e-10
                assert abs(r["T" + pol][i, j] - ref["T"]) < 1e-10


@pytest.mark.parametrize("pairs", [1, 4, 10])
def test_quarter_wave_mirror_closed_form(pairs):
    n0, ns, nh, nl, lam0 = 1.0, 1.52, 2.35, 1.46, 550.0
    films = [nh, nl] * pairs + [nh]
    n = np.array([n0] + films + [ns], dtype=complex)
    d = np.array([0.0] + [lam0 / (4 * f) for f in films] + [0.0])
    r = sm.Solver(np.array([lam0]), np.array([0.0]), n, len(n), thicknesses=d).solve(RT)
    y = (nh / nl) ** (2 * pairs) * nh**2 / ns
    expected = ((n0 - y) / (n0 + y)) ** 2
    for key in ("Rs", "Rp"):
        assert r[key][0, 0] == pytest.approx(expected, rel=1e-13, abs=1e-15)
    for key in ("Ts", "Tp"):
        assert r[key][0, 0] == pytest.approx(1.0 - expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("ambient,mode,flags", [
    (1.0, 0, None),
    (1.52, 0, None),  # glass ambient over air: past the critical angle all light reflects
    (1.52, 1, "incoherent"),
    (1.0, 2, "incoherent"),
])
def test_lossless_stacks_conserve_energy(ambient, mode, flags):
    n, d = random_stack(11, 15, absorbing=False)
    n[0] = ambient
    if ambient > 1.0:
        n[-1] = 1.0
    inc = None
    if flags:
        inc = np.zeros(len(n), dtype=np.int32)
        inc[[3, 9]] = 1
        d[[3, 9]] = 20000.0
    s = sm.Solver(np.linspace(300, 2000, 40), np.linspace(0, 89, 30), n, len(n),
                  thicknesses=d, incoherent_flags=inc, coherence_mode=mode)
    r = s.solve(RT)
    angles = np.linspace(0, 89, 30)
    past = angles > np.degrees(np.arcsin(1.0 / ambient)) if ambient > 1.0 else angles > 90
    for pol in "sp":
        residual = np.abs(1 - r["R" + pol] - r["T" + pol])
        assert np.max(residual[~past]) < 1e-13
        if past.any():
            # Total reflection through evanescent films: no light leaves, and the
            # recurrence's rounding (amplified near frustrated-TIR resonances)
            # stays at the 1e-13 level.
            assert np.all(r["T" + pol][past] == 0.0)
            assert np.max(residual[past]) < 1e-12


REFERENCE_ROWS = {
    0: ((0.20803, 0.60499, 0.17916, 0.63041), 0.14024 + 0.00074j, -0.39025 - 0.03897j),
    1: ((0.20803, 0.60499, 0.17916, 0.63041), 0.19296 + 0.00100j, -0.39025 - 0.03897j),
    2: ((0.35791, 0.48844, 0.31475, 0.52435), 0.33563 + 0.00008j, -0.59807 - 0.01485j),
}


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_coherence_mode_reference_table(mode):
    n = np.array([1.0, 1.8 + 0.01j, 1.45 + 0.002j, 2.1, 1.52])
    d = np.array([0.0, 100.0, 5000.0, 80.0, 0.0])
    flags = np.array([0, 0, 1, 0, 0], dtype=np.int32)
    s = sm.Solver(np.array([633.0]), np.array([np.arcsin(0.3)]), n, 5, thicknesses=d,
                  incoherent_flags=flags, coherence_mode=mode, angles_in_radians=True)
    r = s.solve(RT | AMPS | sm.NEEDS_CROSS)
    (rs, ts, rp, tp), cross_r, rs_amp = REFERENCE_ROWS[mode]
    got = [r[k][0, 0] for k in ("Rs", "Ts", "Rp", "Tp")]
    np.testing.assert_allclose(got, [rs, ts, rp, tp], atol=5e-6)
    for got_c, want in ((r["cross_R"][0, 0], cross_r), (r["rs_c"][0, 0], rs_amp)):
        assert abs(got_c.real - want.real) < 5e-6 and abs(got_c.imag - want.imag) < 5e-6


def test_incoherent_flags_on_outer_rows_change_nothing():
    n, d = random_stack(12, 4)
    plain = sm.Solver(WAVS, ANGLES, n, len(n), thicknesses=d).solve(RT)
    flags = np.array([1, 0, 0, 0, 0, 1], dtype=np.int32)
    flagged = sm.Solver(WAVS, ANGLES, n, len(n), thicknesses=d, incoherent_flags=flags).solve(RT)
    for key in plain:
        assert np.array_equal(plain[key], flagged[key])


@pytest.mark.parametrize("code", [4, 5])
def test_interface_roughness_closed_forms(code):
    # One rough interface: Debye-Waller (Gaussian profile) and Nevot-Croce factors.
    n0, n1, sigma, lam, th = 1.0, 1.5, 3.0, 500.0, np.radians(30.0)
    k0 = 2 * np.pi / lam
    c0 = np.cos(th)
    c1 = np.sqrt(1 - (n0 * np.sin(th) / n1) ** 2)
    kz0, kz1 = k0 * n0 * c0, k0 * n1 * c1
    r0 = (n0 * c0 - n1 * c1) / (n0 * c0 + n1 * c1)
    t0 = 2 * n0 * c0 / (n0 * c0 + n1 * c1)
    if code == 4:
        r_exp, t_exp = r0 * np.exp(-2 * sigma**2 * kz0**2), t0 * np.exp(-(sigma * (kz0 - kz1)) ** 2 / 2)
    else:
        r_exp, t_exp = r0 * np.exp(-2 * kz0 * kz1 * sigma**2), t0 * np.exp((sigma * (kz0 - kz1)) ** 2 / 2)
    s = sm.Solver(np.array([lam]), np.array([30.0]), np.array([n0, n1], dtype=complex), 2,
                  roughness_types=np.array([0, code], dtype=np.int32),
                  roughness_values=np.array([0.0, sigma]))
    r = s.solve(AMPS | RT)
    assert r["rs_c"][0, 0] == pytest.approx(r_exp, rel=1e-13)
    assert r["ts_c"][0, 0] == pytest.approx(t_exp, rel=1e-13)
    assert r["Rs"][0, 0] == pytest.approx(abs(r_exp) ** 2, rel=1e-13)


def test_unknown_roughness_codes_and_zero_sigma_change_nothing():
    n, d = random_stack(15, 4)
    req = RT | AMPS
    plain = sm.Solver(WAVS, ANGLES, n, len(n), thicknesses=d).solve(req)
    for rt, rv in (([0, 6, 100, -1, 7, 2**31 - 1], np.full(6, 2.0)),
                   ([0, 1, 2, 3, 4, 5], np.zeros(6))):
        rough = sm.Solver(WAVS, ANGLES, n, len(n), thicknesses=d, roughness_types=np.array(rt, np.int32),
                          roughness_values=rv).solve(req)
        assert all(np.array_equal(plain[k], rough[k]) for k in plain)


def test_bare_substrate_at_normal_incidence():
    # The p amplitude is a ratio of tangential fields, so rp = rs at normal
    # incidence: Delta_R sits on the branch cut and must read +pi, Psi_R pi/4.
    r = sm.Solver(np.array([500.0]), np.array([0.0]), np.array([1.0, 1.5], complex), 2).solve(
        sm.solver_ellipsometry_request(True) | AMPS)
    assert r["rs_c"][0, 0] == r["rp_c"][0, 0] == pytest.approx(-0.2, abs=1e-16)
    assert r["Delta_R"][0, 0] == np.pi and r["Psi_R"][0, 0] == np.pi / 4
    assert r["Delta_T"][0, 0] == 0.0 and r["Psi_T"][0, 0] == np.pi / 4
    assert r["Rs"][0, 0] == pytest.approx(0.04, abs=1e-16)


def test_group_delay_of_a_matched_slab():
    # Index-matched slab: t = exp(i w n d cos(theta) / c), a phase linear in w,
    # so GD = n d cos(theta) / c exactly and the higher derivatives vanish.
    nn, d, ang = 1.5, 3000.0, 20.0
    wavs = np.linspace(800.0, 801.0, 11)
    s = sm.Solver(wavs, np.array([0.0, ang]), np.array([nn, nn, nn], dtype=complex), 3,
                  thicknesses=np.array([0.0, d, 0.0]))
    r = s.solve(sm.solver_dispersion_request(False, True, True, True)
                | sm.solver_differential_phase_request(True, True))
    assert list(r) == ["PDts", "PDtp", "GD_T_s", "GDD_T_s", "TOD_T_s", "FOD_T_s",
                       "GD_T_p", "GDD_T_p", "TOD_T_p", "FOD_T_p"]
    for i, a in enumerate((0.0, ang)):
        gd = nn * d * np.cos(np.radians(a)) / C_NM_PER_FS
        for pol in "sp":
            np.testing.assert_allclose(r["GD_T_" + pol][i], gd, rtol=1e-9)
            assert np.max(np.abs(r["GDD_T_" + pol][i])) < 1e-5
            # The differential phase removes exactly that ambient-medium phase.
            assert np.max(np.abs(r["PDt" + pol][i])) < 1e-9


def test_fully_coherent_reflection_stays_fully_polarised():
    n, d = random_stack(13, 6)
    req = sm.solver_stokes_request(True, False) | sm.solver_ellipsometry_request(False)
    r = sm.Solver(WAVS, ANGLES[1:], n, len(n), thicknesses=d, coherence_mode=2).solve(req)
    s0, s1, s2, s3 = (r[f"S{k}_R"] for k in range(4))
    np.testing.assert_allclose(s0**2, s1**2 + s2**2 + s3**2, rtol=1e-12)
    np.testing.assert_allclose(r["DOP_R"], 1.0, atol=1e-12)
    # Psi follows the reflectance ratio.
    np.testing.assert_allclose(np.tan(r["Psi_R"]) ** 2, r["Rp"] / r["Rs"], rtol=1e-12)


KERNEL_CASES = [
    # (n_stack, nsin_fi, pol, expected 8-tuple)
    ([1.0, 1.5], 0.0, 0, (-0.2, 1.2, 0.8, 0.2, 0.04, 0.96, 0.96, 0.04)),
    ([1.0, 1.5], 0.0, 7, (-0.2, 1.2, 0.8, 0.2, 0.04, 0.96, 0.96, 0.04)),
    # grazing exit: the exit cosine is exactly zero
    ([1.5, 1.0], 1.0, 0, (1.0, 0.0, 2.0, -1.0, 1.0, 0.0, 0.0, 1.0)),
    # p: the floored cosine leaves only a ~1e-12 residue of transmission
    ([1.5, 1.0], 1.0, 1, (-1.0, 2.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0)),
]


@pytest.mark.parametrize("n,nsin,pol,expected", KERNEL_CASES)
def test_single_interface_worked_values(n, nsin, pol, expected):
    out = sm.solve_coherent_block_fields(0, 1, np.array(n, dtype=complex), np.zeros(2),
                                         np.zeros(2), np.zeros(2, dtype=np.int32), 500.0, nsin, pol)
    assert all(isinstance(v, complex) for v in out[:4])
    assert all(isinstance(v, float) for v in out[4:])
    np.testing.assert_allclose(np.array(out, dtype=complex), np.array(expected, dtype=complex),
                               atol=1e-11)


def test_total_internal_reflection_and_absorbing_ambient():
    zeros, izeros = np.zeros(2), np.zeros(2, dtype=np.int32)
    nsin = 1.5 * np.sin(np.radians(60.0))
    for pol in (0, 1):
        out = sm.solve_coherent_block_fields(0, 1, np.array([1.5, 1.0], dtype=complex), zeros,
                                             zeros, izeros, 500.0, nsin, pol)
        assert out[4] == pytest.approx(1.0, abs=1e-15) and out[5] == 0.0 and out[6] == 0.0
        if pol == 0:
            assert out[0] == pytest.approx(-0.1 - 0.994987j, abs=1e-6)
    # A strongly absorbing ambient: the transmittance is not clamped.
    out = sm.solve_coherent_block_fields(0, 1, np.array([0.1 + 3j, 1.5]), zeros, zeros, izeros,
                                         500.0, 0.0, 0)
    assert out[6] == pytest.approx(46.76, abs=0.01)
    assert out[5] == pytest.approx(0.0519, abs=1e-4)


def test_block_fields_identity_and_unread_entries():
    n = np.array([1.0, 1.5 + 0.1j, 2.0])
    ident = sm.solve_coherent_block_fields(1, 1, n, np.zeros(3), np.zeros(3), np.zeros(3, np.int32), 500.0, 0.3, 0)
    assert ident == (0j, 1 + 0j, 1 + 0j, 0j, 0.0, 1.0, 1.0, 0.0)
    assert sm.solve_coherent_block_fields(1, 0, n, np.zeros(3), np.zeros(3), np.zeros(3, np.int32), 500.0, 0.3, 0) == ident
    # Entries of the start row (roughness, thickness) and the end row's
    # thickness never enter; d_stack only needs rows below end.
    base = sm.solve_coherent_block_fields(0, 2, n, np.array([0.0, 50.0]), np.array([0.0, 1.0, 2.0]),
                                          np.array([0, 4, 4], np.int32), 500.0, 0.3, 1)
    other = sm.solve_coherent_block_fields(0, 2, n, np.array([99.0, 50.0, 7.0]), np.array([5.0, 1.0, 2.0]),
                                           np.array([3, 4, 4], np.int32), 500.0, 0.3, 1)
    assert base == other


@pytest.mark.parametrize("pol", [0, 1])
def test_block_fields_match_the_solver_bit_for_bit(pol):
    n, d = random_stack(14, 5)
    rt = np.array([0, 1, 2, 3, 4, 5, 1], np.int32)
    rv = np.array([0.0, 1.0, 2.0, 0.5, 3.0, 1.5, 0.8])
    theta = 0.6
    r = sm.Solver(np.array([700.0]), np.array([theta]), n, len(n), thicknesses=d, roughness_types=rt,
                  roughness_values=rv, angles_in_radians=True).solve(AMPS | RT)
    out = sm.solve_coherent_block_fields(0, len(n) - 1, n, d, rv, rt, 700.0, n[0] * np.sin(theta), pol)
    key = "s" if pol == 0 else "p"
    assert out[0] == r[f"r{key}_c"][0, 0] and out[2] == r[f"t{key}_c"][0, 0]
    assert out[4] == r["R" + key][0, 0] and out[6] == r["T" + key][0, 0]


# A film whose index equals the invariant n0 sin(theta) has cos(theta) = 0
# exactly: sin(arcsin(0.5)) is 0.5 in double, so a film of index 0.5 under an
# ambient of 1.0 is such a film. Its characteristic matrix stays finite.
FLAT_THETA = np.arcsin(0.5)
FLAT_REQUESTS = (RT, RT | AMPS | sm.solver_absorption_request())


def flat_film_closed_form(d, lam, n_sub, pol):
    """R and T of ambient 1 | index-0.5 film at cos = 0 | lossless substrate,
    from the film's limiting characteristic matrix: [[1, -i k0 d], [0, 1]] for s,
    [[1, 0], [-i k0 n^2 d, 1]] for p."""
    k0 = 2.0 * np.pi / lam
    cos0, cos_s = np.sqrt(0.75), np.sqrt(1.0 - (0.5 / n_sub) ** 2)
    if pol == "s":
        e0, es = cos0, n_sub * cos_s
        b, c = 1.0 - 1j * k0 * d * es, es
    else:
        e0, es = 1.0 / cos0, n_sub / cos_s
        b, c = 1.0, es - 1j * k0 * 0.25 * d
    den = e0 * b + c
    return abs((e0 * b - c) / den) ** 2, 4.0 * e0 * es / abs(den) ** 2


@pytest.mark.parametrize("d", [0.0, 1e-13, 1.0, 80.0, 250.0, 1e4])
def test_film_at_zero_normal_wavenumber_takes_its_limit(d):
    wavs = np.array([400.0, 633.0, 1000.0])
    n = np.array([1.0, 0.5, 1.5], complex)
    s = sm.Solver(wavs, np.array([FLAT_THETA]), n, 3, thicknesses=np.array([0.0, d, 0.0]), angles_in_radians=True)
    rt, full = (s.solve(q) for q in FLAT_REQUESTS)
    bare = sm.Solver(wavs, np.array([FLAT_THETA]), n[[0, 2]], 2, angles_in_radians=True).solve(RT)
    for pol in ("s", "p"):
        R, T = rt["R" + pol][0], rt["T" + pol][0]
        # Both request paths give the same numbers.
        assert np.array_equal(R, full["R" + pol][0]) and np.array_equal(T, full["T" + pol][0])
        np.testing.assert_allclose(R + T, 1.0, atol=1e-14)
        assert np.all(full["A_" + pol] > -1e-14)
        for j, lam in enumerate(wavs):
            closed = flat_film_closed_form(d if d > 1e-12 else 0.0, lam, 1.5, pol)
            assert R[j] == pytest.approx(closed[0], abs=1e-13) and T[j] == pytest.approx(closed[1], abs=1e-13)
        if d < 1.0:  # a film this thin is invisible
            np.testing.assert_allclose(R, bare["R" + pol][0], atol=1e-15)


def test_flat_films_beside_ordinary_lanes_and_absorbers():
    # The film's index reaches 0.5 at two wavelengths of a dispersive grid only,
    # between absorbing films; the run of two flat rows is one film of the summed
    # thickness, checked against tmm just off the degenerate index.
    wavs = np.linspace(420.0, 980.0, 11)
    film = np.where(np.isin(np.arange(11), (3, 8)), 0.5, 0.5 + 0.01 * np.arange(11) - 0.03)
    rows = [np.full(11, 1.0), np.full(11, 1.2 + 0.1j), film, film, np.full(11, 2.0 + 0.3j), np.full(11, 1.5)]
    n = np.array(rows, complex)
    d = np.array([0.0, 30.0, 50.0, 70.0, 40.0, 0.0])
    angles = np.array([FLAT_THETA, 0.2])
    s = sm.Solver(wavs, angles, n.ravel(), 6, thicknesses=d, angles_in_radians=True)
    rt, full = (s.solve(q) for q in FLAT_REQUESTS)
    for pol in ("s", "p"):
        # Flat points take one path whichever is asked; the rest agree to rounding.
        for key in ("R" + pol, "T" + pol):
            assert np.array_equal(rt[key][0, (3, 8)], full[key][0, (3, 8)])
            np.testing.assert_allclose(rt[key], full[key], rtol=1e-13)
        assert np.all(full["A_" + pol] >= 0.0)
        for j in (3, 8):
            ref = [tmm.coh_tmm(pol, list(n[:, j] + np.array([0, 0, e, e, 0, 0])), tmm_d(d), FLAT_THETA, wavs[j])
                   for e in (1e-9, -1e-9)]
            assert rt["R" + pol][0, j] == pytest.approx((ref[0]["R"] + ref[1]["R"]) / 2, abs=5e-11)
            assert rt["T" + pol][0, j] == pytest.approx((ref[0]["T"] + ref[1]["T"]) / 2, abs=5e-11)
    # Each point alone gives the bits it gets in its batch, flat or not.
    for j in range(11):
        one = sm.Solver(wavs[j:j + 1], angles, n[:, j].copy(), 6, thicknesses=d, angles_in_radians=True)
        for q, whole in zip(FLAT_REQUESTS, (rt, full)):
            alone = one.solve(q)
            for key in ("Rs", "Rp", "Ts", "Tp"):
                assert np.array_equal(alone[key][:, 0], whole[key][:, j]), (j, key)
    merged = sm.Solver(wavs, angles, n[[0, 1, 2, 4, 5]].ravel(), 5, thicknesses=np.array([0.0, 30.0, 120.0, 40.0, 0.0]),
                       angles_in_radians=True).solve(RT)
    for key in ("Rs", "Rp", "Ts", "Tp"):
        np.testing.assert_allclose(rt[key][0, (3, 8)], merged[key][0, (3, 8)], atol=1e-14)


def test_flat_film_with_rough_interfaces_is_the_limit_of_its_neighbours():
    # With interface roughness the flat film's value is still the limit of the
    # ordinary solution as its index tends to the invariant (here from 1e-12
    # off, where the roughness factors' own slope in kz leaves ~1e-8).
    for code in range(6):
        rt = np.array([0, code, code, code, 0], np.int32)
        rv = np.array([0.0, 2.0, 3.0, 1.5, 0.0])
        out = []
        for e in (0.0, 1e-12):
            n = np.array([1.0, 1.3 + 0.05j, 0.5 + e, 1.9 + 0.2j, 1.5], complex)
            r = sm.Solver(np.array([500.0]), np.array([FLAT_THETA]), n, 5,
                          thicknesses=np.array([0.0, 20.0, 60.0, 30.0, 0.0]), roughness_types=rt,
                          roughness_values=rv, angles_in_radians=True).solve(RT)
            out.append([r[k][0, 0] for k in ("Rs", "Ts", "Rp", "Tp")])
        np.testing.assert_allclose(out[0], out[1], atol=3e-8, err_msg=f"roughness code {code}")
