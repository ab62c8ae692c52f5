#include "collapse_guards.hpp"

#include "sort.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qn {

namespace {

// Least piece lengths of the parallel loops, short where an item costs
// much, so that a round's few thousand collapses make many pieces.
constexpr std::size_t TOPOLOGY_PIECE = 256;
constexpr std::size_t GEOMETRY_PIECE = 256;
constexpr std::size_t PAIR_PIECE = 1024;
// The tentative application of a turn's collapses and its undo: a few
// stores each.
constexpr std::size_t UNDO_PIECE = 4096;

// From one face pair in this many faces on, the fold checks keep a table
// of the faces' unit normals.
constexpr std::size_t NORMALS_SHARE = 4;

// The retry turns of the fold checks.
constexpr int FOLD_TURNS = 3;

// The bits of a face's state in a turn of the fold checks.
constexpr std::uint8_t FACE_SURVIVES = 1;
constexpr std::uint8_t FACE_IN_TURN = 2;

// Where a corner stands with the tentatively applied collapses.
const Vec3& mapped_position(const CollapseMaps& maps, std::span<const SelectedCollapse> collapses,
                            std::span<const Vec3> points, std::uint32_t corner) noexcept {
    const std::uint32_t l = maps.label[corner];
    const std::uint32_t o = maps.owner[l];
    return o != NO_OWNER ? collapses[o].target : points[l];
}

// Where a face's three corners stand with the tentatively applied collapses.
using MappedCorners = std::array<const Vec3*, 3>;
MappedCorners mapped_corners(const Face& face, const CollapseMaps& maps, std::span<const SelectedCollapse> collapses,
                             std::span<const Vec3> points) noexcept {
    return {&mapped_position(maps, collapses, points, face[0]), &mapped_position(maps, collapses, points, face[1]),
            &mapped_position(maps, collapses, points, face[2])};
}

// Does edge v-w exist with exactly two faces?
bool interior_edge(const EdgeTable& table, const EdgesByPoint& by_point, std::uint32_t v, std::uint32_t w) noexcept {
    const auto e = find_edge(table, by_point, v, w);
    return e && table.edges[*e].face_count == 2;
}

bool topology_ok(const EdgeTable& table, const EdgesByPoint& by_point, const SelectedCollapse& c) noexcept {
    collapse_require(c.edge < table.size());
    const EdgeRecord& r = table.edges[c.edge];
    // A candidate is a border edge or an interior edge of two faces.
    collapse_require(r.face_count == 1 || (r.face_count == 2 && r.other_opposite >= 0));
    const std::uint32_t g = r.opposite;
    const std::int32_t h = r.other_opposite;
    if (h != -1) {
        const auto gh = find_edge(table, by_point, g, static_cast<std::uint32_t>(h));
        if (gh) {
            const EdgeRecord& s = table.edges[*gh];
            const std::int64_t so = s.opposite, sh = s.other_opposite;
            const std::int64_t ra = r.a, rb = r.b;
            if ((so == ra && sh == rb) || (so == rb && sh == ra)) return false;
        }
    }
    if (!interior_edge(table, by_point, g, c.moving) || !interior_edge(table, by_point, g, c.staying)) return false;
    if (h == -1) return true;
    const auto hp = static_cast<std::uint32_t>(h);
    return interior_edge(table, by_point, hp, c.moving) && interior_edge(table, by_point, hp, c.staying);
}

// The normal of a face round an end of collapse c with c applied: its
// corners at c's ends stand at c's target, and no other corner moves (the
// selection keeps every other collapse's ends off the faces round c's).
Vec3 collapsed_normal(const Face& face, const SelectedCollapse& c, std::span<const Vec3> points) noexcept {
    const Vec3* p[3];
    for (int k = 0; k < 3; ++k)
        p[k] = (face[k] == c.moving || face[k] == c.staying) ? &c.target : &points[face[k]];
    return triangle_normal(*p[0], *p[1], *p[2]);
}

bool geometry_ok(const SelectedCollapse& c, const VertexFaces& vf, std::span<const Face> faces,
                 std::span<const Vec3> points, double facing, double flat_limit) noexcept {
    const auto around_a = vf.of(c.moving);
    const auto around_b = vf.of(c.staying);
    Vec3 mean{0.0, 0.0, 0.0};
    for (auto list : {around_a, around_b})
        for (std::uint32_t f : list) {
            const Vec3 nf = face_normal(faces, points, f);
            for (int k = 0; k < 3; ++k) mean[k] = mean[k] + nf[k];
        }
    const Vec3 u_mean = unit3(mean);
    for (auto list : {around_a, around_b})
        for (std::uint32_t f : list) {
            const Face& face = faces[f];
            if (has_corner(face, c.moving) && has_corner(face, c.staying)) continue;
            const Vec3 u_old = unit3(face_normal(faces, points, f));
            const Vec3 n_new = collapsed_normal(face, c, points);
            const double length = norm3(n_new);
            const double c1 = sum_dot(u_old, n_new);
            const double c2 = sum_dot(u_mean, n_new);
            const double limit = facing * length;
            if (limit >= c1 && limit >= c2) return false;
            if (flat_limit >= length) return false;
        }
    return true;
}

// The folds below `threshold` among the face pairs that pairs_at(i, test)
// gives (calling test(pair) at most once per i), in index order;
// unit_normal(f): the unit normal of face f.
template <class Pairs, class UnitNormal>
std::vector<FoldPair> fold_list(std::size_t count, Pairs pairs_at, UnitNormal unit_normal, DotMode mode,
                                double threshold) {
    return ordered_collect<FoldPair>(count, PAIR_PIECE, [&](std::size_t i, auto&& put) {
        pairs_at(i, [&](const IdPair& p) {
            const Vec3 u1 = unit_normal(p[0]);
            const Vec3 u2 = unit_normal(p[1]);
            const double c = einsum_dot(u1, u2, mode);
            if (c < threshold) put({p[0], p[1], c});
        });
    });
}

// The centres given to `tolerated`: the mean of the two faces' centres.
template <class Centre>
std::vector<HookPoint> pair_centres(std::span<const FoldPair> folds, Centre centre) {
    std::vector<HookPoint> centres;
    centres.reserve(folds.size());
    for (const FoldPair& fold : folds) {
        const Vec3 c1 = centre(fold.face_a);
        const Vec3 c2 = centre(fold.face_b);
        centres.push_back({(c1[0] + c2[0]) * 0.5, (c1[1] + c2[1]) * 0.5, (c1[2] + c2[2]) * 0.5});
    }
    return centres;
}

std::vector<FoldPair> below(std::span<const FoldPair> folds, double limit) {
    std::vector<FoldPair> out;
    for (const FoldPair& fold : folds)
        if (fold.cosine < limit) out.push_back(fold);
    return out;
}

// Asks `tolerated` about the given centres; flags stay empty without a hook.
HookStatus ask_tolerated(const ToleratedHook& tolerated, std::span<const HookPoint> centres,
                         std::vector<std::uint8_t>& flags) {
    flags.clear();
    if (!tolerated.present()) return HookStatus::ok;
    if (tolerated(centres, flags) != HookStatus::ok) return HookStatus::failed;
    collapse_require(flags.size() == centres.size());
    return HookStatus::ok;
}

}  // namespace

