"""Every answer belongs to its question: the Bus's transactions under the simulator's faults.

In every scenario no call returns a value that belongs to another command, a move is never
reported reached short of its target, and a move that failed leaves the motor stopped (read
back from the simulator once the fault is gone).
"""

import logging

import pytest

import orvomotion

from conftest import wait_until

# Distinct values in parameters that are all read with the same command (6), so that a reply
# that answers the wrong read shows as a wrong value.
VALUES = {"pos": 1111, "maxspeed": 7777, "accel": 8888, "microstep": 6}


def prime(module):
    for name, value in VALUES.items():
        module.set_axis(name, value)


def read_all(module):
    """Each read's value, or the exception class it raised."""
    outcome = {}
    for name in VALUES:
        try:
            outcome[name] = module.get_axis(name)
        except orvomotion.OrvoError as error:
            outcome[name] = type(error)
    return outcome


# (scenario, control lines that make the fault, lines that clear it, whether reads fail meanwhile)
QUERY_SCENARIOS = [
    # Late by more than the time-out, less than the time-out and the quiet period after it.
    ("one late reply", ["late 1 150"], ["late 1 0"], "one"),
    ("several late replies", ["late 1 150"], ["late 1 0"], "all"),
    ("split reply with short pauses", ["split 1 3,3 20"], ["split 1 off"], "none"),
    ("split reply with a pause past the time-out", ["split 1 2,2 80"], ["split 1 off"], "all"),
    ("reply from another module id", ["fromid 1 3"], ["fromid 1 0"], "all"),
    ("stray bytes before a reply", ["stray 1 020364060000000170"], [], "none"),
]


@pytest.mark.parametrize("lines, clear, failing", [row[1:] for row in QUERY_SCENARIOS],
                         ids=[row[0] for row in QUERY_SCENARIOS])
def test_no_read_returns_the_value_of_another(sim, short_bus, lines, clear, failing):
    module = short_bus.module(1)
    prime(module)
    for line in lines:
        sim.control(line)
    if failing == "one":
        with pytest.raises(orvomotion.ReplyTimeoutError):
            module.position
        for line in clear:
            sim.control(line)
    outcome = read_all(module)
    for name, value in outcome.items():
        assert value in (VALUES[name], orvomotion.ReplyTimeoutError, orvomotion.ChecksumError), (name, outcome)
    if failing == "all":
        assert all(isinstance(v, type) for v in outcome.values()), outcome
    if failing == "none":
        assert outcome == VALUES
    for line in clear:
        sim.control(line)
    # Once the fault is gone every read is right at once, late replies of the faulty ones included.
    assert read_all(module) == VALUES
    assert module.position == VALUES["pos"]


def test_a_stale_reached_reply_does_not_end_a_later_move(sim, short_bus):
    module = short_bus.module(1)
    module.set_axis("maxspeed", 20000)
    sim.control("late 1 150")
    with pytest.raises(orvomotion.ReplyTimeoutError):
        module.is_position_reached()  # its late answer says "reached": the motor stands still
    sim.control("late 1 0")
    assert module.move_to(20000) == 20000
    status = module.status()
    assert (status.pos, status.reached, status.speed) == (20000, 1, 0)


# (scenario, the fault put on mid-move, the exception the move raises)
MOVE_SCENARIOS = [
    ("silent module", "silent 1 on", orvomotion.ReplyTimeoutError),
    ("bad checksum", "badsum 1 on", orvomotion.ChecksumError),
    ("late replies", "late 1 150", orvomotion.ReplyTimeoutError),
    ("replies from another id", "fromid 1 3", orvomotion.ReplyTimeoutError),
    ("module refuses", "status 1 4", orvomotion.ModuleError),
]


@pytest.mark.parametrize("fault, exception", [row[1:] for row in MOVE_SCENARIOS],
                         ids=[row[0] for row in MOVE_SCENARIOS])
