"""The Pythonic layer: a Bus (one open COM port) and its modules.

Every command is one transaction on its Bus, and a Bus has one transaction outstanding at a time
(a lock per Bus; the library itself is called from one thread at a time under a lock of the
package, so Bus and Module objects may be shared between threads):

1. the port's queue is emptied, so that nothing left over can answer the command;
2. the command goes out through the library's sending form;
3. replies are taken with the library's GetReply3, which hands out each reply's module id and
   command byte; a reply whose id or command is not the one sent is dropped (logged with
   debug=True) and the wait goes on until the Bus's time-out has passed;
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
from typing import Any, Callable

from . import _library, _ports, errors, table
from ._names import (AXIS_PARAMETERS, GLOBAL_PARAMETERS, ORVO_BAD_CHECKSUM, ORVO_NO_REPLY, ORVO_NOT_OPEN, ORVO_TIMEOUT,
                     STATUS_FIELDS, Status)
from .table import PREFIX, MotorStatus

log = logging.getLogger("orvomotion")

# How often a waiting transaction looks at the queue.
_REPLY_POLL = 0.0002
# Polls in a row at a standstill off the target before a move counts as stopped short.
_STANDSTILL_POLLS = 3
# A line that never goes quiet is given up on after this many time-outs (at least a second).
_SETTLE_LIMIT = 20
# Attempts at stopping a motor after a failed move: the first stop may be lost like the failure.
_STOP_ATTEMPTS = 3

# Live buses, so that a new Bus on the same port or device takes it over (a REPL that runs
# `bus = Bus(3)` again builds the new Bus before it lets go of the old one).
_buses: "weakref.WeakSet[Bus]" = weakref.WeakSet()
# COM numbers this package mapped to devices opened by path.
_mapped: set[int] = set()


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

    timeout is how long each command waits for its reply, in seconds; debug=True logs every frame
    in and out through logging (logger "orvomotion", level DEBUG).

    reconnect=SECONDS rides through an unplugged adapter: when the line hangs up, the Bus says so
    (a warning through logging), waits up to that long for the device (best named by its
    /dev/serial/by-id path) to come back, reopens it and sends the command again; a device that
    does not come back in time raises PortError and leaves the Bus closed. When the line hangs
    up while a reply is awaited, only a query (Get..., Is..., the status, the version) is asked
    again: any other command may have been carried out, so it raises ReplyTimeoutError, saying
    so, on the reopened Bus. Without reconnect, a hang-up raises PortError at once.
    """

    port: int
    device: str
    reconnect: float | None

    def __init__(self, port: int | str | os.PathLike[str], baud: int = 9600, timeout: float = 0.1, *,
                 debug: bool = False, timeout_ms: int | None = None, reconnect: float | None = None):
        baud = table.check_integer("baud", baud)
        if baud <= 0:
            raise errors.ArgumentError(-4, "", f"baud must be above 0, not {baud}")
        if timeout_ms is not None:
            # The first releases' spelling: kept working, but every time here is in seconds.
            warnings.warn("Bus(timeout_ms=...) is deprecated: give timeout in seconds", DeprecationWarning,
                          stacklevel=2)
            timeout = table.check_integer("timeout_ms", timeout_ms) / 1000
        self.timeout = _seconds("timeout", timeout)
        self.reconnect = None if reconnect is None else _seconds("reconnect", reconnect)
        self.baud = baud
        self.debug = debug
        if debug and not log.handlers and not logging.getLogger().handlers:
            log.addHandler(logging.StreamHandler())
        if debug and log.getEffectiveLevel() > logging.DEBUG:
            log.setLevel(logging.DEBUG)
        self._lock = threading.RLock()  # one transaction outstanding on this port
        self._open = False
        self._closed_because = "is closed"
        self._unsettled: tuple[float, int] | None = None  # (when, queue count) of the last failure

        resolved, device = self._resolve(port)
        with _library.call_lock:
            lib = _library.get()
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
        lib.ORVOTech_QDRV_SetTimeout(self.port, self._timeout_ms())

    def _timeout_ms(self) -> int:
        return max(1, round(self.timeout * 1000))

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
        with self._lock, _library.call_lock:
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
        with _library.call_lock:
            return _library.get().ORVOTech_QDRV_GetQueueCount(self.port)

    def _failed(self) -> None:
        self._unsettled = (time.monotonic(), self._queue_count())

    def _settle(self) -> None:
        since, last = self._unsettled or (time.monotonic(), self._queue_count())
        limit = time.monotonic() + max(1.0, _SETTLE_LIMIT * self.timeout)
        while True:
            now = time.monotonic()
            count = self._queue_count()
            if count != last:
                last, since = count, now
            if now - since >= self.timeout or now >= limit:
                break
            time.sleep(min(self.timeout / 10, 0.005))
        with _library.call_lock:
            self._empty(_library.get(), "late, the line settled")
        self._unsettled = None

    def _empty(self, lib: ctypes.CDLL, why: str) -> None:
        """Empties the queue (the caller holds the call lock). With debug each frame is taken
        and logged first, so that the log shows every frame that came in, the dropped ones too."""
        if self.debug:
            sender, answered, value = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_int()
            while lib.ORVOTech_QDRV_GetReply3(self.port, ctypes.byref(sender), ctypes.byref(answered),
                                              ctypes.byref(value)) != ORVO_NO_REPLY:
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
        name = PREFIX + op
        if name not in table.SIGNATURES or PREFIX + "Sync_" + op not in table.NAMES:
            raise errors.ArgumentError(-4, "", f"{op!r} is not a command function of the library")
        if len(args) + 2 != len(table.SIGNATURES[name]):
            raise errors.ArgumentError(-4, name, f"takes {len(table.SIGNATURES[name]) - 2} value(s), not {len(args)}")
        checked = table.check_arguments(name, (self.port, module_id) + args)
        module_id = checked[1]
        if timeout is not None:
            timeout = _seconds("timeout", timeout)
        with self._lock:
            self._require_open()
            if settle and self._unsettled:
                self._settle()
            lib = _library.get()
            for attempt in range(2):
                sent = self._send(lib, name, checked, module_id)
                try:
                    if self.debug:
                        log.debug("COM%d > %s", self.port, _hex(sent))
                    return self._reply(lib, name, module_id, sent[1], timeout)
                except errors.ReplyTimeoutError as timed_out:
                    # A time-out on a line that hung up meanwhile: reopened with reconnect, and a
                    # query asked again; any other command may have been carried out already.
                    if attempt or not self._line_gone(lib, module_id, probe=self.reconnect is not None):
                        raise
                    if self.reconnect is None:
                        raise self._hung_up_error(name) from timed_out
                    self._reopen(lib)
                    if not op.startswith(("Get", "Is")):
                        raise errors.ReplyTimeoutError(
                            ORVO_TIMEOUT, name, f"{self._where(module_id)}: the line hung up while the "
                            "reply was awaited and was reopened; the command may have been carried out, so it "
                            "was not sent again") from timed_out
                except BaseException as error:
                    # Left mid-wait (Ctrl-C, an error from a logging handler): the reply may still be
                    # on its way, so the next command waits for a quiet line as after a time-out.
                    if not isinstance(error, errors.OrvoError):
                        self._failed()
                    raise
            raise AssertionError("unreachable")

    def _send(self, lib: ctypes.CDLL, name: str, checked: tuple[int, ...], module_id: int) -> bytes:
        """Empties the queue and sends; returns the frame sent. A write that finds the line hung
        up reopens it with reconnect and sends again: nothing went out the first time."""
        for attempt in range(2):
            with _library.call_lock:
                self._empty(lib, "left over before the command")
                code = getattr(lib, name)(*checked)
                sent = _packet(lib.ORVOTech_QDRV_GetSendPacket(self.port)) if code == errors.SUCCESS else b""
                # The port is open but the write failed: the line hung up (an adapter unplugged).
                hung_up = code == ORVO_NOT_OPEN and lib.ORVOTech_QDRV_IsPortOpen(self.port) == 1
            if not hung_up:
                break
            if self.reconnect is None or attempt:
                raise self._hung_up_error(name)
            self._reopen(lib)
        if code != errors.SUCCESS:
            raise errors.error_for(code, name, self._where(module_id))
        return sent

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
                        lib.ORVOTech_QDRV_SetTimeout(self.port, self._timeout_ms())
                if opened == 1:
                    log.warning("%s (COM%d) is back: reopened", self.device, self.port)
                    self._unsettled = None
                    return None
            if time.monotonic() >= deadline:
                return error
            time.sleep(0.05)

    def _reply(self, lib: ctypes.CDLL, name: str, module_id: int, command: int, timeout: float | None = None,
               deadline: float | None = None) -> int:
        """The value of the reply from module_id to command, waited for timeout seconds (the
        Bus's by default) or until deadline; any other reply is dropped."""
        sender, answered, value = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_int()
        wait = self.timeout if timeout is None else timeout
        if deadline is None:
            deadline = time.monotonic() + wait
        while True:
            with _library.call_lock:
                code = lib.ORVOTech_QDRV_GetReply3(self.port, ctypes.byref(sender), ctypes.byref(answered),
                                                   ctypes.byref(value))
                taken = _packet(lib.ORVOTech_QDRV_GetRecvPacket(self.port)) if code != ORVO_NO_REPLY else b""
            if code == ORVO_NO_REPLY:
                if time.monotonic() >= deadline:
                    self._failed()
                    raise errors.ReplyTimeoutError(-3, name, f"{self._where(module_id)}: no reply within "
                                                   f"{wait:g} s")
                time.sleep(_REPLY_POLL)
                continue
            if code == ORVO_BAD_CHECKSUM:
                if self.debug:
                    log.debug("COM%d < %s bad checksum", self.port, _hex(taken))
                self._failed()
                raise errors.ChecksumError(code, name, self._where(module_id))
            if (sender.value, answered.value) != (module_id, command):
                if self.debug:
                    log.debug("COM%d < %s dropped: not from module %d for command %d", self.port, _hex(taken),
                              module_id, command)
                continue
            if self.debug:
                log.debug("COM%d < %s", self.port, _hex(taken))
            errors.check(code, name, self._where(module_id))
            return value.value

    def waiting_call(self, module_id: int, name: str, call: Callable[[ctypes.CDLL], Any],
                     paired: bool = False) -> Any:
        """A library function that waits by itself (the version text, the status record), as a
        transaction: settled and emptied first, its reply checked against its frame afterwards.
        call(lib) returns (result code, value). With paired, a reply from another module or to
        another command is dropped and the wait goes on for the one that belongs to the frame
        sent, whose value is then returned.

        A hang-up (a failed write, or a time-out on a line whose device is gone) raises PortError
        or, with reconnect, rides through as in exchange: the call only reads, so it is made again
        once the device is back."""
        with self._lock:
            self._require_open()
            if self._unsettled:
                self._settle()
            lib = _library.get()
            for attempt in range(2):
                deadline = time.monotonic() + self.timeout
                with _library.call_lock:
                    self._empty(lib, "left over before the command")
                    lib.ORVOTech_QDRV_SetTimeout(self.port, self._timeout_ms())
                    code, value = call(lib)
                    sent = _packet(lib.ORVOTech_QDRV_GetSendPacket(self.port))
                    taken = _packet(lib.ORVOTech_QDRV_GetRecvPacket(self.port))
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
                log.debug("COM%d > %s", self.port, _hex(sent))
            if code in (ORVO_TIMEOUT, ORVO_BAD_CHECKSUM):
                if self.debug and code == ORVO_BAD_CHECKSUM:
                    log.debug("COM%d < %s bad checksum", self.port, _hex(taken))
                self._failed()
            elif paired and code >= 0 and (taken[1], taken[3]) != (module_id, sent[1]):
                if self.debug:
                    log.debug("COM%d < %s dropped: not from module %d for command %d", self.port, _hex(taken),
                              module_id, sent[1])
                try:
                    return self._reply(lib, name, module_id, sent[1], deadline=deadline), sent, taken
                except BaseException as error:
                    if not isinstance(error, errors.OrvoError):
                        self._failed()
                    raise
            elif self.debug:
                log.debug("COM%d < %s", self.port, _hex(taken))
            errors.check(code, name, self._where(module_id))
            return value, sent, taken

    def _line_gone(self, lib: ctypes.CDLL, module_id: int, probe: bool) -> bool:
        """Whether the line has hung up: its device file is gone (an unplugged adapter takes its
        node and its by-id link along), or, for a network port and with probe, a write fails on
        the open port (a position read, which changes nothing)."""
        path = None if sys.platform == "win32" else _ports.local_device(self.device)
        if path is not None:
            return not os.path.exists(path)
        if not probe:
            return False
        with _library.call_lock:
            self._empty(lib, "left over before the probe")
            code = lib.ORVOTech_QDRV_GetActualPos(self.port, module_id)
            return code == ORVO_NOT_OPEN and lib.ORVOTech_QDRV_IsPortOpen(self.port) == 1


