"""A Bus with reconnect rides through an unplugged adapter: the simulator ends (its terminal hangs
up and its link, standing in for a /dev/serial/by-id name, goes away; or its TCP server, standing
in for a serial device server, closes) and a new one comes back."""

import logging
import os
import threading

import pytest

import orvomotion

from conftest import BAUD, DEADLINE, Sim, wait_until


class Announced(logging.Handler):
    """Sets an event when the Bus says that it waits for the device."""

    def __init__(self):
        super().__init__()
        self.waiting = threading.Event()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())
        if "waiting up to" in record.getMessage():
            self.waiting.set()


@pytest.fixture
def announced():
    handler = Announced()
    logger = logging.getLogger("orvomotion")
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)


class ByIdLink:
    """A USB adapter by its by-id name: the link goes with the simulator and comes back with the next."""

    def __init__(self, tmp_path):
        self.link = tmp_path / "usb-FTDI_FT232R_A1B2C3-if00-port0"
        self.device = str(self.link)

    def plug_in(self):
        return Sim("1", "--link", self.device)

    def gone(self):
        return not self.link.exists()


class DeviceServer:
    """A serial device server by its address: the next simulator listens on the same port."""

    def __init__(self, tmp_path):
        self.port = 0

    def plug_in(self):
        sim = Sim("1", "--tcp", str(self.port))
        self.port = int(sim.next_line().split()[1])  # "tcp-port N"
        self.device = f"tcp://127.0.0.1:{self.port}"
        return sim

    def gone(self):
        return True


LINES = [ByIdLink, DeviceServer]
LINE_IDS = ["by-id link", "tcp device server"]

# (what is asked after the hang-up, how, what a fresh module answers): a command, and the calls
# that the library waits on by itself.
RIDE_THROUGH = [
    ("axis parameter", lambda module: module.get_axis("maxspeed"), 5000),
    ("whole status", lambda module: module.status().pos, 0),
    ("version text", lambda module: module.version, "ORVO1.00"),
]


@pytest.mark.parametrize("ask, fresh", [row[1:] for row in RIDE_THROUGH], ids=[row[0] for row in RIDE_THROUGH])
@pytest.mark.parametrize("line", LINES, ids=LINE_IDS)
def test_a_bus_with_reconnect_waits_for_the_device_and_goes_on(tmp_path, announced, line, ask, fresh):
    line = line(tmp_path)
    first = line.plug_in()
    bus = orvomotion.Bus(line.device, BAUD, reconnect=DEADLINE)
    module = bus.module(1)
    module.set_axis("maxspeed", 7777)
    module.set_axis("pos", 1111)
    first.close()
    assert line.gone()
    second = []

    def plug_in_again():
        # The new simulator comes up only once the Bus says that it waits for it.
        if announced.waiting.wait(DEADLINE):
            second.append(line.plug_in())

    starter = threading.Thread(target=plug_in_again)
    starter.start()
    try:
        assert ask(module) == fresh  # the new module's: a fresh device
        assert any(f"{line.device} (COM{bus.port}) hung up: waiting up to {DEADLINE:g} s" in m
                   for m in announced.messages)
        assert any("is back: reopened" in m for m in announced.messages)
        assert bus.is_open
    finally:
        starter.join()
        bus.close()
        for sim in second:
            sim.close()


@pytest.mark.parametrize("ask", [row[1] for row in RIDE_THROUGH], ids=[row[0] for row in RIDE_THROUGH])
@pytest.mark.parametrize("reconnect", [None, 0.3], ids=["without reconnect", "device does not come back"])
def test_a_hang_up_is_reported_as_such(tmp_path, reconnect, ask):
    link = tmp_path / "ttyUSB0"
    sim = Sim("1", "--link", str(link))
    bus = orvomotion.Bus(link, BAUD, reconnect=reconnect)
    sim.close()
    with pytest.raises(orvomotion.PortError) as raised:
        ask(bus.module(1))
    if reconnect is None:
        assert f"{link} (COM{bus.port}) hung up" in str(raised.value) and "reconnect=" in str(raised.value)
        assert bus.is_open
        bus.close()
    else:
        assert "hung up and did not come back within 0.3 s" in str(raised.value)
        assert not bus.is_open
        with pytest.raises(orvomotion.PortError, match="did not come back"):
            bus.module(1).position


# (what is under way when the line hangs up, how, what follows): a query is asked again on the
# device that came back; any other command may have been carried out, so it is not sent again.
WHILE_WAITING = [
    ("query", lambda module: module.get_axis("maxspeed"), 5000),
    ("command", lambda module: module.set_axis("maxspeed", 1234), orvomotion.ReplyTimeoutError),
]


@pytest.mark.parametrize("ask, outcome", [row[1:] for row in WHILE_WAITING], ids=[row[0] for row in WHILE_WAITING])
@pytest.mark.parametrize("line", LINES, ids=LINE_IDS)
def test_a_hang_up_while_a_reply_is_awaited(tmp_path, announced, line, ask, outcome):
    line = line(tmp_path)
    first = line.plug_in()
    # A time-out long enough for the line to hang up while the reply is awaited.
    bus = orvomotion.Bus(line.device, BAUD, timeout=2.0, reconnect=DEADLINE)
    module = bus.module(1)
    module.set_axis("maxspeed", 7777)
    first.control("silent 1 on")
    before = first.received()
    second = []

    def unplug_and_plug_in_again():
        if wait_until(lambda: first.received() > before):
            first.close()
            if announced.waiting.wait(DEADLINE):
                second.append(line.plug_in())

    helper = threading.Thread(target=unplug_and_plug_in_again)
    helper.start()
    try:
        if isinstance(outcome, type):
            with pytest.raises(outcome, match="may have been carried out, so it was not sent again"):
                ask(module)
        else:
            assert ask(module) == outcome
        helper.join()
        assert bus.is_open and module.get_axis("maxspeed") == 5000  # the module that came back
    finally:
        helper.join()
        bus.close()
        for sim in second:
            sim.close()


class InterruptWhileWaiting(logging.Handler):
    """Raises KeyboardInterrupt, as Ctrl-C does, when the Bus says that it waits for the device."""

    def emit(self, record):
        if "waiting up to" in record.getMessage():
            raise KeyboardInterrupt


def test_a_wait_for_the_device_that_is_interrupted_leaves_the_bus_closed(tmp_path):
    link = tmp_path / "ttyUSB0"
    sim = Sim("1", "--link", str(link))
    bus = orvomotion.Bus(link, BAUD, reconnect=DEADLINE)
    sim.close()
    interrupt = InterruptWhileWaiting()
    logging.getLogger("orvomotion").addHandler(interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            bus.module(1).position
    finally:
        logging.getLogger("orvomotion").removeHandler(interrupt)
    assert not bus.is_open and orvomotion.lib.ORVOTech_QDRV_IsPortOpen(bus.port) == 0
    assert f"ORVO_COM{bus.port}" not in os.environ
    with pytest.raises(orvomotion.PortError, match="its wait for the device was interrupted"):
        bus.module(1).position
