"""The Pythonic layer against the simulator: Bus, its modules, and the exceptions."""

import threading

import pytest

import orvomotion
from orvomotion import lib

from conftest import BAUD, PORT, wait_until


def fast(module):
    """Top speed and acceleration high enough for short moves."""
    module.set_axis(4, 50000)
    module.set_axis(5, 400000)
    return module


def test_bus_is_a_context_manager_that_closes_the_port(sim):
    with orvomotion.Bus(PORT, BAUD) as bus:
        assert lib.ORVOTech_QDRV_IsPortOpen(PORT) == 1 and bus.is_open
    assert lib.ORVOTech_QDRV_IsPortOpen(PORT) == 0 and not bus.is_open

    with pytest.raises(KeyError):
        with orvomotion.Bus(PORT, BAUD):
            raise KeyError("the block failed")
    assert lib.ORVOTech_QDRV_IsPortOpen(PORT) == 0


def test_a_new_bus_on_an_open_port_takes_it_over(sim):
    # As a REPL does it: `bus = Bus(n)` again builds the new Bus while the old one still exists.
    first = orvomotion.Bus(PORT, BAUD)
    second = orvomotion.Bus(PORT, BAUD)
    assert second.is_open and not first.is_open
    assert second.module(1).position == 0
    with pytest.raises(orvomotion.PortError, match="taken over by a newer Bus"):
        first.module(1).position
    second.close()

    # A port the host opened through the library itself is not taken from it.
    assert lib.ORVOTech_QDRV_OpenComm(PORT, BAUD) == 1
    with pytest.raises(orvomotion.PortError, match="open already in this process") as raised:
        orvomotion.Bus(PORT, BAUD)
    assert raised.value.code == -1 and isinstance(raised.value, OSError)
    assert lib.ORVOTech_QDRV_IsPortOpen(PORT) == 1


@pytest.mark.parametrize("number, value", [(4, 20000), (5, 40000), (140, 6), (204, 65535), (1, -1234)])
def test_axis_parameters_read_back_what_was_set(bus, number, value):
    module = bus.module(1)
    assert module.set_axis(number, value) == value
    assert module.get_axis(number) == value
    if number == 1:
        assert module.position == value


def test_global_parameters_and_module_id(bus):
    module = bus.module(3)
    assert module.set_global(70, 9) == 9
    assert module.get_global(70) == 9
    assert module.get_global(66) == 3


def test_move_to_waits_until_the_target_is_reached(bus):
    module = fast(bus.module(1))
    assert module.move_to(15000) == 15000
    status = module.status()
    assert (status.pos, status.reached, status.moving, status.speed) == (15000, 1, 0, 0)
    assert module.move_by(-5000) == 10000
    assert module.position == 10000


def test_move_to_without_wait_returns_while_the_motor_runs(bus):
    module = fast(bus.module(1))
    assert module.move_to(60000, wait=False) is None
    assert module.get_axis(8) == 0  # not reached yet
    assert wait_until(lambda: module.speed > 0)
    assert module.wait_until_reached(60000) == 60000


@pytest.mark.parametrize("velocity", [3000, -3000])
def test_rotate_turns_by_the_sign_of_the_velocity_and_stop_halts(bus, velocity):
    module = bus.module(1)
    module.rotate(velocity)
    assert wait_until(lambda: module.speed * velocity > 0)
    assert wait_until(lambda: module.position * velocity > 0)
    module.stop()
    assert module.speed == 0
    assert module.status().moving == 0


def test_status_is_a_dataclass_of_the_whole_record(sim, bus):
    module = bus.module(1)
    module.set_axis(1, 777)
    sim.control("input 1 digital 0 1")
    sim.control("input 1 digital 2 1")
    sim.control("switch 1 home 777")
    module.set_output(2, 1)
    status = module.status()
    assert isinstance(status, orvomotion.Status)
    assert (status.input0, status.input1, status.input2, status.output2) == (1, 0, 1, 1)
    assert (status.pos, status.home, status.right, status.left) == (777, 1, 0, 0)
    assert (module.digital_input(0), module.output(2)) == (1, 1)
    with pytest.raises(AttributeError):
        status.position = 0  # a snapshot, not a live view


