import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour  # noqa: F401  (imported once here: it warns about matplotlib)


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(20261216)
