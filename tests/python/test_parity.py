"""What orvoctl does, the Bus does too: reference search, stored parameters, coordinates, names."""

import dataclasses
import json
import subprocess

import pytest

import orvomotion

from conftest import BAUD, DEADLINE, ORVOCTL, PORT, REPLY_TIMEOUT


def fast(module):
    module.set_axis("maxspeed", 50000)
    module.set_axis("accel", 400000)
    return module


def test_home_ends_on_the_home_switch_at_zero(sim, bus):
    module = fast(bus.module(1))
    module.set_axis("searchmode", 1)  # left first
    module.set_axis("searchspeed", 20000)
    sim.control("switch 1 home -3000")
    assert module.home() == 0
    status = module.status()
    assert (status.pos, status.home, status.speed) == (0, 1, 0)


def test_home_that_finds_nothing_in_time_stops_the_search(sim, bus):
    module = fast(bus.module(1))
    module.set_axis("searchspeed", 20000)
    with pytest.raises(orvomotion.MotionTimeoutError):
        module.home(timeout=0.2)
    assert module.call("GetRefSearchStatus") == 0
    assert module.speed == 0


def test_parameters_by_name_store_and_restore(bus):
    module = bus.module(1)
    assert module.set_axis("maxspeed", 1234) == 1234
    module.store_axis("maxspeed")
    module.set_axis("maxspeed", 99)
    assert module.get_axis(orvomotion.AXIS_PARAMETERS["maxspeed"][0]) == 99
    module.restore_axis("maxspeed")
    assert module.get_axis("maxspeed") == 1234

    module.set_global(70, 5)
    module.store_global(70)
    module.set_global(70, 6)
    module.restore_global(70)
    assert module.get_global(70) == 5
    assert bus.module(3).get_global("id") == 3
    with pytest.raises(orvomotion.ArgumentError, match="the names are target, pos"):
        module.get_axis("max_speed")


def test_coordinates_set_captured_and_moved_to(bus):
    module = fast(bus.module(1))
    module.set_coordinate(5, -1000)
    assert module.coordinate(5) == -1000
    assert module.move_to_coordinate(5) == -1000
    module.capture_coordinate(6)
    assert module.coordinate(6) == -1000


def test_digital_and_analog_io(sim, bus):
    module = bus.module(3)
    sim.control("input 3 digital 1 1")
    sim.control("input 3 analog 0 4095")
    module.set_output(2, 1)
    assert (module.digital_input(1), module.analog_input(0), module.output(2)) == (1, 4095, 1)
    assert module.status().output2 == 1


def test_alarm_read_and_reset(sim, bus):
    module = bus.module(1)
    sim.control("alarm 1 8")
    assert module.alarm_code() == 8
    module.reset_alarm()
    assert module.alarm_code() == 0


def test_status_fields_are_the_tools_names_in_record_order():
    names = [f.name for f in dataclasses.fields(orvomotion.Status)]
    assert names == list(orvomotion.STATUS_FIELDS)
    assert [member for member, _ in orvomotion.STATUS_FIELDS.values()] == \
        [name for name, _ in orvomotion.MotorStatus._fields_][:len(names)]


def test_a_time_out_names_the_device_the_baud_rate_and_the_time_in_seconds(sim, short_bus):
    assert short_bus.timeout == 0.1
    sim.control("silent 1 on")
    with pytest.raises(orvomotion.ReplyTimeoutError) as raised:
        short_bus.module(1).position
    assert f"module 1 on {sim.device} at 115200 baud: no reply within 0.1 s" in str(raised.value)


def test_every_time_is_in_seconds_and_the_millisecond_spelling_is_deprecated(sim):
    with orvomotion.Bus(PORT, BAUD, timeout=0.25, reconnect=2) as bus:
        assert (bus.timeout, bus.reconnect) == (0.25, 2.0)
    with pytest.warns(DeprecationWarning, match="in seconds"):
        bus = orvomotion.Bus(PORT, BAUD, timeout_ms=250)
    assert bus.timeout == 0.25
    bus.close()


def test_orvoctl_shows_the_same_names_and_values(sim):
    # orvoctl, next to the package, says what it calls each status field and each parameter.
    sim.control("input 1 digital 2 1")
    sim.control("switch 1 home 0")
    shown = subprocess.run([str(ORVOCTL), "--device", sim.device, "-p", str(PORT), "-b", str(BAUD), "-m", "1",
                            "--json", "status"], capture_output=True, text=True, timeout=DEADLINE)
    assert shown.returncode == 0, shown.stderr
    record = json.loads(shown.stdout)
    fields = {k: v for k, v in record.items() if k not in ("module", "command", "result", "meaning")}
    with orvomotion.Bus(PORT, BAUD, timeout=REPLY_TIMEOUT) as bus:
        status = bus.module(1).status()
    assert list(fields) == [f.name for f in dataclasses.fields(status)]
    assert fields == dataclasses.asdict(status) and (status.input2, status.home) == (1, 1)

    usage = subprocess.run([str(ORVOCTL), "--help"], capture_output=True, text=True, timeout=DEADLINE).stdout
    names = {line.split(":")[0]: line.split(":")[1].split() for line in usage.splitlines() if "parameter names:" in line}
    assert names == {"Axis parameter names": list(orvomotion.AXIS_PARAMETERS),
                     "Global parameter names": list(orvomotion.GLOBAL_PARAMETERS)}
