"""The Pythonic layer: a Bus (one open COM port) and its modules.

Every command is one transaction on its Bus, and a Bus has one transaction outstanding at a time
(a lock per Bus, so Bus and Module objects may be shared between threads; the library runs calls
on different ports in parallel, so buses in different threads never wait for each other):

1. the port's queue is emptied, so that nothing left over can answer the command;
2. the command goes out through the library's sending form;
3. the reply is waited for with the library's WaitAndGetReply3, which sleeps until a reply is
   queued and hands out its module id and command byte; a reply whose id or command is not the
   one sent is dropped (logged with debug=True) and the wait goes on until the Bus's time-out;
4. after a time-out or a bad checksum the Bus is *settled* before its next command: it waits
   until no frame has arrived for at least the time-out, then empties the queue. A reply that
   was merely late then arrives and is dropped.

Step 4 is what makes replies of the same module and command safe: such replies cannot be told
apart on the wire (the reply to an axis-parameter read carries no parameter number), so only a
quiet line proves that no late answer to an earlier read is still on its way.

Any result other than 100 raises the exception for that code (see errors.py). Times are seconds.
"""

from __future__ import annotations

import ctypes
import errno as errnos
import logging
import math
import os
import sys
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Literal, overload

from . import _library, _ports, errors, table
from ._names import (AXIS_PARAMETERS, GLOBAL_PARAMETERS, ORVO_BAD_CHECKSUM, ORVO_NO_REPLY, ORVO_NOT_OPEN, ORVO_TIMEOUT,
                     PARAMETERS, STATUS_FIELDS, STATUS_QUERIES, Parameter, Status)
from .table import PREFIX

log = logging.getLogger("orvomotion")

# Polls in a row at a standstill off the target before a move counts as stopped short.
_STANDSTILL_POLLS = 3
# A line that never goes quiet is given up on after this many time-outs (at least a second).
_SETTLE_LIMIT = 20
# Attempts at stopping a motor after a failed move: the first stop may be lost like the failure.
_STOP_ATTEMPTS = 3

#: How long move_to, move_by, move_to_coordinate and wait_until_reached wait for the target by
#: default, in seconds; on expiry the motor is stopped and MotionTimeoutError raised.
MOVE_TIMEOUT = 60.0
#: How long home() waits for the reference search to end by default, in seconds.
HOME_TIMEOUT = 60.0

# Live buses, so that a new Bus on the same port or device takes it over (a REPL that runs
# `bus = Bus(3)` again builds the new Bus before it lets go of the old one).
_buses: "weakref.WeakSet[Bus]" = weakref.WeakSet()
# COM numbers this package mapped to devices opened by path.
_mapped: set[int] = set()

# The library's reply time-out is one value for every port: set only when a wait needs another.
_timeout_lock = threading.Lock()
_library_timeout_ms = -1


def _use_timeout(lib: ctypes.CDLL, port: int, milliseconds: int, force: bool = False) -> None:
    """Sets the library's time-out when it is another (force: also the read wait of a port just opened)."""
    global _library_timeout_ms
    if force or milliseconds != _library_timeout_ms:
        with _timeout_lock:
            lib.ORVOTech_QDRV_SetTimeout(port, milliseconds)
            _library_timeout_ms = milliseconds


def _milliseconds(seconds: float) -> int:
    return max(1, math.ceil(seconds * 1000))


def _hex(frame: bytes) -> str:
    return " ".join(f"{b:02x}" for b in frame)


def _packet(pointer: Any) -> bytes:
    return bytes(pointer[i] for i in range(9))


def _close_port(number: int, mapped: bool) -> None:
    # The finalizer of a Bus: holds no reference to it, so that it runs when the Bus is collected.
    with _library.call_lock:
        _library.get().ORVOTech_QDRV_CloseComm(number)
        if mapped:
            os.environ.pop(f"ORVO_COM{number}", None)
            _mapped.discard(number)


