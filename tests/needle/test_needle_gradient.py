"""Needle gradients against finite differences of the solver itself.

Every needle function claims to be d/d(delta) of a merit term w (v - t)^2 / 2 for a
needle of thickness delta inserted at depth z. These tests insert a real 1e-4 nm
layer with the Solver, re-solve, and compare the merit change per nanometre with
the engine's value at z, for every output family, both polarisations, coherent
stacks (with roughness) and stacks with incoherent spacers.
"""
import numpy as np
import pytest

import corlith._corlith as c

S = c._smatrix

WL = np.array([520.0, 640.0])
ANG = np.array([0.0, 35.0])
NEEDLE = 1.9 + 0.01j
DELTA = 1e-4
BRANCH = {0: "s", 1: "p"}

# rows: (index, thickness, incoherent, rough type, rough value); row 0 ambient.
COHERENT = [
    (1.0, 0.0, 0, 0, 0.0),
    (1.46, 90.0, 0, 4, 1.5),
    (2.3 + 0.02j, 60.0, 0, 0, 0.0),
    # negative roughness: the solver applies the same factors as for +sigma
    (1.46, 120.0, 0, 2, -2.0),
    (1.52, 0.0, 0, 0, 0.0),
]
COHERENT_Z = [0.0, 45.0, 90.0, 120.0, 150.0, 200.0, 269.9, 270.0]

MULTIBLOCK = [
    (1.0, 0.0, 0, 0, 0.0),
    (1.46, 80.0, 0, 0, 0.0),
    (2.1 + 0.005j, 60.0, 0, 0, 0.0),
    (1.5 + 2e-5j, 5000.0, 1, 0, 0.0),
    (2.1, 100.0, 0, 0, 0.0),
    (1.38, 70.0, 0, 0, 0.0),
    (1.52, 0.0, 0, 0, 0.0),
]
MULTIBLOCK_Z = [0.0, 40.0, 80.0, 139.0, 5140.0, 5200.0, 5240.0, 5310.0]

# Two spacers back to back: the block between them is a bare interface without a
# host row, followed by the second spacer's attenuation.
ADJACENT_SPACERS = [
    (1.0, 0.0, 0, 0, 0.0),
    (2.1 + 0.004j, 90.0, 0, 0, 0.0),
    (1.5 + 1e-5j, 3000.0, 1, 0, 0.0),
    (1.7 + 3e-6j, 2000.0, 1, 0, 0.0),
    (1.46, 70.0, 0, 3, 1.0),
    (1.52, 0.0, 0, 0, 0.0),
]
ADJACENT_Z = [0.0, 45.0, 89.9, 5090.0, 5130.0, 5160.0]
MULTIBLOCK_CASES = {"one spacer": (MULTIBLOCK, MULTIBLOCK_Z), "adjacent spacers": (ADJACENT_SPACERS, ADJACENT_Z)}


def split_rows(rows, z, delta, needle=NEEDLE):
    """The stack with a needle of thickness delta at depth z below the top of row 1.

    The host is cut in two; the upper piece keeps the interface roughness above
    it, the needle and the lower piece meet it without roughness. A depth on a
    boundary belongs to the row below; the last film takes deeper depths.
    """
    out = [rows[0]]
    top = 0.0
    films = rows[1:-1]
    placed = False
    for i, (n, d, inc, rt, rv) in enumerate(films):
        last = i == len(films) - 1
        if not placed and not inc and (z < top + d or last):
            o = z - top
            out += [(n, o, 0, rt, rv), (needle, delta, 0, 0, 0.0), (n, d - o, 0, 0, 0.0)]
            placed = True
        else:
            out.append((n, d, inc, rt, rv))
        top += d
    assert placed
    return out + [rows[-1]]


