"""asyncio beside the threads: AsyncBus and AsyncModule, awaitable exchanges and moves over the
same library and the same transactions as Bus and Module.

    import asyncio, orvomotion.aio

    async def main():
        async with orvomotion.aio.AsyncBus("/dev/ttyUSB0", baudrate=115200) as bus:
            axis = bus.module(1)
            await axis.set_axis("maxspeed", 20000)
            await axis.move_to(30000)
            print(await axis.position())

    asyncio.run(main())

Each AsyncBus has a thread of its own that runs its Bus's calls one after another (the library's
waits sleep in that thread, not in the event loop), so that any number of buses work in parallel
from one event loop, and the modules of one bus take turns as they do with threads. A move is a
task like any other: cancelling it (asyncio.wait_for, a TaskGroup ending, Ctrl-C in asyncio.run)
stops the motor before the CancelledError leaves the move, as any other failure does.
"""

from __future__ import annotations

import asyncio
import collections
import os
import queue
import threading
import time
from typing import Any, Callable, Iterable, Literal, TypeVar, overload

from . import errors, table
from ._names import Status
from .bus import HOME_TIMEOUT, MOVE_TIMEOUT, Bus, Module, _operation, _seconds

T = TypeVar("T")

# How long a result may wait for the calls queued behind it before it is handed over alone.
_HOLD = 0.002
# How often at most a watch of back-to-back rounds wakes the loop: each wake-up costs the bus
# threads their turn at the interpreter, and a round a hundredth of a second old is news still.
_WATCH_HOLD = 0.01
_STOP: Any = object()

__all__ = ["AsyncBus", "AsyncModule", "Watch"]


class _Worker:
    """One thread that runs a bus's calls in the order they were asked for and hands the results
    to the event loop that asked. Results that come while the loop has not yet taken the earlier
    ones go with them: one wake-up of the loop for many results, not one each."""

    def __init__(self, name: str):
        self._jobs: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._done: "collections.deque[tuple[asyncio.Future[Any], bool, Any, float]]" = collections.deque()
        self._handing = threading.Lock()
        self._handover_due = False
        self._watches: list[Watch] = []
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def submit(self, function: Callable[..., T], *args: Any) -> "asyncio.Future[T]":
        future: asyncio.Future[T] = asyncio.get_running_loop().create_future()
        self._jobs.put((function, args, future))
        return future

    def stop(self) -> None:
        self._jobs.put(_STOP)

    def _run(self) -> None:
        while True:
            job = self._next_job()
            if job is _STOP:
                return
            if job is None:
                continue  # a round of the watches ran, or a wake-up for a new one
            function, args, future = job
            try:
                outcome = (future, True, function(*args), time.monotonic())
            except BaseException as error:  # handed to the awaiting task, Ctrl-C included
                outcome = (future, False, error, time.monotonic())
            with self._handing:
                self._done.append(outcome)
                # Calls still queued run first, their results going with this one: the loop
                # then wakes once for a round of the bus's modules, not once per call.
                if self._handover_due or (not self._jobs.empty() and time.monotonic() - self._done[0][3] < _HOLD):
                    continue
                self._handover_due = True
            future.get_loop().call_soon_threadsafe(self._hand_over)

    def _next_job(self) -> Any:
        """The next call asked for; while watches are open, their rounds fill the time between
        calls (a call asked for goes before the next round). None after a round."""
        with self._handing:
            watches = list(self._watches)
        if not watches:
            return self._jobs.get()
        now = time.monotonic()
        due = min(watch.due for watch in watches)
        try:
            return self._jobs.get(timeout=due - now) if due > now else self._jobs.get_nowait()
        except queue.Empty:
            pass
        for watch in watches:
            if watch.due <= time.monotonic():
                watch.poll()
            if not self._jobs.empty():
                break
        return None

    def add_watch(self, watch: "Watch") -> None:
        with self._handing:
            self._watches.append(watch)
        self._jobs.put(None)  # a worker waiting for a call looks again

    def remove_watch(self, watch: "Watch") -> None:
        with self._handing:
            if watch in self._watches:
                self._watches.remove(watch)

    def _hand_over(self) -> None:
        with self._handing:
            self._handover_due = False
            done, self._done = self._done, collections.deque()
        for future, succeeded, value, _when in done:
            if future.done():
                continue  # a cancelled wait has no one to take its result
            if succeeded:
                future.set_result(value)
            else:
                future.set_exception(value)


