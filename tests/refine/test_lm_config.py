"""LmConfig: defaults, text form, argument conversion and refusals; available_optimizers."""
import math

import pytest

from corlith._corlith import _smatrix as sm

ALL_BACKENDS = ["builtin", "minpack_lm", "trf", "argmin_gauss_newton", "argmin_trust_region"]


def test_defaults_and_text_forms():
    assert repr(sm.LmConfig()) == (
        'LmConfig(max_iterations=200, ftol=1.0e-12, damping=GainRatio, jacobian=Analytic, optimizer="builtin")'
    )
    cfg = sm.LmConfig(ftol=2.5e-7, damping="fixed", jacobian="fd", optimizer="trf")
    assert repr(cfg) == 'LmConfig(max_iterations=200, ftol=2.5e-7, damping=Fixed, jacobian=Fd, optimizer="trf")'
    # Positional arguments in signature order; ints and __index__/__float__ objects are numbers.
    cfg = sm.LmConfig(7, 10, 1, 1e-3, 1e-3, 1e-3, 5, 3, "fixed", False, "fd", "builtin")
    assert repr(cfg) == 'LmConfig(max_iterations=7, ftol=1.0e0, damping=Fixed, jacobian=Fd, optimizer="builtin")'
    # A settings object has no attributes and no subclasses.
    assert not hasattr(cfg, "ftol")
    with pytest.raises(TypeError):
        type("Sub", (sm.LmConfig,), {})


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # the first failing check wins, in field order
        (dict(ftol=0.0, gtol=math.nan), ValueError, "ftol must be finite and > 0"),
        (dict(xtol=-0.0), ValueError, "xtol must be finite and > 0"),
        (dict(gtol=math.nan), ValueError, "gtol must be finite and > 0"),
        (dict(lambda_down=math.inf), ValueError, "lambda_down must be finite and > 0"),
        (dict(max_iterations=0, ftol=-1.0), ValueError, "ftol must be finite and > 0"),
        (dict(max_iterations=0), ValueError, "max_iterations/max_evals must be > 0"),
        (dict(max_evals=0, damping="nope"), ValueError, "max_iterations/max_evals must be > 0"),
        (dict(damping="Fixed"), ValueError, "damping must be 'gain_ratio' or 'fixed', got \"Fixed\""),
        (dict(jacobian='a"b\\'), ValueError, "jacobian must be 'analytic' or 'fd', got \"a\\\"b\\\\\""),
        # an unknown name: the five names the parser knows, then the ones this build runs
        (dict(optimizer="TRF"), ValueError,
         'unknown optimizer backend "TRF" (expected one of: builtin, minpack_lm, trf, argmin_gauss_newton, '
         "argmin_trust_region); the back-ends this build runs are builtin, trf (available_optimizers() lists them)"),
        (dict(optimizer="lm"), ValueError,
         'unknown optimizer backend "lm" (expected one of: builtin, minpack_lm, trf, argmin_gauss_newton, '
         "argmin_trust_region); the back-ends this build runs are builtin, trf (available_optimizers() lists them)"),
        # conversion precedes every check, in signature order
        (dict(max_iterations=2.0, ftol=0.0), TypeError, "argument 'max_iterations': "),
        (dict(ftol="1e-3"), TypeError, "argument 'ftol': "),
        (dict(lambda_up=None), TypeError, "argument 'lambda_up': "),
        (dict(gtol_scale_invariant=1), TypeError, "argument 'gtol_scale_invariant': "),
        (dict(optimizer=b"trf"), TypeError, "argument 'optimizer': "),
        (dict(max_evals=-1), OverflowError, ""),
        (dict(max_evals=2**64), OverflowError, ""),
        (dict(bogus=1), TypeError, ""),
    ],
)
def test_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        sm.LmConfig(**kwargs)
    assert str(info.value).startswith(message)
    if exc is ValueError:
        assert str(info.value) == message


def test_available_optimizers_are_exactly_what_lmconfig_accepts():
    names = sm.available_optimizers()
    assert names == ["builtin", "trf"]
    assert sm.available_optimizers() is not names  # a new list each call
    for name in ALL_BACKENDS:
        if name in names:
            assert f'optimizer="{name}"' in repr(sm.LmConfig(optimizer=name))
            continue
        with pytest.raises(ValueError) as info:
            sm.LmConfig(optimizer=name)
        text = str(info.value)
        # Names the backend, says that no build provides it, and names the ones this build runs: a
        # rebuild hint would point at a build option that the configure step refuses.
        assert text == (f'optimizer "{name}" is not available in this build: this source tree has no '
                        "implementation of it, so no build option provides it; the back-ends this build runs are "
                        "builtin, trf (available_optimizers() lists them)")


def test_too_many_positional_arguments():
    with pytest.raises(TypeError):
        sm.LmConfig(*([1] * 13))
