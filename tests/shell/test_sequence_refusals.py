"""A number sequence whose items cannot be read is refused like any other wrong
argument: a TypeError naming the argument."""
import numpy as np
import pytest

import corlith._corlith as c

st, m = c._structure, c._smatrix
WL = np.array([500.0, 600.0])
# a complex buffer the interpreter does not unpack: iterating it raises
# NotImplementedError "memoryview: unsupported format Zd"
Z = memoryview(np.array([1.5 + 0.0j, 1.5 + 0.0j]))


@pytest.mark.parametrize("call, name", [
    (lambda: m.rotate_rows(Z, [1.0]), "rows"),
    (lambda: m.rotate_rows([1.0], Z), "rot"),
    (lambda: st.grids_equal([1.0], Z), "b"),
    (lambda: m.assemble_design(Z, "air", [1.52] * 2, "glass", [], {}, [], WL), "ambient_nk"),
    (lambda: m.assemble_design([1.0] * 2, "air", Z, "glass", [], {}, [], WL), "substrate_nk"),
    (lambda: m.assemble_design([1.0] * 2, "air", [1.52] * 2, "glass", [], {}, [("L", "H", Z)], WL), "seeds"),
], ids=["rows", "rot", "grid", "ambient", "substrate", "seed"])
def test_an_unreadable_buffer_is_a_type_error_naming_the_argument(call, name):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == f"argument '{name}': memoryview: unsupported format Zd"
    assert isinstance(exc.value.__cause__, NotImplementedError)
