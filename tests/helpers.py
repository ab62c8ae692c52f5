"""What the tests share besides meshes (those are in meshes.py): bitwise
comparison, small array builders, callbacks that count or keep what they
are given, a child interpreter, and the scalar arithmetic the
transcriptions (*ref.py) are written in.

The scalar functions work on Python floats, each operation one IEEE double
operation rounded once, in the order the module's documented arithmetic
fixes; `fma` is exact, built on fractions."""
from __future__ import annotations

import math
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np

MODES = ["plain", "fused", "lanes"]  # the dot modes
NO_PAIRS = np.zeros((0, 2), np.int64)
NO_FIXED = np.zeros(0, bool)
NORM_FLOOR = 1e-300


# --- arrays ---------------------------------------------------------------------

def bits(a):
    """The float64 words of a, for comparing bit for bit."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_bits(got, want):
    assert got.dtype == np.float64 and got.shape == np.shape(want)
    np.testing.assert_array_equal(bits(got), bits(want))


def f64(rows):
    return np.asarray(rows, dtype=np.float64).reshape(-1, 3)


def i64(rows, cols=3):
    return np.asarray(rows, dtype=np.int64).reshape(-1, cols)


def read_only(a):
    a.flags.writeable = False
    return a


def edges_of(faces):
    """The distinct edges of faces as (lo, hi) rows, ascending."""
    e = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    return np.unique(e, axis=0)


# --- callbacks and child processes --------------------------------------------

class Calls:
    """A check callback that counts its calls."""

    def __init__(self):
        self.count = 0

    def __call__(self):
        self.count += 1


class Tolerated:
    """A tolerated callback that keeps the centres it is shown and answers
    with rule(centres)."""

    def __init__(self, rule):
        self.rule, self.centres = rule, []

    def __call__(self, centres):
        self.centres.append(centres.copy())
        return self.rule(centres)


def run_python(*argv, timeout=60, cwd=None):
    """Runs this interpreter with argv ("-c", code, ... or a script) in a
    child process, which must end well; returns the finished run."""
    run = subprocess.run([sys.executable, *argv], cwd=cwd, capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stderr
    return run


# Source for a child interpreter that limits its own address space:
# vm_bytes() is the size it maps now, limit_address_space(extra) lets it map
# `extra` bytes more (only the soft limit, so that it can be lifted again),
# lift_limit() lifts it.
ADDRESS_SPACE = textwrap.dedent("""\
    import resource

    def vm_bytes():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    def limit_address_space(extra):
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra, hard))

    def lift_limit():
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    """)


# For child interpreters that fork (they import os): forks_failing forks
# `forks` children, `pause` seconds apart, while another thread calls
# busy() over and over; each child exits at once, with status 0 if
# child_ok() holds. Returns how many children failed, raised or hung (a
# child still running after `seconds` is killed).
FORKS_FAILING = textwrap.dedent("""\
    def forks_failing(busy, child_ok, forks, pause, seconds=30):
        import threading, time
        stop = threading.Event()
        def loop():
            while not stop.is_set():
                busy()
        worker = threading.Thread(target=loop)
        worker.start()
        failed = 0
        try:
            for _ in range(forks):
                time.sleep(pause)
                pid = os.fork()
                if pid == 0:
                    try:
                        ok = child_ok()
                    except BaseException:
                        ok = False
                    os._exit(0 if ok else 3)
                deadline = time.monotonic() + seconds
                while True:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        failed += status != 0
                        break
                    if time.monotonic() > deadline:
                        os.kill(pid, 9)
                        os.waitpid(pid, 0)
                        failed += 1
                        break
                    time.sleep(0.01)
        finally:
            stop.set()
            worker.join()
        return failed
    """)


# --- scalar arithmetic ---------------------------------------------------------

def fma(a: float, b: float, c: float) -> float:
    """a * b + c with one rounding."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        product_negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
        both_negative = product_negative and math.copysign(1.0, c) < 0
        if a * b == 0 and c == 0:
            return -0.0 if both_negative else 0.0
        return 0.0
    try:
        return float(exact)
    except OverflowError:
        # Past the largest double: the sign comes from the Fraction itself,
        # which math.copysign would first convert to a float, and overflow.
        return math.inf if exact > 0 else -math.inf


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def normal(p0, p1, p2):
    """The triangle's normal, not made unit: (p1 - p0) x (p2 - p0)."""
    return cross(sub(p1, p0), sub(p2, p0))


def mean3(p0, p1, p2):
    """The centre of the triangle, summed from zero."""
    return tuple((((0.0 + p0[k]) + p1[k]) + p2[k]) / 3.0 for k in range(3))


def sq(v):
    """The squared length in the plain order."""
    return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]


def length(v):
    return math.sqrt(sq(v))


def squared_length(v, mode):
    """The squared length in the order of the dot mode."""
    if mode == "fused":
        return v[1] * v[1] + fma(v[2], v[2], v[0] * v[0])
    if mode == "lanes":
        return v[1] * v[1] + (v[0] * v[0] + v[2] * v[2])
    return sq(v)


def sum_dot(a, b):
    """The dot product as a sum from zero, whatever the mode."""
    return ((a[0] * b[0] + 0.0) + a[1] * b[1]) + a[2] * b[2]


def einsum_dot(a, b, mode):
    """The row dot product in the order of the dot mode."""
    p0, p1 = a[0] * b[0], a[1] * b[1]
    if mode == "fused":
        return (p1 + fma(a[2], b[2], p0)) + 0.0
    p2 = a[2] * b[2]
    if mode == "lanes":
        return (p1 + (p0 + p2)) + 0.0
    return ((p0 + 0.0) + p1) + p2


def unit3(v):
    """v divided by its length, the length at least NORM_FLOOR (NaN stays NaN)."""
    s = sq(v)
    d = math.sqrt(s) if math.isnan(s) else max(math.sqrt(s), NORM_FLOOR)
    return (v[0] / d, v[1] / d, v[2] / d)


def nan_min(x, y):
    """The smaller, NaN if either is."""
    return x if (x <= y or math.isnan(x)) else y


def nan_max(x, y):
    """The larger, NaN if either is."""
    return x if (y <= x or math.isnan(x)) else y
