"""Every exported function of OrvoMotionApi as a ctypes declaration: the one table of this package.

The rows copy api/OrvoMotionTable.h, in its order and with its C parameter lists:

    COMMAND(Op, params)           declares ORVOTech_QDRV_<Op>(params) and
                                  ORVOTech_QDRV_Sync_<Op>(params, ORVO_OUT(int) nRetValue)
    FUNCTION(result, Name, params) declares ORVOTech_QDRV_<Name>(params)

A new row of the C table is a new row here; tests/python checks the rows against the C table and
the names against the library's export list. What each function does is documented in the C table.
"""

import ctypes
from collections import namedtuple

PREFIX = "ORVOTech_QDRV_"


class MotorStatus(ctypes.Structure):
    """The whole-status record, tagMotorStatus: fifteen 32-bit fields, 60 bytes."""

    _fields_ = [
        ("nDigitalInput0", ctypes.c_int32),
        ("nDigitalInput1", ctypes.c_int32),
        ("nDigitalInput2", ctypes.c_int32),
        ("nPositionReached", ctypes.c_int32),
        ("nMoving", ctypes.c_int32),
        ("nDigitalOutput2", ctypes.c_int32),
        ("nActualPos", ctypes.c_int32),
        ("nActualSpeed", ctypes.c_int32),
        ("nServoStatus", ctypes.c_int32),
        ("nHomeSwitchStatus", ctypes.c_int32),
        ("nRightLimitStatus", ctypes.c_int32),
        ("nLeftLimitStatus", ctypes.c_int32),
        ("nActualCurrent", ctypes.c_int32),
        ("nActualLoad", ctypes.c_int32),
        ("nDigitalOutput2Again", ctypes.c_int32),
    ]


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

COMMAND = namedtuple("COMMAND", "op params")
FUNCTION = namedtuple("FUNCTION", "result name params")

