"""edt_feature_transform and edt_distances beside SciPy's distance_transform_edt.

The feature transform is timed against distance_transform_edt(free,
return_distances=False, return_indices=True); the distances against the
NumPy step by which distance_transform_edt turns its indices into
distances. Both on one thread and on all cores. The note gives the peak
memory the call takes beyond its arrays, measured in a fresh process.
Two more rows per grid and density: both steps (feature transform, then
distances) against distance_transform_edt(free, return_indices=True), and
the feature transform on all cores against one thread; their notes give
the medians of calls made in turns.
"""
import os
import subprocess
import sys

import numpy as np

import quorel_native as qn
from benchlib import Job, alternated

try:
    from scipy import ndimage
except ImportError:  # pragma: no cover
    ndimage = None


def scipy_features(free):
    return ndimage.distance_transform_edt(free, return_distances=False, return_indices=True)


def scipy_distance_step(indices):
    # distance_transform_edt's own distance step (SciPy 1.10), given the indices.
    dt = indices - np.indices(indices.shape[1:], dtype=indices.dtype)
    dt = dt.astype(np.float64)
    np.multiply(dt, dt, dt)
    dt = np.add.reduce(dt, axis=0)
    return np.sqrt(dt)


# Runs one call in a fresh process and prints the resident memory it took
# beyond what the process held before (its inputs and `out` included there).
MEMORY_PROBE = r"""
import sys
import numpy as np
shape = tuple(int(s) for s in sys.argv[1].split("x"))
density, what = float(sys.argv[2]), sys.argv[3]
free = np.random.default_rng(0).random(shape) >= density
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
if what.startswith("ours"):
    import quorel_native as qn
    indices = np.ones((len(shape),) + shape, np.int32)
    if what == "ours-ft":
        run = lambda: qn.edt_feature_transform(free, indices)
    else:
        qn.edt_feature_transform(free, indices)
        dist = np.ones(shape)
        run = lambda: qn.edt_distances(indices, dist)
else:
    from scipy import ndimage
    if what == "scipy-ft":
        run = lambda: ndimage.distance_transform_edt(free, return_distances=False, return_indices=True)
    else:
        indices = ndimage.distance_transform_edt(free, return_distances=False, return_indices=True)
        def run():
            dt = indices - np.indices(indices.shape[1:], dtype=indices.dtype)
            dt = dt.astype(np.float64)
            np.multiply(dt, dt, dt)
            return np.sqrt(np.add.reduce(dt, axis=0))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restarts the peak from the current size
base = status("VmRSS:")
result = run()
print(status("VmHWM:") - base)
"""


def extra_peak(shape, density, what):
    try:
        done = subprocess.run([sys.executable, "-c", MEMORY_PROBE, "x".join(map(str, shape)), str(density), what],
                              capture_output=True, text=True, timeout=600, check=True)
        return int(done.stdout.split()[-1])
    except (OSError, subprocess.SubprocessError, ValueError, IndexError):
        return None


def memory_note(shape, density, kind, out_bytes):
    def note(_median):
        ours = extra_peak(shape, density, f"ours-{kind}")
        ref = extra_peak(shape, density, f"scipy-{kind}")
        if ours is None or ref is None:
            return "peak memory: n/a"
        mb = 1 << 20
        return (f"peak beyond out +{ours / mb:.1f} MB ({100 * ours / out_bytes:.1f}% of out "
                f"{out_bytes / mb:.0f} MB); SciPy +{ref / mb:.0f} MB")
    return note


def in_turns(ours, theirs, label, target, rounds=5):
    """A note from the medians of our call and theirs made in turns."""
    def note(_median):
        a, b = alternated(ours, theirs, rounds)
        return f"in turns: ours {a * 1e3:.1f} ms, {label} {b * 1e3:.1f} ms, ratio {b / a:.1f}x (target {target})"
    return note


def jobs(size):
    if ndimage is None:
        raise ImportError("scipy is needed for the distance transform benchmarks")
    shapes = [(512, 512), (64, 64, 64)] if size == "small" else [(4096, 4096), (256, 256, 256)]
    densities = [0.001, 0.05, 0.5]
    all_cores = f"threads=0 ({os.cpu_count()} cores)"
    result = []
    for shape in shapes:
        label = "x".join(map(str, shape))
        indices = np.zeros((len(shape),) + shape, np.int32)
        dist = np.zeros(shape)
        for density in densities:
            free = np.random.default_rng(0).random(shape) >= density
            name = f"edt {label} {100 * density:g}% features"
            for threads, tlabel in [(1, "threads=1"), (0, all_cores)]:
                result.append(Job(
                    f"{name} ft {tlabel}",
                    lambda free=free, indices=indices, threads=threads:
                        qn.edt_feature_transform(free, indices, threads=threads),
                    "scipy distance_transform_edt", lambda free=free: scipy_features(free),
                    note=memory_note(shape, density, "ft", indices.nbytes) if threads == 0 else None))
            # The indices of the distances are this grid's feature transform.
            for threads, tlabel in [(1, "threads=1"), (0, all_cores)]:
                result.append(Job(
                    f"{name} distances {tlabel}",
                    lambda indices=indices, dist=dist, threads=threads:
                        qn.edt_distances(indices, dist, threads=threads),
                    "scipy edt distance step", lambda indices=indices: scipy_distance_step(indices),
                    setup=lambda free=free, indices=indices: qn.edt_feature_transform(free, indices),
                    note=memory_note(shape, density, "dist", dist.nbytes) if threads == 0 else None,
                    repeat=11))  # a few milliseconds, bound by memory bandwidth: more runs steady the median

            def both(free=free, indices=indices, dist=dist):
                qn.edt_feature_transform(free, indices)
                qn.edt_distances(indices, dist)

            def scipy_both(free=free):
                return ndimage.distance_transform_edt(free, return_indices=True)

            result.append(Job(f"{name} ft+distances {all_cores}", both, "scipy distance_transform_edt", scipy_both,
                              note=in_turns(both, scipy_both, "SciPy", "at least 60x", rounds=3)))
            one = lambda free=free, indices=indices: qn.edt_feature_transform(free, indices, threads=1)  # noqa: E731
            every = lambda free=free, indices=indices: qn.edt_feature_transform(free, indices)  # noqa: E731
            result.append(Job(f"{name} ft all cores over one thread", every, "ours threads=1", one,
                              note=in_turns(every, one, "threads=1", "at least 12x, the 60x over the 5x")))
    return result
