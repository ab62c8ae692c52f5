"""flip_edges: valence and Delaunay flip rounds against a plain-Python
transcription of the rounds, SciPy's Delaunay triangulation, hand fixtures
of the selection rules, the mesh invariants, the callbacks, and the mesh
readers' checks."""
import math

import numpy as np
import pytest
from scipy.spatial import Delaunay

import flipref
import meshes
import quorel_native as qn
from helpers import NO_PAIRS, Calls, Tolerated, edges_of
# FOLD_GUARD, FACING, FOLD_COSINE; FLAT_TRIANGLE, FLIP_FLAT
LOOSE = dict(cosines=(-2.0, 0.0, -2.0), flats=(0.0, 2.0))
STRICT = dict(cosines=(0.95, 0.2, 0.8), flats=(0.01, 0.3))


def flip(points, faces, pairs=NO_PAIRS, region=None, rounds=10, cosines=LOOSE["cosines"], flats=LOOSE["flats"],
         stop_share=0.0, dot="plain", check=None, tolerated=None, threads=0):
    return qn.flip_edges(points, faces, pairs, region, rounds, cosines, flats, stop_share, dot,
                         check if check is not None else (lambda: None), tolerated, threads)


def edge_set(faces):
    return {tuple(e) for e in edges_of(np.asarray(faces)).tolist()}


def half_edges(faces):
    return [(int(t[i]), int(t[(i + 1) % 3])) for t in faces for i in range(3)]


def ccw_faces(points, faces):
    def area(t):
        a, b, c = points[t[0]], points[t[1]], points[t[2]]
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return np.array([t if area(t) > 0 else t[[0, 2, 1]] for t in faces], np.int64)


def irregular_sphere(seed, n_lat=8, n_lon=10, flips=60):
    rng = np.random.default_rng(seed)
    points, faces = meshes.uv_sphere(n_lat, n_lon)
    points = points + rng.normal(scale=0.03, size=points.shape)
    return points, meshes.random_flips(faces, rng, flips)


def planar_delaunay(seed, n, flips):
    """Random points in the unit square (a convex border), SciPy's
    triangulation of them counter-clockwise, and a non-Delaunay start made
    from it by random legal flips."""
    rng = np.random.default_rng(seed)
    points = np.c_[rng.uniform(size=(n, 2)), np.zeros(n)]
    tri = ccw_faces(points, Delaunay(points[:, :2]).simplices.astype(np.int64))
    return points, tri, meshes.random_flips(tri, rng, flips, points=points)


# ---------------------------------------------------------------------------
# The transcription, exactly

def open_grid(seed):
    rng = np.random.default_rng(seed)
    points, faces = meshes.grid(5)
    points = points + np.c_[rng.normal(scale=0.15, size=(len(points), 2)), rng.normal(scale=0.05, size=len(points))]
    return points, meshes.random_flips(faces, rng, 30)


TOLERATED = {"absent": None, "x>0": lambda c: c[:, 0] > 0, "all": lambda c: np.ones(len(c), bool)}


@pytest.mark.parametrize("dot", ["plain", "fused", "lanes"])
@pytest.mark.parametrize("tolerated", TOLERATED)
@pytest.mark.parametrize("case", ["sphere", "sphere-strict", "grid-region", "grid-pairs"])
def test_rounds_equal_the_transcription(case, tolerated, dot):
    if case.startswith("sphere"):
        points, faces = irregular_sphere(3)
        region, pairs = None, NO_PAIRS
    else:
        points, faces = open_grid(4)
        rng = np.random.default_rng(5)
        region = rng.uniform(size=len(faces)) < 0.8 if case == "grid-region" else None
        pairs = faces[::7, :2].copy() if case == "grid-pairs" else NO_PAIRS
    params = STRICT if case.endswith("strict") or case == "grid-region" else dict(cosines=(0.5, 0.0, 0.0),
                                                                                    flats=(0.01, 0.3))
    rule = TOLERATED[tolerated]
    ours = Tolerated(rule) if rule else None
    theirs = Tolerated(rule) if rule else None
    checks = [Calls(), Calls()]
    got = flip(points, faces, pairs, region, 8, params["cosines"], params["flats"], 0.0, dot, checks[0], ours)
    want = flipref.flip_rounds(points, faces, pairs, region, 8, params["cosines"], params["flats"], 0.0, dot,
                               checks[1], theirs)
    assert got.dtype == np.int64 and got.shape == faces.shape
    np.testing.assert_array_equal(got, want)
    # (The strict guard with no tolerated puts every flip of the sphere back.)
    assert (got != faces).any() or (case, tolerated) == ("sphere-strict", "absent")
    assert checks[0].count == checks[1].count
    if rule:
        assert len(ours.centres) == len(theirs.centres)
        for x, y in zip(ours.centres, theirs.centres):
            np.testing.assert_array_equal(x, y)


