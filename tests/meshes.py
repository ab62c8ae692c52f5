"""Meshes the tests share: closed spheres, flat grids, a torus of valence 6
everywhere, and random soups. Each returns (points (n, 3) float64, faces
(m, 3) int64)."""
import numpy as np


def uv_sphere(n_lat, n_lon, radius=1.0, center=(0.0, 0.0, 0.0)):
    """A closed, consistently oriented sphere with a point at each pole."""
    theta = np.linspace(0.0, np.pi, n_lat + 1)[1:-1]
    phi = np.linspace(0.0, 2.0 * np.pi, n_lon, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    ring = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], axis=-1).reshape(-1, 3)
    points = np.vstack([[0.0, 0.0, 1.0], ring, [0.0, 0.0, -1.0]]) * radius + np.asarray(center)
    idx = lambda i, j: 1 + i * n_lon + (j % n_lon)  # noqa: E731
    faces = [(0, idx(0, j), idx(0, j + 1)) for j in range(n_lon)]
    for i in range(n_lat - 2):
        for j in range(n_lon):
            a, b, c, d = idx(i, j), idx(i, j + 1), idx(i + 1, j), idx(i + 1, j + 1)
            faces += [(a, c, b), (b, c, d)]
    south = len(points) - 1
    faces += [(south, idx(n_lat - 2, j + 1), idx(n_lat - 2, j)) for j in range(n_lon)]
    return points, np.asarray(faces, np.int64)


def grid(n):
    """An n by n square of unit cells in the z = 0 plane, two triangles each."""
    g = np.stack(np.meshgrid(np.arange(n + 1.0), np.arange(n + 1.0), indexing="ij"), -1).reshape(-1, 2)
    points = np.hstack([g, np.zeros((len(g), 1))])
    faces = []
    for i in range(n):
        for j in range(n):
            a = i * (n + 1) + j
            faces += [(a, a + n + 1, a + 1), (a + 1, a + n + 1, a + n + 2)]
    return points, np.array(faces, dtype=np.int64)


def torus(n_major, n_minor, major=3.0, minor=1.0):
    """A closed torus whose every point has six neighbours (a regular grid
    wrapped both ways, each cell cut along the same diagonal)."""
    u = np.linspace(0.0, 2.0 * np.pi, n_major, endpoint=False)
    v = np.linspace(0.0, 2.0 * np.pi, n_minor, endpoint=False)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    r = major + minor * np.cos(vv)
    points = np.stack([r * np.cos(uu), r * np.sin(uu), minor * np.sin(vv)], -1).reshape(-1, 3)
    idx = lambda i, j: (i % n_major) * n_minor + (j % n_minor)  # noqa: E731
    faces = []
    for i in range(n_major):
        for j in range(n_minor):
            a, b, c, d = idx(i, j), idx(i + 1, j), idx(i, j + 1), idx(i + 1, j + 1)
            faces += [(a, b, d), (a, d, c)]
    return points, np.array(faces, dtype=np.int64)


def separate_triangles(rng, m, spread=1.0):
    """Independent random triangles, corners not shared."""
    points = rng.uniform(-spread, spread, (3 * m, 3))
    return points, np.arange(3 * m, dtype=np.int64).reshape(m, 3)


def shared_soup(rng, n):
    """Random triangles over a shared pool of points (so corners are shared),
    with slivers, faces that repeat a point and faces on a line."""
    points = list(rng.uniform(-1, 1, (n, 3)))
    faces = rng.integers(0, n, (n, 3))
    for k in range(0, n, 10):
        faces[k, 2] = faces[k, 1]
    for k in range(3, n, 10):
        a, b = points[faces[k, 0]], points[faces[k, 1]]
        points.append(a + 0.37 * (b - a))
        faces[k, 2] = len(points) - 1
    for k in range(5, n, 7):
        a, b = points[faces[k, 0]], points[faces[k, 1]]
        points.append(a + 0.5 * (b - a) + rng.normal(size=3) * 1e-9)
        faces[k, 2] = len(points) - 1
    return np.array(points), faces.astype(np.int64)


def random_flips(faces, rng, count, points=None):
    """`count` attempts at flipping a random edge of a random face: the
    shared edge (a, b) of (a, b, c) and (b, a, d) becomes (c, d), keeping the
    orientation, unless c == d or (c, d) is already an edge. With planar
    `points` (z ignored) a flip is made only when both new triangles turn
    counter-clockwise, so a planar triangulation stays one."""
    faces = [list(map(int, f)) for f in faces]
    where = {}
    for f, row in enumerate(faces):
        for k in range(3):
            where[(row[k], row[(k + 1) % 3])] = f

    def ccw(p, q, r):
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]) > 0

    for f, k in zip(rng.integers(0, len(faces), count), rng.integers(0, 3, count)):
        row = faces[f]
        a, b, c = row[k], row[(k + 1) % 3], row[(k + 2) % 3]
        g = where.get((b, a))
        if g is None:
            continue
        other = faces[g]
        d = next(x for x in other if x != a and x != b)
        if c == d or (c, d) in where or (d, c) in where:
            continue
        if points is not None and not (ccw(points[a], points[d], points[c]) and ccw(points[d], points[b], points[c])):
            continue
        for r in (row, other):
            for j in range(3):
                del where[(r[j], r[(j + 1) % 3])]
        faces[f], faces[g] = [a, d, c], [d, b, c]
        for h in (f, g):
            r = faces[h]
            for j in range(3):
                where[(r[j], r[(j + 1) % 3])] = h
    return np.array(faces, dtype=np.int64).reshape(-1, 3)
