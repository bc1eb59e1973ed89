"""The package's one table against the C table, the export list and the loaded library."""

import ctypes
import re
import subprocess

import orvomotion
from orvomotion import table

from conftest import EXPORT_LIST, TABLE_HEADER


def c_rows():
    """The rows of OrvoMotionTable.h as the package writes them."""
    rows = []
    for line in TABLE_HEADER.read_text().splitlines():
        if line.startswith("ORVO_COMMAND("):
            m = re.match(r"ORVO_COMMAND\((\w+), \((.*?)\), ", line)
            rows.append(table.COMMAND(m[1], m[2]))
        elif line.startswith("ORVO_FUNCTION("):
            m = re.match(r"ORVO_FUNCTION\(([^,]+), (\w+), \((.*?)\)\)$", line)
            rows.append(table.FUNCTION(m[1], m[2], m[3]))
    return rows


def test_rows_are_the_c_tables_rows_in_its_order():
    assert list(table.ROWS) == c_rows()


def test_names_are_the_export_list_and_the_librarys_exports():
    exports = EXPORT_LIST.read_text().split()
    # Two forms of each command row, one name of each other function row: as many as the C table gives.
    rows = c_rows()
    count = sum(2 if isinstance(row, table.COMMAND) else 1 for row in rows)
    assert len(table.NAMES) == len(set(table.NAMES)) == count
    assert sorted(table.NAMES) == sorted(exports)

    nm = subprocess.run(["nm", "-D", "--defined-only", orvomotion.library_path],
                        check=True, capture_output=True, text=True).stdout
    library_exports = [f[2] for f in (line.split() for line in nm.splitlines()) if len(f) == 3 and f[1] == "T"]
    assert sorted(library_exports) == sorted(exports)


def test_every_function_is_declared_as_its_row_says():
    byte, integer = ctypes.c_ubyte, ctypes.c_int
    out_int = ctypes.POINTER(ctypes.c_int)
    cases = {
        "ORVOTech_QDRV_OpenComm": (integer, [integer, integer]),
        "ORVOTech_QDRV_CloseComm": (None, [integer]),
        "ORVOTech_QDRV_GetFirmwareVersion": (ctypes.POINTER(ctypes.c_ubyte), [integer, byte]),
        "ORVOTech_QDRV_Rotate": (integer, [integer, byte, integer, integer]),
        "ORVOTech_QDRV_Sync_Rotate": (integer, [integer, byte, integer, integer, out_int]),
        "ORVOTech_QDRV_GetReply4": (integer, [integer] + [ctypes.POINTER(byte)] * 2 + [out_int, ctypes.POINTER(byte)]),
        "ORVOTech_QDRV_GetAllStatus2": (integer, [integer, byte] + [ctypes.POINTER(orvomotion.MotorStatus)] * 2),
    }
    for name, (restype, argtypes) in cases.items():
        function = getattr(orvomotion.lib, name)
        assert (function.restype, function.argtypes) == (restype, argtypes), name
    for name in table.NAMES:
        assert getattr(orvomotion.lib, name).argtypes, name


def test_motor_status_has_the_headers_layout():
    header = (TABLE_HEADER.parent / "OrvoMotionApi.h").read_text()
    record = header[header.index("typedef struct tagMotorStatus {"):header.index("} tagMotorStatus;")]
    fields = re.findall(r"int32_t (\w+); +/\* *(\d+)", record)
    assert len(fields) == 15
    assert [name for name, _ in orvomotion.MotorStatus._fields_] == [name for name, _ in fields]
    for name, offset in fields:
        assert getattr(orvomotion.MotorStatus, name).offset == int(offset), name
    assert ctypes.sizeof(orvomotion.MotorStatus) == int(re.search(r"sizeof\(tagMotorStatus\) == (\d+)", header)[1])
