"""undo_turned against a plain transcription of the undo rounds, bit for bit."""
import math

import numpy as np
import pytest

import meshes
import quorel_native as qn
import relaxref as ref
from helpers import MODES, bits, f64, i64

COSINES = (0.2, 0.0)  # FOLD_GUARD, FACING
FLAT = 0.01


def undone(before, after, faces, joined=None, cosines=COSINES, flat=FLAT, dot="plain", threads=0):
    if joined is None:
        joined = ref.adjacent_pairs(faces, len(before))
    return qn.undo_turned(f64(before), f64(after), i64(faces), i64(joined, 2), cosines, flat, dot, threads)


def check(before, after, faces, joined=None, cosines=COSINES, flat=FLAT, modes=MODES):
    """The result of every mode equals the transcription's, and every row is
    the after row or the before row; returns the plain result."""
    before, after = f64(before), f64(after)
    if joined is None:
        joined = ref.adjacent_pairs(faces, len(before))
    results = []
    for mode in modes:
        got = undone(before, after, faces, joined, cosines, flat, mode)
        want = ref.undo(before, after, faces, joined, cosines, flat, mode)
        assert np.array_equal(bits(got), bits(want)), mode
        row_is_after = (bits(got) == bits(after)).all(axis=1)
        row_is_before = (bits(got) == bits(before)).all(axis=1)
        assert (row_is_after | row_is_before).all()
        results.append(got)
    return results[0]


# Two triangles on the edge 0-1 in the plane z = 0, apexes 2 and 3.
KITE = f64([[0, 0, 0], [1, 0, 0], [0.5, 1, 0], [0.5, -1, 0]])
KITE_FACES = i64([[0, 1, 2], [1, 0, 3]])


def test_apex_moved_across_its_edge_is_put_back():
    after = KITE.copy()
    after[2] = [0.5, -0.5, 0.0]  # turns triangle 0 over
    after[3] = [0.5, -1.1, 0.0]  # a harmless move of the other apex
    # Without the pair: only the turned triangle's moved corner goes back.
    got = check(KITE, after, KITE_FACES, joined=[])
    assert np.array_equal(got[2], KITE[2]) and np.array_equal(got[3], after[3])
    # With it, the pair is folded too, and both apexes go back.
    got = check(KITE, after, KITE_FACES)
    assert np.array_equal(got, KITE)


@pytest.mark.parametrize("facing, kept", [(0.0, False), (-0.1, True)])
def test_zero_normal_before_turns_exactly_when_facing_is_not_negative(facing, kept):
    before = f64([[0, 0, 0], [1, 0, 0], [2, 0, 0]])  # no area: the unit normal is zero
    after = before.copy()
    after[2] = [2, 1, 0]
    got = check(before, after, [[0, 1, 2]], cosines=(0.2, facing))
    assert np.array_equal(got, after if kept else before)


