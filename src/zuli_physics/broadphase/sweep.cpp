#include "sweep.hpp"

#include <math.h>

#include <algorithm>
#include <cstring>

#include "core/simd.hpp"
#include "parallel/workers.hpp"

namespace zuli::broad {

namespace {

// Sweep positions per thread below which a split costs more than it saves
// (a position costs some tens of nanoseconds, waking a worker tens of
// microseconds), and the least chunk: sweeps near the start of the order
// and in dense clusters cost more than others.
constexpr std::ptrdiff_t kMinBoxesPerThread = 4096;
constexpr std::ptrdiff_t kLeastBoxesPerChunk = 512;

typedef float F32x8 __attribute__((vector_size(32)));
typedef int Mask32x8 __attribute__((vector_size(32)));
typedef long long I64x4 __attribute__((vector_size(32)));

// The float at or below x, and at or above x (infinities stay).
float down(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? nextafterf(f, -INFINITY) : f;
}
float up(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? nextafterf(f, INFINITY) : f;
}

// A float's bits as an unsigned key in the float's order (negative floats
// reversed, positive ones above them).
std::uint32_t sortable(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u & 0x80000000u ? ~u : u | 0x80000000u;
}

std::uint64_t bits_at(const char* base, std::ptrdiff_t stride, int width, std::int64_t i) {
    return static_cast<std::uint64_t>(read_index(base + i * stride, width));
}

// Stable least-significant-digit radix sort of codes (with their rows) by
// their low `bits` bits, 11 bits a pass.
void sort_by_code(std::vector<std::uint64_t>& codes, std::vector<std::uint32_t>& rows,
                  std::vector<std::uint64_t>& other, std::vector<std::uint32_t>& other_rows, int bits) {
    constexpr int kBits = 11;
    constexpr std::uint32_t kBuckets = 1u << kBits;
    const std::size_t n = codes.size();
    other.resize(n);
    other_rows.resize(n);
    std::uint32_t count[kBuckets];
    for (int shift = 0; shift < bits; shift += kBits) {
        std::fill(count, count + kBuckets, 0u);
        for (std::uint64_t x : codes) ++count[(x >> shift) & (kBuckets - 1)];
        std::uint32_t sum = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t at = count[(codes[i] >> shift) & (kBuckets - 1)]++;
            other[at] = codes[i];
            other_rows[at] = rows[i];
        }
        codes.swap(other);
        rows.swap(other_rows);
    }
}

// Slabs about this many mean box sizes wide: a box is in one slab or two,
// and a slab's sweep sees the boxes of a few sizes' width of the slab axis.
constexpr double kSlabSizes = 2.0;
// No more slabs than this (each costs its padding), nor than one for this
// many boxes (a slab of few boxes saves nothing).
constexpr int kMostSlabs = 1024;
constexpr std::int64_t kBoxesPerSlab = 256;

}  // namespace

