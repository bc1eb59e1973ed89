"""Result codes, their meanings, and the exceptions of the Pythonic layer."""

SUCCESS = 100

# The codes of the library (api/OrvoMotionApi.h) and the status bytes modules refuse with.
MEANINGS = {
    100: "success",
    1: "bad checksum in the reply",
    -1: "port not open or write failed: nothing sent",
    -2: "no reply queued",
    -3: "time-out: no reply",
    -4: "argument out of range: nothing sent",
    2: "module status 2: unknown command",
    3: "module status 3: parameter or type not usable with this command",
    4: "module status 4: value out of range",
}


def meaning(code):
    """What a result code says, as orvoctl prints it."""
    return MEANINGS.get(code, f"module status {code}")


class OrvoError(Exception):
    """A call that did not succeed. code is its result code, meaning what the code says, and
    function the library function (or the operation) that returned it."""

    def __init__(self, code, function="", detail=""):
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
    """-1: the port is not open, or the frame could not be written; also a port that did not open."""


class NoReplyError(OrvoError):
    """-2: no reply queued (the reply functions that do not wait)."""


class ReplyTimeoutError(OrvoError, TimeoutError):
    """-3: no reply within the time-out."""


class ArgumentError(OrvoError, ValueError):
    """-4: an argument is out of range; nothing was sent."""


class ModuleError(OrvoError):
    """The module answered with a status other than 100 (code is that status)."""


class MotionError(RuntimeError):
    """A move ended at a standstill off its target (a limit switch): position and target say where.
    Every call succeeded, so it carries no result code."""

    def __init__(self, module_id, position, target):
        self.module_id = module_id
        self.position = position
        self.target = target
        super().__init__(f"module {module_id} stopped at {position}, short of its target {target}")


class MotionTimeoutError(TimeoutError):
    """A move did not reach its target within the time given to wait for it; the motor was stopped."""


_BY_CODE = {1: ChecksumError, -1: PortError, -2: NoReplyError, -3: ReplyTimeoutError, -4: ArgumentError}


def error_for(code, function="", detail=""):
    """The exception for a result code other than 100."""
    return _BY_CODE.get(code, ModuleError)(code, function, detail)


def check(code, function="", detail=""):
    """Returns when code is 100; raises the exception for it otherwise."""
    if code != SUCCESS:
        raise error_for(code, function, detail)
