"""Scene.contacts against the composition of the public pair functions over
every pair, and against geometry computed independently."""

import itertools
import os
import re

import numpy as np
import pytest

import zuli_physics as zp
from zuli_physics import mesh, Scene, Contacts
from geometry import random_rotations, separation
from meshes import terrain

KINDS = ("sphere", "capsule", "box")
PILES = int(os.environ.get("ZULI_SCENE_PILES", "20"))


def pile(n, seed, size=6.0, spread=1.6):
    """n mixed bodies, a third of each kind, dropped in a heap over the
    terrain of side `size`: many touch each other and the ground."""
    rng = np.random.default_rng(seed)
    k = [n // 3, n // 3, n - 2 * (n // 3)]

    def at(m):
        xy = rng.uniform(0.5, size - 0.5, (m, 2))
        return np.column_stack([xy, rng.uniform(-0.3, spread, m)])

    c = at(k[0])
    spheres = (c, rng.uniform(0.1, 0.5, k[0]))
    mid = at(k[1])
    d = rng.normal(size=(k[1], 3))
    d *= rng.uniform(0, 0.5, (k[1], 1)) / np.linalg.norm(d, axis=1, keepdims=True)
    d[rng.random(k[1]) < 0.1] = 0  # some zero-length capsules
    capsules = (mid - d, mid + d, rng.uniform(0.1, 0.4, k[1]))
    boxes = (at(k[2]), random_rotations(rng, k[2]), rng.uniform(0.1, 0.5, (k[2], 3)))
    return spheres, capsules, boxes


def world(with_meshes, with_planes):
    meshes = []
    if with_meshes:
        V, F = terrain(12)
        meshes = [mesh.TriangleMesh(V, F, active_edges=True), mesh.TriangleMesh(V + [0.0, 0, 0.3], F)]
    planes = ([[0.0, 0, 1], [0.6, 0, 0.8]], [0.1, 2.0]) if with_planes else None
    return meshes, planes


def bodies_by_id(spheres, capsules, boxes):
    """[(kind, args)] in id order, the arguments as the pair functions take them."""
    out = []
    if spheres is not None:
        out += [("sphere", (c, r)) for c, r in zip(*spheres)]
    if capsules is not None:
        out += [("capsule", (p0, p1, r)) for p0, p1, r in zip(*capsules)]
    if boxes is not None:
        out += [("box", (c, R, h)) for c, R, h in zip(*boxes)]
    return out


def reference(meshes, planes, spheres=None, capsules=None, boxes=None, groups=None, masks=None):
    """Every contact as the public functions give it, pair by pair in id
    order: lists (a, b, normal, point, depth, triangle)."""
    bodies = bodies_by_id(spheres, capsules, boxes)
    n_planes = 0 if planes is None else len(planes[1])
    statics = len(meshes) + n_planes
    rows = []

    def allowed(i, j):
        return groups is None or bool(groups[i] & masks[j]) and bool(groups[j] & masks[i])

    def add(a, b, count, normal, points, depths):
        points = np.reshape(points, (-1, 3))
        depths = np.reshape(depths, -1)
        for k in range(int(count)):
            rows.append((a, b, tuple(normal), tuple(points[k]), depths[k], -1))

    for k, m in enumerate(meshes):
        for i, (kind, args) in enumerate(bodies):
            if not allowed(k, statics + i):
                continue
            hit = {"sphere": m.sphere, "capsule": m.capsule, "box": m.box}[kind](*args)
            for t, p, nrm, d in zip(*hit):
                rows.append((k, statics + i, tuple(nrm), tuple(p), d, int(t)))
    for q in range(n_planes):
        n, d = np.asarray(planes[0][q], float), float(planes[1][q])
        for i, (kind, args) in enumerate(bodies):
            if allowed(len(meshes) + q, statics + i):
                add(len(meshes) + q, statics + i, *getattr(zp, f"plane_{kind}")(n, d, *args))
    for i, j in itertools.combinations(range(len(bodies)), 2):
        (ka, a), (kb, b) = bodies[i], bodies[j]
        if allowed(statics + i, statics + j):
            add(statics + i, statics + j, *getattr(zp, f"{ka}_{kb}")(*a, *b))
    return rows


def rows_of(res):
    return [(int(a), int(b), tuple(n), tuple(p), d, int(t))
            for a, b, n, p, d, t in zip(res.a, res.b, res.normal, res.point, res.depth, res.triangle)]


def same_rows(got, want):
    """Equal bit for bit (-0.0 differs from 0.0), order included."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g[0] == w[0] and g[1] == w[1] and g[5] == w[5], (g, w)
        assert np.array(g[2] + g[3] + (g[4],)).tobytes() == np.array(w[2] + w[3] + (w[4],)).tobytes(), (g, w)


@pytest.mark.parametrize("with_meshes, with_planes", [(True, True), (True, False), (False, True), (False, False)])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_equals_the_pair_functions_over_every_pair(with_meshes, with_planes, threads):
    meshes, planes = world(with_meshes, with_planes)
    spheres, capsules, boxes = pile(90, seed=3 + threads)
    res = Scene(meshes, planes).contacts(spheres, capsules, boxes, threads=threads)
    want = reference(meshes, planes, spheres, capsules, boxes)
    assert len(want) > 60
    same_rows(rows_of(res), want)
    assert res.a.dtype == np.int32 and res.b.dtype == np.int32 and res.triangle.dtype == np.int64
    assert (res.a < res.b).all()


@pytest.mark.parametrize("seed", range(PILES))
def test_random_piles_equal_the_pair_functions(seed):
    rng = np.random.default_rng(seed)
    meshes, planes = world(*rng.integers(0, 2, 2).astype(bool))
    n = int(rng.integers(0, 120))
    bodies = pile(n, seed=100 + seed, spread=float(rng.uniform(0.2, 3.0)))
    res = Scene(meshes, planes).contacts(*bodies, threads=int(rng.integers(1, 4)))
    same_rows(rows_of(res), reference(meshes, planes, *bodies))


@pytest.mark.parametrize("scale", [1e-6, 1e6, 1e-150, 1e150])
def test_far_scales_equal_the_pair_functions(scale):
    V, F = terrain(12)
    meshes = [mesh.TriangleMesh(V * scale, F, active_edges=True)]
    planes = ([[0.0, 0, 1]], [0.1 * scale])
    spheres, capsules, boxes = pile(60, seed=12)
    bodies = ((spheres[0] * scale, spheres[1] * scale), tuple(x * scale for x in capsules),
              (boxes[0] * scale, boxes[1], boxes[2] * scale))
    res = Scene(meshes, planes).contacts(*bodies, threads=2)
    want = reference(meshes, planes, *bodies)
    assert len(want) > 30
    same_rows(rows_of(res), want)


def test_same_bits_on_every_thread_count_with_many_tasks():
    V, F = terrain(40)
    meshes = [mesh.TriangleMesh(V, F, active_edges=True)]
    bodies = pile(3000, seed=11, size=20.0)
    scene = Scene(meshes, ([[0.0, 0, 1]], [-0.2]))
    first = scene.contacts(*bodies)
    assert len(first.a) > 3000
    for threads in (2, 3, 4, -1):
        again = scene.contacts(*bodies, threads=threads)
        for x, y in zip(first, again):
            assert x.tobytes() == y.tobytes()


@pytest.mark.parametrize("present", [(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 0), (0, 1, 1), (0, 0, 0)])
def test_kinds_may_be_missing_or_empty(present):
    meshes, planes = world(True, True)
    full = pile(45, seed=8)
    for empty in (False, True):
        given = [b if p else (tuple(x[:0] for x in b) if empty else None) for b, p in zip(full, present)]
        res = Scene(meshes, planes).contacts(*given)
        same_rows(rows_of(res), reference(meshes, planes, *[g if g is not None else None for g in given]))
    res = Scene().contacts()
    assert all(len(x) == 0 for x in res) and res.normal.shape == (0, 3)


def test_groups_and_masks_filter_every_pair():
    meshes, planes = world(True, True)
    spheres, capsules, boxes = pile(60, seed=5)
    ids = len(meshes) + 2 + 60
    rng = np.random.default_rng(2)
    groups = rng.choice([1, 2, 4, 6], ids).astype(np.int64)
    masks = rng.choice([-1, 1, 3, 5], ids).astype(np.int32)
    res = Scene(meshes, planes).contacts(spheres, capsules, boxes, groups=groups, masks=masks, threads=2)
    want = reference(meshes, planes, spheres, capsules, boxes, groups, masks)
    same_rows(rows_of(res), want)
    unfiltered = Scene(meshes, planes).contacts(spheres, capsules, boxes)
    assert 0 < len(res.a) < len(unfiltered.a)


def test_bodies_are_read_in_place_with_any_strides():
    spheres, capsules, boxes = pile(60, seed=9)
    meshes, planes = world(True, True)
    scene = Scene(meshes, planes)
    plain = scene.contacts(spheres, capsules, boxes)

    def odd(a):
        big = np.zeros((2 * len(a),) + a.shape[1:])[::2]  # every other row
        big[...] = a
        big.flags.writeable = False
        return big

    res = scene.contacts(*[tuple(odd(x) for x in kind) for kind in (spheres, capsules, boxes)])
    for x, y in zip(plain, res):
        assert x.tobytes() == y.tobytes()


def test_a_radius_may_be_one_number():
    from fractions import Fraction

    meshes, planes = world(True, True)
    (c, _), (p0, p1, _), boxes = pile(60, seed=13)
    scene = Scene(meshes, planes)
    arrays = scene.contacts((c, np.full(len(c), 0.3)), (p0, p1, np.full(len(p0), 0.2)), boxes)
    for r, rc in ((0.3, 0.2), (np.float64(0.3), Fraction(1, 5))):
        numbers = scene.contacts((c, r), (p0, p1, rc), boxes)
        assert all(x.tobytes() == y.tobytes() for x, y in zip(arrays, numbers))
    with pytest.raises(ValueError, match="row 0 has r = -0.5; radii must be >= 0"):
        scene.contacts((c, -0.5))


def overlapping_pairs(parts):
    """Pairs of ids (bodies only) that truly overlap by more than 1e-6, from
    the support-function separation of every pair (no routine of the library
    involved). parts: [(kind, dict of arrays)] in id order."""
    bodies = [(kind, i, {k: v[i] for k, v in shape.items()}) for kind, shape in parts
              for i in range(len(next(iter(shape.values()))))]
    kinds = [b[0] for b in bodies]
    found = set()
    for ka, kb in itertools.combinations_with_replacement(KINDS, 2):
        idx = [(i, j) for i, j in itertools.combinations(range(len(bodies)), 2) if (kinds[i], kinds[j]) == (ka, kb)]
        if not idx:
            continue
        a = {k: np.array([bodies[i][2][k] for i, _ in idx]) for k in bodies[idx[0][0]][2]}
        b = {k: np.array([bodies[j][2][k] for _, j in idx]) for k in bodies[idx[0][1]][2]}
        f, _ = separation(ka, a, kb, b, coarse=800, seeds=2, rounds=40)
        found |= {pair for pair, x in zip(idx, f) if x > 1e-6}
    return found


def test_every_truly_overlapping_pair_is_found():
    spheres, capsules, boxes = pile(45, seed=21, size=3.0, spread=0.8)
    res = Scene().contacts(spheres, capsules, boxes)
    truth = overlapping_pairs([("sphere", dict(c=spheres[0], r=spheres[1])),
                               ("capsule", dict(p0=capsules[0], p1=capsules[1], r=capsules[2])),
                               ("box", dict(c=boxes[0], R=boxes[1], h=boxes[2]))])
    assert len(truth) > 10
    assert truth <= set(zip(res.a.tolist(), res.b.tolist()))


def test_out_is_written_in_place_and_reused():
    meshes, planes = world(True, True)
    scene = Scene(meshes, planes)
    bodies = pile(90, seed=4)
    want = scene.contacts(*bodies)
    out = Contacts.empty(len(want.a) + 50)
    for _ in range(2):
        res = scene.contacts(*bodies, out=out)
        for got, full, fresh in zip(res, out, want):
            assert np.shares_memory(got, full) and got.base is not None
            assert got.tobytes() == fresh.tobytes()
    # A plain tuple works too.
    res = scene.contacts(*bodies, out=tuple(out))
    assert res.depth.tobytes() == want.depth.tobytes()


def test_out_without_room_is_refused_and_untouched():
    scene = Scene(*world(True, True))
    bodies = pile(90, seed=4)
    k = len(scene.contacts(*bodies).a)
    out = Contacts.empty(k - 1)
    for x in out:
        x.fill(7)
    with pytest.raises(ValueError, match=rf"this frame has {k} contacts, and 'out' has room for {k - 1} rows"):
        scene.contacts(*bodies, out=out)
    assert all((x == 7).all() for x in out)


def test_out_arrays_are_checked():
    scene = Scene()
    out = list(Contacts.empty(10))
    spheres = (np.zeros((2, 3)), np.ones(2))
    for k, bad, msg in [
        (0, np.empty(10, np.int64), r"'out.a' must be .*int32"),
        (2, np.empty((10, 2)), r"'out.normal' must have shape \(L, 3\) with L = 10"),
        (5, np.empty(10, np.int64)[::2], r"'out.triangle'"),
        (4, np.empty(10).view(), None),
    ]:
        given = list(out)
        given[k] = bad
        if msg is None:
            given[k].flags.writeable = False
            msg = "out.depth"
        with pytest.raises((TypeError, ValueError), match=msg):
            scene.contacts(spheres, out=tuple(given))
    shared = list(out)
    shared[3] = shared[2]
    with pytest.raises(ValueError, match="out.normal and out.point share memory"):
        scene.contacts(spheres, out=tuple(shared))
    with pytest.raises(TypeError, match="'out' must be a Contacts"):
        scene.contacts(spheres, out=out[:5])


BAD_BODIES = [
    ("spheres", 0, 1, np.nan, r"argument 'spheres': row 1 has c\[0\] = nan; coordinates must be finite"),
    ("spheres", 1, 2, -0.5, r"argument 'spheres': row 2 has r = -0.5; radii must be >= 0"),
    ("spheres", 1, 0, np.inf, r"argument 'spheres': row 0 has r = inf; radii must be finite"),
    ("capsules", 1, 3, np.inf, r"argument 'capsules': row 3 has p1\[0\] = inf"),
    ("capsules", 2, 1, -1e-300, r"argument 'capsules': row 1 has r = -1e-300; radii must be >= 0"),
    ("boxes", 1, 2, np.nan, r"argument 'boxes': row 2 has R\[0, 0\] = nan; rotations must be finite"),
    ("boxes", 2, 0, -0.25, r"argument 'boxes': row 0 has h\[0\] = -0.25; half-extents must be >= 0"),
    ("boxes", 0, 4, -np.inf, r"argument 'boxes': row 4 has c\[0\] = -inf"),
]


@pytest.mark.parametrize("kind, part, row, value, msg", BAD_BODIES)
def test_bad_bodies_are_refused_naming_kind_row_and_value(kind, part, row, value, msg):
    bodies = dict(zip(("spheres", "capsules", "boxes"), [tuple(np.array(x) for x in b) for b in pile(15, seed=1)]))
    target = bodies[kind][part]
    target[(row,) + (0,) * (target.ndim - 1)] = value
    out = Contacts.empty(1000)
    out.depth.fill(3.0)
    with pytest.raises(ValueError, match=msg):
        Scene(*world(True, True)).contacts(**bodies, out=out)
    assert (out.depth == 3.0).all()


@pytest.mark.parametrize("kwargs, error, msg", [
    (dict(spheres=np.zeros((2, 3))), TypeError, r"'spheres' must be None or a tuple \(c, r\)"),
    (dict(spheres=(np.zeros((2, 3)),)), TypeError, r"'spheres' must be a tuple .* not 1 item"),
    (dict(spheres=(np.zeros((2, 3)), np.ones(3))), ValueError, r"'spheres\[1\]'.*\(S,\) with S = 2"),
    (dict(capsules=(np.zeros((2, 3)), np.zeros((2, 3), np.float32), np.ones(2))), TypeError, r"'capsules\[1\]'"),
    (dict(boxes=(np.zeros((2, 3)), np.zeros((2, 3)), np.ones((2, 3)))), ValueError, r"'boxes\[1\]'.*\(B, 3, 3\)"),
    (dict(spheres=([[0.0, 0, 0]], [1.0])), TypeError, r"'spheres\[0\]'"),
    (dict(groups=np.ones(1, np.int64)), ValueError, "'groups' and 'masks' go together"),
    (dict(spheres=(np.zeros((2, 3)), np.ones(2)), groups=np.ones(2, np.int64), masks=np.ones(2, np.int64)),
     ValueError, r"'groups'.*\(3,\): one for each static shape and body"),
    (dict(threads=True), TypeError, "threads"),
])
def test_bad_arguments_name_the_argument(kwargs, error, msg):
    with pytest.raises(error, match=msg):
        Scene(planes=([0.0, 0, 1], 0.0)).contacts(**kwargs)


@pytest.mark.parametrize("args, error, msg", [
    (dict(meshes=[object()]), TypeError, "item 0 must be a zuli_physics.mesh.TriangleMesh, not object"),
    (dict(meshes=3), TypeError, "'meshes' must be a sequence of TriangleMesh"),
    (dict(planes=([0.0, 0, 2], 0.0)), ValueError, "plane 0's normal has length 2.0"),
    (dict(planes=([[0.0, 0, 1], [0, 0, 1]], [0.0, np.nan])), ValueError, "plane 1 has"),
    (dict(planes=([[0.0, 0]], [0.0])), ValueError, r"n must have shape \(Q, 3\)"),
    (dict(planes=[1, 2, 3]), TypeError, "'planes' must be None or a tuple"),
])
def test_bad_static_world_is_refused(args, error, msg):
    with pytest.raises(error, match=msg):
        Scene(**args)


def test_scene_keeps_its_world():
    V, F = terrain(4)
    m = mesh.TriangleMesh(V, F)
    normals = np.array([[0.0, 0, 1]])
    scene = Scene([m], (normals, [0.5]))
    normals[0] = [1.0, 0, 0]  # the scene holds a copy
    assert scene.meshes == (m,) and scene.static_count == 2
    assert scene.planes[0].tolist() == [[0.0, 0, 1]] and not scene.planes[0].flags.writeable
    assert re.fullmatch(r"Scene\(1 meshes, 1 planes\)", repr(scene))
    res = scene.contacts(spheres=(np.array([[1.0, 1, 0.7]]), np.array([0.3])))
    assert res.a.tolist() == [1] and res.b.tolist() == [2]


def test_a_frame_with_out_allocates_nothing_large():
    import tracemalloc

    scene = Scene(*world(True, True))
    bodies = pile(300, seed=6)
    out = Contacts.empty(20000)
    scene.contacts(*bodies, out=out)
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        for _ in range(5):
            scene.contacts(*bodies, out=out)
        grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(before, "filename"))
    finally:
        tracemalloc.stop()
    assert grown < 4096


def test_threads_calling_one_scene_get_their_own_frames():
    import threading

    scene = Scene(*world(True, True))
    frames = [pile(300, seed=s) for s in range(4)]
    want = [scene.contacts(*f) for f in frames]
    got = [[None] * 5 for _ in frames]

    def run(k):
        for r in range(5):
            got[k][r] = scene.contacts(*frames[k], threads=2)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for k in range(4):
        for res in got[k]:
            assert all(x.tobytes() == y.tobytes() for x, y in zip(res, want[k]))


def test_out_views_of_an_ndarray_subclass_may_call_the_scene_again():
    scene = Scene(*world(False, True))
    bodies = pile(30, seed=2)

    class Calls(np.ndarray):
        def __getitem__(self, key):
            scene.contacts(*bodies)  # the scene is free again by now
            return super().__getitem__(key)

    out = Contacts(*(x.view(Calls) for x in Contacts.empty(500)))
    res = scene.contacts(*bodies, out=out)
    assert res.depth.tobytes() == scene.contacts(*bodies).depth.tobytes()
