"""Broad phase: every overlapping pair of N axis-aligned bounding boxes.

Bounds are ``lo`` and ``hi``, ``(N, 3)`` float64 arrays, read in place with
any strides (read-only is fine). A pair counts when the closed boxes overlap
on all three axes: exactly touching boxes pair. A box with a NaN bound, or
inverted on an axis (lo > hi), pairs with nothing; infinite bounds are fine
(a box covering an axis overlaps everything along it).

The answer is one array, the same for every thread count and every run:
``(P, 2)`` rows ``(i, j)``, i < j, each pair once, sorted by i then j, int32
(int64 when N does not fit int32): ready to feed :mod:`zuli_physics.batch`
as ``pairs``, and to compare across frames.

How: sort and sweep along the axis of greatest spread, with a radix sort of
float keys and the three axes tested eight candidates at a time, each
candidate confirmed on the exact bounds. Working memory is about 100 bytes a
box and 8 a pair, kept by the calling thread for its next call: a frame that
sees no more boxes than the last allocates only its result.

>>> import numpy as np
>>> from zuli_physics import broad
>>> c = np.array([[0.0, 0, 0], [1.5, 0, 0], [3.0, 0, 0], [10, 0, 0]])
>>> lo, hi = broad.sphere_bounds(c, 0.8)
>>> broad.pairs(lo, hi).tolist()
[[0, 1], [1, 2]]
"""

from __future__ import annotations as _annotations

import typing as _typing

from . import _broad

if _typing.TYPE_CHECKING:
    import numpy as _np
    import numpy.typing as _npt

__all__ = ["pairs", "pairs_between", "sphere_bounds", "capsule_bounds", "box_bounds"]


def pairs(
    lo: _npt.ArrayLike,
    hi: _npt.ArrayLike,
    *,
    groups: _npt.ArrayLike | None = None,
    masks: _npt.ArrayLike | None = None,
    threads: int = 1,
) -> _np.ndarray:
    """Every pair (i, j), i < j, of the boxes ``lo``, ``hi`` (N, 3) that overlap.

    ``groups``, ``masks``: (N,) int32 or int64 bit sets, given together: i and
    j pair only if ``groups[i] & masks[j]`` and ``groups[j] & masks[i]`` are
    both non-zero (a static layer that never pairs with itself is one group
    bit missing from its own mask). ``threads``: 1 runs on the calling
    thread, N > 1 splits the sweep over up to N threads, -1 means
    ``os.cpu_count()``; the answer is the same. Returns (P, 2), sorted by i
    then j.
    """
    return _broad.pairs(lo, hi, groups, masks, threads)


def pairs_between(
    lo_a: _npt.ArrayLike, hi_a: _npt.ArrayLike, lo_b: _npt.ArrayLike, hi_b: _npt.ArrayLike, *, threads: int = 1
) -> _np.ndarray:
    """Every pair (i, j) of a box i of set A and a box j of set B that overlap.

    A is ``lo_a``, ``hi_a`` (NA, 3), B ``lo_b``, ``hi_b`` (NB, 3). Returns
    (P, 2) rows (i in A, j in B), sorted by i then j. ``threads`` as in
    :func:`pairs`.
    """
    return _broad.pairs_between(lo_a, hi_a, lo_b, hi_b, threads)


def _numpy():
    import numpy  # on first use: the pair search itself needs no NumPy

    return numpy


def _rows(x, name, fn, shape):
    _np = _numpy()
    a = _np.asarray(x, dtype=_np.float64)
    if a.ndim != len(shape) or any(s is not None and a.shape[k] != s for k, s in enumerate(shape)):
        want = "(" + ", ".join("N" if s is None else str(s) for s in shape) + (",)" if len(shape) == 1 else ")")
        raise ValueError(f"{fn}() argument '{name}' must have shape {want}, not {a.shape}")
    return a


def _radii(r, n, name, fn):
    _np = _numpy()
    a = _np.broadcast_to(_np.asarray(r, dtype=_np.float64), (n,))
    if (a < 0).any():
        raise ValueError(f"{fn}() argument '{name}': row {int(_np.argmax(a < 0))} has radius "
                         f"{a[_np.argmax(a < 0)]!r}; radii must be >= 0")
    return a


def _outwards(lo, hi, margin):
    """The bounds widened by margin, then each rounded out by one float step,
    so that they contain the exact shape whatever the rounding of their sums."""
    _np = _numpy()
    return _np.nextafter(lo - margin, -_np.inf), _np.nextafter(hi + margin, _np.inf)


def sphere_bounds(c: _npt.ArrayLike, r: _npt.ArrayLike | float, *, margin: float = 0.0):
    """(lo, hi) of spheres: centres (N, 3), radii (N,) or one number."""
    c = _rows(c, "c", "sphere_bounds", (None, 3))
    r = _radii(r, len(c), "r", "sphere_bounds")[:, None]
    return _outwards(c - r, c + r, margin)


def capsule_bounds(p0: _npt.ArrayLike, p1: _npt.ArrayLike, r: _npt.ArrayLike | float, *, margin: float = 0.0):
    """(lo, hi) of capsules: end points (N, 3) each, radii (N,) or one number."""
    _np = _numpy()
    p0 = _rows(p0, "p0", "capsule_bounds", (None, 3))
    p1 = _rows(p1, "p1", "capsule_bounds", (len(p0), 3))
    r = _radii(r, len(p0), "r", "capsule_bounds")[:, None]
    return _outwards(_np.minimum(p0, p1) - r, _np.maximum(p0, p1) + r, margin)


def box_bounds(c: _npt.ArrayLike, R: _npt.ArrayLike, h: _npt.ArrayLike, *, margin: float = 0.0):
    """(lo, hi) of oriented boxes: centres (N, 3), rotations (N, 3, 3) whose
    column j is axis j, half-extents (N, 3). The reach along world axis i is
    sum_j |R[i, j]| h[j]."""
    _np = _numpy()
    c = _rows(c, "c", "box_bounds", (None, 3))
    R = _rows(R, "R", "box_bounds", (len(c), 3, 3))
    h = _rows(h, "h", "box_bounds", (len(c), 3))
    if (h < 0).any():
        raise ValueError(f"box_bounds() argument 'h': row {int(_np.argmax((h < 0).any(1)))} has a negative "
                         "half-extent; half-extents must be >= 0")
    # The reach's three products and two sums round by at most a few ulps of
    # it: widened by 8 before the bounds' own outward step.
    reach = _np.einsum("nij,nj->ni", _np.abs(R), h) * (1 + 8 * _np.finfo(_np.float64).eps)
    return _outwards(c - reach, c + reach, margin)
