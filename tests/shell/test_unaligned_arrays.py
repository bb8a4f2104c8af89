"""Arrays whose elements sit off their natural alignment are read element by
element without undefined behaviour (the sanitizer build checks that) and give
bit for bit the results of the same values aligned."""
import numpy as np
import pytest

import corlith._corlith as c


def misaligned(a, order="C"):
    """A copy of `a` (same shape and order) one byte off the alignment of its dtype."""
    a = np.asarray(a)
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1)
    out = out.reshape(a.shape[::-1]).T if order == "F" else out.reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


rng = np.random.default_rng(7)
X = np.cumsum(rng.uniform(0.1, 1.0, 9))
Y2 = rng.normal(size=(3, 9))
LAND = np.array([[5.0, 4.0, 5.0, 6.0], [4.5, 1.0, 4.8, 3.0], [6.0, 5.0, 5.5, 2.0]])
SPECTRA = [rng.uniform(0.0, 0.5, (2, 5)) for _ in range(4)]


def interpolate(x, y):
    ip = c._interpolate.UniInterpolator(x, y, method="makima")
    return ip(np.linspace(X[0], X[-1], 17)), ip.get_slopes()


CASES = {
    # 1-D knots with 1-D and 2-D values, the 2-D values also in Fortran order
    "interpolator 1-D": (lambda m: interpolate(m(X), m(Y2[0]))),
    "interpolator 2-D": (lambda m: interpolate(m(X), m(Y2))),
    "interpolator 2-D F": (lambda m: interpolate(m(X), m(Y2, "F"))),
    "energy check": (lambda m: c._smatrix.solver_energy_conservation(*[m(s) for s in SPECTRA])),
    "energy check F": (lambda m: c._smatrix.solver_energy_conservation(*[m(s, "F") for s in SPECTRA])),
    "landscape minima": (lambda m: c._smatrix.find_local_minima(m(LAND), [0.0, 1.0, 2.0, 3.0], [7.0, 8.0, 9.0],
                                                                  0.9)),
    "landscape minima F": (lambda m: c._smatrix.find_local_minima(m(LAND, "F"), [0.0, 1.0, 2.0, 3.0],
                                                                    [7.0, 8.0, 9.0], 0.9)),
}


def aligned(a, order="C"):
    return np.array(a, order=order)


@pytest.mark.parametrize("case", CASES)
def test_misaligned_input_gives_the_aligned_result(case):
    got, want = CASES[case](misaligned), CASES[case](aligned)
    if case.startswith("landscape"):
        assert got == want == [(1.0, 8.0)]
        return
    for g, w in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
        assert g.tobytes() == w.tobytes()
