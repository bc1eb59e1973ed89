// What every listener of the daemon shares: how it binds, how it keeps accepting when descriptors
// run out, and the spare descriptor that lets it turn a connection away even then.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <functional>

namespace orvod {

// Opens, binds and listens. SO_REUSEADDR lets a restarted daemon bind while the last one's
// connections linger in TIME_WAIT; on Linux it does not let two sockets listen on one port, so a
// second daemon is still refused with address_in_use. Throws boost::system::system_error.
void OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint);

// The soft limit of open descriptors of this process.
size_t DescriptorLimit();

// One descriptor held open for the moment the process has no other: closed, it makes room to
// accept a pending connection and close it at once, so that a full table costs the caller a
// refused connection instead of an accept loop that spins.
class SpareDescriptor {
  public:
    SpareDescriptor();
    ~SpareDescriptor();
    // Accepts one pending connection on the acceptor and closes it, using the spare descriptor.
    void RefuseOne(boost::asio::ip::tcp::acceptor& acceptor);

  private:
    int m_fd = -1;
};

// After an accept that failed for want of resources (EMFILE, ENFILE, ENOBUFS, ENOMEM) the next
// accept waits this long, rather than retrying at once for ever.
constexpr std::chrono::milliseconds kAcceptBackOff{100};
bool AcceptFailedForResources(const boost::system::error_code& error);

}  // namespace orvod
