#include "sphere_sphere.hpp"

#include "geometry/distance.hpp"

namespace zuli {

void sphere_sphere_contact(Vec3 ca, double ra, Vec3 cb, double rb, Manifold& out) {
    const Vec3 d = sub(cb, ca);
    const double dist = norm3(d.x, d.y, d.z);
    const double r = ra + rb;
    // Written as "separated when dist >= r" so that NaN counts as touching.
    if (dist >= r) {
        set_separated(out);
        return;
    }
    const Vec3 n = dist > kDirectionEps ? Vec3{d.x / dist, d.y / dist, d.z / dist}
                                        : Vec3{0.0, 1.0, 0.0};
    const double depth = r - dist;
    // Midway between the two surface points along the line of centres.
    const double f = ra - depth * 0.5;
    set_single(out, n, add(mul(n, f), ca), depth);
}

}  // namespace zuli