def solve_rows(rows, reverse=False):
    """R, T, A and the front amplitudes of a stack for both polarisations, per point.

    reverse=True solves the stack turned upside down at the same invariant, which
    gives the back-side quantities of the original stack.
    """
    if reverse:
        flipped = rows[::-1]
        # the roughness of the interface between rows j-1 and j sits at row j
        rows = [(n, d, inc, 0, 0.0) for (n, d, inc, _, _) in flipped]
        for j in range(1, len(rows)):
            _, _, _, rt, rv = flipped[j - 1]
            n, d, inc, _, _ = rows[j]
            rows[j] = (n, d, inc, rt, rv)
        sin = np.sin(np.radians(ANG)) * flipped[-1][0].real / flipped[0][0].real
        angles = np.arcsin(sin)
    else:
        angles = np.radians(ANG)
    n = np.array([r[0] for r in rows], dtype=complex)
    sv = S.Solver(
        WL, angles, n, len(rows),
        thicknesses=np.array([r[1] for r in rows]),
        incoherent_flags=np.array([r[2] for r in rows], dtype=np.int32),
        roughness_types=np.array([r[3] for r in rows], dtype=np.int32),
        roughness_values=np.array([r[4] for r in rows]),
        angles_in_radians=True,
    )
    req = S.solver_rt_request("u") | S.solver_amplitudes_request()
    res = sv.solve(req)
    out = {}
    for pol in (0, 1):
        b = BRANCH[pol]
        R, T = res["R" + b].ravel(), res["T" + b].ravel()
        out[pol] = {"R": R, "T": T, "A": 1 - R - T, "r": res["r%s_c" % b].ravel(), "t": res["t%s_c" % b].ravel()}
    return out


def observables(rows):
    front = solve_rows(rows)
    back = solve_rows(rows, reverse=True)
    obs = {}
    for pol in (0, 1):
        f, k = front[pol], back[pol]
        obs[pol] = {
            "R": f["R"], "T": f["T"], "A": f["A"],
            "RB": k["R"], "TB": k["T"], "AB": k["A"],
            # channel order r_front, t_back, t_fwd, r_back
            "amp": [f["r"], k["t"], f["t"], k["r"]],
        }
    return obs


def solver_of(rows):
    n = np.array([r[0] for r in rows], dtype=complex)
    return S.Solver(
        WL, ANG, n, len(rows),
        thicknesses=np.array([r[1] for r in rows]),
        incoherent_flags=np.array([r[2] for r in rows], dtype=np.int32),
        roughness_types=np.array([r[3] for r in rows], dtype=np.int32),
        roughness_values=np.array([r[4] for r in rows]),
    )


def wrap(x):
    return x - 2 * np.pi * np.round(x / (2 * np.pi))


def finite_difference(rows, zs, merit):
    """(merit(stack with needle) - merit(stack)) / DELTA per point and depth."""
    base = merit(observables(rows))
    cols = [(merit(observables(split_rows(rows, z, DELTA))) - base) / DELTA for z in zs]
    return np.stack(cols, axis=-1)  # (2 pols, n_points, n_z)


def assert_close(got, want):
    scale = np.max(np.abs(want))
    assert scale > 0
    assert np.max(np.abs(got - want)) <= 1e-4 * scale


# targets and weights per channel (scalars broadcast to every point)
TW = {"r": (0.1, 2.0), "t": (0.6, 1.0), "a": (0.01, 3.0), "tb": (0.55, 0.5), "rb": (0.2, 1.5), "ab": (0.02, 1.0)}
G_R = 0.7  # a colour deposit on the reflectance channel
G_T = -0.4


def channel_kwargs():
    kw = {}
    for ch, (t, w) in TW.items():
        kw["targets_" + ch] = np.array([t])
        kw["weights_" + ch] = np.array([w])
    return kw


def intensity_merits(obs, pol, families):
    o = obs[pol]
    m = {}
    for fam, key, ch in families:
        t, w = TW[ch]
        m[fam] = w * (o[key] - t) ** 2 / 2
    return m