def test_the_fold_rules_bite():
    """On the strict sphere the fold guard undoes flips: with tolerated all
    True fewer are undone than without tolerated, and more than with a
    guard that never counts."""
    points, faces = irregular_sphere(3)
    changed = lambda out: int((out != faces).any(axis=1).sum())  # noqa: E731
    none = changed(flip(points, faces, rounds=1, **STRICT))
    tolerant = changed(flip(points, faces, rounds=1, tolerated=TOLERATED["all"], **STRICT))
    free = changed(flip(points, faces, rounds=1, cosines=(-2.0, 0.2, -2.0), flats=STRICT["flats"]))
    assert none < tolerant <= free


# ---------------------------------------------------------------------------
# Delaunay flips reach SciPy's triangulation

def incircle(points, a, b, c, d):
    m = np.array([[*(points[v, :2] - points[d, :2]), np.sum((points[v, :2] - points[d, :2]) ** 2)] for v in (a, b, c)])
    return np.linalg.det(m)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_delaunay_flips_reach_scipy(seed):
    points, tri, start = planar_delaunay(seed, 300, 3000)
    assert edge_set(start) != edge_set(tri)
    got = flip(points, start, region=np.ones(len(start), bool), rounds=500, cosines=(0.5, 0.0, 0.0),
               flats=(0.0, 0.5))
    ours, want = edge_set(got), edge_set(tri)
    if ours != want:
        # Only a quad of four nearly cocircular points may end either way.
        faces_on = {}
        for t in got:
            for i in range(3):
                faces_on.setdefault(tuple(sorted((t[i], t[(i + 1) % 3]))), []).append(t)
        near = []
        for a, b in ours - want:
            f, g = faces_on[(a, b)]
            c = next(v for v in f if v not in (a, b))
            d = next(v for v in g if v not in (a, b))
            near.append(abs(incircle(points, f[0], f[1], f[2], d)) < 1e-12)
        assert all(near), "a non-Delaunay edge is left"
        pytest.skip("nearly cocircular quads: degenerate, either diagonal is Delaunay")


# ---------------------------------------------------------------------------
# Hand fixtures

def planar(*xy):
    return np.array([[x, y, 0.0] for x, y in xy], np.float64)


def test_square_diagonal_is_not_flipped():
    points = planar((0, 0), (1, 0), (1, 1), (0, 1))
    faces = np.array([[0, 1, 2], [0, 2, 3]], np.int64)
    check = Calls()
    got = flip(points, faces, region=np.ones(2, bool), check=check)
    np.testing.assert_array_equal(got, faces)
    assert check.count == 1


def test_rhombus_takes_its_short_diagonal():
    h = math.sqrt(3.0) / 2.0
    a, b, c, d = 0, 1, 2, 3
    points = planar((0, 0), (2 * h, 0), (h, 0.5), (h, -0.5))  # 120 degrees at c and d
    faces = np.array([[a, b, c], [b, a, d]], np.int64)
    got = flip(points, faces, region=np.ones(2, bool), rounds=3)
    np.testing.assert_array_equal(got, [[a, d, c], [d, b, c]])


def torus_with_defect(n_major=10, n_minor=5, cells=((0, 0),)):
    """The regular torus with the diagonal of each given cell flipped: each
    flip leaves an edge whose ends have valence 7 and whose opposite points
    have valence 5."""
    points, faces = meshes.torus(n_major, n_minor)
    faces = faces.copy()
    for i, j in cells:
        f = 2 * (i * n_minor + j)  # (a, b, d) and (a, d, c): shared edge (a, d)
        a, b, d = faces[f]
        c = faces[f + 1][2]
        faces[f], faces[f + 1] = [a, b, c], [b, d, c]
    return points, faces


