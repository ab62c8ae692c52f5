"""A plain Python transcription of the undo rounds and of one relaxation
pass, operation by operation, on Python floats (IEEE binary64, each
operation rounded once). Slow; for meshes of a few thousand faces."""
import math
import struct

import numpy as np

from helpers import einsum_dot, nan_max, normal, sq, sub, sum_dot, unit3

UNDO_ROUNDS = 6
last_rounds = 0  # rounds run by the last undo()
SMOOTH, LINE, CORNER = 0, 1, 2


def word(x):
    """The bits of x + 0.0."""
    return struct.unpack("<Q", struct.pack("<d", x + 0.0))[0]


def rows(a):
    return [tuple(float(x) for x in r) for r in np.asarray(a, np.float64)]


def coincident(points):
    counts = {}
    keys = [tuple(word(x) for x in p) for p in points]
    for k in keys:
        counts[k] = counts.get(k, 0) + 1
    return [counts[k] >= 2 for k in keys]


def turned_or_flat(face, before, after, fold_guard, facing, flat):
    a = [after[i] for i in face]
    n = normal(*a)
    big_u = sq(n)
    m = nan_max(nan_max(sq(sub(a[1], a[0])), sq(sub(a[2], a[1]))), sq(sub(a[0], a[2])))
    u = unit3(normal(*[before[i] for i in face]))
    d = sum_dot(u, n)
    root = math.sqrt(big_u)
    return big_u == 0.0 or facing * root >= d or m * flat >= root


def folded(fs, ft, before, after, fold_guard, mode):
    ca = einsum_dot(unit3(normal(*[after[i] for i in fs])), unit3(normal(*[after[i] for i in ft])), mode)
    if not ca < fold_guard:
        return False
    cb = einsum_dot(unit3(normal(*[before[i] for i in fs])), unit3(normal(*[before[i] for i in ft])), "plain")
    return cb >= fold_guard or cb + -1e-9 > ca


def undo(before, after, faces, joined, cosines, flat, mode):
    """The after rows with the bad moves put back; arrays in and out."""
    fold_guard, facing = cosines
    before, after = rows(before), rows(after)
    faces = [tuple(int(c) for c in f) for f in np.asarray(faces).reshape(-1, 3)]
    joined = [tuple(int(c) for c in p) for p in np.asarray(joined).reshape(-1, 2)]
    n = len(before)
    moved = [any(after[i][k] != before[i][k] for k in range(3)) for i in range(n)]
    cands = [t for t, f in enumerate(faces) if any(moved[c] for c in f)]
    rounds = 0
    while rounds < UNDO_ROUNDS:
        co = None
        if not cands:
            co = coincident(after)
            cands = [t for t, f in enumerate(faces) if any(co[c] for c in f)]
            if not cands:
                break
        bad = [t for t in cands if turned_or_flat(faces[t], before, after, fold_guard, facing, flat)]
        rounds += 1
        marked = set(cands)
        folds = [(s, t) for s, t in joined
                 if (s in marked or t in marked) and folded(faces[s], faces[t], before, after, fold_guard, mode)]
        if co is None:
            co = coincident(after)
        queue = []
        for p in [c for t in bad for c in faces[t]] + [c for s, t in folds for c in faces[s] + faces[t]] + \
                [i for i in range(n) if co[i]]:
            if moved[p] and p not in queue:
                queue.append(p)
        if not queue:
            break
        for p in queue:
            after[p] = before[p]
            moved[p] = False
        qs = set(queue)
        cands = [t for t, f in enumerate(faces) if any(c in qs for c in f) and any(moved[c] for c in f)]
    global last_rounds
    last_rounds = rounds
    return np.array(after, np.float64).reshape(-1, 3)


