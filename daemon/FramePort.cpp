#include "FramePort.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "FramePortKeep.h"
#include "Listener.h"
#include "Log.h"
#include "ModuleFrames.h"

#include <deque>
#include <mutex>

namespace orvod {

namespace {

using boost::asio::ip::tcp;

// Reply byte 0 is free; modules put the host's address there.
constexpr uint8_t kReplyAddress = 2;

constexpr size_t kInputBytes = 4096;

// True when a frame only reads: a parameter, an input, a coordinate, the reference search's state
// or the version. Every other frame can change a module and goes into the audit log.
bool OnlyReads(const Frame& frame) {
    const uint8_t cmd = frame[1];
    if (cmd == kCmdRefSearch) return frame[2] == frames::GetRefSearchStatus(0, 0)[2];
    return cmd == frames::GetAxisParam(0, 0, 0)[1] || cmd == frames::GetGlobalParam(0, 0, 0)[1] ||
           cmd == frames::GetDigitalInput(0, 0, 0)[1] || cmd == frames::GetCoordinate(0, 0, 0)[1] ||
           cmd == frames::kCmdFirmwareVersion;
}

class FrameSession : public std::enable_shared_from_this<FrameSession> {
  public:
    FrameSession(tcp::socket socket, LibraryWorker& worker, Bus& bus, FramePortCounters& counters,
                 unsigned nReplyWindowMs, FramePortLimits limits, std::string name)
        : m_socket(std::move(socket)),
          m_executor(m_socket.get_executor()),
          m_fd(m_socket.native_handle()),
          m_worker(worker),
          m_bus(bus),
          m_counters(counters),
          m_nReplyWindowMs(nReplyWindowMs),
          m_limits(limits),
          m_onClient(bus.onClient),
          m_requester(worker.AddRequester(bus.Config().nPortNum, name, {limits.nMaxInFlight + 1, 0, false})) {
        if (m_onClient) m_onClient(m_requester->Name(), true);
    }
    // The bus may be gone by now (the worker ends its sockets last): only what the session holds.
    ~FrameSession() {
        if (m_onClient) m_onClient(m_requester->Name(), false);
    }

    void Start() {
        // Each segment stamped as it reaches this host (see Receive).
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        Read();
    }

  private:
    // Every member runs on the bus's thread, in its event loop or in a job.

    // Reads what the client has sent, then takes its frames, up to the client's bound of commands
    // in flight; past the bound the client waits, unread, until a reply has gone.
    void Read() {
        for (;;) {
            if (m_bClosed) return;
            // All that is there, so that frames are cut from the whole of it.
            Received received = Received::Bytes;
            while (m_nInput < m_input.size() && (received = Receive()) == Received::Bytes) {
            }
            TakeFrames();
            if (received == Received::Ended) return Shut();
            if (m_nInFlight.load() >= m_limits.nMaxInFlight) {
                // A job may have ended the last command before it saw the pause: look again.
                m_bReadPaused = true;
                if (m_nInFlight.load() >= m_limits.nMaxInFlight || !m_bReadPaused.exchange(false)) return;
                continue;
            }
            if (received == Received::Nothing) break;
        }
        // All that was there is read, so the next segment is news to the event loop.
        auto self = shared_from_this();
        m_socket.async_wait(tcp::socket::wait_read, [self](boost::system::error_code error) {
            if (error) return self->Shut();
            self->Read();
        });
    }

    enum class Received { Bytes, Nothing, Ended };

