// The topology tables of a triangle mesh that the remeshing kernels share:
// the edge table, feature-edge flags, point classes, feature neighbours,
// per-point neighbour and face lists and the pairs of faces on one edge.
//
// Every table is a plain value built from the current faces and dropped
// when they change. The builders trust their input: every corner names a
// point (below n), the corners of a face are distinct, n < 2^31 and
// m < 2^30 (so the 3m corner ids fit in 32 bits). Their parallel loops run
// on the pool the calling thread works in and give the same tables for any
// number of threads. Nothing here knows Python.
#pragma once

#include "buffers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace qn {

// Three point ids, corner k of face f being corner id 3f + k.
using Face = std::array<std::uint32_t, 3>;

inline bool has_corner(const Face& face, std::uint32_t p) noexcept {
    return face[0] == p || face[1] == p || face[2] == p;
}
// Two point ids (a feature pair, an edge row).
using IdPair = std::array<std::uint32_t, 2>;

// Marks an empty FeatureNeighbours slot.
inline constexpr std::uint32_t NO_POINT = std::numeric_limits<std::uint32_t>::max();

// The key n * min(v, w) + max(v, w) of the edge between v and w; keys of
// distinct edges differ and ascend with (lower end, higher end).
inline std::uint64_t edge_key(std::uint64_t n, std::uint32_t v, std::uint32_t w) noexcept {
    const std::uint32_t lo = v < w ? v : w;
    const std::uint32_t hi = v < w ? w : v;
    return n * lo + hi;
}

struct EdgeRecord {
    std::uint32_t a;               // start of the edge's first half-edge (lowest corner id)
    std::uint32_t b;               // its end
    std::uint32_t opposite;        // the third corner of that half-edge's face
    std::int32_t other_opposite;   // the third corner of the second face; -1 unless two faces
    std::uint32_t face_count;      // half-edges on the edge
    std::uint8_t oriented;         // two faces, the second half-edge running b -> a
};

// The record of the edge whose half-edges are the corner ids `corners`,
// ascending: the first one's face gives the ends and the opposite corner, a
// second one's the other.
inline EdgeRecord edge_record(std::span<const Face> faces, std::span<const std::uint32_t> corners) noexcept {
    const std::uint32_t c = corners[0];
    const Face& f = faces[c / 3];
    const std::uint32_t k = c % 3;
    EdgeRecord r;
    r.a = f[k];
    r.b = f[(k + 1) % 3];
    r.opposite = f[(k + 2) % 3];
    r.face_count = static_cast<std::uint32_t>(corners.size());
    r.other_opposite = -1;
    r.oriented = 0;
    if (r.face_count == 2) {
        const std::uint32_t c2 = corners[1];
        const Face& f2 = faces[c2 / 3];
        const std::uint32_t k2 = c2 % 3;
        r.other_opposite = static_cast<std::int32_t>(f2[(k2 + 2) % 3]);
        r.oriented = f2[k2] == r.b ? 1 : 0;
    }
    return r;
}

struct EdgeTable {
    BulkVector<std::uint32_t> half_edges;  // 3m corner ids by edge key, ties by corner id
    BulkVector<std::uint32_t> starts;      // E + 1 offsets into half_edges
    BulkVector<std::uint64_t> keys;        // E keys, strictly ascending
    BulkVector<EdgeRecord> edges;          // E records, in key order
    std::uint64_t n = 0;                    // the point count of the keys

    std::size_t size() const noexcept { return edges.size(); }
};

EdgeTable build_edge_table(std::span<const Face> faces, std::uint64_t n);

// The working buffers of an edge table build.
struct EdgeTableBuffers {
    BulkVector<std::uint64_t> offsets, ends;
    BulkVector<std::uint32_t> runs;  // edges per lower end
};

// The same table built into `table`, whose buffers and those of `buffers`
// keep their memory from build to build: a caller that builds again and
// again reuses its pages instead of touching fresh ones. With `records`
// false the `edges` records are left empty and size() is 0 (half_edges,
// starts and keys as ever, keys.size() edges), for a caller that reads the
// half-edges only.
void build_edge_table(std::span<const Face> faces, std::uint64_t n, EdgeTable& table, EdgeTableBuffers& buffers,
                      bool records);

// The edge of every corner's half-edge: edge_of[c] is the index of the
// edge whose half-edges hold corner c (the records are not read).
void corner_edges(const EdgeTable& table, BulkVector<std::uint32_t>& edge_of);

// The index of the edge between v and w, or none.
std::optional<std::size_t> find_edge(const EdgeTable& table, std::uint32_t v, std::uint32_t w) noexcept;

// Where each point's edges begin in a table: the edges whose lower end is
// p are keys[first[p] .. first[p + 1]) (n + 1 entries, n the table's), so
// a search for an edge looks among one point's edges, not all of them.
struct EdgesByPoint {
    BulkVector<std::uint32_t> first;
};
EdgesByPoint edges_by_point(const EdgeTable& table);
// The same into `by_point`, whose memory stays from call to call.
void edges_by_point(const EdgeTable& table, EdgesByPoint& by_point);
// The same as find_edge(table, v, w).
std::optional<std::size_t> find_edge(const EdgeTable& table, const EdgesByPoint& by_point, std::uint32_t v,
                                     std::uint32_t w) noexcept;

