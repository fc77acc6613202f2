"""zuli_physics.broad: every overlapping pair of N boxes, against brute force."""

import numpy as np
import pytest
from geometry import random_rotations

from zuli_physics import broad


def brute_pairs(lo, hi, groups=None, masks=None):
    """Every (i, j), i < j, by testing all pairs (NumPy, in blocks)."""
    n = len(lo)
    ok = (lo <= hi).all(1)  # NaN fails the comparison too
    found = []
    for start in range(0, n, 512):
        a = slice(start, min(n, start + 512))
        ov = ((lo[a, None, :] <= hi[None, :, :]) & (lo[None, :, :] <= hi[a, None, :])).all(2)
        ov &= ok[a, None] & ok[None, :]
        if groups is not None:
            ov &= ((groups[a, None] & masks[None, :]) != 0) & ((groups[None, :] & masks[a, None]) != 0)
        i, j = np.nonzero(ov)
        i += start
        keep = i < j
        found.append(np.stack([i[keep], j[keep]], 1))
    out = np.concatenate(found) if found else np.zeros((0, 2), np.int64)
    return out[np.lexsort((out[:, 1], out[:, 0]))]


def layout(kind, n, rng):
    if kind == "uniform":
        c = rng.uniform(0, 10 * max(1, n) ** (1 / 3), (n, 3))
        h = rng.uniform(0, 1.5, (n, 3))
    elif kind == "clustered":
        centres = rng.uniform(0, 50, (5, 3))
        c = centres[rng.integers(0, 5, n)] + rng.normal(size=(n, 3))
        h = rng.uniform(0, 0.5, (n, 3))
    elif kind == "all_overlapping":
        c = rng.uniform(0, 1, (n, 3))
        h = np.full((n, 3), 2.0)
    elif kind == "touching_grid":
        k = max(1, round(n ** (1 / 3)))
        g = np.stack(np.meshgrid(*[np.arange(k)] * 3, indexing="ij"), -1).reshape(-1, 3)[:n].astype(float)
        c, h = g, np.full((len(g), 3), 0.5)  # neighbours share faces, edges and corners exactly
    elif kind == "duplicates":
        c = np.repeat(rng.uniform(0, 5, (max(1, n // 4), 3)), 4, axis=0)[:n]
        h = np.full((len(c), 3), 0.3)
    elif kind == "degenerate":
        c = rng.uniform(0, 5, (n, 3))
        h = rng.uniform(0, 1, (n, 3)) * (rng.random((n, 3)) < 0.5)  # flat, line and point boxes
    else:  # huge
        c = rng.uniform(-1e300, 1e300, (n, 3))
        h = np.full((n, 3), 1e299)
    return c - h, c + h


LAYOUTS = ["uniform", "clustered", "all_overlapping", "touching_grid", "duplicates", "degenerate", "huge"]


@pytest.mark.parametrize("kind", LAYOUTS)
@pytest.mark.parametrize("n", [0, 1, 2, 17, 700, 3000])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_pairs_equal_brute_force(kind, n, threads):
    lo, hi = layout(kind, n, np.random.default_rng(n + len(kind)))
    got = broad.pairs(lo, hi, threads=threads)
    want = brute_pairs(lo, hi)
    assert got.dtype == np.int32 and got.shape == want.shape
    assert np.array_equal(got, want)


def test_large_sets_at_every_thread_count():
    rng = np.random.default_rng(9)
    lo, hi = layout("uniform", 100_000, rng)
    first = broad.pairs(lo, hi)
    for threads in (2, 3):
        assert np.array_equal(broad.pairs(lo, hi, threads=threads), first)
    sample = rng.choice(100_000, 2000, replace=False)  # every pair of a sample, brute force
    sub = brute_pairs(lo[np.sort(sample)], hi[np.sort(sample)])
    rows = np.sort(sample)[sub]
    found = {tuple(p) for p in first.tolist()}
    assert all(tuple(p) in found for p in rows.tolist())


def test_nan_inverted_and_infinite_boxes():
    lo = np.array([[0, 0, 0], [0.5, 0.5, 0.5], [np.nan, 0, 0], [2, 0, 0], [-np.inf, -1, -1], [0, 0, 0]], float)
    hi = np.array([[1, 1, 1], [1.5, 1.5, 1.5], [1, 1, 1], [1, 1, 1], [np.inf, 1, 1], [0, 0, 0]], float)
    # 2 has a NaN bound, 3 is inverted: neither pairs; 4 spans the x axis;
    # 5 is a point on 0's corner (touching counts).
    assert broad.pairs(lo, hi).tolist() == [[0, 1], [0, 4], [0, 5], [1, 4], [4, 5]]


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_groups_and_masks(dtype):
    rng = np.random.default_rng(3)
    lo, hi = layout("uniform", 2000, rng)
    groups = rng.integers(1, 16, 2000).astype(dtype)
    masks = rng.integers(0, 16, 2000).astype(dtype)
    assert np.array_equal(broad.pairs(lo, hi, groups=groups, masks=masks, threads=2),
                          brute_pairs(lo, hi, groups.astype(np.int64), masks.astype(np.int64)))
    # A static layer (bit 1) that pairs with bodies (bit 2) but not itself.
    static = np.arange(2000) < 1000
    g = np.where(static, 1, 2).astype(dtype)
    m = np.where(static, 2, 3).astype(dtype)
    got = broad.pairs(lo, hi, groups=g, masks=m)
    assert not (static[got[:, 0]] & static[got[:, 1]]).any()
    assert np.array_equal(got, brute_pairs(lo, hi, g.astype(np.int64), m.astype(np.int64)))


@pytest.mark.parametrize("threads", [1, 2])
def test_pairs_between(threads):
    rng = np.random.default_rng(4)
    lo_a, hi_a = layout("uniform", 1500, rng)
    lo_b, hi_b = layout("clustered", 700, rng)
    got = broad.pairs_between(lo_a, hi_a, lo_b, hi_b, threads=threads)
    ov = ((lo_a[:, None, :] <= hi_b[None, :, :]) & (lo_b[None, :, :] <= hi_a[:, None, :])).all(2)
    i, j = np.nonzero(ov)
    assert np.array_equal(got, np.stack([i, j], 1))
    assert broad.pairs_between(lo_a[:0], hi_a[:0], lo_b, hi_b).shape == (0, 2)


def test_inputs_read_in_place_with_any_strides():
    rng = np.random.default_rng(5)
    lo, hi = layout("uniform", 500, rng)
    big = np.zeros((500, 7))
    big[:, 1:4], big[:, 4:7] = lo, hi
    lo_view, hi_view = big[:, 1:4], big[:, 4:7]
    lo_view.flags.writeable = False
    assert np.array_equal(broad.pairs(lo_view, hi_view), broad.pairs(lo, hi))
    assert np.array_equal(broad.pairs(np.asfortranarray(lo), hi[::-1][::-1]), broad.pairs(lo, hi))


@pytest.mark.parametrize("call, exc, needles", [
    (lambda: broad.pairs(np.zeros((3, 2)), np.zeros((3, 3))), ValueError, ["'lo'", "(N, 3)"]),
    (lambda: broad.pairs(np.zeros((3, 3)), np.zeros((4, 3))), ValueError, ["'hi'", "N = 3"]),
    (lambda: broad.pairs(np.zeros((3, 3), np.float32), np.zeros((3, 3))), TypeError, ["'lo'", "float64"]),
    (lambda: broad.pairs(np.zeros((3, 3)), np.zeros((3, 3)), groups=np.ones(3, np.int64)), ValueError,
     ["'groups' and 'masks' go together"]),
    (lambda: broad.pairs(np.zeros((3, 3)), np.zeros((3, 3)), groups=np.ones(3), masks=np.ones(3)), TypeError,
     ["'groups'", "int32 or int64"]),
    (lambda: broad.pairs(np.zeros((3, 3)), np.zeros((3, 3)), threads=True), TypeError, ["'threads'", "bool"]),
    (lambda: broad.sphere_bounds(np.zeros((3, 3)), -1.0), ValueError, ["'r'", "radii must be >= 0"]),
])
def test_refusals_name_the_argument(call, exc, needles):
    with pytest.raises(exc) as info:
        call()
    for needle in needles:
        assert needle in str(info.value)


def test_bounds_helpers_contain_their_shapes_and_are_tight():
    rng = np.random.default_rng(6)
    n = 300
    c, r = rng.normal(size=(n, 3)) * 5, rng.uniform(0, 2, n)
    p1 = c + rng.normal(size=(n, 3))
    R, h = random_rotations(rng, n), rng.uniform(0, 1, (n, 3))
    dirs = rng.normal(size=(64, 3))
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    dirs[:6] = np.concatenate([np.eye(3), -np.eye(3)])  # where the extremes lie
    t = rng.uniform(0, 1, (64, 1))
    t[:6], t[6:12] = 0.0, 1.0
    signs = np.array([[sx, sy, sz] for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)], float)
    # Surface points in extended precision, so that their own rounding
    # cannot step past a bound that holds the exact shape.
    L = np.longdouble
    c, r, p1, R, h = (x.astype(L) for x in (c, r, p1, R, h))
    dirs, t, signs = dirs.astype(L), t.astype(L), signs.astype(L)
    for (lo, hi), points in [
        (broad.sphere_bounds(c.astype(float), r.astype(float)), c[:, None, :] + r[:, None, None] * dirs[None]),
        (broad.capsule_bounds(c.astype(float), p1.astype(float), r.astype(float)),
         c[:, None, :] + t[None] * (p1 - c)[:, None, :] + r[:, None, None] * np.concatenate([dirs[:6], dirs[:6],
                                                                                            dirs[12:]])[None]),
        (broad.box_bounds(*(x.astype(float) for x in (c, R, h))),
         c[:, None, :] + np.einsum("nij,kj,nj->nki", R, signs, h)),
    ]:
        assert (points >= lo[:, None, :]).all() and (points <= hi[:, None, :]).all()
        extreme_lo, extreme_hi = points.min(1), points.max(1)
        scale = 1 + np.abs(points).max()
        assert (extreme_lo - lo).max() < 1e-14 * scale and (hi - extreme_hi).max() < 1e-14 * scale
    # Exact extremes: a sphere's bounds are its centre plus or minus the
    # radius, rounded outwards; touching spheres' boxes still meet.
    lo, hi = broad.sphere_bounds(np.array([[0.0, 0, 0], [0.3, 0, 0]]), 0.15)
    assert broad.pairs(lo, hi).tolist() == [[0, 1]]
    lo, hi = broad.sphere_bounds(np.zeros((1, 3)), 1.0, margin=0.5)
    assert lo[0, 0] < -1.5 and lo[0, 0] == np.nextafter(-1.5, -np.inf)


def test_feeds_batch_directly():
    from zuli_physics import batch
    rng = np.random.default_rng(7)
    c, r = rng.uniform(0, 20, (3000, 3)), rng.uniform(0.1, 0.6, 3000)
    pairs = broad.pairs(*broad.sphere_bounds(c, r))
    res = batch.sphere_sphere(c, r, c, r, pairs)
    d = np.linalg.norm(c[:, None] - c[None], axis=-1)
    touching = np.argwhere(np.triu(d < r[:, None] + r[None], 1))
    assert np.array_equal(pairs[res.count == 1], touching)


def test_random_bounds_equal_brute_force_hypothesis():
    """Arbitrary bounds, NaN, infinities and inverted boxes among them."""
    from hypothesis import given, settings, strategies as st
    from hypothesis.extra.numpy import arrays

    values = st.one_of(st.floats(-4, 4), st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0]))

    @settings(max_examples=int(__import__("os").environ.get("ZULI_FUZZ_EXAMPLES", "300")), deadline=None)
    @given(st.integers(0, 60).flatmap(lambda n: st.tuples(arrays(np.float64, (n, 3), elements=values),
                                                           arrays(np.float64, (n, 3), elements=values))),
           st.integers(1, 3))
    def check(bounds, threads):
        lo, hi = bounds
        assert np.array_equal(broad.pairs(lo, hi, threads=threads), brute_pairs(lo, hi))

    check()
