// Edge flips: rounds that replace the shared edge (a, b) of two faces
// (a, b, c) and (b, a, d) by the other diagonal (c, d). Without a region the
// flips bring point valences towards 6 (4 on a border); with a region they
// are Delaunay flips among the region's faces. Each round picks flips that
// touch no common face, applies them all, and puts back those that made the
// folds round them worse.
//
// Nothing here knows Python. The parallel loops run on the pool the calling
// thread works in and write each result at its own index, so the faces do
// not depend on the number of threads.
#pragma once

#include "buffers.hpp"
#include "dot_modes.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qn {

struct FlipParams {
    std::array<double, 3> cosines{};  // FOLD_GUARD, FACING, FOLD_COSINE
    std::array<double, 2> flats{};    // FLAT_TRIANGLE, FLIP_FLAT
    double stop_share = 0.0;          // FLIP_STOP
    DotMode dot = DotMode::PLAIN;     // the order of the fold cosines only
};

// At most `rounds` rounds of flips on `faces`, in place (their number never
// changes). `region` is null (valence flips) or one byte per face, nonzero
// for a face whose edges may take a Delaunay flip; an edge is a candidate
// only when both its faces are in the region. Edges named by `pairs` and
// edges without exactly two consistently oriented faces are never flipped.
//
// `check` is called at the start of every round (never when rounds is 0);
// `tolerated`, when present, is asked about the sharp folds round a round's
// flips. A hook that fails ends the rounds at once with `failed`, the faces
// then left part way. The faces must name points of `points` with three
// distinct corners; points below 2^31, faces below 2^29.
HookStatus flip_rounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                       const std::vector<std::uint8_t>* region, std::uint64_t rounds, const FlipParams& params,
                       CheckHook check, ToleratedHook tolerated);

// The corners of `faces` as int64, three per face in row order, written in
// parallel: the element type the caller's result array holds.
LargeArray<std::int64_t> widen_faces(std::span<const Face> faces);

}  // namespace qn
