"""relax_points against a plain transcription of one relaxation pass and its
undo step, bit for bit, and the pass's invariants."""
import math

import numpy as np
import pytest

import meshes
import quorel_native as qn
import relaxref as ref
from helpers import MODES, NO_FIXED, NO_PAIRS, bits

COSINES = (0.2, 0.0)  # FOLD_GUARD, FACING
FLAT = 0.01


def relaxed(points, faces, pairs=NO_PAIRS, fixed=NO_FIXED, weight=0.5, cosines=COSINES, flat=FLAT, dot="plain",
            threads=0):
    return qn.relax_points(points, faces, np.asarray(pairs, np.int64).reshape(-1, 2), np.asarray(fixed, bool),
                           cosines, flat, weight, dot, threads)


def check(points, faces, pairs=NO_PAIRS, fixed=NO_FIXED, weight=0.5, cosines=COSINES, flat=FLAT, modes=MODES):
    """Every mode equals the transcription, and every row is bitwise the
    input row or its moved row; returns the plain result and the moved rows."""
    out = []
    for mode in modes:
        got = relaxed(points, faces, pairs, fixed, weight, cosines, flat, mode)
        want, moved = ref.relax(points, faces, pairs, fixed, cosines, flat, weight, mode)
        assert np.array_equal(bits(got), bits(want)), mode
        assert ((bits(got) == bits(points)).all(1) | (bits(got) == bits(moved)).all(1)).all()
        out.append((got, moved))
    return out[0]


def jitter(points, rng, scale):
    return points + rng.normal(scale=scale, size=points.shape)


def fan():
    """Three triangles on the edge 0-1 (its ends are corners), an isolated
    point 5 and a point 6 on one triangle only."""
    points = np.array([[0, 0, 0], [1, 0, 0], [0.5, 1, 0], [0.5, -1, 0.1], [0.4, 0.2, 1], [7, 7, 7], [1, 1, 0.3]],
                      np.float64)
    faces = np.array([[0, 1, 2], [1, 0, 3], [0, 1, 4], [1, 6, 2]], np.int64)
    return points, faces


@pytest.mark.parametrize("name", ["sphere", "torus", "grid", "grid with lines", "fan", "large torus"])
@pytest.mark.parametrize("weight", [0.3, 1.0, 4.0])
def test_against_transcription(name, weight):
    rng = np.random.default_rng(len(name))
    pairs, fixed = NO_PAIRS, NO_FIXED
    if name == "sphere":
        points, faces = meshes.uv_sphere(12, 18)
        points = jitter(points, rng, 0.03)
        fixed = rng.random(len(points) // 2) < 0.1  # covers only the first half
    elif name == "torus":
        points, faces = meshes.torus(18, 10)
        points = jitter(points, rng, 0.05)
        pairs = [[i * 10, (i + 1) % 18 * 10] for i in range(18)] + [[3, 3], [0, 55]]  # a line, a non-edge
    elif name == "fan":
        points, faces = fan()
    elif name == "large torus":
        points, faces = meshes.torus(50, 30)  # 3000 faces
        points = jitter(points, rng, 0.04)
        fixed = rng.random(len(points)) < 0.05
    else:
        points, faces = meshes.grid(10)
        points = jitter(points, rng, 0.15) * [1, 1, 0.2]
        if name == "grid with lines":
            pairs = [[i * 11 + 5, (i + 1) * 11 + 5] for i in range(10)] + [[60, 61], [61, 62]]
    check(points, faces, pairs, fixed, weight)


def test_invariants_on_a_plane():
    rng = np.random.default_rng(5)
    points, faces = meshes.grid(12)
    points[:, :2] += rng.uniform(-0.2, 0.2, (len(points), 2))
    points[points[:, 0] < 0.5, 0] = 0.0  # the border x = 0 stays a line
    isolated = len(points)
    points = np.vstack([points, [3.5, 3.5, 0.0]])
    fixed = np.zeros(40, bool)
    fixed[[20, 30]] = True
    # Point 50 ends one feature edge, point 12 is the end of two border
    # edges and a third feature edge: corners both.
    pairs = [[50, 51], [12, 24]]
    got, moved = check(points, faces, pairs, fixed, weight=0.7)
    assert (got[:, 2] == 0).all()
    for i in [12, 20, 30, 50, 51, isolated]:
        assert np.array_equal(bits(got[i]), bits(points[i])) and np.array_equal(bits(moved[i]), bits(points[i]))
    border = [i for i in range(1, 12)]  # x = 0, y from 1 to 11: on two border edges each
    assert (got[border, 0] == 0).all() and (moved[border, 1] != points[border, 1]).all()
    # Most interior points move.
    assert (got != points).any(axis=1).sum() > len(points) // 2


def test_a_zero_normal_sum_moves_the_whole_way():
    # One triangle twice, once each way round: the normals cancel, so every
    # point (smooth: each edge has two opposite faces) moves all the way to
    # its neighbours' centroid. The pair was folded before and is no deeper.
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float64)
    faces = np.array([[0, 1, 2], [0, 2, 1]], np.int64)
    got, moved = check(points, faces, weight=1.0)
    assert np.array_equal(got, [[0.5, 0.5, 0.0], [0.0, 0.5, 0.0], [0.5, 0.0, 0.0]])


