// The parts of a flip round that the engines of the flips share: the
// rounds built from scratch (flip.cpp), the valence rounds carried from
// round to round (ValenceRounds, flip_valence.cpp) and the Delaunay rounds
// of a split (split_flips.cpp). Private to those files.
#pragma once

#include "buffers.hpp"
#include "flip.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace qn::flip_parts {

inline constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t PIECE = 4096;  // edges, candidates
inline constexpr double MIN_SCORE = 1e-9;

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

// Every edge counts once at each end, whatever its faces; an end of a
// border edge aims at 4, any other point at 6. Integer counts, so the
// parallel sums are exact in any order.
void valences(const EdgeTable& t, FlipWork& w);

// The geometric tests of the flip of (a, b) with opposite points c and d.
bool flip_shape_ok(std::span<const Vec3> points, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   const FlipParams& params) noexcept;

// Steps 4 to 9 of a round: the folds before, the flips, the folds after,
// the undoing of the flips that made them worse. `quads` holds the record of
// each flip's edge; `w.kept` gets one byte per flip, 1 where it stays.
HookStatus make_flips(std::span<const Vec3> points, std::span<Face> faces, std::span<const FlipRecord> records,
                      std::span<const EdgeRecord> quads, const FlipParams& params, const ToleratedHook& tolerated,
                      FlipWork& w, std::size_t& applied);

}  // namespace qn::flip_parts
