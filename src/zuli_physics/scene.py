"""Every contact of a frame in one call: bodies against each other and against
a static world of triangle meshes and planes.

A :class:`Scene` holds the static world; :meth:`Scene.contacts` takes the
frame's bodies as arrays per kind and returns one :class:`Contacts` table::

    scene = Scene(meshes=[terrain], planes=([[0.0, 0, 1]], [0.0]))
    res = scene.contacts(spheres=(c, r), capsules=(p0, p1, rc), boxes=(cb, Rb, hb))
    for a, b, n, depth in zip(res.a, res.b, res.normal, res.depth): ...

Ids number the static shapes first (the meshes in the order given, then the
planes), then the spheres, capsules and boxes, each kind in row order. A
contact row ``(a, b)`` has ``a < b`` and its normal points from ``a``
towards ``b``; ``triangle`` is the face index of a mesh contact, -1
otherwise. Rows are sorted by ``a``, then ``b``; a pair's rows come in the
order of its pair function.

Each row is, bit for bit, what the package's function for that pair gives:
``sphere_sphere``, ``sphere_capsule``, ``sphere_box``, ``capsule_capsule``,
``capsule_box``, ``box_box``, ``plane_sphere``, ``plane_capsule``,
``plane_box``, and ``m.sphere``, ``m.capsule``, ``m.box`` (reduced) for a
mesh ``m``. The answer is the same on every thread count and every run.

The bodies' bounds, widened by a part in 10⁹ of their coordinates, go through
the broad phase (:mod:`zuli_physics.broad`); each pair whose bounds overlap
runs its pair routine, and each body whose bounds meet a mesh's queries
that mesh. Everything after the argument checks runs with the interpreter
lock released, split over ``threads``.

>>> import numpy as np
>>> from zuli_physics import Scene
>>> scene = Scene(planes=([[0.0, 0, 1]], [0.0]))
>>> res = scene.contacts(spheres=(np.array([[0.0, 0, 0.4], [0.6, 0, 0.25]]), np.array([0.5, 0.3])))
>>> res.a.tolist(), res.b.tolist()  # the plane is id 0, the spheres 1 and 2
([0, 0, 1], [1, 2, 2])
>>> res.depth.round(3).tolist()
[0.1, 0.05, 0.182]
"""

from __future__ import annotations as _annotations

import typing as _typing

from . import _scene
from .mesh import TriangleMesh

if _typing.TYPE_CHECKING:
    import numpy as _np
    import numpy.typing as _npt

__all__ = ["Scene", "Contacts"]


class Contacts(_typing.NamedTuple):
    """K contacts of a frame, sorted by a, then b."""

    a: _np.ndarray
    """(K,) int32: the lower id of the pair (a static shape, or a body)."""
    b: _np.ndarray
    """(K,) int32: the higher id, a body."""
    normal: _np.ndarray
    """(K, 3) float64: unit normal from a towards b."""
    point: _np.ndarray
    """(K, 3) float64: the contact point."""
    depth: _np.ndarray
    """(K,) float64: penetration depth, >= 0."""
    triangle: _np.ndarray
    """(K,) int64: the mesh's face index for a mesh contact, -1 otherwise."""

    @classmethod
    def empty(cls, rows: int) -> Contacts:
        """Arrays with room for ``rows`` contacts, for ``out=``."""
        import numpy as np

        return cls(np.empty(rows, np.int32), np.empty(rows, np.int32), np.empty((rows, 3)), np.empty((rows, 3)),
                   np.empty(rows), np.empty(rows, np.int64))


