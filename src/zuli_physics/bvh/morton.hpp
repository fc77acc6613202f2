// The order of a mesh's triangles: Morton codes of their centroids, and a
// stable radix sort by code.
#pragma once

#include <math.h>

#include <algorithm>
#include <cstdint>

#include "core/storage.hpp"
#include "core/vec3.hpp"

namespace zuli {

// The 21 low bits of x spread to every third bit of 63.
inline std::uint64_t spread(std::uint64_t x) {
    x &= 0x1fffff;
    x = (x | x << 32) & 0x001f00000000ffffULL;
    x = (x | x << 16) & 0x001f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

// A triangle's code and its index in the source.
struct Entry {
    std::uint64_t code;
    std::uint32_t index;
};

// Stable least-significant-digit radix sort of entries by their codes, 16
// bits a pass: ties keep their order.
void sort_by_code(Stored<Entry>& entries);

// Morton codes of the centroids of n triangles (corner(i, k) is vertex k of
// triangle i), 21 bits per axis on one scale for all three, so that the
// curve follows distance (a terrain is flat: its own scale per axis would
// order it by height first). The same triangles give the same codes in any
// order: a stored mesh's codes are recomputed from its triangles.
template <class Corner>
Stored<std::uint64_t> morton_codes(std::size_t n, Corner corner) {
    auto centroid = [&](std::size_t i, double c[3]) {
        const Vec3 v0 = corner(i, 0), v1 = corner(i, 1), v2 = corner(i, 2);
        c[0] = (v0.x + v1.x) + v2.x;  // three times the centroid
        c[1] = (v0.y + v1.y) + v2.y;
        c[2] = (v0.z + v1.z) + v2.z;
    };
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < n; ++i) {
        double c[3];
        centroid(i, c);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    const double steps = 2097151.0;
    const double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    const double scale = size > 0 ? steps / size : 0.0;
    Stored<std::uint64_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
        double c[3];
        centroid(i, c);
        std::uint64_t code = 0;
        for (int a = 0; a < 3; ++a) {
            // A centroid sum that overflowed makes t NaN: cell 0 for it
            // (converting NaN to an integer is undefined).
            const double t = (c[a] - lo[a]) * scale;
            code |= spread(static_cast<std::uint64_t>(t >= 0.0 ? std::min(t, steps) : 0.0)) << (2 - a);
        }
        codes[i] = code;
    }
    return codes;
}

// The codes of a mesh's stored triangles (9 doubles each).
Stored<std::uint64_t> morton_codes(const Stored<double>& tris);

}  // namespace zuli