COHERENT_FAMILIES = [("P", "R", "r"), ("P_T", "T", "t"), ("P_A", "A", "a"),
                     ("P_TB", "TB", "tb"), ("P_RB", "RB", "rb"), ("P_AB", "AB", "ab")]
MULTIBLOCK_FAMILIES = [("Pmb", "R", "r"), ("Pmb_T", "T", "t"), ("Pmb_A", "A", "a"),
                       ("Pmb_TB", "TB", "tb"), ("Pmb_RB", "RB", "rb"), ("Pmb_AB", "AB", "ab")]


@pytest.fixture(scope="module")
def coherent_fd():
    def merit(obs):
        out = []
        for pol in (0, 1):
            m = intensity_merits(obs, pol, COHERENT_FAMILIES)
            # deposits add g/2 dR/d(delta) and g/2 dT/d(delta)
            m["P"] = m["P"] + G_R * obs[pol]["R"] / 2
            m["P_T"] = m["P_T"] + G_T * obs[pol]["T"] / 2
            out.append(np.stack([m[f] for f, _, _ in COHERENT_FAMILIES]))
        return np.stack(out)

    return finite_difference(COHERENT, COHERENT_Z, merit)


@pytest.fixture(scope="module", params=list(MULTIBLOCK_CASES))
def multiblock_fd(request):
    def merit(obs):
        return np.stack([np.stack([intensity_merits(obs, pol, MULTIBLOCK_FAMILIES)[f] for f, _, _ in MULTIBLOCK_FAMILIES])
                         for pol in (0, 1)])

    rows, zs = MULTIBLOCK_CASES[request.param]
    return rows, zs, finite_difference(rows, zs, merit)


@pytest.mark.parametrize("pol", [0, 1])
@pytest.mark.parametrize("k", range(len(COHERENT_FAMILIES)))
def test_coherent_intensity_channels_are_needle_derivatives(coherent_fd, pol, k):
    fam = COHERENT_FAMILIES[k][0]
    bits = S.NREQ_P | S.NREQ_P_T | S.NREQ_P_A | S.NREQ_P_TB | S.NREQ_P_RB | S.NREQ_P_AB
    out = solver_of(COHERENT).needle_gradient(
        np.full(2, NEEDLE), np.array(COHERENT_Z), bits,
        grads_r=np.array([G_R]), grads_t=np.array([G_T]), **channel_kwargs())
    assert_close(out["%s_%s" % (fam, BRANCH[pol])], coherent_fd[pol, k])


@pytest.mark.parametrize("pol", [0, 1])
@pytest.mark.parametrize("k", range(len(MULTIBLOCK_FAMILIES)))
def test_multiblock_channels_are_needle_derivatives(multiblock_fd, pol, k):
    fam = MULTIBLOCK_FAMILIES[k][0]
    rows, zs, fd = multiblock_fd
    bits = S.NREQ_P_MB | S.NREQ_P_MB_T | S.NREQ_P_MB_A | S.NREQ_P_MB_TB | S.NREQ_P_MB_RB | S.NREQ_P_MB_AB
    out = solver_of(rows).needle_gradient(np.full(2, NEEDLE), np.array(zs), bits, **channel_kwargs())
    assert_close(out["%s_%s" % (fam, BRANCH[pol])], fd[pol, k])


