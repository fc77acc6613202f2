// A segment against a box, in the box's own coordinates: the box is
// [-h, h] on each axis, the segment l0 + u t for t in [0, 1].
#pragma once

#include "core/vec3.hpp"

namespace zuli {

struct SegmentBoxClosest {
    double t;         // the segment's closest point is l0 + u t
    Vec3 on_segment;  // that point
    Vec3 on_box;      // the box's point closest to it (the point clamped)
    Vec3 excess;      // on_segment - on_box: zero on an axis where the point is within the box
    double dist;      // |excess|, by norm3
};

// The closest points of the segment and the box. The squared distance from
// the segment's point to the box is a convex function of t, quadratic
// between the parameters where a coordinate crosses a face plane; each
// piece's minimum is solved for exactly and clamped to its piece, and the
// least wins (the first on a tie: the smallest t). A piece inside the box
// answers with its middle. dist is 0 when the segment enters the box.
SegmentBoxClosest closest_segment_box(Vec3 l0, Vec3 l1, Vec3 h);

struct Interval {
    double lo, hi;  // empty when lo > hi
};

// The parameters t in [0, 1] at which l0 + u t lies within |x_j| <= h_j on
// each axis j whose bit is set in `axes` (bit j for axis j).
Interval clip_to_slabs(Vec3 l0, Vec3 u, Vec3 h, int axes);

}  // namespace zuli
