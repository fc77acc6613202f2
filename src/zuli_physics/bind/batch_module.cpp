// zuli_physics._batch: the native part of zuli_physics.batch (which documents
// the functions and gives them Python signatures), contacts for many box and
// sphere pairs per call.
//
// The arguments are checked and the outputs found or allocated while the
// interpreter lock is held; then the lock is released and the rows run,
// split over worker threads when asked. Nothing is written before every
// check has passed, so a refused call leaves caller-owned outputs untouched.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <atomic>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "rows/pair_rows.hpp"
#include "parallel/workers.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zuli;
using namespace zuli::bind;

namespace {

// Rows per thread below which a split costs more than it saves: waking a
// worker takes some tens of microseconds here, and a chunk must be worth
// several times that (about 150 ns per box pair, 15 ns per sphere pair).
constexpr std::ptrdiff_t kMinBoxRowsPerThread = 1024;
constexpr std::ptrdiff_t kMinSphereRowsPerThread = 8192;
// The new pair kinds cost between the two (planes and round pairs some
// 10-40 ns, capsule-box some 100).
constexpr std::ptrdiff_t kMinRoundRowsPerThread = 4096;

// Python objects created once at import and kept for the life of the process.
struct Types {
    PyObject* box_contacts;
    PyObject* capsule_contacts;
    PyObject* sphere_contacts;
} types;

// One side of a batch: its rows and how many there are.
struct Side {
    const char* letter;  // "A" or "B"
    std::int64_t rows;
};

struct BoxArgs {
    InArray c, R, h;
    BoxRows rows() const { return {strided(c), strided(R), strided(h)}; }
};

BoxArgs box_side(const char* fn, nb::handle c, nb::handle R, nb::handle h, const char* cn, const char* Rn,
                 const char* hn, const char* K) {
    BoxArgs b;
    b.c = input(c, {fn, cn}, Elem::Float64, {{-1, 3}, [&] { return std::string("(") + K + ", 3)"; }});
    const std::int64_t k = static_cast<std::int64_t>(b.c.shape(0));
    const auto fixed = [&] { return " with " + std::string(K) + " = " + std::to_string(k) + " from '" + cn + "'"; };
    b.R = input(R, {fn, Rn}, Elem::Float64, {{k, 3, 3}, [&] { return std::string("(") + K + ", 3, 3)" + fixed(); }});
    b.h = input(h, {fn, hn}, Elem::Float64, {{k, 3}, [&] { return std::string("(") + K + ", 3)" + fixed(); }});
    return b;
}

// An argument of one value a row: one number (converted first, see
// if_one_number()) or an array (K,) taken with its side's first array.
struct RowNumberArg {
    nb::handle obj;
    const char* name;
    std::optional<double> number;
};

RowNumberArg row_number_arg(const char* fn, nb::handle obj, const char* name) {
    return {obj, name, if_one_number(obj, {fn, name})};
}

// Its values: the array, or the one number through a stride of 0.
struct RowNumbers {
    InArray array;
    double number = 0.0;
    Strided rows() const { return array.is_valid() ? strided(array) : broadcast(number); }
};

RowNumbers row_numbers(const char* fn, const RowNumberArg& arg, std::int64_t k, const char* K, const char* first) {
    RowNumbers v;
    if (arg.number) {
        v.number = *arg.number;
    } else {
        v.array = input(arg.obj, {fn, arg.name}, Elem::Float64, {{k}, [&] {
                            return std::string("(") + K + ",) with " + K + " = " + std::to_string(k) + " from '" +
                                   first + "', or one number";
                        }});
    }
    return v;
}

InArray rows_of_3(const char* fn, nb::handle obj, const char* name, const char* K) {
    return input(obj, {fn, name}, Elem::Float64, {{-1, 3}, [&] { return std::string("(") + K + ", 3)"; }});
}

InArray more_rows_of_3(const char* fn, nb::handle obj, const char* name, std::int64_t k, const char* K,
                       const char* first) {
    return input(obj, {fn, name}, Elem::Float64, {{k, 3}, [&] {
                     return std::string("(") + K + ", 3) with " + K + " = " + std::to_string(k) + " from '" + first +
                            "'";
                 }});
}

std::int64_t rows_of(const InArray& a) { return static_cast<std::int64_t>(a.shape(0)); }

// Centres and radii of spheres.
struct SphereArgs {
    InArray c;
    RowNumbers r;
    SphereRows rows() const { return {strided(c), r.rows()}; }
};

SphereArgs sphere_side(const char* fn, nb::handle c, const RowNumberArg& r, const char* cn, const char* K) {
    SphereArgs s;
    s.c = rows_of_3(fn, c, cn, K);
    s.r = row_numbers(fn, r, rows_of(s.c), K, cn);
    return s;
}

// End points and radii of capsules.
struct CapsuleArgs {
    InArray p0, p1;
    RowNumbers r;
    CapsuleRows rows() const { return {strided(p0), strided(p1), r.rows()}; }
};

CapsuleArgs capsule_side(const char* fn, nb::handle p0, nb::handle p1, const RowNumberArg& r, const char* p0n,
                         const char* p1n, const char* K) {
    CapsuleArgs c;
    c.p0 = rows_of_3(fn, p0, p0n, K);
    c.p1 = more_rows_of_3(fn, p1, p1n, rows_of(c.p0), K, p0n);
    c.r = row_numbers(fn, r, rows_of(c.p0), K, p0n);
    return c;
}

// Normals and offsets of planes.
struct PlaneArgs {
    InArray n;
    RowNumbers d;
    PlaneRows rows() const { return {strided(n), d.rows()}; }
};

PlaneArgs plane_side(const char* fn, nb::handle n, const RowNumberArg& d, const char* K) {
    PlaneArgs p;
    p.n = rows_of_3(fn, n, "n", K);
    p.d = row_numbers(fn, d, rows_of(p.n), K, "n");
    return p;
}

// Rows paired by the `pairs` array, or implicitly when it is None.
struct Pairing {
    InArray array;
    PairRows rows;
    std::ptrdiff_t count = 0;
};

Pairing pairing(const char* fn, nb::handle pairs, Side a, Side b) {
    Pairing p;
    p.rows.rows_a = a.rows;
    p.rows.rows_b = b.rows;
    if (pairs.is_none()) {
        if (a.rows == b.rows) {
            p.count = a.rows;
        } else if (a.rows == 1) {
            p.count = b.rows;
            p.rows.step_a = 0;
        } else if (b.rows == 1) {
            p.count = a.rows;
            p.rows.step_b = 0;
        } else {
            throw nb::value_error((std::string(fn) + "(): side A has " + std::to_string(a.rows) +
                                   " rows and side B " + std::to_string(b.rows) +
                                   "; without 'pairs' the sides must have as many rows, or one of them a single row")
                                      .c_str());
        }
        return p;
    }
    p.array = input(pairs, {fn, "pairs"}, Elem::Index, {{-1, 2}, "(P, 2)"});
    p.count = static_cast<std::ptrdiff_t>(p.array.shape(0));
    const auto width = static_cast<std::ptrdiff_t>(p.array.itemsize());
    p.rows.base = static_cast<const char*>(p.array.data());
    p.rows.s0 = static_cast<std::ptrdiff_t>(p.array.stride(0)) * width;
    p.rows.s1 = static_cast<std::ptrdiff_t>(p.array.stride(1)) * width;
    p.rows.width = static_cast<int>(width);
    return p;
}

// Every index of the `pairs` array inside its side. A pass over all the
// rows, so it comes after the checks and allocations that cost nothing per
// row: a call that cannot have its outputs is refused at once.
void check_pair_indices(const char* fn, const Pairing& p, Side a, Side b) {
    if (!p.array.is_valid()) return;
    BadPair bad;
    {
        nb::gil_scoped_release unlocked;
        bad = first_bad_pair(p.rows, p.count);
    }
    if (bad.row >= 0) {
        const Side& side = bad.side == 0 ? a : b;
        throw nb::index_error((std::string(fn) + "() argument 'pairs': row " + std::to_string(bad.row) + " has index " +
                               std::to_string(bad.index) + " for side " + side.letter + ", which has " +
                               std::to_string(side.rows) + (side.rows == 1 ? " row" : " rows"))
                                  .c_str());
    }
}

// The four result arrays: the caller's (`out`), checked, or new ones.
struct Outputs {
    nb::object result;  // the named tuple handed back
    OutArray count, normal, points, depths;
    ContactRows rows(int slots) const {
        return {static_cast<char*>(count.data()), static_cast<char*>(normal.data()), static_cast<char*>(points.data()),
                static_cast<char*>(depths.data()), slots};
    }
};

Outputs outputs(const char* fn, nb::handle out, PyObject* type, std::ptrdiff_t P, int slots) {
    const std::int64_t n = P;
    nb::object arrays;
    if (out.is_none()) {
        arrays = make_named(type, {new_array({n}, Dtype::UInt8), new_array({n, 3}, Dtype::Float64),
                                   slots == 1 ? new_array({n, 3}, Dtype::Float64) : new_array({n, slots, 3}, Dtype::Float64),
                                   slots == 1 ? new_array({n}, Dtype::Float64) : new_array({n, slots}, Dtype::Float64)});
    } else {
        const char* tname = slots == 1 ? "SphereContacts" : (slots == 2 ? "CapsuleContacts" : "BoxContacts");
        if (!PyTuple_Check(out.ptr()) || PyTuple_GET_SIZE(out.ptr()) != 4)
            throw nb::type_error((std::string(fn) + "() argument 'out' must be a " + tname +
                                  " or a tuple of 4 arrays (count, normal, points, depths), not " +
                                  nb::type_name(out.type()).c_str())
                                     .c_str());
        // The tuple's own items: indexing through its type could run a
        // subclass's __getitem__ while the inputs' data are held.
        const nb::tuple given = nb::borrow<nb::tuple>(out);
        arrays = Py_TYPE(out.ptr()) == reinterpret_cast<PyTypeObject*>(type)
                     ? nb::borrow(out)
                     : make_named(type, {given[0], given[1], given[2], given[3]});
    }
    Outputs o;
    o.result = arrays;
    nb::tuple t = nb::borrow<nb::tuple>(arrays);
    o.count = output(t[0], {fn, "out.count"}, Elem::UInt8, {{n}, [&] { return shape_text({n}); }});
    o.normal = output(t[1], {fn, "out.normal"}, Elem::Float64, {{n, 3}, [&] { return shape_text({n, 3}); }});
    if (slots == 1) {
        o.points = output(t[2], {fn, "out.points"}, Elem::Float64, {{n, 3}, [&] { return shape_text({n, 3}); }});
        o.depths = output(t[3], {fn, "out.depths"}, Elem::Float64, {{n}, [&] { return shape_text({n}); }});
    } else {
        o.points = output(t[2], {fn, "out.points"}, Elem::Float64,
                          {{n, slots, 3}, [&] { return shape_text({n, slots, 3}); }});
        o.depths = output(t[3], {fn, "out.depths"}, Elem::Float64,
                          {{n, slots}, [&] { return shape_text({n, slots}); }});
    }
    return o;
}

// Outputs must not share memory with each other or with any input: rows
// written early would change what later rows read, or one output would
// overwrite another.
void check_disjoint(const char* fn, const Outputs& o, const std::vector<std::pair<const char*, const InArray*>>& inputs) {
    const std::pair<const char*, Span> outs[] = {
        {"out.count", span(o.count)}, {"out.normal", span(o.normal)},
        {"out.points", span(o.points)}, {"out.depths", span(o.depths)}};
    for (size_t i = 0; i < 4; ++i) {
        for (size_t k = i + 1; k < 4; ++k)
            if (outs[i].second.intersects(outs[k].second))
                throw nb::value_error((std::string(fn) + "() argument 'out': " + outs[i].first + " and " +
                                       outs[k].first + " share memory")
                                          .c_str());
        for (const auto& [name, array] : inputs)
            if (array->is_valid() && outs[i].second.intersects(span(*array)))
                throw nb::value_error((std::string(fn) + "() argument 'out': " + outs[i].first +
                                       " shares memory with the input '" + name + "'")
                                          .c_str());
    }
}

// Runs rows(begin, end) over [0, P), in contiguous chunks on up to `threads`
// threads, with the interpreter lock released. The pairs' indices were all
// inside their sides when checked; should a chunk find one outside after
// all, the caller's `pairs` changed during the call (another thread or
// process wrote it), and the call says so rather than return the rows.
template <class Rows>
void run_in_chunks(const char* fn, std::ptrdiff_t P, int threads, std::ptrdiff_t min_rows, const Rows& rows) {
    std::atomic<std::ptrdiff_t> changed{P};
    {
        nb::gil_scoped_release unlocked;
        // Rows cost about the same each: equal chunks, four a thread (a least
        // chunk of all the rows). Chunks shrinking towards the end measured
        // slower at 4,096 box pairs on two threads (1.74x-1.75x the speed of
        // one, against 1.85x-1.86x), and 16 equal chunks a thread too
        // (1.86x-1.97x against 1.99x-2.04x).
        const Plan split = plan(P, threads, min_rows, P);
        auto chunk = [&](int c) {
            const std::ptrdiff_t row = rows(split.begin(c), split.begin(c + 1));
            if (row < 0) return;
            std::ptrdiff_t least = changed.load();
            while (row < least && !changed.compare_exchange_weak(least, row)) {
            }
        };
        parallel_for(split.chunks, split.threads, chunk);
    }
    if (changed.load() < P)
        throw nb::builtin_exception(
            nb::exception_type::runtime_error,
            (std::string(fn) + "() argument 'pairs' changed during the call: row " + std::to_string(changed.load()) +
             " then held an index outside its side (rows read so were written as separated)")
                .c_str());
}

nb::object box_box(nb::handle ca, nb::handle Ra, nb::handle ha, nb::handle cb, nb::handle Rb, nb::handle hb,
                   nb::handle pairs, nb::handle out, nb::handle threads) {
    const char* fn = "box_box";
    const int n = thread_count(fn, threads);
    const BoxArgs a = box_side(fn, ca, Ra, ha, "ca", "Ra", "ha", "KA");
    const BoxArgs b = box_side(fn, cb, Rb, hb, "cb", "Rb", "hb", "KB");
    const Side side_a = {"A", static_cast<std::int64_t>(a.c.shape(0))};
    const Side side_b = {"B", static_cast<std::int64_t>(b.c.shape(0))};
    const Pairing p = pairing(fn, pairs, side_a, side_b);
    const Outputs o = outputs(fn, out, types.box_contacts, p.count, kMaxContacts);
    check_disjoint(fn, o, {{"ca", &a.c}, {"Ra", &a.R}, {"ha", &a.h}, {"cb", &b.c}, {"Rb", &b.R}, {"hb", &b.h},
                           {"pairs", &p.array}});
    check_pair_indices(fn, p, side_a, side_b);
    const BoxRows ar = a.rows(), br = b.rows();
    const ContactRows rows = o.rows(kMaxContacts);
    run_in_chunks(fn, p.count, n, kMinBoxRowsPerThread,
             [&](std::ptrdiff_t begin, std::ptrdiff_t end) { return box_box_rows(ar, br, p.rows, rows, begin, end); });
    return o.result;
}

nb::object sphere_sphere(nb::handle ca, nb::handle ra, nb::handle cb, nb::handle rb, nb::handle pairs,
                         nb::handle out, nb::handle threads) {
    const char* fn = "sphere_sphere";
    const int n = thread_count(fn, threads);
    const RowNumberArg radius_a = row_number_arg(fn, ra, "ra"), radius_b = row_number_arg(fn, rb, "rb");
    const SphereArgs a = sphere_side(fn, ca, radius_a, "ca", "KA");
    const SphereArgs b = sphere_side(fn, cb, radius_b, "cb", "KB");
    const Side side_a = {"A", static_cast<std::int64_t>(a.c.shape(0))};
    const Side side_b = {"B", static_cast<std::int64_t>(b.c.shape(0))};
    const Pairing p = pairing(fn, pairs, side_a, side_b);
    const Outputs o = outputs(fn, out, types.sphere_contacts, p.count, 1);
    check_disjoint(fn, o, {{"ca", &a.c}, {"ra", &a.r.array}, {"cb", &b.c}, {"rb", &b.r.array}, {"pairs", &p.array}});
    check_pair_indices(fn, p, side_a, side_b);
    const SphereRows ar = a.rows(), br = b.rows();
    const ContactRows rows = o.rows(1);
    run_in_chunks(fn, p.count, n, kMinSphereRowsPerThread, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        return sphere_sphere_rows(ar, br, p.rows, rows, begin, end);
    });
    return o.result;
}

