"""flip_edges: valence flips on an irregular sphere, all cores beside one
thread (the speed-up is the scaling); Delaunay flips of random planar points
from a non-Delaunay start beside scipy.spatial.Delaunay of the same points
(a reference of scale: SciPy builds the triangulation from nothing).

The irregular start: a sphere with its points jittered, then random legal
flips (each joining the two opposite points of a random edge when they are
not joined yet; in the plane only when both new triangles keep their turn).
"""
import pathlib
import sys

import numpy as np

import quorel_native as qn
from benchlib import Job, sphere_with_faces

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from meshes import random_flips  # noqa: E402

NO_PAIRS = np.zeros((0, 2), np.int64)
VALENCE = dict(cosines=(0.5, 0.0, 0.0), flats=(0.01, 0.3), stop_share=0.0)
DELAUNAY = dict(cosines=(0.5, 0.0, 0.0), flats=(0.0, 0.5), stop_share=0.0)
ROUNDS = 10


def _flip(points, faces, region, rounds, params, threads):
    return qn.flip_edges(points, faces, NO_PAIRS, region, rounds, params["cosines"], params["flats"],
                         params["stop_share"], "plain", lambda: None, None, threads)


def _flips_made(points, faces, region, rounds, params):
    """The flips the rounds keep: one round at a time, each round's flips
    touch faces of their own, so a kept flip changes exactly two rows."""
    total, m = 0, len(faces)
    for _ in range(rounds):
        after = _flip(points, faces, region, 1, params, 0)
        kept = int((after != faces).any(axis=1).sum()) // 2
        total += kept
        faces = after
        if kept == 0 or (region is None and m * params["stop_share"] > kept):
            break
    return total


def _valence_jobs(target_faces, flips):
    data = {}

    def setup():
        if data:
            return
        rng = np.random.default_rng(0)
        points, faces = sphere_with_faces(target_faces)
        points = points + rng.normal(scale=1e-4, size=points.shape)
        data["points"], data["faces"] = points, random_flips(faces, rng, flips)
        data["made"] = _flips_made(data["points"], data["faces"], None, ROUNDS, VALENCE)

    label = f"flip_edges valence, {target_faces // 1000}k faces"
    note = lambda s: f"{data['made'] / s / 1e6:6.2f} M flips/s all cores"  # noqa: E731
    return [Job(label + ", all cores vs 1 thread",
                lambda: _flip(data["points"], data["faces"], None, ROUNDS, VALENCE, 0),
                "flip_edges threads=1",
                lambda: _flip(data["points"], data["faces"], None, ROUNDS, VALENCE, 1),
                note=note, setup=setup)]


def _delaunay_jobs(n_points, flips):
    from scipy.spatial import Delaunay

    data = {}

    def setup():
        if data:
            return
        rng = np.random.default_rng(1)
        points = np.c_[rng.uniform(size=(n_points, 2)), np.zeros(n_points)]
        tri = Delaunay(points[:, :2]).simplices.astype(np.int64)
        a, b, c = (points[tri[:, k], :2] for k in range(3))
        turn = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
        tri[turn < 0] = tri[turn < 0][:, [0, 2, 1]]
        data["points"], data["faces"] = points, random_flips(tri, rng, flips, points=points)
        data["region"] = np.ones(len(tri), bool)

    label = f"flip_edges Delaunay, {n_points // 1000}k points"
    return [Job(label + " (threads=0)",
                lambda: _flip(data["points"], data["faces"], data["region"], 200, DELAUNAY, 0),
                "scipy Delaunay",
                lambda: Delaunay(data["points"][:, :2]),
                setup=setup, repeat=3)]


def jobs(size):
    if size == "small":
        return _valence_jobs(40_000, 20_000) + _delaunay_jobs(50_000, 20_000)
    return _valence_jobs(640_000, 300_000) + _delaunay_jobs(1_000_000, 300_000)
