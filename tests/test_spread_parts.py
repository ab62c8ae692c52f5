"""spread_parts against a transcription of its passes: a work list of faces
with an unlabelled corner, labels read at the start of each pass, a queue
applied in face order."""
import numpy as np
import pytest

import quorel_native as qn
from meshes import grid, uv_sphere


def spread_reference(faces, parts, n):
    labels = [int(v) for v in parts]
    if len(labels) >= n:
        return np.array(labels, np.int64)
    labels += [-1] * (n - len(labels))
    work = [f for f in range(len(faces)) if min(labels[v] for v in faces[f]) < 0]
    while work:
        queue = []
        for f in work:
            ls = [labels[v] for v in faces[f]]
            negative = [x < 0 for x in ls]
            if all(negative) or not any(negative):
                continue
            m = max(ls)
            queue += [(int(faces[f][k]), m) for k in range(3) if negative[k]]
        if not queue:
            break
        for v, label in queue:
            labels[v] = label
        work = [f for f in work if min(labels[v] for v in faces[f]) < 0]
    return np.array(labels, np.int64)


def strip(k):
    """A strip of 2k triangles along x."""
    top = [(i, 1.0) for i in range(k + 1)]
    bottom = [(i, 0.0) for i in range(k + 1)]
    faces = []
    for i in range(k):
        faces += [(i, k + 1 + i, i + 1), (i + 1, k + 1 + i, k + 2 + i)]
    return np.array(faces, np.int64), len(top) + len(bottom)


def cases():
    rng = np.random.default_rng(3)
    out = []
    _, f = grid(9)
    n = f.max() + 1
    out.append(("grid, a few labels", f, np.where(rng.random(n - 10) < 0.05, rng.integers(0, 4, n - 10), -1), n))
    out.append(("grid, shuffled faces", rng.permutation(f), rng.integers(-3, 6, n // 2), n))
    _, f = uv_sphere(7, 9)
    n = f.max() + 1
    out.append(("sphere, new points last", f, rng.integers(0, 3, n // 3), n + 5))  # 5 points in no face
    fs, ns = strip(40)
    out.append(("strip labelled at one end", fs, np.array([9, -1, -1]), ns))
    # Point 3 is offered 1 by face 0 and 8 by face 1 in the first pass.
    out.append(("two offers in one pass", np.array([[0, 1, 3], [3, 2, 4], [4, 2, 5]]), np.array([1, -1, 8]), 6))
    # Random faces over many points: many passes and competing offers.
    soup = np.array([rng.choice(300, 3, replace=False) for _ in range(400)])
    out.append(("random faces", soup, np.where(rng.random(200) < 0.03, rng.integers(0, 50, 200), -1), 300))
    out.append(("no labelled point", f, np.array([-1, -1]), f.max() + 1))
    return out


@pytest.mark.parametrize("name,faces,parts,n", cases(), ids=[c[0] for c in cases()])
def test_against_reference(name, faces, parts, n):
    got = qn.spread_parts(faces, parts, n)
    assert got.dtype == np.int64 and got.shape == (max(n, len(parts)),)
    np.testing.assert_array_equal(got, spread_reference(faces, parts, n))


def test_fixtures():
    np.testing.assert_array_equal(qn.spread_parts(np.array([[0, 1, 3]]), np.array([5, 7, 2]), 4), [5, 7, 2, 7])
    np.testing.assert_array_equal(qn.spread_parts(np.array([[0, 2, 1], [1, 2, 3]]), np.array([5, 7, 2]), 4),
                                  [5, 7, 2, 7])
    # A chain labelled one ring per pass, each ring taking what it found.
    faces, n = strip(3)
    got = qn.spread_parts(faces, np.array([4]), n)
    np.testing.assert_array_equal(got, spread_reference(faces, [4], n))
    assert (got == 4).all()
    # No faces: padded with -1.
    np.testing.assert_array_equal(qn.spread_parts(np.zeros((0, 3), np.int64), np.array([3, -2]), 4),
                                  [3, -2, -1, -1])
    # A given negative label is filled like a new point when labels are wanted.
    np.testing.assert_array_equal(qn.spread_parts(np.array([[0, 1, 2]]), np.array([6, -5]), 3), [6, 6, 6])


def test_enough_parts_come_back_unchanged():
    parts = np.array([4, -3, 9, -1, 2])
    faces = np.array([[0, 1, 2]])
    for n in (3, 5):
        got = qn.spread_parts(faces, parts, n)
        np.testing.assert_array_equal(got, parts)
        assert not np.shares_memory(got, parts)
    # A strided parts array reads like its copy.
    wide = np.arange(20, dtype=np.int64)[::-3] - 8
    np.testing.assert_array_equal(qn.spread_parts(np.array([[0, 1, 6]]), wide[:6], 8),
                                  spread_reference([[0, 1, 6]], wide[:6], 8))


@pytest.mark.parametrize("faces,parts,n,error,message", [
    (np.array([[0, 1, 2]]), np.array([1]), 2**31, ValueError, "too large"),
    (np.zeros((0, 4), np.int64), np.array([1]), 2**31 - 1, ValueError, "faces \\(m, 3\\) wanted"),
    (np.array([[0, 1, 2], [0, 1, 3]]), np.array([1, 2, 3, 4, 5]), 3, ValueError, "index out of range"),
    (np.array([[0, -1, 2]]), np.array([1]), 3, ValueError, "index out of range"),
    (np.array([[0, 1, 2]]), np.array([1]), -1, OverflowError, "while processing 'n'"),
    (np.array([[0, 1, 2]], np.int32), np.array([1]), 3, TypeError, "while processing 'faces'"),
    (np.array([[0, 1, 2]]), np.array([1.0]), 3, TypeError, "while processing 'parts'"),
])
def test_errors(faces, parts, n, error, message):
    with pytest.raises(error) as info:
        qn.spread_parts(faces, parts, n)
    if message.startswith("while"):
        assert message in getattr(info.value, "__notes__", [])
    else:
        info.match(message)


def test_face_rows_are_checked_in_order():
    # The first bad corner raises, but a (m, 3) shape comes first.
    with pytest.raises(ValueError, match="faces \\(m, 3\\) wanted"):
        qn.spread_parts(np.array([[0, 9]]), np.array([1]), 3)
    with pytest.raises(ValueError, match="index out of range"):
        qn.spread_parts(np.array([[0, 1, 2], [7, 0, 1]]), np.array([1]), 3)
