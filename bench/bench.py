"""`make bench`: Python-level cost of each function against the boundary
floor (bench/floor.cpp) and the pure-Python reference, the native cores
against ODE and Bullet (bench/native_bench.cpp), and batch thread scaling.

These machines switch between a fast and a slower state, so every figure is a
ratio of calls interleaved in one run: each repeat times ours and the other
side back to back (alternating which goes first), and the table gives the
median over repeats with the min-max of the per-repeat ratios.
"""

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

from zuli_physics import collide as ref  # noqa: E402
from zuli_physics import _collide_native as native  # noqa: E402
import zuli_physics as zp  # noqa: E402
from zuli_physics import batch, mesh  # noqa: E402
from meshes import terrain as terrain_mesh  # noqa: E402

import _floor as floor  # noqa: E402

PAIRS = 4096


def rotation(rng):
    w, x, y, z = rng.normal(size=4)
    n = math.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def box_pairs(seed=2024):
    """4,096 random pairs: random rotations, half-extents 0.2 to 2, centres
    placed so that about 70% overlap. Each centre of A carries the pair's
    contact count as a 4th element, which the module ignores and the floor
    reads."""
    rng = np.random.default_rng(seed)
    pairs = []
    for _ in range(PAIRS):
        ha, hb = rng.uniform(0.2, 2, 3), rng.uniform(0.2, 2, 3)
        direction = rng.normal(size=3)
        direction /= np.linalg.norm(direction)
        reach = np.linalg.norm(ha) + np.linalg.norm(hb)
        ca = np.append(rng.uniform(-5, 5, 3), 0.0)
        cb = ca[:3] + direction * reach * rng.uniform(0, 0.83)
        pairs.append([ca, rotation(rng), ha, cb, rotation(rng), hb])
    for p in pairs:
        p[0][3] = native.box_box(*p)[0]
    return pairs


def with_count(fn, args):
    """The same call with the contact count stored in element 3 of the first
    vector (for the floor)."""
    first = np.append(args[0][:3], 0.0)
    args = [first, *args[1:]]
    first[3] = fn(*args)[0]
    return args


def ns_per_call(fn, calls, number):
    t0 = time.perf_counter_ns()
    for _ in range(number):
        for args in calls:
            fn(*args)
    return (time.perf_counter_ns() - t0) / (number * len(calls))


def ns_per_kwcall(fn, calls, number):
    t0 = time.perf_counter_ns()
    for _ in range(number):
        for kwargs in calls:
            fn(**kwargs)
    return (time.perf_counter_ns() - t0) / (number * len(calls))


def compare(ours, other, calls, repeats, number, timer=ns_per_call):
    """Median ns of ours and other, and the min-max of per-repeat ratios."""
    a, b = [], []
    for r in range(repeats):
        if r % 2:
            b.append(timer(other, calls, number))
            a.append(timer(ours, calls, number))
        else:
            a.append(timer(ours, calls, number))
            b.append(timer(other, calls, number))
    ratios = [x / y for x, y in zip(a, b)]
    return statistics.median(a), statistics.median(b), statistics.median(ratios), min(ratios), max(ratios)


def v(*xs):
    return np.array(xs, dtype=np.float64)


def sphere_cases():
    I = np.eye(3)
    return {
        "sphere_sphere hit": ("sphere_sphere", [v(0, 0, 0, 1), 1.0, v(1.5, 0, 0), 1.0]),
        "sphere_sphere miss": ("sphere_sphere", [v(0, 0, 0, 0), 1.0, v(3, 0, 0), 1.0]),
        "sphere_box outside": ("sphere_box", [v(2, 0.5, 0.2, 1), 1.5, v(0, 0, 0), I, v(1, 1, 1)]),
        "sphere_box edge": ("sphere_box", [v(2, 2, 0, 1), 1.5, v(0, 0, 0), I, v(1, 1, 1)]),
        "sphere_box inside": ("sphere_box", [v(0.5, 0.2, 0, 1), 0.25, v(0, 0, 0), I, v(1, 1, 1)]),
    }


def box_cases():
    S = math.sqrt(0.5)
    I = np.eye(3)
    rx = np.array([[1, 0, 0], [0, S, -S], [0, S, S]])
    ry = np.array([[S, 0, S], [0, 1, 0], [-S, 0, S]])
    return {
        "box_box face contact": [v(0, 0, 0), I, v(1, 1, 1), v(0, 0, 1.5), I, v(1, 1, 1)],
        "box_box edge contact": [v(0, 0, 0), I, v(1, 1, 1), v(0, 1.3, 2.2), ry @ rx, v(1, 1, 1)],
        "box_box separated": [v(0, 0, 0), I, v(1, 1, 1), v(0, 0, 3), I, v(1, 1, 1)],
    }


CAPSULE = ("cp0", "cp1", "radius", "verts", "hit", "points", "normals", "depths")


def terrain(n, seed=5):
    """n triangles of a rolling patch around a capsule lying on it."""
    rng = np.random.default_rng(seed)
    centre = rng.uniform(-1, 1, (n, 1, 3)) * np.array([1.5, 1.5, 0.0])
    verts = centre + rng.uniform(-0.4, 0.4, (n, 3, 3)) * np.array([1, 1, 0.2])
    return np.ascontiguousarray(verts)


def capsule_args(n):
    verts = terrain(n)
    return [v(-0.5, 0.1, 0.25), v(0.5, 0.1, 0.3), 0.3, verts, np.zeros(n, np.uint8), np.zeros((n, 3)),
            np.zeros((n, 3)), np.zeros(n)]


def python_table(repeats):
    rows = []
    pairs = box_pairs()
    names = ("ca", "Ra", "ha", "cb", "Rb", "hb")
    kw_pairs = [dict(zip(names, p)) for p in pairs]
    rows.append(("box_box, 4,096 random pairs", *compare(native.box_box, floor.box_box, pairs, repeats, 3)))
    rows.append(("box_box, same, by keyword",
                 *compare(native.box_box, floor.box_box, kw_pairs, repeats, 3, ns_per_kwcall)))
    for label, args in box_cases().items():
        calls = [with_count(native.box_box, args)] * 500
        rows.append((label, *compare(native.box_box, floor.box_box, calls, repeats, 8)))
    for label, (name, args) in sphere_cases().items():
        calls = [with_count(getattr(native, name), args)] * 500
        rows.append((label, *compare(getattr(native, name), getattr(floor, name), calls, repeats, 8)))
        params = native.__dict__[name].__code__.co_varnames
        kw = [dict(zip(params, calls[0]))] * 500
        rows.append((label + ", by keyword",
                     *compare(getattr(native, name), getattr(floor, name), kw, repeats, 8, ns_per_kwcall)))
    for n in (0, 1, 64):
        args = capsule_args(n)
        rows.append((f"capsule_triangles N={n}",
                     *compare(native.capsule_triangles, floor.capsule_triangles, [args] * 200, repeats, 10)))
        kw = [dict(zip(CAPSULE, args))] * 200
        rows.append((f"capsule_triangles N={n}, by keyword",
                     *compare(native.capsule_triangles, floor.capsule_triangles, kw, repeats, 10, ns_per_kwcall)))
    big = capsule_args(100_000)
    ours, fl, *_ = compare(native.capsule_triangles, floor.capsule_triangles, [big], repeats, 3)
    # The floor does no per-triangle work: a ratio would say nothing here.
    rows.append(("capsule_triangles N=100,000 (ns per triangle)", ours / 1e5, fl / 1e5, None, None, None))
    return rows, pairs