def test_weight_zero_gives_the_input():
    rng = np.random.default_rng(2)
    points, faces = meshes.uv_sphere(10, 14)
    points = jitter(points, rng, 0.05)
    points[3] = [-0.0, 0.25, -0.0]
    got, _ = check(points, faces, weight=0.0)
    assert np.array_equal(got, points)


@pytest.mark.parametrize("weight", [math.nan, math.inf, -math.inf])
def test_weights_that_are_not_finite(weight):
    points, faces = fan()
    got, moved = check(points, faces, weight=weight)
    assert not np.isfinite(moved).any()
    rng = np.random.default_rng(1)
    points, faces = meshes.torus(10, 8)
    check(jitter(points, rng, 0.05), faces, weight=weight)


def test_feature_neighbour_order_shows_in_signed_zeros():
    # A strip whose border points sit at z = -0.0 or +0.0: a border point
    # slides along its border line, and the sign of the line's zero z
    # depends on which feature neighbour is taken first.
    rng = np.random.default_rng(4)
    points, faces = meshes.grid(4)
    points[:, :2] += rng.uniform(-0.2, 0.2, (len(points), 2))
    points[:, 2] = np.where(rng.random(len(points)) < 0.5, -0.0, 0.0)
    got, _ = check(points, faces)
    other, _ = ref.relax(points, faces, NO_PAIRS, NO_FIXED, COSINES, FLAT, 0.5, "plain", feature_order="reversed")
    assert not np.array_equal(bits(got), bits(other)) and np.array_equal(got, other)


def test_moves_that_would_turn_or_meet_are_undone():
    # Point 4 sits off centre in a square of four triangles; its neighbours'
    # centroid is the centre, so a weight of 5 takes it out of the square and
    # turns a triangle over, and the move is put back.
    points = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.3, 0.5, 0]], np.float64)
    faces = np.array([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]], np.int64)
    got, moved = check(points, faces, weight=5.0)
    assert moved[4, 0] > 1 and np.array_equal(got[4], points[4])
    got, moved = check(points, faces, weight=1.0)
    assert np.array_equal(got[4], [0.5, 0.5, 0.0])
    # With a point already at the centre, the same move lands on it.
    got, moved = check(np.vstack([points, [0.5, 0.5, 0.0]]), faces, weight=1.0)
    assert np.array_equal(moved[4], [0.5, 0.5, 0.0]) and np.array_equal(got[4], points[4])


def test_threads_and_layouts_agree():
    rng = np.random.default_rng(9)
    points, faces = meshes.uv_sphere(90, 120)  # above the loops' piece lengths
    points = jitter(points, rng, 0.004)
    pairs = np.array([[1 + 120 * 40 + j, 1 + 120 * 40 + (j + 1) % 120] for j in range(120)], np.int64)
    fixed = rng.random(len(points)) < 0.01
    want = relaxed(points, faces, pairs, fixed, weight=2.5)
    assert (want != points).any(axis=1).sum() > len(points) // 2
    for threads in [1, 2, 5]:
        assert np.array_equal(bits(relaxed(points, faces, pairs, fixed, weight=2.5, threads=threads)), bits(want))
    big = np.zeros((2 * len(points), 6))
    big[::2, 1::2] = points
    big_f = np.asfortranarray(faces)
    big_p = np.repeat(pairs, 2, 0)[::-2]
    big_x = np.repeat(fixed, 3)[::3]
    sliced = qn.relax_points(big[::2, 1::2], big_f, big_p, big_x, COSINES, FLAT, 2.5, "plain")
    assert np.array_equal(bits(sliced), bits(want))


