"""The Python face of the needle-gradient engine: refusals, output names and order,
thread independence and the released interpreter lock."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import corlith._corlith as c

S = c._smatrix

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from probe_lookup import CHILD_SIMD  # noqa: E402  a child computes on the test process's instruction set

GAIN_NOTE = (
    "Im(n) < 0 is optical gain, and neither solver path can represent it. The coherent path "
    "conjugates the propagation phase back to decay (beta.im < 0 -> -beta.im), so a gain layer "
    "comes back wearing the LOSS layer's answer: on a symmetric stack it is bit-identical to +k, "
    "and the reported absorptance is POSITIVE for a medium that amplifies. The incoherent path "
    "clamps the same quantity to zero instead, so the layer turns transparent and the energy "
    "books open by a small negative absorptance (A = -4.3e-5 measured on a 2 um slab at |k| = "
    "0.01, with T landing on the exact lossless value). Both are fabrications, they disagree "
    "with each other, and neither is recoverable from the output -- it reads as an ordinary "
    "absorbing stack. There is no correction to apply, so this is refused rather than quietly "
    "repaired. If the sign is a provider convention (an exp(+i*w*t) time convention writes "
    "absorption as k < 0), negate the imaginary part before it reaches the solver. Note -0.0 is "
    "not gain: it is not < 0 and does not trip this."
)
SPAN_TAIL = "; depth is absolute, measured from the top of the first eligible layer"

INDICES = np.array([1.0, 1.46, 2.1, 1.52], dtype=complex)


def cache_of(indices, n_wavs=2):
    col = np.tile(indices, n_wavs)
    return np.column_stack([col.real, col.imag]).ravel()


def base_args():
    """A valid needle_engine call: 2 wavelengths, 2 angles, 4 rows, span 150 nm."""
    return dict(
        wavls=np.array([500.0, 600.0]),
        sin_theta_arr=np.array([0.0, 0.5]),
        n_layers=4,
        n_stack_cache=cache_of(INDICES),
        thicknesses=np.array([0.0, 100.0, 50.0, 0.0]),
        rough_types=np.zeros(4, dtype=np.int32),
        rough_vals=np.zeros(4),
        needle_n_per_wav=np.array([1.9 + 0j, 1.9 + 0j]),
        z_grid=np.array([0.0, 50.0, 150.0]),
        requested=S.NREQ_P,
    )


def gain_cache():
    cache = cache_of(INDICES)
    cache[2 * (1 * 4 + 2) + 1] = -1e-12  # wavelength 1, layer 2
    cache[2 * (1 * 4 + 3) + 1] = -0.5
    return cache


REFUSALS = [
    ("empty mask beats everything", dict(requested=0, start_idx=9, channel=7), "empty request mask"),
    ("start out of range", dict(start_idx=4), "start_idx out of range"),
    ("block without host", dict(end_idx=1), "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    ("end past the stack", dict(end_idx=4), "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    ("no depths", dict(z_grid=np.zeros(0)), "empty grid"),
    ("no angles", dict(sin_theta_arr=np.zeros(0)), "empty grid"),
    ("needle count", dict(needle_n_per_wav=np.ones(3, dtype=complex)),
     "needle_n_per_wav must have one complex index per wavelength"),
    ("cache length", dict(n_stack_cache=np.zeros(15)), "n_stack_cache layout mismatch"),
    ("negative row count", dict(n_layers=-1), "n_stack_cache layout mismatch"),
    ("short thicknesses", dict(thicknesses=np.array([0.0, 100.0, 50.0])), "thicknesses must have n_layers entries"),
    ("short roughness types", dict(rough_types=np.zeros(2, dtype=np.int32)), "rough_types must have n_layers entries"),
    ("short roughness values", dict(rough_vals=np.zeros(3)), "rough_vals must have n_layers entries"),
    ("gain in the stack", dict(n_stack_cache=gain_cache()),
     "needle_gradient: layer 2 has Im(n) = -1e-12 at wavelength index 1 (2 of the index grid's values are "
     "negative). " + GAIN_NOTE),
    ("gain in the needle", dict(needle_n_per_wav=np.array([1.9 - 1e-3j, 1.9 + 0j])),
     "needle_gradient: the needle material has Im(n) = -1e-3 at wavelength index 0 (1 of 2 wavelengths). "
     + GAIN_NOTE),
    ("no branch", dict(calc_s=False, calc_p=False), "no polarization branch enabled"),
    ("channel", dict(channel=4), "channel must be 0..=3"),
    ("nan depth", dict(z_grid=np.array([0.0, np.nan])), "z_grid[1] is not finite (NaN)"),
    ("infinite depth", dict(z_grid=np.array([-np.inf])), "z_grid[0] is not finite (-inf)"),
    ("first bad depth wins", dict(z_grid=np.array([0.0, 1e6, np.nan])),
     "z_grid[1] = 1000000 lies outside the needle-eligible depth span [0, 150] of the coherent block" + SPAN_TAIL),
    ("depth above the block", dict(z_grid=np.array([-2e-9])),
     "z_grid[0] = -0.000000002 lies outside the needle-eligible depth span [0, 150] of the coherent block"
     + SPAN_TAIL),
    ("depth below the cascade", dict(requested=S.NREQ_P_MB, incoherent_flags=np.zeros(4, dtype=np.int32),
                                     z_grid=np.array([150.5])),
     "z_grid[0] = 150.5 lies outside the needle-eligible depth span [0, 150] of the multiblock cascade" + SPAN_TAIL),
    ("nan needle", dict(needle_n_per_wav=np.array([1.9 + 0j, complex(np.nan, 0.0)])),
     "needle_n_per_wav[1] is not finite (NaN+0i); a NaN needle index makes the whole gradient NaN with nothing "
     "naming the point"),
    ("target length", dict(targets_r=np.zeros(3)),
     "targets_r must be a scalar or have num_angles*num_wavs entries (angle-major)"),
    ("weight length", dict(weights_phi=np.zeros(2)),
     "weights_phi must be a scalar or have num_angles*num_wavs entries (angle-major)"),
    ("deposit length", dict(grads_t=np.zeros(5)),
     "grads_t must be a scalar or have num_angles*num_wavs entries (angle-major)"),
    ("R deposit without NREQ_P", dict(requested=S.NREQ_P_T, grads_r=np.array([np.nan])),
     "grads_r carries non-zero color deposits but NREQ_P was not requested; the R-channel gradient they belong "
     "to is not being computed"),
    ("T deposit without NREQ_P_T", dict(grads_t=np.array([0.0, 0.0, 0.3, 0.0])),
     "grads_t carries non-zero color deposits but NREQ_P_T was not requested; the T-channel gradient they "
     "belong to is not being computed"),
    ("non-finite deposit", dict(grads_r=np.array([1.0, np.nan, 1.0, 1.0])), "grads_r[1] is not finite (NaN)"),
    ("multiblock without flags", dict(requested=S.NREQ_P_MB), "NREQ_P_MB requires incoherent_flags"),
    ("flag count", dict(requested=S.NREQ_P_MB_T, incoherent_flags=np.zeros(3, dtype=np.int32)),
     "incoherent_flags must have n_layers entries"),
    ("start near the top of the index range", dict(n_layers=-1, start_idx=2**64 - 2),
     "end_idx must leave at least one host layer inside [start_idx, end_idx]"),
    ("mask count without multiblock", dict(host_mask=np.ones(3, dtype=bool)), "host_mask must have n_layers entries"),
    ("needle in a spacer", dict(requested=S.NREQ_P_MB, incoherent_flags=np.array([0, 0, 3, 0], dtype=np.int32),
                                z_grid=np.array([10.0, 120.0])),
     "z_grid[1]: host layer 2 is incoherent-flagged; needles inside spacers are not supported"),
]


@pytest.mark.parametrize("case,changes,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(case, changes, message):
    args = base_args()
    args.update(changes)
    with pytest.raises(ValueError) as err:
        S.needle_engine(**args)
    assert str(err.value) == message


@pytest.mark.parametrize("changes", [
    dict(n_stack_cache=np.where(cache_of(INDICES) == 0.0, -0.0, cache_of(INDICES))),  # -0.0 is not gain
    dict(z_grid=np.array([-5e-10, 150.0 + 5e-10])),
    dict(end_idx=2, z_grid=np.array([0.0, 100.0])),  # one host row
    dict(grads_r=np.array([0.0]), requested=S.NREQ_P_T),
    dict(incoherent_flags=np.zeros(7, dtype=np.int32)),  # unread without a multiblock output
])
def test_accepted_edges(changes):
    args = base_args()
    args.update(changes)
    S.needle_engine(**args)


def test_argument_type_errors():
    args = base_args()
    with pytest.raises(TypeError, match=r"^argument 'start_idx': "):
        S.needle_engine(**dict(args, start_idx=None))
    with pytest.raises(TypeError, match=r"^argument 'needle_n_per_wav': "):
        S.needle_engine(**dict(args, needle_n_per_wav=np.array([1.9, 1.9])))
    with pytest.raises(TypeError) as err:
        S.needle_engine(**dict(args, weights_t=np.zeros(8)[::2]))
    assert str(err.value) == "The given array is not contiguous or is misaligned."
    with pytest.raises(OverflowError):
        S.needle_engine(**dict(args, requested=-1))
    sv = S.Solver(args["wavls"], np.array([0.0, 30.0]), INDICES, 4, thicknesses=args["thicknesses"])
    with pytest.raises(TypeError) as err:
        sv.needle_gradient(args["needle_n_per_wav"], np.array([150.0, 0.0, 50.0])[::-1][::2], S.NREQ_P)
    assert str(err.value) == "The given array is not contiguous or is misaligned."
    with pytest.raises(TypeError, match=r"^argument 'calc_p': "):
        sv.needle_gradient(args["needle_n_per_wav"], args["z_grid"], S.NREQ_P, calc_p=None)
    with pytest.raises(ValueError, match="^empty request mask$"):
        sv.needle_gradient(args["needle_n_per_wav"], args["z_grid"], 0)


TEXTS = [
    (S.Solver.landscape, "landscape($self, real_range, imag_range, points_real, points_imag, pol, wavelength=None, "
     "wav_index=None)", "Scan `|1/r(n_eff)|^2` over an effective-index box.\n"
     "Returns `(real_vals, imag_vals, flat imag-major values)`."),
    (S.Solver.refine_mode, "refine_mode($self, guess, pol, wavelength=None, wav_index=None, step=1e-3, tol=1e-9, "
     "max_iter=200)", "Nelder-Mead refine of one eigenmode guess \u2192 `(n_eff, value)`."),
    (S.Solver.find_eigenmodes, "find_eigenmodes($self, real_range, imag_range, points=..., median_factor=0.1, "
     "refine=True, pol=0, wavelength=None, wav_index=None)",
     "Scan, locate minima, optionally refine each \u2192 eigenmode list."),
    (S.Solver.field_profile, "field_profile($self, n_eff, pol, wavelength=None, wav_index=None, points_per_layer=50)",
     "`|E(z)|` profile dict parts for one eigenmode."),
    (S.Solver.needle_gradient, "needle_gradient($self, needle_n_per_wav, z_grid, requested, incoherent_flags=None, "
     "targets_r=None, weights_r=None, targets_t=None, weights_t=None, targets_a=None, weights_a=None, "
     "targets_phi=None, weights_phi=None, targets_tb=None, weights_tb=None, targets_rb=None, weights_rb=None, "
     "targets_ab=None, weights_ab=None, grads_r=None, grads_t=None, start_idx=0, end_idx=None, channel=0, "
     "calc_s=True, calc_p=True, host_mask=None, gain_shift_phi=0.0)", None),
    (S.scan_landscape, "scan_landscape(n_stack, thicknesses, rough_types, rough_vals, lam, pol, real_min, real_max, "
     "imag_min, imag_max, points_real, points_imag)", None),
    (S.find_local_minima, "find_local_minima(landscape, real_vals, imag_vals, median_factor)", None),
    (S.nelder_mead, "nelder_mead(n_stack, thicknesses, rough_types, rough_vals, lam, pol, x0, step, tol, max_iter)",
     None),
    (S.field_profile, "field_profile(n_stack, thicknesses, rough_types, rough_vals, lam, n_eff, pol, "
     "points_per_layer)", None),
    (S.needle_engine, "needle_engine(wavls, sin_theta_arr, n_layers, n_stack_cache, thicknesses, rough_types, "
     "rough_vals, needle_n_per_wav, z_grid, requested, incoherent_flags=None, targets_r=None, weights_r=None, "
     "targets_t=None, weights_t=None, targets_a=None, weights_a=None, targets_phi=None, weights_phi=None, "
     "targets_tb=None, weights_tb=None, targets_rb=None, weights_rb=None, targets_ab=None, weights_ab=None, "
     "grads_r=None, grads_t=None, start_idx=0, end_idx=None, channel=0, calc_s=True, calc_p=True, host_mask=None)",
     None),
]


@pytest.mark.parametrize("fn,signature,body", TEXTS, ids=[t[0].__name__ for t in TEXTS])
def test_signature_and_doc_texts(fn, signature, body):
    assert fn.__name__ + fn.__text_signature__ == signature
    assert fn.__doc__ == body


ALL_BITS = (1 << 18) - 1


@pytest.mark.parametrize("requested,changes,names", [
    (ALL_BITS, {}, [n + b for n in ["P", "P_T", "P_A", "P_PHI", "Pmb", "Pmb_T", "Pmb_A", "P_TB", "P_RB", "P_AB",
                                    "Pmb_TB", "Pmb_RB", "Pmb_AB"] for b in ("_s", "_p")]
     + ["dphi_s", "dgd_s", "dgdd_s", "dtod_s", "dfod_s", "dphi_p", "dgd_p", "dgdd_p", "dtod_p", "dfod_p"]),
    (0x4 | 0x10 | 0x1, {}, ["P_s", "P_p", "dphi_s", "dgd_s", "dgdd_s", "dphi_p", "dgd_p", "dgdd_p"]),
    (0x20, dict(calc_p=False), ["dphi_s", "dgd_s", "dgdd_s", "dtod_s"]),
    (0x1, dict(calc_s=False), ["P_p"]),
    (0x40000, {}, []),
])
def test_output_names_order_and_shape(requested, changes, names):
    args = base_args()
    args.update(requested=requested, incoherent_flags=np.zeros(4, dtype=np.int32), **changes)
    out = S.needle_engine(**args)
    assert list(out) == names
    for v in out.values():
        assert v.dtype == np.float64 and v.shape == (4, 3) and v.flags.c_contiguous


def test_solver_flags_default_to_its_own():
    args = base_args()
    flags = np.array([0, 0, 1, 0], dtype=np.int32)
    thick = np.array([0.0, 100.0, 2000.0, 0.0])
    sv = S.Solver(args["wavls"], np.array([0.0, 30.0]), INDICES, 4, thicknesses=thick, incoherent_flags=flags)
    z = np.array([0.0, 40.0])
    a = sv.needle_gradient(args["needle_n_per_wav"], z, S.NREQ_P_MB | S.NREQ_P)
    b = sv.needle_gradient(args["needle_n_per_wav"], z, S.NREQ_P_MB | S.NREQ_P, incoherent_flags=flags)
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])
    with pytest.raises(ValueError, match="host layer 2 is incoherent-flagged"):
        sv.needle_gradient(args["needle_n_per_wav"], np.array([150.0]), S.NREQ_P_MB)


BIG_STACK = r"""
import numpy as np
import corlith._corlith as c
S = c._smatrix
rng = np.random.default_rng(7)
L = 32
wl = np.linspace(400.0, 900.0, 97)
idx = np.concatenate([[1.0], np.where(np.arange(L - 2) % 2, 2.2 + 0.01j, 1.46), [1.52]]).astype(complex)
d = np.concatenate([[0.0], rng.uniform(50, 150, L - 2), [0.0]])
flags = np.zeros(L, dtype=np.int32)
flags[15] = 1
d[15] = 3000.0
sv = S.Solver(wl, np.array([0.0, 45.0]), idx, L, thicknesses=d, incoherent_flags=flags)
z = np.linspace(0.0, d[1:14].sum(), 301)
bits = S.NREQ_P | S.NREQ_P_T | S.NREQ_P_A | S.NREQ_P_PHI | S.NREQ_P_MB | S.NREQ_P_MB_AB | S.NREQ_DFOD
targets = rng.uniform(0, 1, 2 * len(wl))
"""
BIG_CALL = BIG_STACK + r"""
out = sv.needle_gradient(np.full(len(wl), 1.7 + 0.001j), z, bits, end_idx=15, targets_r=targets)
"""


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    many = tmp_path / "many.npz"
    one = tmp_path / "one.npz"
    save = "np.savez(r'{}', **out)\n"
    subprocess.run([sys.executable, "-c", CHILD_SIMD + BIG_CALL + save.format(many)], check=True)
    # TBB sizes its pool from the process's CPU affinity: one CPU, one thread.
    pin = "import os\nos.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    single = CHILD_SIMD + pin + BIG_CALL + save.format(one)
    subprocess.run([sys.executable, "-c", single], check=True)
    a, b = np.load(many), np.load(one)
    assert list(a.keys()) == list(b.keys())
    for k in a.keys():
        assert a[k].tobytes() == b[k].tobytes(), k


def test_concurrent_first_calls_agree():
    # Several threads make the first call on a fresh solver at once: the stacked
    # index table is built once and every caller reads the same values.
    ns = {}
    exec(BIG_STACK, ns)
    args = (np.full(len(ns["wl"]), 1.7 + 0.001j), ns["z"], ns["bits"])
    kw = dict(end_idx=15, targets_r=ns["targets"])
    results = [None] * 4

    def work(i):
        results[i] = ns["sv"].needle_gradient(*args, **kw)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    again = ns["sv"].needle_gradient(*args, **kw)
    for r in results:
        assert list(r) == list(again)
        for k in r:
            assert r[k].tobytes() == again[k].tobytes(), k


# Every argument is built beforehand: the lambda is the call and nothing else
# (NumPy lets go of the interpreter lock in some of its own loops).
LOCK_FREE_CALLS = {
    "Solver.needle_gradient": """