nb::object sphere_box(nb::handle cs, nb::handle rs, nb::handle cb, nb::handle Rb, nb::handle hb, nb::handle pairs,
                      nb::handle out, nb::handle threads) {
    const char* fn = "sphere_box";
    const int n = thread_count(fn, threads);
    const SphereArgs s = sphere_side(fn, cs, row_number_arg(fn, rs, "rs"), "cs", "KA");
    const BoxArgs b = box_side(fn, cb, Rb, hb, "cb", "Rb", "hb", "KB");
    const Side side_a = {"A", static_cast<std::int64_t>(s.c.shape(0))};
    const Side side_b = {"B", static_cast<std::int64_t>(b.c.shape(0))};
    const Pairing p = pairing(fn, pairs, side_a, side_b);
    const Outputs o = outputs(fn, out, types.sphere_contacts, p.count, 1);
    check_disjoint(fn, o, {{"cs", &s.c}, {"rs", &s.r.array}, {"cb", &b.c}, {"Rb", &b.R}, {"hb", &b.h},
                           {"pairs", &p.array}});
    check_pair_indices(fn, p, side_a, side_b);
    const SphereRows sr = s.rows();
    const BoxRows br = b.rows();
    const ContactRows rows = o.rows(1);
    run_in_chunks(fn, p.count, n, kMinBoxRowsPerThread, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        return sphere_box_rows(sr, br, p.rows, rows, begin, end);
    });
    return o.result;
}