def reference_row(pairs, repeats):
    """Ours against the reference on plain lists (its natural input), the
    two timed back to back in every repeat."""
    plain = [[a.tolist()[:3] if a.ndim == 1 else a.tolist() for a in p] for p in pairs[:512]]
    ours, theirs = [], []
    for _ in range(repeats):
        theirs.append(ns_per_call(ref.box_box, plain, 1))
        ours.append(ns_per_call(native.box_box, pairs[:512], 3))
    ours_ns, theirs_ns = statistics.median(ours), statistics.median(theirs)
    return ours_ns, theirs_ns, theirs_ns / ours_ns


def thread_scaling(repeats, n=100_000):
    verts = terrain(n, seed=9)
    args = [(v(-0.5, 0.1, 0.25), v(0.5, 0.1, 0.3), 0.3, verts, np.zeros(n, np.uint8), np.zeros((n, 3)),
             np.zeros((n, 3)), np.zeros(n)) for _ in range(2)]
    calls = 20

    def run(k, barrier):
        barrier.wait()
        for _ in range(calls):
            native.capsule_triangles(*args[k])

    ratios = []
    for _ in range(repeats):
        times = []
        for threads in (1, 2):
            barrier = threading.Barrier(threads)
            pool = [threading.Thread(target=run, args=(k, barrier)) for k in range(threads)]
            t0 = time.perf_counter()
            for t in pool:
                t.start()
            for t in pool:
                t.join()
            times.append((time.perf_counter() - t0) / threads)  # seconds per thread's share
        ratios.append(times[0] / times[1])  # throughput of 2 threads over 1
    return statistics.median(ratios), min(ratios), max(ratios)


def batch_inputs(pairs):
    """The bench's box pairs as row arrays (side A, side B), with a pairs
    array; spheres at the same centres with radii of the boxes' mean
    half-extent (about 70% of them touch)."""
    side_a = [np.array([p[k][:3] if k == 0 else p[k] for p in pairs]) for k in range(3)]
    side_b = [np.array([p[k] for p in pairs]) for k in range(3, 6)]
    index = np.repeat(np.arange(len(pairs), dtype=np.int64)[:, None], 2, axis=1)
    ra, rb = side_a[2].mean(axis=1) * 1.2, side_b[2].mean(axis=1) * 1.2
    return side_a, side_b, index, ra, rb


def per_pair(fn, p, number):
    t0 = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - t0) / (number * p)


def batch_table(pairs, repeats):
    """zuli_physics.batch against a Python loop of the single-pair functions
    over the same pairs, ns per pair, timed back to back in every repeat."""
    side_a, side_b, index, ra, rb = batch_inputs(pairs)
    P = len(pairs)
    box_out = batch.box_box(*side_a, *side_b, index)
    sphere_out = batch.sphere_sphere(side_a[0], ra, side_b[0], rb, index)
    sbox_out = batch.sphere_box(side_a[0], ra, *side_b, index)
    loops = {
        "box_box": ([tuple(p) for p in pairs], native.box_box),
        "sphere_sphere": ([(side_a[0][i], float(ra[i]), side_b[0][i], float(rb[i])) for i in range(P)],
                          native.sphere_sphere),
        "sphere_box": ([(side_a[0][i], float(ra[i]), side_b[0][i], side_b[1][i], side_b[2][i]) for i in range(P)],
                       native.sphere_box),
    }
    batched = {
        "box_box": lambda threads: lambda: batch.box_box(*side_a, *side_b, index, out=box_out, threads=threads),
        "sphere_sphere": lambda threads: lambda: batch.sphere_sphere(side_a[0], ra, side_b[0], rb, index,
                                                                     out=sphere_out, threads=threads),
        "sphere_box": lambda threads: lambda: batch.sphere_box(side_a[0], ra, *side_b, index, out=sbox_out,
                                                               threads=threads),
    }
    rows = {}
    for name in batched:
        one, two, loop = [], [], []
        calls, fn = loops[name]
        reps = 20 if name == "box_box" else 200
        for _ in range(repeats):
            one.append(per_pair(batched[name](1), P, reps))
            two.append(per_pair(batched[name](2), P, reps))
            loop.append(ns_per_call(fn, calls, 1))
        rows[name] = [statistics.median(x) for x in (one, two, loop)] + [
            statistics.median([b / a for a, b in zip(one, loop)]), statistics.median([a / b for a, b in zip(one, two)])]
    return rows


def batch_small_threads(repeats):
    """Small batches: the worst ratio of threads=2 to threads=1 call time."""
    side_a, side_b, _, ra, rb = batch_inputs(box_pairs(7))
    worst = {}
    for p in (1, 16, 256, 1024, 2048, 4096):
        a, b = [x[:p] for x in side_a], [x[:p] for x in side_b]
        for name, call in (("box_box", lambda t: batch.box_box(*a, *b, threads=t)),
                           ("sphere_sphere", lambda t: batch.sphere_sphere(a[0], ra[:p], b[0], rb[:p], threads=t))):
            ratios = []
            for r in range(repeats):  # which goes first alternates, as elsewhere
                t = {}
                for threads in ((1, 2) if r % 2 == 0 else (2, 1)):
                    t[threads] = per_pair(lambda: call(threads), 1, 20)
                ratios.append(t[2] / t[1])
            worst[(name, p)] = statistics.median(ratios)
    return worst


def batch_scaling(repeats, p=16384):
    """Two threads over one at a larger P (box pairs repeated)."""
    side_a, side_b, _, _, _ = batch_inputs(box_pairs())
    k = p // len(side_a[0])
    a = [np.tile(x, (k,) + (1,) * (x.ndim - 1)) for x in side_a]
    b = [np.tile(x, (k,) + (1,) * (x.ndim - 1)) for x in side_b]
    out = batch.box_box(*a, *b)
    ratios = []
    for _ in range(repeats):
        t1 = per_pair(lambda: batch.box_box(*a, *b, out=out, threads=1), p, 3)
        t2 = per_pair(lambda: batch.box_box(*a, *b, out=out, threads=2), p, 3)
        ratios.append(t1 / t2)
    return statistics.median(ratios), min(ratios), max(ratios)


def batch_allocation(pairs):
    """Bytes held after 1,000 calls with `out` given (tracemalloc)."""
    import tracemalloc

    side_a, side_b, index, _, _ = batch_inputs(pairs)
    out = batch.box_box(*side_a, *side_b, index)
    batch.box_box(*side_a, *side_b, index, out=out)
    tracemalloc.start()
    first = tracemalloc.take_snapshot()
    for _ in range(1000):
        batch.box_box(*side_a, *side_b, index, out=out)
    stats = tracemalloc.take_snapshot().compare_to(first, "filename")
    tracemalloc.stop()
    return sum(s.size_diff for s in stats if not s.traceback[0].filename.endswith("tracemalloc.py"))