class Watch:
    """Rounds of one command over some of a bus's modules, polled on the bus's thread while the
    watch is open and handed to the loop as they come: `async for values in watch` gives each
    round, a list of the values in the order of the module ids (an OrvoError in place of a value
    that failed). The thread polls as a thread of the threaded binding would, between the calls
    asked of the bus (which go first); a round every interval seconds, or one after another with
    interval 0, when they reach the loop together, a hundredth of a second at most after the first
    of them (every wake-up of the loop costs the bus threads their turn at the interpreter). A
    consumer slower than the rounds finds the newest `keep` of them; dropped counts the others. Ends when closed (close(), the end of an `async with` block, or the bus closed)."""

    def __init__(self, bus: AsyncBus, op: str, module_ids: list[int], args: tuple[int, ...], interval: float,
                 keep: int):
        self._bus, self._op, self._ids, self._args = bus, op, module_ids, args
        self.interval = interval
        self.due = 0.0  # when the bus's thread takes the next round
        self.dropped = 0
        self._loop = asyncio.get_running_loop()
        self._rounds: "collections.deque[list[Any]]" = collections.deque()
        self._keep = keep
        self._pending: list[list[Any]] = []
        self._lock = threading.Lock()
        self._delivery_due = False
        self._delivered = 0.0  # when the bus's thread last woke the loop for this watch
        self._arrived = asyncio.Event()
        self._closed = False

    def poll(self) -> None:
        """One round, on the bus's thread; handed to the loop with the rounds it has not taken yet."""
        self.due = time.monotonic() + self.interval
        try:
            values = self._bus._gather(self._op, self._ids, self._args, True)
        except Exception as error:  # not a call's failure: the round stands for it
            values = [error] * len(self._ids)
        now = time.monotonic()
        with self._lock:
            self._pending.append(values)
            # Back-to-back rounds go to the loop together, a wake-up of it every _WATCH_HOLD at
            # most (or once half of keep is waiting): the next round comes within a round's
            # time, and takes this one along.
            held = self.interval == 0 and now - self._delivered < _WATCH_HOLD and 2 * len(self._pending) < self._keep
            if self._delivery_due or held:
                return
            self._delivery_due = True
            self._delivered = now
        self._loop.call_soon_threadsafe(self._deliver)

    def _deliver(self) -> None:
        with self._lock:
            pending, self._pending = self._pending, []
            self._delivery_due = False
        for values in pending:
            if len(self._rounds) >= self._keep:
                self._rounds.popleft()
                self.dropped += 1
            self._rounds.append(values)
        self._arrived.set()

    def __aiter__(self) -> Watch:
        return self

    async def __anext__(self) -> list[Any]:
        while not self._rounds:
            if self._closed or not self._bus.is_open:
                raise StopAsyncIteration
            self._arrived.clear()
            await self._arrived.wait()
        return self._rounds.popleft()

    def close(self) -> None:
        """Stops the rounds; the iteration ends once the rounds already handed over are taken."""
        self._closed = True
        self._bus._worker.remove_watch(self)
        self._arrived.set()

    async def __aenter__(self) -> Watch:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        self.close()


