#include "build.hpp"

#include <algorithm>
#include <limits>

namespace zuli {

namespace {

// Where a run of triangles [first, first + count) with ascending codes
// splits: where the highest bit in which its first and last codes differ
// turns on, so that each part lies in its own cell of the Morton grid and
// its bounds stay tight (a split at the middle of a run that straddles two
// cells gives a node bounding both, and whatever lies between). A run in one
// cell, or whose split would leave fewer than kMinLeaf triangles on a side,
// splits at its middle. Every split either halves the run or narrows its
// cell, so a path from the root has at most kMortonBits + 28 splits (and of
// the nodes made from them, at most that many levels: kMaxTreeDepth).
constexpr std::uint32_t kMinLeaf = 2;

std::uint32_t split_point(const std::uint64_t* codes, std::uint32_t first, std::uint32_t count) {
    const std::uint32_t middle = first + count / 2;
    const std::uint64_t a = codes[first], b = codes[first + count - 1];
    if (a == b) return middle;
    const std::uint64_t cell_bit = std::uint64_t{1} << (63 - __builtin_clzll(a ^ b));
    const std::uint64_t* at = std::lower_bound(codes + first, codes + first + count, b & ~(cell_bit - 1));
    const auto split = static_cast<std::uint32_t>(at - codes);
    return split - first >= kMinLeaf && first + count - split >= kMinLeaf ? split : middle;
}

// A node of the binary tree the mesh's nodes are made from: bounds as in
// MeshNode, and children packed as MeshNode's references (a leaf's run, or
// for an internal node the index of its second child; the first is the next
// node).
struct BinaryNode {
    float lo[3], hi[3];
    std::uint32_t packed;
    bool leaf() const { return is_leaf(packed); }
    std::uint32_t right() const { return node_index(packed); }
};

// The binary tree's shape for runs [first, first + count), depth first.
void add_nodes(const std::uint64_t* codes, std::uint32_t first, std::uint32_t count, Stored<BinaryNode>& nodes) {
    const std::size_t i = nodes.size();
    const bool leaf = count <= kLeafTriangles;
    nodes.push_back({{0, 0, 0}, {0, 0, 0}, leaf ? (first << 4 | count) : 0});
    if (!leaf) {
        const std::uint32_t split = split_point(codes, first, count);
        add_nodes(codes, first, split - first, nodes);
        nodes[i].packed = static_cast<std::uint32_t>(nodes.size()) << 4;
        add_nodes(codes, split, first + count - split, nodes);
    }
}

// The binary tree of these triangles, whose codes ascend: shape, then bounds
// from the leaves up (children come after their parent). Leaves hold at
// least kMinLeaf triangles (but in a mesh of one).
Stored<BinaryNode> binary_tree(const Stored<double>& tris, const Stored<std::uint64_t>& codes) {
    const auto n = static_cast<std::uint32_t>(tris.size() / 9);
    Stored<BinaryNode> nodes;
    nodes.reserve(n);
    add_nodes(codes.data(), 0, n, nodes);
    for (std::size_t i = nodes.size(); i-- > 0;) {
        BinaryNode& nd = nodes[i];
        if (nd.leaf()) {
            double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
            const std::uint32_t first = leaf_first(nd.packed);
            for (std::uint32_t t = first; t < first + leaf_count(nd.packed); ++t)
                for (int v = 0; v < 3; ++v)
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], tris[9 * t + 3 * v + a]);
                        hi[a] = std::max(hi[a], tris[9 * t + 3 * v + a]);
                    }
            for (int a = 0; a < 3; ++a) {
                nd.lo[a] = down(lo[a]);
                nd.hi[a] = up(hi[a]);
            }
        } else {
            const BinaryNode& left = nodes[i + 1];
            const BinaryNode& right = nodes[nd.right()];
            for (int a = 0; a < 3; ++a) {
                nd.lo[a] = std::min(left.lo[a], right.lo[a]);
                nd.hi[a] = std::max(left.hi[a], right.hi[a]);
            }
        }
    }
    return nodes;
}

