"""The five sorts against NumPy's sort and stable argsort on the same arrays,
with Highway's vqsort and oneTBB's parallel_sort as C++ peers.

The in-place sorts are timed on fresh copies made before the clock starts,
so neither side pays for a copy. All run on the global pool (all cores);
run the script under `taskset -c 0` for the one-thread figures (the peers'
driver inherits the affinity, so tbb::parallel_sort then has one thread too).

The peers run in a small driver (bench/sort_peers.cpp), compiled on first use
into bench/.cache/ and started per input; it times each peer itself (one run
on a fresh copy per request) so that no pipe round trip is counted. Our call
and each peer's run take turns, REPEAT rounds, and the note gives the
medians of those rounds and our time over the peer's. The rows with a
target also time ours beside NumPy in turns (`alternated`).
"""
import atexit
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import quorel_native as qn
from benchlib import SETTLE_SECONDS, Job, alternated, timed_once

REPEAT = 5
HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "sort_peers.cpp"
BINARY = HERE / ".cache" / "sort_peers"


def driver():
    """The compiled peer driver, or None when it cannot be built."""
    if BINARY.exists() and BINARY.stat().st_mtime >= SOURCE.stat().st_mtime:
        return BINARY
    if shutil.which("g++") is None or not pathlib.Path("/usr/include/hwy/contrib/sort/vqsort.h").exists():
        return None
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    command = ["g++", "-std=c++20", "-O3", "-DNDEBUG", "-o", str(BINARY), str(SOURCE),
               "-ltbb", "-lhwy_contrib", "-lhwy"]
    if subprocess.run(command, capture_output=True, text=True).returncode != 0:
        return None
    return BINARY


class Peers:
    """The driver on one input. `measure(ours, prepare)` times our call and
    one run of each peer in turns, REPEAT rounds; `times` maps a peer to its
    median seconds, `ours` holds our median of those rounds."""

    def __init__(self, values, commands):
        self.values = values
        self.commands = commands
        self.times = {}
        self.ours = None

    def measure(self, ours, prepare=None):
        binary = driver() if self.commands else None
        if binary is None or self.times:
            return
        with tempfile.TemporaryDirectory(prefix="qn-sort-") as tmp:
            path = pathlib.Path(tmp) / "values.bin"
            self.values.tofile(path)
            proc = subprocess.Popen([str(binary), str(path), str(self.values.dtype)], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
            atexit.register(proc.kill)
            try:
                if proc.stdout.readline().strip() != "ready":
                    return
                mine, runs = [], {command: [] for command in self.commands}
                for _ in range(REPEAT):
                    mine.append(timed_once(ours, prepare))
                    for command in self.commands:
                        time.sleep(SETTLE_SECONDS)
                        proc.stdin.write(f"{command} 1\n")
                        proc.stdin.flush()
                        runs[command].append(float(proc.stdout.readline()))
                self.ours = statistics.median(mine)
                self.times = {command: statistics.median(t) for command, t in runs.items()}
            finally:
                proc.stdin.close()
                proc.wait()

    def note(self, n, seconds):
        text = _rate(n)(seconds)
        if self.ours is not None:
            text += f"; in turns with the peers ours {self.ours * 1e3:.2f} ms"
        for command, label in (("vqsort", "vqsort"), ("tbb", "tbb::parallel_sort"),
                               ("vqsort_pairs", "vqsort (key, index)"), ("tbb_pairs", "tbb::parallel_sort pairs")):
            if command in self.times:
                text += f", {label} {self.times[command] * 1e3:.2f} ms, ours/it {self.ours / self.times[command]:.3f}x"
        return text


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
    peers = Peers(values, ["vqsort", "tbb"])

    def setup():
        peers.measure(ours, values.copy)
        mine.setup()
        theirs.setup()

    def teardown():
        mine.teardown()
        theirs.teardown()

    return Job(label, lambda: ours(mine.take()), "ndarray.sort()", lambda: theirs.take().sort(),
               note=lambda seconds: peers.note(n, seconds), setup=setup, teardown=teardown, repeat=REPEAT)


def _argsort_job(label, n, values, ours, commands=()):
    peers = Peers(values, list(commands))
    return Job(label, lambda: ours(values), "argsort(kind='stable')", lambda: np.argsort(values, kind="stable"),
               note=lambda seconds: peers.note(n, seconds), setup=lambda: peers.measure(lambda: ours(values)),
               repeat=REPEAT)


def _turns_job(label, ours, theirs, peer, target, prepare=None):
    """A row with a target against NumPy: ours and NumPy's call in turns,
    their medians and the speed-up in the note."""
    result = {}

    def setup():
        result["ours"], result["theirs"] = alternated(ours, theirs, REPEAT, prepare)

    def note(_median):
        a, b = result["ours"], result["theirs"]
        return f"in turns: ours {a * 1e3:.3f} ms, {peer} {b * 1e3:.3f} ms, speed-up {b / a:.1f}x (target {target})"

    plain = (lambda: ours(prepare())) if prepare else ours
    other = (lambda: theirs(prepare())) if prepare else theirs
    return Job(label, plain, peer, other, note=note, setup=setup, repeat=REPEAT)


def jobs(size):
    sizes = [10**4, 10**6] if size == "small" else [10**4, 10**6, 10**7]
    rng = np.random.default_rng(5)
    out = []
    for n in sizes:
        for kind, values in _inputs(n, rng).items():
            out.append(_sort_job(f"sort_int64 {kind} n={n:,}", n, values, qn.sort_int64))
            out.append(_argsort_job(f"argsort_int64 {kind} n={n:,}", n, values, qn.argsort_int64,
                                    ["vqsort_pairs", "tbb_pairs"]))
        narrow32 = rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32)
        out.append(_sort_job(f"sort_int32 random n={n:,}", n, narrow32, qn.sort_int32))
        out.append(_argsort_job(f"argsort_int32 random n={n:,}", n, narrow32, qn.argsort_int32))
        floats = rng.standard_normal(n)
        floats[::97] = np.nan
        out.append(_argsort_job(f"argsort_float64 normal n={n:,}", n, floats, qn.argsort_float64))
        if n == 10**4:
            out.append(_turns_job(f"sort_int32 random n={n:,} in turns", qn.sort_int32, lambda a: a.sort(),
                                  "ndarray.sort()", "at least 2x", prepare=narrow32.copy))
        if n == 10**7:
            keys = _inputs(n, np.random.default_rng(5))["random"]
            for name, fn, arr in (("argsort_int64 random", qn.argsort_int64, keys),
                                  ("argsort_float64 normal", qn.argsort_float64, floats)):
                out.append(_turns_job(f"{name} n={n:,} in turns", lambda fn=fn, arr=arr: fn(arr),
                                      lambda arr=arr: np.argsort(arr, kind="stable"),
                                      "argsort(kind='stable')", "at least 60x"))
    return out
