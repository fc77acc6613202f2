#include "sweep.hpp"

#include <math.h>

#include <algorithm>
#include <cstring>

#include "core/simd.hpp"

namespace zuli::broad {

namespace {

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

// Stable least-significant-digit radix sort of (key << 32 | position) by
// the key, 11 bits a pass.
void sort_by_key(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& other) {
    constexpr int kBits = 11;
    constexpr std::uint32_t kBuckets = 1u << kBits;
    const std::size_t n = items.size();
    other.resize(n);
    std::uint32_t count[kBuckets];
    for (int shift = 32; shift < 64; shift += kBits) {
        std::fill(count, count + kBuckets, 0u);
        for (std::uint64_t x : items) ++count[(x >> shift) & (kBuckets - 1)];
        std::uint32_t sum = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (std::uint64_t x : items) other[count[(x >> shift) & (kBuckets - 1)]++] = x;
        items.swap(other);
    }
}

}  // namespace

void prepare(const Boxes& boxes, Sweep& s) {
    // The boxes that can pair (NaN fails every comparison, so a NaN bound
    // is not <= either), and the spread of their finite centres.
    s.row.clear();
    double sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0};
    std::int64_t finite = 0;
    for (std::int64_t i = 0; i < boxes.n; ++i) {
        Vec3 lo, hi;
        boxes.bounds(i, lo, hi);
        if (!(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z)) continue;
        s.row.push_back(static_cast<std::uint32_t>(i));
        const double c[3] = {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
        if (!(c[0] - c[0] == 0 && c[1] - c[1] == 0 && c[2] - c[2] == 0)) continue;
        ++finite;
        for (int a = 0; a < 3; ++a) {
            sum[a] += c[a];
            sum2[a] += c[a] * c[a];
        }
    }
    // The axis of greatest spread (variance of the centres) leaves the
    // fewest boxes overlapping along it; the first of equal ones.
    s.axis = 0;
    double best = -1;
    for (int a = 0; a < 3; ++a) {
        const double mean = finite ? sum[a] / static_cast<double>(finite) : 0.0;
        const double var = finite ? sum2[a] / static_cast<double>(finite) - mean * mean : 0.0;
        if (var > best) {
            best = var;
            s.axis = a;
        }
    }
    const int a0 = s.axis, a1 = a0 == 0 ? 1 : 0, a2 = a0 == 2 ? 1 : 2;
    const auto coord = [](Vec3 v, int a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); };

    // Sweep order: by the rounded-down lower bound along the axis.
    const std::size_t n = s.row.size();
    s.keys.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        Vec3 lo, hi;
        boxes.bounds(s.row[k], lo, hi);
        s.keys[k] = static_cast<std::uint64_t>(sortable(down(coord(lo, a0)))) << 32 | s.row[k];
    }
    sort_by_key(s.keys, s.other);

    const std::size_t padded = n + kPad;
    s.n = static_cast<std::int64_t>(n);
    s.filtered = boxes.groups != nullptr;
    s.between = boxes.first_b >= 0;
    for (auto* v : {&s.min0, &s.max0, &s.min1, &s.max1, &s.min2, &s.max2}) v->assign(padded, NAN);
    s.exact.resize(6 * n);
    s.group.resize(s.filtered ? n : 0);
    s.mask.resize(s.filtered ? n : 0);
    s.side.resize(s.between ? n : 0);
    for (std::size_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::int64_t>(s.keys[k] & 0xffffffffu);
        Vec3 lo, hi;
        boxes.bounds(i, lo, hi);
        s.min0[k] = down(coord(lo, a0));
        s.max0[k] = up(coord(hi, a0));
        s.min1[k] = down(coord(lo, a1));
        s.max1[k] = up(coord(hi, a1));
        s.min2[k] = down(coord(lo, a2));
        s.max2[k] = up(coord(hi, a2));
        s.row[k] = static_cast<std::uint32_t>(i);
        double* e = &s.exact[6 * k];
        e[0] = lo.x, e[1] = lo.y, e[2] = lo.z, e[3] = hi.x, e[4] = hi.y, e[5] = hi.z;
        if (s.filtered) {
            s.group[k] = bits_at(boxes.groups, boxes.group_stride, boxes.group_width, i);
            s.mask[k] = bits_at(boxes.masks, boxes.mask_stride, boxes.mask_width, i);
        }
        if (s.between) s.side[k] = i >= boxes.first_b;
    }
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
