"""Meshes where one edge lies in many faces (a face repeated, a fan of faces
round one edge) beside an ordinary sphere: the remeshing functions give
what the plain-Python models give, with per-point lists far longer than a
valence (their order in the tables is the one the models assume)."""
import numpy as np
import pytest

import quorel_native as qn
import flipref
from collapseref import collapse_ref
from helpers import NO_FIXED, NO_PAIRS
from meshes import uv_sphere
from relaxref import relax
from splitref import split_reference

COPIES = 300


def crowded(kind):
    """A noisy sphere, then `COPIES` faces on one edge of points of its own."""
    rng = np.random.default_rng(3)
    p, f = uv_sphere(8, 10)
    p = p + rng.normal(scale=0.02, size=p.shape)
    n = len(p)
    if kind == "repeated":
        extra = np.array([[0.0, 0.0, 3.0], [0.3, 0.0, 3.0], [0.0, 0.3, 3.0]])
        more = np.tile([[n, n + 1, n + 2]], (COPIES, 1))
    else:
        t = np.linspace(0.0, 2.0 * np.pi, COPIES, endpoint=False)
        extra = np.vstack([[0.0, 0.0, 3.0], [0.4, 0.0, 3.0],
                           np.c_[np.full(COPIES, 0.2), 0.1 * np.cos(t), 3.0 + 0.1 * np.sin(t)]])
        more = np.c_[np.full(COPIES, n), np.full(COPIES, n + 1), n + 2 + np.arange(COPIES)]
    # The crowded faces first and last, so their corners head and end the lists.
    faces = np.vstack([more[: COPIES // 2], f, more[COPIES // 2:]]).astype(np.int64)
    return np.vstack([p, extra]), faces


class Seeded:
    def __init__(self):
        self.rng = np.random.default_rng(11)

    def __call__(self, c):
        return self.rng.permutation(c).astype(np.int64)


@pytest.mark.parametrize("kind", ["repeated", "fan"])
@pytest.mark.parametrize("threads", [0, 1])
def test_one_edge_in_many_faces(kind, threads):
    points, faces = crowded(kind)
    lengths = (0.45, 0.6 ** 2, 1e-6)
    cosines = (0.0, 0.2, -0.5, -1.0)
    got = qn.collapse_edges(points, faces, NO_PAIRS, NO_FIXED, lengths, cosines, 0.0, 6, 2, "plain",
                            lambda: None, Seeded(), None, threads)
    want = collapse_ref(points, faces, NO_PAIRS, NO_FIXED, lengths, cosines, 0.0, 6, 2, "plain",
                        lambda: None, Seeded())
    for x, y in zip(got[:3], want[:3]):
        np.testing.assert_array_equal(x, y)
    assert got[3] == want[3]

    flip = dict(cosines=(0.5, 0.0, 0.0), flats=(0.01, 0.3))
    got = qn.flip_edges(points, faces, NO_PAIRS, None, 6, flip["cosines"], flip["flats"], 0.0, "plain",
                        lambda: None, None, threads)
    want = flipref.flip_rounds(points, faces, NO_PAIRS, None, 6, flip["cosines"], flip["flats"], 0.0, "plain",
                               lambda: None)
    np.testing.assert_array_equal(got, want)

    got = qn.relax_points(points, faces, NO_PAIRS, NO_FIXED, (0.0, 0.2), 1e-3, 0.5, "plain", threads)
    np.testing.assert_array_equal(got, relax(points, faces, NO_PAIRS, NO_FIXED, (0.0, 0.2), 1e-3, 0.5, "plain")[0])

    got = qn.split_edges(points, faces, NO_PAIRS, NO_FIXED, 0.3, 10**9, 2, 0, (0.0, 0.2, -0.5), (1e-3, 0.2), 0.0,
                         "plain", lambda: None, None, threads)
    want = split_reference(points, faces, NO_PAIRS, NO_FIXED, 0.3, 10**9, 2)
    for x, y in zip(got[:3], want[:3]):
        np.testing.assert_array_equal(x, y)