def test_valence_7_7_5_5_edge_is_flipped_back():
    torus_points, torus_faces = meshes.torus(10, 5)
    points, faces = torus_with_defect()
    assert edge_set(faces) != edge_set(torus_faces)
    check = Calls()
    got = flip(points, faces, check=check, rounds=5)
    assert edge_set(got) == edge_set(torus_faces)
    assert check.count == 2  # the flip, then a round that finds nothing


def test_regular_torus_is_unchanged_with_one_check():
    points, faces = meshes.torus(12, 10)
    check = Calls()
    got = flip(points, faces, check=check, rounds=5, **STRICT)
    np.testing.assert_array_equal(got, faces)
    assert check.count == 1


@pytest.mark.parametrize("facing, flipped", [(0.0, False), (-1.9, False), (-2.5, True)])
def test_non_convex_quad_fails_facing(facing, flipped):
    """A 7/7/5/5 edge in a flat grid whose quad is made non-convex: its new
    triangles would turn over, so the flip passes only a FACING below -2."""
    points, faces = meshes.grid(6)
    points = points.copy()
    # Flip one interior diagonal: (a + 1, a + n + 1) becomes (a, a + n + 2).
    n = 6
    a = 2 * (n + 1) + 2
    f = 2 * (2 * n + 2)
    assert list(faces[f]) == [a, a + n + 1, a + 1] and list(faces[f + 1]) == [a + 1, a + n + 1, a + n + 2]
    faces = faces.copy()
    faces[f], faces[f + 1] = [a, a + n + 1, a + n + 2], [a, a + n + 2, a + 1]
    # Push the new edge's end a + n + 2 across the line of the old one, so the
    # quad a, a + n + 1, a + n + 2, a + 1 has a reflex corner there.
    points[a + n + 2, :2] = [2.4, 2.4]
    got = flip(points, faces, rounds=1, cosines=(-2.0, facing, -2.0), flats=(0.0, 3.0))
    assert ((a + 1, a + n + 1) in edge_set(got)) == flipped


def mirror_pair(left_first):
    """An isosceles triangle (p, q, r) with a flat neighbour across each leg,
    the two a mirror image of each other, so both legs score alike and share
    the face (p, q, r)."""
    p, q, r, s, t = (-1, 0), (1, 0), (0, 1), (-0.6, 0.6), (0.6, 0.6)
    if left_first:  # the left leg gets the higher edge key
        xy, names = [q, p, t, s, r], dict(q=0, p=1, t=2, s=3, r=4)
    else:
        xy, names = [p, q, s, t, r], dict(p=0, q=1, s=2, t=3, r=4)
    k = names
    faces = np.array([[k["p"], k["q"], k["r"]], [k["p"], k["r"], k["s"]], [k["r"], k["q"], k["t"]]], np.int64)
    return planar(*xy), faces, k


@pytest.mark.parametrize("left_first", [False, True])
def test_equal_scores_the_higher_edge_wins_the_shared_face(left_first):
    points, faces, k = mirror_pair(left_first)
    got = flip(points, faces, region=np.ones(3, bool), rounds=1, cosines=(0.5, 0.0, 0.0), flats=(0.0, 0.5))
    # The edge (q, r) has key n*min + max, larger when q, r have the larger ids.
    new = {tuple(sorted((k[x], k[y]))) for x, y in [("q", "s"), ("p", "t")]}
    made = new & edge_set(got)
    # The winner is the edge with the higher index: (q, r) when q, r sort
    # after p, r, i.e. the right leg's new edge (p, t); else the left's (q, s).
    expected = (k["p"], k["t"]) if not left_first else (k["q"], k["s"])
    assert made == {tuple(sorted(expected))}


