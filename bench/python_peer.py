"""The Python layers over the library, timed per call: the binding (orvomotion) and raw ctypes.

    python_peer.py binding|ctypes LIBRARY BINDING_DIR DEVICE BAUD COUNT WARMUP

Maps COM41 to DEVICE (ORVO_COM41), opens it at BAUD and does WARMUP and then COUNT waiting reads
of module 1's position: through orvomotion's Bus(41).module(1).position, or through ctypes'
CDLL(LIBRARY).ORVOTech_QDRV_Sync_GetActualPos. Prints what pyserial_peer.py prints: "ok" and the
COUNT call times in nanoseconds, then the "rusage" line of the COUNT calls; or "error <what>".
Run it with Debian's /usr/bin/python3.
"""

import ctypes
import os
import resource
import sys
import time

# Run isolated (-I), which leaves this script's folder out of the search path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pyserial_peer import usage_line  # noqa: E402

PORT = 41


def binding_call(library, binding_dir, baud):
    os.environ["ORVO_LIBRARY"] = library
    sys.path.insert(0, binding_dir)
    import orvomotion

    bus = orvomotion.Bus(PORT, baud=baud, timeout=1.0)
    module = bus.module(1)
    return (lambda: module.position), bus.close


def ctypes_call(library, binding_dir, baud):
    lib = ctypes.CDLL(library)
    if lib.ORVOTech_QDRV_OpenComm(PORT, baud) != 1:
        raise RuntimeError("OpenComm failed")
    lib.ORVOTech_QDRV_SetTimeout(PORT, 1000)
    function = lib.ORVOTech_QDRV_Sync_GetActualPos
    function.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    value = ctypes.c_int(0)
    ref = ctypes.byref(value)

    def call():
        if function(PORT, 1, ref) != 100:
            raise RuntimeError("no reply")
        return value.value

    return call, lambda: lib.ORVOTech_QDRV_CloseComm(PORT)


def main():
    mode, library, binding_dir, device = sys.argv[1:5]
    baud, count, warmup = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    os.environ["ORVO_COM%d" % PORT] = device
    try:
        call, close = {"binding": binding_call, "ctypes": ctypes_call}[mode](library, binding_dir, baud)
    except Exception as error:  # the table says why the row is missing
        print("error %s" % error)
        return 1
    clock = time.perf_counter_ns
    samples = []
    before = None
    for i in range(warmup + count):
        if i == warmup:
            before = resource.getrusage(resource.RUSAGE_SELF)
        start = clock()
        call()
        end = clock()
        if i >= warmup:
            samples.append(end - start)
    after = resource.getrusage(resource.RUSAGE_SELF)
    close()
    print("ok " + " ".join(str(s) for s in samples))
    print(usage_line(before, after))
    return 0


if __name__ == "__main__":
    sys.exit(main())