@pytest.mark.parametrize("flat", [0.01, -1.0])
def test_zero_area_after_is_put_back_whatever_the_flat_limit(flat):
    before = f64([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    after = before.copy()
    after[2] = [2, 0, 0]  # onto the line of the other two: an exactly zero normal
    got = check(before, after, [[0, 1, 2]], flat=flat)
    assert np.array_equal(got, before)


@pytest.mark.parametrize("deeper, put_back", [(2e-9, True), (0.5e-9, False)])
def test_a_fold_already_there_is_undone_only_when_it_deepens_past_1e9(deeper, put_back):
    # Triangle 1 lies folded over triangle 0 (cosine near -0.955, below the
    # guard 0.0) before the move; the move deepens the fold a little.
    phi = 0.3
    before = f64([[0, 0, 0], [1, 0, 0], [0.5, 1, 0], [0.5, math.cos(phi), math.sin(phi)]])
    after = before.copy()
    turned = math.acos(math.cos(phi) + deeper)
    after[3] = [0.5, math.cos(turned), math.sin(turned)]
    cosines = (0.0, 0.0)
    faces = [[0, 1, 2], [1, 0, 3]]
    got = check(before, after, faces, cosines=cosines)
    assert np.array_equal(got[3], before[3] if put_back else after[3])


def test_points_moved_onto_one_spot_are_both_put_back():
    before = f64([[0, 0, 0], [10, 0, 0], [0, 10, 0], [2, 2, 1], [12, 2, 1], [2, 12, 1]])
    after = before.copy()
    after[0] = after[3] = [1, 1, 0.5]
    got = check(before, after, [[0, 1, 2], [3, 4, 5]], joined=[])
    assert np.array_equal(got, before)
    # Onto a point that stays: only the moved one goes back.
    after = before.copy()
    after[0] = before[3]
    got = check(before, after, [[0, 1, 2], [3, 4, 5]], joined=[])
    assert np.array_equal(got, before)


def test_signed_zeros():
    before = f64([[0, 0, 0], [10, 0, 0], [0, 10, 0], [2, 2, 1], [12, 2, 1], [2, 12, 1]])
    # +0.0 to -0.0 is no move: the after row, -0.0 and all, is the result.
    after = before.copy()
    after[0] = [-0.0, -0.0, 0.0]
    got = check(before, after, [[0, 1, 2], [3, 4, 5]], joined=[])
    assert np.array_equal(bits(got), bits(after))
    # Two moved points that differ only in the sign of a zero coincide.
    after[0] = [1, 1, -0.0]
    after[3] = [1, 1, 0.0]
    got = check(before, after, [[0, 1, 2], [3, 4, 5]], joined=[])
    assert np.array_equal(got, before)


def test_without_triangles_nothing_is_put_back():
    before = f64([[0, 0, 0], [1, 0, 0], [2, 0, 0]])
    after = f64([[5, 5, 5], [5, 5, 5], [2, 0, 0]])
    got = undone(before, after, i64([]), [])
    assert np.array_equal(bits(got), bits(after))
    # A round runs for a triangle elsewhere: the coincident moved points,
    # in no triangle, go back.
    before = np.vstack([before, KITE])
    after = np.vstack([after, KITE])
    after[5] = [0.5, 1.5, 0]
    got = check(before, after, KITE_FACES + 3)
    assert np.array_equal(got[:2], before[:2]) and np.array_equal(got[5], after[5])


def jittered(points, rng, scale, share):
    moved = rng.random(len(points)) < share
    after = points + moved[:, None] * rng.normal(scale=scale, size=points.shape)
    # A few moved points onto others, and one -0.0.
    for i, j in rng.integers(0, len(points), (3, 2)):
        after[i] = after[j]
    after[0, 0] = -after[0, 0] if after[0, 0] == 0 else after[0, 0]
    return after


@pytest.mark.parametrize("name, scale", [("sphere", 0.03), ("sphere", 0.2), ("torus", 0.3), ("grid", 0.4),
                                         ("large sphere", 0.01)])
def test_random_moves_on_meshes(name, scale):
    rng = np.random.default_rng(len(name) * 100 + int(scale * 100))
    points, faces = {"sphere": lambda: meshes.uv_sphere(12, 20), "torus": lambda: meshes.torus(16, 10),
                     "grid": lambda: meshes.grid(12), "large sphere": lambda: meshes.uv_sphere(40, 50)}[name]()
    after = jittered(points, rng, scale, 0.5)
    for cosines, flat in [(COSINES, FLAT), ((0.9, 0.5), 0.1), ((-0.5, -0.2), -1.0)]:
        got = check(points, after, faces, cosines=cosines, flat=flat)
        assert (bits(got) != bits(after)).any()


@pytest.mark.parametrize("joined", ["adjacent", "random"])
def test_six_rounds_at_most(joined):
    # Everything but point 0 lifted: each round puts back one more ring of
    # points around it, and the rings beyond the sixth stay lifted.
    points, faces = meshes.grid(10)
    after = points + [0.0, 0.0, 10.0]
    after[0] = points[0]
    # Pairs in any order, repeated, reversed, not sharing an edge.
    pairs = None if joined == "adjacent" else np.random.default_rng(7).integers(0, len(faces), (300, 2))
    got = check(points, after, faces, joined=pairs, cosines=(0.5, 0.3))
    if joined == "adjacent":
        assert ref.last_rounds == 6
        back = (got == points).all(axis=1).reshape(11, 11)
        assert back[:6, :6].all() and not back[8:, 8:].any()


def test_threads_and_layouts_agree():
    rng = np.random.default_rng(3)
    points, faces = meshes.uv_sphere(90, 120)  # above the loops' piece lengths
    after = jittered(points, rng, 0.02, 0.6)
    # The adjacent pairs of a large mesh, by NumPy: the faces on each edge.
    half = np.stack([faces, np.roll(faces, -1, axis=1)], -1).reshape(-1, 2)
    key = half.min(1) * len(points) + half.max(1)
    order = np.argsort(key, kind="stable")
    same = key[order][1:] == key[order][:-1]
    joined = np.stack([order[:-1][same] // 3, order[1:][same] // 3], 1)
    want = undone(points, after, faces, joined, threads=0)
    for threads in [1, 2, 5]:
        assert np.array_equal(bits(undone(points, after, faces, joined, threads=threads)), bits(want))
    fortran = qn.undo_turned(np.asfortranarray(points), np.asfortranarray(after), np.asfortranarray(faces),
                             np.asfortranarray(joined), COSINES, FLAT, "plain")
    assert np.array_equal(bits(fortran), bits(want))
    big_b = np.zeros((len(points), 6))
    big_b[:, ::2] = points
    big_a = np.zeros((2 * len(points), 3))
    big_a[::2] = after
    big_f = np.zeros((len(faces), 6), np.int64)
    big_f[:, 1::2] = faces
    sliced = qn.undo_turned(big_b[:, ::2], big_a[-2::-2][::-1], big_f[:, 1::2], np.repeat(joined, 2, 0)[::2],
                            COSINES, FLAT, "plain")
    assert np.array_equal(bits(sliced), bits(want))


def test_inputs_are_not_written():
    after = KITE.copy()
    after[2] = [0.5, -0.5, 0.0]
    copies = [KITE.copy(), after.copy()]
    undone(KITE, after, KITE_FACES)
    assert np.array_equal(KITE, copies[0]) and np.array_equal(after, copies[1])


GOOD = dict(before=KITE, after=KITE, faces=KITE_FACES, joined=i64([[0, 1]], 2), cosines=COSINES, flat=FLAT,
            dot="plain")


@pytest.mark.parametrize("change, message", [
    (dict(dot="Plain", before=np.zeros((2, 4))), "dot: plain, fused or lanes"),
    (dict(before=np.zeros((2, 4)), faces=i64([[0, 1, 9]])), "points (n, 3) wanted"),
    (dict(before=f64([[0, 0, math.nan]]), faces=i64([[0, 1, 9]])), "a point is not finite"),
    (dict(faces=i64([[0, 1, 4]])), "index out of range"),
    (dict(faces=i64([[0, 1, -1]])), "index out of range"),
    (dict(faces=i64([[0, 0, 1]]), after=np.zeros((1, 4))), "a triangle has a corner twice"),
    (dict(faces=np.zeros((1, 2), np.int64)), "faces (m, 3) wanted"),
    (dict(after=np.zeros((4, 4))), "points (n, 3) wanted"),
    (dict(after=f64([[0, 0, math.inf]]), joined=np.zeros((1, 3), np.int64)), "a point is not finite"),
    (dict(after=KITE[:3], joined=np.zeros((1, 3), np.int64)), "as many points after as before wanted"),
    (dict(joined=np.zeros((1, 3), np.int64)), "joined (k, 2) wanted"),
    (dict(joined=i64([[0, 1], [2, 0]], 2)), "triangle index out of range"),
    (dict(joined=i64([[0, -1]], 2)), "triangle index out of range"),
])
def test_errors_in_order(change, message):
    with pytest.raises(ValueError) as info:
        qn.undo_turned(**{**GOOD, **change})
    assert str(info.value) == message


@pytest.mark.parametrize("change, name, kind", [
    (dict(before=np.zeros(3)), "before", TypeError),
    (dict(joined=np.zeros((1, 2))), "joined", TypeError),
    (dict(cosines=(1.0, 2.0, 3.0)), "cosines", ValueError),
    (dict(threads=-1), "threads", OverflowError),
])
def test_argument_conversion(change, name, kind):
    with pytest.raises(kind) as info:
        qn.undo_turned(**{**GOOD, **change})
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_empty_joined_and_signature():
    got = qn.undo_turned(KITE, KITE, KITE_FACES, np.zeros((0, 2), np.int64), COSINES, FLAT, "lanes", threads=3)
    assert np.array_equal(got, KITE) and got.flags.c_contiguous and got.dtype == np.float64
    assert qn.undo_turned.__text_signature__ == "(before, after, faces, joined, cosines, flat, dot, threads=0)"
    assert qn.undo_turned.__doc__ == (
        "isoremesh._undo_turns with joined given: after, with the moves undone that turn or\n"
        "fold triangles (see undo_turns).")
