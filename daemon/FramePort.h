// A bus shared on TCP as a stream of plain 9-byte frames: each command frame a client sends becomes
// one exchange on the bus in that client's turn, and its reply goes back to that client only. A
// stop goes ahead of every turn. Connections are accepted on the network thread and then served
// on the bus's own thread, which reads a frame, exchanges it and writes the reply itself, so that
// an exchange costs the daemon one wake-up, as a plain serial server does.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "Access.h"
#include "Bus.h"
#include "LibraryWorker.h"
#include "Listener.h"

namespace orvod {

struct FramePortCounters {
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> badChecksum{0};    // command frames dropped unsent, as a module would ignore them
    std::atomic<uint64_t> lateReplies{0};    // replies that came after the client's reply window
    std::atomic<uint64_t> orphanReplies{0};  // replies whose client had gone
    std::atomic<uint64_t> garbageBytes{0};   // bytes dropped to find the frames again
    std::atomic<uint64_t> resyncs{0};        // times a connection found its frames again after garbage
    std::atomic<uint64_t> overruns{0};       // clients closed because they left too many replies unread
    std::atomic<uint64_t> cancelled{0};      // queued frames that a later stop to their module cancelled
};

// Bounds of one frame client.
struct FramePortLimits {
    unsigned nMaxInFlight = 64;  // commands queued or on the line; past it the socket is not read
    size_t nMaxUnsent = 256;     // replies the client has not taken; past it the client is closed
};

class FramePort {
  public:
    FramePort(boost::asio::io_context& io, LibraryWorker& worker, Bus& bus, const Access& access,
              const boost::asio::ip::tcp::endpoint& endpoint, unsigned nReplyWindowMs,
              FramePortLimits limits = {});
    unsigned short LocalPort() const { return m_acceptor.local_endpoint().port(); }
    void Stop();
    FramePortCounters counters;

  private:
    void Accept();

    boost::asio::io_context& m_io;
    LibraryWorker& m_worker;
    Bus& m_bus;
    const Access& m_access;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_backOff;  // between accepts that failed for want of descriptors
    SpareDescriptor m_spare;
    unsigned m_nReplyWindowMs;
    FramePortLimits m_limits;
    uint64_t m_nNextClient = 1;
};

}  // namespace orvod
