"""The Python binding's tests: the real library, the real simulator on pseudo-terminals.

What is tested comes from the environment, with the Linux build tree as the default:
  ORVO_LIBRARY       the library the package loads (build/linux/api/libOrvoMotionApi.so.0)
  ORVO_SIM           orvo-sim (build/linux/sim/orvo-sim)
  ORVO_CTL           orvoctl, whose names the package shares (build/linux/tools/orvoctl)
  ORVO_EXPORT_LIST   the export list, one name a line (build/linux/api/OrvoMotionApi.exports)
  ORVO_TABLE_HEADER  the C function table (api/OrvoMotionTable.h)
  ORVO_PYTHON_PATH   the folder that holds the orvomotion package (bindings/python)
"""

import os
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = REPO / "build" / "linux"

os.environ.setdefault("ORVO_LIBRARY", str(BUILD / "api" / "libOrvoMotionApi.so.0"))
PYTHON_PATH = Path(os.environ.get("ORVO_PYTHON_PATH", REPO / "bindings" / "python"))
SIM = Path(os.environ.get("ORVO_SIM", BUILD / "sim" / "orvo-sim"))
ORVOCTL = Path(os.environ.get("ORVO_CTL", BUILD / "tools" / "orvoctl"))
EXPORT_LIST = Path(os.environ.get("ORVO_EXPORT_LIST", BUILD / "api" / "OrvoMotionApi.exports"))
TABLE_HEADER = Path(os.environ.get("ORVO_TABLE_HEADER", REPO / "api" / "OrvoMotionTable.h"))
sys.path.insert(0, str(PYTHON_PATH))

import orvomotion  # noqa: E402  (after the path is set)

DEADLINE = 10.0
# The Bus's reply time-out in every test that expects an answer: seconds, so that a loaded machine
# never turns an answer into a time-out. A test whose point is a time-out gives its own.
REPLY_TIMEOUT = 2.0
# The library's own time-out, for the tests of late, split and silent replies against it.
LIBRARY_TIMEOUT = 0.1
# The COM number the tests map to their simulator through ORVO_COM<n>.
PORT = 11
BAUD = 115200


def wait_until(predicate, deadline=DEADLINE, interval=0.005):
    """Polls predicate until it holds or the deadline passes; returns its last value."""
    end = time.monotonic() + deadline
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


class Sim:
    """orvo-sim in its own process: its device, and its control channel on stdin and stdout."""

    def __init__(self, ids="1", *options):
        self.process = subprocess.Popen([str(SIM), "--ids", ids, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.device = self._line()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def next_line(self):
        """The next line the simulator prints (after the device, what its options announce)."""
        return self._line()

    def _line(self):
        try:
            line = self._lines.get(timeout=DEADLINE)
        except queue.Empty:
            raise AssertionError("orvo-sim gave no answer within the deadline") from None
        if line is None:
            raise AssertionError(f"orvo-sim ended (exit status {self.process.wait()})")
        return line

    def control(self, line):
        """Sends one control line; returns the value of its "ok" answer ("" when it has none)."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self._line()
        assert answer == "ok" or answer.startswith("ok "), f"{line!r}: {answer}"
        return answer[3:]

    def received(self):
        return int(self.control("received"))

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def sim(request, monkeypatch):
    """A simulator (modules 1 and 3) mapped to COM PORT. @pytest.mark.sim_ids("1,2") changes the ids."""
    marker = request.node.get_closest_marker("sim_ids")
    simulator = Sim(marker.args[0] if marker else "1,3")
    monkeypatch.setenv(f"ORVO_COM{PORT}", simulator.device)
    yield simulator
    orvomotion.lib.ORVOTech_QDRV_CloseComm(-1)
    simulator.close()


@pytest.fixture
def bus(sim):
    """An open Bus on the simulator, closed afterwards."""
    with orvomotion.Bus(PORT, BAUD, timeout=REPLY_TIMEOUT) as b:
        yield b


@pytest.fixture
def short_bus(sim):
    """An open Bus with the library's own time-out, for the tests whose point is a time-out."""
    with orvomotion.Bus(PORT, BAUD, timeout=LIBRARY_TIMEOUT) as b:
        yield b


def pytest_configure(config):
    config.addinivalue_line("markers", "sim_ids(ids): the module ids of the test's simulator")
