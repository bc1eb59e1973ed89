"""A Bus with reconnect rides through an unplugged adapter: the simulator ends (its terminal hangs
up and its link, standing in for a /dev/serial/by-id name, goes away) and a new one comes back."""

import logging
import threading

import pytest

import orvomotion

from conftest import BAUD, DEADLINE, Sim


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


def test_a_bus_with_reconnect_waits_for_the_device_and_goes_on(tmp_path, announced):
    link = tmp_path / "usb-FTDI_FT232R_A1B2C3-if00-port0"
    first = Sim("1", "--link", str(link))
    bus = orvomotion.Bus(link, BAUD, reconnect=DEADLINE)
    module = bus.module(1)
    module.set_axis("maxspeed", 7777)
    first.close()
    assert not link.exists()
    second = []

    def plug_in_again():
        # The new simulator comes up only once the Bus says that it waits for it.
        if announced.waiting.wait(DEADLINE):
            second.append(Sim("1", "--link", str(link)))

    starter = threading.Thread(target=plug_in_again)
    starter.start()
    try:
        assert module.get_axis("maxspeed") == 5000  # the new module's default: a fresh device
        assert any(f"{link} (COM{bus.port}) hung up: waiting up to {DEADLINE:g} s" in m for m in announced.messages)
        assert any("is back: reopened" in m for m in announced.messages)
        assert bus.is_open
    finally:
        starter.join()
        bus.close()
        for sim in second:
            sim.close()


@pytest.mark.parametrize("reconnect", [None, 0.3], ids=["without reconnect", "device does not come back"])
def test_a_hang_up_is_reported_as_such(tmp_path, reconnect):
    link = tmp_path / "ttyUSB0"
    sim = Sim("1", "--link", str(link))
    bus = orvomotion.Bus(link, BAUD, reconnect=reconnect)
    sim.close()
    with pytest.raises(orvomotion.PortError) as raised:
        bus.module(1).position
    if reconnect is None:
        assert f"{link} (COM{bus.port}) hung up" in str(raised.value) and "reconnect=" in str(raised.value)
        assert bus.is_open
        bus.close()
    else:
        assert f"hung up and did not come back within 0.3 s" in str(raised.value)
        assert not bus.is_open
        with pytest.raises(orvomotion.PortError, match="did not come back"):
            bus.module(1).position
