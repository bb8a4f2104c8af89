"""Mode analysis: guided modes of a symmetric slab waveguide against the roots of
its dispersion relation, field profiles, landscapes, minima and refusals."""
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import brentq

import corlith._corlith as c

S = c._smatrix

LAM = 1000.0
N_CORE, N_CLAD = 2.0, 1.45
CORE_D, CLAD_D = 520.0, 600.0


def slab_roots(pol):
    """Guided-mode effective indices of the symmetric slab, from its dispersion relation."""
    k0 = 2 * np.pi / LAM
    ratio = 1.0 if pol == 0 else (N_CORE / N_CLAD) ** 2

    def parts(n):
        kappa = k0 * np.sqrt(N_CORE ** 2 - n ** 2)
        gamma = k0 * np.sqrt(n ** 2 - N_CLAD ** 2)
        return kappa, ratio * gamma, kappa * CORE_D / 2

    def even(n):
        kappa, g, h = parts(n)
        return kappa * np.sin(h) - g * np.cos(h)

    def odd(n):
        kappa, g, h = parts(n)
        return kappa * np.cos(h) + g * np.sin(h)

    grid = np.linspace(N_CLAD + 1e-9, N_CORE - 1e-9, 4001)
    roots = []
    for f in (even, odd):
        v = f(grid)
        for i in np.nonzero(np.sign(v[:-1]) != np.sign(v[1:]))[0]:
            roots.append(brentq(f, grid[i], grid[i + 1], xtol=1e-15, rtol=1e-15))
    return sorted(roots, reverse=True)


def slab_rows():
    n = np.array([N_CLAD, N_CLAD, N_CORE, N_CLAD, N_CLAD], dtype=complex)
    d = np.array([0.0, CLAD_D, CORE_D, CLAD_D, 0.0])
    return n, d


@pytest.fixture(scope="module")
def slab():
    n, d = slab_rows()
    return S.Solver(np.array([LAM]), np.array([0.0]), n, len(n), thicknesses=d)


@pytest.mark.parametrize("pol", [0, 1])
def test_slab_modes_match_dispersion_roots(slab, pol):
    roots = slab_roots(pol)
    assert len(roots) == 2  # the fundamental and the first odd mode

    found = slab.find_eigenmodes((N_CLAD + 0.01, N_CORE - 0.01), (-0.004, 0.004), points=(160, 9), pol=pol)
    assert len(found) == len(roots)
    for got, want in zip(sorted(found, key=lambda z: -z.real), roots):
        assert abs(got.real - want) < 1e-8 and abs(got.imag) < 1e-8

    for want in roots:
        n_eff, value = slab.refine_mode(complex(want + 0.003, 0.001), pol)
        assert abs(n_eff.real - want) < 1e-8 and abs(n_eff.imag) < 1e-8
        assert value < 1e-6  # 1/|r|^2 vanishes at the pole

    # the array-level road: scan, minima, Nelder-Mead
    n, d = slab_rows()
    rt, rv = np.zeros(5, dtype=np.int32), np.zeros(5)
    rvals, ivals, land = S.scan_landscape(n, d, rt, rv, LAM, pol, N_CLAD + 0.01, N_CORE - 0.01,
                                          -0.004, 0.004, 160, 9)
    assert land.shape == (9, 160)
    minima = S.find_local_minima(land, rvals, ivals, 0.1)
    assert len(minima) == 2
    for (re, im), want in zip(sorted(minima, reverse=True), roots):
        r_re, r_im, value = S.nelder_mead(n, d, rt, rv, LAM, pol, (re, im), 1e-3, 1e-9, 200)
        assert abs(r_re - want) < 1e-8 and abs(r_im) < 1e-8


