#include "plane.hpp"

#include <assert.h>

#include "geometry/distance.hpp"

namespace zuli {

namespace {

// Height above the plane of the point x: n . x - d.
double height(Vec3 n, double d, Vec3 x) { return dot(n, x) - d; }

// A round end's contact: its lowest point and how deep it lies.
void add_round(Manifold& out, Vec3 n, double d, Vec3 c, double r) {
    const double depth = r - height(n, d, c);
    if (!(depth >= 0)) return;
    out.points[out.count] = sub(c, mul(n, r));
    out.depths[out.count] = depth;
    ++out.count;
}

void finish(Manifold& out, Vec3 n) {
    if (out.count == 0)
        set_separated(out);
    else
        out.normal = n;
}

}  // namespace

void plane_sphere_contact(Vec3 n, double d, Vec3 cs, double rs, Manifold& out) {
    out.count = 0;
    if (finite3(n) && d - d == 0 && finite3(cs) && rs - rs == 0) add_round(out, n, d, cs, rs);
    finish(out, n);
}

void plane_capsule_contact(Vec3 n, double d, Vec3 cp0, Vec3 cp1, double rc, Manifold& out) {
    out.count = 0;
    if (finite3(n) && d - d == 0 && finite3(cp0) && finite3(cp1) && rc - rc == 0) {
        add_round(out, n, d, cp0, rc);
        const bool same_end = cp0.x == cp1.x && cp0.y == cp1.y && cp0.z == cp1.z;
        if (!same_end) add_round(out, n, d, cp1, rc);
    }
    finish(out, n);
}

void plane_box_contact(Vec3 n, double d, const OrientedBox& box, Manifold& out) {
    out.count = 0;
    const Mat3& R = box.R;
    const bool finite = finite3(n) && d - d == 0 && finite3(box.c) && finite3(box.h) && finite3(R.col(0)) &&
                        finite3(R.col(1)) && finite3(R.col(2));
    if (!finite) {
        set_separated(out);
        return;
    }
    // Corner k's height: the centre's, plus or minus each axis's reach
    // along n, summed in axis order.
    const double s = height(n, d, box.c);
    const double h[3] = {box.h.x, box.h.y, box.h.z};
    double reach[3];
    for (int j = 0; j < 3; ++j) reach[j] = h[j] * dot(n, R.col(j));
    double depth[8];
    int below = 0;
    for (int k = 0; k < 8; ++k) {
        double z = s;
        for (int j = 0; j < 3; ++j) z = (k >> j & 1) ? z - reach[j] : z + reach[j];
        depth[k] = -z;
        below += depth[k] >= 0;
    }
    // More than four: drop the shallowest until four remain (the last of
    // equal depths goes first, so ties keep the lower corner).
    bool keep[8];
    for (int k = 0; k < 8; ++k) keep[k] = depth[k] >= 0;
    for (; below > kMaxContacts; --below) {
        int drop = -1;
        for (int k = 0; k < 8; ++k)
            if (keep[k] && (drop < 0 || depth[k] <= depth[drop])) drop = k;
        keep[drop] = false;
    }
    for (int k = 0; k < 8; ++k) {
        if (!keep[k]) continue;
        Vec3 p = box.c;
        for (int j = 0; j < 3; ++j) p = add(p, mul(R.col(j), (k >> j & 1) ? -h[j] : h[j]));
        assert(out.count < kMaxContacts);
        out.points[out.count] = p;
        out.depths[out.count] = depth[k];
        ++out.count;
    }
    finish(out, n);
}

}  // namespace zuli
