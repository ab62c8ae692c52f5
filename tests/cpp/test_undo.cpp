// point_hash and point_key against values worked out by hand from their
// definition, and coincident_points on points crafted so that their sort
// keys (or their fixed hashes) all collide: the flags still follow the
// coordinates alone, for any thread count. The exit status is the verdict.
#include "check.hpp"
#include "undo.hpp"

#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace qn;

namespace {

constexpr std::uint64_t K = 0x9e3779b97f4a7c15ull;

std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t inv = odd;  // Newton's iteration doubles the correct low bits
    for (int i = 0; i < 6; ++i) inv *= 2 - odd * inv;
    return inv;
}

// The finish undone: each xor-shift by 33 is its own inverse.
std::uint64_t unfinish(std::uint64_t h) {
    h ^= h >> 33;
    h *= inverse(0xc4ceb9fe1a85ec53ull);
    h ^= h >> 33;
    h *= inverse(0xff51afd7ed558ccdull);
    h ^= h >> 33;
    return h;
}

double word_value(std::uint64_t w) { return std::bit_cast<double>(w); }

// The z that gives (x, y, z) the key (with_length false) or hash `target`.
double colliding_z(double x, double y, std::uint64_t target, bool with_length) {
    std::uint64_t h = with_length ? (std::rotl(std::uint64_t{0}, 5) ^ 3) * K : 0;
    h = (std::rotl(h, 5) ^ std::bit_cast<std::uint64_t>(x + 0.0)) * K;
    h = (std::rotl(h, 5) ^ std::bit_cast<std::uint64_t>(y + 0.0)) * K;
    return word_value((unfinish(target) * inverse(K)) ^ std::rotl(h, 5));
}

void known_values() {
    CHECK(std::rotl(3 * K, 5) == 0x54cda58fbbee87fbull);
    CHECK(point_hash(0.0, 0.0, 0.0) == 0xea2c1a169fdf344cull);
    CHECK(point_key(0.0, 0.0, 0.0) == 0);
    CHECK(point_hash(1.5, -2.0, 3e-300) == 0xe5109691de99ac00ull);
    CHECK(point_key(1.5, -2.0, 3e-300) == 0x0d3fdaffbba6ae59ull);
    CHECK(point_hash(-7.25, 1e300, 0.1) == 0x066dde49215de6f6ull);
    CHECK(point_key(-7.25, 1e300, 0.1) == 0x9288b19b6f1800ffull);
    CHECK(point_hash(-0.0, 0.0, -0.0) == point_hash(0.0, 0.0, 0.0));
    CHECK(point_key(1.5, -0.0, 2.0) == point_key(1.5, 0.0, 2.0));
}

void signed_zeros_and_nans() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double other_nan = word_value(std::bit_cast<std::uint64_t>(nan) | 1);
    const std::vector<Vec3> points{{0.0, -0.0, 1.0}, {-0.0, 0.0, 1.0}, {nan, 0.0, 0.0}, {nan, 0.0, -0.0},
                                   {other_nan, 0.0, 0.0}, {1.0, 2.0, 3.0}};
    const std::vector<std::uint8_t> want{1, 1, 1, 1, 0, 0};
    CHECK(coincident_points(points) == want);
    CHECK(coincident_points(std::vector<Vec3>{}).empty());
    CHECK(coincident_points(std::vector<Vec3>{{1.0, 1.0, 1.0}}) == std::vector<std::uint8_t>{0});
}

// n points with one sort key (or one fixed hash), points 3 and 7 repeated
// at the end.
std::vector<Vec3> crafted(std::size_t n, bool same_hash) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::uint64_t target = 0x0123456789abcdefull;
    std::vector<Vec3> points;
    while (points.size() < n) {
        const double x = u(rng), y = u(rng);
        const double z = colliding_z(x, y, target, same_hash);
        if (!std::isfinite(z) || z == 0.0) continue;
        points.push_back({x, y, z});
    }
    points.push_back(points[3]);
    points.push_back(points[7]);
    return points;
}

void colliding_keys() {
    for (bool same_hash : {false, true}) {
        const std::vector<Vec3> points = crafted(3000, same_hash);
        for (std::size_t i = 0; i < 3000; ++i)
            CHECK((same_hash ? point_hash(points[i][0], points[i][1], points[i][2])
                             : point_key(points[i][0], points[i][1], points[i][2])) == 0x0123456789abcdefull);
        std::vector<std::uint8_t> want(points.size(), 0);
        want[3] = want[7] = want[3000] = want[3001] = 1;
        CHECK(coincident_points(points) == want);
    }
}

void any_thread_count() {
    std::vector<Vec3> points = crafted(40000, false);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; ++i) points[rng() % points.size()] = points[rng() % points.size()];
    // -0.0 and +0.0 are one coordinate.
    points.push_back({-0.0, 0.5, 0.25});
    points.push_back({0.0, 0.5, 0.25});
    // The flags by counting the coordinates' words in an ordered map.
    std::map<PointWords, int> counts;
    for (const Vec3& p : points) ++counts[point_words(p[0], p[1], p[2])];
    std::vector<std::uint8_t> want(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        want[i] = counts[point_words(points[i][0], points[i][1], points[i][2])] >= 2 ? 1 : 0;
    CHECK(want[points.size() - 1] == 1 && want[points.size() - 2] == 1);
    CHECK(coincident_points(points) == want);
    std::size_t flagged = 0;
    for (std::uint8_t f : want) flagged += f;
    CHECK(flagged >= 100);
    for (int threads : {1, 3, 8}) {
        oneapi::tbb::task_arena arena(threads);
        std::vector<std::uint8_t> got;
        arena.execute([&] { got = coincident_points(points); });
        CHECK(got == want);
    }
}

}  // namespace

int main() {
    known_values();
    signed_zeros_and_nans();
    colliding_keys();
    any_thread_count();
    return qn_test::verdict();
}
