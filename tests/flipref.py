"""A plain-Python transcription of the flip rounds, operation by operation,
for exact comparison with quorel_native.flip_edges. Slow; small meshes only.

flip_rounds(points, faces, pairs, region, rounds, cosines, flats, stop_share,
dot, check, tolerated) returns the faces as an (m, 3) int64 array; `check`
and `tolerated` are called as the module calls them."""
import math

import numpy as np

from helpers import cross, einsum_dot, sq, sub, sum_dot, unit3

NONE = -1


def edge_table(faces, n):
    corners = []
    for f, row in enumerate(faces):
        for k in range(3):
            a, b = row[k], row[(k + 1) % 3]
            corners.append((n * min(a, b) + max(a, b), 3 * f + k))
    corners.sort()
    half_edges = [c for _, c in corners]
    keys, starts = [], []
    for i, (key, _) in enumerate(corners):
        if not keys or keys[-1] != key:
            keys.append(key)
            starts.append(i)
    starts.append(len(corners))
    edges = []
    for e in range(len(keys)):
        run = half_edges[starts[e]:starts[e + 1]]
        c0 = run[0]
        f0, k0 = divmod(c0, 3)
        a, b = faces[f0][k0], faces[f0][(k0 + 1) % 3]
        opposite = faces[f0][(k0 + 2) % 3]
        count = len(run)
        other, oriented = -1, False
        if count == 2:
            f1, k1 = divmod(run[1], 3)
            other = faces[f1][(k1 + 2) % 3]
            oriented = faces[f1][k1] == b and faces[f1][(k1 + 1) % 3] == a
        edges.append(dict(a=a, b=b, c=opposite, d=other, count=count, oriented=oriented))
    return dict(half_edges=half_edges, starts=starts, keys=keys, edges=edges, n=n,
                index={k: i for i, k in enumerate(keys)})


def cot(A, B, C):
    p, q = sub(A, C), sub(B, C)
    s = sq(cross(p, q))
    d = math.nan if (math.isnan(s) or s < 0) else max(math.sqrt(s), 1e-300)
    return sum_dot(p, q) / d