class AsyncBus:
    """A Bus for asyncio: the same arguments as Bus (opened at construction), its calls run on a
    thread of this bus's own. `bus` is the Bus under it, for anything that need not be awaited."""

    def __init__(self, port: int | str | os.PathLike[str], baud: int | None = None, timeout: float = 0.1, *,
                 baudrate: int | None = None, debug: bool = False, reconnect: float | None = None):
        self.bus = Bus(port, baud, timeout, baudrate=baudrate, debug=debug, reconnect=reconnect)
        self._worker = _Worker(f"orvomotion COM{self.bus.port}")

    def __repr__(self) -> str:
        return f"Async{self.bus!r}"

    async def run(self, function: Callable[..., T], *args: Any) -> T:
        """Runs function(*args) on this bus's thread, after the calls asked for before it."""
        return await self._worker.submit(function, *args)

    async def exchange(self, module_id: int, op: str, *args: int, settle: bool = True,
                       timeout: float | None = None) -> int:
        """Bus.exchange, awaited."""
        return await self._worker.submit(self._exchange, module_id, op, args, settle, timeout)

    def _exchange(self, module_id: int, op: str, args: tuple[int, ...], settle: bool, timeout: float | None) -> int:
        return self.bus.exchange(module_id, op, *args, settle=settle, timeout=timeout)

    async def gather(self, op: str, module_ids: Iterable[int], *args: int,
                     return_exceptions: bool = False) -> list[Any]:
        """op with args for each of module_ids in turn, as one call on this bus's thread: the
        values in the order of the ids. The way to poll a bus's modules from a loop: a round of
        them costs the loop one hand-over, not one per module. A failure raises (the first), or
        with return_exceptions stands in the list in place of its value, as asyncio.gather does."""
        return await self._worker.submit(self._gather, op, list(module_ids), args, return_exceptions)

    def watch(self, op: str, module_ids: Iterable[int], *args: int, interval: float = 0.0, keep: int = 64) -> Watch:
        """Polls op for each of module_ids on this bus's thread, round after round (every
        interval seconds, or as fast as the line goes with 0), while the Watch is open; see Watch.
        The way to follow many modules on many buses from one loop at the rate threads would
        reach: no round waits for the loop."""
        _operation(op).check(args)
        ids = list(module_ids)
        for module_id in ids:
            table.check_integer("module_ids", module_id, "ORVO_BYTE", "watch")
        if interval != 0:
            interval = _seconds("interval", interval)
        keep = table.check_integer("keep", keep, "int", "watch")
        if keep < 1:
            raise errors.ArgumentError(-4, "watch", f"keep must be 1 or more, not {keep}")
        watch = Watch(self, op, ids, args, float(interval), keep)
        self._worker.add_watch(watch)
        return watch

    def _gather(self, op: str, module_ids: list[int], args: tuple[int, ...], return_exceptions: bool) -> list[Any]:
        values: list[Any] = []
        for module_id in module_ids:
            try:
                values.append(self.bus.exchange(module_id, op, *args))
            except errors.OrvoError as error:
                if not return_exceptions:
                    raise
                values.append(error)
        return values

    async def scan(self, max_id: int = 16, timeout: float | None = None) -> list[int]:
        return await self._worker.submit(self.bus.scan, max_id, timeout)

    def module(self, module_id: int) -> AsyncModule:
        return AsyncModule(self, module_id)

    @property
    def is_open(self) -> bool:
        return self.bus.is_open

    async def close(self) -> None:
        """Closes the port once the calls asked for before have run; closing again does nothing."""
        for watch in list(self._worker._watches):
            watch.close()
        try:
            await self._worker.submit(self.bus.close)
        finally:
            self._worker.stop()

    async def __aenter__(self) -> AsyncBus:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()


