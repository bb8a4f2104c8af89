"""Arrays read in place stay readable for the whole call. Python code that runs
after an array argument was taken (a later argument's __float__, __complex__ or
__index__, a sequence's __iter__, a warning hook, a signal handler) may give the
array new memory with `ndarray.__setstate__`, freeing the old: the call then
refuses with RuntimeError naming the argument instead of reading freed memory.
The arrays are large (their memory goes back to the system when freed), so a
stale read crashes the release build too, not only the sanitized one."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import corlith._corlith as c

st, sm, mat, color = c._structure, c._smatrix, c._materials, c._color

BIG = 2**20


def swapper(arr):
    """A hook that gives `arr` a small new buffer (once), freeing its old one."""
    state = np.zeros(100, arr.dtype).__reduce__()[2]
    done = []

    def swap():
        if not done:
            done.append(True)
            arr.__setstate__(state)

    return swap


class Num:
    """A number whose conversion runs `hook` first."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook()
        return float(self.value)

    def __complex__(self):
        self.hook()
        return complex(self.value)

    def __index__(self):
        self.hook()
        return int(self.value)


class SwappingList(list):
    """A sequence whose iteration runs `hook` first."""

    def __init__(self, items, hook):
        super().__init__(items)
        self.hook = hook

    def __iter__(self):
        self.hook()
        return super().__iter__()


def refused(name):
    return pytest.raises(RuntimeError, match=f"^argument '{name}': the array was resized or given new memory")


# The three number-sequence entries: the array read in place comes first, the
# sequence read item by item after it gives that array new memory.
def _grids_equal_item(a):
    return st.grids_equal(a, [Num(0.0, swapper(a))] + a[1:].tolist())


def _grids_equal_iter(a):
    return st.grids_equal(a, SwappingList(a.tolist(), swapper(a)))


def _assert_grid_item(a):
    return st.assert_provider_grid(a, [Num(0.0, swapper(a))] + a[1:].tolist(), "grid")


def _rotate_rows_item(a):
    return sm.rotate_rows(a, [Num(1 + 0j, swapper(a))])


def _rotate_rows_iter(a):
    return sm.rotate_rows(a, SwappingList([1 + 0j, 1j], swapper(a)))


@pytest.mark.parametrize("call, dtype, name", [
    (_grids_equal_item, float, "a"),
    (_grids_equal_iter, float, "a"),
    (_assert_grid_item, float, "grid"),
    (_rotate_rows_item, complex, "rows"),
    (_rotate_rows_iter, complex, "rows"),
], ids=["grids_equal item", "grids_equal iter", "assert_provider_grid", "rotate_rows item", "rotate_rows iter"])
def test_number_sequences_refuse_an_array_freed_by_a_later_conversion(call, dtype, name):
    a = np.arange(BIG, dtype=dtype)
    with refused(name):
        call(a)


# Other entries that take an array and then convert a later argument. Each
# builds its own arrays (owning their memory) and gives the first new memory.
def grid():
    return np.linspace(400.0, 800.0, BIG)


def _xyz_to_lab():
    xyz = np.ones((BIG, 3))
    return color.XYZ_to_Lab(xyz, [Num(0.95, swapper(xyz)), 1.0, 1.09])


def _cauchy():
    wl = grid()
    return mat.cauchy_nk(wl, Num(1.5, swapper(wl)), 0.0, 0.0)


def _solver():
    wl = grid()
    return sm.Solver(wl, np.zeros(1), np.full(2 * BIG, 1.5 + 0j), Num(2, swapper(wl)))


def _interpolate():
    t = grid()
    ip = c._interpolate.UniInterpolator(np.array([0.0, 1000.0]), np.array([0.0, 1.0]), "linear")
    return ip(t, Num(0, swapper(t)))


def _sim_curves():
    wl = grid()
    return sm.SimCurves(np.zeros(1), wl, 0.0, Num(1.0, swapper(wl)))


def _nelder_mead():
    n_stack = np.full(BIG, 1.5 + 0j)
    return sm.nelder_mead(n_stack, np.full(BIG, 100.0), np.zeros(BIG, np.int32), np.zeros(BIG), 500.0, 0,
                          (Num(1.2, swapper(n_stack)), 0.0), 1e-3, 1e-9, 1)


def _reference_rotation():
    wl = grid()
    swap = swapper(wl)

    def show(*args, **kwargs):
        swap()

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        return sm.reference_rotation(wl, 0.0, 1.5, 100.0, 1.0)


@pytest.mark.parametrize("call, name", [
    (_xyz_to_lab, "xyz"),
    (_cauchy, "wavelength_nm"),
    (_solver, "wavelengths"),
    (_interpolate, "target_x"),
    (_sim_curves, "wavelengths"),
    (_nelder_mead, "n_stack"),
    (_reference_rotation, "wavelengths"),
], ids=["XYZ_to_Lab", "cauchy_nk", "Solver", "UniInterpolator call", "SimCurves", "nelder_mead",
        "reference_rotation warning"])