class Module:
    """One module on a bus. Positions are in steps, speeds in steps per second, times in seconds."""

    def __init__(self, bus: Bus, module_id: int):
        self.bus = bus
        self.id = table.check_integer("module id", module_id, "ORVO_BYTE")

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
        return self.call("GetActualPos")

    @property
    def speed(self) -> int:
        """The actual speed (axis parameter 3), signed; 0 at a standstill."""
        return self.call("GetActualSpeed")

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

        text, _sent, _taken = self.bus.waiting_call(self.id, PREFIX + "GetFirmwareVersion", read)
        return text.decode("ascii", "replace")

    def is_alive(self) -> bool:
        """True when the module answers the presence probe with its own id."""
        try:
            return self.call("IsModuleAlive") == self.id
        except (errors.ReplyTimeoutError, errors.ChecksumError, errors.ModuleError):
            return False

    def status(self) -> Status:
        """The whole status, one query per field, each reply checked against its query."""
        values = {}
        for name, (member, _meaning) in STATUS_FIELDS.items():
            request, record = MotorStatus(**{member: 1}), MotorStatus()

            def read(lib: ctypes.CDLL) -> tuple[int, int]:
                code = lib.ORVOTech_QDRV_GetAllStatus2(self.bus.port, self.id, ctypes.byref(request),
                                                        ctypes.byref(record))
                return code, getattr(record, member)

            values[name], _sent, _taken = self.bus.waiting_call(self.id, PREFIX + "GetAllStatus2", read, paired=True)
        return Status(**values)

    # ---- parameters ----
    @staticmethod
    def _number(kind: str, names: dict[str, tuple[int, str]], parameter: int | str) -> int:
        if isinstance(parameter, str):
            if parameter not in names:
                raise errors.ArgumentError(-4, "", f"no {kind} parameter named {parameter!r}; the names are "
                                           + ", ".join(names))
            return names[parameter][0]
        return table.check_integer(f"{kind} parameter", parameter, "ORVO_BYTE")

    def get_axis(self, parameter: int | str) -> int:
        """Reads an axis parameter, by number (0 to 255) or name ('maxspeed')."""
        return self.call("GetAxisParam", self._number("axis", AXIS_PARAMETERS, parameter))

    def set_axis(self, parameter: int | str, value: int) -> int:
        """Writes an axis parameter; returns the value the module echoes."""
        return self.call("SetAxisParam", self._number("axis", AXIS_PARAMETERS, parameter), value)

    def store_axis(self, parameter: int | str) -> None:
        """Stores an axis parameter in the module's permanent memory."""
        self.call("StoreAxisParam", self._number("axis", AXIS_PARAMETERS, parameter))

    def restore_axis(self, parameter: int | str) -> int:
        """Brings back an axis parameter's stored value; returns the value the module reports."""
        return self.call("RestoreAxisParam", self._number("axis", AXIS_PARAMETERS, parameter))

    def get_global(self, parameter: int | str) -> int:
        """Reads a global parameter, by number (0 to 255) or name ('id')."""
        return self.call("GetGlobalParam", self._number("global", GLOBAL_PARAMETERS, parameter))

    def set_global(self, parameter: int | str, value: int) -> int:
        """Writes a global parameter; returns the value the module echoes."""
        return self.call("SetGlobalParam", self._number("global", GLOBAL_PARAMETERS, parameter), value)

    def store_global(self, parameter: int | str) -> None:
        self.call("StoreGlobalParam", self._number("global", GLOBAL_PARAMETERS, parameter))

    def restore_global(self, parameter: int | str) -> int:
        return self.call("RestoreGlobalParam", self._number("global", GLOBAL_PARAMETERS, parameter))

    # ---- inputs, outputs, coordinates ----
    def digital_input(self, number: int) -> int:
        """Reads digital input number (bank 0)."""
        return self.call("GetDigitalInput", number)

    def analog_input(self, number: int) -> int:
        """Reads analog input number (bank 1)."""
        return self.call("GetAnalogInput", number)

    def output(self, number: int) -> int:
        """Reads digital output number back (bank 2)."""
        return self.call("GetDigitalOutput", number)

    def set_output(self, number: int, value: int) -> None:
        """Sets digital output number (bank 2) off (0) or on (1)."""
        # A digital output is off or on: any other value means nothing to it (orvoctl refuses it too).
        if table.check_integer("output value", value) not in (0, 1):
            raise errors.ArgumentError(-4, PREFIX + "SetDigitalOutput", f"an output is 0 or 1, not {value}")
        self.call("SetDigitalOutput", number, value)

    def coordinate(self, number: int) -> int:
        """Reads stored coordinate number."""
        return self.call("GetCoordinate", number)

    def set_coordinate(self, number: int, value: int) -> None:
        self.call("SetCoordinate", number, value)

    def capture_coordinate(self, number: int) -> None:
        """Stores the actual position in coordinate number."""
        self.call("CaptureCoordinate", number)

    # ---- alarms ----
    def alarm_code(self) -> int:
        return self.call("GetAlarmCode")

    def reset_alarm(self) -> None:
        self.call("ResetAlarm")

    # ---- motion ----
    def rotate(self, velocity: int) -> None:
        """Turns at velocity until stopped: right for a positive velocity, left for a negative one."""
        velocity = table.check_integer("velocity", velocity)
        if velocity >= 0:
            self.call("RotateRight", velocity)
        else:
            self.call("RotateLeft", -velocity)

    def stop(self) -> None:
        """Stops the motor at once."""
        self.call("Stop")

    def move_to(self, target: int, wait: bool = True, timeout: float | None = None) -> int | None:
        """Moves to the absolute position target. With wait, returns the position once it is
        reached (see wait_until_reached); without, returns None once the module took the command."""
        with self._stopping_on_failure():
            self.call("MoveAbsolute", target)
        return self.wait_until_reached(target, timeout) if wait else None

    def move_by(self, distance: int, wait: bool = True, timeout: float | None = None) -> int | None:
        """Moves by distance from the actual position; as move_to otherwise."""
        with self._stopping_on_failure():
            self.call("MoveRelative", distance)
            if not wait:
                return None
            target = self.get_axis("target")
        return self.wait_until_reached(target, timeout)

    def move_to_coordinate(self, number: int, wait: bool = True, timeout: float | None = None) -> int | None:
        """Moves to stored coordinate number; as move_to otherwise."""
        target = self.coordinate(number)
        with self._stopping_on_failure():
            self.call("MoveCoordinate", number)
        return self.wait_until_reached(target, timeout) if wait else None

    def wait_until_reached(self, target: int, timeout: float | None = None, poll_interval: float = 0.02) -> int:
        """Waits until the module reports its position reached and the position read back is
        target; returns the position. Both come from replies that belong to their queries.

        Raises MotionError when the motor comes to a standstill short of target (a limit switch)
        or reports reached elsewhere, MotionTimeoutError when timeout seconds pass first, the
        OrvoError of a call that fails (time-out, bad checksum, lost line). Whatever ends the wait
        without the target reached (Ctrl-C included) stops the motor first.
        """
        target = table.check_integer("target", target)
        deadline = None if timeout is None else time.monotonic() + _seconds("timeout", timeout)
        standstill = 0
        with self._stopping_on_failure():
            while True:
                if self.is_position_reached():
                    position = self.position
                    if position == target:
                        return position
                    raise errors.MotionError(self.id, position, target,
                                             f"module {self.id} reports reached at {position}, not at {target}")
                standstill = standstill + 1 if self.speed == 0 else 0
                if standstill >= _STANDSTILL_POLLS:
                    raise errors.MotionError(self.id, self.position, target)
                if deadline is not None and time.monotonic() >= deadline:
                    raise errors.MotionTimeoutError(
                        f"module {self.id} did not reach {target} within {timeout} s; stopped")
                time.sleep(poll_interval)

    def home(self, timeout: float | None = None, poll_interval: float = 0.02) -> int:
        """Runs the reference search and waits for its end; returns the position (0 on the home
        switch). Raises MotionError when the search ends off the home switch, MotionTimeoutError
        after timeout seconds; any failure stops the search and the motor."""
        deadline = None if timeout is None else time.monotonic() + _seconds("timeout", timeout)
        with self._stopping_on_failure(search=True):
            self.call("StartRefSearch")
            while self.call("GetRefSearchStatus") != 0:
                if deadline is not None and time.monotonic() >= deadline:
                    raise errors.MotionTimeoutError(f"module {self.id} found no home within {timeout} s; stopped")
                time.sleep(poll_interval)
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
