#!/usr/bin/env python3
"""The Python binding against its baselines, each figure a ratio to a baseline of the same run.

    python_binding_bench.py [--rounds N] [--calls N] [--buses N] [--modules N] [--seconds S]

1. Per call: module 1's position read COUNT times on a pseudo-terminal of orvo-sim, through the
   binding (Bus(...).module(1).position), through raw ctypes (Sync_GetActualPos) and through
   pyserial (write nine bytes, read nine), each in a process of its own (bench/python_peer.py,
   bench/pyserial_peer.py), the three in turn each round so that the machine's load falls on all.
   Reported: each one's median call time, and binding/ctypes and binding/pyserial as the median of
   the rounds' ratios.
2. Many buses: BUSES simulators of MODULES modules each, every module's position read over and
   over for SECONDS, by a thread per bus (Bus, the threaded binding) and from one asyncio event
   loop (orvomotion.aio) three ways: a task per bus taking the rounds of an AsyncBus.watch (polled
   on the bus's thread), a task per bus awaiting each round of AsyncBus.gather, and a task per
   module awaiting each read; the four in turn each round. Reported: the rates in
   reads per second, and each asyncio rate over the threaded one as the median of the rounds'
   ratios.

Run it from the source tree after `cmake --build --preset linux` with Debian's /usr/bin/python3
(python3-serial for the pyserial row); ORVO_LIBRARY and ORVO_SIM name other builds.
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
LIBRARY = os.environ.get("ORVO_LIBRARY", str(REPO / "build" / "linux" / "api" / "libOrvoMotionApi.so.0"))
SIM = os.environ.get("ORVO_SIM", str(REPO / "build" / "linux" / "sim" / "orvo-sim"))
BINDING = str(REPO / "bindings" / "python")
os.environ["ORVO_LIBRARY"] = LIBRARY
sys.path.insert(0, BINDING)

import orvomotion  # noqa: E402
import orvomotion.aio  # noqa: E402

BAUD = 115200


class Simulator:
    def __init__(self, ids):
        self.process = subprocess.Popen([SIM, "--ids", ids], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.device = self.process.stdout.readline().strip()
        if not self.device:
            raise SystemExit("orvo-sim printed no device")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def peer(command):
    out = subprocess.run([sys.executable, "-I", *command], capture_output=True, text=True, check=False).stdout
    first = out.splitlines()[0] if out else "error no output"
    if not first.startswith("ok "):
        raise SystemExit(f"{' '.join(command)}: {first}")
    return statistics.median(int(v) for v in first.split()[1:]) / 1000.0


def per_call(rounds, calls):
    sim = Simulator("1")
    times = {"binding": [], "ctypes": [], "pyserial": []}
    try:
        for round_number in range(rounds):
            order = ["binding", "ctypes", "pyserial"]
            if round_number % 2:
                order.reverse()
            for kind in order:
                if kind == "pyserial":
                    command = [str(HERE / "pyserial_peer.py"), sim.device, str(BAUD), str(calls), str(calls // 10)]
                else:
                    command = [str(HERE / "python_peer.py"), kind, LIBRARY, BINDING, sim.device, str(BAUD),
                               str(calls), str(calls // 10)]
                times[kind].append(peer(command))
    finally:
        sim.close()
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))  # noqa: E731
    print(f"per call ({rounds} rounds of {calls} reads, median us): binding {statistics.median(times['binding']):.1f}, "
          f"ctypes {statistics.median(times['ctypes']):.1f}, pyserial {statistics.median(times['pyserial']):.1f}")
    print(f"  binding/ctypes {ratio('binding', 'ctypes'):.3f}   binding/pyserial {ratio('binding', 'pyserial'):.3f}"
          "   (the target: binding/ctypes at most 1.2)")


def threaded_rate(devices, modules, seconds):
    buses = [orvomotion.Bus(device, baudrate=BAUD, timeout=1.0) for device in devices]
    counts = [0] * len(buses)
    stop = threading.Event()

    def poll(index):
        members = [buses[index].module(i) for i in range(1, modules + 1)]
        n = 0
        while not stop.is_set():
            for member in members:
                member.position
            n += len(members)
        counts[index] = n

    threads = [threading.Thread(target=poll, args=(i,)) for i in range(len(buses))]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    time.sleep(seconds)  # the measuring span of a benchmark, not a synchronisation
    stop.set()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    for bus in buses:
        bus.close()
    return sum(counts) / elapsed


async def asyncio_rate(devices, modules, seconds, per_bus, watch=False):
    """A task per module awaiting each read, or (per_bus) a task per bus reading its modules' round
    with AsyncBus.gather, or (watch) a task per bus taking the rounds of an AsyncBus.watch."""
    buses = [orvomotion.aio.AsyncBus(device, baudrate=BAUD, timeout=1.0) for device in devices]
    done = False
    count = 0
    ids = list(range(1, modules + 1))

    async def poll(member):
        nonlocal count
        while not done:
            await member.position()
            count += 1

    async def poll_round(bus):
        nonlocal count
        while not done:
            values = await bus.gather("GetActualPos", ids)  # then counted: += would read count before the wait
            count += len(values)

    async def follow(bus):
        nonlocal count
        async with bus.watch("GetActualPos", ids) as rounds:
            async for values in rounds:
                count += len(values)
                if done:
                    break

    if watch:
        tasks = [asyncio.create_task(follow(bus)) for bus in buses]
    elif per_bus:
        tasks = [asyncio.create_task(poll_round(bus)) for bus in buses]
    else:
        tasks = [asyncio.create_task(poll(bus.module(i))) for bus in buses for i in ids]
    began = time.perf_counter()
    await asyncio.sleep(seconds)
    done = True
    await asyncio.gather(*tasks)
    elapsed = time.perf_counter() - began
    for bus in buses:
        await bus.close()
    return count / elapsed


def many_buses(rounds, buses, modules, seconds):
    sims = [Simulator(",".join(str(i) for i in range(1, modules + 1))) for _ in range(buses)]
    kinds = ["threaded", "asyncio watch", "asyncio gather", "asyncio tasks"]
    rates = {kind: [] for kind in kinds}
    try:
        devices = [sim.device for sim in sims]
        for round_number in range(rounds):
            order = kinds if round_number % 2 == 0 else kinds[::-1]
            for kind in order:
                if kind == "threaded":
                    rates[kind].append(threaded_rate(devices, modules, seconds))
                else:
                    rates[kind].append(asyncio.run(asyncio_rate(devices, modules, seconds, kind == "asyncio gather",
                                                                kind == "asyncio watch")))
    finally:
        for sim in sims:
            sim.close()
    print(f"many buses ({buses} buses x {modules} modules, {rounds} rounds of {seconds:g} s, reads/s): "
          + ", ".join(f"{kind} {statistics.median(rates[kind]):.0f}" for kind in kinds))
    for kind in kinds[1:]:
        ratio = statistics.median(a / t for a, t in zip(rates[kind], rates["threaded"]))
        print(f"  {kind}/threaded {ratio:.3f}")
    print("  (watch: a task per bus taking the rounds of AsyncBus.watch; gather: a task per bus awaiting "
          "AsyncBus.gather over its modules; tasks: a task per module awaiting each read; the target: at least 0.9)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--buses", type=int, default=4)
    parser.add_argument("--modules", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    per_call(args.rounds, args.calls)
    many_buses(args.rounds, args.buses, args.modules, args.seconds)


if __name__ == "__main__":
    main()