[[noreturn]] void collapse_invariant_failed() noexcept { std::abort(); }

Vec3 face_normal(std::span<const Face> faces, std::span<const Vec3> points, std::uint32_t f) noexcept {
    const Face& face = faces[f];
    return triangle_normal(points[face[0]], points[face[1]], points[face[2]]);
}

Vec3 face_centre(std::span<const Face> faces, std::span<const Vec3> points, std::uint32_t f) noexcept {
    const Face& face = faces[f];
    return mean3(points[face[0]], points[face[1]], points[face[2]]);
}

Vec3 mapped_face_centre(std::span<const Face> faces, const CollapseMaps& maps,
                        std::span<const SelectedCollapse> collapses, std::span<const Vec3> points,
                        std::uint32_t f) noexcept {
    const MappedCorners c = mapped_corners(faces[f], maps, collapses, points);
    return mean3(*c[0], *c[1], *c[2]);
}

std::vector<std::uint8_t> collapse_topology_ok(const EdgeTable& table, const EdgesByPoint& by_point,
                                               std::span<const SelectedCollapse> collapses) {
    std::vector<std::uint8_t> ok(collapses.size());
    parallel_for(0, collapses.size(), TOPOLOGY_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) ok[j] = topology_ok(table, by_point, collapses[j]) ? 1 : 0;
    });
    return ok;
}