MESH_SIDES = (64, 256, 724)


def surface_height(V, g, x, y, spacing=0.5):
    """The height of the terrain's triangles at (x, y) (quads split a-b-c,
    a-c-d as terrain() does)."""
    Z = V[:, 2].reshape(g + 1, g + 1)
    i = np.clip((x / spacing).astype(int), 0, g - 1)
    j = np.clip((y / spacing).astype(int), 0, g - 1)
    u, v = x / spacing - i, y / spacing - j
    za, zb, zc, zd = Z[i, j], Z[i + 1, j], Z[i + 1, j + 1], Z[i, j + 1]
    return np.where(u >= v, za + u * (zb - za) + v * (zc - zb), za + v * (zd - za) + u * (zc - zd))


def terrain_inputs(data, name, V, F):
    """The folder data/name holding a terrain for a native benchmark:
    verts.f64 and faces.i32, raw little-endian."""
    directory = os.path.join(data, name)
    os.makedirs(directory, exist_ok=True)
    V.astype("<f8").tofile(os.path.join(directory, "verts.f64"))
    F.astype("<i4").tofile(os.path.join(directory, "faces.i32"))
    return directory


def mesh_capsules(V, g, m=1000, seed=77):
    """m capsules of length 1 and radius 0.3, the lower end 0.1 to 0.4 above
    the surface, pointing anywhere upwards: (cp0, cp1) arrays."""
    rng = np.random.default_rng(seed)
    size = g * 0.5
    xy = rng.uniform(0.5, size - 1.5, (m, 2))
    d = rng.normal(size=(m, 3))
    d[:, 2] = np.abs(d[:, 2])
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    c0 = np.column_stack([xy, surface_height(V, g, xy[:, 0], xy[:, 1]) + rng.uniform(0.1, 0.4, m)])
    return c0, c0 + d


def median_call_ns(call, m, passes=3, seed=5):
    """Median ns of call(i), each call timed alone, over passes in random order."""
    rng = np.random.default_rng(seed)
    times = []
    clock = time.perf_counter_ns
    for _ in range(passes):
        for i in rng.permutation(m).tolist():
            t0 = clock()
            call(i)
            times.append(clock() - t0)
    return statistics.median(times)


def mesh_rows(data, native_exe, repeats):
    rows = []
    for g in MESH_SIDES:
        V, F = terrain_mesh(g)
        F = F.astype(np.int32)
        c0, c1 = mesh_capsules(V, g)
        m = len(c0)
        builds = []
        for _ in range(5):  # the median: see median_build_ms in mesh_bench.cpp
            tm = None
            t0 = time.perf_counter()
            tm = mesh.TriangleMesh(V, F)
            builds.append((time.perf_counter() - t0) * 1e3)
        build_ms = statistics.median(builds)
        rows_c0, rows_c1 = list(c0), list(c1)
        capsule_ns = median_call_ns(lambda i: tm.capsule(rows_c0[i], rows_c1[i], 0.3), m)
        with_contacts = sum(len(tm.capsule(c0[i], c1[i], 0.3).triangle) > 0 for i in range(m))
        perm = np.random.default_rng(3).permutation(m)
        sc0, sc1 = c0[perm], c1[perm]
        timed = {1: [], 2: []}
        for r in range(max(3, repeats)):  # which goes first alternates, as elsewhere
            for threads in ((1, 2) if r % 2 == 0 else (2, 1)):
                t0 = time.perf_counter_ns()
                tm.capsules(sc0, sc1, 0.3, threads=threads)
                timed[threads].append((time.perf_counter_ns() - t0) / m)
        one, two = timed[1], timed[2]
        tris = V[F]
        k = 20 if g == 724 else 100
        hit = np.zeros(len(tris), np.uint8)
        outs = np.zeros((len(tris), 3)), np.zeros((len(tris), 3)), np.zeros(len(tris))
        t0 = time.perf_counter_ns()
        for i in range(k):
            native.capsule_triangles(c0[i], c1[i], 0.3, tris, hit, *outs)
        brute_ns = (time.perf_counter_ns() - t0) / k
        peers = {}
        if native_exe:
            directory = terrain_inputs(data, f"terrain{g}", V, F)
            np.column_stack([c0, c1, np.full(m, 0.3)]).astype("<f8").tofile(os.path.join(directory, "capsules.f64"))
            out = subprocess.run([native_exe, directory], check=True, capture_output=True, text=True).stdout
            peers = json.loads(out)
        rows.append(dict(g=g, triangles=len(F), build_ms=build_ms, capsule_ns=capsule_ns,
                         capsules_ns=statistics.median(one), scaling=statistics.median([a / b for a, b in zip(one, two)]),
                         brute_ns=brute_ns, bytes=(tm.nbytes - 72 * len(F)) / len(F), with_contacts=with_contacts,
                         peers=peers))
    return rows


def print_mesh_rows(rows):
    print("zuli_physics.mesh on terrains of G x G quads (1,000 capsules, radius 0.3, in random order)\n")
    print("| G | triangles | build ms, median of 5: ours (Python) / C++ / Bullet / ODE | per capsule ns: m.capsule / "
          "m.capsules / C++ ours / Bullet / ODE | capsules with contacts: ours / Bullet / ODE | "
          "m.capsules 2 threads | capsule_triangles over all / m.capsule | bytes per triangle beyond the triangles |")
    print("|---:|---:|---|---|---|---:|---:|---:|")
    for r in rows:
        p = r["peers"]
        o, b, d = p.get("ours", {}), p.get("bullet", {}), p.get("ode", {})
        print(f"| {r['g']} | {r['triangles']:,} | {r['build_ms']:.0f} / {o.get('build_ms', 0):.0f} / "
              f"{b.get('build_ms', 0):.0f} / {d.get('build_ms', 0):.0f} | {r['capsule_ns']:.0f} / {r['capsules_ns']:.0f} / "
              f"{o.get('query_ns', 0):.0f} / {b.get('query_ns', 0):.0f} / {d.get('query_ns', 0):.0f} | "
              f"{r['with_contacts']} / {b.get('with_contacts', 0)} / {d.get('with_contacts', 0)} | "
              f"{r['scaling']:.2f}x | {r['brute_ns'] / r['capsule_ns']:.0f}x | {r['bytes']:.1f} |")
    print()


