// The terminal on Windows: an overlapped COM handle, the reader on WaitCommEvent, reads sized from the
// driver's count, writes under the port's send lock, and a stop event that ends every wait.
// Under Wine the reader waits in an overlapped one-byte ReadFile instead: Wine serves every
// WaitCommEvent with a thread of its own, and a stream of short-lived threads corrupts its
// loader's thread list, so that a later LoadLibrary hangs. ORVO_WIN32_READER=commevent or =read
// chooses the reader by name.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "ByteLink.h"
#include "Platform.h"
#include "SerialDevice.h"

namespace orvo {

namespace {

// Errors by which a vanished device (an unplugged USB adapter) answers every call.
bool DeviceGone(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_OPERATION_ABORTED || error == ERROR_BAD_COMMAND ||
           error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_NOT_CONNECTED ||
           error == ERROR_FILE_NOT_FOUND || error == ERROR_GEN_FAILURE;
}

HANDLE NewEvent() {
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void CloseIfOpen(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

constexpr DWORD kWriteLimitMs = 5000;  // no 9-byte write takes this long on a line without flow control

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// True for the one-byte ReadFile reader, false for the WaitCommEvent one.
bool UseReadReader() {
    const char* choice = std::getenv("ORVO_WIN32_READER");
    if (choice && std::strcmp(choice, "commevent") == 0) return false;
    if (choice && std::strcmp(choice, "read") == 0) return true;
    return RunningUnderWine();
}

// The one-byte reader's read returns at once with what has arrived, and waits this long for a
// first byte when nothing has; a wait that runs out is simply armed again.
constexpr DWORD kFirstByteWaitMs = 10000;

struct CComState {
    HANDLE hComm = nullptr;
    HANDLE hReadEvent = nullptr;
    HANDLE hWriteEvent = nullptr;
    HANDLE hWaitEvent = nullptr;
    HANDLE hStopEvent = nullptr;    // set by Wake(): ends the reader's waits, also one not yet begun
    HANDLE hParkedEvent = nullptr;  // set by a parked reader
    std::atomic<bool> gone{false};  // the device vanished: the reader sleeps until close
    bool goneReported = false;      // the reader's wait has said so once
    std::atomic<bool> parkRequested{false};
    DWORD lastPending = 0;
    unsigned idlePasses = 0;  // wake-ups in a row that brought no new byte
    bool readReader = false;  // the one-byte ReadFile reader rather than the WaitCommEvent one
    // Bytes the one-byte reader's waits took from the driver; they come first in the next Read.
    // Fewer than a frame and one: a whole frame here is read out before the next wait.
    uint8_t carry[16] = {};
    DWORD carried = 0;

    WaitResult WaitForCommEvent();
    WaitResult WaitForFirstByte();
    [[noreturn]] void ParkReaderHere() { ParkThisThread(hParkedEvent); }

    void NoteGone(DWORD error) {
        if (DeviceGone(error)) gone = true;
    }
    // A comm-event wait can also end with ERROR_OPERATION_ABORTED on a healthy port (Wine reports
    // its periodic wake-ups so): only a port that refuses ClearCommError as well is gone.
    bool ConfirmGone() {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(hComm, &errors, &stat)) NoteGone(GetLastError());
        return gone;
    }
};

class CComLink final : public CByteLink {
  public:
    ~CComLink() override { Close(); }
    bool Open(const PortUrl& url, int dwBaudRate);

    WaitResult WaitForInput() override;
    bool CallerMayWait() const override;
    WaitResult WaitForInputUntil(Deadline deadline) override;
    uint32_t PendingBytes() override;
    int Read(uint8_t* pBuffer, int nLength, uint32_t dwTimeoutMs) override;
    bool Write(const uint8_t* pData, int nLength) override;
    void Wake() override;
    void RequestPark() override;
    bool WaitReaderParked(uint32_t dwMilliseconds) override;
    void ParkReader() override;

  private:
    void Close();
    CComState m_state;
};

// COM3 and \\.\COM3 both name the port; only the second reaches ports above COM9.
std::wstring DevicePath(const std::string& name) {
    std::wstring path(name.begin(), name.end());
    return path.compare(0, 2, L"\\\\") == 0 ? path : L"\\\\.\\" + path;
}

bool CComLink::Open(const PortUrl& url, int dwBaudRate) {
    // The kernel's RS-485 mode is a Linux driver's; a Windows driver switches by itself, or not.
    // FTDI's Windows driver keeps its latency timer in its own settings, out of a program's reach.
    if (url.rs485 || url.latencyMs) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    HANDLE h = CreateFileW(DevicePath(url.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CComState& d = m_state;
    d.hComm = h;

    bool ok = dwBaudRate > 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ok = ok && GetCommState(h, &dcb);
    if (ok) {
        dcb.BaudRate = static_cast<DWORD>(dwBaudRate);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        // The flag word AND 0xFFFFB001, OR 1: binary; no parity check, no CTS/DSR/XON flow, DTR off,
        // no error or null byte processing, I/O not aborted on a line error; RTS as the driver has it.
        dcb.fBinary = 1;
        dcb.fParity = 0;
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fDsrSensitivity = 0;
        dcb.fTXContinueOnXoff = 0;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fErrorChar = 0;
        dcb.fNull = 0;
        dcb.fAbortOnError = 0;
        ok = SetCommState(h, &dcb);
    }
    DWORD mask = 0;
    ok = ok && GetCommMask(h, &mask) && SetCommMask(h, mask | EV_RXCHAR);
    if (ok) {
        SetupComm(h, kLinkQueueSize, kLinkQueueSize);  // a recommendation; a refusal is harmless
        PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    }
    d.readReader = UseReadReader();
    COMMTIMEOUTS timeouts{};
    ok = ok && GetCommTimeouts(h, &timeouts);
    if (ok) {
        // Reads return at once with what has arrived; the write time-outs stay as the driver has them.
        // The one-byte reader's reads also wait for a first byte when nothing has arrived; a read of
        // bytes already pending returns at once all the same.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = d.readReader ? MAXDWORD : 0;
        timeouts.ReadTotalTimeoutConstant = d.readReader ? kFirstByteWaitMs : 0;
        ok = SetCommTimeouts(h, &timeouts);
    }
    if (ok) {
        d.hReadEvent = NewEvent();
        d.hWriteEvent = NewEvent();
        d.hWaitEvent = NewEvent();
        d.hStopEvent = NewEvent();
        d.hParkedEvent = NewEvent();
        ok = d.hReadEvent && d.hWriteEvent && d.hWaitEvent && d.hStopEvent && d.hParkedEvent;
    }
    if (!ok) {
        Close();
        return false;
    }
    d.gone = false;
    d.goneReported = false;
    d.lastPending = 0;
    d.idlePasses = 0;
    d.carried = 0;
    return true;
}

void CComLink::Close() {
    CComState& d = m_state;
    CloseIfOpen(d.hReadEvent);
    CloseIfOpen(d.hWriteEvent);
    CloseIfOpen(d.hWaitEvent);
    CloseIfOpen(d.hComm);
    CloseIfOpen(d.hStopEvent);
    CloseIfOpen(d.hParkedEvent);
}

WaitResult CComLink::WaitForInput() {
    CComState& d = m_state;
    if (d.parkRequested) ParkReader();
    if (d.gone) {
        // Found by a read pass or a write, where nothing reports it: the wait says so, once.
        if (!std::exchange(d.goneReported, true)) return WaitResult::HungUp;
        WaitForSingleObject(d.hStopEvent, INFINITE);
        if (d.parkRequested) ParkReader();
        return WaitResult::Woken;
    }
    return d.readReader ? d.WaitForFirstByte() : d.WaitForCommEvent();
}

WaitResult CComState::WaitForFirstByte() {
    CComState& d = *this;
    if (d.carried >= 9) return WaitResult::Input;  // a whole frame is already here
    // The byte lands on this stack: a reader parked during the read keeps its stack for good, so
    // the read may complete after the device has gone.
    uint8_t byte = 0;
    OVERLAPPED ov{};
    ResetEvent(d.hReadEvent);
    ov.hEvent = d.hReadEvent;
    DWORD got = 0;
    if (!ReadFile(d.hComm, &byte, 1, &got, &ov)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (DeviceGone(error) && d.ConfirmGone()) return WaitResult::HungUp;
            // Refused at once for another reason: pause, so that a refusal never makes the reader spin.
            if (WaitForSingleObject(d.hStopEvent, 4) == WAIT_OBJECT_0) {
                if (d.parkRequested) ParkReaderHere();
                return WaitResult::Woken;
            }
            return WaitResult::Input;
        }
        const HANDLE handles[2] = {d.hReadEvent, d.hStopEvent};
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0) {
            if (d.parkRequested) ParkReaderHere();  // the outstanding read stays, into this frame
            // Stopped while the read is outstanding: retire it, and keep a byte that it delivered.
            CancelIoEx(d.hComm, &ov);
        }
        got = 0;
        if (!GetOverlappedResult(d.hComm, &ov, &got, TRUE) && DeviceGone(GetLastError()) && d.ConfirmGone())
            return WaitResult::HungUp;
        if (which != WAIT_OBJECT_0) {
            if (got == 1) d.carry[d.carried++] = byte;
            return WaitResult::Woken;
        }
    }
    if (got == 1) d.carry[d.carried++] = byte;
    return WaitResult::Input;
}

WaitResult CComState::WaitForCommEvent() {
    CComState& d = *this;
    // Some drivers (Wine's among them) complete the comm-event wait again and again while unread
    // bytes remain, or with no event at all. After wake-ups that brought nothing new, pause a
    // little before the next wait, so that a partial frame never makes the reader spin.
    if (d.idlePasses > 0) {
        const DWORD pause = std::min<DWORD>(1u << std::min(d.idlePasses - 1, 2u), 4);
        if (WaitForSingleObject(d.hStopEvent, pause) == WAIT_OBJECT_0) {
            if (d.parkRequested) ParkReaderHere();
            return WaitResult::Woken;
        }
    }

    OVERLAPPED ov{};
    ResetEvent(d.hWaitEvent);
    ov.hEvent = d.hWaitEvent;
    DWORD events = 0;
    if (!WaitCommEvent(d.hComm, &events, &ov)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // Refused at once: its event will never be signalled, so do not wait for it.
            if (DeviceGone(error) && d.ConfirmGone()) return WaitResult::HungUp;
            ++d.idlePasses;
            return WaitResult::Input;
        }
        const HANDLE handles[2] = {d.hWaitEvent, d.hStopEvent};
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        DWORD ignored = 0;
        if (which != WAIT_OBJECT_0 && d.parkRequested) {
            // Parked right here: the outstanding wait may still complete into this frame, which
            // stays in place for good. Retiring it could need the loader lock that the unload holds.
            ParkReaderHere();
        }
        if (which != WAIT_OBJECT_0) {
            // Stopped while the wait is outstanding: retire it before its control block goes away.
            CancelIoEx(d.hComm, &ov);
            GetOverlappedResult(d.hComm, &ov, &ignored, TRUE);
            return WaitResult::Woken;
        }
        if (!GetOverlappedResult(d.hComm, &ov, &ignored, FALSE) && DeviceGone(GetLastError()) &&
            d.ConfirmGone())
            return WaitResult::HungUp;
    }
    // The mask set on the port, not the events that ended the wait, decides on a read pass.
    DWORD mask = 0;
    if (!GetCommMask(d.hComm, &mask)) return d.ConfirmGone() ? WaitResult::HungUp : WaitResult::Input;
    return (mask & EV_RXCHAR) ? WaitResult::Input : WaitResult::Woken;
}

// Only the reader waits for input here.
bool CComLink::CallerMayWait() const {
    return false;
}

WaitResult CComLink::WaitForInputUntil(std::chrono::steady_clock::time_point /*deadline*/) {
    return WaitResult::Woken;
}

uint32_t CComLink::PendingBytes() {
    CComState& d = m_state;
    DWORD errors = 0;
    COMSTAT stat{};
    // Clears any line error, so that input goes on; the error bits themselves are not reported.
    if (!ClearCommError(d.hComm, &errors, &stat)) {
        d.NoteGone(GetLastError());
        return 0;
    }
    if (d.readReader) return stat.cbInQue + d.carried;
    if (stat.cbInQue == d.lastPending && stat.cbInQue < 9)
        ++d.idlePasses;
    else
        d.idlePasses = 0;
    d.lastPending = stat.cbInQue;
    return stat.cbInQue;
}

int CComLink::Read(uint8_t* pBuffer, int nLength, uint32_t dwTimeoutMs) {
    CComState& d = m_state;
    if (nLength <= 0) return 0;
    // Bytes that the one-byte reader's waits took come first.
    const DWORD fromCarry = std::min<DWORD>(d.carried, static_cast<DWORD>(nLength));
    std::memcpy(pBuffer, d.carry, fromCarry);
    std::memmove(d.carry, d.carry + fromCarry, d.carried - fromCarry);
    d.carried -= fromCarry;
    pBuffer += fromCarry;
    nLength -= static_cast<int>(fromCarry);
    const int carried = static_cast<int>(fromCarry);
    if (nLength == 0) return carried;

    OVERLAPPED ov{};
    ResetEvent(d.hReadEvent);
    ov.hEvent = d.hReadEvent;
    DWORD got = 0;
    if (ReadFile(d.hComm, pBuffer, static_cast<DWORD>(nLength), &got, &ov))
        return carried + static_cast<int>(got);
    if (GetLastError() != ERROR_IO_PENDING) {
        d.ConfirmGone();
        return carried;
    }
    if (WaitForSingleObject(d.hReadEvent, dwTimeoutMs) == WAIT_OBJECT_0) {
        GetOverlappedResult(d.hComm, &ov, &got, FALSE);
        return carried + static_cast<int>(got);
    }
    // Ran out: a read left outstanding would complete later into the buffer and into a control
    // block that no longer exists. Cancel it and wait for it to finish; keep what it delivered.
    CancelIoEx(d.hComm, &ov);
    got = 0;
    GetOverlappedResult(d.hComm, &ov, &got, TRUE);
    return carried + static_cast<int>(got);
}

bool CComLink::Write(const uint8_t* pData, int nLength) {
    CComState& d = m_state;
    if (!d.hComm || d.gone || nLength < 0) return false;
    OVERLAPPED ov{};
    ResetEvent(d.hWriteEvent);
    ov.hEvent = d.hWriteEvent;
    DWORD written = 0;
    if (WriteFile(d.hComm, pData, static_cast<DWORD>(nLength), &written, &ov))
        return written == static_cast<DWORD>(nLength);
    if (GetLastError() != ERROR_IO_PENDING) {
        d.ConfirmGone();
        return false;
    }
    if (WaitForSingleObject(d.hWriteEvent, kWriteLimitMs) != WAIT_OBJECT_0) {
        CancelIoEx(d.hComm, &ov);
        GetOverlappedResult(d.hComm, &ov, &written, TRUE);
        return false;
    }
    if (!GetOverlappedResult(d.hComm, &ov, &written, FALSE)) {
        d.ConfirmGone();
        return false;
    }
    return written == static_cast<DWORD>(nLength);
}

void CComLink::Wake() {
    CComState& d = m_state;
    // Setting the mask anew completes the reader's comm-event wait; the stop event also covers a
    // reader that is between waits, or whose wait the driver refused.
    DWORD mask = 0;
    if (GetCommMask(d.hComm, &mask)) SetCommMask(d.hComm, mask | EV_RXCHAR);
    SetEvent(d.hStopEvent);
}

void CComLink::RequestPark() {
    m_state.parkRequested = true;
    SetEvent(m_state.hStopEvent);
}

void CComLink::ParkReader() {
    m_state.ParkReaderHere();
}

bool CComLink::WaitReaderParked(uint32_t dwMilliseconds) {
    return WaitForSingleObject(m_state.hParkedEvent, dwMilliseconds) == WAIT_OBJECT_0;
}

}  // namespace

std::unique_ptr<CByteLink> OpenTerminalLink(const PortUrl& url, int dwBaudRate) {
    auto link = std::make_unique<CComLink>();
    if (!link->Open(url, dwBaudRate)) {
        const DWORD error = GetLastError();  // the reason the open failed, not what the clean-up met
        link.reset();
        SetLastError(error);
        return nullptr;
    }
    return FilterLink(std::move(link), url, dwBaudRate, false);
}

}  // namespace orvo