// Values outside the routines' domain, refused before anything is written:
// a negative radius or half-extent (NaN gives no contact instead), a plane
// normal that is not of unit length.
void refuse_negative(const char* fn, const char* name, const RowNumbers& v, std::int64_t rows, const char* what) {
    if (!v.array.is_valid()) {
        if (v.number < 0)
            throw nb::value_error((std::string(fn) + "() argument '" + name + "' is " + number_text(v.number) + "; a " +
                                   what + " must be >= 0")
                                      .c_str());
        return;
    }
    const BadRow bad = first_negative(strided(v.array), rows, 1);
    if (bad.row >= 0)
        throw nb::value_error((std::string(fn) + "() argument '" + name + "': row " + std::to_string(bad.row) +
                               " has " + what + " " + number_text(bad.value) + "; it must be >= 0")
                                  .c_str());
}

void refuse_negative_extents(const char* fn, const char* name, const InArray& h) {
    const BadRow bad = first_negative(strided(h), rows_of(h), 3);
    if (bad.row >= 0)
        throw nb::value_error((std::string(fn) + "() argument '" + name + "': row " + std::to_string(bad.row) +
                               " has half-extent " + number_text(bad.value) + " on axis " +
                               std::to_string(bad.column) + "; half-extents must be >= 0")
                                  .c_str());
}

