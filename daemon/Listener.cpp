/*
 * Sets up listening sockets and deals with accepts that fail for lack of resources:
 * AcceptFailedForResources tells such an error from others, and RefuseOne gives up the spare
 * descriptor to take one connection off the queue.
 */
#include "Listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvod {

void OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Never blocks in RefuseOne, whatever was pending.
    acceptor.non_blocking(true);
}

size_t DescriptorLimit() {
    rlimit limit{};
    // An unlimited or unreadable limit counts as 1048576, so the result is finite.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

SpareDescriptor::SpareDescriptor() : m_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SpareDescriptor::~SpareDescriptor() {
    if (m_fd >= 0) close(m_fd);
}

void SpareDescriptor::RefuseOne(boost::asio::ip::tcp::acceptor& acceptor) {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    // Another thread may have taken the freed slot; m_fd is then -1 and the next call tries again.
    m_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool AcceptFailedForResources(const boost::system::error_code& error) {
    namespace e = boost::asio::error;
    // boost::asio::error has no name for ENFILE, hence the plain number.
    return error == e::no_descriptors || error == e::no_buffer_space || error == e::no_memory ||
           error.value() == ENFILE;
}

}  // namespace orvod