def resting_bodies(V, g, m=1000, seed=91):
    """m spheres (radius 0.1-0.5) and m boxes (half-extents 0.1-0.5, any yaw,
    a small tilt), each 0 to 0.08 into the terrain: (spheres (m, 4), boxes
    (centres, rotations, half-extents))."""
    rng = np.random.default_rng(seed)
    size = g * 0.5
    xy = rng.uniform(1.0, size - 1.0, (m, 2))
    ground = surface_height(V, g, xy[:, 0], xy[:, 1])
    r = rng.uniform(0.1, 0.5, m)
    spheres = np.column_stack([xy, ground + r - rng.uniform(0, 0.08, m), r])
    xy = rng.uniform(1.0, size - 1.0, (m, 2))
    ground = surface_height(V, g, xy[:, 0], xy[:, 1])
    h = rng.uniform(0.1, 0.5, (m, 3))
    R = []
    for _ in range(m):
        yaw, tilt, axis = rng.uniform(0, 2 * np.pi), rng.uniform(0, 0.1), rng.uniform(0, 2 * np.pi)
        Rz = np.array([[np.cos(yaw), -np.sin(yaw), 0], [np.sin(yaw), np.cos(yaw), 0], [0, 0, 1]])
        k = np.array([np.cos(axis), np.sin(axis), 0.0])
        K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
        R.append((np.eye(3) + np.sin(tilt) * K + (1 - np.cos(tilt)) * K @ K) @ Rz)
    R = np.array(R)
    lowest = np.einsum("nj,nj->n", np.abs(R[:, 2, :]), h)  # the box's reach below its centre
    c = np.column_stack([xy, ground + lowest - rng.uniform(0, 0.08, m)])
    return spheres, (c, R, h)