def _planes(planes):
    if planes is None:
        return None, None
    import numpy as np

    try:
        n, d = planes
    except (TypeError, ValueError):
        raise TypeError("Scene() argument 'planes' must be None or a tuple (n, d) of arrays (Q, 3) and (Q,), not "
                        f"{type(planes).__name__}") from None
    n = np.array(n, dtype=np.float64, ndmin=2)
    d = np.array(d, dtype=np.float64, ndmin=1)
    if n.ndim != 2 or n.shape[1] != 3:
        raise ValueError(f"Scene() argument 'planes': n must have shape (Q, 3), not {n.shape}")
    if d.shape != (len(n),):
        raise ValueError(f"Scene() argument 'planes': d must have shape ({len(n)},) to match n, not {d.shape}")
    for q in range(len(n)):
        if not (np.isfinite(n[q]).all() and np.isfinite(d[q])):
            raise ValueError(f"Scene() argument 'planes': plane {q} has n = {n[q].tolist()}, d = {d[q]!r}; "
                             "a plane must be finite")
        length = float(np.sqrt(n[q] @ n[q]))
        if abs(length - 1.0) > 1e-9:
            raise ValueError(f"Scene() argument 'planes': plane {q}'s normal has length {length!r}, and a plane's "
                             "normal must have length 1 within 1e-9; n / np.linalg.norm(n) gives one")
    return n, d


class Scene:
    """The static world of a simulation: triangle meshes and planes.

    ``meshes``: :class:`~zuli_physics.mesh.TriangleMesh` objects (kept, not
    copied; a mesh may be in several scenes). ``planes``: ``(n, d)``, unit
    normals (Q, 3) and offsets (Q,), each the solid half-space
    ``n . x <= d`` (copied). Static shapes have ids 0 to
    ``static_count - 1``: the meshes in order, then the planes.
    """

    __slots__ = ("_native", "_planes")

    def __init__(self, meshes: _typing.Iterable[TriangleMesh] = (),
                 planes: tuple[_npt.ArrayLike, _npt.ArrayLike] | None = None) -> None:
        n, d = _planes(planes)
        self._native = _scene.Scene(meshes, n, d)
        if planes is not None:
            n.flags.writeable = d.flags.writeable = False
        self._planes = (n, d)

    @property
    def meshes(self) -> tuple[TriangleMesh, ...]:
        """The meshes, in id order."""
        return self._native.meshes

    @property
    def planes(self) -> tuple[_np.ndarray, _np.ndarray]:
        """The planes as (n (Q, 3), d (Q,)), read-only."""
        if self._planes[0] is None:
            import numpy as np

            return np.empty((0, 3)), np.empty(0)
        return self._planes

    @property
    def static_count(self) -> int:
        """How many static shapes (meshes and planes): the first body's id."""
        return self._native.static_count

    def contacts(
        self,
        spheres: tuple[_npt.ArrayLike, _npt.ArrayLike] | None = None,
        capsules: tuple[_npt.ArrayLike, _npt.ArrayLike, _npt.ArrayLike] | None = None,
        boxes: tuple[_npt.ArrayLike, _npt.ArrayLike, _npt.ArrayLike] | None = None,
        *,
        groups: _npt.ArrayLike | None = None,
        masks: _npt.ArrayLike | None = None,
        threads: int = 1,
        out: Contacts | None = None,
    ) -> Contacts:
        """Every contact of the bodies with each other and with the static world.

        ``spheres``: ``(c (S, 3), r (S,))``; ``capsules``: ``(p0 (C, 3),
        p1 (C, 3), r (C,))``; ``boxes``: ``(c (B, 3), R (B, 3, 3), h (B, 3))``,
        R's column j being axis j: float64 arrays read in place (any strides,
        read-only is fine), a radius may be one number for all; None for a
        kind without bodies. A coordinate,
        radius or rotation entry that is not finite, or a negative radius or
        half-extent, raises ValueError naming the kind, the row and the value.

        ``groups``, ``masks``: int32 or int64 bit sets, one for each id
        (``static_count + S + C + B``), given together: ids i and j pair only
        if ``groups[i] & masks[j]`` and ``groups[j] & masks[i]`` are both
        non-zero. ``threads``: 1 runs on the calling thread, N > 1 on up to N
        threads, -1 on ``os.cpu_count()``; the answer is the same.

        ``out``: a :class:`Contacts` (see :meth:`Contacts.empty`) with room
        for at least K rows, written in place; the result is then views of its
        first K rows. Too little room raises ValueError saying how many rows
        the frame needs, and writes nothing.
        """
        return Contacts(*self._native.contacts(spheres, capsules, boxes, groups, masks, threads, out))

    def __repr__(self) -> str:
        return (f"Scene({len(self.meshes)} meshes, {len(self.planes[1])} planes)")