void refuse_not_unit(const char* fn, const InArray& n) {
    const BadRow bad = first_not_unit(strided(n), rows_of(n));
    if (bad.row >= 0)
        throw nb::value_error((std::string(fn) + "() argument 'n': row " + std::to_string(bad.row) +
                               " has length " + number_text(bad.value) +
                               ", and a plane's normal must have length 1 within 1e-9; "
                               "n / np.linalg.norm(n, axis=-1, keepdims=True) makes it so")
                                  .c_str());
}

// The steps every batch call takes once its sides are read: the pairing,
// the outputs, the refusals (the values' last: a pass over the rows), then
// the rows on up to `threads` threads.
template <class Kernel, class CheckValues>
nb::object run_batch(const char* fn, int threads, nb::handle pairs, nb::handle out, PyObject* type, int slots,
                     Side a, Side b, std::initializer_list<std::pair<const char*, const InArray*>> inputs,
                     const CheckValues& check_values, std::ptrdiff_t min_rows, const Kernel& kernel) {
    const Pairing p = pairing(fn, pairs, a, b);
    const Outputs o = outputs(fn, out, type, p.count, slots);
    std::vector<std::pair<const char*, const InArray*>> all(inputs);
    all.push_back({"pairs", &p.array});
    check_disjoint(fn, o, all);
    check_pair_indices(fn, p, a, b);
    check_values();
    const ContactRows rows = o.rows(slots);
    run_in_chunks(fn, p.count, threads, min_rows, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        return kernel(p.rows, rows, begin, end);
    });
    return o.result;
}

