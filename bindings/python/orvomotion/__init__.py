"""orvomotion: OrvoMotionApi from Python, over ctypes.

    import orvomotion
    with orvomotion.Bus(3, 115200, timeout_ms=100) as bus:
        axis = bus.module(1)
        axis.move_to(30000)
        print(axis.position, axis.status())

orvomotion.lib is the library itself (a ctypes.CDLL) with all its functions declared, for
anything the Pythonic layer does not cover:

    value = ctypes.c_int()
    orvomotion.lib.ORVOTech_QDRV_Sync_GetAxisParam(3, 1, 4, ctypes.byref(value))

The library is found through ORVO_LIBRARY (a path), then next to this package, then the system's
search; orvomotion.library_source says which ("ORVO_LIBRARY", "package" or "system") and
orvomotion.library_path what was loaded.
"""

from ._library import lib, path as library_path, source as library_source
from ._loader import LibraryNotFoundError
from .bus import Bus, Module, Status
from .errors import (
    ArgumentError,
    ChecksumError,
    ModuleError,
    MotionError,
    MotionTimeoutError,
    NoReplyError,
    OrvoError,
    PortError,
    ReplyTimeoutError,
    meaning,
)
from .table import MotorStatus

__version__ = "0.1.0"

__all__ = [
    "lib", "library_path", "library_source", "LibraryNotFoundError",
    "Bus", "Module", "Status", "MotorStatus", "meaning",
    "OrvoError", "ChecksumError", "PortError", "NoReplyError", "ReplyTimeoutError",
    "ArgumentError", "ModuleError", "MotionError", "MotionTimeoutError",
]
