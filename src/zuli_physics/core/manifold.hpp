// The contact set a pairwise routine hands back to its caller.
#pragma once

#include "vec3.hpp"

namespace zuli {

// The most contacts a shape pair reports.
inline constexpr int kMaxContacts = 4;

// Only the first `count` points and depths are meaningful; depth i belongs to
// point i. A separated pair has count 0 and the normal (0, 0, 0). The
// routines write no point or depth past the count: a Manifold that starts
// zeroed holds 0.0 in every slot past it.
struct Manifold {
    int count;
    Vec3 normal;
    Vec3 points[kMaxContacts];
    double depths[kMaxContacts];
};

inline void set_separated(Manifold& out) {
    out.count = 0;
    out.normal = {0.0, 0.0, 0.0};
}

inline void set_single(Manifold& out, Vec3 normal, Vec3 point, double depth) {
    out.count = 1;
    out.normal = normal;
    out.points[0] = point;
    out.depths[0] = depth;
}

}  // namespace zuli
