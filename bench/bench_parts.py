"""spread_parts on a long strip labelled at one end (one ring of faces per
pass, so as many passes as the strip is long), beside NumPy passes over the
work list of faces that still have an unlabelled corner.

The NumPy passes look at every face of the work list in every pass, so
their time grows with the square of the strip's length; the note gives our
time on a strip 20 times longer, which grows with its length alone.
"""
import time

import numpy as np

import quorel_native as qn
from benchlib import Job


def strip(k):
    """2k triangles in a row; points 0..k on top, k+1..2k+1 below."""
    i = np.arange(k, dtype=np.int64)
    upper = np.stack([i, k + 1 + i, i + 1], 1)
    lower = np.stack([i + 1, k + 1 + i, k + 2 + i], 1)
    return np.stack([upper, lower], 1).reshape(-1, 3), 2 * k + 2


def numpy_spread(faces, parts, n):
    labels = np.full(n, -1, np.int64)
    labels[:len(parts)] = parts
    work = np.flatnonzero((labels[faces] < 0).any(1))
    while len(work):
        corners = faces[work]
        got = labels[corners]
        unlabelled = got < 0
        count = unlabelled.sum(1)
        offering = (count > 0) & (count < 3)
        if not offering.any():
            break
        best = np.broadcast_to(got.max(1)[:, None], got.shape)
        take = unlabelled & offering[:, None]
        labels[corners[take]] = best[take]  # later faces' entries land last
        work = work[(labels[faces[work]] < 0).any(1)]
    return labels


def jobs(size):
    k = 400 if size == "small" else 4000
    faces, n = strip(k)
    parts = np.array([3], np.int64)
    assert (qn.spread_parts(faces, parts, n) == numpy_spread(faces, parts, n)).all()
    long_faces, long_n = strip(20 * k)

    def long_note(_):
        t0 = time.perf_counter()
        qn.spread_parts(long_faces, parts, long_n)
        return f"{len(faces)} faces; {len(long_faces)} faces: {(time.perf_counter() - t0) * 1e3:.2f} ms"

    return [Job(f"spread_parts strip {len(faces)} faces", lambda: qn.spread_parts(faces, parts, n),
                "NumPy passes", lambda: numpy_spread(faces, parts, n), note=long_note)]