nb::object plane_sphere(nb::handle n, nb::handle d, nb::handle cs, nb::handle rs, nb::handle pairs, nb::handle out,
                        nb::handle threads) {
    const char* fn = "plane_sphere";
    const int t = thread_count(fn, threads);
    const RowNumberArg d_arg = row_number_arg(fn, d, "d"), r_arg = row_number_arg(fn, rs, "rs");
    const PlaneArgs a = plane_side(fn, n, d_arg, "KA");
    const SphereArgs b = sphere_side(fn, cs, r_arg, "cs", "KB");
    const PlaneRows ar = a.rows();
    const SphereRows br = b.rows();
    return run_batch(
        fn, t, pairs, out, types.sphere_contacts, 1, {"A", rows_of(a.n)}, {"B", rows_of(b.c)},
        {{"n", &a.n}, {"d", &a.d.array}, {"cs", &b.c}, {"rs", &b.r.array}},
        [&] {
            refuse_not_unit(fn, a.n);
            refuse_negative(fn, "rs", b.r, rows_of(b.c), "radius");
        },
        kMinRoundRowsPerThread,
        [&](const PairRows& p, const ContactRows& rows, std::ptrdiff_t begin, std::ptrdiff_t end) {
            return plane_sphere_rows(ar, br, p, rows, begin, end);
        });
}

