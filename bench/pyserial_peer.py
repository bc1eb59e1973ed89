"""The peer: the round trip a user would write with pyserial instead of the library.

    pyserial_peer.py DEVICE BAUD COUNT WARMUP

Opens DEVICE at BAUD, 8N1, and does WARMUP and then COUNT round trips of the GetActualPos frame for
module 1: a write of nine bytes and a plain blocking read of nine. Prints "ok" and the COUNT
round-trip times in nanoseconds on one line, or "error <what>".
Run it with Debian's /usr/bin/python3 and python3-serial.
"""

import sys
import time

import serial


def main():
    device, baud, count, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    body = bytes([1, 6, 1, 0, 0, 0, 0, 0])
    frame = body + bytes([sum(body) & 0xFF])
    port = serial.Serial(device, baudrate=baud, bytesize=8, parity="N", stopbits=1, timeout=1.0)
    port.reset_input_buffer()
    clock = time.perf_counter_ns
    samples = []
    for i in range(warmup + count):
        start = clock()
        port.write(frame)
        reply = port.read(9)
        end = clock()
        if len(reply) != 9:
            print("error no reply after %d round trips" % i)
            return 1
        if i >= warmup:
            samples.append(end - start)
    port.close()
    print("ok " + " ".join(str(s) for s in samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