def adjacent_pairs(faces, n):
    """Per edge in key order, the faces of consecutive half-edges."""
    faces = [tuple(int(c) for c in f) for f in np.asarray(faces).reshape(-1, 3)]
    return np.array([(h[j - 1][0] // 3, h[j][0] // 3) for h in edges_of(faces, n).values()
                     for j in range(1, len(h))], np.int64).reshape(-1, 2)


def edges_of(faces, n):
    """Per edge (lo, hi), ascending by n * lo + hi: its half-edges' corner ids
    ascending and their directions."""
    table = {}
    for f, face in enumerate(faces):
        for k in range(3):
            a, b = face[k], face[(k + 1) % 3]
            table.setdefault((min(a, b), max(a, b)), []).append((3 * f + k, a, b))
    return {e: sorted(table[e]) for e in sorted(table, key=lambda e: n * e[0] + e[1])}


def relax(points, faces, pairs, fixed, cosines, flat, weight, mode, feature_order="lower first"):
    """One relaxation pass, then the undo step. `feature_order` "higher first"
    records the feature neighbours the other way round (to show that the
    order matters)."""
    p = rows(points)
    n = len(p)
    faces = [tuple(int(c) for c in f) for f in np.asarray(faces).reshape(-1, 3)]
    edges = edges_of(faces, n)
    named = {(min(int(a), int(b)), max(int(a), int(b))) for a, b in np.asarray(pairs).reshape(-1, 2)}
    feature = {}
    for e, half in edges.items():
        oriented = len(half) == 2 and half[1][1] == half[0][2]
        feature[e] = not oriented or e in named
    count = [0] * n
    for e, flag in feature.items():
        if flag:
            count[e[0]] += 1
            count[e[1]] += 1
    cls = [SMOOTH if c == 0 else LINE if c == 2 else CORNER for c in count]
    for e, half in edges.items():
        if len(half) > 2:
            cls[e[0]] = cls[e[1]] = CORNER
    for i, f in enumerate(np.asarray(fixed, bool)):
        if f:
            cls[i] = CORNER
    around = [[] for _ in range(n)]
    for lo, hi in edges:
        around[lo].append(hi)
        around[hi].append(lo)
    around = [sorted(a) for a in around]
    slots = [[] for _ in range(n)]
    flagged = [e for e, flag in feature.items() if flag]
    first, second = (1, 0) if feature_order == "lower first" else (0, 1)
    for e in flagged:
        slots[e[first]].append(e[second])
    for e in flagged:
        slots[e[second]].append(e[first])
    sums = [(0.0, 0.0, 0.0)] * n
    normals = [normal(p[a], p[b], p[c]) for a, b, c in faces]
    for k in range(3):
        for f, face in enumerate(faces):
            s, v = sums[face[k]], normals[f]
            sums[face[k]] = (s[0] + v[0], s[1] + v[1], s[2] + v[2])
    units = [unit3(s) for s in sums]
    w = float(weight)
    out = []
    for i in range(n):
        x = p[i]
        if not around[i] or cls[i] == CORNER:
            move = (w * 0.0,) * 3
        elif cls[i] == LINE:
            q0, q1 = p[slots[i][0]], p[slots[i][1]]
            u = unit3(sub(q1, q0))
            t = tuple(((q0[k] + 0.0) + q1[k]) * 0.5 - x[k] for k in range(3))
            proj = sum_dot(t, u)
            move = tuple((u[k] * proj) * w for k in range(3))
        else:
            s = [0.0, 0.0, 0.0]
            for q in around[i]:
                for k in range(3):
                    s[k] += p[q][k]
            c = float(len(around[i]))
            t = tuple(s[k] / c - x[k] for k in range(3))
            nn = units[i]
            d = sum_dot(t, nn)
            move = tuple((t[k] - d * nn[k]) * w for k in range(3))
        out.append(tuple(x[k] + move[k] for k in range(3)))
    joined = [(h[j - 1][0] // 3, h[j][0] // 3) for h in edges.values() for j in range(1, len(h))]
    return undo(np.array(p).reshape(-1, 3), np.array(out).reshape(-1, 3), faces, joined, cosines, flat, mode), \
        np.array(out).reshape(-1, 3)