nb::object plane_capsule(nb::handle n, nb::handle d, nb::handle cp0, nb::handle cp1, nb::handle rc, nb::handle pairs,
                         nb::handle out, nb::handle threads) {
    const char* fn = "plane_capsule";
    const int t = thread_count(fn, threads);
    const RowNumberArg d_arg = row_number_arg(fn, d, "d"), r_arg = row_number_arg(fn, rc, "rc");
    const PlaneArgs a = plane_side(fn, n, d_arg, "KA");
    const CapsuleArgs b = capsule_side(fn, cp0, cp1, r_arg, "cp0", "cp1", "KB");
    const PlaneRows ar = a.rows();
    const CapsuleRows br = b.rows();
    return run_batch(
        fn, t, pairs, out, types.capsule_contacts, 2, {"A", rows_of(a.n)}, {"B", rows_of(b.p0)},
        {{"n", &a.n}, {"d", &a.d.array}, {"cp0", &b.p0}, {"cp1", &b.p1}, {"rc", &b.r.array}},
        [&] {
            refuse_not_unit(fn, a.n);
            refuse_negative(fn, "rc", b.r, rows_of(b.p0), "radius");
        },
        kMinRoundRowsPerThread,
        [&](const PairRows& p, const ContactRows& rows, std::ptrdiff_t begin, std::ptrdiff_t end) {
            return plane_capsule_rows(ar, br, p, rows, begin, end);
        });
}

