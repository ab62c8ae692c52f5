// The parts of a flip round that the engines of the flips share: the
// rounds built from scratch (flip.cpp), the valence rounds carried from
// round to round (ValenceRounds, flip_valence.cpp) and the Delaunay rounds
// of a split (split_flips.cpp). Private to those files.
#pragma once

#include "buffers.hpp"
#include "flip.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"
#include "parallel.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace qn::flip_parts {

inline constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t PIECE = 4096;  // edges, candidates
inline constexpr double MIN_SCORE = 1e-9;

// How much a flip of edge a-b to c-d lowers the sum of the squared
// deviations of the four points' valences from their targets, given the
// deviations before it: a and b lose an edge, c and d gain one.
inline std::int64_t valence_gain(std::int64_t da, std::int64_t db, std::int64_t dc, std::int64_t dd) noexcept {
    const std::int64_t before = da * da + db * db + dc * dc + dd * dd;
    const std::int64_t after = (dc + 1) * (dc + 1) + (dd + 1) * (dd + 1) + (da - 1) * (da - 1) + (db - 1) * (db - 1);
    return before - after;
}

// The faces round a flip: [0] (a, b, c), [1] (b, a, d), then the faces
// across (a, d) from [1], (a, c) from [0], (b, d) from [1], (b, c) from [0].
using FlipNeighbourhood = std::array<std::uint32_t, 6>;

struct FlipRecord {
    std::uint32_t edge;
    FlipNeighbourhood ids;
};

// The buffers of one call's rounds, kept from round to round so that the
// later rounds reuse their memory instead of touching fresh pages.
struct FlipWork {
    BulkVector<std::int64_t> valence;
    BulkVector<std::uint8_t> border;  // an end of a border edge: target 4, else 6
    BulkVector<std::uint8_t> features;
    BulkVector<std::uint32_t> edge_of;
    BulkVector<double> priority;
    BulkVector<FlipNeighbourhood> hoods;
    BulkVector<std::uint64_t> best;
    BulkVector<std::uint32_t> owner;
    BulkVector<std::uint8_t> accepted;
    // make_flips: the faces a round's flips replace, one byte per flip (1
    // where it stays), per fold pair its cosine, per flip the unit normals
    // of the faces across.
    BulkVector<std::array<Face, 2>> saved;
    BulkVector<std::uint8_t> kept;
    BulkVector<double> fold_cosines;
    BulkVector<std::array<Vec3, 4>> fold_across;
};

// The valence point v aims at: 4 at an end of a border edge, else 6.
inline std::int64_t valence_target(const FlipWork& w, std::uint32_t v) noexcept { return w.border[v] ? 4 : 6; }

// Every edge counts once at each end, whatever its faces; an end of a
// border edge aims at 4, any other point at 6. Integer counts, so the
// parallel sums are exact in any order.
void valences(const EdgeTable& t, FlipWork& w);

// The geometric tests of the flip of (a, b) with opposite points c and d.
bool flip_shape_ok(std::span<const Vec3> points, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   const FlipParams& params) noexcept;

// The priorities of a round's `count` candidates, in key order, into
// w.priority: score(k) plus a share of the place k below 1e-6, so that no
// two candidates rank alike.
template <class Score>
void rank_candidates(std::size_t count, FlipWork& w, Score&& score) {
    auto& priority = w.priority;
    priority.resize(count);
    const double scale = static_cast<double>(count);
    parallel_for(0, count, PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) priority[k] = (static_cast<double>(k) * 1e-6) / scale + score(k);
    });
}

// Each of `faces` faces ends in w.owner with the candidate of highest
// priority whose neighbourhood hood(k) holds it, the later one on a tie
// (NONE where none does): what claiming the faces candidate by candidate
// gives when a candidate takes a face over from one of lower or equal
// priority. Priorities are positive (or +inf), so their bits order as they
// do; the two passes of atomic maxima give that outcome in any schedule.
template <class Hood>
void claim_faces(std::size_t faces, std::size_t count, FlipWork& w, Hood&& hood) {
    const auto& priority = w.priority;
    auto& best = w.best;
    auto& owner = w.owner;
    parallel_fill(best, faces, std::uint64_t(0));
    parallel_fill(owner, faces, std::uint32_t(NONE));
    const bool alone = loops_alone();
    parallel_for(0, count, PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const auto bits = std::bit_cast<std::uint64_t>(priority[k]);
            for (std::uint32_t f : hood(k))
                if (f != NONE) raise_slot(best[f], bits, alone, std::greater<std::uint64_t>());
        }
    });
    // NONE is the largest value: an unclaimed slot is the one case a larger
    // k must still replace.
    auto later = [](std::uint32_t mine, std::uint32_t seen) { return seen == NONE || seen < mine; };
    parallel_for(0, count, PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const auto bits = std::bit_cast<std::uint64_t>(priority[k]);
            for (std::uint32_t f : hood(k))
                if (f != NONE && best[f] == bits) raise_slot(owner[f], static_cast<std::uint32_t>(k), alone, later);
        }
    });
}

// Sorts the accepted flips (each with the `key` of the edge it makes and
// its candidate's `index`) by key, then index, and gives the places of the
// first of each key: two flips apart can make the same new edge, and the
// lower candidate does.
template <class Accepted>
std::vector<std::uint32_t> first_per_made_edge(std::vector<Accepted>& list) {
    if (list.size() >= 2) {
        auto less = [](const Accepted& x, const Accepted& y) {
            return x.key != y.key ? x.key < y.key : x.index < y.index;
        };
        parallel_sort(list.begin(), list.end(), less);
    }
    return ordered_indices(list.size(), PIECE,
                           [&](std::size_t i) { return i == 0 || list[i].key != list[i - 1].key; });
}

// Steps 4 to 9 of a round: the folds before, the flips, the folds after,
// the undoing of the flips that made them worse. `quads` holds the record of
// each flip's edge; `w.kept` gets one byte per flip, 1 where it stays.
HookStatus make_flips(std::span<const Vec3> points, std::span<Face> faces, std::span<const FlipRecord> records,
                      std::span<const EdgeRecord> quads, const FlipParams& params, const ToleratedHook& tolerated,
                      FlipWork& w, std::size_t& applied);

}  // namespace qn::flip_parts
