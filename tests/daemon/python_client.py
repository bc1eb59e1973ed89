"""A Python host on a bus that orvod shares, through the binding and ORVO_COM<PORT>=tcp://...:
writes its own axis parameter COUNT times and reads each value back. One line per pair, then
"done"; the first wrong reply ends it with status 1.
Usage: python_client.py PORT MODULE PARAM BASE COUNT TIMEOUT_MS"""

import sys

import orvomotion


def main(port, module, param, base, count, timeout_ms):
    with orvomotion.Bus(port, baud=115200, timeout_ms=timeout_ms) as bus:
        drive = bus.module(module)
        for j in range(count):
            value = base + j
            echoed = drive.set_axis(param, value)
            read = drive.get_axis(param)
            if echoed != value or read != value:
                print(f"exchange {j}: set {value}, echoed {echoed}, read {read}", file=sys.stderr)
                return 1
            print(f"exchange {j}", flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(*(int(a) for a in sys.argv[1:7])))
