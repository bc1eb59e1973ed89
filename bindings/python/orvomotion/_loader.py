"""Finds and loads the OrvoMotionApi shared library.

In this order:
1. ORVO_LIBRARY, a path to the library file. When it is set, it is the only place tried: a wrong
   path is an error, never a quiet fall-back to another copy.
2. Next to the package: in the package's own folder, then in the folder that holds the package.
3. Where `cmake --install` put the library, when it installed this package (_installed.py).
4. A library built in this source tree (build/linux/api), for a package used where it lies.
5. The system's search: the dynamic loader's (LD_LIBRARY_PATH, ld.so.cache and the default
   folders on Linux), then ctypes.util.find_library (PATH on Windows).
"""

import ctypes
import ctypes.util
import os
import sys

ENVIRONMENT_VARIABLE = "ORVO_LIBRARY"

if sys.platform == "win32":
    FILE_NAMES = ("OrvoMotionApi.dll",)
elif sys.platform == "darwin":
    FILE_NAMES = ("libOrvoMotionApi.0.dylib", "libOrvoMotionApi.dylib")
else:
    FILE_NAMES = ("libOrvoMotionApi.so.0", "libOrvoMotionApi.so")


class LibraryNotFoundError(ImportError):
    """The library could not be found or loaded; the message says where it was looked for."""


def _load(path):
    # CDLL: the exported functions are cdecl on Windows too. use_errno: OpenComm leaves the
    # cause of a failed open in errno, which ctypes keeps for ctypes.get_errno().
    return ctypes.CDLL(path, use_errno=True)


def _local_folders(package_dir):
    """The installed library's folder, then the source tree's build folder, where they exist."""
    folders = []
    try:
        from . import _installed  # written by cmake --install next to the package
        folders.append(_installed.LIBRARY_DIR)
    except ImportError:
        pass
    tree = os.path.dirname(os.path.dirname(os.path.dirname(package_dir)))  # <tree>/bindings/python/orvomotion
    if os.path.exists(os.path.join(tree, "api", "OrvoMotionTable.h")):
        folders.append(os.path.join(tree, "build", "linux", "api"))
    return folders


def load(package_dir=None):
    """Loads the library; returns (the ctypes library, how it was found: "ORVO_LIBRARY", "package",
    "local" or "system", the path or name loaded)."""
    path = os.environ.get(ENVIRONMENT_VARIABLE)
    if path:
        try:
            return _load(path), ENVIRONMENT_VARIABLE, path
        except OSError as error:
            raise LibraryNotFoundError(
                f"{ENVIRONMENT_VARIABLE}={path} does not load: {error}") from error

    tried = []
    package_dir = package_dir or os.path.dirname(os.path.abspath(__file__))
    for folder in (package_dir, os.path.dirname(package_dir), *_local_folders(package_dir)):
        for name in FILE_NAMES:
            candidate = os.path.join(folder, name)
            if os.path.exists(candidate):
                try:
                    source = "package" if folder in (package_dir, os.path.dirname(package_dir)) else "local"
                    return _load(candidate), source, candidate
                except OSError as error:
                    raise LibraryNotFoundError(f"{candidate} does not load: {error}") from error
            tried.append(candidate)

    for name in FILE_NAMES:
        try:
            return _load(name), "system", name
        except OSError:
            tried.append(name)
    found = ctypes.util.find_library("OrvoMotionApi")
    if found:
        try:
            return _load(found), "system", found
        except OSError:
            tried.append(found)

    raise LibraryNotFoundError(
        "the OrvoMotionApi library was not found: set " + ENVIRONMENT_VARIABLE +
        " to its path, put it next to the orvomotion package, or install it where the system "
        "finds libraries. Tried: " + ", ".join(tried))
