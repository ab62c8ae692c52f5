// The split kernels' choices that finite input cannot reach from Python
// (NaN lengths), and grow_region's reading of its flags.
#include "check.hpp"
#include "split.hpp"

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

}  // namespace

int main() {
    longest_marks();
    diagonals();
    nan_edges_are_not_split();
    region_growth();
    return qn_test::verdict();
}