nb::object plane_box(nb::handle n, nb::handle d, nb::handle cb, nb::handle Rb, nb::handle hb, nb::handle pairs,
                     nb::handle out, nb::handle threads) {
    const char* fn = "plane_box";
    const int t = thread_count(fn, threads);
    const RowNumberArg d_arg = row_number_arg(fn, d, "d");
    const PlaneArgs a = plane_side(fn, n, d_arg, "KA");
    const BoxArgs b = box_side(fn, cb, Rb, hb, "cb", "Rb", "hb", "KB");
    const PlaneRows ar = a.rows();
    const BoxRows br = b.rows();
    return run_batch(
        fn, t, pairs, out, types.box_contacts, kMaxContacts, {"A", rows_of(a.n)}, {"B", rows_of(b.c)},
        {{"n", &a.n}, {"d", &a.d.array}, {"cb", &b.c}, {"Rb", &b.R}, {"hb", &b.h}},
        [&] {
            refuse_not_unit(fn, a.n);
            refuse_negative_extents(fn, "hb", b.h);
        },
        kMinRoundRowsPerThread,
        [&](const PairRows& p, const ContactRows& rows, std::ptrdiff_t begin, std::ptrdiff_t end) {
            return plane_box_rows(ar, br, p, rows, begin, end);
        });
}

nb::object sphere_capsule(nb::handle cs, nb::handle rs, nb::handle cp0, nb::handle cp1, nb::handle rc,
                          nb::handle pairs, nb::handle out, nb::handle threads) {
    const char* fn = "sphere_capsule";
    const int t = thread_count(fn, threads);
    const RowNumberArg rs_arg = row_number_arg(fn, rs, "rs"), rc_arg = row_number_arg(fn, rc, "rc");
    const SphereArgs a = sphere_side(fn, cs, rs_arg, "cs", "KA");
    const CapsuleArgs b = capsule_side(fn, cp0, cp1, rc_arg, "cp0", "cp1", "KB");
    const SphereRows ar = a.rows();
    const CapsuleRows br = b.rows();
    return run_batch(
        fn, t, pairs, out, types.sphere_contacts, 1, {"A", rows_of(a.c)}, {"B", rows_of(b.p0)},
        {{"cs", &a.c}, {"rs", &a.r.array}, {"cp0", &b.p0}, {"cp1", &b.p1}, {"rc", &b.r.array}},
        [&] {
            refuse_negative(fn, "rs", a.r, rows_of(a.c), "radius");
            refuse_negative(fn, "rc", b.r, rows_of(b.p0), "radius");
        },
        kMinRoundRowsPerThread,
        [&](const PairRows& p, const ContactRows& rows, std::ptrdiff_t begin, std::ptrdiff_t end) {
            return sphere_capsule_rows(ar, br, p, rows, begin, end);
        });
}

nb::object capsule_capsule(nb::handle ap0, nb::handle ap1, nb::handle ra, nb::handle bp0, nb::handle bp1,
                           nb::handle rb, nb::handle pairs, nb::handle out, nb::handle threads) {
    const char* fn = "capsule_capsule";
    const int t = thread_count(fn, threads);
    const RowNumberArg ra_arg = row_number_arg(fn, ra, "ra"), rb_arg = row_number_arg(fn, rb, "rb");
    const CapsuleArgs a = capsule_side(fn, ap0, ap1, ra_arg, "ap0", "ap1", "KA");
    const CapsuleArgs b = capsule_side(fn, bp0, bp1, rb_arg, "bp0", "bp1", "KB");
    const CapsuleRows ar = a.rows(), br = b.rows();
    return run_batch(
        fn, t, pairs, out, types.capsule_contacts, 2, {"A", rows_of(a.p0)}, {"B", rows_of(b.p0)},
        {{"ap0", &a.p0}, {"ap1", &a.p1}, {"ra", &a.r.array}, {"bp0", &b.p0}, {"bp1", &b.p1}, {"rb", &b.r.array}},
        [&] {
            refuse_negative(fn, "ra", a.r, rows_of(a.p0), "radius");
            refuse_negative(fn, "rb", b.r, rows_of(b.p0), "radius");
        },
        kMinRoundRowsPerThread,
        [&](const PairRows& p, const ContactRows& rows, std::ptrdiff_t begin, std::ptrdiff_t end) {
            return capsule_capsule_rows(ar, br, p, rows, begin, end);
        });
}

