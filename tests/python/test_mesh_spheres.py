"""TriangleMesh.sphere and .spheres, and active edges, against geometry
computed independently of the library."""

import os
import pickle

import numpy as np
import pytest
from meshes import soup, terrain

from zuli_physics import mesh

QUERIES = int(os.environ.get("ZULI_MESH_QUERIES", "10000"))


def point_triangle(p, tris):
    """Closest points of triangles (T, 3, 3) to the point p and their
    distances: the projection when it falls inside (by the signs of three
    edge tests), else the nearest of the three edges (by clamped projection
    onto each). Degenerate triangles get an infinite distance."""
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    n = np.cross(b - a, c - a)
    area2 = np.einsum("ij,ij->i", n, n)
    with np.errstate(invalid="ignore", divide="ignore"):
        foot = p - n * (np.einsum("ij,ij->i", p - a, n) / area2)[:, None]
        inside = np.ones(len(tris), bool)
        for u, w in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("ij,ij->i", np.cross(w - u, foot - u), n) >= 0
        best = np.where(inside[:, None], foot, np.nan)
        best_d = np.where(inside, np.linalg.norm(p - foot, axis=1), np.inf)
        for u, w in ((a, b), (b, c), (c, a)):
            e = w - u
            t = np.clip(np.einsum("ij,ij->i", p - u, e) / np.einsum("ij,ij->i", e, e), 0, 1)
            q = u + e * t[:, None]
            d = np.linalg.norm(p - q, axis=1)
            take = d < best_d
            best = np.where(take[:, None], q, best)
            best_d = np.where(take, d, best_d)
    degenerate = ~(area2 > 0)
    best_d[degenerate] = np.inf
    return best, best_d


def sphere_queries(rng, n, lo, hi, radius):
    c = rng.uniform(lo, hi, (n, 3))
    r = rng.choice(radius, n)
    return c, r


def meshes():
    V, F = terrain(32)
    yield "terrain", mesh.TriangleMesh(V, F), V[F]
    for scale in (1.0, 1e-6, 1e6):
        tris = soup(300, 2) * scale
        yield f"soup{scale:g}", mesh.TriangleMesh.from_triangles(tris), tris


@pytest.mark.parametrize("name, m, tris", list(meshes()), ids=lambda x: x if isinstance(x, str) else "")
def test_spheres_against_point_triangle_distance(name, m, tris):
    rng = np.random.default_rng(8)
    lo, hi = tris.reshape(-1, 3).min(0), tris.reshape(-1, 3).max(0)
    size = (hi - lo).max()
    centres, radii = sphere_queries(rng, QUERIES // 4, lo - 0.1 * size, hi + 0.1 * size,
                                    np.array([0.01, 0.05, 0.2]) * size)
    tol = 1e-9 * size
    for c, r in zip(centres, radii):
        got = m.sphere(c, r)
        near, dist = point_triangle(c, tris)
        want = np.nonzero(dist < r)[0]
        borderline = np.nonzero(np.abs(dist - r) <= tol)[0]
        assert set(got.triangle) ^ set(want) <= set(borderline), (name, c, r)
        for k, t in enumerate(got.triangle):
            assert np.allclose(got.points[k], near[t], atol=tol)
            assert abs(got.depths[k] - (r - dist[t])) <= tol
            assert abs(np.linalg.norm(got.normals[k]) - 1) < 1e-12
            if dist[t] > tol:
                assert np.allclose(got.normals[k], (c - near[t]) / dist[t], atol=1e-6)
        assert np.all(np.diff(got.triangle) > 0)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_spheres_equal_single_queries(threads):
    V, F = terrain(32)
    m = mesh.TriangleMesh(V, F, active_edges=True)
    rng = np.random.default_rng(3)
    c = rng.uniform([0, 0, -0.5], [16, 16, 0.8], (700, 3))
    r = rng.uniform(0.05, 0.6, 700)
    offsets, hits = m.spheres(c, r, threads=threads)
    for j in range(700):
        one = m.sphere(c[j], r[j])
        for got, want in zip(hits, one):
            assert np.array_equal(got[offsets[j]:offsets[j + 1]], want)