def test_a_new_edge_that_exists_is_refused():
    """A bipyramid's pole edge whose two opposite points are already joined;
    only that edge's faces are in the region."""
    N, S, e0, e1, e2 = range(5)
    points = np.array([[1, 0, 0], [0.5, 0, -1], [0, 0, 0], [0.5, 0.1, 0], [0.5, -0.1, 0]], np.float64)
    faces = np.array([[N, e0, e1], [N, e1, e2], [N, e2, e0], [S, e1, e0], [S, e2, e1], [S, e0, e2]], np.int64)
    region = np.array([True, False, True, False, False, False])
    check = Calls()
    got = flip(points, faces, region=region, check=check, cosines=(0.5, 0.0, 0.0), flats=(0.0, 0.5))
    np.testing.assert_array_equal(got, faces)
    assert check.count == 1
    # Without the third point joined, the same quad flips.
    np.testing.assert_array_equal(
        flip(points, faces[[0, 2]], region=np.ones(2, bool), cosines=(0.5, 0.0, 0.0), flats=(0.0, 0.5), rounds=1),
        [[N, e2, e1], [e2, e0, e1]])


@pytest.mark.parametrize("low_first", [True, False])
def test_two_flips_making_one_edge_keep_the_lower(low_first):
    """Two rhombi in different planes with the same short diagonal (c, d):
    their neighbourhoods are apart, both pass, only the lower candidate
    (lower edge key) is made, and the other stays refused."""
    h = math.sqrt(3.0) / 2.0
    c, d = 0, 1
    xz = [(-h, 0, 0), (h, 0, 0)]
    yz = [(0, -h, 0), (0, h, 0)]
    rh = (xz, yz) if low_first else (yz, xz)
    points = np.array([[0, 0, 0.5], [0, 0, -0.5], *rh[0], *rh[1]], np.float64)
    a, b, a2, b2 = 2, 3, 4, 5
    faces = np.array([[a, b, c], [b, a, d], [a2, b2, c], [b2, a2, d]], np.int64)
    got = flip(points, faces, region=np.ones(4, bool), rounds=3, cosines=(-2.0, -1.0, -2.0), flats=(0.0, 2.0))
    np.testing.assert_array_equal(got, [[a, d, c], [d, b, c], faces[2], faces[3]])


def planar_rounds():
    points, _, faces = planar_delaunay(11, 20000, 0)
    return points, faces, dict(cosines=(0.5, 0.0, 0.0), flats=(0.01, 0.3)), 8


