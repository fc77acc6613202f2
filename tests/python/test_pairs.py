"""The pair kinds among planes, spheres, capsules and boxes beyond the core
module's: plane_sphere, plane_capsule, plane_box, sphere_capsule,
capsule_capsule and capsule_box, single pairs, batch rows and twins.

The contract is checked against geometry computed independently
(geometry.py: support functions and brute-force minimisation), never
against the routines' own helpers."""

import math
import os

import numpy as np
import pytest
from conftest import same
from geometry import (box_excess, distance_between_segments, distance_segment_box, distance_to_segment,
                      random_rotations, separation, support_at)

import zuli_physics as zp
from zuli_physics import batch, collide

CASES = int(os.environ.get("ZULI_PAIR_CASES", "10000"))
KINDS = ["plane_sphere", "plane_capsule", "plane_box", "sphere_capsule", "capsule_capsule", "capsule_box"]
MOST = {"plane_sphere": 1, "plane_capsule": 2, "plane_box": 4, "sphere_capsule": 1, "capsule_capsule": 2,
        "capsule_box": 2}
I3 = np.eye(3)


def v(*xs):
    return np.array(xs, dtype=np.float64)


# ------------------------------------------------------------- generators

def _unit(rng, n):
    u = rng.normal(size=(n, 3))
    return u / np.linalg.norm(u, axis=1, keepdims=True)


def _capsules(rng, n, spread):
    """Capsules of every kind: points, short, long, some parallel to a world axis."""
    p0 = rng.normal(size=(n, 3)) * spread
    d = _unit(rng, n)
    axis = rng.random(n) < 0.2
    d[axis] = np.eye(3)[rng.integers(0, 3, axis.sum())]
    length = rng.choice([0.0, 1e-7, 0.2, 1.0, 3.0], n)
    return {"p0": p0, "p1": p0 + d * length[:, None], "r": rng.choice([0.0, 0.05, 0.3, 0.7], n)}


def _spheres(rng, n, spread):
    return {"c": rng.normal(size=(n, 3)) * spread, "r": rng.choice([0.0, 0.1, 0.4, 1.0], n)}


def _boxes(rng, n, spread):
    R = random_rotations(rng, n)
    aligned = rng.random(n) < 0.2
    R[aligned] = I3
    return {"c": rng.normal(size=(n, 3)) * spread, "R": R, "h": rng.uniform(0.05, 1.0, (n, 3))}


def _parallel_partner(rng, a, n):
    """Capsules lying along the first ones (side by side, within a degree or exactly)."""
    d = a["p1"] - a["p0"]
    tilt = rng.normal(size=(n, 3)) * rng.choice([0.0, 0.01], n)[:, None] * np.linalg.norm(d, axis=1)[:, None]
    shift = _unit(rng, n) * rng.uniform(0.0, 1.0, n)[:, None] + d * rng.uniform(-0.5, 0.5, n)[:, None]
    return {"p0": a["p0"] + shift, "p1": a["p1"] + shift + tilt, "r": rng.choice([0.1, 0.4, 0.7], n)}


def _args(kind, a, b):
    if kind == "sphere_capsule":
        return a["c"], a["r"], b["p0"], b["p1"], b["r"]
    if kind == "capsule_capsule":
        return a["p0"], a["p1"], a["r"], b["p0"], b["p1"], b["r"]
    if kind == "capsule_box":
        return a["p0"], a["p1"], a["r"], b["c"], b["R"], b["h"]
    raise KeyError(kind)


