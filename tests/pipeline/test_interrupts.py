"""Stopping a design run from the interpreter: KeyboardInterrupt and SystemExit
raised in the progress callback, and Ctrl-C (SIGINT) arriving while the engine
works with the interpreter lock released, with or without a callback. The run
stops at the next cycle boundary and the exception reaches the caller."""
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

from corlith._corlith import _smatrix as m

sys.path.insert(0, os.path.dirname(__file__))
import test_run_design as flat  # noqa: E402  the design problem of run_design's tests
import test_run_design_environments as envs  # noqa: E402  the two-environment problem

# Runs that would go on for a long time: no stagnation verdict, no budget.
LONG = dict(max_macro_cycles=2000, stagnation_window=5000, max_film_layers=10**6, max_total_thickness_nm=1e9,
            needles_per_cycle=0)


def run_design(callback, long=False):
    cfg = m.PipelineConfig(**LONG) if long else None
    return flat.run(pipeline_config=cfg, callback=callback)


def run_environments(callback, long=False):
    cfg = m.PipelineConfig(enable_cleanup=False, thin_layer_policy="clamp_up_final",
                           **(LONG if long else dict(max_macro_cycles=3)))
    return envs.run(pipeline_config=cfg, callback=callback)


PIPELINES = {}


def pipeline_run(callback, long=False):
    stack, contrast = m.assemble_design([1.0] * len(flat.WL), "air", [1.52] * len(flat.WL), "glass",
                                        [flat.film("L", 1.46, 250.0)], {}, flat.SEEDS, flat.WL)
    cfg = m.PipelineConfig(**LONG) if long else None
    p = PIPELINES["last"] = m.NeedlePipeline(stack, flat.ar_spec(), np.array([0.0]), flat.WL, contrast, cfg)
    return p.run(callback=callback)


ENTRY_POINTS = [run_design, run_environments, pipeline_run]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupt_raised_in_the_callback_reaches_the_caller(entry, exc, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    calls = []

    def stop_second(k, phase):
        calls.append(k)
        if k == 2:
            raise exc("stop")

    with pytest.raises(exc, match="^stop$"):
        entry(stop_second)
    assert calls == [1, 2] and unraisable == []
    if entry is pipeline_run:
        # The run finished its final pass and let go of the pipeline.
        assert PIPELINES["last"].run(callback=lambda k, p: None)["termination"]


def busy_probe(entry):
    """True while a run holds the object it changes or borrows."""
    if entry is pipeline_run:
        def probe():
            p = PIPELINES.get("last")
            try:
                repr(p)
            except RuntimeError:
                return True
            return False
        return probe
    return None


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("with_callback", [False, True])
def test_sigint_stops_a_long_run_at_the_next_cycle(entry, with_callback):
    # The SIGINT handler records what the run had done when the interpreter
    # ran it: the run's progress (cycles seen by a callback that runs no Python
    # code, so that it never notices a signal itself) and whether the run was
    # still going. Without these mends the handler only runs once the whole
    # run has returned.
    seen = {}
    callback = seen.__setitem__ if with_callback else None
    state = {}
    done = threading.Event()
    default = signal.getsignal(signal.SIGINT)

    def on_sigint(signum, frame):
        state["cycles"] = len(seen)
        state["running"] = running()
        raise KeyboardInterrupt

    spec_holder = {}

    def running():
        # A run borrows its MeritSpec (run functions) or its pipeline; a
        # change attempted meanwhile is refused.
        probe = busy_probe(entry)
        if probe:
            return probe()
        if "spec" not in spec_holder:
            return False
        try:
            spec_holder["spec"].add_target(0, None, None, None, "e", "linear", 1.0)
        except RuntimeError:
            return True
        except TypeError:
            return False

    def interrupt():
        while not done.is_set():
            if running():
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.0005)

    orig_ar_spec, orig_spec = flat.ar_spec, envs.spec

    def ar_spec():
        spec_holder["spec"] = orig_ar_spec()
        return spec_holder["spec"]

    def env_spec(*a):
        spec_holder["spec"] = orig_spec(*a)
        return spec_holder["spec"]

    signal.signal(signal.SIGINT, on_sigint)
    flat.ar_spec, envs.spec = ar_spec, env_spec
    worker = threading.Thread(target=interrupt)
    worker.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            entry(callback, long=True)
    finally:
        done.set()
        flat.ar_spec, envs.spec = orig_ar_spec, orig_spec
        worker.join()
        signal.signal(signal.SIGINT, default)
    assert state["running"] is True
    # Nothing ran after the cycle in which the signal was handled.
    if with_callback:
        assert len(seen) == state["cycles"] < LONG["max_macro_cycles"]
