"""The five sorts against NumPy's sort and stable argsort on the same arrays.

The in-place sorts are timed on fresh copies made before the clock starts,
so neither side pays for a copy. All run on the global pool (all cores);
run the script under `taskset -c 0` for the one-thread figures.
"""
import numpy as np

import quorel_native as qn
from benchlib import Job

REPEAT = 5


def _inputs(n, rng):
    full = rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, n, dtype=np.int64, endpoint=True)
    return {
        "random": full,
        "narrow": rng.integers(10**12, 10**12 + 10**6, n, dtype=np.int64),
        "duplicates": rng.integers(0, 64, n, dtype=np.int64),
        "sorted": np.sort(full),
        "reversed": np.sort(full)[::-1].copy(),
    }


def _rate(n):
    return lambda seconds: f"{n / seconds / 1e6:8.1f} M elements/s"


class _Copies:
    """Fresh copies of `source`, one per timed call, made ahead of time."""

    def __init__(self, source, count):
        self.source = source
        self.count = count
        self.left = []

    def setup(self):
        self.left = [self.source.copy() for _ in range(self.count)]

    def teardown(self):
        self.left = []

    def take(self):
        return self.left.pop() if self.left else self.source.copy()


def _sort_job(label, n, values, ours):
    # One warm-up call and REPEAT timed calls per side.
    mine = _Copies(values, REPEAT + 1)
    theirs = _Copies(values, REPEAT + 1)

    def setup():
        mine.setup()
        theirs.setup()

    def teardown():
        mine.teardown()
        theirs.teardown()

    return Job(label, lambda: ours(mine.take()), "ndarray.sort()", lambda: theirs.take().sort(),
               note=_rate(n), setup=setup, teardown=teardown, repeat=REPEAT)


def jobs(size):
    sizes = [10**4, 10**6] if size == "small" else [10**4, 10**6, 10**7]
    rng = np.random.default_rng(5)
    out = []
    for n in sizes:
        for kind, values in _inputs(n, rng).items():
            out.append(_sort_job(f"sort_int64 {kind} n={n:,}", n, values, qn.sort_int64))
            out.append(Job(f"argsort_int64 {kind} n={n:,}", lambda v=values: qn.argsort_int64(v),
                           "argsort(kind='stable')", lambda v=values: np.argsort(v, kind="stable"),
                           note=_rate(n), repeat=REPEAT))
        narrow32 = rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32)
        out.append(_sort_job(f"sort_int32 random n={n:,}", n, narrow32, qn.sort_int32))
        out.append(Job(f"argsort_int32 random n={n:,}", lambda v=narrow32: qn.argsort_int32(v),
                       "argsort(kind='stable')", lambda v=narrow32: np.argsort(v, kind="stable"),
                       note=_rate(n), repeat=REPEAT))
        floats = rng.standard_normal(n)
        floats[::97] = np.nan
        out.append(Job(f"argsort_float64 normal n={n:,}", lambda v=floats: qn.argsort_float64(v),
                       "argsort(kind='stable')", lambda v=floats: np.argsort(v, kind="stable"),
                       note=_rate(n), repeat=REPEAT))
    return out
