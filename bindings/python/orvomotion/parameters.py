"""Parameter files: a module's settings saved, and loaded into the same module or another one.

The file is orvoctl's (`orvoctl params save FILE`), JSON of this form:

    {"format": "orvo-parameters", "version": 1, "saved": "2026-12-25T12:00:00Z",
     "module": {"id": 1, "firmware": "ORVO1.00"},
     "parameters": [{"kind": "axis", "name": "maxspeed", "number": 4, "value": 20000,
                     "access": "setting", "unit": "steps/s"}, ...]}

Every named parameter of the table (api/OrvoParameters.h) is recorded with its access: "setting"
values are loaded, "state" (the actual position) and "read-only" values (computed by the module,
or its id) are recorded but never written; "access", "unit", "saved" and "module" are
informative (this package's table decides what is written) and keys not known are ignored. A
load checks the whole file before the first frame goes out, writes only what differs (the type
field last, since it changes how the module answers), reads every written value back, and says
which values were written when it fails part-way.
"""

from __future__ import annotations

import dataclasses
import datetime
import json
import os
from typing import TYPE_CHECKING, Any

from . import errors
from ._names import PARAMETERS, Parameter

if TYPE_CHECKING:
    from .bus import Module

FORMAT = "orvo-parameters"
VERSION = 1
_BY_KEY = {(p.bank, p.name): p for p in PARAMETERS}
_TYPE_FIELD = 92


class ParameterFileError(ValueError):
    """A parameter file that cannot be loaded: problems lists every fault found (nothing was sent)."""

    def __init__(self, path: str, problems: list[str]):
        self.path = path
        self.problems = problems
        super().__init__(f"{path}: " + "; ".join(problems) + " (nothing was sent)")


class ParameterLoadError(RuntimeError):
    """A load that failed part-way: written lists the changes made before the failure, cause the
    error that stopped it."""

    def __init__(self, module_id: int, entry: str, cause: BaseException, written: list["Change"]):
        self.module_id = module_id
        self.written = written
        self.cause = cause
        done = ", ".join(f"{c.bank} {c.name} {c.old} -> {c.new}" for c in written) or "none"
        super().__init__(f"module {module_id}: loading {entry} failed: {cause}; written before it: {done}")


@dataclasses.dataclass(frozen=True)
class Change:
    """One setting of a load: its value before (old) and from the file (new); written is whether
    it was written (False when equal, or with dry_run), stored whether it was stored too."""

    bank: str
    name: str
    number: int
    old: int
    new: int
    written: bool
    stored: bool = False


def _read(module: "Module", row: Parameter) -> int:
    return module.get_axis(row.number) if row.bank == "axis" else module.get_global(row.number)


def save(module: "Module", path: str | os.PathLike[str]) -> dict[str, Any]:
    """Reads every named parameter and writes the file (through a temporary file, so that a
    failure leaves an older file whole); returns the document written."""
    entries = [{"kind": row.bank, "name": row.name, "number": row.number, "value": _read(module, row),
                "access": row.access, "unit": row.unit} for row in PARAMETERS]
    document = {"format": FORMAT, "version": VERSION,
                "saved": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                "module": {"id": module.id, "firmware": module.version}, "parameters": entries}
    target = os.fspath(path)
    partial = f"{target}.{os.getpid()}.partial"
    with open(partial, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
        out.write("\n")
    os.replace(partial, target)
    return document


def _integer(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def check(document: Any, path: str = "<document>") -> list[tuple[Parameter, int]]:
    """The settings of a parameter file to load, (row, value) in file order; raises
    ParameterFileError listing every fault (format, version, names, numbers, kinds, ranges)."""
    problems: list[str] = []
    if not isinstance(document, dict):
        raise ParameterFileError(path, ["not a JSON object"])
    if document.get("format") != FORMAT:
        problems.append(f"format is {document.get('format')!r}, not {FORMAT!r}")
    if document.get("version") != VERSION:
        problems.append(f"version {document.get('version')!r} is not known (this package reads {VERSION})")
    entries = document.get("parameters")
    if not isinstance(entries, list):
        problems.append("no list of parameters")
        entries = []
    settings: list[tuple[Parameter, int]] = []
    seen: set[tuple[str, str]] = set()
    for index, entry in enumerate(entries):
        where = f"parameters[{index}]"
        if not isinstance(entry, dict):
            problems.append(f"{where} is not an object")
            continue
        bank, name, number = entry.get("kind"), entry.get("name"), entry.get("number")
        value: Any = entry.get("value")
        if bank not in ("axis", "global"):
            problems.append(f"{where}: kind must be 'axis' or 'global', not {bank!r}")
            continue
        row = _BY_KEY.get((bank, name)) if isinstance(name, str) else None
        if row is None:
            problems.append(f"{where}: no {bank} parameter named {name!r}")
            continue
        where = f"{bank} {name}"
        if (row.bank, row.name) in seen:
            problems.append(f"{where} is given twice")
        seen.add((row.bank, row.name))
        if number != row.number:
            problems.append(f"{where} is number {row.number}, not {number!r}")
        if not _integer(value) or not -2**31 <= value < 2**31:
            problems.append(f"{where}: value {value!r} is not a 32-bit whole number")
            continue
        if row.access != "setting":
            continue  # recorded, never written
        if not row.minimum <= value <= row.maximum:
            problems.append(f"{where}: value {value} is out of range ({row.minimum} to {row.maximum})")
            continue
        settings.append((row, value))
    if problems:
        raise ParameterFileError(path, problems)
    # The type field changes how the module answers: every other write goes before it.
    return sorted(settings, key=lambda setting: setting[0].bank == "global" and setting[0].number == _TYPE_FIELD)


def load(module: "Module", path: str | os.PathLike[str], store: bool = False, dry_run: bool = False) -> list[Change]:
    """Loads a parameter file into module; see Module.load_parameters."""
    where = os.fspath(path)
    try:
        with open(where, encoding="utf-8") as source:
            document = json.load(source)
    except json.JSONDecodeError as error:
        raise ParameterFileError(where, [f"not JSON: {error}"]) from error
    settings = check(document, where)
    changes: list[Change] = []
    written: list[Change] = []
    for row, value in settings:
        entry = f"{row.bank} {row.name}"
        try:
            old = _read(module, row)
            if old == value or dry_run:
                changes.append(Change(row.bank, row.name, row.number, old, value, False))
                continue
            if row.bank == "axis":
                module.set_axis(row.number, value)
            else:
                module.set_global(row.number, value)
            change = Change(row.bank, row.name, row.number, old, value, True)
            written.append(change)
            back = _read(module, row)
            if back != value:
                raise ValueError(f"it reads back {back}, not {value}")
            if store:
                if row.bank == "axis":
                    module.store_axis(row.number)
                else:
                    module.store_global(row.number)
                change = dataclasses.replace(change, stored=True)
                written[-1] = change
            changes.append(change)
        except (errors.OrvoError, OSError, ValueError) as error:
            raise ParameterLoadError(module.id, entry, error, written) from error
    return changes
