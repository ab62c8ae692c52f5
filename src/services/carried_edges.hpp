// An edge table carried through rounds of edge flips. It is built once from
// the faces, without records; a round's kept flips, each of which replaced
// the shared edge (a, b) of the faces (a, b, c) and (b, a, d) by (c, d),
// are then carried into it instead of building it anew: the flipped edge
// dies, the made one lives, and the four side edges trade the corner of the
// face they left for the one of the face they joined. Every live edge keeps
// its corner list ascending, so its record, its first and second face and
// the face across any corner are those a table built from the current
// faces gives.
//
// Edge ids: those of the build ascend with their keys; an edge made later
// takes the id its key had (a built edge flipped away, or one made in an
// earlier round), else the next free id. Dead ids stay, so that per-edge
// values of a caller keep their places. Nothing here knows Python.
#pragma once

#include "buffers.hpp"
#include "mesh_tables.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace qn {

// A flip as it is carried: the edge it removed and its first and second
// face (the faces of the edge's first and second half-edge), rewritten by
// the flip as (a, d, c) and (d, b, c).
struct CarriedFlip {
    std::uint32_t edge;
    std::uint32_t first, second;
    std::uint32_t made;  // what find() gives for the edge the flip makes (a dead id or NONE)
};

// Carries one flip into corner lists: the flip removed `old_edge` between
// faces f0 and f1, whose rows in `faces` it has rewritten as (a, d, c) and
// (d, b, c), and made the edge `made` with key `made_key`. The made edge,
// which has room for two corners, gets corner 1 of f0 (d -> c) and corner 2
// of f1 (c -> d); each of the four side edges keeps its face count: the
// corner of the face it left goes, the one of the face it joined comes in,
// and its list stays ascending. edge_of[c] is corner c's edge, key_of(id)
// an edge's key and corners_of(id) its writable corner list.
template <class KeyOf, class CornersOf>
void carry_flip_corners(std::span<const Face> faces, std::uint64_t n, std::uint32_t f0, std::uint32_t f1,
                        std::uint32_t old_edge, std::uint32_t made, std::uint64_t made_key,
                        std::span<std::uint32_t> edge_of, const KeyOf& key_of, const CornersOf& corners_of) noexcept {
    const std::uint32_t fs[2] = {f0, f1};
    std::uint32_t old_ids[6];
    for (int j = 0; j < 6; ++j) old_ids[j] = edge_of[3 * fs[j / 3] + j % 3];
    const std::span<std::uint32_t> list = corners_of(made);
    list[0] = 3 * f0 + 1;
    list[1] = 3 * f1 + 2;
    for (int j = 0; j < 6; ++j) {
        const std::uint32_t corner = 3 * fs[j / 3] + j % 3;
        const Face& now = faces[fs[j / 3]];
        const std::uint64_t key = edge_key(n, now[j % 3], now[(j % 3 + 1) % 3]);
        if (key == made_key) {
            edge_of[corner] = made;
            continue;
        }
        int o = 0;
        while (old_ids[o] == old_edge || key_of(old_ids[o]) != key) ++o;
        const std::uint32_t side = old_ids[o];
        const std::uint32_t gone = 3 * fs[o / 3] + o % 3;
        const std::span<std::uint32_t> side_list = corners_of(side);
        *std::find(side_list.begin(), side_list.end(), gone) = corner;
        std::sort(side_list.begin(), side_list.end());
        edge_of[corner] = side;
    }
}

class CarriedEdges {
public:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

    // The table of `faces` (corners below n), every id alive.
    void build(std::span<const Face> faces, std::uint64_t n);

    // Ids so far, dead ones included; the first built_count() are those of
    // the build.
    std::size_t ids() const noexcept { return alive_.size(); }
    std::size_t built_count() const noexcept { return built_; }
    std::uint64_t n() const noexcept { return table_.n; }

    bool alive(std::uint32_t id) const noexcept { return alive_[id] != 0; }
    std::uint64_t key(std::uint32_t id) const noexcept {
        return id < built_ ? table_.keys[id] : made_keys_[id - built_];
    }
    // The corner ids on a live edge, ascending.
    std::span<const std::uint32_t> corners(std::uint32_t id) const noexcept {
        if (id < built_) return {table_.half_edges.data() + table_.starts[id], table_.starts[id + 1] - table_.starts[id]};
        return {made_corners_[id - built_].data(), 2};
    }
    // The edge of a corner's half-edge.
    std::uint32_t edge_of(std::uint32_t corner) const noexcept { return edge_of_[corner]; }

    // The record a table built from `faces` holds for live edge `id`.
    EdgeRecord record(std::span<const Face> faces, std::uint32_t id) const noexcept {
        return edge_record(faces, corners(id));
    }

    // The face across the edge of `corner` from the corner's face: the
    // edge's first face when that is another, else its second when it has
    // exactly two, else NONE.
    std::uint32_t across(std::uint32_t corner) const noexcept {
        const std::uint32_t from = corner / 3;
        const auto list = corners(edge_of_[corner]);
        const std::uint32_t first = list[0] / 3;
        if (first != from) return first;
        return list.size() == 2 ? list[1] / 3 : NONE;
    }

    // The id of the edge between v and w, live or dead, or NONE.
    std::uint32_t find(std::uint32_t v, std::uint32_t w) const noexcept;

    // Carries `flips`, whose faces `faces` already hold as rewritten, into
    // the table; made[i] gets the id of flip i's new edge (flips[i].made, or
    // the next free id, given in flip order where none is). The flips must
    // share no face and no side edge, and make distinct edges that do not
    // exist. The flips are carried in parallel.
    void carry(std::span<const Face> faces, std::span<const CarriedFlip> flips, std::vector<std::uint32_t>& made);

private:
    std::uint32_t* corners_at(std::uint32_t id) noexcept {
        return id < built_ ? table_.half_edges.data() + table_.starts[id] : made_corners_[id - built_].data();
    }

    EdgeTable table_;  // keys and starts of the build, half_edges kept current, no records
    EdgesByPoint by_point_;
    std::size_t built_ = 0;
    BulkVector<std::uint32_t> edge_of_;
    BulkVector<std::uint8_t> alive_;
    std::vector<std::uint64_t> made_keys_;  // of the ids from built_ on
    std::vector<std::array<std::uint32_t, 2>> made_corners_;
    std::vector<std::array<std::uint64_t, 2>> made_by_key_;  // (key, id) of the made ids, by key
};

}  // namespace qn