def test_fundamental_mode_profile_is_even_and_peaks_in_the_core(slab):
    te0, te1 = slab_roots(0)
    z, field, start, end, index = slab.field_profile(complex(te0, 0.0), 0)
    z, field = np.array(z), np.array(field)
    assert start == [0.0, CLAD_D, CLAD_D + CORE_D] and end == [CLAD_D, CLAD_D + CORE_D, 2 * CLAD_D + CORE_D]
    assert index == [N_CLAD, N_CORE, N_CLAD]
    assert len(z) == 3 * 51
    total = 2 * CLAD_D + CORE_D
    np.testing.assert_allclose(z[::-1], total - z, atol=1e-9)
    np.testing.assert_allclose(field[::-1], field, rtol=1e-6, atol=1e-9)  # even about the core centre
    assert field.max() == 1.0
    peak = z[np.argmax(field)]
    assert CLAD_D < peak < CLAD_D + CORE_D
    assert abs(peak - total / 2) < 5.0
    # the evanescent tails decay away from the core
    clad = field[:51]
    assert np.all(np.diff(clad) > 0) and clad[0] < 0.05

    # the first odd mode has a node at the centre
    z1, f1, *_ = slab.field_profile(complex(te1, 0.0), 0)
    centre = np.argmin(np.abs(np.array(z1) - total / 2))
    assert f1[centre] < 1e-6


def test_profile_sampling_and_skipped_films():
    n = np.array([1.0, 1.5, 2.0, 1.7, 1.52], dtype=complex)
    d = np.array([0.0, 100.0, 0.0, 100.0, 0.0])
    z, field, start, end, index = S.field_profile(n, d, np.zeros(5, dtype=np.int32), np.zeros(5), 550.0,
                                                  0.3 + 0j, 1, 2)
    assert z == [0.0, 50.0, 100.0, 100.0, 150.0, 200.0]
    assert start == [0.0, 100.0] and end == [100.0, 200.0] and index == [1.5, 1.7]
    # the field is continuous across a boundary without roughness
    assert abs(field[2] - field[3]) < 1e-12
    # no contrast: only the forward wave, |E| = 1 everywhere
    same = np.full(3, 1.5 + 0j)
    _, flat, *_ = S.field_profile(same, np.array([0.0, 80.0, 0.0]), np.zeros(3, dtype=np.int32), np.zeros(3),
                                  600.0, 0.5 + 0j, 0, 4)
    np.testing.assert_allclose(flat, 1.0, rtol=1e-13)
    # two rows: nothing to sample
    assert S.field_profile(n[:2], d[:2], np.zeros(2, dtype=np.int32), np.zeros(2), 550.0, 0j, 0, 5) == \
        ([], [], [], [], [])


@pytest.mark.parametrize("rough_type", [2, 4, 5])
def test_profile_roughness_is_even_in_sigma(rough_type):
    # The roughness factors are even in sigma, and the solver applies them to a
    # negative value as well: the profile must see -sigma exactly as +sigma.
    n = np.array([1.0, 2.1 + 0.01j, 1.46, 1.52], dtype=complex)
    d = np.array([0.0, 150.0, 90.0, 0.0])
    rt = np.array([0, rough_type, rough_type, 0], dtype=np.int32)

    def field(sigma):
        return S.field_profile(n, d, rt, np.array([0.0, sigma, sigma, 0.0]), 600.0, 0.4 + 0j, 1, 8)[1]

    assert field(-3.0) == field(3.0)
    assert field(-3.0) != field(0.0)


