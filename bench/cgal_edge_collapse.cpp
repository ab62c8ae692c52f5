// Bench-only driver: CGAL's Surface_mesh_simplification::edge_collapse with
// an edge-length cost, midpoint placement and an edge-length stop, on a mesh
// read from a binary file (uint64 n, uint64 m, n x 3 float64 points, m x 3
// int64 faces), built and run by bench/bench_collapse.py.
//
//   cgal_edge_collapse MESH
//
// Reads the mesh once, then serves commands from stdin, one per line:
//   run LENGTH   collapses a fresh copy of the mesh until no edge is shorter
//                than LENGTH and prints "<faces removed> <seconds>" (the
//                copy is not timed)
#include "cgal_mesh.hpp"

#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Edge_length_cost.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Edge_length_stop_predicate.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Midpoint_placement.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace SMS = CGAL::Surface_mesh_simplification;

int main(int argc, char** argv) {
    Mesh mesh;
    if (int status = load_mesh(argc, argv, mesh)) return status;
    std::cout << "ready" << std::endl;

    std::string command;
    while (std::cin >> command) {
        if (command != "run") return 5;
        double length = 0;
        std::cin >> length;
        Mesh work = mesh;
        const std::size_t before = work.number_of_faces();
        SMS::Edge_length_stop_predicate<double> stop(length);
        auto t0 = std::chrono::steady_clock::now();
        SMS::edge_collapse(work, stop,
                           CGAL::parameters::get_cost(SMS::Edge_length_cost<Mesh>())
                               .get_placement(SMS::Midpoint_placement<Mesh>()));
        auto t1 = std::chrono::steady_clock::now();
        std::cout << before - work.number_of_faces() << ' ' << std::chrono::duration<double>(t1 - t0).count()
                  << std::endl;
    }
    return 0;
}
