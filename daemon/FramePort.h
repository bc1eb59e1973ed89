// A bus shared on TCP as a stream of plain 9-byte frames: each command frame a client sends becomes
// one exchange on the bus in that client's turn, and its reply goes back to that client only.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "Access.h"
#include "Bus.h"
#include "LibraryWorker.h"

namespace orvod {

struct FramePortCounters {
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> badChecksum{0};    // command frames dropped unsent, as a module would ignore them
    std::atomic<uint64_t> lateReplies{0};    // replies that came after the client's reply window
    std::atomic<uint64_t> orphanReplies{0};  // replies whose client had gone
};

class FramePort {
  public:
    FramePort(boost::asio::io_context& io, LibraryWorker& worker, Bus& bus, const Access& access,
              const boost::asio::ip::tcp::endpoint& endpoint, unsigned nReplyWindowMs);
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
    unsigned m_nReplyWindowMs;
    uint64_t m_nNextClient = 1;
};

}  // namespace orvod