def configurations(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind.startswith("plane_"):
        plane = {"n": _unit(rng, n), "d": rng.normal(size=n) * 0.5}
        body = {"sphere": _spheres, "capsule": _capsules, "box": _boxes}[kind[6:]](rng, n, 0.8)
        return plane, body
    if kind == "sphere_capsule":
        return _spheres(rng, n, 0.8), _capsules(rng, n, 0.8)
    if kind == "capsule_capsule":
        a = _capsules(rng, n, 0.8)
        b = _capsules(rng, n, 0.8)
        side = rng.random(n) < 0.4
        partner = _parallel_partner(rng, a, n)
        for key in b:
            b[key][side] = partner[key][side]
        return a, b
    a = _capsules(rng, n, 1.0)
    return a, _boxes(rng, n, 0.5)


def run(kind, a, b, i):
    if kind.startswith("plane_"):
        body = {k: x[i] for k, x in b.items()}
        rest = {"plane_sphere": ("c", "r"), "plane_capsule": ("p0", "p1", "r"), "plane_box": ("c", "R", "h")}[kind]
        return getattr(zp, kind)(a["n"][i], a["d"][i], *(body[k] for k in rest))
    return getattr(zp, kind)(*(x[i] for x in _args(kind, a, b)))


def plane_reference(kind, plane, body):
    """Exactly: how far the body must rise along n to clear the plane, d + h_body(-n)."""
    n = plane["n"]
    if kind == "plane_sphere":
        low = np.einsum("nk,nk->n", n, body["c"]) - body["r"]
    elif kind == "plane_capsule":
        low = np.minimum(np.einsum("nk,nk->n", n, body["p0"]), np.einsum("nk,nk->n", n, body["p1"])) - body["r"]
    else:
        along = np.abs(np.einsum("nij,ni->nj", body["R"], n))
        low = np.einsum("nk,nk->n", n, body["c"]) - np.einsum("nj,nj->n", along, body["h"])
    return plane["d"] - low


def inside_excess(kind_shape, shape, rows, pts):
    """How far each point lies outside the shape of its row (0 inside)."""
    if kind_shape == "plane":
        return np.maximum(np.einsum("nk,nk->n", pts, shape["n"][rows]) - shape["d"][rows], 0)
    if kind_shape == "sphere":
        return np.maximum(np.linalg.norm(pts - shape["c"][rows], axis=1) - shape["r"][rows], 0)
    if kind_shape == "capsule":
        d = distance_to_segment(pts, shape["p0"][rows], shape["p1"][rows])
        return np.maximum(d - shape["r"][rows], 0)
    return box_excess(pts, shape["c"][rows], shape["R"][rows], shape["h"][rows])


SHAPES = {"plane_sphere": ("plane", "sphere"), "plane_capsule": ("plane", "capsule"), "plane_box": ("plane", "box"),
          "sphere_capsule": ("sphere", "capsule"), "capsule_capsule": ("capsule", "capsule"),
          "capsule_box": ("capsule", "box")}


# ---------------------------------------------- the contract, independently

@pytest.mark.parametrize("kind", KINDS)
def test_contacts_against_independent_geometry(kind):
    """A contact exactly when the shapes overlap; the normal and the largest
    depth are the least translation of the second body; every depth is at
    most that; every point lies in both bodies; a unit normal, no NaN."""
    total, tol = 0, 1e-9
    for seed in range(max(1, CASES // 2500)):
        n = min(2500, CASES - total)
        if n <= 0:
            break
        a, b = configurations(kind, n, seed)
        kind_a, kind_b = SHAPES[kind]
        results = [run(kind, a, b, i) for i in range(n)]
        count = np.array([r[0] for r in results])
        assert count.max() <= MOST[kind]
        has = count > 0
        depth = np.array([max(r[3]) if r[0] else np.nan for r in results])
        normal = np.array([r[1] for r in results])
        if kind_a == "plane":
            f = plane_reference(kind, a, b)
            assert np.array_equal(has, f >= -tol) or not np.any(has != (f >= 0)), "contact exactly when overlapping"
            assert np.all(np.abs(f[has] - depth[has]) <= tol), "depth is the least translation"
            assert np.array_equal(normal[has], a["n"][has]), "the normal is the plane's"
            mismatch = has != (f >= 0)
            assert np.all(np.abs(f[mismatch]) <= tol)
        else:
            attained = support_at(kind_a, a, kind_b, b, -normal)
            assert np.all(np.abs(attained[has] - depth[has]) <= tol), "moving B by the depth along the normal clears A"
            if kind == "capsule_box":
                gap = distance_segment_box(a["p0"], a["p1"], b["c"], b["R"], b["h"]) - a["r"]
                # Penetrating axes: the least translation, found by search
                # (an upper bound: no direction may separate by less).
                f, _ = separation(kind_a, a, kind_b, b)
                deep = has & (gap <= tol)
                assert np.all(depth[deep] <= f[deep] + tol), "no direction separates by less"
                apart = has & (gap > tol)
                assert np.all(np.abs(depth[apart] + gap[apart]) <= tol), "apart: the radius less the distance"
            else:
                # Round cores: the least translation is the sum of the radii
                # less the cores' distance, computed exactly.
                if kind == "sphere_capsule":
                    core = distance_to_segment(a["c"], b["p0"], b["p1"])
                else:
                    core = distance_between_segments(a["p0"], a["p1"], b["p0"], b["p1"])
                gap = core - (a["r"] + b["r"])
                assert np.all(np.abs(depth[has] + gap[has]) <= tol), "depth is the least translation"
            assert np.all(gap[~has] > -tol), "every overlapping pair has a contact"
            assert np.all(gap[has] <= tol), "no contact without overlap"
            assert np.all(depth[has] >= -tol)
        assert np.allclose(np.linalg.norm(normal[has], axis=1), 1.0, atol=1e-12)
        assert not np.isnan(normal).any()
        rows = np.array([i for i in range(n) for _ in range(count[i])], dtype=np.int64)
        pts = np.array([p for r in results for p in r[2]]).reshape(-1, 3)
        deps = np.array([x for r in results for x in r[3]])
        assert np.all(deps <= depth[rows] + tol) and np.all(deps >= -tol)
        if not kind.startswith("plane_"):
            first = np.concatenate([[0], np.cumsum(count)[:-1]])[has]
            assert np.array_equal(deps[first], depth[has]), "the first contact is the deepest"
        size = 1 + np.abs(pts).max(1) if len(pts) else 1
        assert np.all(inside_excess(kind_a, a, rows, pts) <= tol * size), "points lie in the first body"
        assert np.all(inside_excess(kind_b, b, rows, pts) <= tol * size), "points lie in the second body"
        total += n


@pytest.mark.parametrize("kind", KINDS)
def test_twins_give_the_same_bits(kind):
    a, b = configurations(kind, 3000, 99)
    for i in range(3000):
        native = run(kind, a, b, i)
        args = None
        if kind.startswith("plane_"):
            rest = {"plane_sphere": ("c", "r"), "plane_capsule": ("p0", "p1", "r"), "plane_box": ("c", "R", "h")}
            args = (a["n"][i], a["d"][i], *(b[k][i] for k in rest[kind]))
        else:
            args = tuple(x[i] for x in _args(kind, a, b))
        assert same(getattr(collide, kind)(*args), native), (kind, i)


# ------------------------------------------------------------ scenarios

def tilted(deg):
    t = math.radians(deg)
    return np.array([[math.cos(t), 0, -math.sin(t)], [0, 1, 0], [math.sin(t), 0, math.cos(t)]])


@pytest.mark.parametrize("tilt", [0.0, 1.0])
def test_capsule_lying_on_a_box_face_reports_both_ends(tilt):
    ends = [tilted(tilt) @ v(-0.5, 0.2, 0) + v(0, 0, 1.25), tilted(tilt) @ v(0.5, 0.2, 0) + v(0, 0, 1.25)]
    count, normal, points, depths = zp.capsule_box(ends[0], ends[1], 0.3, v(0, 0, 0), I3, v(1, 1, 1))
    assert count == 2 and normal == (-0.0, -0.0, -1.0)
    assert sorted(round(p[0], 12) for p in points) == pytest.approx([ends[0][0], ends[1][0]])
    want = sorted(0.3 - (e[2] - 1.0) for e in ends)
    assert sorted(depths) == pytest.approx(want, abs=1e-12)
    assert all(p[2] == 1.0 for p in points)  # on the box's top face


@pytest.mark.parametrize("tilt", [0.0, 1.0])
def test_capsule_lying_on_a_plane_reports_both_ends(tilt):
    p0, p1 = v(-1, 0, 0.2), tilted(tilt) @ v(1, 0, 0) + v(-0.0, 0, 0.2)
    count, normal, points, depths = zp.plane_capsule(v(0, 0, 1), 0.0, p0, p1, 0.25)
    assert count == 2 and normal == (0.0, 0.0, 1.0)
    assert depths == pytest.approx([0.25 - p0[2], 0.25 - p1[2]])
    assert points[0] == pytest.approx((-1, 0, -0.05)) and points[1][2] == pytest.approx(p1[2] - 0.25)


def test_parallel_capsules_report_the_ends_of_their_overlap():
    count, normal, points, depths = zp.capsule_capsule(v(0, 0, 0), v(2, 0, 0), 0.5, v(1, 0, 0.9), v(3, 0, 0.9), 0.5)
    assert count == 2 and normal == pytest.approx((0, 0, 1))
    assert sorted(p[0] for p in points) == pytest.approx([1.0, 2.0])
    assert depths == pytest.approx([0.1, 0.1])


def test_box_resting_on_a_plane_reports_its_four_corners():
    count, normal, points, depths = zp.plane_box(v(0, 0, 1), 0.0, v(0.3, 0.2, 0.49), I3, v(0.5, 0.5, 0.5))
    assert count == 4 and normal == (0.0, 0.0, 1.0)
    assert sorted((p[0], p[1]) for p in points) == pytest.approx([(-0.2, -0.3), (-0.2, 0.7), (0.8, -0.3), (0.8, 0.7)])
    assert depths == pytest.approx([0.01] * 4)


def test_more_than_four_corners_below_keeps_the_four_deepest():
    R = tilted(10.0)
    count, _, points, depths = zp.plane_box(v(0, 0, 1), 0.0, v(0, 0, -5), R, v(1, 1, 1))
    corners = [v(0, 0, -5) + R @ (v(*[(-1) ** (k >> j & 1) for j in range(3)])) for k in range(8)]
    deepest = sorted(range(8), key=lambda k: (corners[k][2], k))[:4]
    assert count == 4
    assert [tuple(p) for p in points] == [tuple(corners[k]) for k in sorted(deepest)]
    assert depths == pytest.approx([-corners[k][2] for k in sorted(deepest)])


def test_axis_through_a_box_and_crossing_axes_give_clean_normals():
    count, normal, points, depths = zp.capsule_box(v(-3, 0.1, 0.2), v(3, 0.1, 0.2), 0.1, v(0, 0, 0), I3, v(1, 1, 1))
    assert count >= 1 and not any(map(math.isnan, normal))
    assert depths[0] == pytest.approx(0.8 + 0.1)  # out through the top: 1 - 0.2, plus the radius
    count, normal, points, depths = zp.capsule_capsule(v(-1, 0, 0), v(1, 0, 0), 0.2, v(0, -1, 0), v(0, 1, 0), 0.3)
    assert count == 1 and abs(normal[2]) == 1.0 and depths == [0.5]
    count, normal, points, depths = zp.sphere_capsule(v(0.5, 0, 0), 0.2, v(-1, 0, 0), v(1, 0, 0), 0.3)
    assert count == 1 and normal[0] == 0.0 and math.hypot(*normal) == pytest.approx(1.0) and depths == [0.5]


def test_zero_length_capsules_behave_as_spheres():
    rng = np.random.default_rng(3)
    for _ in range(500):
        p, r = rng.normal(size=3), rng.uniform(0, 0.8)
        c, R, h = rng.normal(size=3) * 0.5, random_rotations(rng, 1)[0], rng.uniform(0.1, 1, 3)
        box = zp.capsule_box(p, p, r, c, R, h)
        ball = zp.sphere_box(p, r, c, R, h)
        assert box[0] == ball[0] and box[3] == pytest.approx(ball[3], abs=1e-12)
        q, s = rng.normal(size=3), rng.uniform(0, 0.8)
        two = zp.capsule_capsule(p, p, r, q, q, s)
        balls = zp.sphere_sphere(p, r, q, s)
        if balls[0]:
            assert two[0] == 1 and two[3] == pytest.approx(balls[3]) and two[1] == pytest.approx(balls[1])
        n = rng.normal(size=3)
        n /= np.linalg.norm(n)
        assert zp.plane_capsule(n, 0.1, p, p, r)[:2] == zp.plane_sphere(n, 0.1, p, r)[:2]


@pytest.mark.parametrize("kind", ["sphere_capsule", "capsule_capsule", "capsule_box"])
def test_results_scale_with_the_scene(kind):
    a, b = configurations(kind, 400, 7)
    for i in range(400):
        base = run(kind, a, b, i)
        for k in (1e-6, 1e6):
            sa = {key: x * k if key not in ("R",) else x for key, x in a.items()}
            sb = {key: x * k if key not in ("R",) else x for key, x in b.items()}
            got = run(kind, sa, sb, i)
            if abs(max(base[3], default=1.0)) < 1e-9:  # touching within rounding may tip either way
                continue
            assert got[0] == base[0], (kind, i, k)
            if got[0]:
                assert np.allclose(np.array(got[3]) / k, base[3], rtol=1e-6, atol=1e-9)
                assert np.allclose(got[1], base[1], atol=1e-6)


# ------------------------------------------------------------- bad input

def sample_args(kind):
    return {
        "plane_sphere": [v(0, 0, 1), 0.0, v(0, 0, 0.5), 1.0],
        "plane_capsule": [v(0, 0, 1), 0.0, v(0, 0, 0.5), v(1, 0, 0.5), 1.0],
        "plane_box": [v(0, 0, 1), 0.0, v(0, 0, 0.5), I3.copy(), v(1, 1, 1)],
        "sphere_capsule": [v(0, 0, 0), 1.0, v(0, 0, 0.5), v(1, 0, 0.5), 1.0],
        "capsule_capsule": [v(0, 0, 0), v(1, 0, 0), 1.0, v(0, 0, 0.5), v(1, 0, 0.5), 1.0],
        "capsule_box": [v(0, 0, 0), v(1, 0, 0), 1.0, v(0, 0, 0.5), I3.copy(), v(1, 1, 1)],
    }[kind]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_input_gives_no_contact(kind, bad):
    assert getattr(zp, kind)(*sample_args(kind))[0] > 0
    for position, value in enumerate(sample_args(kind)):
        args = sample_args(kind)
        if isinstance(value, float):
            if value == 0.0 and kind.startswith("plane") or value > 0:
                args[position] = bad if not (value > 0 and bad == -math.inf) else math.nan
        else:
            if kind.startswith("plane") and position == 0:
                continue  # a normal that is not finite has no unit length: refused below
            args[position] = value.copy()
            is_extent = kind.endswith("box") and position == len(args) - 1
            args[position].flat[1] = math.nan if is_extent and bad == -math.inf else bad
        for impl in (zp, collide):
            assert getattr(impl, kind)(*args) == (0, (0.0, 0.0, 0.0), [], []), (impl, position)


@pytest.mark.parametrize("kind", KINDS)
def test_bad_values_are_refused_naming_the_argument(kind):
    names = list(__import__("inspect").signature(getattr(zp, kind)).parameters)
    for position, value in enumerate(sample_args(kind)):
        name = names[position]
        args = sample_args(kind)
        if name in ("rs", "rc", "ra", "rb"):
            args[position] = -0.5
            needle = "radius must be >= 0"
        elif name == "hb":
            args[position] = v(1, -1, 1)
            needle = "half-extent -1.0 on axis 1"
        elif name == "n":
            args[position] = v(0, 0, 1.001)
            needle = "length 1 within 1e-9"
        else:
            continue
        for impl in (zp, collide):
            with pytest.raises(ValueError) as info:
                getattr(impl, kind)(*args)
            assert f"'{name}'" in str(info.value) and needle in str(info.value)


def test_wrong_arguments_name_themselves():
    with pytest.raises(ValueError, match="'cp1'"):
        zp.capsule_box(v(0, 0, 0), v(1, 0), 1.0, v(0, 0, 0), I3, v(1, 1, 1))
    with pytest.raises(TypeError, match="'rc'"):
        zp.plane_capsule(v(0, 0, 1), 0.0, v(0, 0, 0), v(1, 0, 0), "1")
    with pytest.raises(TypeError, match="'Rb'"):
        zp.plane_box(v(0, 0, 1), 0.0, v(0, 0, 0), [[1, 0, 0]] * 3, v(1, 1, 1))


# ------------------------------------------------------------------ batch

def batch_inputs(kind, n, seed):
    """Sides of n rows and their pairs, with the single-pair arguments of row p."""
    a, b = configurations(kind, n, seed)
    if kind.startswith("plane_"):
        rest = {"plane_sphere": ("c", "r"), "plane_capsule": ("p0", "p1", "r"), "plane_box": ("c", "R", "h")}[kind]
        arrays = (a["n"], a["d"], *(b[k] for k in rest))
        split = 2
    else:
        arrays = _args(kind, a, b)
        split = {"sphere_capsule": 2, "capsule_capsule": 3, "capsule_box": 3}[kind]
    return arrays, split


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("form", ["rows", "pairs32", "pairs64", "one_against_many"])
def test_batch_rows_are_the_single_pair_results(kind, threads, form):
    n = 6000
    arrays, split = batch_inputs(kind, n, 11)
    rng = np.random.default_rng(4)
    if form == "rows":
        pairs, rows = None, [(i, i) for i in range(n)]
    elif form == "one_against_many":
        arrays = tuple(x[:1] for x in arrays[:split]) + tuple(arrays[split:])
        pairs, rows = None, [(0, i) for i in range(n)]
    else:
        pairs = rng.integers(0, n, (n, 2)).astype(np.int32 if form == "pairs32" else np.int64)
        rows = [tuple(p) for p in pairs]
    slots = MOST[kind]
    out = getattr(batch, kind)(*arrays, pairs)
    for x in out:
        x[...] = np.nan if x.dtype.kind == "f" else 7
    res = getattr(batch, kind)(*arrays, pairs, out=out, threads=threads)
    assert all(x is y for x, y in zip(res, out))
    for p, (i, k) in enumerate(rows):
        single = getattr(zp, kind)(*(x[i] for x in arrays[:split]), *(x[k] for x in arrays[split:]))
        got_points = res.points[p].reshape(-1, 3) if slots > 1 else res.points[p][None]
        got_depths = res.depths[p].reshape(-1) if slots > 1 else res.depths[p][None]
        count = int(res.count[p])
        got = (count, tuple(float(x) for x in res.normal[p]), [tuple(float(x) for x in q) for q in got_points[:count]],
               [float(x) for x in got_depths[:count]])
        assert same(got, single), (kind, p)
        assert np.all(got_points[count:] == 0) and np.all(got_depths[count:] == 0)


@pytest.mark.parametrize("kind", KINDS)
def test_batch_refuses_bad_values_naming_the_row_before_writing(kind):
    arrays, split = batch_inputs(kind, 50, 2)
    out = getattr(batch, kind)(*arrays)
    before = [x.copy() for x in out]
    names = list(__import__("inspect").signature(getattr(batch, kind)).parameters)
    for position, name in enumerate(names[:len(arrays)]):
        bad = [x.copy() for x in arrays]
        if name in ("rs", "rc", "ra", "rb"):
            bad[position][17] = -0.25
            needle = "row 17 has radius -0.25"
        elif name == "hb":
            bad[position][17, 2] = -0.25
            needle = "row 17 has half-extent -0.25 on axis 2"
        elif name == "n":
            bad[position][17] = (0.0, 1.5, 0.0)
            needle = "row 17 has length 1.5"
        else:
            continue
        with pytest.raises(ValueError) as info:
            getattr(batch, kind)(*bad, out=out)
        assert f"'{name}'" in str(info.value) and needle in str(info.value)
        assert all(np.array_equal(x, y, equal_nan=True) for x, y in zip(out, before))
    if names[split - 1] in ("rs", "rc", "ra", "rb"):  # a radius as one number
        bad = list(arrays)
        bad[split - 1] = -1.0
        with pytest.raises(ValueError, match=f"'{names[split - 1]}' is -1.0"):
            getattr(batch, kind)(*bad)


def test_batch_result_types():
    arrays, _ = batch_inputs("capsule_box", 5, 1)
    res = batch.capsule_box(*arrays)
    assert type(res).__name__ == "CapsuleContacts" and res.points.shape == (5, 2, 3) and res.depths.shape == (5, 2)
    arrays, _ = batch_inputs("plane_box", 5, 1)
    assert batch.plane_box(*arrays).points.shape == (5, 4, 3)
    arrays, _ = batch_inputs("sphere_capsule", 5, 1)
    assert batch.sphere_capsule(*arrays).points.shape == (5, 3)