void prepare(const Boxes& boxes, Sweep& s) {
    // The boxes that can pair (NaN fails every comparison, so a NaN bound
    // is not <= either), and the spread of their finite centres and sizes.
    std::vector<std::uint32_t>& valid = s.other_rows;
    valid.clear();
    double sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0}, size[3] = {0, 0, 0};
    double least[3] = {INFINITY, INFINITY, INFINITY};
    std::int64_t finite = 0;
    for (std::int64_t i = 0; i < boxes.n; ++i) {
        Vec3 lo, hi;
        boxes.bounds(i, lo, hi);
        if (!(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z)) continue;
        valid.push_back(static_cast<std::uint32_t>(i));
        const double c[3] = {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
        const double e[3] = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
        if (!(c[0] - c[0] == 0 && c[1] - c[1] == 0 && c[2] - c[2] == 0 && e[0] - e[0] == 0 && e[1] - e[1] == 0 &&
              e[2] - e[2] == 0))
            continue;
        ++finite;
        for (int a = 0; a < 3; ++a) {
            sum[a] += c[a];
            sum2[a] += c[a] * c[a];
            size[a] += e[a];
            if (c[a] < least[a]) least[a] = c[a];
        }
    }
    // The sweep axis: the greatest spread (variance of the centres) leaves
    // the fewest boxes overlapping along it; the slabs divide the second.
    double var[3];
    for (int a = 0; a < 3; ++a) {
        const double mean = finite ? sum[a] / static_cast<double>(finite) : 0.0;
        var[a] = finite ? sum2[a] / static_cast<double>(finite) - mean * mean : 0.0;
    }
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3, [&](int x, int y) { return var[x] > var[y]; });
    const int a0 = order[0], a1 = order[1], a2 = order[2];
    s.axis = a0;
    s.slab_axis = a1;
    const double spread = finite ? 2 * sqrt(var[a1] > 0 ? 3 * var[a1] : 0.0) : 0.0;  // a uniform spread's width
    const double width = finite ? kSlabSizes * size[a1] / static_cast<double>(finite) : 0.0;
    const double wanted = width > 0 ? spread / width : 1.0;
    s.slabs = static_cast<int>(std::max(1.0, std::min({wanted, double(kMostSlabs),
                                                        double(finite / kBoxesPerSlab)})));
    s.slab_origin = finite ? least[a1] : 0.0;
    s.slab_scale = s.slabs > 1 ? s.slabs / spread : 0.0;
    const auto coord = [](Vec3 v, int a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); };

    // A code per box and slab it is in: the slab, then the rounded-down
    // lower bound along the sweep axis.
    s.keys.clear();
    s.rows.clear();
    for (std::uint32_t i : valid) {
        Vec3 lo, hi;
        boxes.bounds(i, lo, hi);
        const std::uint64_t key = sortable(down(coord(lo, a0)));
        for (int k = s.slab_of(coord(lo, a1)), last = s.slab_of(coord(hi, a1)); k <= last; ++k) {
            s.keys.push_back(static_cast<std::uint64_t>(k) << 32 | key);
            s.rows.push_back(i);
        }
    }
    int bits = 32;
    while ((1 << (bits - 32)) < s.slabs) ++bits;
    sort_by_code(s.keys, s.rows, s.other, s.other_rows, bits);

    // Positions in that order, each slab followed by kPad NaN positions so
    // that a block of lanes never reads into the next slab.
    const std::size_t entries = s.keys.size();
    const std::size_t padded = entries + static_cast<std::size_t>(s.slabs) * kPad + kPad;
    s.filtered = boxes.groups != nullptr;
    s.between = boxes.first_b >= 0;
    for (auto* v : {&s.min0, &s.max0, &s.min1, &s.max1, &s.min2, &s.max2}) v->assign(padded, NAN);
    s.row.assign(padded, 0);
    s.slab.assign(padded, 0);
    s.exact.assign(6 * padded, NAN);
    s.group.assign(s.filtered ? padded : 0, 0);
    s.mask.assign(s.filtered ? padded : 0, 0);
    s.side.assign(s.between ? padded : 0, 0);
    std::size_t at = 0;
    for (std::size_t k = 0; k < entries; ++k) {
        const int slab = static_cast<int>(s.keys[k] >> 32);
        if (k > 0 && slab != static_cast<int>(s.keys[k - 1] >> 32)) at += kPad;
        const std::int64_t i = s.rows[k];
        Vec3 lo, hi;
        boxes.bounds(i, lo, hi);
        s.min0[at] = down(coord(lo, a0));
        s.max0[at] = up(coord(hi, a0));
        s.min1[at] = down(coord(lo, a1));
        s.max1[at] = up(coord(hi, a1));
        s.min2[at] = down(coord(lo, a2));
        s.max2[at] = up(coord(hi, a2));
        s.row[at] = static_cast<std::uint32_t>(i);
        s.slab[at] = static_cast<std::uint16_t>(slab);
        double* e = &s.exact[6 * at];
        e[0] = lo.x, e[1] = lo.y, e[2] = lo.z, e[3] = hi.x, e[4] = hi.y, e[5] = hi.z;
        if (s.filtered) {
            s.group[at] = bits_at(boxes.groups, boxes.group_stride, boxes.group_width, i);
            s.mask[at] = bits_at(boxes.masks, boxes.mask_stride, boxes.mask_width, i);
        }
        if (s.between) s.side[at] = i >= boxes.first_b;
        ++at;
    }
    s.n = static_cast<std::int64_t>(at);
}