def grid_floor(k, z=0.0, spacing=1.0):
    x = np.arange(k + 1) * spacing
    V = np.array([[i, j, z] for i in x for j in x])
    idx = np.arange((k + 1) ** 2).reshape(k + 1, k + 1)
    a, b, c, d = idx[:-1, :-1], idx[1:, :-1], idx[1:, 1:], idx[:-1, 1:]
    F = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return V, F


@pytest.mark.parametrize("spacing", [0.1, 1.0, 7.0])
def test_flat_floor_gives_no_ghost_normals_with_active_edges(spacing):
    V, F = grid_floor(6, z=0.25, spacing=spacing)
    plain, active = mesh.TriangleMesh(V, F), mesh.TriangleMesh(V, F, active_edges=True)
    welded = mesh.TriangleMesh.from_triangles(V[F], active_edges=True)
    rng = np.random.default_rng(1)
    span = 6 * spacing
    # Spheres over the inside of the floor, centres exactly above shared
    # edges and vertices included, resting 0 to 0.08 deep.
    c = rng.uniform([0.2 * span, 0.2 * span, 0], [0.8 * span, 0.8 * span, 0], (400, 3))
    c[:100, 0] = np.round(c[:100, 0] / spacing) * spacing
    c[100:150, :2] = np.round(c[100:150, :2] / spacing) * spacing
    r = rng.uniform(0.1, 0.5, 400) * min(1.0, spacing * 2)
    c[:, 2] = 0.25 + r - rng.uniform(0, 0.08, 400) * r
    ghosts = 0
    for ci, ri in zip(c, r):
        for m in (active, welded):
            hits = m.sphere(ci, ri)
            assert len(hits.triangle) > 0
            assert np.all(hits.normals == [0.0, 0.0, 1.0]), hits.normals
            assert np.all(hits.depths == ri - (ci[2] - 0.25))
        ghosts += int((plain.sphere(ci, ri).normals[:, 2] < 1 - 1e-12).any())
    assert ghosts > 0  # without active edges some contacts tilt


def test_convex_ridge_and_floor_border_keep_their_edge_normals():
    # A roof: two triangles meeting at a ridge along y at x = 0, z = 1.
    V = np.array([[-2, -1, 0], [0, -1, 1], [0, 1, 1], [-2, 1, 0], [2, -1, 0], [2, 1, 0]], float)
    F = np.array([[0, 1, 2], [0, 2, 3], [1, 4, 5], [1, 5, 2]])
    m = mesh.TriangleMesh(V, F, active_edges=True)
    hits = m.sphere(np.array([0.0, 0.0, 1.3]), 0.4)  # right above the ridge
    assert len(hits.triangle) > 0 and np.allclose(hits.normals, [0, 0, 1])  # the edge's own normal: straight up
    V2, F2 = grid_floor(3)
    floor = mesh.TriangleMesh(V2, F2, active_edges=True)
    over = floor.sphere(np.array([3.2, 1.5, 0.1]), 0.3)  # hanging over the floor's border
    assert len(over.triangle) > 0 and (over.normals[:, 0] > 0.1).all()


def test_active_edges_pickle_and_report_themselves():
    V, F = terrain(16)
    m = mesh.TriangleMesh(V, F, active_edges=True)
    assert m.active_edges and not mesh.TriangleMesh(V, F).active_edges
    back = pickle.loads(pickle.dumps(m))
    assert back.active_edges and back.nbytes == m.nbytes
    c = np.array([3.3, 4.1, 0.3])
    for got, want in zip(back.sphere(c, 0.5), m.sphere(c, 0.5)):
        assert np.array_equal(got, want)
    # A state of the earlier layout, without flags, still loads.
    plain = mesh.TriangleMesh(V, F)
    state = plain.__getstate__()
    old = (3, state[1], state[2], state[3], state[6])
    fresh = mesh.TriangleMesh.__new__(mesh.TriangleMesh)
    fresh.__setstate__(old)
    assert not fresh.active_edges and fresh.triangle_count == plain.triangle_count


