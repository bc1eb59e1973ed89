// Raw TCP to a serial device server (ser2net, an NPort, orvod): the bytes as they are, over the
// platform's socket. Our own receive buffer plays the part of a driver's input queue, so that a
// wait never fires again for bytes already seen.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ByteLink.h"
#include "Platform.h"
#include "Socket.h"

namespace orvo {

namespace {

// How long a serial device server may take to accept the connection.
constexpr uint32_t kConnectTimeoutMs = 5000;

class CTcpLink final : public CByteLink {
  public:
    bool Connect(const PortUrl& url) {
        m_url = url;
        if (!m_socket.Connect(url.host, url.port, kConnectTimeoutMs)) return false;
        m_socket.KeepAlive(url.keepAliveS);
        return true;
    }

    WaitResult WaitForInput() override {
        // After a hang-up the socket would report itself ready for ever: watch only the wake-up.
        return Settle(m_socket.Wait(!m_hungUp, nullptr));
    }

    bool CallerMayWait() const override { return true; }

    WaitResult WaitForInputUntil(Deadline deadline) override {
        if (m_hungUp) return WaitResult::HungUp;
        return Settle(m_socket.Wait(true, &deadline));
    }

    uint32_t PendingBytes() override {
        Drain();
        return m_fill;
    }

    int Read(uint8_t* pBuffer, int nLength, uint32_t /*dwTimeoutMs*/) override {
        // The bytes are already here, so the read never has to wait.
        if (nLength <= 0) return 0;
        const uint32_t n = std::min(static_cast<uint32_t>(nLength), m_fill);
        std::memcpy(pBuffer, m_queue, n);
        std::memmove(m_queue, m_queue + n, m_fill - n);
        m_fill -= n;
        return static_cast<int>(n);
    }

    bool Write(const uint8_t* pData, int nLength) override {
        if (m_hungUp || nLength < 0) return false;
        return m_socket.Send(pData, nLength);
    }

    std::string PeerText() const override { return m_words.Text(); }
    void Wake() override { m_socket.Wake(); }
    void RequestPark() override { m_socket.RequestPark(); }
    bool WaitReaderParked(uint32_t dwMilliseconds) override { return m_socket.WaitParked(dwMilliseconds); }
    void ParkReader() override { m_socket.Park(); }

  private:
    // A hang-up is reported once what arrived before it has been taken in.
    WaitResult Settle(WaitResult result) {
        if (result != WaitResult::HungUp) return result;
        Drain();
        if (!m_hungUp) ReportPeerWords(m_url, m_words.Text());
        m_hungUp = true;
        return result;
    }

    // Moves what the socket holds into the buffer, as far as it has room.
    void Drain() {
        while (!m_hungUp && m_fill < sizeof m_queue) {
            const int room = static_cast<int>(sizeof m_queue - m_fill);
            const int n = m_socket.Receive(m_queue + m_fill, room);
            if (n == 0) return;
            if (n < 0) {
                m_hungUp = true;  // the server closed the connection, or it failed
                ReportPeerWords(m_url, m_words.Text());
                return;
            }
            m_words.Take(m_queue + m_fill, static_cast<size_t>(n));
            m_fill += static_cast<uint32_t>(n);
            if (n < room) return;
        }
    }

    PortUrl m_url;
    CSocket m_socket;
    CPeerWords m_words;
    std::atomic<bool> m_hungUp{false};  // set by the reader, read by writers
    uint8_t m_queue[kLinkQueueSize];    // bytes received and not yet read
    uint32_t m_fill = 0;
};

}  // namespace

std::unique_ptr<CByteLink> ConnectTcpLink(const PortUrl& url) {
    auto link = std::make_unique<CTcpLink>();
    if (!link->Connect(url)) return nullptr;
    return link;
}

std::unique_ptr<CByteLink> OpenTcpLink(const PortUrl& url, int dwBaudRate) {
    std::unique_ptr<CByteLink> tcp = ConnectTcpLink(url);
    if (!tcp) return nullptr;
    return FilterLink(std::move(tcp), url, dwBaudRate, false);
}

}  // namespace orvo