@pytest.mark.parametrize("channel", [0, 1, 2, 3])
def test_phase_channel_and_phase_derivative(channel):
    target, weight = 0.4, 1.5

    def merit(obs):
        out = []
        for pol in (0, 1):
            phase = np.angle(obs[pol]["amp"][channel])
            # the phase needle function is the derivative of w * wrap(phi - t)^2
            out.append(np.stack([weight * wrap(phase - target) ** 2, phase]))
        return np.stack(out)

    base = merit(observables(COHERENT))
    fd = []
    for z in COHERENT_Z:
        m = merit(observables(split_rows(COHERENT, z, DELTA)))
        diff = m - base
        diff[:, 1] = wrap(diff[:, 1])  # the phase itself may jump by 2 pi
        fd.append(diff / DELTA)
    fd = np.stack(fd, axis=-1)
    out = solver_of(COHERENT).needle_gradient(
        np.full(2, NEEDLE), np.array(COHERENT_Z), S.NREQ_P_PHI | S.NREQ_DPHI, channel=channel,
        targets_phi=np.array([target]), weights_phi=np.array([weight]))
    for pol in (0, 1):
        b = BRANCH[pol]
        assert_close(out["P_PHI_" + b], fd[pol, 0])
        assert_close(out["dphi_" + b], fd[pol, 1])


def test_reflectance_alone_equals_reflectance_among_all_channels():
    # a reflectance-only request reads only d r_front and takes its own road to it
    sv = solver_of(COHERENT)
    zs = np.array(COHERENT_Z)
    alone = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P, targets_r=np.array([0.1]))
    among = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P | S.NREQ_P_TB | S.NREQ_P_PHI,
                               targets_r=np.array([0.1]))
    for b in "sp":
        np.testing.assert_allclose(alone["P_" + b], among["P_" + b], rtol=1e-11, atol=1e-14)


def test_uniform_depth_scan_matches_depths_taken_one_by_one():
    # A uniform scan reuses the phase step from depth to depth; every value must
    # still be the one a lone depth gets.
    sv = solver_of(COHERENT)
    zs = np.linspace(0.0, 270.0, 541)
    bits = S.NREQ_P | S.NREQ_P_T | S.NREQ_P_RB | S.NREQ_DPHI
    scan = sv.needle_gradient(np.full(2, NEEDLE), zs, bits, channel=1)
    reflect = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P)
    for i in range(0, len(zs), 9):
        one = sv.needle_gradient(np.full(2, NEEDLE), zs[i:i + 1], bits, channel=1)
        for name, v in one.items():
            np.testing.assert_allclose(scan[name][:, i], v[:, 0], rtol=1e-11, atol=1e-14, err_msg=name)
            if name.startswith("P_") and name[2] in "sp":
                np.testing.assert_allclose(reflect[name][:, i], v[:, 0], rtol=1e-11, atol=1e-14)


def test_scan_rows_do_not_depend_on_the_wavelengths_beside_them():
    # Wavelengths go through the depth scan side by side. In a thick absorbing
    # host the short ones attenuate too strongly to carry the phase from depth
    # to depth while the long ones carry it; eleven wavelengths also leave a
    # partial group. Each row must be the one its wavelength gets alone, and
    # the one lone depths give.
    n = np.array([1.0, 1.46, 1.5 + 1.0j, 1.52], dtype=complex)
    d = np.array([0.0, 150.0, 20000.0, 0.0])
    wl = np.linspace(300.0, 1200.0, 11)
    ang = np.array([20.0])
    zs = np.linspace(0.0, d.sum(), 1601)
    bits = S.NREQ_P | S.NREQ_P_T | S.NREQ_P_RB
    sv = S.Solver(wl, ang, n, 4, thicknesses=d)
    scan = sv.needle_gradient(np.full(len(wl), NEEDLE), zs, bits)
    for w in range(len(wl)):
        alone = S.Solver(wl[w:w + 1].copy(), ang, n, 4, thicknesses=d).needle_gradient(np.array([NEEDLE]), zs, bits)
        for name, v in alone.items():
            np.testing.assert_array_equal(scan[name][w], v[0], err_msg=name)
    for i in range(0, len(zs), 97):
        one = sv.needle_gradient(np.full(len(wl), NEEDLE), zs[i:i + 1].copy(), bits)
        for name, v in one.items():
            np.testing.assert_allclose(scan[name][:, i], v[:, 0], rtol=1e-11, atol=1e-14, err_msg=name)


