"""The Pythonic layer: a Bus (one open COM port) and its modules.

Every call goes through the waiting form of a library function (ORVOTech_QDRV_Sync_*), and any
result other than 100 raises the exception for that code (see errors.py). The library may be
called from one thread at a time: this layer holds one lock around each call, so Bus and Module
objects may be shared between threads.
"""

import ctypes
import dataclasses
import os
import sys
import threading
import time

from . import errors
from ._library import lib
from .table import PREFIX, MotorStatus

_lock = threading.RLock()

# Polls in a row at a standstill off the target before a move counts as stopped short.
_STANDSTILL_POLLS = 3


def _check_byte(what, value):
    if not isinstance(value, int) or not 0 <= value <= 255:
        raise ValueError(f"{what} must be 0 to 255, not {value!r}")
    return value


@dataclasses.dataclass(frozen=True)
class Status:
    """A module's whole status, read by fourteen queries one after another (GetAllStatus)."""

    input0: int
    input1: int
    input2: int
    position_reached: bool
    moving: bool
    output2: int
    position: int
    speed: int
    servo: int
    home_switch: bool
    right_limit: bool
    left_limit: bool
    current: int
    load: int

    @classmethod
    def from_record(cls, record):
        return cls(
            input0=record.nDigitalInput0,
            input1=record.nDigitalInput1,
            input2=record.nDigitalInput2,
            position_reached=bool(record.nPositionReached),
            moving=bool(record.nMoving),
            output2=record.nDigitalOutput2,
            position=record.nActualPos,
            speed=record.nActualSpeed,
            servo=record.nServoStatus,
            home_switch=bool(record.nHomeSwitchStatus),
            right_limit=bool(record.nRightLimitStatus),
            left_limit=bool(record.nLeftLimitStatus),
            current=record.nActualCurrent,
            load=record.nActualLoad,
        )


