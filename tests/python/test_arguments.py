"""Arguments are checked against what their frame field holds before anything is sent."""

import pytest

import orvomotion

from conftest import PORT

INT_MIN, INT_MAX = -2**31, 2**31 - 1

# (what, the call, whether it goes out): boundaries go out, one past them does not, nor floats,
# bools or text where an integer belongs.
CASES = [
    ("coordinate value at the top", lambda m: m.set_coordinate(1, INT_MAX), True),
    ("coordinate value at the bottom", lambda m: m.set_coordinate(1, INT_MIN), True),
    ("coordinate value one above", lambda m: m.set_coordinate(1, INT_MAX + 1), False),
    ("coordinate value one below", lambda m: m.set_coordinate(1, INT_MIN - 1), False),
    ("move to 2**32 + 500", lambda m: m.move_to(2**32 + 500), False),
    ("move to one below the bottom", lambda m: m.move_to(INT_MIN - 1), False),
    ("move by a float", lambda m: m.move_by(100.0), False),
    ("move to a bool", lambda m: m.move_to(True), False),
    ("move to text", lambda m: m.move_to("100"), False),
    ("parameter number 255", lambda m: m.get_axis(255), True),
    ("parameter number 256", lambda m: m.get_axis(256), False),
    ("parameter number -1", lambda m: m.get_axis(-1), False),
    ("parameter number as a float", lambda m: m.get_axis(4.0), False),
    ("unknown parameter name", lambda m: m.get_axis("nosuch"), False),
    ("parameter value as a float", lambda m: m.set_axis("maxspeed", 1000.5), False),
    ("parameter value as a bool", lambda m: m.set_axis("maxspeed", False), False),
    ("global number 256", lambda m: m.get_global(256), False),
    ("output number 255", lambda m: m.set_output(255, 0), True),
    ("output number 256", lambda m: m.set_output(256, 0), False),
    ("output value as a bool", lambda m: m.set_output(1, True), False),
    ("output value 1", lambda m: m.set_output(1, 1), True),
    ("output value 2", lambda m: m.set_output(1, 2), False),
    ("output value -1", lambda m: m.set_output(1, -1), False),
    ("input number 256", lambda m: m.digital_input(256), False),
    ("analog input -1", lambda m: m.analog_input(-1), False),
    ("coordinate number 256", lambda m: m.coordinate(256), False),
    ("rotation past what the library sends", lambda m: m.rotate(300_000_000), False),
    ("rotation as a float", lambda m: m.rotate(10.0), False),
    ("module id 256", lambda m: m.bus.module(256), False),
    ("module id as a bool", lambda m: m.bus.module(True), False),
    ("raw command, a value too many", lambda m: m.call("GetActualPos", 1), False),
    ("raw command, not a command", lambda m: m.call("OpenComm", 1), False),
]


@pytest.mark.parametrize("call, sent", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_out_of_range_arguments_raise_before_anything_is_sent(sim, bus, call, sent):
    module = bus.module(1)
    before = sim.received()
    if sent:
        call(module)
        assert sim.received() == before + 1
        return
    with pytest.raises(orvomotion.ArgumentError) as raised:
        call(module)
    assert isinstance(raised.value, ValueError) and raised.value.code == -4
    assert sim.received() == before
    # A refused move sent nothing, so not even a stop follows it.
    assert module.get_axis("target") == 0


@pytest.mark.parametrize("kwargs", [
    {"port": PORT, "baud": 0}, {"port": PORT, "baud": 2**31}, {"port": PORT, "baud": 9600.0},
    {"port": PORT, "timeout": 0}, {"port": PORT, "timeout": -1}, {"port": PORT, "timeout": True},
    {"port": PORT, "timeout": float("nan")}, {"port": -1}, {"port": 2**31}, {"port": 3.0}, {"port": ""},
    {"port": PORT, "reconnect": 0}, {"port": PORT, "reconnect": "5"},
    {"port": PORT, "baudrate": 0}, {"port": PORT, "baudrate": "115200"}, {"port": PORT, "baud": 9600, "baudrate": 19200},
], ids=lambda kwargs: ", ".join(f"{k}={v!r}" for k, v in kwargs.items()))
def test_a_bus_refuses_what_cannot_be_a_port_baud_or_time_out(sim, kwargs):
    with pytest.raises(orvomotion.ArgumentError) as raised:
        orvomotion.Bus(**kwargs)
    # The message names the argument as the caller wrote it.
    assert next(iter(k for k in kwargs if k != "port"), "port") in str(raised.value)
    assert orvomotion.lib.ORVOTech_QDRV_IsPortOpen(PORT) == 0


@pytest.mark.parametrize("kwargs", [{"baud": 115200}, {"baudrate": 115200}, {"baud": 115200, "baudrate": 115200}])
def test_baudrate_is_taken_as_pyserial_spells_it(sim, kwargs):
    with orvomotion.Bus(PORT, **kwargs) as bus:
        assert bus.baud == 115200 and bus.module(1).position == 0
    with orvomotion.Bus(PORT) as bus:
        assert bus.baud == 9600
