/*
 * Orders a mesh's triangles: a stable radix sort of entries by code, and the codes of triangles
 * stored as 9 doubles each.
 */
#include "morton.hpp"

#include <vector>

namespace zuli {

void sort_by_code(Stored<Entry>& entries) {
    const std::size_t n = entries.size();
    Stored<Entry> other(n);
    std::vector<std::uint32_t> count(1 << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (const Entry& e : entries) ++count[(e.code >> shift) & 0xffff];
        // Counts become each digit's first slot, e.g. counts 2, 3 give starts 0, 2.
        std::uint32_t sum = 0;
        for (auto& c : count) {
            const std::uint32_t here = c;
            c = sum;
            sum += here;
        }
        // Scanning in order keeps ties in the previous pass's order, which each higher pass relies
        // on.
        for (const Entry& e : entries) other[count[(e.code >> shift) & 0xffff]++] = e;
        entries.swap(other);
    }
}

Stored<std::uint64_t> morton_codes(const Stored<double>& tris) {
    return morton_codes(tris.size() / 9, [&](std::size_t i, int k) {
        const double* p = &tris[9 * i + 3 * k];
        return Vec3{p[0], p[1], p[2]};
    });
}

}  // namespace zuli
