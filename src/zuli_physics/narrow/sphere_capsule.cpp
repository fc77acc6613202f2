/*
 * Reduces sphere against capsule to two balls, the sphere and the capsule's ball at its axis point
 * nearest the sphere's centre, and lets round_contact judge them.
 */
#include "sphere_capsule.hpp"

#include "round.hpp"

namespace zuli {

void sphere_capsule_contact(Vec3 cs, double rs, Vec3 cp0, Vec3 cp1, double rc, Manifold& out) {
    // Marked separated first, so the early return on non-finite input leaves no contact.
    set_separated(out);
    if (!all_finite({cs.x, cs.y, cs.z, rs, cp0.x, cp0.y, cp0.z, cp1.x, cp1.y, cp1.z, rc})) return;
    const Vec3 u = sub(cp1, cp0);
    const Vec3 q = add(cp0, mul(u, closest_on_segment(cs, cp0, cp1)));
    const RoundContact c = round_contact(cs, rs, q, rc, [&] { return perpendicular(u); });
    if (c.touching) set_single(out, c.normal, c.point, c.depth);
}

}  // namespace zuli
