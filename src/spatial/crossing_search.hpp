// The crossing search behind `crossing_pairs`: checked per-face records with
// float32 boxes, the thin-triangle rule, a median-split tree over the boxes
// and the pair walk that decides candidates with the exact tests of
// crossings.hpp. Private to the crossings unit; knows nothing of Python.
#pragma once

#include "buffers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qn {

// Buffers filled by parallel loops: not zeroed (and faulted in) first by
// one thread.
template <class T>
using FillVector = BulkVector<T>;

inline constexpr double THIN_RATIO = 0.04;   // doubled area below this times r² is thin
inline constexpr double LARGE_FACTOR = 4.0;  // radius above this times the median is large

enum class CrossingKind : std::uint8_t { ORDINARY = 0, THIN = 1, LARGE = 2 };

enum class CrossingError : std::uint8_t { MISSING_POINT = 0, NOT_FINITE = 1, TOO_MANY = 2 };

// One face, as the exact tests read it. Corners are in the face's own order,
// in the layout the tests take (nine values, corner by corner). Its box,
// corner ids and kind are in the lanes (CrossingLanes), where the search
// reads them (the kind there keeps the record at 88 bytes, not 96).
struct CrossingTriangle {
    double corners[9];
    double radius;  // largest corner distance from the centroid; finite
    std::uint32_t face_id;
    std::uint32_t sweep_rank;  // position in the sweep order; THIN records only
};
static_assert(sizeof(CrossingTriangle) == 88);

// The crossing tree: preorder, root at 0, left child at j + 1, right child
// at j + first; count 0 marks an inner node, else a leaf of `count` records
// from position `first`.
struct CrossingNode {
    float lo[3];
    float hi[3];
    std::uint32_t first;
    std::uint32_t count;
};

using PointRow = std::array<double, 3>;
// A face's corner ids; an id naming no point (there are fewer than 2^32)
// may stand for any index outside the point range, negative or too large.
using FaceRow = std::array<std::uint32_t, 3>;
using FacePairIds = std::array<std::uint32_t, 2>;

// The records' float32 boxes (outward-rounded) and corner ids, one array
// per component in record order (padded by LANE_PAD entries that meet nothing), so a leaf's
// records are tested against one box in a few vector compares; each
// record's three edge lengths, which every exact test of it reuses; and
// each record's kind.
inline constexpr std::size_t LANE_PAD = 3;
struct CrossingLanes {
    FillVector<float> lo[3], hi[3];
    FillVector<std::uint32_t> ids[3];
    FillVector<double> edges;  // 3 per record: |T1 − T0|, |T2 − T1|, |T2 − T0|
    FillVector<CrossingKind> kinds;
};

// The prepared search: records in tree order, the tree, the lanes, the
// sweep axis; or the error of the lowest bad face (and nothing else).
struct CrossingRecords {
    FillVector<CrossingTriangle> records;
    FillVector<CrossingNode> nodes;
    CrossingLanes lanes;
    unsigned sweep_axis = 0;
    std::optional<CrossingError> error;
};

// Checks every face and, when there are at least two, builds the tree over
// their boxes and then the records in the tree's order, with their kinds
// and sweep ranks. Runs its parallel steps in the current pool.
CrossingRecords crossing_records(std::span<const PointRow> points, std::span<const FaceRow> faces);

// Every crossing or overlapping pair once, as (lower face id, higher), in no
// particular order.
template <bool Fused>
std::vector<FacePairIds> pair_search(const CrossingRecords& prepared);

struct CrossingOutcome {
    std::vector<FacePairIds> pairs;  // sorted
    std::optional<CrossingError> error;
};

// The whole search, without the GIL, in the current pool.
CrossingOutcome crossing_pairs_work(std::span<const PointRow> points, std::span<const FaceRow> faces,
                                    bool fused);

}  // namespace qn