def test_a_move_that_fails_midway_raises_and_leaves_the_motor_stopped(sim, short_bus, fault, exception):
    module = short_bus.module(1)
    module.set_axis("maxspeed", 5000)
    target = 1_000_000
    module.move_to(target, wait=False)
    assert wait_until(lambda: module.position > 2000)
    sim.control(fault)
    with pytest.raises(exception):
        module.wait_until_reached(target)
    sim.control("reset")
    assert module.speed == 0
    stopped_at = module.position
    assert 0 < stopped_at < target
    assert module.status().moving == 0 and module.position == stopped_at


def test_a_move_whose_command_fails_stops_the_motor(sim, short_bus):
    # The module carried the move out but its answer was lost: the motor must not run on.
    module = short_bus.module(1)
    sim.control("silent 1 on")
    with pytest.raises(orvomotion.ReplyTimeoutError):
        module.move_to(1_000_000)
    sim.control("reset")
    assert module.speed == 0 and module.status().moving == 0


def test_reached_elsewhere_than_the_target_is_not_reached(bus):
    module = bus.module(1)
    module.set_axis("maxspeed", 50000)
    assert module.move_to(5000) == 5000
    with pytest.raises(orvomotion.MotionError) as raised:
        module.wait_until_reached(6000)
    assert (raised.value.position, raised.value.target) == (5000, 6000)


def test_debug_logs_every_frame_and_each_dropped_reply(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="orvomotion")
    from conftest import BAUD, PORT
    with orvomotion.Bus(PORT, BAUD, timeout=0.1, debug=True) as bus:
        bus.module(1).get_axis("maxspeed")
        sim.control("late 1 150")
        with pytest.raises(orvomotion.ReplyTimeoutError):
            bus.module(1).get_axis("accel")
        sim.control("late 1 0")
        sim.control("fromid 1 3")
        with pytest.raises(orvomotion.ReplyTimeoutError):
            bus.module(1).position
    lines = [r.getMessage() for r in caplog.records if r.name == "orvomotion"]
    # The late answer to the accel read, dropped by the settling before the next command.
    assert f"COM{PORT} < 02 01 64 06 00 00 27 10 a4 dropped: late, the line settled" in lines, lines
    assert f"COM{PORT} > 01 06 04 00 00 00 00 00 0b" in lines
    assert any(line.startswith(f"COM{PORT} < 02 01 64 06 00 00 13 88") for line in lines), lines
    assert any("dropped: not from module 1 for command 6" in line for line in lines), lines


class InterruptOnSend(logging.Handler):
    """Raises KeyboardInterrupt, as Ctrl-C does, right after the frame given has gone out."""

    def __init__(self, frame):
        super().__init__(logging.DEBUG)
        self.frame, self.fired = frame, False

    def emit(self, record):
        if not self.fired and record.getMessage().endswith("> " + self.frame):
            self.fired = True
            raise KeyboardInterrupt


def test_a_read_interrupted_while_its_reply_is_on_the_way_does_not_answer_the_next(sim):
    from conftest import BAUD, PORT
    interrupt = InterruptOnSend("01 06 04 00 00 00 00 00 0b")  # the read of maxspeed
    logger = logging.getLogger("orvomotion")
    logger.addHandler(interrupt)
    try:
        # A time-out well above the delay: the quiet line the Bus waits for comes only after the reply.
        with orvomotion.Bus(PORT, BAUD, timeout=0.3, debug=True) as bus:
            module = bus.module(1)
            prime(module)
            sim.control("late 1 60")  # within the time-out: the reply comes while the next read waits
            with pytest.raises(KeyboardInterrupt):
                module.get_axis("maxspeed")
            sim.control("late 1 0")
            assert module.get_axis("accel") == VALUES["accel"]
            assert read_all(module) == VALUES
    finally:
        logger.removeHandler(interrupt)


def test_the_status_drops_a_reply_that_is_not_its_own_and_waits_for_its_own(sim, bus):
    module = bus.module(1)
    module.set_axis("pos", 1111)
    sim.control("stray 1 020364060000000170")  # module 3's answer to a read, queued before module 1's
    assert module.status().pos == 1111
    assert module.position == 1111
