"""crossing_tests and dot3 against a scalar transcription of their arithmetic."""
import numpy as np
import pytest

import quorel_native as qn
import pairref


def _pair_fixtures(rng):
    """Triangle pairs that reach every branch: far apart, piercing, coplanar
    within and beyond the tolerance, sharing edges, degenerate, NaN."""
    a_list, b_list, s_list = [], [], []

    def add(a, b, s):
        a_list.append(np.asarray(a, float))
        b_list.append(np.asarray(b, float))
        s_list.append(float(s))

    for _ in range(400):  # random pairs in a small box: many crossings
        a = rng.uniform(-1, 1, (3, 3))
        b = rng.uniform(-1, 1, (3, 3))
        add(a, b, max(np.ptp(a, 0).max(), np.ptp(b, 0).max()))
    for _ in range(300):  # coplanar pairs, pushed off the plane by multiples of tol
        frame = np.linalg.qr(rng.standard_normal((3, 3)))[0]
        a2 = rng.uniform(-1, 1, (3, 2))
        b2 = a2 + rng.uniform(-0.8, 0.8, (1, 2)) * rng.choice([0.0, 1.0, 3.0])
        scale = 2.0
        tol = 1e-9 * scale
        lift = rng.choice([0.0, 0.5, 0.99, 1.01, 2.0]) * tol
        a = np.column_stack([a2, np.zeros(3)]) @ frame.T
        b = np.column_stack([b2, np.full(3, lift)]) @ frame.T
        add(a, b, scale)
    for _ in range(150):  # shared edge, other corner on either side
        a = rng.uniform(-1, 1, (3, 3))
        b = np.array([a[1], a[0], a[2] + rng.standard_normal(3) * rng.choice([1e-12, 1e-3, 1.0])])
        add(a, b, 2.0)
    for _ in range(150):  # axis-aligned grids: exact ties in the projection choice
        a = rng.integers(-2, 3, (3, 3)).astype(float)
        b = rng.integers(-2, 3, (3, 3)).astype(float)
        add(a, b, 4.0)
    base = rng.uniform(-1, 1, (3, 3))
    for s in [0.0, -1.0, np.nan, 1e-300, np.nextafter(1e-300, 0), 1e300, np.inf]:
        add(base, base + 0.1, s)
        add(base, base, s)
    bad = base.copy()
    bad[1, 2] = np.nan
    add(bad, base, 1.0)
    add(base, bad, 1.0)
    inf = base.copy()
    inf[0, 0] = np.inf
    add(inf, base, 1.0)
    add(np.zeros((3, 3)), base, 1.0)  # no area
    return np.array(a_list), np.array(b_list), np.array(s_list)


@pytest.fixture(scope="module")
def pairs():
    return _pair_fixtures(np.random.default_rng(7))


@pytest.mark.parametrize("fused", [False, True])
def test_crossing_tests_match_transcription(pairs, fused):
    a, b, s = pairs
    got = qn.crossing_tests(a, b, s, fused=fused)
    want = np.array([pairref.pair_bits(x, y, z, fused) for x, y, z in zip(a, b, s)], np.uint8)
    assert got.dtype == np.uint8 and got.shape == (len(s),)
    np.testing.assert_array_equal(got, want)
    for bit in (1, 2, 4):  # the fixtures reach every test, both ways
        assert (got & bit).any() and not (got & bit).all()


def test_crossing_tests_cases():
    tri = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    x_cross = np.array([[0.2, 0.2, -1], [0.3, 0.2, 1], [0.25, 0.9, 0.1]])
    far = tri + 10.0
    nan = tri.copy()
    nan[2, 1] = np.nan
    a = np.array([tri, tri, tri, nan])
    b = np.array([tri, x_cross, far, tri])
    got = qn.crossing_tests(a, b, np.ones(4))
    assert got.tolist() == [2, 5, 0, 0]


def test_crossing_tests_layouts(pairs):
    a, b, s = pairs
    want = qn.crossing_tests(a, b, s)
    a_t = np.ascontiguousarray(np.transpose(a, (1, 2, 0))).transpose(2, 0, 1)  # a (3, 3, k) view
    b_f = np.asfortranarray(b)
    s_strided = np.repeat(s, 2)[::2]
    np.testing.assert_array_equal(qn.crossing_tests(a_t, b_f, s_strided), want)
    np.testing.assert_array_equal(qn.crossing_tests(a[::-1], b[::-1], s[::-1]), want[::-1])


def test_dot3_plain_matches_numpy_order():
    rng = np.random.default_rng(3)
    a = rng.standard_normal((5000, 3)) * 10.0 ** rng.integers(-5, 5, (5000, 1))
    b = rng.standard_normal((5000, 3))
    want = (a[:, 0] * b[:, 0] + a[:, 2] * b[:, 2]) + a[:, 1] * b[:, 1]
    got = qn.dot3(a, b)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(qn.dot3(np.asfortranarray(a), b[::1]), want)
    np.testing.assert_array_equal(qn.dot3(a[::2], b[::2]), want[::2])
    assert qn.dot3(np.array([[1.0, 2, 3]]), np.array([[4.0, 5, 6]])).tolist() == [32.0]


