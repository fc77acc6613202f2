// Sphere against sphere.
#pragma once

#include "core/manifold.hpp"

namespace zuli {

// One contact or none, normal from a towards b, the point in the middle of
// the overlap. Exactly touching spheres are separated.
void sphere_sphere_contact(Vec3 ca, double ra, Vec3 cb, double rb, Manifold& out);

}  // namespace zuli