class AsyncModule:
    """A Module for asyncio: each method of Module as a coroutine (position() and speed() too)."""

    def __init__(self, bus: AsyncBus, module_id: int):
        self.bus = bus
        self.module = Module(bus.bus, module_id)
        self.id = self.module.id
        self._submit = bus._worker.submit
        self._exchange = bus.bus.exchange

    def __repr__(self) -> str:
        return f"AsyncModule({self.id} on COM{self.bus.bus.port})"

    async def call(self, op: str, *args: int) -> int:
        return await self._submit(self.module.call, op, *args)

    async def position(self) -> int:
        return await self._submit(self._exchange, self.id, "GetActualPos")

    async def speed(self) -> int:
        return await self._submit(self._exchange, self.id, "GetActualSpeed")

    async def version(self) -> str:
        return await self._submit(getattr, self.module, "version")

    async def status(self) -> Status:
        return await self._submit(self.module.status)

    async def get_axis(self, parameter: int | str) -> int:
        return await self._submit(self.module.get_axis, parameter)

    async def set_axis(self, parameter: int | str, value: int) -> int:
        return await self._submit(self.module.set_axis, parameter, value)

    async def get_global(self, parameter: int | str) -> int:
        return await self._submit(self.module.get_global, parameter)

    async def set_global(self, parameter: int | str, value: int) -> int:
        return await self._submit(self.module.set_global, parameter, value)

    async def save_parameters(self, path: str | os.PathLike[str]) -> dict[str, Any]:
        return await self._submit(self.module.save_parameters, path)

    async def load_parameters(self, path: str | os.PathLike[str], store: bool = False,
                              dry_run: bool = False) -> list[Any]:
        return await self._submit(self.module.load_parameters, path, store, dry_run)

    async def rotate(self, velocity: int) -> None:
        await self._submit(self.module.rotate, velocity)

    async def stop(self) -> None:
        await self._submit(self.module.stop)

    @overload
    async def move_to(self, target: int, wait: Literal[True] = True, timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> int: ...
    @overload
    async def move_to(self, target: int, wait: Literal[False], timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> None: ...
    @overload
    async def move_to(self, target: int, wait: bool, timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> int | None: ...

    async def move_to(self, target: int, wait: bool = True, timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> int | None:
        """Module.move_to, awaited; a cancelled move stops the motor."""
        target = table.check_integer("target", target)
        timeout = _seconds("timeout", timeout)
        async with _StopOnFailure(self):
            await self._submit(self.module.call, "MoveAbsolute", target)
        return await self.wait_until_reached(target, timeout, poll_interval) if wait else None

    @overload
    async def move_by(self, distance: int, wait: Literal[True] = True, timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> int: ...
    @overload
    async def move_by(self, distance: int, wait: Literal[False], timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> None: ...
    @overload
    async def move_by(self, distance: int, wait: bool, timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> int | None: ...

    async def move_by(self, distance: int, wait: bool = True, timeout: float = MOVE_TIMEOUT,
                      poll_interval: float = 0.02) -> int | None:
        """Module.move_by, awaited; a cancelled move stops the motor."""
        distance = table.check_integer("distance", distance)
        timeout = _seconds("timeout", timeout)
        async with _StopOnFailure(self):
            await self._submit(self.module.call, "MoveRelative", distance)
            if not wait:
                return None
            target = await self._submit(self.module.get_axis, "target")
        return await self.wait_until_reached(target, timeout, poll_interval)

    async def wait_until_reached(self, target: int, timeout: float = MOVE_TIMEOUT, poll_interval: float = 0.02) -> int:
        """Module.wait_until_reached, awaited: the event loop runs on between the looks."""
        target = table.check_integer("target", target)
        timeout = _seconds("timeout", timeout)
        poll_interval = _seconds("poll_interval", poll_interval)
        deadline = time.monotonic() + timeout
        standstill = 0
        async with _StopOnFailure(self):
            while True:
                position, standstill = await self._submit(self.module._motion_step, target, standstill, deadline,
                                                          timeout)
                if position is not None:
                    return position
                await asyncio.sleep(poll_interval)

    async def home(self, timeout: float = HOME_TIMEOUT, poll_interval: float = 0.02) -> int:
        """Module.home, awaited; a cancelled search stops the search and the motor."""
        timeout = _seconds("timeout", timeout)
        poll_interval = _seconds("poll_interval", poll_interval)
        deadline = time.monotonic() + timeout
        async with _StopOnFailure(self, search=True):
            await self._submit(self.module.call, "StartRefSearch")
            while True:
                position = await self._submit(self.module._home_step, deadline, timeout)
                if position is not None:
                    return position
                await asyncio.sleep(poll_interval)


class _StopOnFailure:
    """Stops the motor when the block ends by any exception but a refused argument, cancellation
    included: the stop runs on the bus's thread after whatever call was in flight."""

    def __init__(self, module: AsyncModule, search: bool = False):
        self.module, self.search = module, search

    async def __aenter__(self) -> None:
        return None

    async def __aexit__(self, kind: Any, error: Any, trace: Any) -> None:
        if kind is None or issubclass(kind, errors.ArgumentError) or not self.module.bus.is_open:
            return
        stopping = self.module._submit(self.module.module._stop_after_failure, self.search)
        try:
            await asyncio.shield(stopping)
        except asyncio.CancelledError:
            pass  # cancelled again: the stop still runs on the bus's thread
        except errors.OrvoError:
            pass  # the original failure is what the caller hears about
