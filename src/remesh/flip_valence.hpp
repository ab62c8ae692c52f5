// The parts of a flip round that the two engines of the flips share: the
// rounds built from scratch (flip.cpp) and the valence rounds carried from
// round to round (ValenceRounds, flip_valence.cpp). Private to those files.
#pragma once

#include "buffers.hpp"
#include "flip.hpp"
#include "hooks.hpp"
#include "mesh_tables.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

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

// Whether the loops of the calling thread run on it alone: their shared
// counters and maxima then take plain reads and writes. A locked update
// orders the loads round it, so a loop of random reads making one per item
// waits out each miss in turn.
inline bool loops_alone() { return pool_concurrency() <= 1; }

// Puts `value` in `slot` while better(value, seen) holds of the value seen
// there (relaxed atomics unless `alone`). With a total order for `better`
// the slot ends at the best value offered, in any schedule.
template <class T, class Better>
void raise_slot(T& slot, T value, bool alone, Better better) {
    if (alone) {
        if (better(value, slot)) slot = value;
        return;
    }
    std::atomic_ref<T> ref(slot);
    T seen = ref.load(std::memory_order_relaxed);
    while (better(value, seen) && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Adds `delta` to `slot` (relaxed atomic unless `alone`).
template <class T>
void add_to(T& slot, T delta, bool alone) {
    if (alone) slot += delta;
    else std::atomic_ref<T>(slot).fetch_add(delta, std::memory_order_relaxed);
}

// Every edge counts once at each end, whatever its faces; an end of a
// border edge aims at 4, any other point at 6. Integer counts, so the
// parallel sums are exact in any order.
void valences(const EdgeTable& t, FlipWork& w);

// The edge of every corner's half-edge (the records are not read).
void corner_edges(const EdgeTable& t, FlipWork& w);

// The geometric tests of the flip of (a, b) with opposite points c and d.
bool flip_shape_ok(std::span<const Vec3> points, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   const FlipParams& params) noexcept;

// Steps 4 to 9 of a round: the folds before, the flips, the folds after,
// the undoing of the flips that made them worse. `quads` holds the record of
// each flip's edge; `w.kept` gets one byte per flip, 1 where it stays.
HookStatus make_flips(std::span<const Vec3> points, std::span<Face> faces, std::span<const FlipRecord> records,
                      std::span<const EdgeRecord> quads, const FlipParams& params, const ToleratedHook& tolerated,
                      FlipWork& w, std::size_t& applied);

// The valence rounds carried from round to round. A round changes only the
// faces of its kept flips, so instead of building the tables anew, the
// state of the first round (edges, valences, candidates, claims, tests) is
// updated where those flips touch it: the edges of every face round a point
// whose valence changed (which holds every edge whose score, record or
// neighbourhood can change), the faces those candidates claim, and the
// tests of the candidates whose claims changed. Every round then makes the
// same selection as one built from scratch.
class ValenceRounds {
public:
    ValenceRounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                  const FlipParams& params, FlipWork& work);
    ~ValenceRounds();
    ValenceRounds(const ValenceRounds&) = delete;
    ValenceRounds& operator=(const ValenceRounds&) = delete;

    // False when a valence is too large for the (score, key) order; the
    // caller then builds every round from scratch.
    bool exact() const noexcept;

    // One round; `go_on` false when the rounds end.
    HookStatus round(const ToleratedHook& tolerated, double stop_limit, bool& go_on);

private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace qn::flip_parts