def scrambled_sphere_rounds():
    rng = np.random.default_rng(0)
    points, faces = meshes.uv_sphere(120, 240)
    points = points + rng.normal(scale=1e-3, size=points.shape)
    return points, np.asarray(meshes.random_flips(faces, rng, 40000)), LOOSE, 10


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("mesh", [planar_rounds, scrambled_sphere_rounds])
def test_rounds_of_one_call_equal_calls_of_one_round(mesh, threads):
    """Each valence round selects from the faces alone, so the rounds of one
    call give what as many calls of one round give. On a random planar
    Delaunay mesh of 40k faces the first rounds keep over a thousand flips
    each and the later ones a few hundred: the call carries its tables
    through large rounds and small ones alike. On a UV sphere of 57k faces
    scrambled by random flips the first four rounds keep over a thousand:
    rounds built anew after others have made edges, whose equal scores meet
    those of the first round's edges on shared faces."""
    points, faces, params, rounds = mesh()
    want, kept = faces, []
    for _ in range(rounds):
        step = flip(points, want, rounds=1, threads=threads, **params)
        kept.append(int((step != want).any(axis=1).sum()) // 2)
        want = step
    assert kept[1] > 1024 and 0 < kept[-1] < 100
    np.testing.assert_array_equal(flip(points, faces, rounds=rounds, threads=threads, **params), want)


class RoundHooks:
    """A check that counts the rounds and a tolerated callback that, in
    the second round only, tolerates the folds of a small cap alone."""

    def __init__(self, first_round):
        self.round = first_round - 1

    def check(self):
        self.round += 1

    def tolerated(self, centres):
        return centres[:, 0] > 0.9 if self.round == 1 else np.ones(len(centres), bool)


@pytest.mark.parametrize("threads", [1, 0])
def test_a_small_round_between_large_ones_equals_calls_of_one_round(threads):
    """Every fold is listed and asked about; the second round keeps only the
    flips of a cap, so the call updates its tables for the third round
    instead of building them, and the third, keeping thousands again, has
    the next built anew from tables that hold the edges that update made."""
    points, faces, _, _ = scrambled_sphere_rounds()
    params = dict(cosines=(2.0, -2.0, 2.0), flats=(0.0, 2.0))

    def rounds(start, count, first_round):
        hooks = RoundHooks(first_round)
        return flip(points, start, rounds=count, check=hooks.check, tolerated=hooks.tolerated, threads=threads,
                    **params)

    want, kept = faces, []
    for r in range(4):
        step = rounds(want, 1, r)
        kept.append(int((step != want).any(axis=1).sum()) // 2)
        want = step
    assert kept[0] > 1024 and 0 < kept[1] < 1024 and kept[2] > 1024
    np.testing.assert_array_equal(rounds(faces, 4, 0), want)


@pytest.mark.parametrize("defects, calls", [(4, 1), (5, 2)])
def test_stop_share_boundary(defects, calls):
    """100 faces, stop_share 0.05: a round keeping 4 flips ends the call,
    one keeping 5 goes on; with a region stop_share plays no part; a NaN
    never stops."""
    cells = [(0, 0), (2, 1), (4, 2), (6, 3), (8, 4)][:defects]
    points, faces = torus_with_defect(cells=cells)
    assert len(faces) == 100
    one = flip(points, faces, rounds=1)
    assert int((one != faces).any(axis=1).sum()) == 2 * defects
    check = Calls()
    flip(points, faces, rounds=2, stop_share=0.05, check=check)
    assert check.count == calls
    check = Calls()
    flip(points, faces, rounds=3, stop_share=math.nan, check=check)
    assert check.count == 2


def test_stop_share_plays_no_part_with_a_region():
    points, tri, start = planar_delaunay(7, 60, 300)
    region = np.ones(len(start), bool)
    base = flip(points, start, region=region, rounds=100, cosines=(0.5, 0.0, 0.0), flats=(0.0, 0.5))
    for share in (1.0, 1e9):
        np.testing.assert_array_equal(
            flip(points, start, region=region, rounds=100, cosines=(0.5, 0.0, 0.0), flats=(0.0, 0.5),
                 stop_share=share), base)


def test_every_flip_undone_ends_the_call():
    """A fold guard and cosine above every cosine: every pair is counted
    before and after and listed after, so every flip is put back and the
    call ends after its first round."""
    points, faces = irregular_sphere(3)
    assert (flip(points, faces, rounds=1, cosines=(-2.0, -2.0, -2.0), flats=(0.0, 2.0)) != faces).any()
    check = Calls()
    got = flip(points, faces, rounds=10, cosines=(2.0, -2.0, 2.0), flats=(0.0, 2.0), check=check)
    np.testing.assert_array_equal(got, faces)
    assert check.count == 1


def test_region_all_false_and_no_faces():
    points, faces = irregular_sphere(3)
    check = Calls()
    np.testing.assert_array_equal(flip(points, faces, region=np.zeros(len(faces), bool), check=check), faces)
    assert check.count == 1
    check = Calls()
    got = flip(points, np.zeros((0, 3), np.int64), check=check)
    assert got.shape == (0, 3) and got.dtype == np.int64 and check.count == 1


# ---------------------------------------------------------------------------
# Invariants

def check_invariants(points, before, after, pairs):
    assert after.shape == before.shape
    v, e, f = len(points), len(edge_set(after)), len(after)
    assert v - e + f == len(points) - len(edge_set(before)) + len(before)
    assert all(len(set(t)) == 3 for t in after.tolist())
    he = half_edges(after)
    assert len(he) == len(set(he)), "a half-edge twice"
    hs = set(he)
    count = {}
    for x, y in he:
        count[tuple(sorted((x, y)))] = count.get(tuple(sorted((x, y))), 0) + 1
    assert max(count.values()) <= 2, "an edge on three faces"
    assert all(count[k] == 1 or ((k[0], k[1]) in hs and (k[1], k[0]) in hs) for k in count), "orientation"
    border = lambda faces: {k for k, c in _counts(faces).items() if c == 1}  # noqa: E731
    assert border(after) == border(before)
    assert {tuple(sorted(p)) for p in pairs.tolist()} <= edge_set(after)


def _counts(faces):
    count = {}
    for x, y in half_edges(faces):
        count[tuple(sorted((x, y)))] = count.get(tuple(sorted((x, y))), 0) + 1
    return count


@pytest.mark.parametrize("seed", range(4))
def test_invariants_on_random_meshes(seed):
    rng = np.random.default_rng(100 + seed)
    changed = 0
    for points, faces in [irregular_sphere(seed, 12, 16, 400), open_grid(seed)]:
        pairs = np.array(sorted(edge_set(faces)), np.int64)[rng.uniform(size=len(edge_set(faces))) < 0.1]
        for region in (None, rng.uniform(size=len(faces)) < 0.7):
            got = flip(points, faces, pairs, region, rounds=20, cosines=(0.5, -0.5, 0.0), flats=(0.0, 1.0))
            changed += int((got != faces).any())
            check_invariants(points, faces, got, pairs)
    assert changed >= 3


def tangled_sphere(seed):
    """An irregular sphere with fins on some edges (three faces), faces
    repeated the other way round, and a second sphere that shares one point
    with it (two fans round that point)."""
    rng = np.random.default_rng(seed)
    points, faces = irregular_sphere(seed, 10, 12, 150)
    n = len(points)
    other = irregular_sphere(seed + 1, 6, 8, 30)
    shift = other[0] + [3.0, 0.0, 0.0]
    join = faces[0, 0]
    ids = np.arange(len(shift)) + n
    ids[0] = join  # the second sphere's north pole is the first one's point
    fins = [[f[0], f[1], n + len(shift) + i] for i, f in enumerate(faces[rng.choice(len(faces), 6)])]
    tips = rng.normal(size=(6, 3))
    again = faces[rng.choice(len(faces), 4)][:, [0, 2, 1]]
    return (np.vstack([points, shift, tips]),
            np.vstack([faces, ids[other[1]], np.array(fins, np.int64), again]).astype(np.int64))


@pytest.mark.parametrize("spare", [0, 8])
@pytest.mark.parametrize("seed", range(3))
def test_long_valence_runs_on_tangled_meshes_equal_the_transcription(seed, spare):
    # Many rounds carry one round's edges, claims and tests into the next,
    # round fins, repeated faces and a point with two fans. Unused points
    # (spare per corner) change how the edge table is built, not the result.
    points, faces = tangled_sphere(seed)
    points = np.vstack([points, np.random.default_rng(seed).normal(size=(spare * faces.size, 3))])
    pairs = faces[::11, 1:].copy()
    params = dict(cosines=(0.5, -0.5, 0.0), flats=(0.0, 1.0))
    want = flipref.flip_rounds(points, faces, pairs, None, 40, params["cosines"], params["flats"], 0.0, "plain",
                               lambda: None, None)
    assert (want != faces).any()
    for threads in (0, 1):
        got = flip(points, faces, pairs, None, 40, params["cosines"], params["flats"], threads=threads)
        np.testing.assert_array_equal(got, want)


def test_long_valence_runs_round_points_of_many_faces_equal_the_transcription():
    # The poles of a sphere of 60 meridians have 60 faces round them: more
    # than a carried round walks round a point, so their faces are listed
    # with every point's instead, in the rounds whose flips reach them.
    rng = np.random.default_rng(0)
    points, faces = meshes.uv_sphere(12, 60)
    points = points + rng.normal(scale=1e-3, size=points.shape)
    faces = meshes.random_flips(faces, rng, 200)
    want = flipref.flip_rounds(points, faces, NO_PAIRS, None, 30, LOOSE["cosines"], LOOSE["flats"], 0.0, "plain",
                               lambda: None, None)
    assert (want != faces).any()
    for threads in (0, 1):
        np.testing.assert_array_equal(flip(points, faces, rounds=30, threads=threads), want)


# ---------------------------------------------------------------------------
# Callbacks

def test_rounds_zero_never_calls_check():
    points, faces = irregular_sphere(3)
    for threads in (0, 3):
        got = qn.flip_edges(points, faces, NO_PAIRS, None, 0, (0.5, 0.0, 0.0), (0.0, 0.5), 0.0, "plain", 5,
                            lambda c: 1 / 0, threads)
        np.testing.assert_array_equal(got, faces)
        assert got.dtype == np.int64
    # The checks still run.
    with pytest.raises(ValueError, match="region: one flag per triangle wanted"):
        qn.flip_edges(points, faces, NO_PAIRS, np.ones(len(faces) + 1, bool), 0, (0.5, 0.0, 0.0), (0.0, 0.5),
                      0.0, "plain", 5)


def test_callback_errors_end_the_call():
    points, faces = irregular_sphere(3)

    class Stop(Exception):
        pass

    def check():
        raise Stop

    with pytest.raises(Stop):
        flip(points, faces, check=check)
    with pytest.raises(TypeError):
        flip(points, faces, check=5)

    def tolerated(centres):
        raise Stop

    with pytest.raises(Stop):
        flip(points, faces, tolerated=tolerated, **STRICT)


@pytest.mark.parametrize("result, error, message", [
    (lambda c: list(np.ones(len(c), bool)), TypeError, None),
    (lambda c: np.ones(len(c), np.int64), TypeError, None),
    (lambda c: np.ones((len(c), 1), bool), TypeError, None),
    (lambda c: np.ones(len(c) + 1, bool), ValueError, "tolerated: one flag per centre wanted"),
])
def test_tolerated_result_is_checked(result, error, message):
    points, faces = irregular_sphere(3)
    seen = []

    def tolerated(centres):
        seen.append(centres)
        return result(centres)

    with pytest.raises(error, match=message):
        flip(points, faces, tolerated=tolerated, **STRICT)
    assert len(seen) == 1
    assert seen[0].dtype == np.float64 and seen[0].ndim == 2 and seen[0].shape[1] == 3
    assert seen[0].flags.c_contiguous


def test_tolerated_not_called_without_sharp_folds():
    points, faces = irregular_sphere(3)
    got = flip(points, faces, tolerated=lambda c: 1 / 0, cosines=(0.5, 0.0, -2.0), flats=(0.01, 0.3))
    assert (got != faces).any()


# ---------------------------------------------------------------------------
# Threads and layouts

def test_threads_give_the_same_faces_and_calls():
    points, faces = irregular_sphere(9, 60, 80, 20000)
    assert len(faces) > 9000
    runs = []
    for threads in (0, 1, 3, 8):
        rec = Tolerated(lambda c: c[:, 2] > 0)
        check = Calls()
        got = flip(points, faces, rounds=6, tolerated=rec, threads=threads, check=check, **STRICT)
        runs.append((got, rec.centres, check.count))
    assert (runs[0][0] != faces).any() and runs[0][1]
    for got, centres, calls in runs[1:]:
        np.testing.assert_array_equal(got, runs[0][0])
        assert calls == runs[0][2] and len(centres) == len(runs[0][1])
        for x, y in zip(centres, runs[0][1]):
            np.testing.assert_array_equal(x, y)


def test_strided_inputs_read_as_c_copies():
    points, faces = irregular_sphere(3)
    rng = np.random.default_rng(1)
    region = rng.uniform(size=len(faces)) < 0.8
    pairs = faces[::9, 1:].copy()
    want = flip(points, faces, pairs, region, **STRICT)
    wide_points = np.zeros((len(points) * 2, 5))
    wide_points[::2, 1:4] = points
    wide_faces = np.zeros((len(faces), 7), np.int64)
    wide_faces[:, 1:6:2] = faces
    wide_region = np.zeros(2 * len(region), bool)
    wide_region[::2] = region
    got = flip(np.asfortranarray(points), faces[::-1][::-1], np.asfortranarray(pairs[::-1])[::-1], region[::-1][::-1],
               **STRICT)
    np.testing.assert_array_equal(got, want)
    got = flip(wide_points[::2, 1:4], wide_faces[:, 1:6:2], pairs[:, ::-1], wide_region[::2], **STRICT)
    np.testing.assert_array_equal(got, want)
    assert not np.shares_memory(got, faces)


# ---------------------------------------------------------------------------
# Arguments and the mesh readers

def test_docstring_and_registration():
    assert "flip_edges" in qn.__all__
    doc = qn.flip_edges.__doc__
    assert doc.startswith("isoremesh._flip: the faces after `rounds` rounds of flips.")
    assert doc.splitlines()[3] == ('how numpy\'s einsum adds ("plain", "fused" or "lanes"); threads: 0 for all '
                                   'cores, else')
    assert qn.flip_edges.__text_signature__ == (
        "(points, faces, pairs, region, rounds, cosines, flats, stop_share, dot, check, tolerated=None, "
        "threads=0)")


P4 = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [2, 0, 0], [2, 1, 0], [3, 0, 0], [3, 1, 0]], np.float64)
F1 = np.array([[0, 1, 2]], np.int64)


