"""split_edges: one round and several against a transcription of the rounds
(without flips), the cases the rounds single out, the invariants with flips
on, the callbacks and the errors."""
import numpy as np
import pytest

import quorel_native as qn
from helpers import NO_FIXED, NO_PAIRS, Calls, Tolerated, bits, edges_of
from meshes import grid, torus, uv_sphere
from splitref import split_reference

COSINES = (0.0, 0.0, -0.5)   # FOLD_GUARD, FACING, FOLD_COSINE
FLATS = (1e-12, 1e-6)        # FLAT_TRIANGLE, FLIP_FLAT


def split(points, faces, pairs=NO_PAIRS, fixed=NO_FIXED, max_length=1.0, max_faces=10**9, rounds=1, flips=0,
          check=None, tolerated=None, threads=0, dot="plain", stop_share=0.05):
    return qn.split_edges(np.asarray(points, float), np.asarray(faces, np.int64), np.asarray(pairs, np.int64),
                          np.asarray(fixed, bool), max_length, max_faces, rounds, flips, COSINES, FLATS,
                          stop_share, dot, check if check is not None else Calls(), tolerated, threads)


def mean_edge(points, faces):
    e = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    return np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean()


def noisy_sphere(seed=1):
    p, f = uv_sphere(8, 11)
    return p + np.random.default_rng(seed).normal(0, 0.02, p.shape), f


def noisy_grid(seed=2):
    p, f = grid(6)
    rng = np.random.default_rng(seed)
    p[:, :2] += rng.uniform(-0.2, 0.2, (len(p), 2))
    p[:, 2] = rng.uniform(-0.1, 0.1, len(p))
    return p, f


def three_on_an_edge():
    p = np.array([[0, 0, 0], [3, 0, 0], [1, 1, 0], [1, -1, 0], [1, 0, 1], [5, 5, 5.0]])
    return p, np.array([[0, 1, 2], [1, 0, 3], [0, 1, 4]])


def few_long_faces():
    """A fine grid with one point raised, so that only the faces round it
    are long (a round that marks few faces reads only the marked edges),
    beside a long border edge with both ends fixed, one with one end fixed,
    and three faces on a long edge."""
    p, f = grid(20)
    p[220, 2] = 3.0
    thin = np.array([[100, 0, 0], [103, 0, 0], [101.5, 0.5, 0], [110, 0, 0], [113, 0, 0], [111.5, 0.5, 0]])
    odd_p, odd_f = three_on_an_edge()
    n = len(p)
    p = np.vstack([p, thin, odd_p + [0, 20, 0]])
    f = np.vstack([f, [[n, n + 1, n + 2], [n + 3, n + 4, n + 5]], odd_f + n + 6])
    fixed = np.zeros(len(p), bool)
    fixed[[n, n + 1, n + 4]] = True
    pairs = np.array([[220, 199], [221, 220], [n, n + 1], [n + 3, n + 4], [n + 6, n + 7], [3, 4]])
    return p, f, pairs, fixed


def reference_cases():
    sphere_p, sphere_f = noisy_sphere()
    grid_p, grid_f = noisy_grid()
    torus_p, torus_f = torus(9, 6)
    torus_p = torus_p + np.random.default_rng(4).normal(0, 0.05, torus_p.shape)
    odd_p, odd_f = three_on_an_edge()
    border = np.zeros(len(grid_p), bool)
    border[:7] = True                            # one side of the grid
    grid_pairs = np.vstack([edges_of(grid_f)[::5][:, ::-1], [[3, 40], [5, 5]], edges_of(grid_f)[:3]])
    sphere_pairs = np.vstack([edges_of(sphere_f)[::7], edges_of(sphere_f)[::7][:4]])
    few_p, few_f, few_pairs, few_fixed = few_long_faces()
    return [
        ("sphere", sphere_p, sphere_f, sphere_pairs, NO_FIXED, 0.75 * mean_edge(sphere_p, sphere_f)),
        ("grid, fixed side", grid_p, grid_f, grid_pairs, border, 0.9),
        ("torus", torus_p, torus_f, NO_PAIRS, NO_FIXED, 0.8 * mean_edge(torus_p, torus_f)),
        ("three faces on an edge", odd_p, odd_f, [[0, 1]], NO_FIXED, 0.5),
        ("few long faces", few_p, few_f, few_pairs, few_fixed, 1.6),
    ]


CASES = reference_cases()