def test_dot3_fused():
    a = np.array([[0.66, 0.341, -0.393]])
    b = np.array([[0.175, 0.765, 0.692]])
    assert qn.dot3(a, b)[0] == 0.10440900000000003
    assert qn.dot3(a, b, fused=True)[0] == 0.104409
    rng = np.random.default_rng(5)
    x = rng.standard_normal((500, 3))
    y = rng.standard_normal((500, 3))
    want = [pairref.pair_dot(p, q, fused=True) for p, q in zip(x.tolist(), y.tolist())]
    np.testing.assert_array_equal(qn.dot3(x, y, fused=True), want)


def test_dot3_passes_nan_and_inf():
    a = np.array([[np.nan, 0, 0], [np.inf, 0, 0], [1e308, 0, 1e308]])
    b = np.array([[1.0, 1, 1], [-1.0, 0, 0], [10.0, 0, 10]])
    got = qn.dot3(a, b)
    assert np.isnan(got[0]) and got[1] == -np.inf and got[2] == np.inf


def test_empty():
    assert qn.crossing_tests(np.zeros((0, 3, 3)), np.zeros((0, 3, 3)), np.zeros(0)).shape == (0,)
    out = qn.dot3(np.zeros((0, 3)), np.zeros((0, 3)))
    assert out.shape == (0,) and out.dtype == np.float64


t3 = np.zeros((4, 3, 3))


@pytest.mark.parametrize("args, exc, message", [
    ((np.zeros((4, 3, 2)), t3, np.zeros(3)), ValueError, "tri_a must be (k, 3, 3)"),
    ((t3, np.zeros((4, 2, 3)), np.zeros(4)), ValueError, "tri_b must be (k, 3, 3)"),
    ((t3, t3, np.zeros(3)), ValueError, "tri_a, tri_b and scale must be as long"),
    ((t3, np.zeros((5, 3, 3)), np.zeros(4)), ValueError, "tri_a, tri_b and scale must be as long"),
])
def test_crossing_tests_errors(args, exc, message):
    with pytest.raises(exc) as info:
        qn.crossing_tests(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("a, b, message", [
    (np.zeros((5, 4)), np.zeros((5, 3)), "a must be (n, 3)"),
    (np.zeros((5, 3)), np.zeros((5, 2)), "b must be (n, 3)"),
    (np.zeros((5, 2)), np.zeros((5, 2)), "a must be (n, 3)"),
    (np.zeros((5, 3)), np.zeros((4, 3)), "a and b must be as long"),
])
def test_dot3_errors(a, b, message):
    with pytest.raises(ValueError) as info:
        qn.dot3(a, b)
    assert str(info.value) == message


_B = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])


def _segment_pair(x, y, t, z_span=1.0):
    """A degenerate 'triangle' (P, Q, Q) whose one real edge P->Q meets B's
    plane at (x, y) at parameter t; it has no area, so only its edges count."""
    p = np.array([x, y, -t * z_span])
    q = np.array([x, y, (1.0 - t) * z_span])
    return np.array([p, q, q])


@pytest.mark.parametrize("a, bit", [
    (_segment_pair(0.25, 0.25, 0.5), 1),
    (_segment_pair(0.25, 0.25, 0.999999999 - 5e-10), 1),
    (_segment_pair(0.25, 0.25, 0.999999999 + 5e-10), 0),
    (_segment_pair(0.25, 0.25, 1.0), 0),                 # ends on the plane
    (_segment_pair(2e-9, 0.3, 0.5), 1),                   # u just inside the margin
    (_segment_pair(5e-10, 0.3, 0.5), 0),
    (_segment_pair(0.5, 0.499999999 - 5e-10, 0.5), 1),    # u + v below the end
    (_segment_pair(0.5, 0.499999999 + 5e-10, 0.5), 0),
    (_segment_pair(0.0, 0.5, 0.5), 0),                    # through an edge
    (np.array([[0.1, 0.1, 0.0], [0.4, 0.2, 0.0], [0.4, 0.2, 0.0]]), 0),  # in the plane
    (np.array([[0.2, 0.2, 0.5]] * 3), 0),                 # zero length
])
def test_segment_hit_bounds(a, bit):
    got = qn.crossing_tests(a[None], _B[None], np.ones(1))
    assert got[0] == bit
    assert pairref.pair_bits(a, _B, 1.0) == bit


_TOL = 1e-9  # the tolerance at scale 1
_BELOW = np.array([[0.0, 0, 0], [1, 0, 0], [0, -1, 0]])


@pytest.mark.parametrize("b, bit", [
    (_B, 2),
    (_BELOW, 0),                                   # shares an edge, other side
    (_BELOW + [0, 0.1 * _TOL, 0], 0),
    (_BELOW + [0, 10 * _TOL, 0], 2),
    (_B + [0.2, 0.2, 2 * _TOL], 0),                # lifted off the plane
    (_B + [0.2, 0.2, 0.5 * _TOL], 2),
    (np.array([[0.2, 0.2, -1], [0.3, 0.2, 1], [0.25, 0.9, 0.1]]), 5),
    (np.array([[2.0, 0.2, -1], [2.0, 0.2, 1], [2.5, 0.9, 0.1]]), 0),  # pierces the plane beside
])
def test_overlap_and_crossing_cases(b, bit):
    assert qn.crossing_tests(_B[None], b[None], np.ones(1))[0] == bit