def test_array_arguments_refuse_an_array_freed_by_later_python_code(call, name):
    with refused(name):
        call()


# Comparisons of huge views. Each runs in a child, so a comparison that walked
# 2^40 elements (or ignored Ctrl-C) ends in the timeout instead of hanging the
# suite; the timeout only guards against that hang.
CHILD_PREFIX = textwrap.dedent("""
    import os, signal
    import numpy as np
    from numpy.lib.stride_tricks import as_strided
    from corlith._corlith import _structure as st
    N = 2**40
""")


def run_child(body):
    proc = subprocess.run([sys.executable, "-c", CHILD_PREFIX + textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=300, env=os.environ.copy())
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def test_views_of_the_same_memory_with_the_same_stride_compare_without_a_walk():
    out = run_child("""
        x = np.arange(3.0)
        a = as_strided(x, shape=(N,), strides=(0,))
        b = np.broadcast_to(x[:1], (N,))
        print(st.grids_equal(a, b), st.assert_provider_grid(a, b, "grid"))
        print(st.grids_equal(a, as_strided(x, shape=(N - 1,), strides=(0,))))
        print(st.grids_equal(as_strided(x, shape=(3,), strides=(8,)), x))
    """)
    assert out == ["True", "None", "False", "True"]


def test_ctrl_c_ends_a_long_comparison():
    # A CPU-time timer fires once the comparison has run for a while; its
    # handler (Python code, run by the comparison's signal check) sends SIGINT.
    # The child sets the interpreter's own SIGINT handler: a suite started in
    # the background of a shell without job control inherits SIGINT ignored,
    # and Python then keeps it ignored, so the comparison would run on.
    out = run_child("""
        a = np.broadcast_to(np.zeros(1), (N,))
        b = np.broadcast_to(np.zeros(1), (N,))
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGVTALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.2)
        try:
            st.grids_equal(a, b)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """)
    assert out == ["KeyboardInterrupt"]


def test_a_signal_handler_that_frees_an_array_ends_the_comparison():
    out = run_child("""
        x = np.zeros(1)
        a = np.broadcast_to(x, (N,))
        b = np.broadcast_to(np.zeros(1), (N,))
        state = np.zeros(100).__reduce__()[2]
        signal.signal(signal.SIGVTALRM, lambda *_: x.__setstate__(state))
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.2)
        try:
            st.assert_provider_grid(a, b, "grid")
        except RuntimeError as e:
            print(str(e).split(":")[0].replace(" ", "_"))
    """)
    assert out == ["argument_'grid'"]


# NeedlePipeline keeps its grids for every later run. Its warnings (here: a
# pipeline without seeds) run Python code after the grids were taken; a hook
# that frees the memory a grid views must not change what the pipeline keeps.
# The grids are views into blocks too large for the allocator to keep, so a
# read of the freed block faults in the release build as well.
PIPE_WL = np.linspace(400.0, 700.0, 16)


def pipeline_args(angles, wavelengths):
    film = dict(name="L", nk=np.full(16, 1.46 + 0j), d_nm=250.0, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    stack, _ = sm.assemble_design([1.0] * 16, "air", [1.52] * 16, "glass", [film], {}, [], PIPE_WL)
    spec = sm.MeritSpec()
    spec.add_target(spec.add_key(30.0, "Rs"), PIPE_WL, np.zeros(16), np.full(16, 0.01), "e", "linear", 1.0)
    return stack, spec, angles, wavelengths, {}, sm.PipelineConfig(max_macro_cycles=2)


def in_big_block(values):
    block = np.zeros(2**23)  # 64 MiB: mapped on its own, unmapped when freed
    block[:len(values)] = values
    return block, block[:len(values)]


@pytest.mark.parametrize("freed", ["angles_deg", "wavelengths"])
def test_a_warning_hook_cannot_change_the_grids_a_pipeline_keeps(freed):
    blocks = {}
    blocks["angles_deg"], angles = in_big_block([30.0])
    blocks["wavelengths"], wavelengths = in_big_block(PIPE_WL)
    swap = swapper(blocks[freed])
    shown = []

    def show(message, *args, **kwargs):
        shown.append(str(message))
        swap()

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        p = sm.NeedlePipeline(*pipeline_args(angles, wavelengths))
    assert blocks[freed].size == 100 and shown and shown[0].startswith("NeedlePipeline: warning: the run has no seeds")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = sm.NeedlePipeline(*pipeline_args(np.array([30.0]), PIPE_WL.copy())).run()
    got = p.run()
    assert got["final_mf"] == want["final_mf"]
    assert [f["thickness"] for f in got["stack"].films()] == [f["thickness"] for f in want["stack"].films()]
