// The short-edge collapse of isotropic remeshing: rounds of candidate
// edges, their evaluation, order and selection, the guards and fold checks
// of collapse_guards.hpp, and the application of the accepted collapses.
//
// The driver runs on one thread (a pool worker or the caller's) and puts its
// parallel steps on the pool it runs in; the hooks are called on its thread,
// between those steps. The result never depends on the number of threads.
// Nothing here knows Python.
#pragma once

#include "collapse_guards.hpp"
#include "dot_modes.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qn {

struct CollapseParams {
    // (min_length, max_length ** 2, FLAT_TRIANGLE * max_length ** 2): the
    // bound on candidate edges, the squared reach limit, the flatness limit
    // on a triangle's cross-product normal.
    std::array<double, 3> lengths{};
    // (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN).
    std::array<double, 4> cosines{};
    double stop_share = 0.0;
    std::uint64_t rounds = 0;
    std::uint64_t passes = 0;
    DotMode dot = DotMode::PLAIN;
};

struct CollapseCallbacks {
    CheckHook check;
    PermutationHook permutation;
    ToleratedHook tolerated;  // absent: no tolerance, no call
};

struct CollapseInput {
    std::vector<Vec3> points;          // n rows
    std::vector<Face> faces;           // corners below n, distinct within a face
    std::vector<std::uint64_t> pairs;  // feature pairs, max << 32 | min, both below n
    std::vector<std::uint8_t> fixed;   // at most n bytes, nonzero = fixed
};

struct CollapseResult {
    std::vector<Vec3> points;          // still n rows
    LargeArray<std::int64_t> faces;    // the corners of the faces after the last applied round, 3 a face
    LargeArray<std::int64_t> target;   // per input point, the point it ended in
    std::uint64_t rounds_done = 0;
};

// A candidate edge of a round: its index in the round's edge table, which
// end moves (1: the record's a, 0: its b) and its length (which only the
// first round's order reads; a candidate carried into a later round has 0).
struct CollapseCandidate {
    std::uint32_t edge;
    std::uint8_t dir;
    double key;
};

using CandidateList = BulkVector<CollapseCandidate>;

// The candidate edges of a round, in edge order; with `changed` (one byte
// per point) only among the edges with a marked end.
CandidateList collapse_candidates(const EdgeTable& table, std::span<const Vec3> points,
                                                   double min_length, double line_turn,
                                                   std::span<const std::uint8_t> classes,
                                                   std::span<const std::uint8_t> flags,
                                                   const FeatureNeighbours& feature,
                                                   std::span<const std::uint8_t> changed = {});

// Where the staying end goes: the midpoint of two SMOOTH ends, else B.
Vec3 collapse_target(std::uint32_t a, std::uint32_t b, std::span<const Vec3> points,
                     std::span<const std::uint8_t> classes) noexcept;

// Keeps the candidates that pass the link condition and the reach test, in
// order; clears the per-point `end_marks` (when given) at every candidate's
// two ends on the way.
void evaluate_candidates(CandidateList& candidates, const EdgeTable& table,
                         std::span<const Vec3> points, std::span<const std::uint8_t> classes,
                         const VertexNeighbours& neighbours, double reach_squared, DotMode mode,
                         std::span<std::uint8_t> end_marks);

// The candidates (ascending) chosen by up to `passes` claim passes; `claim`
// (all -1) and `mark` (all 0) are per-point and restored on return.
std::vector<std::uint32_t> select_collapses(std::span<const std::uint32_t> moving,
                                            std::span<const std::uint32_t> staying,
                                            std::span<const std::uint32_t> priority, const VertexFaces& vertex_faces,
                                            std::span<const Face> faces, std::uint64_t passes,
                                            std::span<std::int64_t> claim, std::span<std::uint8_t> mark);

// Runs the rounds. None when a hook failed (its side holds the error). May
// throw std::bad_alloc.
std::optional<CollapseResult> collapse_rounds(CollapseInput input, const CollapseParams& params,
                                              const CollapseCallbacks& callbacks);

}  // namespace qn