namespace {

// The sweep, compiled for AVX2 (eight float lanes in one register) and for
// the baseline (the compiler splits each operation in two): the same pairs.
[[gnu::always_inline]] inline void sweep_range(const Sweep& s, std::int64_t begin, std::int64_t end,
                                               std::vector<std::uint64_t>& out) {
    const std::int64_t n = s.n;
    const float* min0 = s.min0.data();
    const float* max1 = s.max1.data();
    const float* min1 = s.min1.data();
    const float* max2 = s.max2.data();
    const float* min2 = s.min2.data();
    for (std::int64_t p = begin; p < end; ++p) {
        const float hx = s.max0[p];
        const F32x8 vhx = {hx, hx, hx, hx, hx, hx, hx, hx};
        const F32x8 vly = {min1[p], min1[p], min1[p], min1[p], min1[p], min1[p], min1[p], min1[p]};
        const F32x8 vhy = {max1[p], max1[p], max1[p], max1[p], max1[p], max1[p], max1[p], max1[p]};
        const F32x8 vlz = {min2[p], min2[p], min2[p], min2[p], min2[p], min2[p], min2[p], min2[p]};
        const F32x8 vhz = {max2[p], max2[p], max2[p], max2[p], max2[p], max2[p], max2[p], max2[p]};
        const double* ep = &s.exact[6 * p];
        for (std::int64_t q = p + 1; q < n; q += 8) {
            F32x8 lx, ly, hy, lz, hz;
            std::memcpy(&lx, min0 + q, sizeof lx);
            std::memcpy(&ly, min1 + q, sizeof ly);
            std::memcpy(&hy, max1 + q, sizeof hy);
            std::memcpy(&lz, min2 + q, sizeof lz);
            std::memcpy(&hz, max2 + q, sizeof hz);
            const Mask32x8 m = (lx <= vhx) & (ly <= vhy) & (hy >= vly) & (lz <= vhz) & (hz >= vlz);
            // Most blocks hold no candidate: one test over four wide lanes
            // before the lanes are read one by one.
            const I64x4 wide = reinterpret_cast<I64x4>(m);
            unsigned bits = 0;
            if ((wide[0] | wide[1]) | (wide[2] | wide[3]))
                for (int k = 0; k < 8; ++k) bits |= static_cast<unsigned>(m[k] & 1) << k;
            for (; bits != 0; bits &= bits - 1) {
                const std::int64_t c = q + __builtin_ctz(bits);
                const double* ec = &s.exact[6 * c];
                const bool overlap = ep[0] <= ec[3] && ec[0] <= ep[3] && ep[1] <= ec[4] && ec[1] <= ep[4] &&
                                     ep[2] <= ec[5] && ec[2] <= ep[5];
                if (!overlap) continue;
                // Once: in the slab of the larger lower bound along the slab
                // axis (both boxes are in it).
                if (s.slabs > 1) {
                    const int ax = s.slab_axis;
                    const double lo = ep[ax] > ec[ax] ? ep[ax] : ec[ax];
                    if (s.slab_of(lo) != s.slab[p]) continue;
                }
                if (s.between && s.side[p] == s.side[c]) continue;
                if (s.filtered && !((s.group[p] & s.mask[c]) && (s.group[c] & s.mask[p]))) continue;
                std::uint64_t a = s.row[p], b = s.row[c];
                // The smaller row first; across two sets, A's.
                const bool swap = s.between ? s.side[p] != 0 : a > b;
                if (swap) std::swap(a, b);
                out.push_back(a << 32 | b);
            }
            // Sorted by min0: once a block's last lower bound passes hx
            // (or the block runs past the end), no later box can pair.
            if (!(min0[q + 7] <= hx)) break;
        }
    }
}

__attribute__((target("avx2"))) void sweep_avx2(const Sweep& s, std::int64_t begin, std::int64_t end,
                                                std::vector<std::uint64_t>& out) {
    sweep_range(s, begin, end, out);
}

void sweep_baseline(const Sweep& s, std::int64_t begin, std::int64_t end, std::vector<std::uint64_t>& out) {
    sweep_range(s, begin, end, out);
}

}  // namespace

void sweep(const Sweep& s, std::int64_t begin, std::int64_t end, std::vector<std::uint64_t>& out) {
    if (cpu_has_avx2())
        sweep_avx2(s, begin, end, out);
    else
        sweep_baseline(s, begin, end, out);
}

void sweep_all(const Boxes& boxes, int threads, Sweep& s, std::vector<std::vector<std::uint64_t>>& found) {
    prepare(boxes, s);
    const Plan split = plan(s.n, threads, kMinBoxesPerThread, kLeastBoxesPerChunk);
    if (found.size() < static_cast<std::size_t>(split.chunks)) found.resize(split.chunks);
    for (auto& list : found) list.clear();
    auto chunk = [&](int c) { sweep(s, split.begin(c), split.begin(c + 1), found[c]); };
    parallel_for(split.chunks, split.threads, chunk);
}

void order_pairs(const std::vector<std::vector<std::uint64_t>>& found, std::int64_t rows, std::int64_t second_base,
                 std::vector<std::uint32_t>& count, void* out, bool wide) {
    // Counting sort by the first row: count[i + 1] counts first row i, the
    // running sum turns count[i] into where row i starts, and placing each
    // pair advances it, so that afterwards count[i] is where row i ends.
    count.assign(static_cast<std::size_t>(rows) + 1, 0u);
    for (const auto& list : found)
        for (std::uint64_t key : list) ++count[(key >> 32) + 1];
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    auto* narrow = static_cast<std::int32_t*>(out);
    auto* wide_rows = static_cast<std::int64_t*>(out);
    for (const auto& list : found)
        for (std::uint64_t key : list) {
            const std::uint32_t first = static_cast<std::uint32_t>(key >> 32);
            const std::int64_t second = static_cast<std::int64_t>(key & 0xffffffffu) - second_base;
            const std::uint32_t at = count[first]++;
            if (wide) {
                wide_rows[2 * at] = first;
                wide_rows[2 * at + 1] = second;
            } else {
                narrow[2 * at] = static_cast<std::int32_t>(first);
                narrow[2 * at + 1] = static_cast<std::int32_t>(second);
            }
        }
    // Each first row's pairs by second row: rows of one first row compare
    // as their second values.
    std::uint32_t begin = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::uint32_t end = count[static_cast<std::size_t>(i)];
        if (end - begin > 1) {
            if (wide) {
                struct Row {
                    std::int64_t first, second;
                };
                Row* r = reinterpret_cast<Row*>(wide_rows);
                std::sort(r + begin, r + end, [](const Row& x, const Row& y) { return x.second < y.second; });
            } else {
                struct Row {
                    std::int32_t first, second;
                };
                Row* r = reinterpret_cast<Row*>(narrow);
                std::sort(r + begin, r + end, [](const Row& x, const Row& y) { return x.second < y.second; });
            }
        }
        begin = end;
    }
}

}  // namespace zuli::broad
