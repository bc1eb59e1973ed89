"""Every exported function of OrvoMotionApi as a ctypes declaration.

The rows are those of api/OrvoMotionTable.h, in its order and with its C parameter lists, generated
into _table.py by generate_names.py (the tests fail when it is out of date):

    COMMAND(Op, params)           declares ORVOTech_QDRV_<Op>(params) and
                                  ORVOTech_QDRV_Sync_<Op>(params, ORVO_OUT(int) nRetValue)
    FUNCTION(result, Name, params) declares ORVOTech_QDRV_<Name>(params)

What each function does is documented in the C table.
"""

import ctypes
from collections import namedtuple

from ._table import AXIS_SETTERS, COMMAND, COMMAND_BYTES, FUNCTION, MOTOR_STATUS_FIELDS, ROWS

PREFIX = "ORVOTech_QDRV_"

__all__ = ["PREFIX", "ROWS", "COMMAND", "FUNCTION", "COMMAND_BYTES", "AXIS_SETTERS", "MotorStatus", "NAMES",
           "SIGNATURES", "declarations", "declare", "check_integer", "check_arguments"]


class MotorStatus(ctypes.Structure):
    """The whole-status record, tagMotorStatus: fifteen 32-bit fields, 60 bytes."""

    _fields_ = [(name, ctypes.c_int32) for name in MOTOR_STATUS_FIELDS]


# The C types of the table and what ctypes passes for them. Out-parameters are pointers in the
# C ABI (C++ references travel the same way).
PARAMETER_TYPES = {
    "int": ctypes.c_int,
    "ORVO_BYTE": ctypes.c_ubyte,
    "ORVO_OUT(int)": ctypes.POINTER(ctypes.c_int),
    "ORVO_OUT(ORVO_BYTE)": ctypes.POINTER(ctypes.c_ubyte),
    "tagMotorStatus*": ctypes.POINTER(MotorStatus),
    "const tagMotorStatus*": ctypes.POINTER(MotorStatus),
}
RESULT_TYPES = {
    "int": ctypes.c_int,
    "void": None,
    # A buffer of the library's: text ending in a zero byte, or a frame of 9 bytes and a zero byte.
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
}

Declaration = namedtuple("Declaration", "name restype argtypes")


def _parameters(params):
    """The ctypes types of a C parameter list such as "int nPortNum, ORVO_BYTE nModuleId"."""
    types = []
    for param in params.split(", "):
        ctype, _, _name = param.rpartition(" ")
        if ctype not in PARAMETER_TYPES:
            raise ValueError(f"no ctypes type for the C parameter {param!r}")
        types.append(PARAMETER_TYPES[ctype])
    return types


def declarations():
    """Every exported function's name, result type and argument types, in the table's order."""
    out = []
    for row in ROWS:
        if isinstance(row, COMMAND):
            args = _parameters(row.params)
            out.append(Declaration(PREFIX + row.op, ctypes.c_int, args))
            out.append(Declaration(PREFIX + "Sync_" + row.op, ctypes.c_int,
                                   args + [PARAMETER_TYPES["ORVO_OUT(int)"]]))
        else:
            out.append(Declaration(PREFIX + row.name, RESULT_TYPES[row.result], _parameters(row.params)))
    return out


NAMES = tuple(d.name for d in declarations())


def declare(lib):
    """Sets restype and argtypes of every function of the loaded library; returns their names."""
    for d in declarations():
        function = getattr(lib, d.name)
        function.restype = d.restype
        function.argtypes = d.argtypes
    return NAMES


# What each C parameter type can carry: a value outside it would be cut to fit by ctypes.
RANGES = {
    "int": (-2**31, 2**31 - 1),
    "ORVO_BYTE": (0, 255),
}


def _signatures():
    out = {}
    for row in ROWS:
        params = [tuple(p.rsplit(" ", 1)) for p in row.params.split(", ")]
        if isinstance(row, COMMAND):
            out[PREFIX + row.op] = params
        else:
            out[PREFIX + row.name] = params
    return out


SIGNATURES = _signatures()


def check_integer(what, value, ctype="int", function=""):
    """value as an int when it is an integer that ctype holds; raises ArgumentError otherwise
    (a float or a bool included), before anything is sent, naming function and what."""
    from .errors import ArgumentError

    low, high = RANGES[ctype]
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise ArgumentError(-4, function, f"{what} must be an integer from {low} to {high}, not {value!r}")
    number = value.__index__()
    if not low <= number <= high:
        raise ArgumentError(-4, function, f"{what} must be an integer from {low} to {high}, not {number}")
    return number


def check_arguments(name, args):
    """args checked against the C parameter types of function name; returns them as ints."""
    return tuple(check_integer(pname, value, ctype) for (ctype, pname), value in zip(SIGNATURES[name], args))