ROWS = (
    # Ports and raw traffic
    FUNCTION("int", "OpenComm", "int nPortNum, int dwBaudRate"),
    FUNCTION("void", "CloseComm", "int nPortNum"),
    FUNCTION("int", "IsPortOpen", "int nPortNum"),
    FUNCTION("int", "SetCurrentPort", "int nPortNum"),
    FUNCTION("void", "SetTimeout", "int nPortNum, int dwWaitTime"),
    FUNCTION("unsigned char*", "GetFirmwareVersion", "int nPortNum, ORVO_BYTE nModuleId"),
    FUNCTION("int", "GetNodeCount", "int nPortNum, int nMaxModuleId"),
    FUNCTION("int", "GetQueueCount", "int nPortNum"),
    FUNCTION("void", "EmptyQueue", "int nPortNum"),
    FUNCTION("int", "GetReply", "int nPortNum, ORVO_OUT(int) nValue"),
    FUNCTION("int", "GetReply3", "int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue"),
    FUNCTION("int", "GetReply4", "int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue, ORVO_OUT(ORVO_BYTE) nType"),
    FUNCTION("int", "WaitAndGetReply", "int nPortNum, ORVO_OUT(int) nValue"),
    FUNCTION("int", "WaitAndGetReply3", "int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue"),
    FUNCTION("int", "WaitAndGetReply4", "int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue, ORVO_OUT(ORVO_BYTE) nType"),
    FUNCTION("unsigned char*", "GetSendPacket", "int nPortNum"),
    FUNCTION("unsigned char*", "GetRecvPacket", "int nPortNum"),
    COMMAND("IsModuleAlive", "int nPortNum, ORVO_BYTE nModuleId"),
    FUNCTION("int", "EnableTypeField", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE bOnOff"),
    FUNCTION("int", "Sync_EnableTypeField", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE bOnOff, ORVO_OUT(int) nRetValue"),
    COMMAND("SendCommand", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCmd, ORVO_BYTE nType, ORVO_BYTE nMotorId, int nValue"),
    # Parameters and motion
    COMMAND("SetAxisParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType, int nValue"),
    COMMAND("GetAxisParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType"),
    COMMAND("StoreAxisParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType"),
    COMMAND("RestoreAxisParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType"),
    COMMAND("SetGlobalParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType, int nValue"),
    COMMAND("GetGlobalParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType"),
    COMMAND("StoreGlobalParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType"),
    COMMAND("RestoreGlobalParam", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType"),
    COMMAND("SetMicroStep", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetMicroStep", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetZeroPosition", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetEncoderZeroPosition", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetMaxPositionSpeed", "int nPortNum, ORVO_BYTE nModuleId, int nAccel"),
    COMMAND("SetMaxAcceleration", "int nPortNum, ORVO_BYTE nModuleId, int nAccel"),
    COMMAND("Rotate", "int nPortNum, ORVO_BYTE nModuleId, int nDir, int nVelocity"),
    COMMAND("RotateRight", "int nPortNum, ORVO_BYTE nModuleId, int nVelocity"),
    COMMAND("RotateLeft", "int nPortNum, ORVO_BYTE nModuleId, int nVelocity"),
    COMMAND("Stop", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("MoveToPosition", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nMoveMode, int nPosition"),
    COMMAND("MoveAbsolute", "int nPortNum, ORVO_BYTE nModuleId, int nPosition"),
    COMMAND("MoveRelative", "int nPortNum, ORVO_BYTE nModuleId, int nPosition"),
    COMMAND("MoveCoordinate", "int nPortNum, ORVO_BYTE nModuleId, int nCoordNum"),
    # Status
    COMMAND("IsMoving", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("IsPositionReached", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetActualPos", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetEncoderPos", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetActualCurrent", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetHomeSwitchStatus", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetRightLimitStatus", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetLeftLimitStatus", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetActualSpeed", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetActualLoad", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetAllStatusEx", "int nPortNum, ORVO_BYTE nModuleId"),
    FUNCTION("int", "GetAllStatus", "int nPortNum, ORVO_BYTE nModuleId, tagMotorStatus* moStatus"),
    FUNCTION("int", "GetAllStatus2", "int nPortNum, ORVO_BYTE nModuleId, const tagMotorStatus* moReqField, tagMotorStatus* moRetStatus"),
    # I/O, coordinates, reference search, encoder
    COMMAND("SetDigitalOutput", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nOutPort, int nValue"),
    COMMAND("GetDigitalOutput", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nOutPort"),
    COMMAND("GetDigitalInput", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nInport"),
    COMMAND("GetAnalogInput", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nInport"),
    COMMAND("SetCoordinate", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCoordNum, int nValue"),
    COMMAND("GetCoordinate", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCoordNum"),
    COMMAND("CaptureCoordinate", "int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCoordNum"),
    COMMAND("SetSearchMode", "int nPortNum, ORVO_BYTE nModuleId, int nMode"),
    COMMAND("SetRefSearchSpeed", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("SetRefSwitchSpeed", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("StartRefSearch", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("StopRefSearch", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetRefSearchStatus", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("DisableRightSwitchStop", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("DisableLeftSwitchStop", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("SetEncoderDeviation", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetEncoderDeviation", "int nPortNum, ORVO_BYTE nModuleId"),
    # Current, closed loop, alarms, servo
    COMMAND("SetMaxCurrent", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetMaxCurrent", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLGammaVMin", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLGammaVMin", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLGammaVMax", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLGammaVMax", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLMaxGamma", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLMaxGamma", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLBeta", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLBeta", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLOffset", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLOffset", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCurrentMin", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCurrentMin", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCurrentMax", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCurrentMax", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCorrectionVelocityP", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCorrectionVelocityP", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCorrectionVelocityI", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCorrectionVelocityI", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCorrectionVelocityIClip", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCorrectionVelocityIClip", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCorrectionVelocityDvClock", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCorrectionVelocityDvClock", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLCorrectionVelocityDvClip", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLCorrectionVelocityDvClip", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLPositioningWindow", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLPositioningWindow", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLStartup", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLStartup", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLUpScaleDelay", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLUpScaleDelay", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetCLDownScaleDelay", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetCLDownScaleDelay", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("ResetAlarm", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("GetAlarmCode", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("SetFreeWheeling", "int nPortNum, ORVO_BYTE nModuleId, int nValue"),
    COMMAND("GetFreeWheeling", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("ResetPosError", "int nPortNum, ORVO_BYTE nModuleId"),
    COMMAND("ResetError", "int nPortNum, ORVO_BYTE nModuleId, int nErrorType"),
    COMMAND("SetServoOn", "int nPortNum, ORVO_BYTE nModuleId, int nOnOff"),
)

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


def check_integer(what, value, ctype="int"):
    """value as an int when it is an integer that ctype holds; raises ArgumentError otherwise
    (a float or a bool included), before anything is sent."""
    from .errors import ArgumentError

    low, high = RANGES[ctype]
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise ArgumentError(-4, "", f"{what} must be an integer from {low} to {high}, not {value!r}")
    number = value.__index__()
    if not low <= number <= high:
        raise ArgumentError(-4, "", f"{what} must be an integer from {low} to {high}, not {number}")
    return number


def check_arguments(name, args):
    """args checked against the C parameter types of function name; returns them as ints."""
    return tuple(check_integer(pname, value, ctype) for (ctype, pname), value in zip(SIGNATURES[name], args))
