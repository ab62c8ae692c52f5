// The mesh topology tables on small fixed meshes and on random meshes
// against a brute-force edge map, and the same tables for any thread count.
// Plain checks with a failure count: the exit status is the verdict.
#include "check.hpp"
#include "mesh_tables.hpp"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

using namespace qn;

namespace {

// Builds the edge table of a mesh and the flags, point classes, neighbour lists and face pairs
// derived from it, and compares them with expected values. The small cases state those values
// outright; random_mesh derives them from a std::map of half-edges and then rebuilds all tables in
// arenas of other sizes. A failed CHECK only adds to a shared count and the run goes on, so main
// asks for the verdict after the last case.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return std::vector<typename V::value_type>(v.begin(), v.end());
}

std::vector<std::uint32_t> list_of(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

// The empty `fixed` list for classify_points: with it no point is made a CORNER by request, so the
// classes follow from the edges alone.
std::vector<std::uint8_t> no_marks;

void single_triangle() {
    std::vector<Face> faces{{0, 1, 2}};
    EdgeTable t = build_edge_table(faces, 3);
    // A key is n * low + high. With n = 3 the edges (0, 1), (0, 2) and (1, 2) give 0 + 1 = 1, 0 +
    // 2 = 2 and 3 + 2 = 5, and the table is sorted by it.
    CHECK(vec(t.keys) == (std::vector<std::uint64_t>{1, 2, 5}));
    // starts has one entry more than there are edges: edge e owns the half-edges from starts[e] up
    // to starts[e + 1], here one each.
    CHECK(vec(t.starts) == (std::vector<std::uint32_t>{0, 1, 2, 3}));
    CHECK(t.size() == 3);
    for (const EdgeRecord& r : t.edges) {
        CHECK(r.face_count == 1);
        CHECK(r.other_opposite == -1);
        CHECK(r.oriented == 0);
    }
    // (0, 2): its only half-edge runs 2 -> 0.
    CHECK(t.edges[1].a == 2 && t.edges[1].b == 0 && t.edges[1].opposite == 1);
    CHECK(t.edges[0].a == 0 && t.edges[0].b == 1 && t.edges[0].opposite == 2);
    std::vector<std::uint8_t> flags = mark_feature_edges(t, std::span<const IdPair>());
    // An edge with a single face is a feature edge even when no pair names it. Each point then
    // lies on two of them, which makes it LINE.
    CHECK(flags == (std::vector<std::uint8_t>{1, 1, 1}));
    CHECK(classify_points(t, flags, no_marks, 3) == (std::vector<std::uint8_t>{LINE, LINE, LINE}));
    CHECK(adjacent_face_pairs(t).empty());
    // The ends may come in either order: (2, 1) finds the edge stored third, under key 5. A point
    // paired with itself is no edge.
    CHECK(find_edge(t, 2, 1) == std::optional<std::size_t>(2));
    CHECK(find_edge(t, 0, 0) == std::nullopt);
}

void two_triangles() {
    std::vector<Face> faces{{0, 1, 2}, {2, 1, 3}};
    EdgeTable t = build_edge_table(faces, 4);
    auto e = find_edge(t, 2, 1);
    CHECK(e.has_value());
    const EdgeRecord& r = t.edges[*e];
    // Face 0 comes first and runs 1 -> 2, so it sets a, b and opposite = 0. Face 1 runs 2 -> 1,
    // against it, which makes the edge oriented and puts its third corner, 3, in other_opposite.
    CHECK(r.a == 1 && r.b == 2 && r.opposite == 0 && r.other_opposite == 3);
    CHECK(r.face_count == 2 && r.oriented == 1);
    std::vector<std::uint8_t> flags = mark_feature_edges(t, std::span<const IdPair>());
    CHECK(flags[*e] == 0);
    std::vector<FacePair> pairs = adjacent_face_pairs(t);
    CHECK(pairs.size() == 1 && pairs[0] == face_pair(0, 1));
    CHECK(pair_low(pairs[0]) == 0 && pair_high(pairs[0]) == 1);
    // The lower face index sits in the low 32 bits and the higher one in the high 32 bits, so
    // faces 0 and 1 pack to 1 << 32.
    CHECK(pairs[0] == (std::uint64_t{1} << 32));
    // Marked form: a pair stays when either face is marked.
    std::vector<std::uint32_t> none{0xFFFFFFFFu, 0xFFFFFFFFu}, second{0xFFFFFFFFu, 7};
    CHECK(adjacent_face_pairs(t, std::span<const std::uint32_t>(none)).empty());
    CHECK(adjacent_face_pairs(t, std::span<const std::uint32_t>(second)).size() == 1);
    // With signed marks -1 means unmarked and 0 is a real mark, so face 0 alone keeps the pair.
    std::vector<std::int32_t> signed_first{0, -1};
    CHECK(adjacent_face_pairs(t, std::span<const std::int32_t>(signed_first)).size() == 1);

    // The second face running the same way: not oriented, a feature edge.
    std::vector<Face> same{{0, 1, 2}, {1, 2, 3}};
    EdgeTable u = build_edge_table(same, 4);
    auto f = find_edge(u, 1, 2);
    CHECK(f.has_value() && u.edges[*f].oriented == 0 && u.edges[*f].face_count == 2);
    CHECK(u.edges[*f].other_opposite == 3);
    CHECK(mark_feature_edges(u, std::span<const IdPair>())[*f] == 1);
}

void three_faces_on_an_edge() {
    std::vector<Face> faces{{0, 1, 2}, {1, 0, 3}, {0, 1, 4}};
    EdgeTable t = build_edge_table(faces, 5);
    auto e = find_edge(t, 0, 1);
    CHECK(e.has_value());
    const EdgeRecord& r = t.edges[*e];
    // other_opposite and oriented describe exactly two faces. With three there is no single other
    // side, so they hold the same values as on a border edge.
    CHECK(r.face_count == 3 && r.other_opposite == -1 && r.oriented == 0);
    std::vector<std::uint8_t> flags = mark_feature_edges(t, std::span<const IdPair>());
    CHECK(flags[*e] == 1);
    std::vector<std::uint8_t> cls = classify_points(t, flags, no_marks, 5);
    CHECK(cls[0] == CORNER && cls[1] == CORNER);
    std::vector<FacePair> pairs = adjacent_face_pairs(t);
    // Pairs join neighbours in the edge's face list and not every two faces: three faces give (0,
    // 1) and (1, 2), but no (0, 2).
    CHECK(pairs == (std::vector<FacePair>{face_pair(0, 1), face_pair(1, 2)}));
    // More than two feature edges at point 0: the first two found, the full count.
    FeatureNeighbours fn = collapse_feature_neighbours(t, flags, 5);
    CHECK(fn.count[0] == 4);  // edges 0-1, 0-2, 0-3, 0-4 all feature edges
    // Edges whose first half-edge leaves 0: (0,1), (0,3); entering 0: (2,0), (4,0).
    CHECK(fn.first[0] == 1 && fn.second[0] == 3);
}

void pairs_and_classes() {
    // A strip of two consistent triangles: (0,1,2), (2,1,3); interior edge 1-2.
    std::vector<Face> faces{{0, 1, 2}, {2, 1, 3}};
    // n is 6 although the faces use only points 0 to 3, so points 4 and 5 exist without a face or
    // an edge.
    EdgeTable t = build_edge_table(faces, 6);
    std::vector<std::uint8_t> base = mark_feature_edges(t, std::span<const IdPair>());
    // Rows naming no edge: two points without an edge, a point twice, ids off the mesh.
    std::vector<IdPair> strays{{0, 3}, {1, 1}, {4, 5}, {2, 9}, {0xFFFFFFFFu, 1}};
    CHECK(mark_feature_edges(t, strays) == base);
    std::vector<std::uint64_t> packed;
    // The packed form has the higher id in the upper 32 bits, the reverse of the table's own keys,
    // where the lower id weighs most. (2, 1) becomes (2 << 32) | 1.
    for (const IdPair& p : strays) packed.push_back((std::uint64_t(std::max(p[0], p[1])) << 32) | std::min(p[0], p[1]));
    CHECK(mark_feature_edges(t, packed) == base);
    // The interior edge named as a pair, in either form and either order.
    std::vector<IdPair> inner{{2, 1}};
    std::vector<std::uint64_t> inner_packed{(std::uint64_t(2) << 32) | 1};
    std::vector<std::uint8_t> flagged = mark_feature_edges(t, inner);
    CHECK(flagged == mark_feature_edges(t, inner_packed));
    // The table holds (0, 1), (0, 2), (1, 2), (1, 3) and (2, 3). Four are border edges and flagged
    // anyway, so naming the third completes the row of ones.
    CHECK(flagged == (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
    // Points 1 and 2 are on three feature edges once the inner one is a
    // feature: CORNER; 0 and 3 on two: LINE; 4 and 5 on no face: SMOOTH.
    std::vector<std::uint8_t> cls = classify_points(t, flagged, no_marks, 6);
    CHECK(cls == (std::vector<std::uint8_t>{LINE, CORNER, CORNER, LINE, SMOOTH, SMOOTH}));
    // fixed shorter than n marks only its own points.
    std::vector<std::uint8_t> fixed{0, 0, 0, 0, 5};
    cls = classify_points(t, base, fixed, 6);
    // Any nonzero entry fixes a point, as the 5 does for point 4, even though no face uses it.
    // Point 5 lies past the end of the list and keeps its class.
    CHECK(cls == (std::vector<std::uint8_t>{LINE, LINE, LINE, LINE, CORNER, SMOOTH}));
    // A point on exactly one feature edge is CORNER.
    std::vector<std::uint8_t> one(t.size(), 0);
    one[0] = 1;
    cls = classify_points(t, one, no_marks, 6);
    CHECK(cls[t.edges[0].a] == CORNER && cls[t.edges[0].b] == CORNER);
}

void zero_faces() {
    std::vector<Face> faces;
    EdgeTable t = build_edge_table(faces, 4);
    CHECK(t.size() == 0 && t.keys.empty() && t.half_edges.empty());
    CHECK(vec(t.starts) == (std::vector<std::uint32_t>{0}));
    std::vector<IdPair> pairs{{0, 1}};
    std::vector<std::uint8_t> flags = mark_feature_edges(t, pairs);
    CHECK(flags.empty());
    CHECK(adjacent_face_pairs(t).empty());
    CHECK(find_edge(t, 0, 1) == std::nullopt);
    const EdgesByPoint by_point = edges_by_point(t);
    CHECK(vec(by_point.first) == (std::vector<std::uint32_t>(5, 0)));
    CHECK(find_edge(t, by_point, 3, 1) == std::nullopt);
    std::vector<std::uint8_t> fixed{0, 1};
    CHECK(classify_points(t, flags, fixed, 4) == (std::vector<std::uint8_t>{SMOOTH, CORNER, SMOOTH, SMOOTH}));
    VertexNeighbours vn = vertex_neighbours(t, 4);
    CHECK(vec(vn.offsets) == (std::vector<std::uint64_t>{0, 0, 0, 0, 0}) && vn.neighbours.empty());
    VertexFaces vf = vertex_faces(faces, 4);
    CHECK(vec(vf.offsets) == (std::vector<std::uint64_t>{0, 0, 0, 0, 0}) && vf.face_ids.empty());
    FeatureNeighbours fn = collapse_feature_neighbours(t, flags, 4);
    CHECK(fn.first == std::vector<std::uint32_t>(4, NO_POINT) && fn.count == std::vector<std::uint32_t>(4, 0));
}

void neighbour_lists() {
    std::vector<Face> faces{{0, 1, 2}, {2, 1, 3}};
    EdgeTable t = build_edge_table(faces, 5);
    VertexNeighbours vn = vertex_neighbours(t, 5);
    CHECK(list_of(vn.of(1)) == (std::vector<std::uint32_t>{0, 2, 3}));
    CHECK(list_of(vn.of(2)) == (std::vector<std::uint32_t>{0, 1, 3}));
    CHECK(list_of(vn.of(4)).empty());
    // From rows: a repeated and a reversed row leave repeated entries.
    std::vector<IdPair> rows{{3, 1}, {1, 3}, {0, 1}, {1, 3}};
    VertexNeighbours vr = vertex_neighbours(rows, 5);
    // Each row enters both ends' lists, which are then sorted but not made unique. Point 1 gets 3,
    // 3, 0, 3 from the four rows, hence 0, 3, 3, 3.
    CHECK(list_of(vr.of(1)) == (std::vector<std::uint32_t>{0, 3, 3, 3}));
    CHECK(list_of(vr.of(3)) == (std::vector<std::uint32_t>{1, 1, 1}));
    // The last offset is the total number of entries: four rows with two ends each make 8.
    CHECK(vr.offsets[5] == 8);
    VertexFaces vf = vertex_faces(faces, 5);
    CHECK(list_of(vf.of(1)) == (std::vector<std::uint32_t>{0, 1}));
    CHECK(list_of(vf.of(3)) == (std::vector<std::uint32_t>{1}));
    // Relaxation order on a feature line 0-1-2 (the two border edges of
    // one triangle, the third not a feature): the lower end in slot 0.
    std::vector<Face> tri{{2, 0, 1}};
    EdgeTable one = build_edge_table(tri, 3);
    std::vector<std::uint8_t> flags(one.size(), 0);
    flags[*find_edge(one, 0, 1)] = 1;
    flags[*find_edge(one, 1, 2)] = 1;
    FeatureNeighbours rel = relaxation_feature_neighbours(one, flags, 3);
    // The order follows the point ids and not the way the half-edges run: point 1 takes its lower
    // neighbour 0 before its higher neighbour 2. Point 0 has one feature edge, so its second slot
    // stays NO_POINT.
    CHECK(rel.first[1] == 0 && rel.second[1] == 2);
    CHECK(rel.first[0] == 1 && rel.second[0] == NO_POINT);
    CHECK(rel.count.empty());
    FeatureNeighbours col = collapse_feature_neighbours(one, flags, 3);
    // Edge (0,1) has a = 0, b = 1; edge (1,2) a = 1, b = 2: point 1 gets 2 (pass 1), then 0.
    CHECK(col.first[1] == 2 && col.second[1] == 0 && col.count[1] == 2);
    // A flag list shorter than the edge list is read up to its end.
    std::vector<std::uint8_t> short_flags{1};
    FeatureNeighbours part = collapse_feature_neighbours(one, short_flags, 3);
    // Only the first edge, (0, 1), has a flag here. It counts once at each of its ends, which
    // gives 2 in total.
    CHECK(part.count[0] + part.count[1] + part.count[2] == 2);
}

// The relaxation's byte counter stops at 255 without wrapping into the slots.
void saturating_counter() {
    const std::uint32_t spokes = 300;
    std::vector<Face> fan;
    // Each triangle has two points of its own and shares only point 0 with the others, so all
    // edges are border edges and therefore features. Point 0 ends up on 2 * 300 = 600 of them,
    // well past what a byte can count.
    for (std::uint32_t k = 0; k < spokes; ++k) fan.push_back({0, 1 + 2 * k, 2 + 2 * k});
    const std::uint64_t n = 1 + 2 * spokes;
    EdgeTable t = build_edge_table(fan, n);
    std::vector<std::uint8_t> flags = mark_feature_edges(t, std::span<const IdPair>());
    FeatureNeighbours rel = relaxation_feature_neighbours(t, flags, n);
    // A counter that wrapped would be back at 0 after 256 neighbours, and later ones would
    // overwrite the slots. The first two in edge order, 1 and 2, must survive.
    CHECK(rel.first[0] == 1 && rel.second[0] == 2);
    FeatureNeighbours col = collapse_feature_neighbours(t, flags, n);
    CHECK(col.count[0] == 2 * spokes);
}

// --- random meshes against a brute-force map ------------------------------------

std::vector<Face> random_faces(std::mt19937_64& rng, std::size_t m, std::uint32_t n) {
    std::uniform_int_distribution<std::uint32_t> pick(0, n - 1);
    std::vector<Face> faces(m);
    for (Face& f : faces) {
        do {
            f = {pick(rng), pick(rng), pick(rng)};
        } while (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]);
    }
    return faces;
}

// The results of one run over all tables, kept together so that runs with different thread counts
// can be compared in one call.
struct Tables {
    EdgeTable table;
    std::vector<std::uint8_t> flags, classes;
    FeatureNeighbours collapse, relax;
    VertexNeighbours neighbours, row_neighbours;
    VertexFaces faces;
    std::vector<FacePair> pairs, marked_pairs;
};

// Builds all tables in the order they depend on each other: the flags need the edge table, and the
// classes and both kinds of feature neighbours need the flags. The row neighbours and vertex faces
// come straight from the input.
Tables all_tables(const std::vector<Face>& faces, std::uint64_t n, const std::vector<IdPair>& feature,
                  const std::vector<std::uint8_t>& fixed, const std::vector<std::uint32_t>& marks,
                  const std::vector<IdPair>& rows) {
    Tables r;
    r.table = build_edge_table(faces, n);
    r.flags = mark_feature_edges(r.table, feature);
    r.classes = classify_points(r.table, r.flags, fixed, n);
    r.collapse = collapse_feature_neighbours(r.table, r.flags, n);
    r.relax = relaxation_feature_neighbours(r.table, r.flags, n);
    r.neighbours = vertex_neighbours(r.table, n);
    r.row_neighbours = vertex_neighbours(rows, n);
    r.faces = vertex_faces(faces, n);
    r.pairs = adjacent_face_pairs(r.table);
    r.marked_pairs = adjacent_face_pairs(r.table, std::span<const std::uint32_t>(marks));
    return r;
}

// Compares two runs entry by entry, order included, so a parallel step that delivers the right
// entries in another order fails as well. The std::equal call takes both ends of both ranges and
// so also compares the lengths. relax.count is left out; neighbour_lists checks that it is empty.
bool same(const Tables& x, const Tables& y) {
    return vec(x.table.half_edges) == vec(y.table.half_edges) && vec(x.table.starts) == vec(y.table.starts) &&
           vec(x.table.keys) == vec(y.table.keys) &&
           std::equal(x.table.edges.begin(), x.table.edges.end(), y.table.edges.begin(), y.table.edges.end(),
                      [](const EdgeRecord& p, const EdgeRecord& q) {
                          return p.a == q.a && p.b == q.b && p.opposite == q.opposite &&
                                 p.other_opposite == q.other_opposite && p.face_count == q.face_count &&
                                 p.oriented == q.oriented;
                      }) &&
           x.flags == y.flags && x.classes == y.classes && x.collapse.first == y.collapse.first &&
           x.collapse.second == y.collapse.second && x.collapse.count == y.collapse.count &&
           x.relax.first == y.relax.first && x.relax.second == y.relax.second &&
           vec(x.neighbours.offsets) == vec(y.neighbours.offsets) &&
           vec(x.neighbours.neighbours) == vec(y.neighbours.neighbours) &&
           vec(x.row_neighbours.offsets) == vec(y.row_neighbours.offsets) &&
           vec(x.row_neighbours.neighbours) == vec(y.row_neighbours.neighbours) &&
           vec(x.faces.offsets) == vec(y.faces.offsets) && vec(x.faces.face_ids) == vec(y.faces.face_ids) &&
           x.pairs == y.pairs && x.marked_pairs == y.marked_pairs;
}

// Every table of `faces` against the brute-force edge map, with random
// feature pairs, fixed points, face marks and neighbour rows.
void check_mesh(std::mt19937_64& rng, const std::vector<Face>& faces, std::uint32_t n) {
    const std::size_t m = faces.size();
    std::uniform_int_distribution<std::uint32_t> pick(0, n - 1);
    std::vector<IdPair> feature(m / 4 + 1), rows(m);
    for (IdPair& p : feature) p = {pick(rng), pick(rng)};
    // Some feature pairs that are edges for sure, in either order.
    for (std::size_t i = 0; i < m / 8; ++i) feature.push_back({faces[i * 7 % m][1], faces[i * 7 % m][0]});
    for (IdPair& r : rows) do r = {pick(rng), pick(rng)}; while (r[0] == r[1]);
    std::vector<std::uint8_t> fixed(n / 2);
    for (auto& x : fixed) x = pick(rng) % 17 == 0 ? 1 : 0;
    std::vector<std::uint32_t> marks(m);
    for (auto& x : marks) x = pick(rng) % 5 == 0 ? pick(rng) : 0xFFFFFFFFu;

    Tables got = all_tables(faces, n, feature, fixed, marks, rows);
    const EdgeTable& t = got.table;
    {
        // A table built without records gives the same tables from its
        // half-edges, starts and keys.
        EdgeTable bare;
        EdgeTableBuffers buffers;
        build_edge_table(faces, n, bare, buffers, false);
        const std::vector<std::uint8_t> flags = mark_feature_edges(bare, faces, feature);
        CHECK(flags == got.flags);
        CHECK(classify_points_by_keys(bare, flags, fixed, n) == got.classes);
        const FeatureNeighbours relax = relaxation_feature_neighbours_by_keys(bare, flags, n);
        CHECK(relax.first == got.relax.first && relax.second == got.relax.second);
        const VertexNeighbours around = vertex_neighbours(bare, n);
        CHECK(vec(around.offsets) == vec(got.neighbours.offsets) &&
              vec(around.neighbours) == vec(got.neighbours.neighbours));
        CHECK(adjacent_face_pairs(bare) == got.pairs);
    }
    const EdgesByPoint by_point = edges_by_point(t);

    // Brute force: (lo, hi) -> half-edge corner ids, ascending.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> edges;
    for (std::uint32_t c = 0; c < 3 * m; ++c) {
        const Face& f = faces[c / 3];
        const std::uint32_t v = f[c % 3], w = f[(c % 3 + 1) % 3];
        edges[{std::min(v, w), std::max(v, w)}].push_back(c);
    }
    CHECK(t.size() == edges.size());
    CHECK(t.starts.size() == edges.size() + 1 && t.starts.back() == 3 * m);
    std::set<std::pair<std::uint32_t, std::uint32_t>> named;
    for (const IdPair& p : feature) named.insert({std::min(p[0], p[1]), std::max(p[0], p[1])});
    std::size_t e = 0;
    std::vector<std::uint8_t> flags;
    bool records_ok = true;
    for (const auto& [key, corners] : edges) {
        if (e >= t.size()) break;
        const std::uint64_t k = std::uint64_t(n) * key.first + key.second;
        const EdgeRecord& r = t.edges[e];
        const Face& f = faces[corners[0] / 3];
        const std::uint32_t c0 = corners[0] % 3;
        bool ok = t.keys[e] == k && t.starts[e + 1] - t.starts[e] == corners.size() &&
                  std::equal(corners.begin(), corners.end(), t.half_edges.begin() + t.starts[e]) &&
                  r.a == f[c0] && r.b == f[(c0 + 1) % 3] && r.opposite == f[(c0 + 2) % 3] &&
                  r.face_count == corners.size();
        std::uint8_t oriented = 0;
        std::int32_t other = -1;
        if (corners.size() == 2) {
            const Face& g = faces[corners[1] / 3];
            oriented = g[corners[1] % 3] == r.b;
            other = static_cast<std::int32_t>(g[(corners[1] % 3 + 2) % 3]);
        }
        ok = ok && r.oriented == oriented && r.other_opposite == other;
        records_ok = records_ok && ok;
        std::uint8_t flag = (corners.size() == 2 && oriented) ? 0 : 1;
        if (named.count(key)) flag = 1;
        flags.push_back(flag);
        CHECK(find_edge(t, key.second, key.first) == std::optional<std::size_t>(e));
        CHECK(find_edge(t, by_point, key.second, key.first) == std::optional<std::size_t>(e));
        ++e;
    }
    CHECK(records_ok);
    CHECK(got.flags == flags);
    for (const IdPair& p : feature)
        if (p[0] != p[1] && !edges.count({std::min(p[0], p[1]), std::max(p[0], p[1])})) {
            CHECK(find_edge(t, p[0], p[1]) == std::nullopt);
            CHECK(find_edge(t, by_point, p[0], p[1]) == std::nullopt);
        }

    // Classes, feature neighbours (both orders), neighbours, faces, pairs.
    std::vector<std::uint32_t> count(n, 0);
    std::vector<std::set<std::uint32_t>> near(n);
    std::vector<std::uint8_t> cls(n);
    FeatureNeighbours col{std::vector<std::uint32_t>(n, NO_POINT), std::vector<std::uint32_t>(n, NO_POINT),
                          std::vector<std::uint32_t>(n, 0)};
    FeatureNeighbours rel{std::vector<std::uint32_t>(n, NO_POINT), std::vector<std::uint32_t>(n, NO_POINT), {}};
    std::vector<unsigned> rel_count(n, 0);
    std::vector<std::vector<std::uint32_t>> col_lists(n), rel_lists(n);
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t i = 0;
        for (const auto& [key, corners] : edges) {
            const EdgeRecord& r = t.edges[i];
            if (flags[i]) {
                if (pass == 0) col_lists[r.a].push_back(r.b), rel_lists[key.second].push_back(key.first);
                else col_lists[r.b].push_back(r.a), rel_lists[key.first].push_back(key.second);
            }
            ++i;
        }
    }
    std::size_t i = 0;
    for (const auto& [key, corners] : edges) {
        if (flags[i]) ++count[key.first], ++count[key.second];
        near[key.first].insert(key.second);
        near[key.second].insert(key.first);
        ++i;
    }
    for (std::uint32_t p = 0; p < n; ++p) {
        cls[p] = count[p] == 0 ? SMOOTH : count[p] == 2 ? LINE : CORNER;
        col.count[p] = static_cast<std::uint32_t>(col_lists[p].size());
        if (col_lists[p].size() > 0) col.first[p] = col_lists[p][0];
        if (col_lists[p].size() > 1) col.second[p] = col_lists[p][1];
        if (rel_lists[p].size() > 0) rel.first[p] = rel_lists[p][0];
        if (rel_lists[p].size() > 1) rel.second[p] = rel_lists[p][1];
    }
    for (const auto& [key, corners] : edges)
        if (corners.size() > 2) cls[key.first] = cls[key.second] = CORNER;
    for (std::size_t p = 0; p < fixed.size(); ++p)
        if (fixed[p]) cls[p] = CORNER;
    CHECK(got.classes == cls);
    CHECK(got.collapse.first == col.first && got.collapse.second == col.second && got.collapse.count == col.count);
    CHECK(got.relax.first == rel.first && got.relax.second == rel.second);
    bool lists_ok = got.neighbours.offsets.size() == n + 1;
    std::vector<std::vector<std::uint32_t>> row_lists(n), face_lists(n);
    for (const IdPair& r : rows) row_lists[r[0]].push_back(r[1]), row_lists[r[1]].push_back(r[0]);
    for (std::uint32_t f = 0; f < m; ++f)
        for (int k = 0; k < 3; ++k) face_lists[faces[f][k]].push_back(f);
    for (std::uint32_t p = 0; p < n && lists_ok; ++p) {
        std::sort(row_lists[p].begin(), row_lists[p].end());
        lists_ok = list_of(got.neighbours.of(p)) == std::vector<std::uint32_t>(near[p].begin(), near[p].end()) &&
                   list_of(got.row_neighbours.of(p)) == row_lists[p] && list_of(got.faces.of(p)) == face_lists[p];
    }
    CHECK(lists_ok);
    std::vector<FacePair> pairs, marked;
    for (const auto& [key, corners] : edges)
        for (std::size_t j = 1; j < corners.size(); ++j) {
            const std::uint32_t lo = corners[j - 1] / 3, hi = corners[j] / 3;
            pairs.push_back(face_pair(lo, hi));
            if (marks[lo] != 0xFFFFFFFFu || marks[hi] != 0xFFFFFFFFu) marked.push_back(face_pair(lo, hi));
        }
    CHECK(got.pairs == pairs);
    CHECK(got.marked_pairs == marked);

    // The same tables on one thread and on several.
    for (int threads : {1, 3, 8}) {
        tbb::task_arena arena(threads);
        Tables again;
        arena.execute([&] { again = all_tables(faces, n, feature, fixed, marks, rows); });
        CHECK(same(got, again));
    }
}

void random_mesh(std::uint64_t seed, std::size_t m, std::uint32_t n) {
    std::mt19937_64 rng(seed);
    check_mesh(rng, random_faces(rng, m, n), n);
}

// One edge in more faces than the longest list sorted piece by piece: a fan
// of `m` faces round the edge (0, 1), each turned at random, a tenth of
// them twice, in shuffled order.
void crowded_edge(std::uint64_t seed, std::uint32_t m) {
    std::mt19937_64 rng(seed);
    std::vector<Face> faces;
    for (std::uint32_t k = 0; k < m; ++k) {
        const Face f = rng() % 2 ? Face{0, 1, 2 + k} : Face{1, 0, 2 + k};
        faces.push_back(f);
        if (k % 10 == 0) faces.push_back(f);
    }
    std::shuffle(faces.begin(), faces.end(), rng);
    check_mesh(rng, faces, m + 2);
}

// A point above all others on more faces than the longest list sorted
// piece by piece: a closed fan of `m` faces round the last point, in
// shuffled order, so that its lower neighbours (all the others) reach it
// from every piece.
void fan_round_last_point(std::uint64_t seed, std::uint32_t m) {
    std::mt19937_64 rng(seed);
    std::vector<Face> faces;
    for (std::uint32_t k = 0; k < m; ++k) faces.push_back({k, (k + 1) % m, m});
    std::shuffle(faces.begin(), faces.end(), rng);
    check_mesh(rng, faces, m + 1);
}

// Faces on two bands of points, none below the first or between them:
// the table and lists that go by blocks of points pass over blocks with
// no half-edges and no edges.
void banded_mesh(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t band = 8000, n = 40000;
    std::vector<Face> faces = random_faces(rng, 12000, 2 * band);
    for (Face& f : faces)
        for (std::uint32_t& p : f) p = p < band ? p + 5000 : p - band + (n - band);
    check_mesh(rng, faces, n);
}

// A table built again and again into one table and one set of buffers, for
// meshes larger and smaller than the last, with as many points as corners
// and with far more (the sorted path), with and without the records: each
// the table a fresh build gives, nothing left of the last.
void reused_buffers() {
    std::mt19937_64 rng(7);
    struct Case {
        std::size_t m;
        std::uint32_t n;
    };
    const Case cases[] = {{40000, 9000}, {200, 40}, {0, 5}, {3000, 2000}, {50, 20000}, {40000, 9000}, {12, 6}};
    EdgeTable into;
    EdgeTableBuffers buffers;
    bool records = true;
    for (const Case& c : cases) {
        for (bool with : {records, !records}) {
            const std::vector<Face> faces = random_faces(rng, c.m, c.n);
            const EdgeTable fresh = build_edge_table(faces, c.n);
            build_edge_table(faces, c.n, into, buffers, with);
            CHECK(into.n == c.n);
            CHECK(vec(into.half_edges) == vec(fresh.half_edges));
            CHECK(vec(into.starts) == vec(fresh.starts));
            CHECK(vec(into.keys) == vec(fresh.keys));
            CHECK(into.size() == (with ? fresh.size() : 0));
            bool same_records = true;
            for (std::size_t e = 0; with && e < fresh.size(); ++e) {
                const EdgeRecord &x = into.edges[e], &y = fresh.edges[e];
                same_records = same_records && x.a == y.a && x.b == y.b && x.opposite == y.opposite &&
                               x.other_opposite == y.other_opposite && x.face_count == y.face_count &&
                               x.oriented == y.oriented;
            }
            CHECK(same_records);
        }
        records = !records;
    }
}

}  // namespace

int main() {
    single_triangle();
    two_triangles();
    three_faces_on_an_edge();
    pairs_and_classes();
    zero_faces();
    neighbour_lists();
    saturating_counter();
    // Small meshes with many repeated edges, and ones large enough for the
    // parallel pieces of every step.
    random_mesh(1, 12, 6);
    random_mesh(2, 200, 40);
    random_mesh(3, 3000, 2000);
    random_mesh(4, 40000, 9000);
    // A few faces of many points: the lists by sorting, long runs of
    // points without edges.
    random_mesh(7, 30, 200000);
    // Enough points that the per-point lists go in blocks wider than the
    // narrowest, and enough faces that they are not listed by sorting.
    random_mesh(8, 380000, 4300000);
    crowded_edge(5, 100);
    crowded_edge(6, 70000);
    fan_round_last_point(9, 70000);
    banded_mesh(10);
    reused_buffers();
    if (qn_test::verdict() != 0) return 1;
    std::printf("mesh tables: all checks passed\n");
    return 0;
}