@pytest.mark.parametrize("rounds", [1, 3])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_against_reference(case, rounds):
    _, p, f, pairs, fixed, max_length = case
    check = Calls()
    got = split(p, f, pairs, fixed, max_length, rounds=rounds, check=check)
    want = split_reference(p, f, pairs, fixed, max_length, 10**9, rounds)
    assert got[0].dtype == np.float64 and got[1].dtype == np.int64 and got[2].dtype == np.int64
    np.testing.assert_array_equal(got[0].view(np.int64), want[0].view(np.int64))  # bitwise
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[2], want[2])
    assert got[3] is want[3]
    assert check.count == want[4]


def test_invariants_without_flips():
    p, f = noisy_sphere(5)
    max_length = 0.5 * mean_edge(p, f)
    points, faces, _, _ = split(p, f, max_length=max_length, rounds=50)
    n = len(p)
    np.testing.assert_array_equal(points[:n].view(np.int64), p.view(np.int64))
    corners = points[faces]
    area = lambda c: np.linalg.norm(np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0]), axis=1).sum()  # noqa: E731
    np.testing.assert_allclose(area(corners), area(p[f]), rtol=1e-12)
    euler = lambda q, g: len(q) - len(edges_of(g)) + len(g)  # noqa: E731
    assert euler(points, faces) == euler(p, f) == 2
    e = edges_of(faces)
    assert np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).max() <= max_length


def test_new_points_are_midpoints_of_cut_edges():
    p, f = noisy_grid(9)
    points, faces, _, _ = split(p, f, max_length=0.8, rounds=1)
    old = edges_of(f)
    mids = (p[old[:, 0]] + p[old[:, 1]]) * 0.5
    new = points[len(p):]
    assert len(new) > 0
    for q in new:
        assert (mids == q).all(1).sum() == 1


def test_midpoints_of_huge_coordinates_stay_finite():
    # Sums of the ends that overflow are halved end by end instead (exact there).
    big = 1.7e308
    p = np.array([[big, 0.0, 0.0], [big, big, 0.0], [-big, big, 1.0]])
    f = np.array([[0, 1, 2]])
    points, _, _, _ = split(p, f, max_length=1.0, rounds=1)
    expected = split_reference(p, f, NO_PAIRS, NO_FIXED, 1.0, 10**9, 1)[0]
    assert np.array_equal(bits(points), bits(np.asarray(expected)))
    assert points[3:].tolist() == [[big, big / 2, 0.0]]


def consistent(points, faces, n_old, old_points):
    assert (faces[:, 0] != faces[:, 1]).all() and (faces[:, 1] != faces[:, 2]).all() and \
        (faces[:, 2] != faces[:, 0]).all()
    halves = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    assert len(np.unique(halves, axis=0)) == len(halves)          # orientation kept, no edge twice
    assert len(np.unique(np.sort(faces, 1), axis=0)) == len(faces)  # no face twice
    np.testing.assert_array_equal(points[:n_old].view(np.int64), old_points.view(np.int64))
    assert faces.max() < len(points)


@pytest.mark.parametrize("mesh", [noisy_sphere, noisy_grid])
def test_invariants_with_flips(mesh):
    p, f = mesh()
    for rounds, flips in [(1, 3), (4, 2)]:
        points, faces, _, _ = split(p, f, max_length=0.6 * mean_edge(p, f), rounds=rounds, flips=flips)
        consistent(points, faces, len(p), p)
        euler = lambda q, g: len(np.unique(g)) - len(edges_of(g)) + len(g)  # noqa: E731
        assert euler(points, faces) == euler(p, f)


def test_threads_give_one_result():
    p, f = noisy_sphere(7)
    for flips in (0, 3):
        results = [split(p, f, edges_of(f)[::9], max_length=0.6 * mean_edge(p, f), rounds=3, flips=flips,
                         threads=t) for t in (0, 1, 3)]
        for r in results[1:]:
            for a, b in zip(results[0][:3], r[:3]):
                np.testing.assert_array_equal(a, b)
            assert r[3] == results[0][3]


def test_rounds_zero_returns_the_mesh_as_read():
    p, f = noisy_grid()
    pairs = np.array([[7, 3], [5, 5], [7, 3], [0, 1]])
    got = qn.split_edges(p, f, pairs, NO_FIXED, 0.1, 10**9, 0, 4, COSINES, FLATS, 0.05, "plain", "not callable")
    np.testing.assert_array_equal(got[0], p)
    np.testing.assert_array_equal(got[1], f)
    np.testing.assert_array_equal(got[2], [[3, 7], [5, 5], [3, 7], [0, 1]])
    assert got[3] is False
    assert not np.shares_memory(got[0], p)