def test_scan_rows_of_a_dispersive_stack_do_not_depend_on_the_wavelengths_beside_them():
    # Wavelengths side by side share a host row but not its index: one material
    # is lossless at some wavelengths and absorbs at the others, and two
    # materials alternate, so runs of one material meet again. Each row must be
    # the one its wavelength gets alone.
    wl = np.linspace(420.0, 880.0, 11)
    n_films = 9
    a = np.where(np.arange(len(wl)) % 3 == 0, 2.2 + 0.0j, 2.2 + 0.01j)
    idx = np.empty((len(wl), n_films + 2), dtype=complex)
    idx[:, 0], idx[:, -1] = 1.0, 1.52
    for f in range(n_films):
        idx[:, f + 1] = a if f % 2 else 1.46 + 0.0005 * wl / 500.0
    d = np.concatenate([[0.0], np.random.default_rng(5).uniform(60.0, 160.0, n_films), [0.0]])
    ang = np.array([25.0])
    zs = np.linspace(0.0, d.sum(), 701)
    bits = S.NREQ_P | S.NREQ_P_T
    # The solver takes indices layer-major: (layers, wavelengths).
    sv = S.Solver(wl, ang, idx.T.ravel(), n_films + 2, thicknesses=d)
    scan = sv.needle_gradient(np.full(len(wl), NEEDLE), zs, bits)
    for w in range(len(wl)):
        alone = S.Solver(wl[w:w + 1].copy(), ang, idx[w].copy(), n_films + 2, thicknesses=d).needle_gradient(
            np.array([NEEDLE]), zs, bits)
        for name, v in alone.items():
            np.testing.assert_array_equal(scan[name][w], v[0], err_msg=name)


def test_depth_order_does_not_change_values():
    # A sorted scan runs through each host in long uniform runs; the same depths
    # shuffled come one at a time, hopping between hosts. Every depth must get
    # its value either way, in its own column.
    sv = solver_of(COHERENT)
    zs = np.linspace(0.0, 270.0, 541)
    perm = np.random.default_rng(7).permutation(len(zs))
    bits = S.NREQ_P | S.NREQ_P_T | S.NREQ_P_A | S.NREQ_P_RB | S.NREQ_DPHI
    kw = dict(channel=1, targets_r=np.array([0.1]), targets_t=np.array([0.8]), targets_a=np.array([0.02]))
    ordered = sv.needle_gradient(np.full(2, NEEDLE), zs, bits, **kw)
    shuffled = sv.needle_gradient(np.full(2, NEEDLE), zs[perm], bits, **kw)
    for name, v in ordered.items():
        np.testing.assert_allclose(shuffled[name], v[:, perm], rtol=1e-11, atol=1e-14, err_msg=name)


