"""Result codes, their meanings, and the exceptions of the Pythonic layer.

The codes and their meanings come from the library's header (ORVO_RESULT_CODES), through the
generated _names module.
"""

from __future__ import annotations

from ._names import RESULT_CODES

SUCCESS = 100

MEANINGS: dict[int, str] = {code: meaning for code, (_name, meaning) in RESULT_CODES.items()}
NAMES: dict[int, str] = {code: name for code, (name, _meaning) in RESULT_CODES.items()}


def meaning(code: int) -> str:
    """What a result code says, as orvoctl prints it."""
    return MEANINGS.get(code, f"module status {code}")


class OrvoError(Exception):
    """A call that did not succeed. code is its result code, meaning what the code says, and
    function the library function (or the operation) that returned it."""

    def __init__(self, code: int, function: str = "", detail: str = ""):
        self.code = code
        self.meaning = meaning(code)
        self.function = function
        text = f"result {code} ({self.meaning})"
        if detail:
            text = f"{detail}: {text}"
        if function:
            text = f"{function}: {text}"
        super().__init__(text)


class ChecksumError(OrvoError):
    """1: a reply was taken but its checksum is wrong."""


class PortError(OrvoError, OSError):
    """-1: the port is not open, or the frame could not be written; also a port that did not open.

    For a port that did not open, errno is the cause the library left (ENOENT, EACCES, EBUSY,
    ENOTTY, EINVAL, ...), device the device path, reason the cause in words and hint what to do.
    """

    def __init__(self, code: int, function: str = "", detail: str = "", *, errno: int | None = None,
                 device: str | None = None, reason: str = "", hint: str = "", message: str = ""):
        super().__init__(code, function, detail)
        if message:
            self.args = (message,)
        # OSError's own fields, None where there is nothing to say (as OSError itself leaves them).
        self.errno = errno  # type: ignore[assignment]
        self.strerror = reason or None  # type: ignore[assignment]
        self.filename = device
        self.device = device
        self.reason = reason
        self.hint = hint

    def __str__(self) -> str:
        return self.args[0] if self.args else ""


class NoReplyError(OrvoError):
    """-2: no reply queued (the reply functions that do not wait)."""


class ReplyTimeoutError(OrvoError, TimeoutError):
    """-3: no reply that belongs to the command within the time-out."""


class ArgumentError(OrvoError, ValueError):
    """-4: an argument is out of range, or not an integer where one belongs; nothing was sent."""


class ModuleError(OrvoError):
    """The module answered with a status other than 100 (code is that status)."""


class MotionError(RuntimeError):
    """A move or a reference search that ended off its target: position and target say where.
    The motor was stopped. Every call succeeded, so it carries no result code."""

    def __init__(self, module_id: int, position: int, target: int, what: str = ""):
        self.module_id = module_id
        self.position = position
        self.target = target
        super().__init__(what or f"module {module_id} stopped at {position}, short of its target {target}")


class MotionTimeoutError(TimeoutError):
    """A move did not reach its target within the time given to wait for it; the motor was stopped."""


_BY_CODE = {1: ChecksumError, -1: PortError, -2: NoReplyError, -3: ReplyTimeoutError, -4: ArgumentError}


def error_for(code: int, function: str = "", detail: str = "") -> OrvoError:
    """The exception for a result code other than 100."""
    return _BY_CODE.get(code, ModuleError)(code, function, detail)


def check(code: int, function: str = "", detail: str = "") -> None:
    """Returns when code is 100; raises the exception for it otherwise."""
    if code != SUCCESS:
        raise error_for(code, function, detail)
