"""The loaded library, every function declared from the table."""

from . import _loader, table

lib, source, path = _loader.load()
table.declare(lib)