    // One read, up to the end of the frame begun, so that each frame keeps the time its last
    // segment reached this host (a read has its last segment's time). The bus's thread reads its
    // clients only between exchanges: a command that came during a slow one would otherwise count
    // its reply window from the end of that exchange, and its reply would reach a client that had
    // long given up on it. The same holds for commands held past the client's bound.
    Received Receive() {
        constexpr size_t kSize = std::tuple_size<Frame>::value;
        const size_t room = std::min(kSize - m_nInput % kSize, m_input.size() - m_nInput);
        iovec buffer{m_input.data() + m_nInput, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n;
        do {
            n = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Nothing;
        if (n <= 0) return Received::Ended;
        Clock::time_point arrived = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // The kernel's stamp is on the system clock: its age now moves it to the steady one.
            const auto age = std::chrono::system_clock::now().time_since_epoch() -
                             (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
            if (age > age.zero() && age < std::chrono::minutes(1))  // else the system clock was set
                arrived -= std::chrono::duration_cast<Clock::duration>(age);
        }
        m_nInput += static_cast<size_t>(n);
        m_arrivals.push_back({m_nInput, arrived});
        return Received::Bytes;
    }

    // When the frame at the start of the input was all here.
    Clock::time_point FirstFrameArrived() const {
        constexpr size_t kSize = std::tuple_size<Frame>::value;
        for (const auto& [end, arrived] : m_arrivals)
            if (end >= kSize) return arrived;
        return Clock::now();
    }

    // A right checksum and a command: no command 0 exists, and a run of zero bytes, common
    // garbage, would otherwise pass for frames.
    bool FrameAt(size_t offset, Frame& frame) const {
        if (offset + frame.size() > m_nInput) return false;
        std::copy_n(m_input.begin() + static_cast<std::ptrdiff_t>(offset), frame.size(), frame.begin());
        return ChecksumOk(frame) && frame[1] != 0;
    }

    void Consume(size_t n) {
        std::copy(m_input.begin() + static_cast<std::ptrdiff_t>(n),
                  m_input.begin() + static_cast<std::ptrdiff_t>(m_nInput), m_input.begin());
        m_nInput -= n;
        while (!m_arrivals.empty() && m_arrivals.front().first <= n) m_arrivals.pop_front();
        for (auto& arrival : m_arrivals) arrival.first -= n;
    }

    // Frames are taken where they start. A frame whose checksum is wrong is dropped whole when the
    // next 9 bytes are a right frame: the client's frames are still in step, one was damaged. Any
    // other wrong bytes are garbage: they are dropped up to two right frames in a row, so that a
    // frame is never found by chance inside garbage and sent to a module.
    void TakeFrames() {
        constexpr size_t kSize = std::tuple_size<Frame>::value;
        Frame frame, next;
        while (m_nInput >= kSize && m_nInFlight.load() < m_limits.nMaxInFlight) {
            if (FrameAt(0, frame)) {
                const Clock::time_point arrived = FirstFrameArrived();
                Consume(kSize);
                Submit(frame, arrived);
                continue;
            }
            if (m_nInput < 2 * kSize) return;  // is it a damaged frame, or garbage? The next tells.
            if (FrameAt(kSize, next)) {
                ++m_counters.badChecksum;
                Consume(kSize);
                continue;
            }
            size_t start = 1;
            while (start + 2 * kSize <= m_nInput && !(FrameAt(start, frame) && FrameAt(start + kSize, next)))
                ++start;
            if (start + 2 * kSize <= m_nInput) {
                m_counters.garbageBytes += start;
                ++m_counters.resyncs;
                LogAt(LogLevel::warning) << m_requester->Name() << ": " << start
                                         << " bytes of garbage dropped; frames found again";
                Consume(start);
                continue;
            }
            // Keep what could still begin the two frames.
            const size_t drop = m_nInput - (2 * kSize - 1);
            m_counters.garbageBytes += drop;
            Consume(drop);
            return;
        }
    }

    void Submit(const Frame& command, Clock::time_point arrived) {
        auto self = shared_from_this();
        ++m_nInFlight;
        if (command == MakeFrame(kKeepModule, kKeepCommand, kKeepType, kKeepMotor, kKeepValue)) {
            // Taken in the client's turn, so that its reply comes in order with the others.
            bool queued = m_worker.Submit(m_requester, [self, arrived] {
                self->m_bKeep = true;
                LogAt(LogLevel::info)
                    << self->m_requester->Name() << ": what it sets moving is left running when it goes";
                self->Deliver(MakeFrame(kReplyAddress, kKeepModule, ORVO_SUCCESS, kKeepCommand, kKeepValue),
                              arrived);
                self->Done();
            });
            if (!queued) Done();
            return;
        }
        if (command[1] == kCmdStop) {
            // Frames to this module queued before the stop would undo it: they are cancelled.
            ++m_stopsTo[command[0]];
            m_worker.SubmitStop(m_requester, [self, command, arrived] { self->Run(command, arrived); });
            return;
        }
        const uint32_t stops = m_stopsTo[command[0]].load();
        bool queued = m_worker.Submit(m_requester, [self, command, arrived, stops] {
            if (self->m_stopsTo[command[0]].load() != stops) {
                ++self->m_counters.cancelled;
                return self->Done();
            }
            self->Run(command, arrived);
        });
        if (!queued) Done();
    }

    void Run(const Frame& command, Clock::time_point arrived) {
        ExchangeResult result = m_bus.Exchange(command, m_requester->Name());
        if (!OnlyReads(command)) {
            Audit(m_requester->Name(), "frame " + FrameHex(command),
                  "result " + std::to_string(result.nResult));
            if (m_bus.onCommand)
                m_bus.onCommand({m_bus.Config().nPortNum, m_requester->Name(), command, result});
        }
        if (result.reply) Deliver(*result.reply, arrived);
        Done();
    }

    void Deliver(const Frame& reply, Clock::time_point arrived) {
        if (m_nReplyWindowMs > 0 && Clock::now() - arrived > std::chrono::milliseconds(m_nReplyWindowMs)) {
            // The client has given up on it; handed on, it would answer the client's next command.
            ++m_counters.lateReplies;
            return;
        }
        std::lock_guard<std::mutex> lock(m_outMutex);
        if (m_bClosed || m_bOverrun || PeerGone()) {
            ++m_counters.orphanReplies;
            return;
        }
        size_t sent = 0;
        if (!m_bWriting) {
            const ssize_t n = ::send(m_fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(reply.size())) return;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                PostShut();
                return;
            }
            if (n > 0) sent = static_cast<size_t>(n);
        }
        if (m_outgoing.size() >= m_limits.nMaxUnsent) {
            // A client that does not read its replies: it cannot be holding a conversation.
            ++m_counters.overruns;
            m_bOverrun = true;  // closed by the event loop; until then its replies go nowhere
            PostShut();
            return;
        }
        m_outgoing.push_back(reply);
        if (!m_bWriting) {
            m_bWriting = true;
            m_nWritten = sent;
            auto self = shared_from_this();
            boost::asio::post(m_executor, [self] { self->Write(); });
        }
    }

    // A client that left during the exchange: its socket is read only after the exchange, so
    // its hang-up is looked for here. It is shut when its socket is read next.
    bool PeerGone() const {
        pollfd peer{m_fd, POLLRDHUP, 0};
        return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    void PostShut() {
        auto self = shared_from_this();
        boost::asio::post(m_executor, [self] { self->Shut(); });
    }

    // A command is no longer in flight; a paused read goes on.
    void Done() {
        --m_nInFlight;
        if (m_bReadPaused.load() && m_bReadPaused.exchange(false)) {
            auto self = shared_from_this();
            boost::asio::post(m_executor, [self] { self->Read(); });
        }
    }

    // Runs in the event loop while m_bWriting is set.
    void Write() {
        size_t written = 0;
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            if (m_bClosed) return;
            m_writing = m_outgoing.front();
            written = m_nWritten;
        }
        auto self = shared_from_this();
        boost::asio::async_write(m_socket,
                                 boost::asio::buffer(m_writing.data() + written, m_writing.size() - written),
                                 [self](boost::system::error_code error, size_t) {
                                     if (error) return self->Shut();
                                     std::lock_guard<std::mutex> lock(self->m_outMutex);
                                     self->m_nWritten = 0;
                                     self->m_outgoing.pop_front();
                                     if (self->m_outgoing.empty()) {
                                         self->m_bWriting = false;
                                     } else {
                                         boost::asio::post(self->m_executor, [self] { self->Write(); });
                                     }
                                 });
    }

    void Shut() {
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            if (m_bClosed) return;
            m_bClosed = true;
            m_outgoing.clear();
            boost::system::error_code ignored;
            m_socket.close(ignored);
        }
        m_worker.Close(m_requester);  // its queued commands never go out; one on the line completes
        LogAt(LogLevel::info) << m_requester->Name() << " left";
        // A client that hung up cannot be told from one that was killed: what it set moving is
        // the bus's departed policy's, after the command on the line, ahead of every turn.
        const std::string& name = m_requester->Name();
        bool owns = false;
        for (const auto& [id, motion] : m_bus.Moving()) owns |= motion.owner == name;
        if (owns) {
            Bus& bus = m_bus;
            const bool keep = m_bKeep;
            m_worker.SubmitStop(m_requester, [&bus, name, keep] { bus.ClientLeft(name, keep); });
        }
    }

