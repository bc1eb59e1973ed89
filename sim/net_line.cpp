/*
 * Bridges a terminal device to one TCP client at a time, either byte for byte or through Telnet
 * with the serial port option of RFC 2217. A background thread sleeps in poll and hands ready
 * descriptors to handlers: client bytes go to the terminal, terminal bytes to the client, and
 * negotiated settings are applied or acknowledged. The starting thread opens the descriptors
 * before that thread begins. From then on the client descriptor, the parser and the negotiation
 * flag belong to the background thread until the destructor has joined it.
 */
#include "sim/net_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Rfc2217.h"

namespace orvo::sim {

namespace {

namespace tn = orvo::telnet;

// B0 stands for a rate outside the table. To termios it means hang up, so a caller must test for
// it before setting a speed.
speed_t standardSpeed(std::uint32_t rate) {
    static const std::pair<std::uint32_t, speed_t> kSpeeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& [value, speed] : kSpeeds)
        if (value == rate) return speed;
    return B0;
}

// Writes everything, waiting for room: the terminal and the socket are both non-blocking.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, bool socket) {
    // Counts the bytes accepted so far: if 60 of 100 fit, the next round offers the remaining 40
    // from offset 60.
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns sending to a closed connection into an error return, where SIGPIPE
        // would by default end the process.
        const ssize_t n =
            socket ? send(fd, data + done, size - done, MSG_NOSIGNAL) : write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stall waits at most 1000 ms for room, so a reader that has stopped cannot hold the
            // thread forever. On false, part of the data may already be out.
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) > 0) continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// Closes no descriptors itself: start() does so when it fails, the destructor otherwise. Both take
// -1 as not open.
struct NetworkLine::State {
    Mode mode = Mode::Raw;
    int listenFd = -1;
    int terminalFd = -1;
    // An eventfd that the destructor makes readable, which wakes the poll that has no timeout.
    int stopFd = -1;
    int port = 0;
    std::thread thread;

    // One client at a time, as a serial port has one user.
    int clientFd = -1;
    tn::Parser parser;
    bool comPort = false;  // the client offered the COM-PORT-OPTION and we agreed

