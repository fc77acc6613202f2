// Walking a mesh's hierarchy: which children of a node meet a query box.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/simd.hpp"
#include "core/storage.hpp"
#include "core/vec3.hpp"
#include "geometry/reach.hpp"
#include "node.hpp"

namespace zuli {

// The bounds of every child of a node, as doubles.
inline bound::Bounds bounds_of(const MeshNode& nd) {
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::uint32_t k = 0; k < kChildren; ++k)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], nd.lo[a][k]);
            hi[a] = std::max(hi[a], nd.hi[a][k]);
        }
    return {bound::split({lo[0], lo[1], lo[2]}), bound::split({hi[0], hi[1], hi[2]})};
}

// A box to test nodes' children against, in floats rounded outwards, each
// coordinate in four lanes: a child meets it when its bounds overlap it
// (closed), which takes six comparisons of four lanes for all four.
struct NodeQuery {
    F32x4 lo[3], hi[3];
};

inline NodeQuery node_query(Vec3 lo, Vec3 hi) {
    const float l[3] = {down(lo.x), down(lo.y), down(lo.z)}, h[3] = {up(hi.x), up(hi.y), up(hi.z)};
    NodeQuery q;
    for (int a = 0; a < 3; ++a) {
        q.lo[a] = F32x4{l[a], l[a], l[a], l[a]};
        q.hi[a] = F32x4{h[a], h[a], h[a], h[a]};
    }
    return q;
}

// Bit k for child k that meets the query's box.
inline unsigned meeting(const MeshNode& nd, const NodeQuery& q) {
    F32x4 lo[3], hi[3];
    U32x4 child;
    std::memcpy(lo, nd.lo, sizeof lo);
    std::memcpy(hi, nd.hi, sizeof hi);
    std::memcpy(&child, nd.child, sizeof child);
    Mask32x4 in = (lo[0] <= q.hi[0]) & (hi[0] >= q.lo[0]);
    in &= (lo[1] <= q.hi[1]) & (hi[1] >= q.lo[1]);
    in &= (lo[2] <= q.hi[2]) & (hi[2] >= q.lo[2]);
    in &= child != 0;
    return static_cast<unsigned>((in[0] & 1) | (in[1] & 2) | (in[2] & 4) | (in[3] & 8));
}

// A depth-first walk's stack: a node's children replace it, so it holds at
// most three of each level's nodes and the one being visited.
inline constexpr int kStackDepth = 3 * kMaxTreeDepth + 1;

// Calls leaf(reference) for every leaf whose bounds and whose ancestors'
// meet q, depth first, in a mesh with nodes.
template <class Leaf>
inline void each_leaf_met(const Stored<MeshNode>& nodes, const NodeQuery& q, Leaf leaf) {
    std::uint32_t stack[kStackDepth];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const MeshNode& nd = nodes[stack[--depth]];
        for (unsigned m = meeting(nd, q); m != 0; m &= m - 1) {
            const std::uint32_t ref = nd.child[__builtin_ctz(m)];
            if (is_leaf(ref))
                leaf(ref);
            else
                stack[depth++] = node_index(ref);
        }
    }
}

}  // namespace zuli