def nan_last():
    p = P4.copy()
    p[-1, 2] = np.nan
    return p


@pytest.mark.parametrize("points, faces, pairs, message", [
    (np.zeros((3, 4)), F1, NO_PAIRS, "points (n, 3) wanted"),
    (nan_last(), np.array([[0, 1, 99]]), NO_PAIRS, "a point is not finite"),
    (np.where(P4 == 1, np.inf, P4), F1, NO_PAIRS, "a point is not finite"),
    (P4, np.zeros((1, 2), np.int64), NO_PAIRS, "faces (m, 3) wanted"),
    (P4, np.array([[4, 4, 7]]), NO_PAIRS, "a triangle has a corner twice"),
    (P4, np.array([[4, 4, 8]]), NO_PAIRS, "index out of range"),
    (P4, np.array([[0, 1, -1]]), NO_PAIRS, "index out of range"),
    (P4, np.array([[0, 0, 1], [0, 1, 9]]), NO_PAIRS, "a triangle has a corner twice"),
    (P4, np.array([[0, 1, 9], [0, 0, 1]]), NO_PAIRS, "index out of range"),
    (P4, np.array([[1, 2, 1]]), NO_PAIRS, "a triangle has a corner twice"),
    (P4, F1, np.zeros((1, 3), np.int64), "pairs (k, 2) wanted"),
    (P4, F1, np.array([[2, -1]]), "index out of range"),
    (P4, F1, np.array([[8, 1]]), "index out of range"),
    (np.zeros((0, 3)), F1, NO_PAIRS, "index out of range"),
    (P4, np.array([[0, 1, 2]]), np.zeros((0, 3), np.int64), "pairs (k, 2) wanted"),
    # Rows of stride 0 cost no memory: the row counts are checked before any row.
    (np.broadcast_to(np.full(3, np.nan), (2**31, 3)), F1, NO_PAIRS, "too large"),
    (P4, np.broadcast_to(np.full(3, -1, np.int64), (2**29, 3)), NO_PAIRS, "too large"),
])
def test_reader_errors_in_order(points, faces, pairs, message):
    with pytest.raises(ValueError) as info:
        qn.flip_edges(points, np.asarray(faces, np.int64), pairs, None, 1, (0.5, 0.0, 0.0), (0.0, 0.5), 0.0, "plain",
                      lambda: 1 / 0)
    assert str(info.value) == message


