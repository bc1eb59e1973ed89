"""The library, loaded on first use with every function declared from the table, so that the
package imports (and help() reads it) on a machine without the library."""

from __future__ import annotations

import ctypes
import threading

from . import _loader, table

_loaded: tuple[ctypes.CDLL, str, str] | None = None
_loading = threading.Lock()

# The library is called from one thread at a time: every call of this package holds this lock.
call_lock = threading.RLock()


def loaded() -> tuple[ctypes.CDLL, str, str]:
    """(the library, how it was found, the path loaded); loads it the first time."""
    global _loaded
    if _loaded is None:
        with _loading:
            if _loaded is None:
                lib, source, path = _loader.load()
                table.declare(lib)
                _loaded = (lib, source, path)
    return _loaded


def get() -> ctypes.CDLL:
    return loaded()[0]