def test_memory_for_active_edges_is_one_byte_a_triangle():
    V, F = terrain(32)
    assert mesh.TriangleMesh(V, F, active_edges=True).nbytes - mesh.TriangleMesh(V, F).nbytes == len(F)


@pytest.mark.parametrize("bad", [1, None, "yes", np.bool_(True)])
def test_active_edges_takes_a_bool(bad):
    V, F = terrain(2)
    with pytest.raises(TypeError, match="'active_edges' must be True or False"):
        mesh.TriangleMesh(V, F, active_edges=bad)


def test_spheres_that_are_not_finite_touch_nothing():
    V, F = terrain(8)
    m = mesh.TriangleMesh(V, F)
    for c, r in [((1, 1, 0.1), np.nan), ((1, np.nan, 0.1), 0.5), ((1, 1, np.inf), 0.5), ((1, 1, 0.1), np.inf)]:
        assert len(m.sphere(np.array(c, float), r).triangle) == 0


# ------------------------------------------------------------------ boxes

def random_boxes(rng, n, lo, hi, size):
    from geometry import random_rotations
    c = rng.uniform(lo, hi, (n, 3))
    R = random_rotations(rng, n)
    flat = rng.random(n) < 0.3
    R[flat] = np.eye(3)
    h = rng.uniform(0.2, 1.0, (n, 3)) * size
    return c, R, h


@pytest.mark.parametrize("name, m, tris", list(meshes()), ids=lambda x: x if isinstance(x, str) else "")
def test_boxes_against_an_independent_separating_axis_test(name, m, tris):
    from geometry import box_triangle_overlap, separation, support_at
    rng = np.random.default_rng(12)
    lo, hi = tris.reshape(-1, 3).min(0), tris.reshape(-1, 3).max(0)
    size = (hi - lo).max()
    c, R, h = random_boxes(rng, QUERIES // 4, lo, hi, 0.04 * size)
    tol = 1e-9 * size
    for j in range(len(c)):
        got = m.box(c[j], R[j], h[j], reduce=False)
        n = len(tris)
        overlap = box_triangle_overlap(np.repeat(c[j:j + 1], n, 0), np.repeat(R[j:j + 1], n, 0),
                                       np.repeat(h[j:j + 1], n, 0), tris)
        area = np.linalg.norm(np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]), axis=1)
        want = set(np.nonzero((overlap > tol) & (area > 0))[0])
        borderline = set(np.nonzero(np.abs(overlap) <= tol)[0])
        found = set(got.triangle.tolist())
        assert found ^ want <= borderline, (name, j)
        assert np.all(np.diff(got.triangle) >= 0)
        if not found:
            continue
        # Per triangle: the largest depth is its least translation.
        ids = np.array(sorted(found))
        deepest = np.array([got.depths[got.triangle == t].max() for t in ids])
        normal = np.array([got.normals[got.triangle == t][0] for t in ids])
        k = len(ids)
        box = {"c": np.repeat(c[j:j + 1], k, 0), "R": np.repeat(R[j:j + 1], k, 0), "h": np.repeat(h[j:j + 1], k, 0)}
        tri = {"t": tris[ids]}
        f, _ = separation("triangle", tri, "box", box, coarse=600, seeds=2, rounds=40)
        attained = support_at("triangle", tri, "box", box, -normal)
        assert np.all(np.abs(attained - deepest) <= tol * 10), (name, j)
        assert np.all(deepest <= f + tol * 10), (name, j)
        assert np.all(got.depths >= -tol) and np.all(np.abs(np.linalg.norm(got.normals, axis=1) - 1) < 1e-12)
        # Every point lies on its triangle, and in the box up to its depth
        # (a tilted box's face points projected onto the triangle's plane).
        pts_local = np.einsum("ij,ni->nj", R[j], got.points - c[j])
        outside = np.linalg.norm(np.maximum(np.abs(pts_local) - h[j], 0), axis=1)
        assert np.all(outside <= got.depths + tol)
        for point, t in zip(got.points, got.triangle):
            assert point_triangle(point, tris[t:t + 1])[1][0] <= tol


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("reduce", [False, True])
def test_boxes_equal_single_queries(threads, reduce):
    V, F = terrain(32)
    m = mesh.TriangleMesh(V, F, active_edges=True)
    rng = np.random.default_rng(5)
    c, R, h = random_boxes(rng, 300, [0, 0, -0.3], [16, 16, 0.6], 1.0)
    offsets, hits = m.boxes(c, R, h, reduce=reduce, threads=threads)
    for j in range(300):
        one = m.box(c[j], R[j], h[j], reduce=reduce)
        for got, want in zip(hits, one):
            assert np.array_equal(got[offsets[j]:offsets[j + 1]], want)