@pytest.mark.parametrize("max_length,max_faces,checks", [(np.nan, 10**9, 1), (100.0, 10**9, 1), (0.1, 1, 1),
                                                         (0.1, 2, 2)])
def test_rounds_that_stop(max_length, max_faces, checks):
    p, f = np.array([[0, 0, 0], [4, 0, 0], [1, 1, 0.0]]), np.array([[0, 1, 2]])
    check = Calls()
    got = split(p, f, max_length=max_length, max_faces=max_faces, rounds=5, check=check)
    assert check.count == checks
    if checks == 1:
        np.testing.assert_array_equal(got[0], p)
        np.testing.assert_array_equal(got[1], f)


def test_check_once_per_split_round_and_per_flip_round():
    p, f = noisy_sphere(3)
    check = Calls()
    split(p, f, max_length=0.01, rounds=3, check=check)
    assert check.count == 3
    check = Calls()
    split(p, f, max_length=0.01, rounds=2, flips=1, check=check)
    assert check.count == 4     # each split round is followed by one flip round, which asks too


def test_one_triangle():
    p = np.array([[0, 0, 0], [4, 0, 0], [1, 1, 0.0]])
    points, faces, pairs, changed = split(p, [[0, 1, 2]], [[1, 0]], max_length=3.0)
    np.testing.assert_array_equal(points, np.vstack([p, [2, 0, 0]]))
    np.testing.assert_array_equal(faces, [[0, 3, 2], [3, 1, 2]])
    np.testing.assert_array_equal(pairs, [[0, 3], [1, 3]])
    assert changed is True


def test_equal_lengths_mark_corner_zero():
    # Exactly equal lengths: sqrt(2) three times; also infinite ones.
    for p in (np.eye(3), np.array([[-1e308, 0, 0], [1e308, 0, 0], [0, 1e308, 0]])):
        for faces in ([[0, 1, 2]], [[1, 2, 0]]):
            points, got, _, _ = split(p, faces, max_length=1.0)
            a, b = faces[0][0], faces[0][1]
            np.testing.assert_array_equal(points[3], (p[a] + p[b]) * 0.5)
            np.testing.assert_array_equal(got, [[a, 3, faces[0][2]], [3, b, faces[0][2]]])


@pytest.mark.parametrize("x", [0.3, 1.0, 7e-155, 1e-170, 1e154, 1e200])
def test_an_edge_is_long_only_when_its_length_is_above_max_length(x):
    # The long edge (0, 1) runs along x; the length the rounds compare is
    # the root of its rounded square, which under- and overflows.
    p = np.array([[0, 0, 0], [x, 0, 0], [x / 2, x / 4, 0]])
    with np.errstate(over="ignore"):
        length = np.sqrt(np.float64(x) * np.float64(x))
    for max_length in (x, np.nextafter(x, 0), np.nextafter(x, np.inf), 0.0, -1.0, np.nan, np.inf):
        points, faces, _, _ = split(p, [[0, 1, 2]], max_length=max_length)
        assert len(points) == (4 if length > max_length else 3), max_length


def test_three_split_face_comes_last():
    # A big triangle with a thin one across each edge: each thin one marks
    # the shared edge, so the big one is cut into four, after the others.
    h = np.sqrt(3.0)
    p = np.array([[0, 0, 0], [2, 0, 0], [1, h, 0], [1, -0.2, 0], [1.7, 0.6, 0], [0.3, 0.6, 0.0]])
    faces = [[0, 1, 2], [1, 0, 3], [2, 1, 4], [0, 2, 5]]
    points, got, _, _ = split(p, faces, max_length=1.5)
    # New points in edge order: (0, 1), (0, 2), (1, 2).
    np.testing.assert_array_equal(points[6:], [(p[0] + p[1]) / 2, (p[0] + p[2]) / 2, (p[1] + p[2]) / 2])
    m01, m20, m12 = 6, 7, 8
    np.testing.assert_array_equal(got, [
        [1, m01, 3], [2, m12, 4], [0, m20, 5],          # list 1, by face
        [m01, 0, 3], [m12, 1, 4], [m20, 2, 5],          # list 2
        [0, m01, m20], [1, m12, m01], [2, m20, m12], [m01, m12, m20]])
    want = split_reference(p, faces, NO_PAIRS, NO_FIXED, 1.5, 10**9, 1)
    np.testing.assert_array_equal(got, want[1])