std::vector<std::uint8_t> collapse_geometry_ok(std::span<const std::uint8_t> topology,
                                               std::span<const SelectedCollapse> collapses,
                                               const VertexFaces& vertex_faces, std::span<const Face> faces,
                                               std::span<const Vec3> points, double facing, double flat_limit) {
    std::vector<std::uint8_t> ok(collapses.size());
    parallel_for(0, collapses.size(), GEOMETRY_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j)
            ok[j] = topology[j] != 0 &&
                            geometry_ok(collapses[j], vertex_faces, faces, points, facing, flat_limit)
                        ? 1
                        : 0;
    });
    return ok;
}

BulkVector<std::uint32_t> fold_groups(const VertexFaces& vertex_faces, std::span<const SelectedCollapse> collapses,
                                      std::size_t face_count) {
    // No face lies round the ends of two collapses (a face round an end of
    // each would make either end a corner of the other's ring, which the
    // selection rules out), so every face is written by one collapse
    // alone, and all in one parallel pass. The table is left unwritten
    // when made, and filled in parallel.
    BulkVector<std::uint32_t> group;
    parallel_fill(group, face_count, NO_GROUP);
    parallel_for(0, collapses.size(), TOPOLOGY_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j)
            for (const std::uint32_t end : {collapses[j].moving, collapses[j].staying})
                for (std::uint32_t f : vertex_faces.of(end)) group[f] = static_cast<std::uint32_t>(j);
    });
    return group;
}

