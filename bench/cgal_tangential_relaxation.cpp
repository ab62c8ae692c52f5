// Bench-only driver: CGAL's Polygon_mesh_processing::tangential_relaxation,
// one iteration, on a mesh read from a binary file (uint64 n, uint64 m,
// n x 3 float64 points, m x 3 int64 faces), built and run by
// bench/bench_relax.py.
//
//   cgal_tangential_relaxation MESH
//
// Reads the mesh once, then serves commands from stdin, one per line:
//   run   puts the points back where the file has them, relaxes every point
//         once and prints "<seconds>" (of the relaxation alone)
#include "cgal_mesh.hpp"

#include <CGAL/Polygon_mesh_processing/tangential_relaxation.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace PMP = CGAL::Polygon_mesh_processing;

int main(int argc, char** argv) {
    Mesh mesh;
    MeshRows rows;
    std::vector<Mesh::Vertex_index> vertices;
    if (int status = load_mesh(argc, argv, mesh, rows, vertices)) return status;
    const std::vector<double>& xyz = rows.xyz;
    const std::size_t n = vertices.size();
    std::cout << "ready" << std::endl;

    std::string command;
    while (std::cin >> command && command == "run") {
        for (std::size_t i = 0; i < n; ++i)
            mesh.point(vertices[i]) = Kernel::Point_3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        auto t0 = std::chrono::steady_clock::now();
        PMP::tangential_relaxation(mesh, CGAL::parameters::number_of_iterations(1));
        auto t1 = std::chrono::steady_clock::now();
        std::cout << std::chrono::duration<double>(t1 - t0).count() << std::endl;
    }
    return 0;
}