@pytest.mark.parametrize("shift,diagonal", [(0.0, "c0-M1"), (0.05, "M0-c2"), (-0.05, "c0-M1")])
def test_two_splits_cut_along_the_shorter_diagonal(shift, diagonal):
    # Face (c0, c1, c2) = (0, 1, 2) with a thin face across (0, 1) and one
    # across (1, 2), each marking the shared edge; (2, 0) stays whole. With
    # c1 on the bisector of c0-c2 the two diagonals are equally long.
    p = np.array([[-1, 0, 0], [shift, 3, 0], [1, 0, 0], [0.55 + shift, 1.6, 0], [-0.6 + shift / 2, 1.6, 0]])
    faces = [[0, 1, 2], [2, 1, 3], [1, 0, 4]]
    points, got, _, _ = split(p, faces, max_length=2.5)
    m0, m1 = 5, 6    # edges (0, 1) and (1, 2)
    np.testing.assert_array_equal(points[5:], [(p[0] + p[1]) * 0.5, (p[1] + p[2]) * 0.5])
    cut = [[0, m0, m1], [0, m1, 2]] if diagonal == "c0-M1" else [[0, m0, 2], [m0, m1, 2]]
    np.testing.assert_array_equal(got, [[2, m1, 3], [1, m0, 4], [m1, 1, 3], [m0, 0, 4], [m0, 1, m1]] + cut)
    np.testing.assert_array_equal(got, split_reference(p, faces, NO_PAIRS, NO_FIXED, 2.5, 10**9, 1)[1])


def test_coincident_midpoints_are_left_unsplit():
    # Triangles A and B have longest edges with one midpoint (2, 0, 0); C's
    # midpoint is (2, -0.0, 10), an existing point up to the sign of zero;
    # D is split normally.
    p = np.array([[0, 0, 0], [4, 0, 0], [1, 1, 0],
                  [1, 0, 5], [3, 0, -5], [2, 1, 0],
                  [0, -0.0, 10], [4, -0.0, 10], [1, 1, 10], [2, 0.0, 10],
                  [0, 0, 20], [4, 0, 20], [2, 1, 20.0]])
    faces = [[0, 1, 2], [3, 4, 5], [6, 7, 8], [10, 11, 12]]
    check = Calls()
    points, got, _, _ = split(p, faces, max_length=3.0, rounds=4, check=check)
    np.testing.assert_array_equal(points, np.vstack([p, [2, 0, 20]]))
    np.testing.assert_array_equal(got, [[0, 1, 2], [3, 4, 5], [6, 7, 8], [10, 13, 12], [13, 11, 12]])
    assert check.count == 2     # the second round has only coincident midpoints left
    # Midpoints that differ only in the sign of a zero coincide too.
    q = np.array([[0, -0.0, 0], [4, -0.0, 0], [1, 1, 0], [1, 0.0, 5], [3, 0.0, -5], [2, 1, 0]])
    check = Calls()
    points, got, _, _ = split(q, [[0, 1, 2], [3, 4, 5]], max_length=3.0, rounds=3, check=check)
    assert len(points) == 6 and check.count == 1


def many_coincident(count):
    """`count` blocks of four triangles 10 apart in x: A and B, whose longest
    edges share their midpoint, C, whose midpoint is the point H, and D,
    split normally. All A's points come first and all B's and H's last, so
    the midpoints that coincide lie far apart among the candidates."""
    x = 10.0 * np.arange(count)[:, None]

    def rows(*corners):
        return np.stack([np.hstack([x + cx, np.full_like(x, cy), np.full_like(x, cz)])
                         for cx, cy, cz in corners], 1).reshape(-1, 3)

    points = np.vstack([rows((0, 0, 0), (4, 0, 0), (1, 1, 0)),       # A
                        rows((0, -0.0, 10), (4, -0.0, 10), (1, 1, 10)),  # C
                        rows((0, 0, 20), (4, 0, 20), (1, 1, 20)),     # D
                        rows((1, 0, 5), (3, 0, -5), (2, 1, 0)),       # B
                        rows((2, 0.0, 10))])                          # H
    faces = (np.arange(4 * count)[:, None] * 3 + np.arange(3))
    return points, faces


