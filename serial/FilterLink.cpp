// A line filter over another link: Telnet coding for RFC 2217, the echo of a 2-wire adapter taken
// off the input, a trace of every frame. The inner link moves raw bytes; what the filter hands
// on waits in a buffer of its own, and what goes beyond the buffer's room in spill.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ByteLink.h"
#include "LineFilter.h"
#include "Platform.h"

namespace orvo {

namespace {

// How long a server may take to answer the Telnet settings.
constexpr uint32_t kNegotiateTimeoutMs = 5000;

class CFilterLink final : public CByteLink {
  public:
    explicit CFilterLink(std::unique_ptr<CByteLink> inner) : m_inner(std::move(inner)) {}
    ~CFilterLink() override {
        m_inner.reset();  // the line first, so that no trace line comes after the file is closed
        if (m_trace != nullptr) std::fclose(m_trace);
    }

    bool Start(const PortUrl& url, int dwBaudRate, bool telnet);

    WaitResult WaitForInput() override {
        // Input already taken off the inner link, which it will not report again.
        if (!m_spill.empty() || std::exchange(m_heldInput, false)) return WaitResult::Input;
        return Noted(m_inner->WaitForInput());
    }

    bool CallerMayWait() const override { return m_inner->CallerMayWait(); }

    WaitResult WaitForInputUntil(Deadline deadline) override {
        if (!m_spill.empty() || std::exchange(m_heldInput, false)) return WaitResult::Input;
        return Noted(m_inner->WaitForInputUntil(deadline));
    }

    uint32_t PendingBytes() override {
        Pull();
        return m_fill;
    }

    int Read(uint8_t* pBuffer, int nLength, uint32_t /*dwTimeoutMs*/) override {
        if (nLength <= 0) return 0;
        const uint32_t n = std::min(static_cast<uint32_t>(nLength), m_fill);
        std::memcpy(pBuffer, m_queue, n);
        std::memmove(m_queue, m_queue + n, m_fill - n);
        m_fill -= n;
        return static_cast<int>(n);
    }

    bool Write(const uint8_t* pData, int nLength) override {
        if (nLength < 0) return false;
        std::vector<uint8_t> wire;
        m_filter->Outgoing(pData, static_cast<size_t>(nLength), wire);
        return WriteWire(wire.data(), wire.size());
    }

    void Wake() override { m_inner->Wake(); }
    void RequestPark() override { m_inner->RequestPark(); }
    bool WaitReaderParked(uint32_t dwMilliseconds) override {
        return m_inner->WaitReaderParked(dwMilliseconds);
    }
    void ParkReader() override { m_inner->ParkReader(); }
    std::string PeerText() const override {
        const std::string words = m_words.Text();
        return words.empty() ? m_inner->PeerText() : words;
    }

  private:
    bool Negotiate();

    // A hang-up: what the server said before it, if words, goes to the host once.
    WaitResult Noted(WaitResult result) {
        if (result == WaitResult::HungUp && !std::exchange(m_hangUpNoted, true)) {
            Pull();
            ReportPeerWords(m_url, m_words.Text());
        }
        return result;
    }

    // The server's own data, Telnet commands taken out, for its words.
    void Listen(const uint8_t* wire, size_t size) {
        if (!m_filter->Telnet()) {
            m_words.Take(wire, size);
            return;
        }
        telnet::Parser::Events events;
        m_wordsParser.Feed(wire, size, events);
        m_words.Take(events.data.data(), events.data.size());
    }

    // Moves what the inner link holds through the filter into the buffer, as far as it has room.
    void Pull() {
        Unspill();
        while (m_spill.empty() && m_fill < sizeof m_queue) {
            const uint32_t pending = m_inner->PendingBytes();
            if (pending == 0) return;
            const int n =
                m_inner->Read(m_wire, static_cast<int>(std::min<uint32_t>(pending, sizeof m_wire)), 0);
            if (n <= 0) return;
            Listen(m_wire, static_cast<size_t>(n));
            std::vector<uint8_t> data;
            std::vector<uint8_t> reply;
            m_filter->Incoming(m_wire, static_cast<size_t>(n), data, reply);
            if (!reply.empty()) WriteWire(reply.data(), reply.size());
            m_spill.insert(m_spill.end(), data.begin(), data.end());
            Unspill();
        }
    }