@pytest.mark.parametrize("spacing", [0.25, 1.0, 6.0])
def test_a_box_resting_flat_keeps_its_footprint(spacing):
    # A floor wider than any box's reach: its border edges are active.
    V, F = grid_floor(int(12 / spacing) if spacing < 6 else 4, spacing=spacing)
    m = mesh.TriangleMesh(V, F, active_edges=True)
    span = V[:, 0].max()
    rng = np.random.default_rng(2)
    for _ in range(40):
        yaw = rng.uniform(0, 2 * np.pi)
        R = np.array([[np.cos(yaw), -np.sin(yaw), 0], [np.sin(yaw), np.cos(yaw), 0], [0, 0, 1]])
        h = np.array([rng.uniform(0.3, 1.0), rng.uniform(0.3, 1.0), 0.4])
        c = np.array([rng.uniform(0.3, 0.7) * span, rng.uniform(0.3, 0.7) * span, 0.4 - 0.03])
        hits = m.box(c, R, h)
        assert 3 <= len(hits.triangle) <= 4
        assert np.all(hits.normals == [0.0, 0.0, 1.0]) and np.allclose(hits.depths, 0.03)
        local = (hits.points - c) @ R
        hull = local[:, :2]
        # The kept points span at least 80% of the bottom face.
        from scipy.spatial import ConvexHull
        area = ConvexHull(hull).volume if len(hull) >= 3 else 0.0
        assert area >= 0.8 * 4 * h[0] * h[1], (area, 4 * h[0] * h[1])


def test_a_box_in_a_crease_keeps_both_faces():
    # A V-shaped valley along y: two planes at 45 degrees.
    V = np.array([[-2, -2, 2], [0, -2, 0], [0, 2, 0], [-2, 2, 2], [2, -2, 2], [2, 2, 2]], float)
    F = np.array([[0, 1, 2], [0, 2, 3], [1, 4, 5], [1, 5, 2]])
    m = mesh.TriangleMesh(V, F, active_edges=True)
    hits = m.box(np.array([0.0, 0.0, 0.6]), np.eye(3), np.array([0.5, 0.5, 0.5]))
    normals = {tuple(np.round(n, 6)) for n in hits.normals}
    assert len(normals) == 2 and all(abs(n[0]) > 0.5 for n in normals)


def test_boxes_refuse_and_ignore_bad_values():
    V, F = terrain(8)
    m = mesh.TriangleMesh(V, F)
    with pytest.raises(ValueError, match="'hb' has half-extent -1.0 on axis 1"):
        m.box(np.zeros(3), np.eye(3), np.array([1.0, -1.0, 1.0]))
    with pytest.raises(ValueError, match="'hb': row 1 has half-extent"):
        m.boxes(np.zeros((2, 3)), np.stack([np.eye(3)] * 2), np.array([[1.0, 1, 1], [1, 1, -2]]))
    with pytest.raises(TypeError, match="'reduce' must be True or False"):
        m.box(np.zeros(3), np.eye(3), np.ones(3), reduce=1)
    assert len(m.box(np.array([1, np.nan, 0]), np.eye(3), np.ones(3)).triangle) == 0