def test_reader_accepts_empty_and_odd_pairs():
    got = flip(np.zeros((0, 3)), np.zeros((0, 3), np.int64), NO_PAIRS)
    assert got.shape == (0, 3)
    # (7, 3) and (5, 5) are fine pairs; -0.0 is a finite point.
    p = P4.copy()
    p[0] = -0.0
    got = flip(p, F1, np.array([[7, 3], [5, 5]], np.int64))
    np.testing.assert_array_equal(got, F1)


def test_dot_is_parsed_first_and_extraction_errors():
    with pytest.raises(ValueError, match="^dot: plain, fused or lanes$"):
        qn.flip_edges(np.zeros((3, 4)), F1, NO_PAIRS, None, 1, (0.5, 0.0, 0.0), (0.0, 0.5), 0.0, "Plain", None)
    with pytest.raises(TypeError) as info:
        flip(P4, F1, region=np.ones((1, 1), bool))
    assert "while processing 'region'" in info.value.__notes__
    with pytest.raises(TypeError):
        flip(P4, F1, region=np.ones(1, np.int64))
    with pytest.raises(TypeError):
        flip(P4.ravel(), F1)
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        flip(P4, F1, cosines=(0.5, 0.0))
    with pytest.raises(OverflowError):
        flip(P4, F1, threads=-1)
    with pytest.raises(ValueError, match="region: one flag per triangle wanted"):
        flip(P4, F1, region=np.ones(2, bool))


def test_inputs_are_not_written():
    points, faces = irregular_sphere(3)
    p0, f0 = points.copy(), faces.copy()
    flip(points, faces)
    np.testing.assert_array_equal(points, p0)
    np.testing.assert_array_equal(faces, f0)
