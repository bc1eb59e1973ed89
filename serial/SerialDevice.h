// What the port object holds: one open byte link, whatever transport its port name chose, and the
// means to wake its reader. The transports are behind ByteLink.h; the port object above holds all
// shared logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ByteLink.h"

namespace orvo {

class COrvoSerialDevice {
  public:
    // Receive buffer size, also asked of the driver for its input and output queues.
    static constexpr int kQueueSize = kLinkQueueSize;

    COrvoSerialDevice();
    ~COrvoSerialDevice();
    COrvoSerialDevice(const COrvoSerialDevice&) = delete;
    COrvoSerialDevice& operator=(const COrvoSerialDevice&) = delete;

    // Opens COM port nPortNum: the device or URL that ORVO_COM<N> (or, on Windows, a port map file)
    // names, else the platform's own device for the number. A terminal is set up: the baud rate,
    // 8N1, raw bytes, no flow control, DTR off, queues flushed, reads that return at once. False,
    // with nothing left open, when the line cannot be opened exclusively or refuses a setting.
    bool Open(int nPortNum, int dwBaudRate);
    void Close();

    // Reader side. Sleeps until input arrives, the device hangs up or Wake() is called.
    WaitResult WaitForInput();
    // Received bytes not yet read; clears any line error so that input goes on.
    uint32_t PendingBytes();
    // Reads up to nLength pending bytes, waiting at most dwTimeoutMs (0xFFFFFFFF: no limit)
    // for a read that cannot complete at once. Returns the count read.
    int Read(uint8_t* pBuffer, int nLength, uint32_t dwTimeoutMs);

    // Where the link allows it, a thread other than the reader may wait for input itself
    // (and then read) while the reader stands aside: one wake-up per reply instead of two.
    bool CallerMayWait() const;
    // As WaitForInput, but ends at the deadline; a Wake() is left pending for the reader.
    WaitResult WaitForInputUntil(std::chrono::steady_clock::time_point deadline);

    // Caller side.
    bool Write(const uint8_t* pData, int nLength);
    // Ends the reader's current wait, or its next one if it is not waiting yet.
    void Wake();

    // For an unload where the reader cannot be joined (Windows, under the loader lock). The caller
    // asks the reader to park and waits for it: wherever the reader next waits, it signals that it
    // is parked and waits, in one system call, until it is ended. It does no more I/O and never
    // runs library code again, so the library can go.
    void RequestPark();
    bool WaitReaderParked(uint32_t dwMilliseconds);
    void ParkReader();  // reader side: does not return

    // What the far end said in words when it refused or ended the line; empty when nothing.
    std::string PeerText() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Sets the platform's last error of the calling thread to say that a reader thread could not start
// in time (a possible deadlock: the open was made where no thread can start).
void ReportReaderStartTimeout();

// Millisecond tick count of 32 bits that wraps modulo 2^32.
uint32_t PlatformTickCount();

}  // namespace orvo