def mesh_bodies_rows(data, native_exe, repeats):
    """Spheres and boxes on the terrains: m.sphere / m.box per query from
    Python and m.spheres / m.boxes per body, against Bullet and ODE in C++."""
    rows = []
    for g in MESH_SIDES:
        V, F = terrain_mesh(g)
        F = F.astype(np.int32)
        builds = {False: [], True: []}
        for _ in range(3):
            for active in (False, True):
                t0 = time.perf_counter()
                tm = mesh.TriangleMesh(V, F, active_edges=active)
                builds[active].append((time.perf_counter() - t0) * 1e3)
        plain = mesh.TriangleMesh(V, F)
        spheres, (bc, bR, bh) = resting_bodies(V, g)
        m = len(spheres)
        cs, rs = list(spheres[:, :3]), spheres[:, 3].tolist()
        sphere_ns = median_call_ns(lambda i: tm.sphere(cs[i], rs[i]), m)
        box_ns = median_call_ns(lambda i: tm.box(bc[i], bR[i], bh[i]), m)
        timed = {("s", 1): [], ("s", 2): [], ("b", 1): [], ("b", 2): []}
        for r in range(max(3, repeats // 3)):
            for threads in ((1, 2) if r % 2 == 0 else (2, 1)):
                t0 = time.perf_counter_ns()
                tm.spheres(spheres[:, :3], spheres[:, 3], threads=threads)
                timed[("s", threads)].append((time.perf_counter_ns() - t0) / m)
                t0 = time.perf_counter_ns()
                tm.boxes(bc, bR, bh, threads=threads)
                timed[("b", threads)].append((time.perf_counter_ns() - t0) / m)
        per_body = {}
        for name, x in (("active", tm), ("plain", plain)):
            for reduce in (True, False):
                per_body[(name, reduce)] = len(x.boxes(bc, bR, bh, reduce=reduce)[1].triangle) / m
        per_body[("spheres", True)] = len(tm.spheres(spheres[:, :3], spheres[:, 3])[1].triangle) / m
        peers = {}
        if native_exe:
            directory = terrain_inputs(data, f"terrain{g}", V, F)
            spheres.astype("<f8").tofile(os.path.join(directory, "spheres.f64"))
            np.column_stack([bc, bR.reshape(m, 9), bh]).astype("<f8").tofile(os.path.join(directory, "boxes.f64"))
            out = subprocess.run([native_exe, directory], check=True, capture_output=True, text=True).stdout
            peers = json.loads(out)
        rows.append(dict(g=g, build=statistics.median(builds[False]), build_active=statistics.median(builds[True]),
                         sphere_ns=sphere_ns, box_ns=box_ns,
                         spheres_ns=statistics.median(timed[("s", 1)]), boxes_ns=statistics.median(timed[("b", 1)]),
                         boxes_scaling=statistics.median([a / b for a, b in zip(timed[("b", 1)], timed[("b", 2)])]),
                         per_body=per_body, peers=peers))
    return rows


def print_mesh_bodies_rows(rows):
    print("Spheres (radius 0.1-0.5) and boxes (half-extents 0.1-0.5, any yaw, a small tilt) 0-0.08 into the "
          "terrains, 1,000 each in random order, on a mesh with active edges (boxes reduced): ns per query from "
          "Python (call included) and per body in the many-body calls; Bullet and ODE in C++\n")
    print("| G | build ms: plain / active edges | spheres: m.sphere / m.spheres / Bullet / ODE | boxes: m.box / "
          "m.boxes / Bullet / ODE | m.boxes 2 threads | contacts per sphere: ours / Bullet / ODE | contacts per box: "
          "reduced, active / reduced, plain / per triangle, active / Bullet / ODE |")
    print("|---:|---|---|---|---:|---|---|")
    for r in rows:
        p = r["peers"]
        get = lambda k, f: p.get(k, {}).get(f, float("nan"))  # noqa: E731
        pb = r["per_body"]
        print(f"| {r['g']} | {r['build']:.0f} / {r['build_active']:.0f} | {r['sphere_ns']:.0f} / {r['spheres_ns']:.0f} "
              f"/ {get('bullet_spheres', 'ns'):.0f} / {get('ode_spheres', 'ns'):.0f} | {r['box_ns']:.0f} / "
              f"{r['boxes_ns']:.0f} / {get('bullet_boxes', 'ns'):.0f} / {get('ode_boxes', 'ns'):.0f} | "
              f"{r['boxes_scaling']:.2f}x | {pb[('spheres', True)]:.2f} / {get('bullet_spheres', 'per_body'):.2f} / "
              f"{get('ode_spheres', 'per_body'):.2f} | {pb[('active', True)]:.2f} / {pb[('plain', True)]:.2f} / "
              f"{pb[('active', False)]:.2f} / {get('bullet_boxes', 'per_body'):.2f} / {get('ode_boxes', 'per_body'):.2f} |")
    print()


def write_native_inputs(pairs, directory):
    """The same pairs and triangles for the native benchmark, as raw doubles."""
    os.makedirs(directory, exist_ok=True)
    flat = np.array([np.concatenate([p[0][:3], p[1].ravel(), p[2], p[3], p[4].ravel(), p[5]]) for p in pairs])
    flat.astype("<f8").tofile(os.path.join(directory, "box_pairs.f64"))
    args = capsule_args(4096)
    np.concatenate([args[0], args[1], [args[2]]]).astype("<f8").tofile(os.path.join(directory, "capsule.f64"))
    args[3].astype("<f8").tofile(os.path.join(directory, "triangles.f64"))


def native_table(executable, data, repeats):
    """The native benchmarks, interleaved, as ns per pair or per triangle."""
    out = subprocess.run([executable, data, f"--benchmark_repetitions={repeats}",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(1e9 / b["items_per_second"])
    med = {k: statistics.median(v) for k, v in runs.items()}

    def ratio(a, b):
        r = [x / y for x, y in zip(runs[a], runs[b])]
        return f"{med[a] / med[b]:.2f} ({min(r):.2f}-{max(r):.2f})"

    print(f"Native cores, ns per item (median of {repeats} interleaved repetitions)\n")
    print("| core | ns | ours / this (min-max) |\n|---|---:|---|")
    for name in runs:
        ours = "box chain/ours" if name.startswith("box") else "capsule-triangle/ours"
        print(f"| {name} | {med[name]:.1f} | {'-' if name == ours else ratio(ours, name)} |")
    print()
    return med


def batch_against_native(executable, data, pairs, repeats):
    """batch.box_box from Python (one thread, a pairs array, reused out)
    against the C++ box chain and ODE's dBoxBox over the same pairs, timed
    back to back in every repeat: ns per pair of the three, as medians, and
    the median (min-max) ratios of the batch to each."""
    side_a, side_b, index, _, _ = batch_inputs(pairs)
    out = batch.box_box(*side_a, *side_b, index)
    names = ("box chain/ours", "box chain/ODE dBoxBox")
    times = {name: [] for name in ("batch",) + names}
    for _ in range(repeats):
        # About 0.2 s of calls, as long as each native measurement.
        times["batch"].append(per_pair(lambda: batch.box_box(*side_a, *side_b, index, out=out), len(pairs), 200))
        run = subprocess.run([executable, data, "--benchmark_filter=^box chain/(ours|ODE dBoxBox)$",
                              "--benchmark_min_time=0.2s", "--benchmark_format=json"],
                             check=True, capture_output=True, text=True).stdout
        for b in json.loads(run)["benchmarks"]:
            times[b["run_name"]].append(1e9 / b["items_per_second"])
    ratios = {name: [a / b for a, b in zip(times["batch"], times[name])] for name in names}
    return ({name: statistics.median(v) for name, v in times.items()},
            {name: (statistics.median(r), min(r), max(r)) for name, r in ratios.items()})


PAIR_KINDS = ["plane_sphere", "plane_capsule", "plane_box", "sphere_capsule", "capsule_capsule", "capsule_box"]


def pair_bodies(kind, n, spread, rng):
    """n pairs of the kind as row arrays (side A, side B): random sizes and
    orientations, the B bodies placed within `spread` of the A bodies."""
    def unit(m):
        u = rng.normal(size=(m, 3))
        return u / np.linalg.norm(u, axis=1, keepdims=True)

    def capsules(m, at):
        d = unit(m) * rng.uniform(0.0, 1.0, (m, 1))
        return [at - d / 2, at + d / 2, rng.uniform(0.1, 0.4, m)]

    def boxes(m, at):
        return [at, np.array([rotation(rng) for _ in range(m)]), rng.uniform(0.1, 0.5, (m, 3))]

    def spheres(m, at):
        return [at, rng.uniform(0.1, 0.5, m)]

    at = rng.uniform(-spread, spread, (n, 3))
    make = {"sphere": spheres, "capsule": capsules, "box": boxes}
    first, second = kind.split("_")
    if first == "plane":
        normal = unit(n)
        # Bodies around the plane n . x = 0, some above, some sunk.
        side_b = make[second](n, normal * rng.uniform(-0.3, spread, (n, 1)))
        return [normal, np.zeros(n)], side_b
    return make[first](n, np.zeros((n, 3))), make[second](n, at)


def pair_inputs(kind, n=4096, seed=31):
    """The bench's pairs of a kind: the spread chosen so that about half of
    them touch (by our count), so that contact and near-miss cost alike."""
    lo, hi = 0.05, 3.0
    for _ in range(20):
        spread = (lo + hi) / 2
        a, b = pair_bodies(kind, n, spread, np.random.default_rng(seed))
        touching = (getattr(batch, kind)(*a, *b).count > 0).mean()
        lo, hi = (spread, hi) if touching > 0.5 else (lo, spread)
    return a, b


def pairs_rows(executable, data, repeats):
    """The pair kinds of planes and capsules: batch and a Python loop of the
    single-pair function, against our C++ routines, ODE and Bullet in C++ on
    the same pairs, in three interleaved rounds."""
    os.makedirs(data, exist_ok=True)
    rows = {}
    for kind in PAIR_KINDS:
        a, b = pair_inputs(kind)
        n = len(a[0])
        columns = [x.reshape(n, -1) for x in (*a, *b)]
        np.concatenate(columns, axis=1).astype(np.float64).tofile(os.path.join(data, f"{kind}.f64"))
        out = getattr(batch, kind)(*a, *b)
        fn = getattr(zp, kind)
        calls = [tuple(float(x[i]) if x.ndim == 1 else x[i] for x in (*a, *b)) for i in range(n)]
        one, loop, native_runs = [], [], []
        for _ in range(3):
            for _ in range(max(1, repeats // 3)):
                one.append(per_pair(lambda: getattr(batch, kind)(*a, *b, out=out), n, 20))
            loop.append(ns_per_call(fn, calls, 1))
            run = subprocess.run([executable, data, kind, str(max(3, repeats // 3))], capture_output=True, text=True,
                                 check=True)
            native_runs.append(json.loads(run.stdout))
        native_row = {k: statistics.median(r[k] for r in native_runs) for k in ("ours_ns", "ode_ns", "bullet_ns")}
        rows[kind] = {"batch": statistics.median(one), "loop": statistics.median(loop), **native_row,
                      **{k: native_runs[0][k] for k in ("contacts", "ode_only", "ours_not_ode", "bullet_only",
                                                         "ours_not_bullet")}}
    return rows


def print_pairs_rows(rows):
    print("The pair kinds of planes and capsules, 4,096 pairs each (about half touching), ns per pair: batch "
          "(1 thread, reused out) and a Python loop of the single-pair function from Python; our routines, ODE's "
          "dCollide and Bullet's dispatcher (contactPairTest) in C++\n")
    print("| kind | batch | Python loop | loop / batch | ours C++ | ODE | Bullet | batch / fastest peer "
          "| pairs in contact: ours / ODE / Bullet | ODE only / ours only | Bullet only / ours only |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|---|---|")
    for kind, r in rows.items():
        peer = min(r["ode_ns"], r["bullet_ns"])
        c = r["contacts"]
        print(f"| {kind} | {r['batch']:.1f} | {r['loop']:.0f} | {r['loop'] / r['batch']:.0f}x | {r['ours_ns']:.1f} "
              f"| {r['ode_ns']:.1f} | {r['bullet_ns']:.1f} | {r['batch'] / peer:.2f} | {c['ours']} / {c['ode']} / "
              f"{c['bullet']} | {r['ode_only']} / {r['ours_not_ode']} | {r['bullet_only']} / {r['ours_not_bullet']} |")
    print()


def broad_layout(kind, n, seed=17):
    """Terdiman's layout (N boxes in a cube of side 4096 (N/10,000)^(1/3),
    half-extents uniform in (0, 128)), or a dense pile (half-extent 0.5 in a
    cube of side 0.8 N^(1/3))."""
    rng = np.random.default_rng(seed)
    if kind == "terdiman":
        side = 4096 * (n / 10_000) ** (1 / 3)
        c, h = rng.uniform(0, side, (n, 3)), rng.uniform(0, 128, (n, 3))
    else:
        c, h = rng.uniform(0, 0.8 * n ** (1 / 3), (n, 3)), np.full((n, 3), 0.5)
    return c - h, c + h


def moved(lo, hi, f):
    """Frame f: every box moved on by 1% of its size a frame along a direction
    of its own, as broad_bench.cpp moves it (the same bits)."""
    i = np.arange(len(lo), dtype=np.uint64)[:, None]
    mult = np.array([2654435761, 40503, 2246822519], dtype=np.uint64)
    direction = ((i * mult) % np.uint64(1000)).astype(np.float64) / 500.0 - 1.0
    step = ((f + 1) * 0.01) * (hi - lo) * direction
    return lo + step, hi + step


def numpy_all_pairs(lo, hi):
    """What a user writes with NumPy alone: every pair tested, in blocks."""
    found = []
    for start in range(0, len(lo), 256):
        a = slice(start, start + 256)
        ov = ((lo[a, None, :] <= hi[None, :, :]) & (lo[None, :, :] <= hi[a, None, :])).all(2)
        i, j = np.nonzero(ov)
        keep = i + start < j
        found.append(np.stack([i[keep] + start, j[keep]], 1))
    return np.concatenate(found)


def kdtree_pairs(lo, hi):
    """SciPy's route: spheres around the boxes in a cKDTree, then a box test."""
    from scipy.spatial import cKDTree
    c, r = (lo + hi) / 2, np.linalg.norm(hi - lo, axis=1) / 2
    cand = cKDTree(c).query_pairs(2 * r.max(), output_type="ndarray")
    ok = ((lo[cand[:, 0]] <= hi[cand[:, 1]]) & (lo[cand[:, 1]] <= hi[cand[:, 0]])).all(1)
    return cand[ok]


def broad_rows(executable, data, repeats):
    """broad.pairs from Python against the C++ peers on the same frames, and
    the NumPy and SciPy routes a user has without the library."""
    from zuli_physics import broad
    os.makedirs(data, exist_ok=True)
    rows = []
    for kind in ("terdiman", "dense"):
        for n in (1_000, 10_000, 100_000):
            lo, hi = broad_layout(kind, n)
            # Enough frames for every box to leave an incremental peer's
            # fattened bounds a few times (Bullet's margin is 5% of a size).
            frames = {1_000: 31, 10_000: 15, 100_000: 12}[n]
            path = os.path.join(data, f"broad-{kind}-{n}.f64")
            np.concatenate([lo, hi], axis=1).tofile(path)
            moves = [moved(lo, hi, f) for f in range(frames)]
            ours = {1: [], 2: []}
            for threads in (1, 2, 1, 2):
                for f in range(frames):
                    t0 = time.perf_counter()
                    found = broad.pairs(*moves[f], threads=threads)
                    ours[threads].append((time.perf_counter() - t0) * 1e3)
            args = [executable, path, str(frames)] + (["axis_sweep,ode_hash"] if n > 10_000 else [])
            peers = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
            baselines = {}
            if n <= 10_000:
                t0 = time.perf_counter()
                numpy_all_pairs(*moves[-1])
                baselines["numpy"] = (time.perf_counter() - t0) * 1e3
            try:
                t0 = time.perf_counter()
                kdtree_pairs(*moves[-1])
                baselines["kdtree"] = (time.perf_counter() - t0) * 1e3
            except ImportError:
                pass
            rows.append((kind, n, statistics.median(ours[1]), statistics.median(ours[2]), len(found), peers,
                         baselines))
    return rows


def print_broad_rows(rows):
    print("zuli_physics.broad.pairs from Python (call included) against the C++ peers, every box moved by 1% of "
          "its size each frame (the peers' update included), ms per frame (median); pairs on the last frame\n")
    print("| layout | N | ours, 1 thread | ours, 2 threads | Bullet axis sweep | Bullet DBVT | ODE SAP | ODE hash "
          "| plain sort + sweep | fastest peer / ours | NumPy all-pairs | SciPy cKDTree | best NumPy/SciPy / ours "
          "| pairs: ours / DBVT / ODE SAP |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for kind, n, one, two, pairs, peers, base in rows:
        timed = {k: peers[k][0] for k in ("axis_sweep", "dbvt", "ode_sap", "ode_hash", "plain_sweep") if peers[k][0] >= 0}
        fastest = min(timed.values())
        best_base = min(base.values()) if base else float("nan")
        cell = lambda k: f"{peers[k][0]:.2f}" if peers[k][0] >= 0 else "-"  # noqa: E731
        print(f"| {kind} | {n:,} | {one:.2f} | {two:.2f} | {cell('axis_sweep')} | {cell('dbvt')} | {cell('ode_sap')} "
              f"| {cell('ode_hash')} | {cell('plain_sweep')} | {fastest / one:.1f}x | "
              f"{base.get('numpy', float('nan')):.1f} | {base.get('kdtree', float('nan')):.1f} | "
              f"{best_base / one:.0f}x | {pairs:,} / {peers['dbvt'][1]:,} / {peers['ode_sap'][1]:,} |")
    print("\nAt N = 100,000 Bullet's axis sweep is left out (inserting the boxes takes it minutes), and ODE's hash "
          "space (seconds a frame).\n")


SCENES = ((64, 1_000), (256, 10_000), (724, 100_000))


def scene_pile(g, n, seed=43):
    """A terrain of g x g quads and n bodies resting on it or on each other,
    about one body per 1.5 m² of ground: a third each of spheres
    (r 0.1-0.5), capsules (length 0-1, r 0.1-0.4) and boxes (half-extents
    0.1-0.5, any rotation), each 0 to 0.05 into the ground below it.
    Returns V, F, spheres (c, r), capsules (p0, p1, r), boxes (c, R, h)."""
    from geometry import random_rotations

    rng = np.random.default_rng(seed)
    spacing = math.sqrt(1.5 * n) / g
    V, F = terrain_mesh(g, spacing=spacing)
    side = g * spacing
    k = (n // 3, n // 3, n - 2 * (n // 3))

    def ground(m, lowest):
        xy = rng.uniform(1.0, side - 1.0, (m, 2))
        z = surface_height(V, g, xy[:, 0], xy[:, 1], spacing) + lowest - rng.uniform(0, 0.05, m)
        return np.column_stack([xy, z])

    r = rng.uniform(0.1, 0.5, k[0])
    spheres = (ground(k[0], r), r)
    d = rng.normal(size=(k[1], 3))
    d *= rng.uniform(0, 0.5, (k[1], 1)) / np.linalg.norm(d, axis=1, keepdims=True)
    rc = rng.uniform(0.1, 0.4, k[1])
    mid = ground(k[1], np.abs(d[:, 2]) + rc)
    capsules = (mid - d, mid + d, rc)
    R = random_rotations(rng, k[2])
    h = rng.uniform(0.1, 0.5, (k[2], 3))
    boxes = (ground(k[2], np.einsum("nj,nj->n", np.abs(R[:, 2, :]), h)), R, h)
    return V, F, spheres, capsules, boxes


def jittered(bodies, frames, seed=7):
    """Each frame's bodies, every one moved by a few millimetres."""
    rng = np.random.default_rng(seed)
    spheres, capsules, boxes = bodies
    n = len(spheres[1]) + len(capsules[2]) + len(boxes[2])
    out, offsets = [], rng.normal(0, 0.005, (frames, n, 3))
    for f in range(frames):
        o = np.split(offsets[f], np.cumsum([len(spheres[1]), len(capsules[2])]))
        out.append(((spheres[0] + o[0], spheres[1]), (capsules[0] + o[1], capsules[1] + o[1], capsules[2]),
                    (boxes[0] + o[2], boxes[1], boxes[2])))
    return out, offsets


def truly_touching(pairs, m, bodies, V, F):
    """Which id pairs (mesh 0, then the bodies) truly overlap, by geometry
    independent of the library: the support-function separation of the two
    bodies, or of the body and each triangle whose bounds meet its bounds
    (the separating-axis test for boxes)."""
    from geometry import box_triangle_overlap, separation

    shapes = []
    for kind, b in zip(("sphere", "capsule", "box"), bodies):
        keys = {"sphere": ("c", "r"), "capsule": ("p0", "p1", "r"), "box": ("c", "R", "h")}[kind]
        shapes += [(kind, dict(zip(keys, row))) for row in zip(*b)]
    tris = V[F]
    tlo, thi = tris.min(1), tris.max(1)
    out = []
    for a, b in pairs:
        kind, s = shapes[b - 1]
        one = {k: np.asarray(x)[None] for k, x in s.items()}
        if a > 0:
            ka, sa = shapes[a - 1]
            f, _ = separation(ka, {k: np.asarray(x)[None] for k, x in sa.items()}, kind, one, coarse=1500, seeds=3)
            out.append(bool(f[0] > 1e-9))
            continue
        if kind == "sphere":
            lo, hi = s["c"] - s["r"], s["c"] + s["r"]
        elif kind == "capsule":
            lo, hi = np.minimum(s["p0"], s["p1"]) - s["r"], np.maximum(s["p0"], s["p1"]) + s["r"]
        else:
            reach = np.abs(s["R"]) @ s["h"]
            lo, hi = s["c"] - reach, s["c"] + reach
        near = np.nonzero(((tlo <= hi) & (thi >= lo)).all(1))[0]
        if not len(near):
            out.append(False)
            continue
        if kind == "box":
            k = len(near)
            depth = box_triangle_overlap(np.repeat(one["c"], k, 0), np.repeat(one["R"], k, 0),
                                         np.repeat(one["h"], k, 0), tris[near])
            out.append(bool((depth > 1e-9).any()))
        else:
            many = {key: np.repeat(x, len(near), 0) for key, x in one.items()}
            f, _ = separation("triangle", {"t": tris[near]}, kind, many, coarse=1500, seeds=3)
            out.append(bool((f > 1e-9).any()))
    return out


def scene_rows(data, native_exe, repeats, sizes=SCENES, peer_python=None):
    """scene.contacts from Python (1 and 2 threads) against Bullet's
    collision world and ODE's spaces in C++, and MuJoCo's mj_collision
    (through `peer_python`, an interpreter with the mujoco package, up to
    N = 10,000: compiling a model of 100,000 bodies takes minutes), on the
    same jittered frames."""
    rows = []
    for g, n in sizes:
        V, F, *bodies = scene_pile(g, n)
        frames, offsets = jittered(bodies, 4)
        scene = zp.Scene([mesh.TriangleMesh(V, F, active_edges=True)])
        first = scene.contacts(*frames[0])
        out = zp.Contacts.empty(2 * len(first.a) + 1000)
        timed = {1: [], 2: []}
        passes = max(3, repeats // (3 if n < 100_000 else 10))
        peers = {}
        if native_exe:
            directory = terrain_inputs(data, f"scene{g}", V, F)
            spheres, capsules, boxes = bodies
            np.column_stack([spheres[0], spheres[1]]).astype("<f8").tofile(os.path.join(directory, "spheres.f64"))
            np.column_stack(capsules).astype("<f8").tofile(os.path.join(directory, "capsules.f64"))
            np.column_stack([boxes[0], boxes[1].reshape(-1, 9), boxes[2]]).astype("<f8").tofile(
                os.path.join(directory, "boxes.f64"))
            offsets.astype("<f8").tofile(os.path.join(directory, "jitter.f64"))
        for p in range(passes):
            for threads in ((1, 2) if p % 2 == 0 else (2, 1)):
                for f in frames:
                    t0 = time.perf_counter_ns()
                    scene.contacts(*f, threads=threads, out=out)
                    timed[threads].append((time.perf_counter_ns() - t0) / 1e6)
            if native_exe and p == passes // 2:  # the peers in the middle of our passes
                # Bullet's collision world holds some 3.4 GB at N = 10,000 and
                # outgrows this machine's 23 GB at N = 100,000: left out there.
                which = "bullet,ode_sap,ode_hash" if n < 100_000 else "ode_sap,ode_hash"
                got = subprocess.run([native_exe, directory, "3" if n < 100_000 else "1", which], check=True,
                                     capture_output=True, text=True).stdout
                peers = json.loads(got)
                if peer_python and n <= 10_000:
                    script = os.path.join(os.path.dirname(__file__), "mujoco_scene.py")
                    got = subprocess.run([peer_python, script, directory, "3"], check=True, capture_output=True,
                                         text=True).stdout
                    peers.update(json.loads(got))
        ours_pairs = set(zip(first.a.tolist(), first.b.tolist()))
        checked = {}
        if native_exe and n <= 10_000:
            for name in ("bullet", "ode_sap", "mujoco"):
                if name not in peers:
                    continue
                theirs = np.fromfile(os.path.join(directory, f"{name}_pairs.i32"), "<i4").reshape(-1, 2)
                extra = sorted({tuple(x) for x in theirs.tolist()} - ours_pairs)
                truth = truly_touching(extra, 1, bodies, V, F)
                ours_only = len(ours_pairs - {tuple(x) for x in theirs.tolist()})
                checked[name] = (len(theirs), sum(truth), len(extra) - sum(truth), ours_only)
        rows.append(dict(g=g, n=n, one=statistics.median(timed[1]), two=statistics.median(timed[2]),
                         scaling=statistics.median([a / b for a, b in zip(timed[1], timed[2])]),
                         contacts=len(first.a), pairs=len(ours_pairs), peers=peers, checked=checked))
    return rows


def print_scene_rows(rows):
    print("Scene.contacts: a mixed pile on a terrain of G x G quads (active edges), one body per 1.5 m², every "
          "body jittered each frame; ms per frame, median over interleaved passes: ours from Python (call "
          "included) against the peers' collision worlds in C++\n")
    print("| G | N | ours 1 thread | ours 2 threads | speed-up | Bullet | ODE sweep and prune | ODE hash | MuJoCo | "
          "ours / fastest peer | ours / Bullet | touching pairs a frame: ours / Bullet / ODE / MuJoCo | contact points: "
          "ours / Bullet / ODE / MuJoCo |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for r in rows:
        p = r["peers"]
        get = lambda k, f: p.get(k, {}).get(f, float("nan"))  # noqa: E731
        fastest = np.nanmin([get(k, "ms") for k in ("bullet", "ode_sap", "ode_hash", "mujoco")])
        print(f"| {r['g']} | {r['n']:,} | {r['one']:.2f} | {r['two']:.2f} | {r['scaling']:.2f}x | "
              f"{get('bullet', 'ms'):.2f} | {get('ode_sap', 'ms'):.2f} | {get('ode_hash', 'ms'):.2f} | "
              f"{get('mujoco', 'ms'):.2f} | {r['one'] / fastest:.2f} | {r['one'] / get('bullet', 'ms'):.2f} | "
              f"{r['pairs']:,} / {get('bullet', 'pairs'):,.0f} / {get('ode_sap', 'pairs'):,.0f} / "
              f"{get('mujoco', 'pairs'):,.0f} | {r['contacts']:,} / {get('bullet', 'points'):,.0f} / "
              f"{get('ode_sap', 'points'):,.0f} / {get('mujoco', 'points'):,.0f} |")
    print("\nBullet is not run at N = 100,000: its collision world outgrows this machine's memory there (3.4 GB "
          "at N = 10,000); nor MuJoCo, whose model of 100,000 bodies takes minutes to compile. MuJoCo's terrain is a "
          "height field of the same heights (it collides meshes as convex hulls), its cells split on the other "
          "diagonal.\n")
    for r in rows:
        for name, (reported, missed, rest, ours_only) in r["checked"].items():
            print(f"N = {r['n']:,}: {name} reports {reported:,} touching pairs in frame 0; of those we do not "
                  f"report, {missed} truly intersect (missed) and {rest} do not (checked independently); we report "
                  f"{ours_only:,} it does not")
    print()


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=31)
    parser.add_argument("--native", help="path of the native_bench executable")
    parser.add_argument("--data", default="build/bench-data")
    parser.add_argument("--mesh-native", help="path of the mesh_bench executable")
    parser.add_argument("--pairs-native", help="path of the pairs_bench executable")
    parser.add_argument("--broad-native", help="path of the broad_bench executable")
    parser.add_argument("--bodies-native", help="path of the mesh_bodies_bench executable")
    parser.add_argument("--scene-native", help="path of the scene_bench executable")
    parser.add_argument("--peer-python", help="an interpreter with the mujoco package, for the scene's MuJoCo peer")
    parser.add_argument("--only", choices=["mesh", "pairs", "broad", "bodies", "scene"], help="print only one table")
    args = parser.parse_args()
    if args.only == "mesh":
        print_mesh_rows(mesh_rows(args.data, args.mesh_native, args.repeats))
        return
    if args.only == "pairs":
        print_pairs_rows(pairs_rows(args.pairs_native, args.data, args.repeats))
        return
    if args.only == "broad":
        print_broad_rows(broad_rows(args.broad_native, args.data, args.repeats))
        return
    if args.only == "scene":
        print_scene_rows(scene_rows(args.data, args.scene_native, args.repeats, peer_python=args.peer_python))
        return
    if args.only == "bodies":
        print_mesh_bodies_rows(mesh_bodies_rows(args.data, args.bodies_native, args.repeats))
        return

    print(f"machine: {cpu_model()}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}, NumPy {np.__version__}")
    rows, pairs = python_table(args.repeats)
    print("\nPython-level ns per call: ours vs the boundary floor (median of "
          f"{args.repeats} interleaved repeats)\n")
    print(f"| case | ours ns | floor ns | ours / floor (min-max) |\n|---|---:|---:|---|")
    for label, ours, fl, ratio, lo, hi in rows:
        shown = "-" if ratio is None else f"{ratio:.3f} ({lo:.3f}-{hi:.3f})"
        print(f"| {label} | {ours:.1f} | {fl:.2f} | {shown} |")

    ours, theirs, speedup = reference_row(pairs, max(3, args.repeats // 5))
    print(f"\nbox_box against the pure-Python reference (first 512 pairs): {ours:.0f} ns vs "
          f"{theirs:.0f} ns per pair: {speedup:.0f}x faster\n")

    ratio, lo, hi = thread_scaling(max(3, args.repeats // 3))
    print(f"capsule_triangles, N=100,000 on disjoint outputs: 2 threads give {ratio:.2f}x the "
          f"throughput of 1 (min-max {lo:.2f}-{hi:.2f})\n")

    batch_rows = batch_table(pairs, max(5, args.repeats // 3))
    print("zuli_physics.batch, 4,096 pairs (a pairs array, reused out), ns per pair, against a Python loop "
          "of the single-pair function over the same pairs\n")
    print("| function | batch, 1 thread | batch, 2 threads | Python loop | loop / batch | 2 threads speed-up |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, (one, two, loop, speedup, scaling) in batch_rows.items():
        print(f"| {name} | {one:.1f} | {two:.1f} | {loop:.1f} | {speedup:.1f}x | {scaling:.2f}x |")
    ratio, lo, hi = batch_scaling(max(3, args.repeats // 5))
    print(f"\nbatch.box_box at P = 16,384: 2 threads give {ratio:.2f}x one (min-max {lo:.2f}-{hi:.2f})")
    worst = batch_small_threads(max(3, args.repeats // 5))
    name, p = max(worst, key=worst.get)
    print(f"small batches (P = 1 to 4,096): threads=2 takes at most {worst[(name, p)]:.2f}x the time of "
          f"threads=1 ({name}, P = {p})")
    print(f"tracemalloc over 1,000 calls with out given: {batch_allocation(pairs)} bytes held\n")

    if args.pairs_native:
        print_pairs_rows(pairs_rows(args.pairs_native, args.data, args.repeats))
    if args.broad_native:
        print_broad_rows(broad_rows(args.broad_native, args.data, args.repeats))

    print_mesh_rows(mesh_rows(args.data, args.mesh_native, args.repeats))
    print_mesh_bodies_rows(mesh_bodies_rows(args.data, args.bodies_native, args.repeats))
    print_scene_rows(scene_rows(args.data, args.scene_native, args.repeats, peer_python=args.peer_python))

    if args.native:
        write_native_inputs(pairs, args.data)
        native_table(args.native, args.data, max(5, args.repeats // 2))
        repeats = max(3, args.repeats // 4)
        ns, ratios = batch_against_native(args.native, args.data, pairs, repeats)
        shown = {name: f"{r:.2f}x ({lo:.2f}-{hi:.2f})" for name, (r, lo, hi) in ratios.items()}
        print(f"batch.box_box from Python, 1 thread, against the C++ cores timed back to back with it "
              f"({repeats} repeats): {ns['batch']:.1f} ns per pair; the C++ box chain {ns['box chain/ours']:.1f} ns, "
              f"ratio {shown['box chain/ours']}; ODE's dBoxBox {ns['box chain/ODE dBoxBox']:.1f} ns, "
              f"ratio {shown['box chain/ODE dBoxBox']}\n")


if __name__ == "__main__":
    main()