def test_many_faces_in_no_order():
    # Enough faces for the normal sums to be made block by block on several
    # threads, shuffled so that every point's faces lie far apart.
    rng = np.random.default_rng(4)
    points, faces = meshes.uv_sphere(130, 128)
    points = jitter(points, rng, 0.002)
    faces = faces[rng.permutation(len(faces))]
    want, _ = ref.relax(points, faces, NO_PAIRS, NO_FIXED, COSINES, FLAT, 0.5, "plain")
    for threads in [1, 3, 0]:
        assert np.array_equal(bits(relaxed(points, faces, threads=threads)), bits(want)), threads


def test_inputs_are_not_written():
    points, faces = fan()
    copies = points.copy(), faces.copy()
    relaxed(points, faces, weight=3.0)
    assert np.array_equal(points, copies[0]) and np.array_equal(faces, copies[1])


SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float64)
GOOD = dict(points=SQUARE, faces=np.array([[0, 1, 2], [0, 2, 3]], np.int64), pairs=NO_PAIRS, fixed=NO_FIXED,
            cosines=COSINES, flat=FLAT, weight=0.5, dot="plain")


@pytest.mark.parametrize("change, message", [
    (dict(dot="lanes ", points=np.zeros((2, 4))), "dot: plain, fused or lanes"),
    (dict(points=np.zeros((2, 4)), faces=np.zeros((1, 4), np.int64)), "points (n, 3) wanted"),
    (dict(points=np.array([[0, 0, math.nan]]), faces=np.array([[0, 1, 5]])), "a point is not finite"),
    (dict(faces=np.array([[0, 1, 4]]), pairs=np.zeros((1, 3), np.int64)), "index out of range"),
    (dict(faces=np.array([[2, 1, 2]]), pairs=np.zeros((1, 3), np.int64)), "a triangle has a corner twice"),
    (dict(pairs=np.zeros((1, 3), np.int64), fixed=np.zeros(9, bool)), "pairs (k, 2) wanted"),
    (dict(pairs=np.array([[2, -1]]), fixed=np.zeros(9, bool)), "index out of range"),
    (dict(fixed=np.zeros(5, bool)), "more fixed marks than points"),
])
def test_errors_in_order(change, message):
    with pytest.raises(ValueError) as info:
        qn.relax_points(**{**GOOD, **change})
    assert str(info.value) == message


@pytest.mark.parametrize("change, name, kind", [
    (dict(points=np.zeros((4, 3), np.float32)), "points", TypeError),
    (dict(fixed=np.zeros(4, np.uint8)), "fixed", TypeError),
    (dict(weight="x"), "weight", TypeError),
    (dict(cosines=(1.0,)), "cosines", ValueError),
])
def test_argument_conversion(change, name, kind):
    with pytest.raises(kind) as info:
        qn.relax_points(**{**GOOD, **change})
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_shorter_fixed_empty_mesh_and_signature():
    fixed = np.array([True, False])
    got = qn.relax_points(**{**GOOD, "fixed": fixed, "weight": 1.0})
    assert np.array_equal(got[0], SQUARE[0])
    empty = qn.relax_points(np.zeros((0, 3)), np.zeros((0, 3), np.int64), NO_PAIRS, NO_FIXED, COSINES, FLAT, 0.5,
                            "fused", threads=2)
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    assert qn.relax_points.__text_signature__ == \
        "(points, faces, pairs, fixed, cosines, flat, weight, dot, threads=0)"
    assert qn.relax_points.__doc__ == (
        "isoremesh._relax: the points moved (see relax). cosines: (FOLD_GUARD, FACING); flat:\n"
        "FLAT_TRIANGLE; weight: RELAX_WEIGHT; else as split_edges.")
    assert qn.__all__.index("flip_edges") < qn.__all__.index("relax_points") < qn.__all__.index("undo_turned")
