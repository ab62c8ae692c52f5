"""A transcription of one split round (without flips) in plain Python
floats, which round every operation as float64 does, written from the
description of the rounds: edge table, longest-edge marks, candidates,
coincident midpoints, new points, pairs carried over, the twelve lists."""
import math
import struct

import numpy as np

from helpers import length, sub


def midpoint(a, b):
    """The middle of two finite coordinates; where their sum overflows, each
    is halved first (exact there)."""
    s = a + b
    return a * 0.5 + b * 0.5 if math.isinf(s) else s * 0.5


def edge_table(faces, n):
    halves = sorted((n * min(f[k], f[(k + 1) % 3]) + max(f[k], f[(k + 1) % 3]), 3 * i + k)
                    for i, f in enumerate(faces) for k in range(3))
    keys, runs = [], []
    for key, corner in halves:
        if not keys or keys[-1] != key:
            keys.append(key)
            runs.append([])
        runs[-1].append(corner)
    return keys, runs


def longest(l0, l1, l2):
    for k, v in enumerate((l0, l1, l2)):
        if math.isnan(v):
            return k
    if l2 > max(l0, l1):
        return 2
    return 1 if l1 > l0 else 0


def words(p):
    return struct.pack("<3d", p[0] + 0.0, p[1] + 0.0, p[2] + 0.0)


def split_round(points, faces, pairs, fixed, max_length):
    """One round on lists; returns (points, faces, pairs, cut_a_pair) or None
    when the round finds nothing to split."""
    n = len(points)
    keys, runs = edge_table(faces, n)
    ends = []
    for run in runs:
        c = run[0]
        f = faces[c // 3]
        ends.append((f[c % 3], f[(c % 3 + 1) % 3]))
    lengths = [length(sub(points[a], points[b])) for a, b in ends]
    corner_edge = {}
    for e, run in enumerate(runs):
        for c in run:
            corner_edge[c] = e
    marked = [False] * len(keys)
    for i in range(len(faces)):
        k = longest(*(lengths[corner_edge[3 * i + j]] for j in range(3)))
        marked[corner_edge[3 * i + k]] = True

    def fixed_at(v):
        return v < len(fixed) and bool(fixed[v])

    candidates = [e for e in range(len(keys))
                  if marked[e] and lengths[e] > max_length and len(runs[e]) <= 2
                  and not (len(runs[e]) == 1 and fixed_at(ends[e][0]) and fixed_at(ends[e][1]))]
    if not candidates:
        return None
    mids = {}
    for e in candidates:
        a, b = ends[e]
        mids[e] = [midpoint(points[a][j], points[b][j]) for j in range(3)]
    count = {}
    for e in candidates:
        count[words(mids[e])] = count.get(words(mids[e]), 0) + 1
    taken = {words(p) for p in points}
    kept = [e for e in candidates if count[words(mids[e])] == 1 and words(mids[e]) not in taken]
    if not kept:
        return "coincident"
    split = {e: n + i for i, e in enumerate(kept)}
    points = points + [mids[e] for e in kept]

    cut = False
    carried = []
    index = {key: e for e, key in enumerate(keys)}
    for lo, hi in pairs:
        e = index.get(n * lo + hi)
        if e in split:
            m = split[e]
            carried += [(lo, m), (hi, m)]
            cut = True
        else:
            carried.append((lo, hi))
    if cut:
        pairs = sorted(set(carried))

    lists = [[] for _ in range(12)]
    for i, f in enumerate(faces):
        s = [split.get(corner_edge[3 * i + k]) for k in range(3)]
        done = [k for k in range(3) if s[k] is not None]
        if not done:
            lists[0].append(tuple(f))
            continue
        if len(done) == 1:
            r = done[0]
        elif len(done) == 2:
            r = ({0, 1, 2} - set(done)).pop() + 1
        else:
            r = 0
        c0, c1, c2 = f[r % 3], f[(r + 1) % 3], f[(r + 2) % 3]
        m0, m1, m2 = s[r % 3], s[(r + 1) % 3], s[(r + 2) % 3]
        if len(done) == 1:
            lists[1].append((c0, m0, c2))
            lists[2].append((m0, c1, c2))
        elif len(done) == 2:
            lists[3].append((m0, c1, m1))
            if length(sub(points[m0], points[c2])) >= length(sub(points[c0], points[m1])):
                lists[4].append((c0, m0, m1))
                lists[5].append((c0, m1, c2))
            else:
                lists[6].append((c0, m0, c2))
                lists[7].append((m0, m1, c2))
        else:
            lists[8].append((c0, m0, m2))
            lists[9].append((c1, m1, m0))
            lists[10].append((c2, m2, m1))
            lists[11].append((m0, m1, m2))
    return points, [f for l in lists for f in l], pairs, cut


def split_reference(points, faces, pairs, fixed, max_length, max_faces, rounds):
    """split_edges with flips = 0: (points, faces, pairs, changed, checks)."""
    points = [list(map(float, p)) for p in points]
    faces = [tuple(int(v) for v in f) for f in faces]
    pairs = [(min(int(a), int(b)), max(int(a), int(b))) for a, b in pairs]
    changed, checks, done = False, 0, 0
    while done < rounds:
        checks += 1
        if len(faces) >= max_faces:
            break
        out = split_round(points, faces, pairs, fixed, max_length)
        if out is None:
            break
        done += 1
        if out == "coincident":
            break
        points, faces, pairs, cut = out
        changed = changed or cut
    return (np.array(points, float).reshape(-1, 3), np.array(faces, np.int64).reshape(-1, 3),
            np.array(pairs, np.int64).reshape(-1, 2), changed, checks)
