"""The peer: the round trip a user would write with pyserial instead of the library.

    pyserial_peer.py DEVICE BAUD COUNT WARMUP

Opens DEVICE at BAUD, 8N1, and does WARMUP and then COUNT round trips of the GetActualPos frame for
module 1: a write of nine bytes and a plain blocking read of nine. Prints "ok" and the COUNT
round-trip times in nanoseconds on one line, then "rusage CPU_NS VOLUNTARY INVOLUNTARY": what the
process used over the COUNT round trips (user and system time, context switches); or "error <what>".
Run it with Debian's /usr/bin/python3 and python3-serial.
"""

import resource
import sys
import time


def usage_line(before, after):
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return "rusage %d %d %d" % (cpu * 1e9, after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw)


def main():
    import serial  # here, so that python_peer.py can share usage_line without pyserial

    device, baud, count, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    body = bytes([1, 6, 1, 0, 0, 0, 0, 0])
    frame = body + bytes([sum(body) & 0xFF])
    port = serial.Serial(device, baudrate=baud, bytesize=8, parity="N", stopbits=1, timeout=1.0)
    port.reset_input_buffer()
    clock = time.perf_counter_ns
    samples = []
    before = None
    for i in range(warmup + count):
        if i == warmup:
            before = resource.getrusage(resource.RUSAGE_SELF)
        start = clock()
        port.write(frame)
        reply = port.read(9)
        end = clock()
        if len(reply) != 9:
            print("error no reply after %d round trips" % i)
            return 1
        if i >= warmup:
            samples.append(end - start)
    after = resource.getrusage(resource.RUSAGE_SELF)
    port.close()
    print("ok " + " ".join(str(s) for s in samples))
    print(usage_line(before, after))
    return 0


if __name__ == "__main__":
    sys.exit(main())
