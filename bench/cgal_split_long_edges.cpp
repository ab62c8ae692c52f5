// Bench-only driver: CGAL's Polygon_mesh_processing::split_long_edges on a
// mesh read from a binary file (uint64 n, uint64 m, n x 3 float64 points,
// m x 3 int64 faces), built and run by bench/bench_split.py.
//
//   cgal_split_long_edges MESH
//
// Reads the mesh once, then serves commands from stdin, one per line:
//   split LENGTH   split a fresh copy of the mesh (the copy is not timed)
//                  and print "<faces after> <seconds>"
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Surface_mesh.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
using Face = boost::graph_traits<Mesh>::face_descriptor;
namespace PMP = CGAL::Polygon_mesh_processing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MESH\n", argv[0]);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 3;
    std::uint64_t n = 0, m = 0;
    if (std::fread(&n, 8, 1, in) != 1 || std::fread(&m, 8, 1, in) != 1) return 3;
    std::vector<double> xyz(3 * n);
    std::vector<std::int64_t> ids(3 * m);
    if (std::fread(xyz.data(), 8, xyz.size(), in) != xyz.size()) return 3;
    if (std::fread(ids.data(), 8, ids.size(), in) != ids.size()) return 3;
    std::fclose(in);

    Mesh mesh;
    std::vector<Mesh::Vertex_index> vertices;
    vertices.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        vertices.push_back(mesh.add_vertex(Kernel::Point_3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2])));
    for (std::uint64_t f = 0; f < m; ++f) {
        Face added = mesh.add_face(vertices[ids[3 * f]], vertices[ids[3 * f + 1]], vertices[ids[3 * f + 2]]);
        if (added == Mesh::null_face()) {
            std::fprintf(stderr, "face %llu is not manifold\n", static_cast<unsigned long long>(f));
            return 4;
        }
    }
    std::cout << "ready" << std::endl;

    std::string command;
    while (std::cin >> command) {
        if (command != "split") break;
        double length = 0.0;
        std::cin >> length;
        Mesh copy = mesh;
        auto t0 = std::chrono::steady_clock::now();
        PMP::split_long_edges(edges(copy), length, copy);
        auto t1 = std::chrono::steady_clock::now();
        std::cout << copy.number_of_faces() << ' ' << std::chrono::duration<double>(t1 - t0).count() << std::endl;
    }
    return 0;
}