needle = np.full(len(wl), 1.7 + 0.001j)
call = lambda: sv.needle_gradient(needle, z, bits, end_idx=15, targets_r=targets)
""",
    "needle_engine": """
cache = np.column_stack([np.tile(idx, len(wl)).real, np.tile(idx, len(wl)).imag]).ravel()
args = (wl, np.sin(np.radians([0.0, 45.0])), L, cache, d, np.zeros(L, dtype=np.int32), np.zeros(L),
        np.full(len(wl), 1.7 + 0.001j), z, bits)
call = lambda: S.needle_engine(*args, incoherent_flags=flags, end_idx=15, targets_r=targets)
""",
    "scan_landscape": """
args = (idx, d, np.zeros(L, dtype=np.int32), np.zeros(L), 600.0, 0, 1.0, 2.5, 0.0, 0.1, 500, 500)
call = lambda: S.scan_landscape(*args)
""",
}


@pytest.mark.parametrize("name", list(LOCK_FREE_CALLS))
def test_long_calls_release_the_interpreter_lock(name):
    ns = {}
    exec(BIG_STACK + LOCK_FREE_CALLS[name], ns)

    # With forced switches off, this thread gets the interpreter lock back from
    # a started worker only when the worker lets go of it; between "entered"
    # and the call nothing does. So this thread running while the worker has
    # entered but not returned means the call released the lock. A call that
    # keeps it can never show that; one that releases it shows it unless this
    # thread is not scheduled before the call ends, so a few attempts are
    # allowed. No clock is read: the timeout only keeps a broken call from
    # hanging the run.
    def attempt():
        seen = {}

        def work():
            seen["entered"] = True
            ns["call"]()
            seen["returned"] = True

        t = threading.Thread(target=work)
        t.start()  # returns once this thread holds the lock again
        during = dict(seen)
        t.join(timeout=600)
        assert not t.is_alive() and seen == {"entered": True, "returned": True}
        return during == {"entered": True}

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        assert any(attempt() for _ in range(20)), "the call kept the interpreter lock to its end"
    finally:
        sys.setswitchinterval(old)