class Bus:
    """One COM port, opened at construction and closed by close() or at the end of a with block.

    timeout_ms is the time each call waits for a reply. The library keeps one time-out for all
    its ports: opening a Bus sets it for every Bus of the process.
    """

    def __init__(self, port, baud=9600, timeout_ms=100):
        if not isinstance(port, int) or port < 0:
            raise ValueError(f"port must be a COM number, not {port!r}")
        if not isinstance(baud, int) or baud <= 0:
            raise ValueError(f"baud must be a positive number, not {baud!r}")
        if not isinstance(timeout_ms, int) or timeout_ms < 0:
            raise ValueError(f"timeout_ms must be 0 or more, not {timeout_ms!r}")
        self.port = port
        self.baud = baud
        self.timeout_ms = timeout_ms
        self._open = False
        with _lock:
            if lib.ORVOTech_QDRV_OpenComm(port, baud) != 1:
                raise errors.PortError(-1, PREFIX + "OpenComm", f"COM{port} did not open{_device_hint(port)}")
            lib.ORVOTech_QDRV_SetTimeout(port, timeout_ms)
        self._open = True

    @property
    def is_open(self):
        return self._open

    def close(self):
        """Closes the port and drops its queued replies; closing again does nothing."""
        with _lock:
            if self._open:
                self._open = False
                lib.ORVOTech_QDRV_CloseComm(self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __repr__(self):
        state = "open" if self._open else "closed"
        return f"Bus(port={self.port}, baud={self.baud}, timeout_ms={self.timeout_ms}) [{state}]"

    def module(self, module_id):
        """The module with this id (0 to 255) on this bus."""
        return Module(self, module_id)

    def scan(self, max_id=16):
        """The ids from 1 to max_id whose module answers; each silent id costs a full time-out."""
        return [i for i in range(1, max_id + 1) if self.module(i).is_alive()]

    def empty_queue(self):
        """Drops every reply queued on the port (a reply that came too late, for instance)."""
        with _lock:
            self._require_open()
            lib.ORVOTech_QDRV_EmptyQueue(self.port)

    def _require_open(self):
        if not self._open:
            raise errors.PortError(-1, "", f"COM{self.port} is closed")


def _device_hint(port):
    if sys.platform.startswith("linux"):
        device = os.environ.get(f"ORVO_COM{port}")
        return f" (ORVO_COM{port}={device})" if device else f" (set ORVO_COM{port} to the device)"
    return ""


class Module:
    """One module on a bus. Positions are in steps, speeds in steps per second."""

    def __init__(self, bus, module_id):
        self.bus = bus
        self.id = _check_byte("module id", module_id)

    def __repr__(self):
        return f"Module({self.id} on COM{self.bus.port})"

    def _sync(self, op, *args):
        """Calls ORVOTech_QDRV_Sync_<op>(port, id, *args, &value); returns the reply's value."""
        value = ctypes.c_int(0)
        name = PREFIX + "Sync_" + op
        with _lock:
            self.bus._require_open()
            code = getattr(lib, name)(self.bus.port, self.id, *args, ctypes.byref(value))
        errors.check(code, name, f"module {self.id}")
        return value.value

    # ---- reading ----
    @property
    def position(self):
        """The actual position (axis parameter 1)."""
        return self._sync("GetActualPos")

    @property
    def speed(self):
        """The actual speed (axis parameter 3), signed; 0 at a standstill."""
        return self._sync("GetActualSpeed")

    @property
    def version(self):
        """The firmware version text."""
        with _lock:
            self.bus._require_open()
            text = ctypes.cast(lib.ORVOTech_QDRV_GetFirmwareVersion(self.bus.port, self.id), ctypes.c_char_p).value
        if not text:
            raise errors.ReplyTimeoutError(-3, PREFIX + "GetFirmwareVersion", f"module {self.id}")
        return text.decode("ascii", "replace")

    def is_alive(self):
        """True when the module answers the presence probe with its own id."""
        try:
            return self._sync("IsModuleAlive") == self.id
        except errors.OrvoError:
            return False

    def status(self):
        """The whole status as a Status."""
        record = MotorStatus()
        with _lock:
            self.bus._require_open()
            code = lib.ORVOTech_QDRV_GetAllStatus(self.bus.port, self.id, ctypes.byref(record))
        errors.check(code, PREFIX + "GetAllStatus", f"module {self.id}")
        return Status.from_record(record)

    # ---- parameters ----
    def get_axis(self, number):
        """Reads axis parameter number (0 to 255)."""
        return self._sync("GetAxisParam", _check_byte("axis parameter", number))

    def set_axis(self, number, value):
        """Writes axis parameter number; returns the value the module echoes."""
        return self._sync("SetAxisParam", _check_byte("axis parameter", number), value)

    def get_global(self, number):
        """Reads global parameter number (0 to 255)."""
        return self._sync("GetGlobalParam", _check_byte("global parameter", number))

    def set_global(self, number, value):
        """Writes global parameter number; returns the value the module echoes."""
        return self._sync("SetGlobalParam", _check_byte("global parameter", number), value)

    # ---- inputs and outputs ----
    def digital_input(self, number):
        """Reads digital input number (bank 0)."""
        return self._sync("GetDigitalInput", _check_byte("input", number))

    def analog_input(self, number):
        """Reads analog input number (bank 1)."""
        return self._sync("GetAnalogInput", _check_byte("input", number))

    def output(self, number):
        """Reads digital output number back (bank 2)."""
        return self._sync("GetDigitalOutput", _check_byte("output", number))

    def set_output(self, number, value):
        """Sets digital output number (bank 2) to value."""
        self._sync("SetDigitalOutput", _check_byte("output", number), value)

    # ---- motion ----
    def rotate(self, velocity):
        """Turns at velocity until stopped: right for a positive velocity, left for a negative one."""
        if velocity >= 0:
            self._sync("RotateRight", velocity)
        else:
            self._sync("RotateLeft", -velocity)

    def stop(self):
        """Stops the motor at once."""
        self._sync("Stop")

    def move_to(self, target, wait=True, timeout=None):
        """Moves to the absolute position target. With wait, returns the position once it is
        reached (see wait_until_reached); without, returns None once the module took the command."""
        self._sync("MoveAbsolute", target)
        if wait:
            return self.wait_until_reached(target, timeout)
        return None

    def move_by(self, distance, wait=True, timeout=None):
        """Moves by distance from the actual position; as move_to otherwise."""
        self._sync("MoveRelative", distance)
        if wait:
            return self.wait_until_reached(self.get_axis(0), timeout)
        return None

    def wait_until_reached(self, target, timeout=None, poll_interval=0.02):
        """Waits until the module reports its position reached; returns the position.

        Raises MotionError when the motor comes to a standstill short of target (a limit
        switch), MotionTimeoutError when timeout seconds pass first. On a time-out, or anything
        else that ends the wait early (Ctrl-C included), the motor is stopped first.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        standstill = 0
        try:
            while True:
                if self._sync("IsPositionReached"):
                    return self.position
                standstill = standstill + 1 if self.speed == 0 else 0
                if standstill >= _STANDSTILL_POLLS:
                    raise errors.MotionError(self.id, self.position, target)
                if deadline is not None and time.monotonic() >= deadline:
                    raise errors.MotionTimeoutError(
                        f"module {self.id} did not reach {target} within {timeout} s; stopped")
                time.sleep(poll_interval)
        except errors.MotionError:
            raise
        except BaseException:
            self._stop_quietly()
            raise

    def _stop_quietly(self):
        try:
            self.stop()
        except errors.OrvoError:
            pass
