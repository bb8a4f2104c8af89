"""Finds the test-only probe modules (_shell_probe, _refine_probe, _simd_probe) that
a test run loads beside the extension, and holds a test's child processes to the
instruction set CORLITH_TEST_SIMD holds the test process to.

A probe comes from a build directory with CORLITH_TESTS=ON, in this order: the one
CORLITH_SHELL_PROBE names, the build the imported extension was loaded from (build/x
when it is build/x/python/corlith), the builds whose extension is the imported one
(same ELF build id: an installed extension is a stripped copy), then any other build.
A sanitized build's probe (CORLITH_SANITIZE=ON) is taken only into a process that runs
the AddressSanitizer runtime: loaded into a plain interpreter it ends the process at
once, and under pytest's capture without a word.
"""
import ctypes
import glob
import importlib.util
import os
import re
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_id(path):
    """The GNU build id of an ELF64 little-endian file, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 16)  # the note segment sits in the first page
    except OSError:
        return None
    if len(data) < 64 or data[:6] != b"\x7fELF\x02\x01":
        return None
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 0x28 > len(data):
            break
        p_type, = struct.unpack_from("<I", data, at)
        offset, = struct.unpack_from("<Q", data, at + 0x08)
        size, = struct.unpack_from("<Q", data, at + 0x20)
        if p_type != 4:  # PT_NOTE
            continue
        pos, end = offset, min(offset + size, len(data))
        while pos + 12 <= end:
            namesz, descsz, kind = struct.unpack_from("<III", data, pos)
            name_at = pos + 12
            desc_at = name_at + (namesz + 3) // 4 * 4
            if kind == 3 and data[name_at:name_at + namesz] == b"GNU\0":  # NT_GNU_BUILD_ID
                return data[desc_at:desc_at + descsz] or None
            pos = desc_at + (descsz + 3) // 4 * 4
    return None


def sanitized(build):
    """Whether the build directory was configured with CORLITH_SANITIZE=ON."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            cache = f.read()
    except OSError:
        return False
    return re.search(r"^CORLITH_SANITIZE:BOOL=(ON|1|TRUE|YES|Y)\s*$", cache, re.M | re.I) is not None


def instrumented():
    """Whether this process runs the AddressSanitizer runtime (scripts/test-sanitized preloads it)."""
    return hasattr(ctypes.CDLL(None), "__asan_init")


def _module_in(directory, name):
    found = sorted(glob.glob(os.path.join(directory, name + "*.so")))
    return found[0] if found else None


def find_probe(name, extension, env_dir, root=ROOT, asan=False):
    """(path, reason): the probe module `name` to load for the extension file
    `extension`, or None and why there is none. `env_dir` is CORLITH_SHELL_PROBE;
    `asan` tells whether the process runs the AddressSanitizer runtime."""
    if env_dir:
        path = _module_in(env_dir, name)
        if path is not None:
            if not asan and sanitized(os.path.dirname(os.path.abspath(env_dir))):
                raise RuntimeError(
                    f"CORLITH_SHELL_PROBE={env_dir} is a sanitized build's probe: it loads only into a "
                    "Python that runs the AddressSanitizer runtime (scripts/test-sanitized preloads it)")
            return path, None
    own = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(extension))))
    builds = sorted(glob.glob(os.path.join(root, "build", "*", "")))
    builds = [os.path.dirname(b) for b in builds]
    wanted = build_id(extension)
    same = [b for b in builds if wanted is not None
            and any(build_id(f) == wanted for f in glob.glob(os.path.join(b, "python", "corlith", "_corlith*.so")))]
    skipped = []
    for build in [own] + same + builds:
        path = _module_in(os.path.join(build, "probe"), name)
        if path is None:
            continue
        if not asan and sanitized(build):
            if build not in skipped:
                skipped.append(build)
            continue
        return path, None
    if skipped:
        return None, (f"the only {name} is in the sanitized build {', '.join(skipped)}, which loads only into a "
                      "Python that runs the AddressSanitizer runtime (scripts/test-sanitized)")
    return None, f"the {name} module is built with CORLITH_TESTS=ON"


def load_probe(name):
    """(module, reason): the probe module `name` for the imported extension, or None and why."""
    import corlith._corlith

    path, reason = find_probe(name, corlith._corlith.__file__, os.environ.get("CORLITH_SHELL_PROBE", ""),
                              asan=instrumented())
    if path is None:
        return None, reason
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod, None


def hold_simd():
    """Holds this process's SIMD kernels where CORLITH_TEST_SIMD says, as
    tests/conftest.py does for the test process: a child process that a test
    starts dispatches to the machine's widest set again unless it does the same.
    Returns the set's name, or None when the variable is not set."""
    want = os.environ.get("CORLITH_TEST_SIMD", "")
    if not want:
        return None
    probe, why = load_probe("_simd_probe")
    if probe is None:
        raise RuntimeError(f"CORLITH_TEST_SIMD={want}: {why}")
    got = probe.narrow(want)
    if got != want:
        raise RuntimeError(f"CORLITH_TEST_SIMD={want}: the kernels dispatch to {got} instead")
    return got


# The first lines of a test's child process (python -c): its kernels are held
# where the test process's are, so that it computes what the test process would.
CHILD_SIMD = f"import sys\nsys.path.insert(0, {os.path.join(ROOT, 'tests')!r})\n" \
             "from probe_lookup import hold_simd\nhold_simd()\n"
