// zuli_physics._broad: the native part of zuli_physics.broad (which
// documents the functions and adds the bounds helpers): every overlapping
// pair of N boxes.
//
// Arguments are checked with the interpreter lock held; the sort, the sweep
// (split over threads when asked) and the ordering run with it released.
// The working memory stays with the calling thread for its next call, so a
// frame that sees no more boxes than the last allocates only its result.
#include <nanobind/nanobind.h>

#include <climits>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "broadphase/sweep.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zuli;
using namespace zuli::bind;

namespace {

// Rows are held as 32-bit numbers.
constexpr std::int64_t kMostBoxes = std::int64_t{UINT32_MAX};

// What a call needs beyond its result, kept by the thread that calls.
struct Work {
    broad::Sweep sweep;
    std::vector<std::vector<std::uint64_t>> found;
    std::vector<std::uint32_t> count;
};

Work& work() {
    static thread_local Work w;
    return w;
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

struct BoundArgs {
    InArray lo, hi;
    std::int64_t n = 0;
};

BoundArgs bound_args(const char* fn, nb::handle lo, nb::handle hi, const char* lo_name, const char* hi_name,
                     const char* N) {
    BoundArgs b;
    b.lo = input(lo, {fn, lo_name}, Elem::Float64, {{-1, 3}, [&] { return std::string("(") + N + ", 3)"; }});
    b.n = static_cast<std::int64_t>(b.lo.shape(0));
    b.hi = input(hi, {fn, hi_name}, Elem::Float64, {{b.n, 3}, [&] {
                      return std::string("(") + N + ", 3) with " + N + " = " + std::to_string(b.n) + " from '" +
                             lo_name + "'";
                  }});
    if (b.n > kMostBoxes)
        raise(PyExc_ValueError, std::string(fn) + "(): at most " + std::to_string(kMostBoxes) + " boxes");
    return b;
}

// Sweeps, in chunks over up to `threads` threads, and writes the ordered
// pairs into a new (P, 2) array of int32, or int64 when a row number does
// not fit int32.
nb::object run(const broad::Boxes& boxes, int threads, std::int64_t first_rows, std::int64_t second_base,
               std::int64_t largest_rows) {
    Work& w = work();
    std::int64_t total = 0;
    {
        nb::gil_scoped_release unlocked;
        broad::sweep_all(boxes, threads, w.sweep, w.found);
        for (const auto& list : w.found) total += static_cast<std::int64_t>(list.size());
    }
    const bool wide = largest_rows > INT32_MAX;
    nb::object result = new_array({total, 2}, wide ? Dtype::Int64 : Dtype::Int32);
    void* out = new_array_data(result);
    {
        nb::gil_scoped_release unlocked;
        broad::order_pairs(w.found, first_rows, second_base, w.count, out, wide);
    }
    return result;
}

nb::object pairs(nb::handle lo, nb::handle hi, nb::handle groups, nb::handle masks, nb::handle threads) {
    const char* fn = "pairs";
    const int t = thread_count(fn, threads);
    const BoundArgs b = bound_args(fn, lo, hi, "lo", "hi", "N");
    if (groups.is_none() != masks.is_none())
        raise(PyExc_ValueError, std::string(fn) + "(): 'groups' and 'masks' go together: give both or neither");
    InArray g, m;
    broad::Boxes boxes{strided(b.lo), strided(b.hi), b.n};
    if (!groups.is_none()) {
        const auto fixed = [&] { return "(N,) with N = " + std::to_string(b.n) + " from 'lo'"; };
        g = input(groups, {fn, "groups"}, Elem::Index, {{b.n}, fixed});
        m = input(masks, {fn, "masks"}, Elem::Index, {{b.n}, fixed});
        boxes.groups = static_cast<const char*>(g.data());
        boxes.masks = static_cast<const char*>(m.data());
        boxes.group_width = static_cast<int>(g.itemsize());
        boxes.mask_width = static_cast<int>(m.itemsize());
        boxes.group_stride = static_cast<std::ptrdiff_t>(g.stride(0)) * boxes.group_width;
        boxes.mask_stride = static_cast<std::ptrdiff_t>(m.stride(0)) * boxes.mask_width;
    }
    return run(boxes, t, b.n, 0, b.n);
}

nb::object pairs_between(nb::handle lo_a, nb::handle hi_a, nb::handle lo_b, nb::handle hi_b, nb::handle threads) {
    const char* fn = "pairs_between";
    const int t = thread_count(fn, threads);
    const BoundArgs a = bound_args(fn, lo_a, hi_a, "lo_a", "hi_a", "NA");
    const BoundArgs b = bound_args(fn, lo_b, hi_b, "lo_b", "hi_b", "NB");
    if (a.n + b.n > kMostBoxes)
        raise(PyExc_ValueError, std::string(fn) + "(): at most " + std::to_string(kMostBoxes) + " boxes in all");
    broad::Boxes boxes{strided(a.lo), strided(a.hi), a.n + b.n};
    boxes.first_b = a.n;
    boxes.lo_b = strided(b.lo);
    boxes.hi_b = strided(b.hi);
    return run(boxes, t, a.n, a.n, a.n > b.n ? a.n : b.n);
}

}  // namespace

NB_MODULE(_broad, m) {
    m.doc() = "Native part of zuli_physics.broad, which documents these functions.";
    // Every argument is let through, None included, so that the checks here
    // name the one that is wrong.
    m.def("pairs", &pairs, "lo"_a.none(), "hi"_a.none(), "groups"_a.none(), "masks"_a.none(), "threads"_a.none());
    m.def("pairs_between", &pairs_between, "lo_a"_a.none(), "hi_a"_a.none(), "lo_b"_a.none(), "hi_b"_a.none(),
          "threads"_a.none());
}