HookStatus fold_checks(const FoldInput& in, std::vector<std::uint8_t>& applied, CollapseMaps& maps) {
    const std::size_t k = in.collapses.size();
    const auto& collapses = in.collapses;
    const std::span<const std::uint32_t> group = in.group;
    const std::span<const FacePair> pairs = in.pairs;

    // Where the pairs are many for the faces, the unit normals of the faces
    // in them are computed once each, though a face lies in up to three
    // pairs (where they are few, as round few collapses on a large mesh,
    // a table per face would cost more memory than it spares work). In a
    // turn only the faces round the collapses applied in it move (a face of
    // no such collapse has none of its corners relabelled or moved), so
    // the others keep their normals.
    // The table holds every face's normal: with pairs this many, most
    // faces are in one, and the rest cost less than finding them would.
    const bool cached = NORMALS_SHARE * pairs.size() >= in.faces.size();
    BulkVector<Vec3> unit_normal(cached ? in.faces.size() : 0);
    parallel_for(0, unit_normal.size(), PAIR_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f)
            unit_normal[f] = unit3(face_normal(in.faces, in.points, static_cast<std::uint32_t>(f)));
    });
    auto normal_before = [&](std::uint32_t f) {
        return cached ? unit_normal[f] : unit3(face_normal(in.faces, in.points, f));
    };
    // With the table, a turn puts the moved normals of its collapses' faces
    // in it, once per face rather than once per pair, and the faces of a
    // collapse withdrawn since the last turn get their normals back. A
    // face of a group has no corner that another collapse moves (the
    // selection keeps their rings apart), so the faces of a collapse in
    // the last turn as well keep the normals that turn put there.
    // The same pass tells which faces keep three distinct corners and
    // which lie round a collapse of the turn (a byte per face, of
    // FACE_SURVIVES and FACE_IN_TURN, which the pairs read after), and a
    // face that loses a corner gets no normal: no pair reads it while it
    // has vanished, and when its collapse is withdrawn it gets its own back.
    std::vector<std::uint8_t> moved(k, 0);
    BulkVector<std::uint8_t> face_state(unit_normal.size());
    // A face of a group has its group's collapse as its only one: it loses
    // a corner just when it holds both ends, and its mapped normal is the
    // collapsed one, read without the label and owner of every corner.
    auto distinct_corners = [&](std::uint32_t f) {
        const SelectedCollapse& c = collapses[group[f]];
        return !(has_corner(in.faces[f], c.moving) && has_corner(in.faces[f], c.staying));
    };
    auto moved_normal = [&](std::uint32_t f) {
        return unit3(collapsed_normal(in.faces[f], collapses[group[f]], in.points));
    };
    auto set_turn_normal = [&](std::uint32_t f, std::span<const std::uint8_t> in_turn) -> std::uint8_t {
        const std::uint32_t g = group[f];
        if (g == NO_GROUP) return FACE_SURVIVES;
        if (in_turn[g] == 0) {
            if (moved[g] != 0) unit_normal[f] = unit3(face_normal(in.faces, in.points, f));
            return FACE_SURVIVES;
        }
        if (!distinct_corners(f)) return FACE_IN_TURN;
        if (moved[g] == 0) unit_normal[f] = moved_normal(f);
        return FACE_SURVIVES | FACE_IN_TURN;
    };

    std::vector<std::uint32_t> fold_before(k, 0);
    {
        const std::vector<FoldPair> folds = fold_list(
            pairs.size(), [&](std::size_t i, auto&& test) { test(IdPair{pair_low(pairs[i]), pair_high(pairs[i])}); },
            normal_before, in.mode, in.fold_guard);
        for (const FoldPair& fold : folds) {
            const std::uint32_t g1 = group[fold.face_a], g2 = group[fold.face_b];
            if (g1 != NO_GROUP) ++fold_before[g1];
            if (g2 != NO_GROUP && g2 != g1) ++fold_before[g2];
        }
        const std::vector<FoldPair> sharp = below(folds, in.fold_cosine);
        if (!sharp.empty()) {
            const auto centres =
                pair_centres(sharp, [&](std::uint32_t f) { return face_centre(in.faces, in.points, f); });
            std::vector<std::uint8_t> flags;
            if (ask_tolerated(in.tolerated, centres, flags) != HookStatus::ok) return HookStatus::failed;
        }
    }

    std::vector<std::uint32_t> fold_after(k), turn_list;
    std::vector<std::uint8_t> rejected(k), in_turn(k, 0);
    // Applies (or undoes) the collapses of the turn's list tentatively:
    // each writes its own ends' entries and its own flag, so they run in
    // parallel.
    auto set_turn = [&](bool on) {
        parallel_for(0, turn_list.size(), UNDO_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t x = lo; x < hi; ++x) {
                const std::uint32_t u = turn_list[x];
                maps.label[collapses[u].moving] = on ? collapses[u].staying : collapses[u].moving;
                maps.owner[collapses[u].staying] = on ? u : NO_OWNER;
                in_turn[u] = on ? 1 : 0;
            }
        });
    };
    auto undo = [&] {
        set_turn(false);
        turn_list.clear();
    };
    // A group that is a collapse applied in this turn.
    auto live = [&](std::uint32_t g) { return g != NO_GROUP && in_turn[g] != 0; };

    for (int turn = 1; turn <= FOLD_TURNS; ++turn) {
        if (in.check.present() && in.check() != HookStatus::ok) {
            undo();
            return HookStatus::failed;
        }
        undo();
        std::fill(fold_after.begin(), fold_after.end(), 0);
        std::fill(rejected.begin(), rejected.end(), 0);
        turn_list = ordered_indices(k, UNDO_PIECE, [&](std::size_t j) { return applied[j] != 0; });
        set_turn(true);

        // With the table, one pass over the faces puts the turn's moved
        // normals in it and tells which faces keep three distinct corners;
        // then one pass over the pairs takes those (without the table, it
        // finds them) and lists the pairs with one face vanishing, as
        // (vanishing face << 32 | its place in pair order): distinct keys,
        // so the plain sort gives the stable order.
        collapse_require(pairs.size() <= 0xFFFFFFFFu);
        parallel_for(0, face_state.size(), PAIR_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t f = lo; f < hi; ++f)
                face_state[f] = set_turn_normal(static_cast<std::uint32_t>(f), in_turn);
        });
        BulkVector<std::array<std::uint8_t, 2>> survive(pairs.size());
        // A face of no collapse of the turn has no corner relabelled.
        auto survives = [&](std::uint32_t f) -> std::uint8_t {
            return !live(group[f]) || distinct_corners(f) ? 1 : 0;
        };
        std::vector<std::uint64_t> vanishing =
            ordered_collect<std::uint64_t>(pairs.size(), PAIR_PIECE, [&](std::size_t i, auto&& put) {
                const std::uint32_t lo = pair_low(pairs[i]), hi = pair_high(pairs[i]);
                if (cached)
                    survive[i] = {static_cast<std::uint8_t>(face_state[lo] & FACE_SURVIVES),
                                  static_cast<std::uint8_t>(face_state[hi] & FACE_SURVIVES)};
                else
                    survive[i] = {survives(lo), survives(hi)};
                if ((survive[i][0] != 0) == (survive[i][1] != 0)) return;
                put((static_cast<std::uint64_t>(survive[i][0] != 0 ? hi : lo) << 32) | i);
            });
        if (cached) std::copy(in_turn.begin(), in_turn.end(), moved.begin());
        // The keys are below 2^62, so their signed order is theirs.
        sort_i64(std::span<std::int64_t>(reinterpret_cast<std::int64_t*>(vanishing.data()), vanishing.size()));
        // The pairs to test: those of two surviving faces in pair order,
        // then the surviving faces that followed each other round a
        // vanishing face (by vanishing face, ties in pair order); of those,
        // only the ones touching a face of a collapse of this turn. Both
        // lists are tested in one pass, the second's indices after the
        // first's.
        auto touches_turn = [&](std::uint32_t f1, std::uint32_t f2) {
            if (cached) return ((face_state[f1] | face_state[f2]) & FACE_IN_TURN) != 0;
            return live(group[f1]) || live(group[f2]);
        };
        auto surviving_of = [&](std::uint64_t key) {
            const std::size_t i = static_cast<std::uint32_t>(key);
            return survive[i][0] != 0 ? pair_low(pairs[i]) : pair_high(pairs[i]);
        };
        const std::vector<FoldPair> folds = fold_list(
            pairs.size() + vanishing.size(),
            [&](std::size_t i, auto&& test) {
                if (i < pairs.size()) {
                    const std::uint32_t lo = pair_low(pairs[i]), hi = pair_high(pairs[i]);
                    if (survive[i][0] != 0 && survive[i][1] != 0 && touches_turn(lo, hi)) test(IdPair{lo, hi});
                    return;
                }
                const std::size_t v = i - pairs.size();
                if (v == 0 || (vanishing[v - 1] >> 32) != (vanishing[v] >> 32)) return;
                const std::uint32_t f1 = surviving_of(vanishing[v - 1]), f2 = surviving_of(vanishing[v]);
                if (touches_turn(f1, f2)) test(IdPair{f1, f2});
            },
            [&](std::uint32_t f) {
                if (cached) return unit_normal[f];
                return live(group[f]) ? moved_normal(f) : normal_before(f);
            },
            in.mode, in.fold_guard);
        for (const FoldPair& fold : folds) {
            const std::uint32_t g1 = group[fold.face_a], g2 = group[fold.face_b];
            if (live(g1)) ++fold_after[g1];
            if (g2 != g1 && live(g2)) ++fold_after[g2];
        }
        const std::vector<FoldPair> sharp = below(folds, in.fold_cosine);
        if (!sharp.empty()) {
            const auto centres = pair_centres(sharp, [&](std::uint32_t f) {
                return mapped_face_centre(in.faces, maps, collapses, in.points, f);
            });
            std::vector<std::uint8_t> flags;
            if (ask_tolerated(in.tolerated, centres, flags) != HookStatus::ok) {
                undo();
                return HookStatus::failed;
            }
            for (std::size_t i = 0; i < sharp.size(); ++i) {
                if (!flags.empty() && flags[i] != 0) continue;
                const std::uint32_t g1 = group[sharp[i].face_a], g2 = group[sharp[i].face_b];
                if (live(g1)) rejected[g1] = 1;
                if (live(g2)) rejected[g2] = 1;
            }
        }

        bool any_bad = false;
        for (std::size_t j = 0; j < k; ++j)
            if (applied[j] != 0 && (fold_after[j] > fold_before[j] || rejected[j] != 0)) {
                applied[j] = 0;
                any_bad = true;
            }
        if (!any_bad) break;
    }
    undo();
    return HookStatus::ok;
}

}  // namespace qn
