// The nodes of a triangle mesh's hierarchy and the references between them.
#pragma once

#include <math.h>

#include <cstdint>

namespace zuli {

// A node has up to four children: their bounds, floats rounded outwards so
// that they contain every vertex beneath exactly, one lane per child and
// axis (the four children are tested at once), and a reference to each. A
// reference packs a leaf, the run of triangles [first, first + count) of
// the mesh's order, as first * 16 + count (count 1 to kLeafTriangles), and
// another node as its index * 16; 0 is no child (the root is nobody's), with
// empty bounds (lo = +inf, hi = -inf). Four children rather than two halve
// the levels a query walks, each a wait for memory on a large mesh.
struct MeshNode {
    float lo[3][4], hi[3][4];  // [axis][child]
    std::uint32_t child[4];
    std::uint32_t unused[4];  // zero: a node fills two cache lines
};
static_assert(sizeof(MeshNode) == 128, "a node takes two cache lines");

inline constexpr std::uint32_t kChildren = 4;
inline bool is_leaf(std::uint32_t ref) { return (ref & 15) != 0; }
inline std::uint32_t leaf_first(std::uint32_t ref) { return ref >> 4; }
inline std::uint32_t leaf_count(std::uint32_t ref) { return ref & 15; }
inline std::uint32_t node_index(std::uint32_t ref) { return ref >> 4; }

// Runs of at most this many triangles are leaves: fewer nodes to test against
// a few more triangles (each rejected by its bounds first).
inline constexpr std::uint32_t kLeafTriangles = 4;

// The largest triangle count a mesh holds (a leaf's first triangle and a
// node's index have 28 bits).
inline constexpr std::int64_t kMaxMeshTriangles = (1LL << 28) - 1;


// The tree's depth bound: every split of a run either halves it or narrows
// its Morton cell (bvh/build.cpp), so a path from the root has at most
// kMortonBits + 28 splits, and of the nodes made from them at most that many
// levels.
inline constexpr int kMortonBits = 63;
inline constexpr int kMaxTreeDepth = kMortonBits + 28;

// The float at or below x, and at or above x: node bounds rounded outwards.
inline float down(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? nextafterf(f, -INFINITY) : f;
}
inline float up(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? nextafterf(f, INFINITY) : f;
}

}  // namespace zuli
