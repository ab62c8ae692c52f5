// Bench-only driver: CGAL's Polygon_mesh_processing::split_long_edges on a
// mesh read from a binary file (uint64 n, uint64 m, n x 3 float64 points,
// m x 3 int64 faces), built and run by bench/bench_split.py.
//
//   cgal_split_long_edges MESH
//
// Reads the mesh once, then serves commands from stdin, one per line:
//   split LENGTH   split a fresh copy of the mesh (the copy is not timed)
//                  and print "<faces after> <seconds>"
#include "cgal_mesh.hpp"

#include <CGAL/Polygon_mesh_processing/remesh.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace PMP = CGAL::Polygon_mesh_processing;

int main(int argc, char** argv) {
    Mesh mesh;
    if (int status = load_mesh(argc, argv, mesh)) return status;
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
