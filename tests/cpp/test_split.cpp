// The split kernels' choices that finite input cannot reach from Python
// (NaN lengths), grow_region's reading of its flags, and the split's
// carried Delaunay rounds against the rounds built from scratch.
#include "check.hpp"
#include "split.hpp"
#include "split_flips.hpp"

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

using namespace qn;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

void longest_marks() {
    // The first NaN in corner order wins, whatever the other lengths.
    CHECK(longest_edge_corner(NaN, 5, 9) == 0);
    CHECK(longest_edge_corner(9, NaN, 5) == 1);
    CHECK(longest_edge_corner(1, 9, NaN) == 2);
    CHECK(longest_edge_corner(NaN, NaN, 1) == 0);
    CHECK(longest_edge_corner(1, NaN, NaN) == 1);
    // Otherwise the longest; ties keep the lower corner.
    CHECK(longest_edge_corner(1, 2, 3) == 2);
    CHECK(longest_edge_corner(1, 3, 2) == 1);
    CHECK(longest_edge_corner(3, 1, 2) == 0);
    CHECK(longest_edge_corner(2, 2, 2) == 0);
    CHECK(longest_edge_corner(1, 2, 2) == 1);
    CHECK(longest_edge_corner(2, 1, 2) == 0);
    CHECK(longest_edge_corner(inf, inf, inf) == 0);
}

void diagonals() {
    CHECK(cut_along_c0_m1(2, 1));
    CHECK(cut_along_c0_m1(1, 1));
    CHECK(!cut_along_c0_m1(1, 2));
    CHECK(!cut_along_c0_m1(NaN, 1));
    CHECK(!cut_along_c0_m1(1, NaN));
}

