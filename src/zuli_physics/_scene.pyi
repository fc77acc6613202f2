"""Native part of zuli_physics.scene, which documents the class."""

import numpy as np
import numpy.typing as npt

from .mesh import TriangleMesh

class Scene:
    def __init__(self, meshes: tuple[TriangleMesh, ...], normals: npt.ArrayLike, offsets: npt.ArrayLike, /) -> None: ...
    @property
    def meshes(self) -> tuple[TriangleMesh, ...]: ...
    @property
    def static_count(self) -> int: ...
    def contacts(
        self,
        spheres: object,
        capsules: object,
        boxes: object,
        groups: npt.ArrayLike | None,
        masks: npt.ArrayLike | None,
        threads: int,
        out: object,
        /,
    ) -> tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.int32],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.int64],
    ]: ...
