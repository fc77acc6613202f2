// The shapes as the contact routines take them.
#pragma once

#include "vec3.hpp"

namespace zuli {

// A box as its centre, world rotation (column j is axis j, used as given:
// never normalised) and half-extents along its own axes.
struct OrientedBox {
    Vec3 c;
    Mat3 R;
    Vec3 h;
};

}  // namespace zuli
