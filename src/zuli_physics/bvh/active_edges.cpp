#include "active_edges.hpp"

#include <math.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/vec3.hpp"

namespace zuli {

namespace {

Vec3 corner_of(const Stored<double>& tris, std::size_t t, int k) {
    const double* p = &tris[9 * t + 3 * static_cast<std::size_t>(k)];
    return {p[0], p[1], p[2]};
}

// The normal of triangle t by its winding (not normalised).
Vec3 winding_normal(const Stored<double>& tris, std::size_t t) {
    const Vec3 v0 = corner_of(tris, t, 0);
    return cross(sub(corner_of(tris, t, 1), v0), sub(corner_of(tris, t, 2), v0));
}

// Is the edge between triangles t (its edge kt) and u (its edge ku) active?
bool active_between(const Stored<double>& tris, const Stored<std::uint32_t>& corner, std::size_t t, int kt,
                    std::size_t u, int ku) {
    const Vec3 nt = winding_normal(tris, t);
    Vec3 nu = winding_normal(tris, u);
    const double lt = dot(nt, nt), lu = dot(nu, nu);
    if (!(lt > 0 && lu > 0)) return true;  // a degenerate neighbour: keep the edge's own normals
    // Consistent windings run along a shared edge in opposite directions.
    if (corner[3 * t + static_cast<std::size_t>(kt)] == corner[3 * u + static_cast<std::size_t>(ku)]) nu = neg(nu);
    const double c = dot(nt, nu);
    if (c >= kActiveEdgeCos * sqrt(lt * lu)) return false;  // flat within the angle
    // Convex when u's far corner lies behind t's plane (its normal's side
    // is the outside).
    const Vec3 far = corner_of(tris, u, (ku + 2) % 3);
    return dot(nt, sub(far, corner_of(tris, t, 0))) < 0;
}

}  // namespace

Stored<std::uint8_t> active_edge_flags(const Stored<double>& tris, const Stored<std::uint32_t>& corner) {
    const std::size_t n = tris.size() / 9;
    Stored<std::uint8_t> flags(n);
    std::memset(flags.data(), 0, n);
    // Edges grouped by their smaller vertex id (a counting sort: no
    // comparison sort of all 3n edges), each entry its larger id and its
    // place (3 t + k); shared edges meet in their vertex's short list.
    std::uint32_t most = 0;
    for (std::size_t c = 0; c < 3 * n; ++c) most = std::max(most, corner[c]);
    const std::size_t vertices = static_cast<std::size_t>(most) + 1;
    std::vector<std::uint32_t> start(vertices + 1, 0);
    const auto ends = [&](std::size_t e, std::uint32_t& lo, std::uint32_t& hi) {
        const std::uint32_t a = corner[e], b = corner[e - e % 3 + (e % 3 + 1) % 3];
        lo = a < b ? a : b;
        hi = a < b ? b : a;
    };
    for (std::size_t e = 0; e < 3 * n; ++e) {
        std::uint32_t lo, hi;
        ends(e, lo, hi);
        ++start[lo + 1];
    }
    for (std::size_t v = 0; v < vertices; ++v) start[v + 1] += start[v];
    struct Edge {
        std::uint32_t other, place;
    };
    Stored<Edge> edges(3 * n);
    {
        std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
        for (std::size_t e = 0; e < 3 * n; ++e) {
            std::uint32_t lo, hi;
            ends(e, lo, hi);
            edges[at[lo]++] = {hi, static_cast<std::uint32_t>(e)};
        }
    }
    std::vector<bool> vertex_active(vertices, false);
    for (std::size_t v = 0; v < vertices; ++v)
        for (std::uint32_t i = start[v]; i < start[v + 1]; ++i) {
            // The edges of this list with the same other end, found once
            // (from the first of them, in place order).
            const std::uint32_t other = edges[i].other;
            bool first = true;
            for (std::uint32_t j = start[v]; j < i && first; ++j) first = edges[j].other != other;
            if (!first) continue;
            std::uint32_t members[3], count = 0;
            for (std::uint32_t j = i; j < start[v + 1]; ++j)
                if (edges[j].other == other) {
                    if (count < 3) members[count] = edges[j].place;
                    ++count;
                }
            bool active = true;
            if (count == 2)
                active = active_between(tris, corner, members[0] / 3, static_cast<int>(members[0] % 3),
                                        members[1] / 3, static_cast<int>(members[1] % 3));
            if (!active) continue;
            for (std::uint32_t j = i; j < start[v + 1]; ++j)
                if (edges[j].other == other) flags[edges[j].place / 3] |= edge_bit(static_cast<int>(edges[j].place % 3));
            vertex_active[v] = true;
            vertex_active[other] = true;
        }
    for (std::size_t t = 0; t < n; ++t)
        for (int k = 0; k < 3; ++k)
            if (vertex_active[corner[3 * t + static_cast<std::size_t>(k)]]) flags[t] |= vertex_bit(k);
    return flags;
}

Stored<std::uint32_t> weld_corners(const Stored<double>& tris) {
    struct Key {
        std::uint64_t bits[3];
        bool operator==(const Key& o) const {
            return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2];
        }
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = 0x5a554c49;
            for (std::uint64_t b : k.bits) h = (h ^ b) * 0x9e3779b97f4a7c15ULL, h ^= h >> 29;
            return static_cast<std::size_t>(h);
        }
    };
    const std::size_t corners = tris.size() / 3;
    Stored<std::uint32_t> id(corners);
    std::unordered_map<Key, std::uint32_t, Hash> seen;
    seen.reserve(corners);
    for (std::size_t c = 0; c < corners; ++c) {
        Key key;
        for (int a = 0; a < 3; ++a) {
            const double x = tris[3 * c + static_cast<std::size_t>(a)] + 0.0;  // -0.0 and 0.0 are one position
            std::memcpy(&key.bits[a], &x, sizeof x);
        }
        id[c] = seen.emplace(key, static_cast<std::uint32_t>(seen.size())).first->second;
    }
    return id;
}

}  // namespace zuli