void nan_edges_are_not_split() {
    // A NaN corner makes two NaN edges; neither qualifies, and the face's
    // mark goes to the first of them, so the finite long edge stays too.
    SplitMesh mesh;
    mesh.points = {{0, 0, 0}, {4, 0, 0}, {NaN, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    SplitSettings settings;
    settings.max_length = 1.0;
    settings.max_faces = 100;
    settings.rounds = 3;
    CHECK(split_rounds(mesh, {}, settings, {}, {}) == SplitOutcome::done);
    CHECK(mesh.points.size() == 3 && mesh.faces.size() == 1);
}

void region_growth() {
    const std::vector<Face> faces{{0, 1, 2}, {2, 3, 4}, {4, 5, 6}, {7, 8, 9}, {0, 7, 10}};
    // Only a flag of 1 counts; flags past the faces are not read.
    const std::vector<std::uint8_t> grown = grow_region(faces, 11, std::vector<std::uint8_t>{0, 1, 2, 0, 0, 1});
    CHECK((grown == std::vector<std::uint8_t>{1, 1, 1, 0, 0}));
    // Fewer flags than faces: the rest count as not flagged.
    CHECK((grow_region(faces, 11, std::vector<std::uint8_t>{1}) == std::vector<std::uint8_t>{1, 1, 0, 0, 1}));
    CHECK((grow_region(faces, 11, {}) == std::vector<std::uint8_t>(5, 0)));
}

// A bumpy grid of jittered points, each cell cut along the same diagonal
// (so that many edges want a Delaunay flip, and a flip makes others want
// one in the rounds after), with a fin on one edge (three faces), a face
// turned the other way round, and points far off that no face names.
struct FlipFixture {
    std::vector<Vec3> points;
    std::vector<Face> faces;
    std::vector<IdPair> pairs;
    std::vector<std::uint8_t> region;
};

FlipFixture flip_fixture() {
    FlipFixture m;
    constexpr std::uint32_t N = 24;
    std::uint64_t state = 12345;
    auto jitter = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) - 0.5;
    };
    for (std::uint32_t j = 0; j <= N; ++j)
        for (std::uint32_t i = 0; i <= N; ++i) {
            const double x = i + 0.8 * jitter(), y = j + 0.8 * jitter();
            m.points.push_back({x, y, 0.6 * std::sin(0.5 * x) * std::cos(0.4 * y)});
        }
    auto at = [](std::uint32_t i, std::uint32_t j) { return j * (N + 1) + i; };
    for (std::uint32_t j = 0; j < N; ++j)
        for (std::uint32_t i = 0; i < N; ++i) {
            m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    const auto fin = static_cast<std::uint32_t>(m.points.size());
    m.points.push_back({3.5, 3.5, 2.0});
    m.faces.push_back({at(3, 3), at(4, 4), fin});
    std::swap(m.faces[200][1], m.faces[200][2]);
    m.points.push_back({100.0, 0.0, 0.0});
    m.pairs = {{at(5, 5), at(6, 6)}, {at(7, 9), at(8, 10)}, {at(8, 10), at(7, 9)}, {at(1, 2), at(9, 9)}};
    for (std::size_t f = 0; f < m.faces.size(); ++f) m.region.push_back(f % 11 == 4 ? 0 : 1);
    return m;
}

struct HookCalls {
    int checks = 0, tolerated = 0;
    std::size_t centres = 0;
};

HookStatus count_check(void* calls) {
    ++static_cast<HookCalls*>(calls)->checks;
    return HookStatus::ok;
}

// Refuses the folds of about one centre in three, by its place.
HookStatus refuse_some(void* calls, std::span<const HookPoint> centres, std::vector<std::uint8_t>& flags) {
    auto& c = *static_cast<HookCalls*>(calls);
    ++c.tolerated;
    c.centres += centres.size();
    flags.resize(centres.size());
    for (std::size_t i = 0; i < centres.size(); ++i)
        flags[i] = static_cast<long>(std::floor(7.0 * (centres[i][0] + centres[i][1]))) % 3 != 0;
    return HookStatus::ok;
}

void carried_flips_match_rounds_from_scratch() {
    const FlipFixture m = flip_fixture();
    FlipParams params;
    params.cosines = {0.0, 0.2, -0.5};
    params.flats = {0.001, 0.2};
    params.dot = DotMode::LANES;
    for (const bool hook : {false, true})
        for (const std::uint64_t rounds : {1, 2, 3, 6, 12}) {
            HookCalls want_calls, got_calls;
            auto hooks = [&](HookCalls& c) {
                return std::pair{CheckHook{count_check, &c}, hook ? ToleratedHook{refuse_some, &c} : ToleratedHook{}};
            };
            std::vector<Face> want = m.faces;
            const auto [want_check, want_tolerated] = hooks(want_calls);
            CHECK(flip_rounds(m.points, want, m.pairs, &m.region, rounds, params, want_check, want_tolerated) ==
                  HookStatus::ok);
            // The fixture must keep the rounds going.
            if (rounds == 6) CHECK(want_calls.checks == 6);
            for (const int threads : {1, 4}) {
                std::vector<Face> got = m.faces;
                got_calls = {};
                const auto [check, tolerated] = hooks(got_calls);
                tbb::task_arena arena(threads);
                arena.execute([&] {
                    CHECK(split_flip_rounds(m.points, got, m.pairs, m.region, rounds, params, check, tolerated) ==
                          HookStatus::ok);
                });
                CHECK(got == want);
                CHECK(got_calls.checks == want_calls.checks);
                CHECK(got_calls.tolerated == want_calls.tolerated && got_calls.centres == want_calls.centres);
            }
        }
    // No obtuse angle in the region: no candidate, one check, no change.
    std::vector<Face> faces = m.faces;
    const std::vector<std::uint8_t> none(faces.size(), 0);
    HookCalls calls;
    CHECK(split_flip_rounds(m.points, faces, m.pairs, none, 3, params, {count_check, &calls}, {}) == HookStatus::ok);
    CHECK(faces == m.faces && calls.checks == 1);
}

}  // namespace

int main() {
    longest_marks();
    diagonals();
    nan_edges_are_not_split();
    region_growth();
    carried_flips_match_rounds_from_scratch();
    return qn_test::verdict();
}