    void Unspill() {
        const size_t n = std::min(m_spill.size(), sizeof m_queue - m_fill);
        if (n == 0) return;
        std::memcpy(m_queue + m_fill, m_spill.data(), n);
        m_fill += static_cast<uint32_t>(n);
        m_spill.erase(m_spill.begin(), m_spill.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // The reader's Telnet answers and the caller's writes go out whole, never interleaved.
    bool WriteWire(const uint8_t* pData, size_t nLength) {
        std::lock_guard<std::mutex> guard(m_wireLock);
        return m_inner->Write(pData, static_cast<int>(nLength));
    }

    PortUrl m_url;
    std::unique_ptr<CByteLink> m_inner;
    std::unique_ptr<LineFilter> m_filter;
    std::FILE* m_trace = nullptr;
    std::mutex m_wireLock;
    uint8_t m_wire[kLinkQueueSize];   // raw bytes read from the inner link
    uint8_t m_queue[kLinkQueueSize];  // filtered bytes not yet read
    uint32_t m_fill = 0;
    std::vector<uint8_t> m_spill;
    // Bytes the open itself took off the line (data after the answer to the Telnet purge): the
    // inner link will not report them, so the reader's first wait must not sleep on them.
    bool m_heldInput = false;
    CPeerWords m_words;
    telnet::Parser m_wordsParser;
    bool m_hangUpNoted = false;
};

// The filter that the options ask for, the trace file opened, the Telnet settings made.
bool CFilterLink::Start(const PortUrl& url, int dwBaudRate, bool telnet) {
    m_url = url;
    LineFilter::Settings settings;
    settings.telnet = telnet;
    settings.dwBaudRate = static_cast<uint32_t>(dwBaudRate);
    settings.echoDrop = url.echoDrop;
    if (!url.tracePath.empty()) {
        m_trace = OpenTraceFile(url.tracePath);
        if (m_trace == nullptr) return false;
        std::FILE* file = m_trace;
        // One write per line, flushed, so that a reader of the file sees whole lines at once.
        settings.trace = [file](const std::string& text) {
            std::fputs((text + "\n").c_str(), file);
            std::fflush(file);
        };
    }
    m_filter = std::make_unique<LineFilter>(std::move(settings));
    if (m_filter->Telnet() && !Negotiate()) return false;
    m_heldInput = m_fill > 0 || !m_spill.empty();
    return true;
}

// Offers the COM-PORT-OPTION and waits until the server has answered every setting and the purge.
bool CFilterLink::Negotiate() {
    telnet::Client& client = *m_filter->Telnet();
    const std::vector<uint8_t> offer = client.Start();
    if (!WriteWire(offer.data(), offer.size())) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNegotiateTimeoutMs);
    while (client.GetState() != telnet::Client::State::Ready &&
           client.GetState() != telnet::Client::State::Refused) {
        const WaitResult result = Noted(m_inner->WaitForInputUntil(end));
        if (result == WaitResult::TimedOut) {
            SetPosixError(ETIMEDOUT);
            return false;
        }
        Pull();  // data that came after the purge's answer is kept for the host
        if (result == WaitResult::HungUp) {
            SetPosixError(ECONNRESET);
            return false;
        }
    }
    if (client.GetState() == telnet::Client::State::Refused) {
        SetPosixError(client.Error());
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<CByteLink> FilterLink(std::unique_ptr<CByteLink> inner, const PortUrl& url, int dwBaudRate,
                                      bool telnet) {
    LineFilter::Settings wanted;
    wanted.telnet = telnet;
    wanted.echoDrop = url.echoDrop;
    if (!url.tracePath.empty()) wanted.trace = [](const std::string&) {};
    if (!LineFilter::Needed(wanted)) return inner;
    auto link = std::make_unique<CFilterLink>(std::move(inner));
    if (link->Start(url, dwBaudRate, telnet)) return link;
    const int error = SaveLastError();  // the reason the open failed, not what the clean-up met
    link.reset();
    RestoreLastError(error);
    return nullptr;
}

}  // namespace orvo
