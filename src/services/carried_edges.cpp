#include "carried_edges.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <functional>

namespace qn {

namespace {

// A round keeps a few thousand flips, each costing some tenths of a
// microsecond to carry: small pieces spread them over the threads.
constexpr std::size_t FLIP_PIECE = 256;
constexpr std::size_t EXTRA_ROOM = 4;

}  // namespace

void CarriedEdges::build(std::span<const Face> faces, std::uint64_t n) {
    {
        EdgeTableBuffers buffers;
        build_edge_table(faces, n, table_, buffers, false);
    }
    built_ = table_.keys.size();
    corner_edges(table_, edge_of_);
    edges_by_point(table_, by_point_);
    // Room for the edges later flips make, one per EXTRA_ROOM built ones,
    // before the flags move to fresh pages (a reservation touches none).
    alive_.reserve(built_ + built_ / EXTRA_ROOM);
    parallel_fill(alive_, built_, std::uint8_t(1));
    made_keys_.clear();
    made_corners_.clear();
    made_by_key_.clear();
}

std::uint32_t CarriedEdges::find(std::uint32_t v, std::uint32_t w) const noexcept {
    if (const auto e = find_edge(table_, by_point_, v, w)) return static_cast<std::uint32_t>(*e);
    if (made_by_key_.empty()) return NONE;
    const std::uint64_t key = edge_key(table_.n, v, w);
    const auto at = std::lower_bound(made_by_key_.begin(), made_by_key_.end(), std::array<std::uint64_t, 2>{key, 0});
    if (at == made_by_key_.end() || (*at)[0] != key) return NONE;
    return static_cast<std::uint32_t>((*at)[1]);
}

void CarriedEdges::carry(std::span<const Face> faces, std::span<const CarriedFlip> flips,
                         std::vector<std::uint32_t>& made) {
    const std::size_t count = flips.size();
    const std::uint64_t n = table_.n;
    // The first face is now (a, d, c): the made edge runs d -> c.
    auto made_key = [&](std::size_t i) {
        const Face& f = faces[flips[i].first];
        return edge_key(n, f[2], f[1]);
    };
    made.resize(count);
    for (std::size_t i = 0; i < count; ++i) made[i] = flips[i].made;
    // Fresh ids in flip order, whatever the schedule.
    const std::vector<std::uint32_t> fresh =
        ordered_indices(count, FLIP_PIECE, [&](std::size_t i) { return made[i] == NONE; });
    if (!fresh.empty()) {
        const std::size_t first = alive_.size();
        made_corners_.resize(made_corners_.size() + fresh.size());
        alive_.resize(first + fresh.size(), 0);
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            const std::uint64_t key = made_key(fresh[k]);
            made[fresh[k]] = static_cast<std::uint32_t>(first + k);
            made_keys_.push_back(key);
            made_by_key_.push_back({key, first + k});
        }
        const auto old_end = made_by_key_.end() - static_cast<std::ptrdiff_t>(fresh.size());
        parallel_sort(old_end, made_by_key_.end(), std::less<std::array<std::uint64_t, 2>>());
        std::inplace_merge(made_by_key_.begin(), old_end, made_by_key_.end());
    }
    parallel_for(0, count, FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const CarriedFlip& flip = flips[i];
            const std::uint32_t id = made[i];
            alive_[flip.edge] = 0;
            alive_[id] = 1;
            // A made edge that existed before was flipped away, so a built
            // one has room for its two corners.
            carry_flip_corners(
                faces, n, flip.first, flip.second, flip.edge, id, made_key(i), std::span<std::uint32_t>(edge_of_),
                [&](std::uint32_t e) { return key(e); },
                [&](std::uint32_t e) { return std::span<std::uint32_t>(corners_at(e), corners(e).size()); });
        }
    });
}

}  // namespace qn
