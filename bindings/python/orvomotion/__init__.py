"""orvomotion: OrvoMotionApi from Python, over ctypes.

    import orvomotion
    with orvomotion.Bus("/dev/ttyUSB0", 115200, timeout=0.1) as bus:
        axis = bus.module(1)
        axis.set_axis("maxspeed", 20000)
        axis.move_to(30000)
        print(axis.position, axis.status())

Every command is a transaction: the port's queue is emptied, the command sent, and only a reply
from the same module for the same command is taken (others are dropped); after a time-out the
Bus waits for the line to go quiet before its next command, so that a late reply cannot answer
a later query of the same kind (see orvomotion.bus). Times are in seconds everywhere.

orvomotion.lib is the library itself (a ctypes.CDLL) with all its functions declared, for
anything the Pythonic layer does not cover:

    value = ctypes.c_int()
    orvomotion.lib.ORVOTech_QDRV_Sync_GetAxisParam(3, 1, 4, ctypes.byref(value))

The library is loaded on first use, found through ORVO_LIBRARY (a path), then next to this
package, then where cmake --install put it, then in this source tree's build/linux/api, then
the system's search; orvomotion.library_source says which ("ORVO_LIBRARY", "package", "local"
or "system") and orvomotion.library_path what was loaded.

orvomotion.aio has the same for asyncio: AsyncBus and AsyncModule, whose calls run on a thread of
each bus's own, so that one event loop drives many buses at once.
"""

from __future__ import annotations

from typing import Any

from ._loader import LibraryNotFoundError
from ._names import AXIS_PARAMETERS, GLOBAL_PARAMETERS, PARAMETERS, STATUS_FIELDS, STATUS_UNITS, VERSION, Parameter, Status
from .bus import HOME_TIMEOUT, MOVE_TIMEOUT, Bus, Module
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
from .parameters import Change, ParameterFileError, ParameterLoadError
from .table import MotorStatus

__version__ = VERSION

__all__ = [
    "LibraryNotFoundError",
    "Bus", "Module", "Status", "MotorStatus", "meaning",
    "AXIS_PARAMETERS", "GLOBAL_PARAMETERS", "PARAMETERS", "Parameter", "STATUS_FIELDS", "STATUS_UNITS",
    "MOVE_TIMEOUT", "HOME_TIMEOUT", "Change", "ParameterFileError", "ParameterLoadError",
    "OrvoError", "ChecksumError", "PortError", "NoReplyError", "ReplyTimeoutError",
    "ArgumentError", "ModuleError", "MotionError", "MotionTimeoutError",
]

_LAZY = {"lib": 0, "library_source": 1, "library_path": 2}


def __getattr__(name: str) -> Any:
    if name in ("AsyncBus", "AsyncModule"):
        # asyncio only for those who use it (orvomotion.aio)
        from . import aio
        return getattr(aio, name)
    # The library loads on first use, so that import and help() work without it (which is also why
    # lib and its kin are not in __all__: pydoc reads every name listed there).
    if name in _LAZY:
        from . import _library
        lib, source, path = _library.loaded()
        return {"lib": lib, "library_source": source, "library_path": path}[name]
    raise AttributeError(f"module 'orvomotion' has no attribute {name!r}")
