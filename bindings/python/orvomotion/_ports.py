"""Ports by name, and open failures turned into messages a person can act on."""

from __future__ import annotations

import errno as errnos
import os
import re
import sys

_COM_NAME = re.compile(r"(?:\\\\\.\\)?COM(\d+)$", re.IGNORECASE)
# Numbers handed out for devices opened by path: far above what a host numbers by hand.
FIRST_MAPPED_NUMBER = 1000


def com_number(name: str) -> int | None:
    """3 for "COM3" or r"\\\\.\\COM3"; None for anything else."""
    m = _COM_NAME.match(name)
    return int(m[1]) if m else None


def device_of(number: int) -> str:
    """The device the library opens for COM port number."""
    if sys.platform == "win32":
        return f"\\\\.\\COM{number}"
    return os.environ.get(f"ORVO_COM{number}") or f"/dev/ttyS{number - 1}"


def local_device(device: str) -> str | None:
    """The file a device name stands for ("/dev/ttyUSB0?rs485=on" stands for /dev/ttyUSB0); None
    for a network port (tcp://, rfc2217://), which has no file that could come and go."""
    if "://" in device:
        return None
    return device.split("?", 1)[0]


def holders(device: str) -> list[tuple[int, str]]:
    """(pid, command name) of every process with device open, as far as /proc shows them."""
    path = local_device(device)
    if path is None:
        return []
    try:
        target = os.path.realpath(path)
        pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return []
    found = []
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    with open(f"/proc/{pid}/comm") as comm:
                        found.append((pid, comm.read().strip()))
                    break
            except OSError:
                continue
    return found


def _user() -> str:
    try:
        import pwd
        return pwd.getpwuid(os.geteuid()).pw_name
    except (ImportError, KeyError):
        return os.environ.get("USER", "$USER")


def _group_of(device: str) -> str | None:
    """The group that owns the device; None for root's group (or one not known)."""
    try:
        import grp
        gid = os.stat(local_device(device) or device).st_gid
        return grp.getgrgid(gid).gr_name if gid != 0 else None
    except (ImportError, OSError, KeyError):
        return None


def access_hint(device: str) -> str:
    """What to do about a device this user may not open, in orvoctl's words: join the device's
    group, or, for a device that only root may use, a udev rule first (never group root)."""
    path = local_device(device) or device
    group = _group_of(device)
    if group is None:
        return (f"user {_user()} may not open {path}, which only root may use; a udev rule can give it to "
                "group dialout, then: sudo usermod -aG dialout $USER (and log in again)")
    return (f"user {_user()} may not open {path} of group {group}; join the group: sudo usermod -aG {group} "
            "$USER (and log in again)")


def same_device(a: str, b: str) -> bool:
    """Whether two device names open the same line (a by-id link and its tty, options aside)."""
    path_a, path_b = local_device(a), local_device(b)
    if path_a is None or path_b is None:
        return a == b
    return os.path.realpath(path_a) == os.path.realpath(path_b)


def _options(device: str) -> list[str]:
    """The options after "?" ("rs485=on&echo=drop" gives both), none for a plain device."""
    return [o for o in device.partition("?")[2].split("&") if o]


def explain(error: int, device: str, baud: int) -> tuple[str, str]:
    """(the reason in words, a hint) for an open of device that failed with errno error."""
    if error in (errnos.EAGAIN, errnos.EWOULDBLOCK):
        error = errnos.EBUSY  # the library's lock on the device is held elsewhere
    reason = os.strerror(error) if error else "reason not known"
    path, options = local_device(device), _options(device)
    address = device.partition("://")[2].partition("?")[0]
    if error == errnos.ENOENT and path is None:
        hint = f"the host of {address} is not known"
    elif error == errnos.ENOENT and options and os.path.exists(path or ""):
        hint = "the device is there: a file named in its options (trace=PATH) cannot be made"
    elif error == errnos.ENOENT:
        hint = "there is no such device: `orvoctl ports` lists the serial devices of this machine"
    elif error in (errnos.EACCES, errnos.EPERM):
        hint = access_hint(device)
    elif error == errnos.EBUSY:
        held = [f"pid {pid} ({name})" for pid, name in holders(device)]
        if any(pid == os.getpid() for pid, _ in holders(device)):
            hint = "this process already has it open (another Bus or port number)"
        elif held:
            hint = "another process holds it: " + ", ".join(held)
        else:
            hint = "another process holds it (which one, /proc does not show to this user)"
    elif error == errnos.ENOTTY and "rs485=on" in options:
        hint = ("no kernel RS-485 mode on this driver: the adapter must switch direction by itself "
                "(leave out rs485=on)")
    elif error == errnos.ENOTTY:
        hint = "it is not a terminal: a serial port is a device such as /dev/ttyUSB0"
    elif error == errnos.EISDIR:
        hint = "it is a directory: name the device in it"
    elif error == errnos.EINVAL and path is None:
        hint = (f"the address or an option is malformed or not known (the README lists them), or the "
                f"remote port refuses {baud} baud")
    elif error == errnos.EINVAL and options:
        hint = "an option or its value is malformed or not known (the README lists the port options)"
    elif error == errnos.EINVAL:
        hint = f"the device refuses {baud} baud"
    elif error == errnos.ECONNREFUSED:
        hint = f"nothing accepts connections at {address}: is the device server (or ser2net) running there?"
    elif error in (errnos.ETIMEDOUT, errnos.EHOSTUNREACH, errnos.ENETUNREACH):
        hint = f"{address or device} cannot be reached from this machine"
    else:
        hint = ""
    return reason, hint


def normalised(error: int) -> int:
    return errnos.EBUSY if error in (errnos.EAGAIN, errnos.EWOULDBLOCK) else error