nb::object capsule_box(nb::handle cp0, nb::handle cp1, nb::handle rc, nb::handle cb, nb::handle Rb, nb::handle hb,
                       nb::handle pairs, nb::handle out, nb::handle threads) {
    const char* fn = "capsule_box";
    const int t = thread_count(fn, threads);
    const RowNumberArg r_arg = row_number_arg(fn, rc, "rc");
    const CapsuleArgs a = capsule_side(fn, cp0, cp1, r_arg, "cp0", "cp1", "KA");
    const BoxArgs b = box_side(fn, cb, Rb, hb, "cb", "Rb", "hb", "KB");
    const CapsuleRows ar = a.rows();
    const BoxRows br = b.rows();
    return run_batch(
        fn, t, pairs, out, types.capsule_contacts, 2, {"A", rows_of(a.p0)}, {"B", rows_of(b.c)},
        {{"cp0", &a.p0}, {"cp1", &a.p1}, {"rc", &a.r.array}, {"cb", &b.c}, {"Rb", &b.R}, {"hb", &b.h}},
        [&] {
            refuse_negative(fn, "rc", a.r, rows_of(a.p0), "radius");
            refuse_negative_extents(fn, "hb", b.h);
        },
        kMinBoxRowsPerThread,
        [&](const PairRows& p, const ContactRows& rows, std::ptrdiff_t begin, std::ptrdiff_t end) {
            return capsule_box_rows(ar, br, p, rows, begin, end);
        });
}

// The result types, made here so that the functions can build them; the
// package module documents them.
PyObject* named_tuple(nb::handle module, const char* name) {
    nb::object type = nb::module_::import_("collections")
                          .attr("namedtuple")(name, nb::make_tuple("count", "normal", "points", "depths"),
                                              "module"_a = "zuli_physics.batch");
    module.attr(name) = type;
    return type.release().ptr();
}

}  // namespace

NB_MODULE(_batch, m) {
    m.doc() = "Native part of zuli_physics.batch, which documents these functions.";
    types.box_contacts = named_tuple(m, "BoxContacts");
    types.capsule_contacts = named_tuple(m, "CapsuleContacts");
    types.sphere_contacts = named_tuple(m, "SphereContacts");

    // Every argument is let through, None included, so that the checks here
    // name the one that is wrong (nanobind would list the signature instead).
    m.def("box_box", &box_box, "ca"_a.none(), "Ra"_a.none(), "ha"_a.none(), "cb"_a.none(), "Rb"_a.none(),
          "hb"_a.none(), "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("sphere_sphere", &sphere_sphere, "ca"_a.none(), "ra"_a.none(), "cb"_a.none(), "rb"_a.none(),
          "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("sphere_box", &sphere_box, "cs"_a.none(), "rs"_a.none(), "cb"_a.none(), "Rb"_a.none(), "hb"_a.none(),
          "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("plane_sphere", &plane_sphere, "n"_a.none(), "d"_a.none(), "cs"_a.none(), "rs"_a.none(),
          "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("plane_capsule", &plane_capsule, "n"_a.none(), "d"_a.none(), "cp0"_a.none(), "cp1"_a.none(),
          "rc"_a.none(), "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("plane_box", &plane_box, "n"_a.none(), "d"_a.none(), "cb"_a.none(), "Rb"_a.none(), "hb"_a.none(),
          "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("sphere_capsule", &sphere_capsule, "cs"_a.none(), "rs"_a.none(), "cp0"_a.none(), "cp1"_a.none(),
          "rc"_a.none(), "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("capsule_capsule", &capsule_capsule, "ap0"_a.none(), "ap1"_a.none(), "ra"_a.none(), "bp0"_a.none(),
          "bp1"_a.none(), "rb"_a.none(), "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
    m.def("capsule_box", &capsule_box, "cp0"_a.none(), "cp1"_a.none(), "rc"_a.none(), "cb"_a.none(), "Rb"_a.none(),
          "hb"_a.none(), "pairs"_a.none(), "out"_a.none(), "threads"_a.none());
}
