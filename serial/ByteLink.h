// The seam under the port object: a byte link to the modules. Each transport is one link of its own,
// chosen by the port URL's scheme from one table (Transports.cpp): the terminal (termios, Win32 COM),
// raw TCP to a serial device server, RFC 2217 (Telnet over TCP), and the line filter that any of
// them may sit under for an echo taken off or a trace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "PortUrl.h"

namespace orvo {

enum class WaitResult {
    Input,   // bytes may be pending
    Woken,   // Wake() was called (now or before the wait began)
    HungUp,  // the device is gone; later waits sleep until Wake()
    TimedOut,
};

// Receive buffer size, also asked of a driver for its input and output queues.
constexpr int kLinkQueueSize = 5120;

class CByteLink {
  public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~CByteLink() = default;

    // Reader side. Sleeps until input arrives, the line hangs up or Wake() is called.
    virtual WaitResult WaitForInput() = 0;
    // Received bytes not yet read; clears any line error so that input goes on.
    virtual uint32_t PendingBytes() = 0;
    // Reads up to nLength pending bytes, waiting at most dwTimeoutMs for a read that cannot
    // complete at once. Returns the count read.
    virtual int Read(uint8_t* pBuffer, int nLength, uint32_t dwTimeoutMs) = 0;

    // Whether a thread other than the reader may wait for input itself, and then read.
    virtual bool CallerMayWait() const = 0;
    // As WaitForInput, but ends at the deadline; a Wake() is left pending for the reader.
    virtual WaitResult WaitForInputUntil(Deadline deadline) = 0;

    // Caller side: all nLength bytes, or false.
    virtual bool Write(const uint8_t* pData, int nLength) = 0;
    // Ends the reader's current wait, or its next one if it is not waiting yet.
    virtual void Wake() = 0;

    // Unload where the reader cannot be joined; see COrvoSerialDevice.
    virtual void RequestPark() = 0;
    virtual bool WaitReaderParked(uint32_t dwMilliseconds) = 0;
    virtual void ParkReader() = 0;

    // What the far end said in words when it refused or ended the line (a device server's
    // "Port already in use"); empty when it said nothing, or sent more than words.
    virtual std::string PeerText() const { return {}; }
};

// The first bytes a server sends, kept while all of them are text: a server that refuses a client
// says why and closes ("Port already in use\r\n"), where a line to modules carries frames.
class CPeerWords {
  public:
    void Take(const uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size && m_textOnly; ++i) {
            const uint8_t c = data[i];
            m_textOnly =
                m_text.size() < kLongest && ((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t');
            if (m_textOnly) m_text += static_cast<char>(c);
        }
    }
    // The words, trimmed to one line; empty unless every byte so far was text.
    std::string Text() const {
        if (!m_textOnly) return {};
        std::string text;
        for (const char c : m_text) text += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
        const std::size_t first = text.find_first_not_of(' ');
        if (first == std::string::npos) return {};
        return text.substr(first, text.find_last_not_of(' ') - first + 1);
    }

  private:
    static constexpr std::size_t kLongest = 200;
    std::string m_text;
    bool m_textOnly = true;
};

// Tells the host what a server said when it refused or ended the line: the name and the words,
// one line, in the file that ORVO_NOTICE_FILE names (written anew each time); nothing when it is
// not set. The library's functions stay as they are; tools read the file after a failure.
void ReportPeerWords(const PortUrl& url, const std::string& words);

// Opens the link that url names; null, with the platform's last error set, when it cannot.
using LinkOpener = std::unique_ptr<CByteLink> (*)(const PortUrl& url, int dwBaudRate);

// The transports, each in a file of its own, each with the filter its options ask for.
std::unique_ptr<CByteLink> OpenTerminalLink(const PortUrl& url, int dwBaudRate);
std::unique_ptr<CByteLink> OpenTcpLink(const PortUrl& url, int dwBaudRate);
std::unique_ptr<CByteLink> OpenRfc2217Link(const PortUrl& url, int dwBaudRate);

// A raw TCP connection to url's host and port, unfiltered: what both network transports run on.
std::unique_ptr<CByteLink> ConnectTcpLink(const PortUrl& url);

// Puts the filter the URL's options ask for (an echo taken off, a trace; Telnet coding when
// telnet is set) between inner and the port object; inner itself when none is needed. Null, with
// the last error set, when the trace file cannot be opened or the Telnet settings fail.
std::unique_ptr<CByteLink> FilterLink(std::unique_ptr<CByteLink> inner, const PortUrl& url, int dwBaudRate,
                                      bool telnet);

// The opener for a transport, from the one table.
LinkOpener LinkOpenerFor(PortTransport transport);

}  // namespace orvo