// Binary nodes that become one node's children: a frontier of the binary
// subtree under some node, in the curve's order; and the nodes the subtree
// makes in all with that cut.
struct Cut {
    std::uint32_t kid[kChildren];
    std::uint32_t n;
    std::uint32_t made;
};

// The cut under internal binary node b that makes the fewest nodes in all,
// given how many each binary node below makes (`made`, 0 for a leaf). Cuts
// are tried from {left, right} by replacing members by their children, left
// to right; the first of the fewest wins. Filling nodes where the tree is
// widest (at the bottom, which holds most of them) spares nodes that a cut
// taking grandchildren everywhere would leave with two leaves each.
Cut fewest_nodes(const Stored<BinaryNode>& bin, const Stored<std::uint32_t>& made, std::uint32_t b) {
    const Cut children = {{b + 1, bin[b].right()}, 2, 0};
    Cut best = {{}, 0, std::numeric_limits<std::uint32_t>::max()};
    auto grow = [&](auto& self, const Cut& c, std::uint32_t from) -> void {
        std::uint32_t sum = 1;
        for (std::uint32_t k = 0; k < c.n; ++k) sum += made[c.kid[k]];
        if (sum < best.made) {
            best = c;
            best.made = sum;
        }
        if (c.n == kChildren) return;
        for (std::uint32_t k = from; k < c.n; ++k) {
            const std::uint32_t i = c.kid[k];
            if (bin[i].leaf()) continue;
            Cut wider;
            wider.n = c.n + 1;
            for (std::uint32_t j = 0; j < k; ++j) wider.kid[j] = c.kid[j];
            wider.kid[k] = i + 1;
            wider.kid[k + 1] = bin[i].right();
            for (std::uint32_t j = k + 1; j < c.n; ++j) wider.kid[j + 1] = c.kid[j];
            self(self, wider, k);
        }
    };
    grow(grow, children, 0);
    return best;
}

// How many nodes each binary node's subtree makes with its best cut, from
// the last node up (children come after their parent). Only the counts are
// kept, and collapse() finds each cut again: keeping the cuts costs more
// (fresh memory for six times as many bytes) than finding them twice.
Stored<std::uint32_t> fewest_made(const Stored<BinaryNode>& bin) {
    Stored<std::uint32_t> made(bin.size());
    for (std::size_t i = bin.size(); i-- > 0;)
        made[i] = bin[i].leaf() ? 0 : fewest_nodes(bin, made, static_cast<std::uint32_t>(i)).made;
    return made;
}

// The node made of binary node b, appended with the nodes beneath it.
std::uint32_t collapse(const Stored<BinaryNode>& bin, const Stored<std::uint32_t>& made, std::uint32_t b,
                       Stored<MeshNode>& nodes) {
    const Cut cut = bin[b].leaf() ? Cut{{b}, 1, 1} : fewest_nodes(bin, made, b);  // a mesh of one leaf
    const auto at = static_cast<std::uint32_t>(nodes.size());
    MeshNode node = {};
    for (std::uint32_t k = 0; k < kChildren; ++k)
        for (int a = 0; a < 3; ++a) {
            node.lo[a][k] = k < cut.n ? bin[cut.kid[k]].lo[a] : INFINITY;
            node.hi[a][k] = k < cut.n ? bin[cut.kid[k]].hi[a] : -INFINITY;
        }
    nodes.push_back(node);
    for (std::uint32_t k = 0; k < cut.n; ++k) {
        const BinaryNode& c = bin[cut.kid[k]];
        const std::uint32_t ref = c.leaf() ? c.packed : collapse(bin, made, cut.kid[k], nodes) << 4;
        nodes[at].child[k] = ref;
    }
    return at;
}

}  // namespace

Stored<MeshNode> make_nodes(const Stored<double>& tris, const Stored<std::uint64_t>& codes) {
    Stored<MeshNode> nodes;
    if (tris.empty()) return nodes;
    const Stored<BinaryNode> bin = binary_tree(tris, codes);
    const Stored<std::uint32_t> made = fewest_made(bin);
    nodes.reserve(bin[0].leaf() ? 1 : made[0]);
    collapse(bin, made, 0, nodes);
    nodes.shrink_to_fit();  // the mesh holds what it uses
    return nodes;
}

}  // namespace zuli
