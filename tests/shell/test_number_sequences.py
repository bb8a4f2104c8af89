"""Sequence arguments of numbers (grids_equal, assert_provider_grid, rotate_rows,
the ambient and substrate indices of a design): a NumPy array of any layout is
read in place, and every accepted form gives the values of the same numbers in
a list, bit for bit."""
import numpy as np
import pytest

import corlith._corlith as c

st, m = c._structure, c._smatrix


def misaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1)
    out[...] = a
    assert not out.flags.aligned
    return out


def strided(a):
    wide = np.zeros(2 * len(a), a.dtype)
    wide[::2] = a
    return wide[::2]


def reversed_view(a):
    return a[::-1].copy()[::-1]


class Masked(np.ndarray):
    """A subclass whose items are not its buffer: read by iteration like any sequence."""

    def __iter__(self):
        return iter([-x for x in self.view(np.ndarray)])


LAYOUTS = {
    "list": lambda a: a.tolist(),
    "tuple": lambda a: tuple(a.tolist()),
    "array": lambda a: a.copy(),
    "strided": strided,
    "reversed view": reversed_view,
    "misaligned": misaligned,
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
}

GRID = np.array([400.0, -0.0, 1e-300, np.nan, np.inf, 700.0])
ROWS = np.array([1 + 2j, -0.5j, 3.0, 2 - 1j, 0j, -1e300 + 1e-300j])
ROT = np.array([0.5 - 0.5j, -2j, 1 + 1e-17j])


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_reads_the_values_of_the_list(layout):
    form = LAYOUTS[layout]
    assert st.grids_equal(form(GRID), GRID.tolist()) and st.grids_equal(GRID.tolist(), form(GRID))
    assert st.assert_provider_grid(form(GRID), GRID.tolist(), "grid") is None
    assert not st.grids_equal(form(GRID), [-x for x in GRID.tolist()])
    want = m.rotate_rows(ROWS.tolist(), ROT.tolist())
    assert m.rotate_rows(form(ROWS), form(ROT)).tobytes() == want.tobytes()
    # float64 arrays serve where complex numbers are read
    assert m.rotate_rows(form(ROWS), form(ROT.real.copy())).tobytes() == m.rotate_rows(ROWS, ROT.real.tolist()).tobytes()
    ambient = np.tile(ROT.real, 2)
    stack, contrast = design(form(ambient), form(ROWS), form(ROWS))
    assert stack.to_dict()["ambient"]["nk"].tobytes() == ambient.astype(complex).tobytes()
    assert stack.to_dict()["substrate"]["nk"].tobytes() == ROWS.tobytes()
    assert contrast["L"].nk.tobytes() == ROWS.tobytes()


def design(ambient, substrate, seed):
    n = len(ROWS)
    film = dict(name="L", nk=np.full(n, 1.46 + 0j), d_nm=100.0, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    return m.assemble_design(ambient, "air", substrate, "glass", [film], {}, [("L", "H", seed)],
                             np.linspace(400.0, 700.0, n))


def test_other_dtypes_and_subclasses_are_read_item_by_item():
    assert st.grids_equal(np.array([1.5, 2.0], np.float32), [1.5, 2.0])
    assert st.grids_equal(np.array([1, 2]), [1.0, 2.0])
    assert st.grids_equal(GRID.view(Masked), (-GRID).tolist())
    assert m.rotate_rows(np.array([1 + 1j], np.complex64), [2.0]).tolist() == [2 + 2j]
    with pytest.raises(TypeError, match="^argument 'b': "):
        st.grids_equal([1.0], np.array(["a"]))
    with pytest.raises(TypeError, match="^argument 'a': "):
        st.grids_equal(np.zeros((2, 2)), [0.0])
