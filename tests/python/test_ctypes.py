"""orvomotion.lib as ctypes code uses it: out-parameters by reference, the library's buffers, records."""

import ctypes

import orvomotion
from orvomotion import lib

from conftest import BAUD, PORT, wait_until


def frame_hex(pointer):
    return "".join(f"{pointer[i]:02x}" for i in range(9))


def test_sending_form_then_reply_with_its_sender_and_command(sim):
    assert lib.ORVOTech_QDRV_OpenComm(PORT, BAUD) == 1
    lib.ORVOTech_QDRV_SetTimeout(PORT, 500)
    assert lib.ORVOTech_QDRV_Sync_SetAxisParam(PORT, 3, 4, 12345, ctypes.byref(ctypes.c_int())) == 100

    assert lib.ORVOTech_QDRV_SendCommand(PORT, 3, 6, 4, 0, 0) == 100
    assert wait_until(lambda: lib.ORVOTech_QDRV_GetQueueCount(PORT) == 1)
    module, command, value = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_int()
    result = lib.ORVOTech_QDRV_WaitAndGetReply3(PORT, ctypes.byref(module), ctypes.byref(command), ctypes.byref(value))
    assert (result, module.value, command.value, value.value) == (100, 3, 6, 12345)
    # The library's copy of the frame it sent is the frame the module received.
    assert frame_hex(lib.ORVOTech_QDRV_GetSendPacket(PORT)) == sim.control("last")


def test_whole_status_record_asked_field_by_field(sim):
    assert lib.ORVOTech_QDRV_OpenComm(PORT, BAUD) == 1
    assert lib.ORVOTech_QDRV_Sync_SetAxisParam(PORT, 1, 1, -4242, ctypes.byref(ctypes.c_int())) == 100
    sim.control("input 1 digital 1 1")

    request = orvomotion.MotorStatus(nActualPos=1, nDigitalInput1=1)
    before = sim.received()
    record = orvomotion.MotorStatus(nActualSpeed=99)
    assert lib.ORVOTech_QDRV_GetAllStatus2(PORT, 1, ctypes.byref(request), ctypes.byref(record)) == 100
    assert sim.received() - before == 2
    fields = {name: getattr(record, name) for name, _ in orvomotion.MotorStatus._fields_}
    assert fields == {**{name: 0 for name in fields}, "nActualPos": -4242, "nDigitalInput1": 1}


def test_version_text_from_the_librarys_buffer(sim):
    sim.control("version 3 XY2.5")
    assert lib.ORVOTech_QDRV_OpenComm(PORT, BAUD) == 1
    text = ctypes.cast(lib.ORVOTech_QDRV_GetFirmwareVersion(PORT, 3), ctypes.c_char_p).value
    assert text == b"XY2.5"
