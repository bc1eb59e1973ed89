"""orvomotion.aio: the same transactions awaited from one event loop, many buses at once."""

import asyncio

import pytest

import orvomotion
import orvomotion.aio as aio

from conftest import BAUD, PORT, Sim


# Seconds for every answer the tests expect; a test whose point is a time-out gives its own.
ANSWER = 2.0


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def test_many_buses_and_modules_from_one_loop_each_read_their_own(sim):
    others = [Sim("1,2,3"), Sim("1,2,3")]
    try:
        async def main():
            buses = [aio.AsyncBus(PORT, BAUD, ANSWER)] + [aio.AsyncBus(s.device, baudrate=BAUD, timeout=ANSWER)
                                                           for s in others]
            try:
                modules = [(b, i, bus.module(i)) for b, bus in enumerate(buses) for i in ((1, 3) if b == 0 else (1, 2, 3))]
                await asyncio.gather(*(m.set_axis("pos", 1000 * b + i) for b, i, m in modules))
                for _round in range(20):
                    values = await asyncio.gather(*(m.position() for _b, _i, m in modules))
                    assert values == [1000 * b + i for b, i, _m in modules]
                assert (await buses[0].module(1).status()).pos == 1
                assert await buses[1].scan(4, timeout=0.1) == [1, 2, 3]
            finally:
                for bus in buses:
                    await bus.close()
            assert not any(bus.is_open for bus in buses)
        run(main())
    finally:
        for other in others:
            other.close()


def test_a_cancelled_move_stops_the_motor(sim):
    async def main():
        async with aio.AsyncBus(PORT, baudrate=BAUD, timeout=ANSWER) as bus:
            module = bus.module(1)
            await module.set_axis("maxspeed", 20000)
            move = asyncio.create_task(module.move_to(10_000_000))
            while await module.speed() == 0:
                await asyncio.sleep(0.01)
            move.cancel()
            with pytest.raises(asyncio.CancelledError):
                await move
            # The stop went out before the cancellation reached this task.
            return await module.speed(), await module.position()
    speed, position = run(main())
    assert speed == 0 and 0 < position < 10_000_000
    with orvomotion.Bus(PORT, BAUD) as bus:  # read back from the simulator, outside the loop
        assert bus.module(1).speed == 0 and bus.module(1).position == position


def test_a_move_that_times_out_in_a_task_stops_and_raises(sim):
    async def main():
        async with aio.AsyncBus(PORT, BAUD, ANSWER) as bus:
            module = bus.module(1)
            with pytest.raises(orvomotion.MotionTimeoutError):
                await module.move_to(10_000_000, timeout=0.1)
            return await module.speed()
    assert run(main()) == 0


def test_failures_reach_the_awaiting_task_as_they_reach_a_caller(sim):
    async def main():
        async with aio.AsyncBus(PORT, BAUD, ANSWER) as bus:
            with pytest.raises(orvomotion.ArgumentError):
                await bus.module(1).set_axis("maxspeed", 0)
            sim.control("switch 1 right 2000")
            with pytest.raises(orvomotion.MotionError):
                await bus.module(1).move_to(50_000)
            stopped = await bus.module(1).position(), await bus.exchange(1, "GetActualSpeed")
            with pytest.raises(orvomotion.ReplyTimeoutError):
                await bus.exchange(9, "GetActualPos", timeout=0.1)
            return stopped
    position, speed = run(main())
    assert 2000 <= position < 50_000 and speed == 0


def test_a_watch_polls_rounds_between_the_calls_asked_of_the_bus(sim):
    other = Sim("1,2")
    try:
        async def main():
            # The first bus's time-out is the point for its silent module 3.
            buses = [aio.AsyncBus(PORT, BAUD, 0.3), aio.AsyncBus(other.device, baudrate=BAUD, timeout=ANSWER)]
            try:
                await buses[0].module(3).set_axis("pos", 33)
                await buses[1].module(2).set_axis("pos", 22)
                sim.control("silent 3 on")
                async with buses[0].watch("GetActualPos", [1, 3], interval=0.01) as first, \
                        buses[1].watch("GetActualPos", [1, 2]) as second:
                    values = await first.__anext__()
                    assert values[0] == 0 and isinstance(values[1], orvomotion.ReplyTimeoutError)
                    sim.control("silent 3 off")
                    # A call asked of the bus goes between two rounds, and the rounds show it.
                    assert await buses[1].module(1).set_axis("pos", 11) == 11
                    async for values in second:
                        if values == [11, 22]:
                            break
                    async for values in first:
                        if values == [0, 33]:
                            break
                with pytest.raises(orvomotion.ArgumentError):
                    buses[0].watch("GetActualPos", [256])
            finally:
                for bus in buses:
                    await bus.close()
            async for _values in second:  # closed: what was handed over, then the end
                pass
        run(main())
    finally:
        other.close()


def test_a_watch_whose_loop_falls_behind_keeps_the_newest_rounds(sim):
    async def main():
        async with aio.AsyncBus(PORT, BAUD, ANSWER) as bus:
            async with bus.watch("GetActualPos", [1, 3], keep=2) as rounds:
                deadline = asyncio.get_running_loop().time() + 10
                while rounds.dropped == 0 and asyncio.get_running_loop().time() < deadline:
                    await asyncio.sleep(0.01)  # the loop busy elsewhere: rounds pile up
                await bus.module(1).set_axis("pos", 5)  # between two rounds
                async for values in rounds:
                    if values == [5, 0]:
                        break
                return rounds.dropped, len(rounds._rounds)
    dropped, waiting = run(main())
    assert dropped > 0 and waiting <= 2