def _seconds(what: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < 2**31 / 1000 \
            or math.isnan(value):
        raise errors.ArgumentError(-4, "", f"{what} must be a number of seconds above 0, not {value!r}")
    return float(value)


class _Operation:
    """A command function of the library, ready to send: its sending form, the command byte its
    reply carries (None where an argument gives it), and its C parameters for the checks."""

    __slots__ = ("op", "name", "send", "command", "params", "ranges")

    def __init__(self, lib: ctypes.CDLL, op: str):
        self.op = op
        self.name = PREFIX + op
        self.send = getattr(lib, self.name)
        self.command = table.COMMAND_BYTES[op]
        self.params = table.SIGNATURES[self.name][2:]
        self.ranges = tuple(table.RANGES[ctype] for ctype, _pname in self.params)

    def check(self, args: tuple[Any, ...]) -> tuple[int, ...]:
        """args as ints, each checked against what its C parameter holds."""
        if len(args) != len(self.params):
            raise errors.ArgumentError(-4, self.name, f"takes {len(self.params)} value(s), not {len(args)}")
        for value, (low, high) in zip(args, self.ranges):
            if type(value) is not int or not low <= value <= high:
                return tuple(table.check_integer(pname, v, ctype) for (ctype, pname), v in zip(self.params, args))
        return args


_operations: dict[str, _Operation] = {}


def _operation(op: str) -> _Operation:
    found = _operations.get(op)
    if found is None:
        if not isinstance(op, str) or op not in table.COMMAND_BYTES:
            raise errors.ArgumentError(-4, "", f"{op!r} is not a command function of the library")
        found = _operations[op] = _Operation(_library.get(), op)
    return found


def _check_module_id(module_id: Any) -> int:
    if type(module_id) is int and 0 <= module_id <= 255:
        return module_id
    return table.check_integer("module_id", module_id, "ORVO_BYTE")


class Bus:
    """One COM port, opened at construction and closed by close(), at the end of a with block,
    when the Bus is garbage-collected, or when the interpreter exits.

    port is a COM number (3), a name ("COM3") or a device path ("/dev/ttyUSB0",
    "/dev/serial/by-id/..."); a path is opened through a free COM number mapped to it with
    ORVO_COM<N>. A new Bus on a port or device that an older Bus has open takes it over: the
    older Bus is closed and raises PortError from then on.

    Every command is a transaction: the queue emptied, the command sent, only a reply from the
    same module for the same command taken. Replies of one module to one command cannot be told
    apart (an axis-parameter reply carries no parameter number), so after a time-out or a bad
    checksum the Bus settles (waits for a quiet line, then empties the queue) before its next
    command: that is what keeps a late answer to one read from answering the next.

    baud (or baudrate, pyserial's spelling) is the line's rate; timeout is how long each command
    waits for its reply, in seconds; debug=True logs every frame in and out through logging
    (logger "orvomotion", level DEBUG).

    reconnect=SECONDS rides through an unplugged adapter: when the line hangs up, the Bus says so
    (a warning through logging), waits up to that long for the device (best named by its
    /dev/serial/by-id path) to come back, reopens it and sends the command again; a device that
    does not come back in time raises PortError and leaves the Bus closed. When the line hangs
    up while a reply is awaited, only a query (Get..., Is..., the status, the version) is asked
    again: any other command may have been carried out, so it raises ReplyTimeoutError, saying
    so, on the reopened Bus. Without reconnect, a hang-up raises PortError at once.

    latency=MS (1 to 255, Linux, a device path only) gives a USB adapter's latency timer that
    value at open: the device is opened as "/dev/ttyUSB0?latency=1". FTDI adapters hold received
    bytes for 16 ms by default, which each reply waits for. A terminal without such a timer (a
    UART, a pty) ignores it; a timer that could not be set (its sysfs file is root's) leaves the
    port open, slower, and says why in the file that ORVO_NOTICE_FILE names.
    """

    port: int
    device: str
    baud: int
    reconnect: float | None

    def __init__(self, port: int | str | os.PathLike[str], baud: int | None = None, timeout: float = 0.1, *,
                 baudrate: int | None = None, debug: bool = False, timeout_ms: int | None = None,
                 reconnect: float | None = None, latency: int | None = None):
        if baud is not None and baudrate is not None and baud != baudrate:
            raise errors.ArgumentError(-4, "", f"baud={baud!r} and baudrate={baudrate!r} differ: give one of them")
        what = "baud" if baud is not None or baudrate is None else "baudrate"
        given = baud if baud is not None else baudrate if baudrate is not None else 9600
        rate: int = table.check_integer(what, given)
        if rate <= 0:
            raise errors.ArgumentError(-4, "", f"{what} must be above 0, not {rate}")
        if timeout_ms is not None:
            # The first releases' spelling: kept working, but every time here is in seconds.
            warnings.warn("Bus(timeout_ms=...) is deprecated: give timeout in seconds", DeprecationWarning,
                          stacklevel=2)
            timeout = table.check_integer("timeout_ms", timeout_ms) / 1000
        self.timeout = timeout
        self.reconnect = None if reconnect is None else _seconds("reconnect", reconnect)
        self.baud = rate
        self.debug = debug
        if debug and not log.handlers and not logging.getLogger().handlers:
            log.addHandler(logging.StreamHandler())
        if debug and log.getEffectiveLevel() > logging.DEBUG:
            log.setLevel(logging.DEBUG)
        self._lock = threading.RLock()  # one transaction outstanding on this port
        self._open = False
        self._closed_because = "is closed"
        self._unsettled: tuple[float, int] | None = None  # (when, queue count) of the last failure
        # What the library's waits hand out; only the holder of the lock uses them.
        self._sender, self._answered, self._value = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_int()
        self._out = (ctypes.byref(self._sender), ctypes.byref(self._answered), ctypes.byref(self._value))

        resolved, device = self._resolve(port)
        if latency is not None:
            device = self._with_latency(device, table.check_integer("latency", latency))
        with _library.call_lock:
            lib = self._lib = _library.get()
            for other in list(_buses):
                if other.is_open and (other.port == resolved or (device and other.device and
                                      _ports.same_device(other.device, device))):
                    other._close(f"was taken over by a newer Bus on {other.device}")
            mapped = resolved is None
            if resolved is None and device is not None:
                number = _ports.FIRST_MAPPED_NUMBER
                while number in _mapped or f"ORVO_COM{number}" in os.environ or lib.ORVOTech_QDRV_IsPortOpen(number):
                    number += 1
                os.environ[f"ORVO_COM{number}"] = device
                _mapped.add(number)
            else:
                number = resolved or 0
            self.port = number
            self.device = device or _ports.device_of(number)
            try:
                self._open_port(lib)
            except BaseException:
                if mapped:
                    os.environ.pop(f"ORVO_COM{number}", None)
                    _mapped.discard(number)
                raise
            self._finalizer = weakref.finalize(self, _close_port, number, mapped)
            self._open = True
            _buses.add(self)

    @staticmethod
    def _resolve(port: Any) -> tuple[int | None, str | None]:
        """(COM number or None to map one, device path or None)."""
        if isinstance(port, (str, os.PathLike)):
            name = os.fspath(port)
            named = _ports.com_number(name)
            if named is not None:
                return named, None
            if sys.platform == "win32" or not name:
                raise errors.ArgumentError(-4, "", f"port must be a COM number or name, not {port!r}")
            return None, name
        number = table.check_integer("port", port)
        if number < 0:
            raise errors.ArgumentError(-4, "", f"port must be a COM number of 0 or more, not {number}")
        return number, None

    @staticmethod
    def _with_latency(device: str | None, latency: int) -> str:
        """device with the latency option among its options."""
        if not 1 <= latency <= 255:
            raise errors.ArgumentError(-4, "", f"latency must be 1 to 255 ms, not {latency}")
        if device is None or "://" in device:
            raise errors.ArgumentError(-4, "", "latency= needs a device path (a USB adapter's terminal)")
        return device + ("&" if "?" in device else "?") + f"latency={latency}"

    def _open_port(self, lib: ctypes.CDLL) -> None:
        where = f"{self.device} (COM{self.port}) at {self.baud} baud"
        if lib.ORVOTech_QDRV_IsPortOpen(self.port):
            raise errors.PortError(-1, PREFIX + "OpenComm", errno=errnos.EBUSY, device=self.device,
                                   reason=os.strerror(errnos.EBUSY), hint="this process has COM port "
                                   f"{self.port} open already, through the library itself",
                                   message=f"cannot open {where}: COM{self.port} is open already in this process")
        ctypes.set_errno(0)
        opened = lib.ORVOTech_QDRV_OpenComm(self.port, self.baud)
        error = ctypes.get_errno()
        if opened != 1:
            reason, hint = _ports.explain(error, self.device, self.baud)
            raise errors.PortError(-1, PREFIX + "OpenComm", errno=_ports.normalised(error) or None,
                                   device=self.device, reason=reason, hint=hint,
                                   message=f"cannot open {where}: {reason}" + (f"; {hint}" if hint else ""))
        _use_timeout(lib, self.port, self._timeout_ms(), force=True)

    def _timeout_ms(self) -> int:
        return self._timeout_milliseconds

    @property
    def timeout(self) -> float:
        """How long each command waits for its reply, in seconds; may be set."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._timeout = _seconds("timeout", seconds)
        self._timeout_milliseconds = _milliseconds(self._timeout)

    @property
    def is_open(self) -> bool:
        return self._open

    def close(self) -> None:
        """Closes the port and drops its queued replies; closing again does nothing."""
        self._close("is closed")

    def _close(self, because: str) -> None:
        with _library.call_lock:
            if self._open:
                self._open = False
                self._closed_because = because
                self._finalizer()

    def __enter__(self) -> Bus:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        return f"Bus({self.device!r}, COM{self.port}, baud={self.baud}, timeout={self.timeout}) [{state}]"

    def module(self, module_id: int) -> Module:
        """The module with this id (0 to 255) on this bus."""
        return Module(self, module_id)

    def scan(self, max_id: int = 16, timeout: float | None = None) -> list[int]:
        """The ids from 1 to max_id whose module answers; each silent id costs a full time-out:
        the Bus's, or timeout seconds (a short one makes a long scan quick, as long as it is
        above the modules' slowest answer; a module that answers later is missed).

        The probes carry different ids, so a late answer from one is dropped by the next: the
        Bus settles once before its next command rather than after each silent id."""
        max_id = table.check_integer("max_id", max_id, "ORVO_BYTE")
        wait = self.timeout if timeout is None else _seconds("timeout", timeout)
        found = []
        for module_id in range(1, max_id + 1):
            try:
                if self.exchange(module_id, "IsModuleAlive", settle=False, timeout=wait) == module_id:
                    found.append(module_id)
            except (errors.ReplyTimeoutError, errors.ChecksumError, errors.ModuleError):
                pass
        return found

    def empty_queue(self) -> None:
        """Drops every reply queued on the port (a reply that came too late, for instance)."""
        with self._lock:
            self._require_open()
            self._empty(_library.get(), "the queue emptied")

    def settle(self) -> None:
        """Waits until no frame has arrived for at least the time-out, then empties the queue.
        Done by itself before the next command after a time-out or a bad checksum: a reply that
        was only late then arrives and is dropped, rather than answering a later command of the
        same kind, which nothing on the wire could tell it from."""
        with self._lock:
            self._require_open()
            self._settle()

    def _require_open(self) -> None:
        if not self._open:
            raise errors.PortError(-1, "", message=f"{self.device} (COM{self.port}) {self._closed_because}",
                                   device=self.device)

    def _queue_count(self) -> int:
        return self._lib.ORVOTech_QDRV_GetQueueCount(self.port)

    def _failed(self) -> None:
        self._unsettled = (time.monotonic(), self._queue_count())

    def _settle(self) -> None:
        """Waits, with the library's wait, until no frame has come for the time-out, dropping every
        frame that comes meanwhile; then empties the queue."""
        lib = self._lib
        since, last = self._unsettled or (time.monotonic(), -1)
        if self._queue_count() != last:
            since = time.monotonic()  # something came after the failure: the quiet starts now
        limit = time.monotonic() + max(1.0, _SETTLE_LIMIT * self.timeout)
        while True:
            now = time.monotonic()
            quiet = self.timeout - (now - since)
            if quiet <= 0 or now >= limit:
                break
            _use_timeout(lib, self.port, _milliseconds(quiet))
            if lib.ORVOTech_QDRV_WaitAndGetReply3(self.port, *self._out) == ORVO_TIMEOUT:
                break
            since = time.monotonic()
            if self.debug:
                log.debug("COM%d < %s dropped: late, the line settled", self.port,
                          _hex(_packet(lib.ORVOTech_QDRV_GetRecvPacket(self.port))))
        self._empty(lib, "late, the line settled")
        self._unsettled = None

    def _empty(self, lib: ctypes.CDLL, why: str) -> None:
        """Empties the queue. With debug each frame is taken and logged first, so that the log
        shows every frame that came in, the dropped ones too."""
        if self.debug:
            while lib.ORVOTech_QDRV_GetReply3(self.port, *self._out) != ORVO_NO_REPLY:
                taken = _packet(lib.ORVOTech_QDRV_GetRecvPacket(self.port))
                log.debug("COM%d < %s dropped: %s", self.port, _hex(taken), why)
        lib.ORVOTech_QDRV_EmptyQueue(self.port)

    def _where(self, module_id: int) -> str:
        return f"module {module_id} on {self.device} at {self.baud} baud"

    def exchange(self, module_id: int, op: str, *args: int, settle: bool = True, timeout: float | None = None) -> int:
        """One transaction: sends command op (a command function of the library, such as
        "GetAxisParam") to module_id with args and returns the value of the reply that belongs
        to it. settle=False skips the settling after an earlier failure (used for the stop after
        a failed move, whose reply cannot be mistaken for another); timeout, in seconds, replaces
        the Bus's for this reply (used by scan)."""
        operation = _operations.get(op) or _operation(op)
        if type(module_id) is not int or not 0 <= module_id <= 255:
            module_id = _check_module_id(module_id)
        checked = operation.check(args) if args or operation.params else args
        wait = self.timeout if timeout is None else _seconds("timeout", timeout)
        command = operation.command if operation.command is not None else checked[0]
        with self._lock:
            if not self._open:
                self._require_open()
            if settle and self._unsettled:
                self._settle()
            lib = self._lib
            for attempt in range(2):
                self._send(lib, operation, module_id, checked)
                try:
                    if self.debug:
                        log.debug("COM%d > %s", self.port, _hex(_packet(lib.ORVOTech_QDRV_GetSendPacket(self.port))))
                    return self._reply(lib, operation.name, module_id, command, wait)
                except errors.ReplyTimeoutError as timed_out:
                    # A time-out on a line that hung up meanwhile: reopened with reconnect, and a
                    # query asked again; any other command may have been carried out already.
                    if attempt or not self._line_gone(lib, module_id, probe=self.reconnect is not None):
                        raise
                    if self.reconnect is None:
                        raise self._hung_up_error(operation.name) from timed_out
                    self._reopen(lib)
                    if not op.startswith(("Get", "Is")):
                        raise errors.ReplyTimeoutError(
                            ORVO_TIMEOUT, operation.name, f"{self._where(module_id)}: the line hung up while the "
                            "reply was awaited and was reopened; the command may have been carried out, so it "
                            "was not sent again") from timed_out
                except BaseException as error:
                    # Left mid-wait (Ctrl-C, an error from a logging handler): the reply may still be
                    # on its way, so the next command waits for a quiet line as after a time-out.
                    if not isinstance(error, errors.OrvoError):
                        self._failed()
                    raise
            raise AssertionError("unreachable")

    def _send(self, lib: ctypes.CDLL, operation: _Operation, module_id: int, checked: tuple[int, ...]) -> None:
        """Empties the queue and sends. A write that finds the line hung up reopens it with
        reconnect and sends again: nothing went out the first time."""
        for attempt in range(2):
            if self.debug:
                self._empty(lib, "left over before the command")
            else:
                lib.ORVOTech_QDRV_EmptyQueue(self.port)
            code = operation.send(self.port, module_id, *checked)
            if code == errors.SUCCESS:
                return
            # The port is open but the write failed: the line hung up (an adapter unplugged).
            if not (code == ORVO_NOT_OPEN and lib.ORVOTech_QDRV_IsPortOpen(self.port) == 1):
                raise errors.error_for(code, operation.name, self._where(module_id))
            if self.reconnect is None or attempt:
                raise self._hung_up_error(operation.name)
            self._reopen(lib)

    def _reply(self, lib: ctypes.CDLL, name: str, module_id: int, command: int, wait: float) -> int:
        """The value of the reply from module_id to command, waited for with the library's wait
        for wait seconds; any other reply is dropped and the wait goes on for what is left."""
        sender, answered, value = self._sender, self._answered, self._value
        port = self.port
        start = time.monotonic()
        milliseconds = self._timeout_milliseconds if wait == self.timeout else _milliseconds(wait)
        if milliseconds != _library_timeout_ms:
            _use_timeout(lib, port, milliseconds)
        code = lib.ORVOTech_QDRV_WaitAndGetReply3(port, *self._out)
        while True:
            if code == ORVO_TIMEOUT:
                left = start + wait - time.monotonic()
                if left <= 0.001:
                    self._failed()
                    raise errors.ReplyTimeoutError(-3, name, f"{self._where(module_id)}: no reply within {wait:g} s")
                # Another Bus set a shorter time-out for every port meanwhile: wait for the rest.
            elif code == ORVO_BAD_CHECKSUM:
                if self.debug:
                    log.debug("COM%d < %s bad checksum", port, _hex(_packet(lib.ORVOTech_QDRV_GetRecvPacket(port))))
                self._failed()
                raise errors.ChecksumError(code, name, self._where(module_id))
            elif sender.value == module_id and answered.value == command:
                if self.debug:
                    log.debug("COM%d < %s", port, _hex(_packet(lib.ORVOTech_QDRV_GetRecvPacket(port))))
                if code != errors.SUCCESS:
                    raise errors.error_for(code, name, self._where(module_id))
                return value.value
            elif self.debug:
                log.debug("COM%d < %s dropped: not from module %d for command %d", port,
                          _hex(_packet(lib.ORVOTech_QDRV_GetRecvPacket(port))), module_id, command)
            left = start + wait - time.monotonic()
            if left <= 0:
                self._failed()
                raise errors.ReplyTimeoutError(-3, name, f"{self._where(module_id)}: no reply within {wait:g} s")
            _use_timeout(lib, port, _milliseconds(left))
            code = lib.ORVOTech_QDRV_WaitAndGetReply3(port, *self._out)

    def waiting_call(self, module_id: int, name: str, call: Callable[[ctypes.CDLL], Any]) -> Any:
        """A library function that sends and waits by itself (the version text), as a
        transaction: settled and emptied first. call(lib) returns (result code, value).

        A hang-up (a failed write, or a time-out on a line whose device is gone) raises PortError
        or, with reconnect, rides through as in exchange: the call only reads, so it is made again
        once the device is back."""
        with self._lock:
            self._require_open()
            if self._unsettled:
                self._settle()
            lib = self._lib
            for attempt in range(2):
                self._empty(lib, "left over before the command")
                _use_timeout(lib, self.port, self._timeout_ms())
                try:
                    code, value = call(lib)
                except BaseException:
                    self._failed()
                    raise
                # The port is open but the write failed: the line hung up.
                hung_up = code == ORVO_NOT_OPEN and lib.ORVOTech_QDRV_IsPortOpen(self.port) == 1
                if code == ORVO_TIMEOUT and not attempt:
                    # Whether this time-out is a hang-up; a network port is probed only to ride through.
                    hung_up = self._line_gone(lib, module_id, probe=self.reconnect is not None)
                if not hung_up:
                    break
                if self.reconnect is None or attempt:
                    raise self._hung_up_error(name)
                self._reopen(lib)
            if self.debug:
                log.debug("COM%d > %s", self.port, _hex(_packet(lib.ORVOTech_QDRV_GetSendPacket(self.port))))
                log.debug("COM%d < %s", self.port, _hex(_packet(lib.ORVOTech_QDRV_GetRecvPacket(self.port))))
            if code in (ORVO_TIMEOUT, ORVO_BAD_CHECKSUM):
                self._failed()
            errors.check(code, name, self._where(module_id))
            return value

    def _hung_up_error(self, name: str) -> errors.PortError:
        return errors.PortError(ORVO_NOT_OPEN, name, message=f"{name}: {self.device} (COM{self.port}) hung up: the "
                                "adapter was unplugged or the line is gone (Bus(..., reconnect=SECONDS) rides "
                                "through that)", device=self.device)

    def _reopen(self, lib: ctypes.CDLL) -> None:
        """Closes the hung-up port and opens it again once its device is back, within reconnect.
        Whatever ends the wait early (Ctrl-C) leaves the Bus closed, as its port is."""
        with _library.call_lock:
            lib.ORVOTech_QDRV_CloseComm(self.port)
        try:
            error = self._wait_for_device(lib)
        except BaseException:
            self._close("was closed when its wait for the device was interrupted")
            raise
        if error is None:
            return
        self._close(f"hung up and did not come back within {self.reconnect:g} s")
        reason = os.strerror(error) if error else "the device is gone"
        raise errors.PortError(-1, PREFIX + "OpenComm", errno=_ports.normalised(error) or errnos.ENODEV,
                               device=self.device, reason=reason,
                               message=f"{self.device} (COM{self.port}) hung up and did not come back within "
                                       f"{self.reconnect:g} s: {reason}")

    def _wait_for_device(self, lib: ctypes.CDLL) -> int | None:
        """Opens the port again as soon as its device lets it; None once open, else the errno of
        the last try (0 when the device never came back)."""
        log.warning("%s (COM%d) hung up: waiting up to %g s for it to come back", self.device, self.port, self.reconnect)
        deadline = time.monotonic() + (self.reconnect or 0.0)
        error = 0
        # A device that is a file is tried once it exists again (and until udev lets this user
        # open it); a network port at every round.
        path = None if sys.platform == "win32" else _ports.local_device(self.device)
        while True:
            if path is None or os.path.exists(path):
                with _library.call_lock:
                    ctypes.set_errno(0)
                    opened = lib.ORVOTech_QDRV_OpenComm(self.port, self.baud)
                    error = ctypes.get_errno()
                if opened == 1:
                    _use_timeout(lib, self.port, self._timeout_ms(), force=True)
                    log.warning("%s (COM%d) is back: reopened", self.device, self.port)
                    self._unsettled = None
                    return None
            if time.monotonic() >= deadline:
                return error
            time.sleep(0.05)

    def _line_gone(self, lib: ctypes.CDLL, module_id: int, probe: bool) -> bool:
        """Whether the line has hung up: its device file is gone (an unplugged adapter takes its
        node and its by-id link along), or, for a network port and with probe, a write fails on
        the open port (a position read, which changes nothing)."""
        path = None if sys.platform == "win32" else _ports.local_device(self.device)
        if path is not None:
            return not os.path.exists(path)
        if not probe:
            return False
        self._empty(lib, "left over before the probe")
        code = lib.ORVOTech_QDRV_GetActualPos(self.port, module_id)
        return code == ORVO_NOT_OPEN and lib.ORVOTech_QDRV_IsPortOpen(self.port) == 1



_PARAMETERS: dict[tuple[str, str | int], Parameter] = {}
for _parameter in PARAMETERS:
    _PARAMETERS[(_parameter.bank, _parameter.name)] = _PARAMETERS[(_parameter.bank, _parameter.number)] = _parameter
del _parameter
_NAMES = {"axis": AXIS_PARAMETERS, "global": GLOBAL_PARAMETERS}
# The global parameter that switches the type field: the library must know of it, so it goes
# through the library's own function, as orvoctl sends it.
_TYPE_FIELD = 92


def parameter_of(bank: str, parameter: int | str, function: str = "",
                 what: str = "parameter") -> tuple[int, Parameter | None]:
    """(number, the table's row or None for an unnamed number) of an axis or global parameter
    given by name or number; ArgumentError naming function and the argument for anything else."""
    if isinstance(parameter, str):
        row = _PARAMETERS.get((bank, parameter))
        if row is None:
            raise errors.ArgumentError(-4, function, f"{what}: no {bank} parameter named {parameter!r}; the names "
                                       "are " + ", ".join(_NAMES[bank]))
        return row.number, row
    number = table.check_integer(what, parameter, "ORVO_BYTE", function)
    return number, _PARAMETERS.get((bank, number))


def check_value(bank: str, row: Parameter | None, number: int, value: Any, function: str = "",
                what: str = "value") -> int:
    """value as an int when the parameter takes it (its range from the table, the whole 32-bit
    range for an unnamed number); ArgumentError naming function and the argument otherwise,
    nothing sent."""
    value = table.check_integer(what, value, "int", function)
    if row is None:
        return value
    if row.access == "read-only":
        raise errors.ArgumentError(-4, function, f"{bank} parameter {row.name} ({number}) is read-only: the "
                                   "module computes or fixes it, and the tools never write it")
    if not row.minimum <= value <= row.maximum:
        unit = f" {row.unit}" if row.unit else ""
        raise errors.ArgumentError(-4, function, f"{what} {value} is out of range for {bank} parameter "
                                   f"{row.name} ({number}): {row.minimum} to {row.maximum}{unit}")
    return value


class Module:
    """One module on a bus. Positions are in steps, speeds in steps per second, times in seconds."""

    def __init__(self, bus: Bus, module_id: int):
        self.bus = bus
        self.id = table.check_integer("module_id", module_id, "ORVO_BYTE")

    def __repr__(self) -> str:
        return f"Module({self.id} on COM{self.bus.port})"

    def call(self, op: str, *args: int) -> int:
        """Sends command op (the name of a command function, e.g. "GetCLBeta") with args; returns
        the value of its reply. Every other method is built on this."""
        return self.bus.exchange(self.id, op, *args)

    # ---- reading ----
    @property
    def position(self) -> int:
        """The actual position (axis parameter 1)."""
        return self.bus.exchange(self.id, "GetActualPos")

    @property
    def speed(self) -> int:
        """The actual speed (axis parameter 3), signed; 0 at a standstill."""
        return self.bus.exchange(self.id, "GetActualSpeed")

    @property
    def encoder_position(self) -> int:
        return self.call("GetEncoderPos")

    def is_moving(self) -> bool:
        return self.call("IsMoving") != 0

    def is_position_reached(self) -> bool:
        return self.call("IsPositionReached") != 0

    @property
    def version(self) -> str:
        """The firmware version text."""
        def read(lib: ctypes.CDLL) -> tuple[int, bytes | None]:
            text = ctypes.cast(lib.ORVOTech_QDRV_GetFirmwareVersion(self.bus.port, self.id), ctypes.c_char_p).value
            return (errors.SUCCESS if text else -3), text

        text = self.bus.waiting_call(self.id, PREFIX + "GetFirmwareVersion", read)
        return text.decode("ascii", "replace")

    def is_alive(self) -> bool:
        """True when the module answers the presence probe with its own id."""
        try:
            return self.call("IsModuleAlive") == self.id
        except (errors.ReplyTimeoutError, errors.ChecksumError, errors.ModuleError):
            return False

    def status(self) -> Status:
        """The whole status: the library's series of queries (OrvoParameters.h), each one a
        transaction whose reply is checked against its query."""
        record: dict[str, int] = {}
        for member, command, kind, bank in STATUS_QUERIES:
            if member not in record:
                record[member] = self.call("SendCommand", command, kind, bank, 0)
        record["nMoving"] = int(record.get("nActualSpeed", 0) != 0)
        return Status(**{name: record[member] for name, (member, _meaning) in STATUS_FIELDS.items()})

    # ---- parameters ----
    def get_axis(self, parameter: int | str) -> int:
        """Reads an axis parameter, by number (0 to 255) or name ('maxspeed')."""
        return self.call("GetAxisParam", parameter_of("axis", parameter, "get_axis")[0])

    def set_axis(self, parameter: int | str, value: int) -> int:
        """Writes an axis parameter as orvoctl does: a named one only within its range and never a
        read-only one (ArgumentError, nothing sent), through the library's checked setter where it
        has one; returns the value the module echoes."""
        number, row = parameter_of("axis", parameter, "set_axis")
        value = check_value("axis", row, number, value, "set_axis")
        setter = table.AXIS_SETTERS.get(number)
        return self.call(setter, value) if setter else self.call("SetAxisParam", number, value)

    def store_axis(self, parameter: int | str) -> None:
        """Stores an axis parameter in the module's permanent memory."""
        self.call("StoreAxisParam", parameter_of("axis", parameter, "store_axis")[0])

    def restore_axis(self, parameter: int | str) -> int:
        """Brings back an axis parameter's stored value; returns the value the module reports."""
        return self.call("RestoreAxisParam", parameter_of("axis", parameter, "restore_axis")[0])

    def get_global(self, parameter: int | str) -> int:
        """Reads a global parameter, by number (0 to 255) or name ('id')."""
        return self.call("GetGlobalParam", parameter_of("global", parameter, "get_global")[0])

    def set_global(self, parameter: int | str, value: int) -> int:
        """Writes a global parameter, checked as set_axis; the type field (92) through the
        library's EnableTypeField, so that the library reads the replies that follow right."""
        number, row = parameter_of("global", parameter, "set_global")
        value = check_value("global", row, number, value, "set_global")
        if number == _TYPE_FIELD:
            return self._enable_type_field(value)
        return self.call("SetGlobalParam", number, value)

    def _enable_type_field(self, value: int) -> int:
        on = 1 if value == 1 else 0

        def send(lib: ctypes.CDLL) -> tuple[int, int]:
            reply = ctypes.c_int()
            code = lib.ORVOTech_QDRV_Sync_EnableTypeField(self.bus.port, self.id, on, ctypes.byref(reply))
            return code, reply.value

        return self.bus.waiting_call(self.id, PREFIX + "Sync_EnableTypeField", send)

    def store_global(self, parameter: int | str) -> None:
        self.call("StoreGlobalParam", parameter_of("global", parameter, "store_global")[0])

    def restore_global(self, parameter: int | str) -> int:
        return self.call("RestoreGlobalParam", parameter_of("global", parameter, "restore_global")[0])

    def save_parameters(self, path: str | os.PathLike[str]) -> dict[str, Any]:
        """Reads every named parameter (axis and global) and writes them to path as a parameter
        file, the format of orvoctl's `params save` (see orvomotion.parameters); returns what was
        written. Read-only values are recorded too, marked so, and never loaded."""
        from . import parameters
        return parameters.save(self, path)

    def load_parameters(self, path: str | os.PathLike[str], store: bool = False,
                        dry_run: bool = False) -> list[Any]:
        """Loads a parameter file: the whole file checked first (format, version, names, numbers,
        ranges; nothing is sent when any entry is wrong), then each setting that differs written,
        read back and, with store, stored; read-only and state values are never written. Returns
        the changes (orvomotion.parameters.Change: old and new value, whether written). With
        dry_run, reads only and reports what a load would change. A failure part-way raises
        ParameterLoadError, which names the values written before it."""
        from . import parameters
        return parameters.load(self, path, store=store, dry_run=dry_run)

    # ---- inputs, outputs, coordinates ----
    def digital_input(self, number: int) -> int:
        """Reads digital input number (bank 0)."""
        return self.call("GetDigitalInput", table.check_integer("number", number, "ORVO_BYTE"))

    def analog_input(self, number: int) -> int:
        """Reads analog input number (bank 1)."""
        return self.call("GetAnalogInput", table.check_integer("number", number, "ORVO_BYTE"))

    def output(self, number: int) -> int:
        """Reads digital output number back (bank 2)."""
        return self.call("GetDigitalOutput", table.check_integer("number", number, "ORVO_BYTE"))

    def set_output(self, number: int, value: int) -> None:
        """Sets digital output number (bank 2) off (0) or on (1)."""
        number = table.check_integer("number", number, "ORVO_BYTE")
        # A digital output is off or on: any other value means nothing to it (orvoctl refuses it too).
        if table.check_integer("value", value) not in (0, 1):
            raise errors.ArgumentError(-4, PREFIX + "SetDigitalOutput", f"value: an output is 0 or 1, not {value}")
        self.call("SetDigitalOutput", number, value)

    def coordinate(self, number: int) -> int:
        """Reads stored coordinate number."""
        return self.call("GetCoordinate", table.check_integer("number", number, "ORVO_BYTE"))

    def set_coordinate(self, number: int, value: int) -> None:
        self.call("SetCoordinate", table.check_integer("number", number, "ORVO_BYTE"),
                  table.check_integer("value", value))

    def capture_coordinate(self, number: int) -> None:
        """Stores the actual position in coordinate number."""
        self.call("CaptureCoordinate", table.check_integer("number", number, "ORVO_BYTE"))

    # ---- alarms ----
    def alarm_code(self) -> int:
        return self.call("GetAlarmCode")

    def reset_alarm(self) -> None:
        self.call("ResetAlarm")

    # ---- motion ----
    def rotate(self, velocity: int) -> None:
        """Turns at velocity until stopped: right for a positive velocity, left for a negative one."""
        velocity = table.check_integer("velocity", velocity, "int", "rotate")
        if not -268435454 <= velocity <= 268435454:
            raise errors.ArgumentError(-4, "rotate", f"velocity must be from -268435454 to 268435454 steps/s, not {velocity}")
        if velocity >= 0:
            self.call("RotateRight", velocity)
        else:
            self.call("RotateLeft", -velocity)

    def stop(self) -> None:
        """Stops the motor at once."""
        self.call("Stop")

    @overload
    def move_to(self, target: int, wait: Literal[True] = True, timeout: float = MOVE_TIMEOUT) -> int: ...
    @overload
    def move_to(self, target: int, wait: Literal[False], timeout: float = MOVE_TIMEOUT) -> None: ...
    @overload
    def move_to(self, target: int, wait: bool, timeout: float = MOVE_TIMEOUT) -> int | None: ...

    def move_to(self, target: int, wait: bool = True, timeout: float = MOVE_TIMEOUT) -> int | None:
        """Moves to the absolute position target. With wait, returns the position once it is
        reached (see wait_until_reached, whose timeout it takes: MOVE_TIMEOUT seconds by default);
        without, returns None once the module took the command."""
        target = table.check_integer("target", target, "int", "move_to")
        timeout = _seconds("timeout", timeout)
        with self._stopping_on_failure():
            self.call("MoveAbsolute", target)
        return self.wait_until_reached(target, timeout) if wait else None

    @overload
    def move_by(self, distance: int, wait: Literal[True] = True, timeout: float = MOVE_TIMEOUT) -> int: ...
    @overload
    def move_by(self, distance: int, wait: Literal[False], timeout: float = MOVE_TIMEOUT) -> None: ...
    @overload
    def move_by(self, distance: int, wait: bool, timeout: float = MOVE_TIMEOUT) -> int | None: ...

    def move_by(self, distance: int, wait: bool = True, timeout: float = MOVE_TIMEOUT) -> int | None:
        """Moves by distance from the actual position; as move_to otherwise."""
        distance = table.check_integer("distance", distance, "int", "move_by")
        timeout = _seconds("timeout", timeout)
        with self._stopping_on_failure():
            self.call("MoveRelative", distance)
            if not wait:
                return None
            target = self.get_axis("target")
        return self.wait_until_reached(target, timeout)

    @overload
    def move_to_coordinate(self, number: int, wait: Literal[True] = True, timeout: float = MOVE_TIMEOUT) -> int: ...
    @overload
    def move_to_coordinate(self, number: int, wait: Literal[False], timeout: float = MOVE_TIMEOUT) -> None: ...
    @overload
    def move_to_coordinate(self, number: int, wait: bool, timeout: float = MOVE_TIMEOUT) -> int | None: ...

    def move_to_coordinate(self, number: int, wait: bool = True, timeout: float = MOVE_TIMEOUT) -> int | None:
        """Moves to stored coordinate number; as move_to otherwise."""
        timeout = _seconds("timeout", timeout)
        target = self.coordinate(number)
        with self._stopping_on_failure():
            self.call("MoveCoordinate", number)
        return self.wait_until_reached(target, timeout) if wait else None

    def wait_until_reached(self, target: int, timeout: float = MOVE_TIMEOUT, poll_interval: float = 0.02) -> int:
        """Waits until the module reports its position reached and the position read back is
        target; returns the position. Both come from replies that belong to their queries.

        Raises MotionError when the motor comes to a standstill short of target (a limit switch)
        or reports reached elsewhere, MotionTimeoutError when timeout seconds pass first
        (MOVE_TIMEOUT, 60 s, by default), the OrvoError of a call that fails (time-out, bad
        checksum, lost line). Whatever ends the wait without the target reached (Ctrl-C included)
        stops the motor first.
        """
        target = table.check_integer("target", target)
        deadline = time.monotonic() + _seconds("timeout", timeout)
        poll_interval = _seconds("poll_interval", poll_interval)
        standstill = 0
        with self._stopping_on_failure():
            while True:
                position, standstill = self._motion_step(target, standstill, deadline, timeout)
                if position is not None:
                    return position
                time.sleep(poll_interval)

    def _motion_step(self, target: int, standstill: int, deadline: float, timeout: float) -> tuple[int | None, int]:
        """One look at a move: (the position once target is reached, else None; the standstill
        count so far). Raises as wait_until_reached says; shared with the asyncio layer."""
        if self.is_position_reached():
            position = self.position
            if position == target:
                return position, standstill
            raise errors.MotionError(self.id, position, target,
                                     f"module {self.id} reports reached at {position}, not at {target}")
        standstill = standstill + 1 if self.speed == 0 else 0
        if standstill >= _STANDSTILL_POLLS:
            raise errors.MotionError(self.id, self.position, target)
        if time.monotonic() >= deadline:
            raise errors.MotionTimeoutError(f"module {self.id} did not reach {target} within {timeout:g} s; stopped")
        return None, standstill

    def home(self, timeout: float = HOME_TIMEOUT, poll_interval: float = 0.02) -> int:
        """Runs the reference search and waits for its end; returns the position (0 on the home
        switch). Raises MotionError when the search ends off the home switch, MotionTimeoutError
        after timeout seconds (HOME_TIMEOUT, 60 s, by default); any failure, the time-out
        included, stops the search and the motor."""
        deadline = time.monotonic() + _seconds("timeout", timeout)
        poll_interval = _seconds("poll_interval", poll_interval)
        with self._stopping_on_failure(search=True):
            self.call("StartRefSearch")
            while True:
                position = self._home_step(deadline, timeout)
                if position is not None:
                    return position
                time.sleep(poll_interval)

    def _home_step(self, deadline: float, timeout: float) -> int | None:
        if self.call("GetRefSearchStatus") != 0:
            if time.monotonic() >= deadline:
                raise errors.MotionTimeoutError(f"module {self.id} found no home within {timeout:g} s; stopped")
            return None
        position = self.position
        if self.call("GetHomeSwitchStatus") == 0 and position != 0:
            raise errors.MotionError(self.id, position, 0, f"module {self.id}: the reference search "
                                     f"ended off the home switch at {position}")
        return position

    def _stopping_on_failure(self, search: bool = False) -> "_StopOnFailure":
        return _StopOnFailure(self, search)

    def _stop_after_failure(self, search: bool) -> None:
        # Sent without settling first: a Stop's reply cannot be mistaken for another reply, and
        # the motor must not run on for a time-out while the line goes quiet.
        ops = ("StopRefSearch", "Stop") if search else ("Stop",)
        for op in ops:
            for _attempt in range(_STOP_ATTEMPTS):
                try:
                    self.bus.exchange(self.id, op, settle=False)
                    break
                except errors.OrvoError:
                    continue


class _StopOnFailure:
    def __init__(self, module: Module, search: bool):
        self.module, self.search = module, search

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        # A refused argument sent nothing, so there is nothing to stop.
        if kind is not None and not issubclass(kind, errors.ArgumentError) and self.module.bus.is_open:
            self.module._stop_after_failure(self.search)