def test_landscape_values_and_layout():
    n = np.array([1.0, 2.2 + 0.01j, 1.46, 1.52], dtype=complex)
    d = np.array([0.0, 120.0, 80.0, 0.0])
    rt = np.array([0, 1, 0, 3], dtype=np.int32)
    rv = np.array([0.0, 2.0, 0.0, 1.0])
    rvals, ivals, land = S.scan_landscape(n, d, rt, rv, 600.0, 1, 0.2, 1.4, -0.1, 0.3, 3, 2)
    assert rvals == [k * (1.4 - 0.2) / 2 + 0.2 for k in range(3)] and land.shape == (2, 3)
    assert ivals == [-0.1, 1 * (0.3 - -0.1) / 1 + -0.1]
    for j, im in enumerate(ivals):
        for k, re in enumerate(rvals):
            # the kernel over the same rows, with 1/n in the Solver's form: the very same r
            r = S.solve_coherent_block_fields(0, 3, n, d, rv, rt, 600.0, complex(re, im), 1)[0]
            assert land[j, k] == (1 / abs(r)) * (1 / abs(r))
    # a one-point axis sits at its first value instead of NaN
    rvals1, ivals1, land1 = S.scan_landscape(n, d, rt, rv, 600.0, 0, 0.7, 9.0, 0.0, 0.0, 1, 1)
    r = S.solve_coherent_block_fields(0, 3, n, d, rv, rt, 600.0, 0.7 + 0j, 0)[0]
    assert rvals1 == [0.7] and ivals1 == [0.0] and land1[0, 0] == pytest.approx(1 / abs(r) ** 2, rel=1e-12)
    empty = S.scan_landscape(n, d, rt, rv, 600.0, 0, 0.0, 1.0, 0.0, 1.0, 0, 4)
    assert empty[0] == [] and empty[2].shape == (4, 0)


@pytest.mark.parametrize("grid,factor,expected", [
    # a strict minimum in the first row is found; one in the first column never is
    ([[5, 1, 5, 5], [5, 5, 5, 5], [0.5, 6, 6, 6]], 1.0, [(1.0, 10.0)]),
    # a plateau of equal values yields nothing; a value equal to the threshold neither
    ([[5, 1, 1, 5], [5, 5, 5, 5], [5, 5, 5, 5]], 1.0, []),
    ([[5, 5, 5, 5], [5, 2.5, 5, 5], [5, 5, 5, 5]], 0.5, []),
    ([[5, 5, 5, 5], [5, 2.4, 5, 5], [5, 5, 5, 1.0]], 0.5, [(1.0, 20.0)]),
    # median factor 0 on positive values, two columns: none
    ([[5, 1, 5, 5], [5, 5, 5, 5], [5, 5, 5, 5]], 0.0, []),
    ([[5, 1], [1, 5]], 10.0, []),
])
def test_local_minima(grid, factor, expected):
    g = np.array(grid, dtype=float)
    got = S.find_local_minima(np.asfortranarray(g), [0.0, 1.0, 2.0, 3.0][: g.shape[1]], (10.0, 20.0, 30.0), factor)
    assert got == expected


class EmptiesItsList:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def __float__(self):
        self.holder.clear()
        return self.value


@pytest.mark.parametrize("slot,expected", [(1, [(20.0, 0.0)]), (2, [(1.0, 10.0)])])
def test_minima_axes_survive_a_list_emptied_while_read(slot, expected):
    # the axis items stay held while they are converted, so the values read are
    # the ones the list held when the call began
    holder = []
    holder.extend(EmptiesItsList(holder, v) for v in (10.0, 20.0, 30.0))
    args = [np.array([[5.0, 1.0, 5.0]]), [0.0, 1.0, 2.0], [0.0], 1.0]
    args[slot] = holder
    assert S.find_local_minima(*args) == expected
    assert holder == []


# Runs output sizes from huge caller counts in a child whose address space is
# capped 1 GiB above its start (under AddressSanitizer, whose shadow memory
# defeats that cap, its own RSS limit does the job), and reports each outcome
# with the growth of the child's peak memory.
HUGE_COUNTS = r"""
import os, resource
import numpy as np
import corlith._corlith as c
S = c._smatrix
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
n = np.array([1.0] + [1.5, 2.0] * 4 + [1.52], dtype=complex)
d = np.array([0.0] + [100.0] * 8 + [0.0])
rt, rv = np.zeros(10, dtype=np.int32), np.zeros(10)
sv = S.Solver(np.array([600.0]), np.array([0.0]), n, 10, thicknesses=d)
calls = [
    lambda: S.field_profile(n, d, rt, rv, 600.0, 1.2, 0, 2**31 - 1),
    lambda: S.field_profile(n, d, rt, rv, 600.0, 1.2, 0, 2**64 - 1),
    lambda: sv.field_profile(1.2, 0, points_per_layer=2**31 - 1),
    lambda: sv.field_profile(1.2, 1, points_per_layer=2**64 - 1),
    lambda: sv.landscape((1.0, 2.0), (0.0, 0.1), 2**31, 4, 0),
    lambda: sv.find_eigenmodes((1.0, 2.0), (0.0, 0.1), points=(2**40, 1)),
    lambda: S.scan_landscape(n, d, rt, rv, 600.0, 0, 1.0, 2.0, 0.0, 0.1, 2**33, 0),
    lambda: S.scan_landscape(n, d, rt, rv, 600.0, 0, 1.0, 2.0, 0.0, 0.1, 2**64 - 1, 2),
]
start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for call in calls:
    try:
        call()
        print("returned")
    except (ValueError, MemoryError) as e:
        print(type(e).__name__, str(e).split(":")[0])
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start) // 1024)
"""