def test_single_block_multiblock_equals_coherent_block():
    # With no incoherent row the cascade is one block: Pmb is P, Pmb_T is P_T.
    out = solver_of(COHERENT).needle_gradient(
        np.full(2, NEEDLE), np.array(COHERENT_Z),
        S.NREQ_P | S.NREQ_P_T | S.NREQ_P_MB | S.NREQ_P_MB_T, **channel_kwargs())
    for b in "sp":
        np.testing.assert_allclose(out["Pmb_" + b], out["P_" + b], rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(out["Pmb_T_" + b], out["P_T_" + b], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("rows,zs,bits", [
    ([(1.0, 0, 0, 0, 0.0), (1.46, 90.0, 0, 0, 0.0), (2.3, 60.0, 0, 0, 0.0), (1.52, 0, 0, 0, 0.0)],
     [0.0, 30.0, 90.0, 150.0], S.NREQ_P_A | S.NREQ_P_AB),
    ([(1.0, 0, 0, 0, 0.0), (2.1, 60.0, 0, 0, 0.0), (1.5, 3000.0, 1, 0, 0.0), (1.46, 80.0, 0, 0, 0.0),
      (1.52, 0, 0, 0, 0.0)], [0.0, 30.0, 3060.0, 3140.0], S.NREQ_P_MB_A | S.NREQ_P_MB_AB),
])
def test_lossless_needle_in_lossless_stack_changes_no_absorptance(rows, zs, bits):
    sv = solver_of(rows)
    out = sv.needle_gradient(np.full(2, 1.9 + 0j), np.array(zs), bits | S.NREQ_P | S.NREQ_P_MB,
                             targets_a=np.array([0.05]), targets_ab=np.array([0.05]))
    scale = max(np.max(np.abs(out["P_s"])), np.max(np.abs(out["Pmb_s"])))
    for name, v in out.items():
        if "A" in name:
            assert np.max(np.abs(v)) <= 1e-12 * scale, name


def test_host_mask_excluded_depth_holds_zero_and_keeps_shape():
    zs = np.array(MULTIBLOCK_Z[:5])
    sv = solver_of(MULTIBLOCK)
    full = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P_MB | S.NREQ_P_MB_T)
    mask = np.ones(len(MULTIBLOCK), dtype=bool)
    mask[2] = False  # hosts depths 80 and 139
    masked = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P_MB | S.NREQ_P_MB_T, host_mask=mask)
    keep = np.array([True, True, False, False, True])
    for name in full:
        assert masked[name].shape == (len(WL) * len(ANG), len(zs))
        assert np.all(masked[name][:, ~keep] == 0.0)
        np.testing.assert_array_equal(masked[name][:, keep], full[name][:, keep])


def test_zero_weight_deposit_and_matched_target_give_plain_or_zero_values():
    sv = solver_of(COHERENT)
    zs = np.array(COHERENT_Z)
    plain = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P)
    dep = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P, grads_r=np.array([0.0]))
    np.testing.assert_array_equal(dep["P_s"], plain["P_s"])
    # a target equal to the value makes the needle function vanish at that point
    R = solve_rows(COHERENT)[0]["R"]
    at = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P, targets_r=R, calc_p=False)
    assert np.max(np.abs(at["P_s"])) <= 1e-12 * np.max(np.abs(plain["P_s"]))


def test_point_order_is_angle_major():
    sv = solver_of(COHERENT)
    zs = np.array(COHERENT_Z)
    both = sv.needle_gradient(np.full(2, NEEDLE), zs, S.NREQ_P)
    for a, ang in enumerate(ANG):
        for w, wl in enumerate(WL):
            rows = COHERENT
            one = S.Solver(np.array([wl]), np.array([ang]), np.array([r[0] for r in rows], dtype=complex), len(rows),
                           thicknesses=np.array([r[1] for r in rows]),
                           roughness_types=np.array([r[3] for r in rows], dtype=np.int32),
                           roughness_values=np.array([r[4] for r in rows]))
            single = one.needle_gradient(np.array([NEEDLE]), zs, S.NREQ_P)
            np.testing.assert_array_equal(both["P_s"][a * len(WL) + w], single["P_s"][0])


def test_gain_shift_moves_only_phase_outputs():
    sv = solver_of(COHERENT)
    zs = np.array(COHERENT_Z)
    bits = S.NREQ_P | S.NREQ_P_PHI | S.NREQ_DPHI
    a = sv.needle_gradient(np.full(2, NEEDLE), zs, bits)
    b = sv.needle_gradient(np.full(2, NEEDLE), zs, bits, gain_shift_phi=0.5)
    for name in a:
        if name.startswith("P_PHI"):
            np.testing.assert_array_equal(b[name], a[name] - 0.5)
        else:
            np.testing.assert_array_equal(b[name], a[name])