    tcp::socket m_socket;
    const boost::asio::any_io_executor m_executor;  // for a job to post to the event loop
    const int m_fd;                                 // written by a job under m_outMutex while not closed
    LibraryWorker& m_worker;
    Bus& m_bus;
    FramePortCounters& m_counters;
    const unsigned m_nReplyWindowMs;
    const FramePortLimits m_limits;
    std::function<void(const std::string& client, bool joined)> m_onClient;
    std::shared_ptr<Requester> m_requester;
    std::array<uint8_t, kInputBytes> m_input{};
    size_t m_nInput = 0;
    // Where the bytes of each read end in m_input, and when they came.
    std::deque<std::pair<size_t, Clock::time_point>> m_arrivals;
    std::atomic<unsigned> m_nInFlight{0};
    std::atomic<bool> m_bReadPaused{false};
    std::array<std::atomic<uint32_t>, 256> m_stopsTo{};  // stops read so far, per module
    std::mutex m_outMutex;                               // the socket's writing side and m_bClosed
    std::deque<Frame> m_outgoing;
    bool m_bWriting = false;
    size_t m_nWritten = 0;  // of the front frame, by the bus's thread
    Frame m_writing{};
    bool m_bClosed = false;
    bool m_bOverrun = false;
    bool m_bKeep = false;  // its motion is left running when it goes; on the bus's thread
};

}  // namespace

FramePort::FramePort(boost::asio::io_context& io, LibraryWorker& worker, Bus& bus, const Access& access,
                     const boost::asio::ip::tcp::endpoint& endpoint, unsigned nReplyWindowMs,
                     FramePortLimits limits)
    : m_io(io),
      m_worker(worker),
      m_bus(bus),
      m_access(access),
      m_acceptor(io),
      m_backOff(io),
      m_nReplyWindowMs(nReplyWindowMs),
      m_limits(limits) {
    OpenListener(m_acceptor, endpoint);
    Accept();
}

void FramePort::Stop() {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_backOff.cancel();
}

void FramePort::Accept() {
    m_acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted || !m_acceptor.is_open()) return;
        if (error) {
            if (AcceptFailedForResources(error)) {
                // The connection waits in the backlog; turned away with the spare descriptor.
                m_spare.RefuseOne(m_acceptor);
                LogAt(LogLevel::warning)
                    << "COM" << m_bus.Config().nPortNum
                    << ": cannot accept a frame client: " << error.message() << "; refused one";
            }
            m_backOff.expires_after(kAcceptBackOff);
            m_backOff.async_wait([this](boost::system::error_code waited) {
                if (!waited) Accept();
            });
            return;
        }
        {
            boost::system::error_code peerError;
            tcp::endpoint peer = socket.remote_endpoint(peerError);
            if (peerError || !m_access.FrameClientAllowed(peer.address())) {
                ++counters.refused;
                LogAt(LogLevel::warning)
                    << "COM" << m_bus.Config().nPortNum << ": refused frame client "
                    << (peerError ? std::string("?") : peer.address().to_string()) << " (not in --allow)";
                socket.close(peerError);
            } else {
                socket.set_option(tcp::no_delay(true), peerError);
                // A client that stops reading fills a small buffer soon, and then its bound of
                // unsent replies: it is closed, rather than the daemon holding megabytes for it.
                socket.set_option(boost::asio::socket_base::send_buffer_size(16384), peerError);
                std::string name = "tcp:" + peer.address().to_string() + ":" + std::to_string(peer.port()) +
                                   "#" + std::to_string(m_nNextClient++);
                // Served on the bus's thread, which reads a frame and exchanges it with no hand-off.
                boost::asio::io_context* busIo = m_worker.BusIo(m_bus.Config().nPortNum);
                const auto protocol = peer.protocol();
                const int fd = busIo ? socket.release(peerError) : -1;
                if (!busIo || peerError) {
                    socket.close(peerError);
                } else {
                    LogAt(LogLevel::info) << "COM" << m_bus.Config().nPortNum << ": " << name << " joined";
                    auto session =
                        std::make_shared<FrameSession>(tcp::socket(*busIo, protocol, fd), m_worker, m_bus,
                                                       counters, m_nReplyWindowMs, m_limits, name);
                    boost::asio::post(*busIo, [session] { session->Start(); });
                }
            }
        }
        Accept();
    });
}

}  // namespace orvod
