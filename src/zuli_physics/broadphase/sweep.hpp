// Every overlapping pair of N axis-aligned boxes: sort and sweep.
//
//   prepare   the boxes that can pair (no NaN bound, none inverted), put in
//             slabs along the axis of second greatest spread (each box in
//             every slab it overlaps), and in each slab in the order of their
//             lower bound along the axis of greatest spread (a radix sort of
//             float keys rounded down), with float bounds rounded outwards
//   sweep     for each box, the boxes after it whose lower bound along the
//             sweep axis is at most its upper bound: eight at a time, all
//             three axes tested in float lanes; each candidate confirmed on
//             the exact double bounds (closed: touching counts) and the
//             group/mask filter, and kept only in the slab that holds the
//             larger of the two lower bounds along the slab axis (a slab
//             both boxes are in): each pair once
//   order     the pairs (i < j) sorted by i, then j
//
// The float bounds contain the double ones, so the float tests only ever let
// too many through, never too few; the exact test decides. The answer is one
// sorted list whatever the split of the sweep over threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/strided.hpp"

namespace zuli::broad {

// N boxes as rows of the caller's arrays: lo (N, 3), hi (N, 3) float64;
// optional bit sets groups and masks (N,) of 4 or 8-byte integers (a 4-byte
// value is sign-extended: -1 is every bit).
struct Boxes {
    Strided lo, hi;
    std::int64_t n = 0;
    const char* groups = nullptr;
    const char* masks = nullptr;
    std::ptrdiff_t group_stride = 0, mask_stride = 0;
    int group_width = 0, mask_width = 0;
    // For pairs_between: rows [0, first_b) are set A, and rows [first_b, n)
    // set B, whose bounds are rows 0 on of lo_b and hi_b; only pairs across
    // the two are wanted.
    std::int64_t first_b = -1;
    Strided lo_b{}, hi_b{};

    void bounds(std::int64_t i, Vec3& l, Vec3& h) const {
        if (first_b >= 0 && i >= first_b) {
            l = lo_b.vec3(i - first_b);
            h = hi_b.vec3(i - first_b);
        } else {
            l = lo.vec3(i);
            h = hi.vec3(i);
        }
    }
};

// Working memory of one call, kept by its owner between calls so that a
// frame allocates nothing once it has seen as many boxes.
struct Sweep {
    std::int64_t n = 0;  // positions: boxes in slabs, and the slabs' padding
    int axis = 0;        // the sweep axis
    int slab_axis = 1;   // the axis the slabs divide
    double slab_origin = 0, slab_scale = 0;
    int slabs = 1;
    // In sweep order, padded with kPad NaN entries so that lanes may read
    // past the end: float bounds per axis (the sweep axis first), the
    // caller's row, the exact bounds (lo x y z, hi x y z), the filter bits.
    std::vector<float> min0, max0, min1, max1, min2, max2;
    std::vector<std::uint32_t> row;
    std::vector<std::uint16_t> slab;  // each position's slab
    std::vector<double> exact;
    std::vector<std::uint64_t> group, mask;
    std::vector<std::uint8_t> side;  // for pairs_between: 1 for set B
    bool filtered = false, between = false;
    std::vector<std::uint64_t> keys, other;  // the radix sort's: (slab, key) codes
    std::vector<std::uint32_t> rows, other_rows;  // and their rows

    // The slab of a coordinate along the slab axis.
    int slab_of(double x) const {
        const double t = (x - slab_origin) * slab_scale;
        return !(t >= 1) ? 0 : (t >= slabs - 1 ? slabs - 1 : static_cast<int>(t));
    }
};
inline constexpr int kPad = 8;

// Fills `s` with the boxes that can pair, in sweep order.
void prepare(const Boxes& boxes, Sweep& s);

// The pairs found by sweeping from sweep positions [begin, end), appended to
// `out` as (first row) << 32 | (second row), first < second (for
// pairs_between: the A row first).
void sweep(const Sweep& s, std::int64_t begin, std::int64_t end, std::vector<std::uint64_t>& out);

// prepare() and sweep() over all of the boxes, the sweep split in chunks over
// up to `threads` threads: `found` gets a list a chunk.
void sweep_all(const Boxes& boxes, int threads, Sweep& s, std::vector<std::vector<std::uint64_t>>& found);

// The pairs of every list of `found`, sorted by first then second row,
// written as int32 (`wide` false) or int64 rows (P, 2) at `out` (aligned),
// the second row less `second_base` (pairs_between's B rows from 0). First
// rows lie in [0, rows); `count` is working memory (rows + 1 entries).
void order_pairs(const std::vector<std::vector<std::uint64_t>>& found, std::int64_t rows, std::int64_t second_base,
                 std::vector<std::uint32_t>& count, void* out, bool wide);

}  // namespace zuli::broad