def test_group_delay_chain_is_derivative_over_angular_frequency():
    # dgd is d(dphi)/d(omega) along the wavelength grid, each angle and depth apart:
    # numpy's second-order gradient on the same non-uniform omega grid agrees.
    wl = np.array([600.0, 601.0, 603.0, 606.0, 610.0])
    rows = COHERENT
    sv = S.Solver(wl, np.array([0.0, 20.0]), np.array([r[0] for r in rows], dtype=complex), len(rows),
                  thicknesses=np.array([r[1] for r in rows]))
    zs = np.array([45.0, 200.0])
    out = sv.needle_gradient(np.full(5, NEEDLE), zs, S.NREQ_DGDD, calc_p=False)
    assert list(out) == ["dphi_s", "dgd_s", "dgdd_s"]
    omega = 2 * np.pi * 299.792458 / wl
    for a in range(2):
        rows_a = slice(a * 5, a * 5 + 5)
        gd = np.gradient(out["dphi_s"][rows_a], omega, axis=0)
        np.testing.assert_allclose(out["dgd_s"][rows_a], gd, rtol=1e-10)
        np.testing.assert_allclose(out["dgdd_s"][rows_a], np.gradient(gd, omega, axis=0), rtol=1e-9)
    one = S.Solver(wl[:1], np.array([0.0]), np.array([r[0] for r in rows], dtype=complex), len(rows),
                   thicknesses=np.array([r[1] for r in rows]))
    single = one.needle_gradient(np.array([NEEDLE]), zs, S.NREQ_DFOD)
    for name in ("dgd_s", "dgdd_s", "dtod_s", "dfod_s", "dgd_p", "dfod_p"):
        assert np.all(single[name] == 0.0)



# A film thick and absorbing enough that nothing gets through (|t|^2 ~ 1e-100).
OPAQUE = [
    (1.0, 0.0, 0, 0, 0.0),
    (1.46, 90.0, 0, 0, 0.0),
    (0.5 + 5.0j, 1000.0, 0, 0, 0.0),
    (1.52, 0.0, 0, 0, 0.0),
]


@pytest.mark.parametrize("rows, zs, bits, kwargs, dirt_kwargs", [
    # weights that vanish
    (COHERENT, COHERENT_Z, S.NREQ_P | S.NREQ_P_T | S.NREQ_DPHI, {"weights_r": np.array([0.0])},
     {"targets_r": np.array([7.0]), "targets_t": np.array([7.0])}),
    # the phase of an amplitude that vanishes: whole rows of zeros, left out of the scan
    (OPAQUE, [0.0, 45.0, 100.0, 600.0], S.NREQ_P_PHI | S.NREQ_DPHI | S.NREQ_P, {"channel": 2}, {"channel": 0}),
    # a coherent host excluded by the mask
    (COHERENT, COHERENT_Z, S.NREQ_P | S.NREQ_P_RB, {"host_mask": np.array([True, True, False, True, True])},
     {"targets_r": np.array([7.0])}),
    (MULTIBLOCK, MULTIBLOCK_Z, S.NREQ_P_MB, {"host_mask": np.array([True, True, False, True, True, True, True])},
     {"targets_r": np.array([7.0])}),
], ids=["zero weights", "vanishing amplitude", "coherent mask", "multiblock mask"])
def test_every_output_entry_is_written(rows, zs, bits, kwargs, dirt_kwargs):
    # Output buffers start unfilled: an entry that no path writes would hand
    # the caller whatever the allocator held before. Freed buffers of the same
    # shapes, full of non-zero values, make such an entry show.
    sv = solver_of(rows)
    zs = np.array(zs)
    needle = np.full(2, NEEDLE)
    first = sv.needle_gradient(needle, zs, bits, **kwargs)
    for _ in range(3):
        dirt = sv.needle_gradient(needle, zs, bits, **dirt_kwargs)
        assert all(np.all(v != 0.0) for v in dirt.values())
        del dirt
    again = sv.needle_gradient(needle, zs, bits, **kwargs)
    for name in first:
        np.testing.assert_array_equal(again[name], first[name], err_msg=name)