def test_huge_counts_are_refused_before_allocating():
    env = dict(os.environ)
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=3000"
    proc = subprocess.run([sys.executable, "-c", HUGE_COUNTS], capture_output=True, text=True, timeout=120,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    *outcomes, grown_mb = proc.stdout.split("\n")[:-1]
    assert outcomes == [
        "MemoryError field_profile",
        "ValueError field profile",
        "MemoryError field_profile",
        "ValueError field profile",
        "MemoryError landscape",
        "MemoryError find_eigenmodes",
        "MemoryError scan_landscape",
        "ValueError scan_landscape",
    ]
    assert int(grown_mb) < 100


def test_wavelength_choice():
    n, d = slab_rows()
    sv = S.Solver(np.array([500.0, 600.0, 700.0]), np.array([0.0]), n, len(n), thicknesses=d)
    box = ((1.5, 1.9), (0.0, 0.01), 4, 2, 0)
    by_index = [sv.landscape(*box, wav_index=i)[2] for i in range(3)]
    assert sv.landscape(*box, wavelength=550.0)[2] == by_index[0]
    assert sv.landscape(*box, wavelength=551.0)[2] == by_index[1]
    assert sv.landscape(*box, wavelength=5000.0)[2] == by_index[2]
    assert sv.landscape(*box, wavelength=500.0, wav_index=1)[2] == by_index[1]
    assert sv.find_eigenmodes((1.5, 1.9), (0.0, 0.01), points=(2, 200), wav_index=0) == []


def three_wavelength_solver():
    n, d = slab_rows()
    return S.Solver(np.array([500.0, 600.0, 700.0]), np.array([0.0]), n, len(n), thicknesses=d)


STACK = (np.array([1.0, 1.5, 1.52], dtype=complex), np.array([0.0, 100.0, 0.0]), np.zeros(3, dtype=np.int32),
         np.zeros(3))
REFUSALS = [
    (lambda: three_wavelength_solver().landscape((1.0, 2.0), (0.0, 0.1), 3, 3, 0), ValueError,
     "specify wavelength or wav_index (grid has 3 wavelengths)."),
    (lambda: three_wavelength_solver().refine_mode(1.6, 0, wavelength=600.0, wav_index=3), ValueError,
     "wav_index 3 out of range."),
    (lambda: three_wavelength_solver().field_profile(1.6, 0, wav_index=7), ValueError, "wav_index 7 out of range."),
    (lambda: three_wavelength_solver().find_eigenmodes((1.0, 2.0), (0.0, 0.1), points=(4, 4)), ValueError,
     "specify wavelength or wav_index (grid has 3 wavelengths)."),
    (lambda: three_wavelength_solver().landscape([1.0, 2.0], (0.0, 0.1), 3, 3, 0, wav_index=0), TypeError,
     "argument 'real_range': 'list' object is not an instance of 'tuple'"),
    (lambda: three_wavelength_solver().landscape((1.0, 2.0, 3.0), (0.0, 0.1), 3, 3, 0, wav_index=0), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: three_wavelength_solver().refine_mode(1.6, 0, wav_index=0, step=None), TypeError, None),
    (lambda: S.nelder_mead(*STACK, 600.0, 0, [1.5, 0.0], 1e-3, 1e-9, 10), TypeError, None),
    (lambda: S.nelder_mead(*STACK, 600.0, 0, (1.5, 0.0, 0.0), 1e-3, 1e-9, 10), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: S.field_profile(STACK[0][:1], *STACK[1:], 600.0, 1.2, 0, 5), ValueError,
     "field profile needs at least 2 layers"),
    (lambda: S.field_profile(*STACK, 600.0, 1.2, 0, 0), ValueError,
     "field profile needs points_per_layer of at least 1"),
    (lambda: S.scan_landscape(STACK[0], STACK[1][:1], *STACK[2:], 600.0, 0, 1, 2, 0, 1, 3, 3), ValueError,
     "scan_landscape: thicknesses has 1 entries but n_stack has 3 rows"),
    (lambda: S.nelder_mead(STACK[0], STACK[1], STACK[2][:2], STACK[3], 600.0, 0, (1.5, 0.0), 1e-3, 1e-9, 5),
     ValueError, "nelder_mead: rough_types has 2 entries but n_stack has 3 rows"),
    (lambda: S.nelder_mead(STACK[0][:0], *STACK[1:], 600.0, 0, (1.5, 0.0), 1e-3, 1e-9, 5), ValueError,
     "nelder_mead: n_stack is empty"),
    (lambda: S.scan_landscape(np.ones(6, dtype=complex)[::2], *STACK[1:], 600.0, 0, 1, 2, 0, 1, 3, 3), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: S.scan_landscape(*STACK, 600.0, 0, 1, 2, 0, 1, 5.0, 3), TypeError, None),
    (lambda: S.scan_landscape(*STACK, 600.0, 0, 1, 2, 0, 1, -1, 3), OverflowError, None),
    (lambda: S.find_local_minima(np.array([[1.0, np.nan, 2.0]]), [0, 1, 2], [0], 1.0), ValueError,
     "find_local_minima: landscape value 1 is not a number"),
    (lambda: S.find_local_minima(np.array([[5.0, 1.0, 5.0]]), [0], [0], 1.0), ValueError,
     "find_local_minima: real_vals has no entry for landscape column 1"),
    (lambda: S.find_local_minima(np.array([[5.0, 1.0, 5.0]]), "abc", [0], 1.0), TypeError,
     "argument 'real_vals': 'str' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("call,kind,message", REFUSALS)
def test_mode_refusals(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    elif kind is TypeError:
        assert str(err.value).startswith("argument '")


def test_refinement_edges():
    n, d, rt, rv = STACK
    # a one-row stack has no reflection: every vertex is the sentinel, the start point wins
    re, im, value = S.nelder_mead(n[:1], d[:1], rt[:1], rv[:1], 600.0, 0, (0.3, 0.2), 1e-3, 0.0, 5)
    assert (re, im, value) == (0.3, 0.2, 1e30)
    # a NaN start coordinate starts at 0, a far one on the bound 3 max|n|
    re, im, _ = S.nelder_mead(n[:1], d[:1], rt[:1], rv[:1], 600.0, 0, (float("nan"), 99.0), 1e-3, 0.0, 0)
    assert (re, im) == (0.0, 3.0)
    # the array-level functions take a stack as given, gain included
    gain = np.array([1.0, 1.5 - 0.01j, 1.52], dtype=complex)
    assert len(S.nelder_mead(gain, d, rt, rv, 600.0, 0, (0.4, 0.01), 1e-3, 1e-9, 5)) == 3
    assert S.scan_landscape(gain, d, rt, rv, 600.0, 0, 0.0, 1.0, 0.0, 0.1, 2, 2)[2].shape == (2, 2)
    assert len(S.field_profile(gain, d, rt, rv, 600.0, 0.4, 0, 2)[0]) == 3
    # pol 1, 2 and -1 are all p
    runs = [S.nelder_mead(n, d, rt, rv, 600.0, p, (0.4, 0.01), 1e-3, 1e-9, 50) for p in (1, 2, -1)]
    assert runs[0] == runs[1] == runs[2]