// Two face ids in 64 bits, the lower id in the low half.
using FacePair = std::uint64_t;
inline FacePair face_pair(std::uint32_t lower, std::uint32_t higher) noexcept {
    return (static_cast<std::uint64_t>(higher) << 32) | lower;
}
inline std::uint32_t pair_low(std::uint64_t pair) noexcept { return static_cast<std::uint32_t>(pair); }
inline std::uint32_t pair_high(std::uint64_t pair) noexcept { return static_cast<std::uint32_t>(pair >> 32); }

// One byte per edge: 1 for an edge without exactly two consistently
// oriented faces and for every edge a pair names; a pair that names no edge
// (or a point twice) changes nothing. Pairs come as (low, high) rows or as
// the collapse's packed rows (high << 32 | low).
std::vector<std::uint8_t> mark_feature_edges(const EdgeTable& table, std::span<const IdPair> pairs);
std::vector<std::uint8_t> mark_feature_edges(const EdgeTable& table, std::span<const std::uint64_t> packed);
// The same flags for a table built without records (one per key), the
// faces telling the ways its half-edges run.
std::vector<std::uint8_t> mark_feature_edges(const EdgeTable& table, std::span<const Face> faces,
                                             std::span<const IdPair> pairs);

enum PointClass : std::uint8_t { SMOOTH = 0, LINE = 1, CORNER = 2 };

// One PointClass per point: by the number of feature edges at it (none:
// SMOOTH, two: LINE, else CORNER); both ends of an edge with more than two
// faces and every point with a nonzero `fixed` byte (fixed.size() <= n) are
// CORNER.
std::vector<std::uint8_t> classify_points(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                          std::span<const std::uint8_t> fixed, std::uint64_t n);
// The same for a table built without records, from its keys and starts.
std::vector<std::uint8_t> classify_points_by_keys(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                                  std::span<const std::uint8_t> fixed, std::uint64_t n);

// Up to two points across a feature edge from each point (NO_POINT where
// none). `count` (collapse order only) is the number of feature edges met.
struct FeatureNeighbours {
    std::vector<std::uint32_t> first, second;
    std::vector<std::uint32_t> count;
};

// The collapse's order: the flagged edges in table order record b at a,
// then again in table order a at b; `count` keeps the full number.
FeatureNeighbours collapse_feature_neighbours(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                              std::uint64_t n);
// The relaxation's order: the lower end at the higher end first, then the
// higher at the lower; the counter is a byte stopping at 255, and `count`
// is left empty.
FeatureNeighbours relaxation_feature_neighbours(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                                std::uint64_t n);
// The same for a table built without records, from its keys.
FeatureNeighbours relaxation_feature_neighbours_by_keys(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                                        std::uint64_t n);

// Per point, the points it shares an edge with, ascending: neighbours of v
// are neighbours[offsets[v] .. offsets[v + 1]]. The offsets are 64-bit: the
// lists of a mesh that the tables take can hold more than 2^32 entries.
struct VertexNeighbours {
    BulkVector<std::uint64_t> offsets;  // n + 1
    BulkVector<std::uint32_t> neighbours;

    std::span<const std::uint32_t> of(std::uint32_t v) const noexcept {
        return {neighbours.data() + offsets[v], neighbours.data() + offsets[v + 1]};
    }
};

// From an edge table: each edge once at both ends (from its keys, also in
// a table built without records).
VertexNeighbours vertex_neighbours(const EdgeTable& table, std::uint64_t n);
// From edge rows (p, q), p != q, both below n: every row gives q to p and p
// to q; repeated or reversed rows leave repeated entries; lists ascending.
VertexNeighbours vertex_neighbours(std::span<const IdPair> rows, std::uint64_t n);

// Per point, the faces having it as a corner, ascending.
struct VertexFaces {
    BulkVector<std::uint64_t> offsets;  // n + 1
    BulkVector<std::uint32_t> face_ids;

    std::span<const std::uint32_t> of(std::uint32_t v) const noexcept {
        return {face_ids.data() + offsets[v], face_ids.data() + offsets[v + 1]};
    }
};

VertexFaces vertex_faces(std::span<const Face> faces, std::uint64_t n);

// Per edge in table order, the faces of every two consecutive half-edges,
// the lower face first: an edge with c faces gives c - 1 pairs (from the
// half-edges alone, also in a table built without records).
std::vector<FacePair> adjacent_face_pairs(const EdgeTable& table);
// Only the pairs with a marked face: marks hold one value per face, all
// bits set meaning not marked.
std::vector<FacePair> adjacent_face_pairs(const EdgeTable& table, std::span<const std::uint32_t> marks);
std::vector<FacePair> adjacent_face_pairs(const EdgeTable& table, std::span<const std::int32_t> marks);

}  // namespace qn