@pytest.mark.parametrize("threads", [1, 4, 0])
def test_coincident_midpoints_among_many_candidates(threads):
    # Thousands of candidates: on more than one thread the midpoints are
    # matched in many pieces at once.
    p, f = many_coincident(3000)
    got = split(p, f, max_length=3.0, threads=threads)
    want = split_reference(p, f, NO_PAIRS, NO_FIXED, 3.0, 10**9, 1)
    assert len(got[0]) == len(p) + 3000
    np.testing.assert_array_equal(got[0].view(np.int64), want[0].view(np.int64))
    np.testing.assert_array_equal(got[1], want[1])


def test_fixed_borders_and_three_faces():
    p = np.array([[0, 0, 0], [4, 0, 0], [1, 1, 0.0]])
    for fixed, splits in [([1, 1], False), ([1, 0, 0], True), ([0, 1, 1], True), ([1, 1, 1], False)]:
        points, _, _, _ = split(p, [[0, 1, 2]], fixed=fixed, max_length=3.0)
        assert (len(points) == 4) == splits
    # Both ends fixed but two faces on the edge: split.
    q = np.vstack([p, [2, -1, 0]])
    points, _, _, _ = split(q, [[0, 1, 2], [1, 0, 3]], fixed=[1, 1], max_length=3.0)
    assert len(points) == 5
    # Three faces on the longest edge: never split.
    p3, f3 = three_on_an_edge()
    points, faces, _, _ = split(p3, f3, max_length=2.0, rounds=3)
    np.testing.assert_array_equal(points, p3)
    np.testing.assert_array_equal(faces, f3)


def test_pairs_carried_over():
    p = np.array([[0, 0, 0], [4, 0, 0], [1, 1, 0.0], [9, 9, 9]])
    # Never cut: given order and repeats kept, rows normalised.
    _, _, pairs, changed = split(p, [[0, 1, 2]], [[2, 1], [3, 3], [2, 1]], max_length=3.0)
    np.testing.assert_array_equal(pairs, [[1, 2], [3, 3], [1, 2]])
    assert changed is False
    # Cut: rebuilt sorted and once each, rows that name no edge sorted in;
    # `changed` stays True through later rounds that cut no pair.
    _, _, pairs, changed = split(p, [[0, 1, 2]], [[3, 2], [1, 0], [0, 1], [2, 1]], max_length=3.0)
    np.testing.assert_array_equal(pairs, [[0, 4], [1, 2], [1, 4], [2, 3]])
    assert changed is True
    # The second round cuts (1, 2), named by no pair.
    check = Calls()
    points, _, pairs, changed = split(p, [[0, 1, 2]], [[1, 0]], max_length=2.5, rounds=3, check=check)
    assert len(points) == 6 and check.count == 3
    np.testing.assert_array_equal(pairs, [[0, 4], [1, 4]])
    assert changed is True
    _, _, pairs, changed = split(p, [[0, 1, 2]], [[3, 2], [1, 0], [0, 1], [2, 1]], max_length=1.5, rounds=3)
    assert changed is True
    want = split_reference(p, [[0, 1, 2]], [[3, 2], [1, 0], [0, 1], [2, 1]], NO_FIXED, 1.5, 10**9, 3)
    np.testing.assert_array_equal(pairs, want[2])


def test_callback_errors_propagate():
    p, f = noisy_sphere()

    class Boom(Exception):
        pass

    def on_call(k):
        calls = Calls()

        def check():
            calls()
            if calls.count == k:
                raise Boom(k)
        return check

    for k, flips in [(1, 0), (2, 0), (2, 2)]:
        with pytest.raises(Boom):
            split(p, f, max_length=0.01, rounds=3, flips=flips, check=on_call(k))
    with pytest.raises(TypeError):
        split(p, f, max_length=0.01, check=5)


@pytest.mark.parametrize("change,error,message", [
    (dict(dot="Plain"), ValueError, "dot: plain, fused or lanes"),
    (dict(points=np.zeros((3, 4))), ValueError, r"points \(n, 3\) wanted"),
    (dict(faces=[[0, 1, 5]]), ValueError, "index out of range"),
    (dict(faces=[[0, 1, 1]]), ValueError, "a triangle has a corner twice"),
    (dict(pairs=np.zeros((1, 3), np.int64)), ValueError, r"pairs \(k, 2\) wanted"),
    (dict(fixed=[0, 0, 0, 0]), ValueError, "more fixed marks than points"),
    (dict(rounds=-1), OverflowError, ""),
    (dict(fixed=np.zeros(3, np.int64)), TypeError, ""),
])
def test_errors(change, error, message):
    args = dict(points=np.eye(3), faces=[[0, 1, 2]], pairs=NO_PAIRS, fixed=NO_FIXED, max_length=0.1,
                max_faces=100, rounds=1, flips=0, cosines=COSINES, flats=FLATS, stop_share=0.05, dot="plain",
                check=Calls())
    args.update(change)
    for k in ("points", "faces", "pairs", "fixed"):
        if not isinstance(args[k], np.ndarray):
            args[k] = np.asarray(args[k], {"points": float, "fixed": bool}.get(k, np.int64))
    with pytest.raises(error, match=message):
        qn.split_edges(**args)