def select_flips(t, feature, P, region, params):
    n = t["n"]
    edges = t["edges"]
    he, st = t["half_edges"], t["starts"]
    val, target = None, None
    if region is None:
        val = [0] * n
        border = [False] * n
        for r in edges:
            val[r["a"]] += 1
            val[r["b"]] += 1
            if r["count"] == 1:
                border[r["a"]] = border[r["b"]] = True
        target = [4 if x else 6 for x in border]
    cands = []
    for e, r in enumerate(edges):
        if not r["oriented"] or feature[e]:
            continue
        a, b, c, d = r["a"], r["b"], r["c"], r["d"]
        if c == d:
            continue
        if region is not None:
            if not (region[he[st[e]] // 3] and region[he[st[e] + 1] // 3]):
                continue
            score = -(cot(P[a], P[b], P[d]) + cot(P[a], P[b], P[c]))
        else:
            dev = {v: val[v] - target[v] for v in (a, b, c, d)}
            score = float((dev[a] ** 2 + dev[b] ** 2 + dev[c] ** 2 + dev[d] ** 2)
                          - ((dev[c] + 1) ** 2 + (dev[d] + 1) ** 2 + (dev[a] - 1) ** 2 + (dev[b] - 1) ** 2))
        if score > 1e-9:
            cands.append((score, e))
    K = len(cands)
    prio = [(k * 1e-6) / float(max(K, 1)) + cands[k][0] for k in range(K)]

    def across(x, y, F):
        g = t["index"].get(n * min(x, y) + max(x, y))
        if g is None:
            return NONE
        G = he[st[g]] // 3
        if G != F:
            return G
        return he[st[g] + 1] // 3 if edges[g]["count"] == 2 else NONE

    hoods = []
    for _, e in cands:
        r = edges[e]
        a, b, c, d = r["a"], r["b"], r["c"], r["d"]
        i0 = he[st[e]] // 3
        i1 = he[st[e] + 1] // 3
        hoods.append([i0, i1, across(a, d, i1), across(a, c, i0), across(b, d, i1), across(b, c, i0)])
    owner = {}
    for k in range(K):
        for f in hoods[k]:
            if f == NONE:
                continue
            if f not in owner or prio[k] >= prio[owner[f]]:
                owner[f] = k
    FACING, FLAT_TRIANGLE, FLIP_FLAT = params["cosines"][1], params["flats"][0], params["flats"][1]
    accepted = []
    for k in range(K):
        if any(f != NONE and owner[f] != k for f in hoods[k]):
            continue
        r = edges[cands[k][1]]
        a, b, c, d = r["a"], r["b"], r["c"], r["d"]
        if n * min(c, d) + max(c, d) in t["index"]:
            continue
        A, B, C, D = P[a], P[b], P[c], P[d]
        N1 = cross(sub(B, A), sub(C, A))
        N2 = cross(sub(A, B), sub(D, B))
        N3 = cross(sub(D, A), sub(C, A))
        N4 = cross(sub(B, D), sub(C, D))
        U1, U2, U3, U4 = unit3(N1), unit3(N2), unit3(N3), unit3(N4)
        S = (U1[0] + U2[0], U1[1] + U2[1], U1[2] + U2[2])
        if not (sum_dot(U3, S) > FACING and sum_dot(S, U4) > FACING):
            continue
        cb = sum_dot(U1, U2)
        if math.isnan(cb):
            continue
        if not (sum_dot(U3, U4) >= min(cb, 1.0) - FLIP_FLAT):
            continue
        L = sq(sub(D, C))
        if not (L * FLAT_TRIANGLE < math.sqrt(sq(N3)) and L * FLAT_TRIANGLE < math.sqrt(sq(N4))):
            continue
        accepted.append((n * min(c, d) + max(c, d), k))
    accepted.sort()
    out, last = [], None
    for key, k in accepted:
        if key == last:
            continue
        last = key
        out.append((cands[k][1], hoods[k]))
    return out


def ask_tolerated(P, F, folds, nflips, params, tolerated):
    guard, sharp = params["cosines"][0], params["cosines"][2]

    def normal(f):
        p, q, r = (P[i] for i in F[f])
        return unit3(cross(sub(q, p), sub(r, p)))

    counts, flags, listed = [0] * nflips, [0] * nflips, []
    for p, (f, g, j) in enumerate(folds):
        c = einsum_dot(normal(f), normal(g), params["dot"])
        if guard > c:
            counts[j] += 1
            if sharp > c:
                listed.append(p)
    if not listed:
        return counts, flags

    def centre(f):
        a, b, c = (P[i] for i in F[f])
        return [(((0.0 + a[k]) + b[k]) + c[k]) / 3.0 for k in range(3)]

    if tolerated is None:
        for p in listed:
            flags[folds[p][2]] = 1
        return counts, flags
    centres = np.array([[(x + y) * 0.5 for x, y in zip(centre(folds[p][0]), centre(folds[p][1]))]
                        for p in listed], dtype=np.float64)
    ok = tolerated(centres)
    assert isinstance(ok, np.ndarray) and ok.dtype == bool and ok.shape == (len(listed),)
    for i, p in enumerate(listed):
        if not ok[i]:
            flags[folds[p][2]] = 1
    return counts, flags


def flip_rounds(points, faces, pairs, region, rounds, cosines, flats, stop_share, dot, check,
                tolerated=None):
    P = [tuple(float(x) for x in row) for row in points]
    F = [list(int(x) for x in row) for row in faces]
    n, m = len(P), len(F)
    params = dict(cosines=cosines, flats=flats, dot=dot)
    pair_rows = [(min(int(a), int(b)), max(int(a), int(b))) for a, b in pairs]
    reg = None if region is None else [bool(x) for x in region]
    stop_limit = float(m) * stop_share
    for _ in range(rounds):
        check()
        t = edge_table(F, n)
        feature = [0 if (r["count"] == 2 and r["oriented"]) else 1 for r in t["edges"]]
        for lo, hi in pair_rows:
            e = t["index"].get(n * lo + hi)
            if e is not None:
                feature[e] = 1
        records = select_flips(t, feature, P, reg, params)
        if not records:
            break
        folds = []
        for x, y in ((0, 1), (0, 2), (0, 3), (1, 4), (1, 5)):
            folds += [(ids[x], ids[y], j) for j, (_, ids) in enumerate(records) if ids[y] != NONE]
        before, _ = ask_tolerated(P, F, folds, len(records), params, tolerated)
        saved = []
        for e, ids in records:
            r = t["edges"][e]
            saved.append((list(F[ids[0]]), list(F[ids[1]])))
            F[ids[0]] = [r["a"], r["d"], r["c"]]
            F[ids[1]] = [r["d"], r["b"], r["c"]]
        after, flags = ask_tolerated(P, F, folds, len(records), params, tolerated)
        applied = 0
        for j, (_, ids) in enumerate(records):
            if after[j] > before[j] or flags[j]:
                F[ids[0]], F[ids[1]] = saved[j]
            else:
                applied += 1
        if applied == 0:
            break
        if reg is None and stop_limit > applied:
            break
    return np.array(F, dtype=np.int64).reshape(-1, 3)