    void run() {
        for (;;) {
            // The terminal is read only for a client: with nobody connected its bytes are the
            // replies of a host on the terminal itself, which a read here would take from it.
            pollfd fds[4] = {
                {stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {clientFd, POLLIN, 0}, {terminalFd, POLLIN, 0}};
            if (poll(fds, clientFd >= 0 ? 4 : 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            // The client's end first: a host that closes and connects again at once must find
            // the line free, not taken by the connection it has just closed.
            const bool terminalPolled = clientFd >= 0;
            // Hang-up and error events count too: recv then reports the end and the client is
            // dropped. Left unhandled, they would make poll return at once again and again.
            if (terminalPolled && fds[2].revents != 0) fromClient();
            if (fds[1].revents & POLLIN) accept();
            if (terminalPolled && (fds[3].revents & POLLIN)) fromTerminal();
        }
    }

    void accept() {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // A second client is accepted and closed at once, so it sees the refusal instead of
        // waiting in the listen queue.
        if (clientFd >= 0) {
            close(fd);  // the line is taken
            return;
        }
        const int yes = 1;
        // Sends short replies immediately instead of letting TCP hold them back to gather more
        // data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        clientFd = fd;
        // A command cut off in the previous connection must not run on into this one, and the
        // option has to be agreed anew.
        parser = tn::Parser{};
        comPort = false;
    }

    void dropClient() {
        close(clientFd);
        // The -1 frees the line for the next client and takes the terminal out of the next poll.
        clientFd = -1;
    }

    void fromTerminal() {
        if (clientFd < 0) return;  // the client has just gone: the bytes stay for a host on the terminal
        std::uint8_t buffer[4096];
        const ssize_t n = read(terminalFd, buffer, sizeof buffer);
        if (n <= 0) return;
        std::vector<std::uint8_t> out;
        if (mode == Mode::Rfc2217)
            tn::Escape(buffer, static_cast<std::size_t>(n), out);
        else
            out.assign(buffer, buffer + n);
        if (!writeAll(clientFd, out.data(), out.size(), true)) dropClient();
    }

    void fromClient() {
        std::uint8_t buffer[4096];
        const ssize_t n = recv(clientFd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // Zero means the client closed its end; other errors end the connection the same way.
        if (n <= 0) {
            dropClient();
            return;
        }
        if (mode == Mode::Raw) {
            writeAll(terminalFd, buffer, static_cast<std::size_t>(n), false);
            return;
        }
        tn::Parser::Events events;
        parser.Feed(buffer, static_cast<std::size_t>(n), events);
        writeAll(terminalFd, events.data.data(), events.data.size(), false);
        std::vector<std::uint8_t> reply;
        // Offers are handled before the settings, so a client that sends both in one chunk already
        // gets its settings answered.
        for (const auto& [verb, option] : events.requests) {
            if (verb == tn::kWill && option == tn::kComPortOption) {
                // Agreeing just once per connection keeps a repeated offer from starting an
                // endless exchange of confirmations.
                if (!comPort) reply.insert(reply.end(), {tn::kIac, tn::kDo, option});
                comPort = true;
            } else if (verb == tn::kWill) {
                reply.insert(reply.end(), {tn::kIac, tn::kDont, option});
            } else if (verb == tn::kDo) {
                reply.insert(reply.end(), {tn::kIac, tn::kWont, option});
            }
        }
        for (const auto& sub : events.subnegotiations) answer(sub, reply);
        if (!reply.empty() && !writeAll(clientFd, reply.data(), reply.size(), true)) dropClient();
    }

    // Answers one COM-PORT-OPTION setting with the value the line now has.
    void answer(const std::vector<std::uint8_t>& sub, std::vector<std::uint8_t>& reply) {
        if (!comPort || sub.size() < 2 || sub[0] != tn::kComPortOption) return;
        const std::uint8_t command = sub[1];
        const std::vector<std::uint8_t> value(sub.begin() + 2, sub.end());
        const auto code = static_cast<std::uint8_t>(command + tn::kServerOffset);
        switch (command) {
            case tn::kSetBaudRate: {
                if (value.size() != 4) return;
                // The rate arrives with its high byte first: 0, 0, 37, 128 gives 37 * 256 + 128 =
                // 9600.
                const std::uint32_t asked = (std::uint32_t{value[0]} << 24) |
                                            (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) |
                                            value[3];
                termios settings{};
                if (tcgetattr(terminalFd, &settings) != 0) return;
                // A rate the line cannot make is answered with the one it keeps.
                if (const speed_t speed = standardSpeed(asked); asked != 0 && speed != B0) {
                    cfsetispeed(&settings, speed);
                    cfsetospeed(&settings, speed);
                    tcsetattr(terminalFd, TCSANOW, &settings);
                }
                // The rate is read back from the terminal, so a request for 12345 on a line at
                // 9600 is answered with 9600.
                tn::AppendComPortCommand(code, tn::BigEndian(currentRate()), reply);
                break;
            }
            case tn::kSetDataSize:
                // Data size, parity and stop bits are fixed: whatever was asked, the answer names
                // the fixed value and the terminal is left alone.
                tn::AppendComPortCommand(code, {8}, reply);
                break;
            case tn::kSetParity:
                tn::AppendComPortCommand(code, {tn::kParityNone}, reply);
                break;
            case tn::kSetStopSize:
                tn::AppendComPortCommand(code, {tn::kStopBitsOne}, reply);
                break;
            case tn::kSetControl: {
                if (value.size() != 1) return;
                // Values 0 to 3 ask for or set the flow control: none is the one the line makes,
                // and the answer for all four. The others (break, DTR, RTS) are answered as asked.
                if (value[0] > 3) {
                    tn::AppendComPortCommand(code, value, reply);
                    break;
                }
                termios settings{};
                if (value[0] == tn::kFlowControlNone && tcgetattr(terminalFd, &settings) == 0) {
                    // With software flow control on, the terminal would take the XON and XOFF
                    // bytes out of binary data.
                    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
                    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
                    tcsetattr(terminalFd, TCSANOW, &settings);
                }
                tn::AppendComPortCommand(code, {tn::kFlowControlNone}, reply);
                break;
            }
            case tn::kPurgeData: {
                // 1: what came from the line, 2: what waits to go out, 3: both.
                static const int kQueues[] = {-1, TCIFLUSH, TCOFLUSH, TCIOFLUSH};
                // The range check also guards the table index; entry 0 is a filler so that the
                // value can index directly, as 2 does for TCOFLUSH.
                if (value.size() != 1 || value[0] < 1 || value[0] > 3) return;
                tcflush(terminalFd, kQueues[value[0]]);
                tn::AppendComPortCommand(code, value, reply);
                break;
            }
            default:
                // Other client commands are acknowledged by echoing their value; codes from the
                // server range get no answer.
                if (command < tn::kServerOffset) tn::AppendComPortCommand(code, value, reply);
                break;
        }
    }

    // Inverts standardSpeed by trying the rates in turn. The list must match the table there: a
    // rate missing here could be set but would be reported as 0.
    std::uint32_t currentRate() const {
        termios settings{};
        if (tcgetattr(terminalFd, &settings) != 0) return 0;
        const speed_t speed = cfgetospeed(&settings);
        for (std::uint32_t rate :
             {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
            if (standardSpeed(rate) == speed) return rate;
        return 0;
    }
};

std::unique_ptr<NetworkLine> NetworkLine::start(const std::string& slavePath, int port, Mode mode,
                                                std::string& error) {
    auto state = std::make_unique<State>();
    state->mode = mode;
    auto fail = [&](const std::string& what) {
        // The error text is taken before the closing below, since close may change errno.
        error = what + ": " + std::strerror(errno);
        for (const int fd : {state->listenFd, state->terminalFd, state->stopFd})
            if (fd >= 0) close(fd);
        return nullptr;
    };
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    state->terminalFd = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (state->terminalFd < 0) return fail("open " + slavePath);
    state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopFd < 0) return fail("eventfd");
    // 127.0.0.1 only: the simulator is for programs on this machine, never for the network.
    state->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0) return fail("socket");
    const int yes = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(state->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof addr;
    if (bind(state->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(state->listenFd, 4) != 0 ||
        getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return fail("line port " + std::to_string(port));
    state->port = ntohs(addr.sin_port);
    State* raw = state.get();
    // Started last, when nothing can fail back into the cleanup above. The plain pointer stays
    // valid as ownership moves, because the State itself stays put on the heap.
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<NetworkLine>(new NetworkLine(std::move(state)));
}

NetworkLine::NetworkLine(std::unique_ptr<State> state) : m_state(std::move(state)) {}

NetworkLine::~NetworkLine() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_state->stopFd, &one, sizeof one);
    // Joining comes before closing, so the thread cannot use a descriptor that is already closed
    // or whose number has been reused.
    m_state->thread.join();
    for (const int fd : {m_state->listenFd, m_state->terminalFd, m_state->stopFd, m_state->clientFd})
        if (fd >= 0) close(fd);
}

// Needs no lock: the value is set before the thread starts and does not change afterwards.
int NetworkLine::port() const {
    return m_state->port;
}

}  // namespace orvo::sim