def test_inputs_read_what_the_module_sees(sim, bus):
    sim.control("input 3 analog 1 812")
    assert bus.module(3).analog_input(1) == 812


@pytest.mark.parametrize("fault, exception, code, meaning, builtin", [
    ("silent 1 on", orvomotion.ReplyTimeoutError, -3, "time-out: no reply", TimeoutError),
    ("badsum 1 on", orvomotion.ChecksumError, 1, "bad checksum in the reply", None),
    ("status 1 4", orvomotion.ModuleError, 4, "module status 4: value out of range", None),
    ("status 1 2", orvomotion.ModuleError, 2, "module status 2: unknown command", None),
])
def test_failed_calls_raise_with_the_result_code_and_its_meaning(sim, bus, fault, exception, code, meaning, builtin):
    sim.control(fault)
    with pytest.raises(exception) as raised:
        bus.module(1).position
    error = raised.value
    assert isinstance(error, orvomotion.OrvoError)
    assert (error.code, error.meaning, error.function) == (code, meaning, "ORVOTech_QDRV_GetActualPos")
    assert f"result {code} ({meaning})" in str(error)
    if builtin:
        assert isinstance(error, builtin)
    sim.control("reset")
    assert bus.module(1).position == 0


def test_arguments_out_of_range_raise_before_anything_is_sent(sim, bus):
    module = bus.module(1)
    before = sim.received()
    with pytest.raises(orvomotion.ArgumentError) as raised:
        module.rotate(300_000_000)
    assert raised.value.code == -4 and isinstance(raised.value, ValueError)
    for call in (lambda: bus.module(256), lambda: module.get_axis(300), lambda: module.set_output(-1, 0)):
        with pytest.raises(ValueError):
            call()
    bus.close()
    with pytest.raises(orvomotion.PortError):
        module.position
    assert sim.received() == before


def test_a_limit_switch_ends_the_move_short_with_motion_error(sim, bus):
    module = fast(bus.module(1))
    sim.control("switch 1 right 3000")
    with pytest.raises(orvomotion.MotionError) as raised:
        module.move_to(10000)
    assert 3000 <= raised.value.position < 10000 and raised.value.target == 10000
    assert module.status().right == 1


def test_a_wait_that_runs_out_stops_the_motor(bus):
    module = bus.module(1)
    with pytest.raises(orvomotion.MotionTimeoutError) as raised:
        module.move_to(10_000_000, timeout=0.05)
    assert isinstance(raised.value, TimeoutError)
    assert wait_until(lambda: module.speed == 0)
    assert module.position < 10_000_000


def test_scan_and_versions(sim, bus):
    sim.control("version 3 XY2.5")
    assert bus.scan(4) == [1, 3]
    assert (bus.module(1).version, bus.module(3).version) == ("ORVO1.00", "XY2.5")
    with pytest.raises(orvomotion.ReplyTimeoutError):
        bus.module(2).version


def test_modules_can_be_used_from_several_threads(bus):
    # The library takes the oldest reply of the port: without the layer's lock, two threads
    # would take each other's replies.
    bus.module(1).set_axis(1, 111)
    bus.module(3).set_axis(1, 333)
    seen = {1: [], 3: []}

    def read(module_id):
        module = bus.module(module_id)
        seen[module_id].extend(module.position for _ in range(100))

    threads = [threading.Thread(target=read, args=(i,)) for i in (1, 3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {1: [111] * 100, 3: [333] * 100}


def test_a_scan_waits_each_id_as_long_as_it_is_told(sim):
    with orvomotion.Bus(PORT, BAUD, timeout=0.1) as bus:
        sim.control("silent 3 on")
        with pytest.raises(orvomotion.ReplyTimeoutError, match="no reply within 0.02 s"):
            bus.exchange(3, "IsModuleAlive", timeout=0.02)
        sim.control("silent 3 off")
        sim.control("late 3 150")
        assert bus.scan(4, timeout=1.0) == [1, 3]  # longer than the Bus's own time-out
        assert 3 not in bus.scan(4, timeout=0.02)  # module 3 answers too late for it
        sim.control("late 3 0")
        assert bus.module(3).get_global("id") == 3
        with pytest.raises(orvomotion.ArgumentError):
            bus.scan(4, timeout=0)
