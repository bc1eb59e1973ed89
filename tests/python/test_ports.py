"""Opening by device path, closing what was opened, and open failures that say why."""

import errno
import gc
import json
import os
import socket
import subprocess
import sys

import pytest

import orvomotion
from orvomotion import lib

from conftest import BAUD, DEADLINE, PYTHON_PATH

# A child that opens a device through the package and reports the outcome as JSON; with "hold"
# it keeps the port open until its stdin closes.
CHILD = """
import json, sys, orvomotion
try:
    bus = orvomotion.Bus(sys.argv[1], 115200)
except orvomotion.PortError as error:
    print(json.dumps({"errno": error.errno, "message": str(error)}), flush=True)
    sys.exit(0)
print(json.dumps({"errno": 0, "message": "open"}), flush=True)
if sys.argv[2:] == ["hold"]:
    sys.stdin.read()
"""


def child(device, *extra, user=None, stdin=None):
    command = [sys.executable, "-c", CHILD, device, *extra]
    if user:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
    env = dict(os.environ, PYTHONPATH=str(PYTHON_PATH), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen(command, env=env, stdin=stdin, stdout=subprocess.PIPE, text=True)


def report(process):
    line = process.stdout.readline()
    assert line, f"the child ended without a word (exit status {process.poll()})"
    return json.loads(line)


def test_a_device_path_and_a_by_id_link_open_through_a_mapped_number(sim, tmp_path):
    link = tmp_path / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
    link.symlink_to(sim.device)
    for name in (sim.device, link):
        with orvomotion.Bus(name, BAUD) as bus:
            assert bus.port >= 1000 and os.environ[f"ORVO_COM{bus.port}"] == str(name)
            assert bus.device == str(name)
            assert bus.module(1).get_axis("maxspeed") == 5000
        assert f"ORVO_COM{bus.port}" not in os.environ
        assert lib.ORVOTech_QDRV_IsPortOpen(bus.port) == 0


def test_latency_rides_in_the_device_name_and_a_pty_ignores_it(sim):
    # The library sees the option in the mapped name; a pty has no latency timer, so it works.
    for given, latency, opened in ((sim.device, 1, f"{sim.device}?latency=1"),
                                   (f"{sim.device}?echo=off", 255, f"{sim.device}?echo=off&latency=255")):
        with orvomotion.Bus(given, BAUD, latency=latency) as bus:
            assert bus.device == opened and os.environ[f"ORVO_COM{bus.port}"] == opened
            assert bus.module(1).get_axis("maxspeed") == 5000
    for port, latency in ((sim.device, 0), (sim.device, 256), (3, 1), ("tcp://127.0.0.1:4001", 1)):
        with pytest.raises(orvomotion.ArgumentError, match="latency"):
            orvomotion.Bus(port, BAUD, latency=latency)


def test_a_bus_on_a_link_takes_over_the_bus_on_its_device(sim, tmp_path):
    link = tmp_path / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
    link.symlink_to(sim.device)
    first = orvomotion.Bus(sim.device, BAUD)
    second = orvomotion.Bus(link, BAUD)
    assert second.is_open and not first.is_open
    with pytest.raises(orvomotion.PortError, match="taken over by a newer Bus"):
        first.module(1).position
    assert second.module(1).position == 0
    second.close()


@pytest.mark.parametrize("a, b, local_a, same", [
    ("/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0", True),
    ("/dev/ttyUSB0?rs485=on&delay-before=2", "/dev/ttyUSB0", "/dev/ttyUSB0", True),
    ("/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB0", False),
    ("tcp://127.0.0.1:4001", "tcp://127.0.0.1:4001", None, True),
    ("tcp://127.0.0.1:4001", "tcp://127.0.0.1:4002", None, False),
    ("rfc2217://127.0.0.1:4001", "/dev/ttyUSB0", None, False),
])
def test_device_names_stand_for_their_file_options_aside(a, b, local_a, same):
    from orvomotion import _ports
    assert _ports.local_device(a) == local_a
    assert _ports.same_device(a, b) == same == _ports.same_device(b, a)


def test_a_bus_left_to_the_garbage_collector_closes_its_port(sim):
    bus = orvomotion.Bus(sim.device, BAUD)
    number = bus.port
    del bus
    gc.collect()
    assert lib.ORVOTech_QDRV_IsPortOpen(number) == 0
    assert f"ORVO_COM{number}" not in os.environ
    # As in a REPL: the same line run twice; the second Bus takes the device over.
    bus = orvomotion.Bus(sim.device, BAUD)
    bus = orvomotion.Bus(sim.device, BAUD)
    assert bus.module(1).position == 0
    bus.close()


def test_a_port_that_ends_with_the_interpreter_is_free_for_the_next(sim):
    process = child(sim.device)
    assert report(process) == {"errno": 0, "message": "open"}
    assert process.wait(timeout=DEADLINE) == 0
    with orvomotion.Bus(sim.device, BAUD) as bus:
        assert bus.module(1).position == 0


def _missing(tmp_path, sim):
    return str(tmp_path / "ttyUSB9")


def _directory(tmp_path, sim):
    return str(tmp_path)


def _regular_file(tmp_path, sim):
    (tmp_path / "file").write_text("not a port")
    return str(tmp_path / "file")


def _fifo(tmp_path, sim):
    os.mkfifo(tmp_path / "fifo")
    return str(tmp_path / "fifo")


# (case, how the path is made, errno, words of the reason, words of the hint)
OPEN_FAILURES = [
    ("missing path", _missing, errno.ENOENT, "No such file or directory", "orvoctl ports"),
    ("directory", _directory, errno.EISDIR, "Is a directory", "it is a directory"),
    ("regular file", _regular_file, errno.ENOTTY, "Inappropriate ioctl", "not a terminal"),
    ("FIFO", _fifo, errno.ENOTTY, "Inappropriate ioctl", "not a terminal"),
]


@pytest.mark.parametrize("make, code, reason, hint", [c[1:] for c in OPEN_FAILURES],
                         ids=[c[0] for c in OPEN_FAILURES])
def test_an_open_failure_says_why(sim, tmp_path, make, code, reason, hint):
    path = make(tmp_path, sim)
    with pytest.raises(orvomotion.PortError) as raised:
        orvomotion.Bus(path, BAUD)
    error = raised.value
    assert isinstance(error, OSError)
    assert (error.errno, error.device, error.code) == (code, path, -1)
    assert reason in error.reason and hint in error.hint
    message = str(error)
    assert message.startswith(f"cannot open {path} (COM") and f"at {BAUD} baud: {error.reason}; " in message
    assert not any(k.startswith("ORVO_COM") and v == path for k, v in os.environ.items())


def test_a_port_held_by_another_process_names_it(sim):
    holder = child(sim.device, "hold", stdin=subprocess.PIPE)
    try:
        assert report(holder)["errno"] == 0
        with pytest.raises(orvomotion.PortError) as raised:
            orvomotion.Bus(sim.device, BAUD)
        assert raised.value.errno == errno.EBUSY
        # The simulator keeps the terminal's other end open too, so it may be named beside the holder.
        assert "another process holds it: " in str(raised.value)
        assert f"pid {holder.pid} (python" in str(raised.value)
    finally:
        holder.stdin.close()
        holder.wait(timeout=DEADLINE)
    with orvomotion.Bus(sim.device, BAUD) as bus:  # free again once the holder is gone
        assert bus.module(1).position == 0


# (the device's group id, words the hint must have): orvoctl's wording, a udev rule and group
# dialout for a device that only root may use, never an invitation to join group root.
ACCESS_HINTS = [
    (5, "of group tty; join the group: sudo usermod -aG tty $USER (and log in again)"),
    (0, "which only root may use; a udev rule can give it to group dialout, then: sudo usermod -aG dialout $USER"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a child as another user")
@pytest.mark.parametrize("group, words", ACCESS_HINTS, ids=["group tty", "group root"])
def test_a_device_the_user_may_not_open_names_what_to_do(sim, group, words):
    os.chown(sim.device, 0, group)
    os.chmod(sim.device, 0o660)
    result = report(child(sim.device, user="65534"))
    assert result["errno"] == errno.EACCES
    assert "Permission denied" in result["message"]
    assert words in result["message"] and "group root" not in result["message"]


@pytest.fixture
def refusing_port():
    """A TCP port on 127.0.0.1 that is bound but not listening: a connection to it is refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


# (case, the device name from the simulator's device and a refusing port, errno, words of the hint)
OPTION_FAILURES = [
    ("unknown option", lambda device, port: device + "?nosuch=1", errno.EINVAL, "option or its value is malformed"),
    ("malformed value", lambda device, port: device + "?echo=maybe", errno.EINVAL, "option or its value is malformed"),
    ("RS-485 asked of a pseudo-terminal", lambda device, port: device + "?rs485=on", errno.ENOTTY,
     "the adapter must switch direction by itself (leave out rs485=on)"),
    ("trace file in a missing folder", lambda device, port: device + "?trace=/nonexistent-folder/trace",
     errno.ENOENT, "a file named in its options (trace=PATH) cannot be made"),
    ("nothing listens", lambda device, port: f"tcp://127.0.0.1:{port}", errno.ECONNREFUSED,
     "nothing accepts connections at 127.0.0.1:"),
    ("address without a port", lambda device, port: "tcp://127.0.0.1", errno.EINVAL,
     "the address or an option is malformed"),
]


@pytest.mark.parametrize("name, code, hint", [c[1:] for c in OPTION_FAILURES], ids=[c[0] for c in OPTION_FAILURES])
def test_an_open_failure_of_options_or_a_network_port_says_why(sim, refusing_port, name, code, hint):
    device = name(sim.device, refusing_port)
    with pytest.raises(orvomotion.PortError) as raised:
        orvomotion.Bus(device, BAUD)
    assert raised.value.errno == code and raised.value.reason == os.strerror(code)
    assert str(raised.value).startswith(f"cannot open {device} (COM") and hint in str(raised.value)
