// Sutherland-Hodgman clipping of a convex polygon by half-spaces, in fixed
// scratch.
#pragma once

#include "core/vec3.hpp"

namespace zuli {

// Capacity of a clip polygon, and of the candidate list a clipped face
// hands to the manifold reduction.
inline constexpr int kMaxPoly = 16;

// A clip polygon in fixed scratch. Exact arithmetic keeps a clipped quad at
// 8 vertices or fewer, but when every vertex lies within rounding distance of
// a side plane the signs of the plane distances can alternate, and a pass can
// emit up to one and a half times its input. Such vertices are rounding noise
// on a degenerate sliver, so a pass keeps the first kMaxPoly it emits and
// drops the rest. A pass writes every value before it knows whether to keep
// it, so the scratch holds twice kMaxPoly and is never overrun.
struct Polygon {
    Vec3 v[2 * kMaxPoly];
    int n = 0;
};

// One pass of `in` against the half-space P.x - U <= 0. A vertex on the
// plane stays, once; a crossing needs strictly opposite signs. Returns the
// clipped polygon: `in` itself when every vertex is inside (the pass would
// emit it unchanged), otherwise `out`.
[[gnu::always_inline]] inline const Polygon& clip_pass(const Polygon& in, Vec3 P, double U, Polygon& out) {
    // Each vertex's distance is computed once; the edge (V, W) reuses W's.
    double dist[kMaxPoly];
    bool all_inside = true;
    for (int l = 0; l < in.n; ++l) {
        dist[l] = dot(P, in.v[l]) - U;
        all_inside &= dist[l] <= 0;
    }
    // Every vertex inside: the pass would emit its input unchanged (a <= 0
    // and b <= 0 never have a negative product).
    if (all_inside) return in;
    // Emission without branches (which side a vertex lies on is data, and
    // a branch on it would be mispredicted about as often as not): each
    // vertex and each crossing point is written at the next free slot, and
    // the slot advances only when it is emitted. A lane that does not cross
    // computes a point nobody keeps. The slots hold twice the input; the
    // first kMaxPoly emitted are kept.
    int m = 0;
    for (int l = 0; l < in.n; ++l) {
        const int next = l + 1 == in.n ? 0 : l + 1;
        const double a = dist[l];
        const double b = dist[next];
        const Vec3 V = in.v[l];
        out.v[m] = V;
        m += a <= 0;
        const double t = a / (a - b);
        out.v[m] = add(V, mul(sub(in.v[next], V), t));
        m += a * b < 0;
    }
    out.n = m < kMaxPoly ? m : kMaxPoly;
    return out;
}

}  // namespace zuli