def test_tuple_lengths():
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        qn.split_edges(np.eye(3), np.array([[0, 1, 2]]), NO_PAIRS, NO_FIXED, 0.1, 9, 1, 0, (0.0, 0.0), FLATS,
                       0.05, "plain", Calls())


def near_new_points(faces, n_old):
    fresh = (faces >= n_old).any(1)
    marked = np.zeros(faces.max() + 1, bool)
    marked[faces[fresh].ravel()] = True
    return marked[faces].any(1)


@pytest.mark.parametrize("flips", [1, 4])
def test_flips_are_flip_edges_round_the_new_faces(flips):
    # Sharp fold thresholds, so that tolerated is asked.
    p, f = noisy_sphere(11)
    p = p + np.random.default_rng(12).normal(0, 0.03, p.shape)
    pairs = edges_of(f)[::13]
    cosines = (0.97, 0.0, 0.95)
    common = (pairs, NO_FIXED, 0.7 * mean_edge(p, f), 10**9, 1)

    def one_side(centres):  # the folds on one side of a plane are tolerated
        return centres[:, 0] > 0.1

    split_tol, flip_tol = Tolerated(one_side), Tolerated(one_side)
    split_checks, flip_checks = Calls(), Calls()
    got = qn.split_edges(p, f, *common, flips, cosines, FLATS, 0.05, "fused", split_checks, split_tol)
    points, faces, new_pairs, changed = qn.split_edges(p, f, *common, 0, cosines, FLATS, 0.05, "fused", Calls())
    region = near_new_points(faces, len(p))
    flipped = qn.flip_edges(points, faces, new_pairs, region, flips, cosines, FLATS, 0.05, "fused", flip_checks,
                            flip_tol)
    np.testing.assert_array_equal(got[0], points)
    np.testing.assert_array_equal(got[1], flipped)
    np.testing.assert_array_equal(got[2], new_pairs)
    assert got[3] == changed
    assert not (flipped == faces).all()           # some flip was kept
    assert len(split_tol.centres) > 0
    assert len(split_tol.centres) == len(flip_tol.centres)
    for a, b in zip(split_tol.centres, flip_tol.centres):
        np.testing.assert_array_equal(a, b)
    assert split_checks.count == 1 + flip_checks.count


def test_tolerated_errors_propagate():
    p, f = noisy_sphere(11)
    cosines = (0.97, 0.0, 0.95)
    args = (p, f, NO_PAIRS, NO_FIXED, 0.7 * mean_edge(p, f), 10**9, 1, 2, cosines, FLATS, 0.05, "plain", Calls())
    with pytest.raises(ValueError, match="tolerated: one flag per centre wanted"):
        qn.split_edges(*args, lambda c: np.ones(len(c) + 1, bool))
    with pytest.raises(TypeError):
        qn.split_edges(*args, lambda c: [True] * len(c))
    with pytest.raises(ZeroDivisionError):
        qn.split_edges(*args, lambda c: 1 / 0)


def test_empty_and_strided_input():
    check = Calls()
    got = split(np.zeros((0, 3)), np.zeros((0, 3), np.int64), rounds=3, check=check)
    assert [a.shape for a in got[:3]] == [(0, 3), (0, 3), (0, 2)] and got[3] is False and check.count == 1
    # Any layout reads like its C-ordered copy.
    p, f = noisy_grid(3)
    pairs = edges_of(f)[::4]
    want = split(p, f, pairs, max_length=0.8, rounds=2)
    wide = np.zeros((len(p), 6))
    wide[:, ::2] = p
    got = split(wide[:, ::2], np.asfortranarray(f), pairs[::-1][::-1], max_length=0.8, rounds=2)
    for a, b in zip(got[:3], want[:3]):
        np.testing.assert_array_equal(a, b)
