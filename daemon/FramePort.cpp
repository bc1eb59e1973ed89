#include "FramePort.h"

#include "Listener.h"

#include <deque>
#include <iostream>

namespace orvod {

namespace {

using boost::asio::ip::tcp;

class FrameSession : public std::enable_shared_from_this<FrameSession> {
  public:
    FrameSession(tcp::socket socket, LibraryWorker& worker, Bus& bus, FramePortCounters& counters,
                 unsigned nReplyWindowMs, std::string name)
        : m_socket(std::move(socket)),
          m_worker(worker),
          m_bus(bus),
          m_counters(counters),
          m_nReplyWindowMs(nReplyWindowMs),
          m_requester(worker.AddRequester(bus.Config().nPortNum, name)) {}

    void Start() { Read(); }

  private:
    void Read() {
        auto self = shared_from_this();
        boost::asio::async_read(m_socket, boost::asio::buffer(m_command),
                                [self](boost::system::error_code error, size_t) { self->OnCommand(error); });
    }

    void OnCommand(boost::system::error_code error) {
        if (error) {
            Shut();
            return;
        }
        Frame command = m_command;
        if (!ChecksumOk(command)) {
            ++m_counters.badChecksum;
        } else {
            Submit(command);
        }
        Read();
    }

    void Submit(const Frame& command) {
        auto self = shared_from_this();
        Clock::time_point arrived = Clock::now();
        boost::asio::any_io_executor executor = m_socket.get_executor();
        m_worker.Submit(m_requester, [self, command, arrived, executor] {
            ExchangeResult result = self->m_bus.Exchange(command, self->m_requester->Name());
            boost::asio::post(executor, [self, result, arrived] { self->OnReply(result, arrived); });
        });
    }

    void OnReply(const ExchangeResult& result, Clock::time_point arrived) {
        if (!result.reply) return;  // no reply on the line: the client's own time-out tells it so
        if (m_bClosed) {
            ++m_counters.orphanReplies;
            return;
        }
        if (m_nReplyWindowMs > 0 && Clock::now() - arrived > std::chrono::milliseconds(m_nReplyWindowMs)) {
            // The client has given up on it; handed on, it would answer the client's next command.
            ++m_counters.lateReplies;
            return;
        }
        m_outgoing.push_back(*result.reply);
        if (m_outgoing.size() == 1) Write();
    }

    void Write() {
        auto self = shared_from_this();
        boost::asio::async_write(m_socket, boost::asio::buffer(m_outgoing.front()),
                                 [self](boost::system::error_code error, size_t) {
                                     if (error) {
                                         self->Shut();
                                         return;
                                     }
                                     self->m_outgoing.pop_front();
                                     if (!self->m_outgoing.empty()) self->Write();
                                 });
    }

    void Shut() {
        if (m_bClosed) return;
        m_bClosed = true;
        m_worker.Close(m_requester);  // its queued commands never go out; one on the line completes
        boost::system::error_code ignored;
        m_socket.close(ignored);
        std::cerr << "orvod: " << m_requester->Name() << " left\n";
    }

    tcp::socket m_socket;
    LibraryWorker& m_worker;
    Bus& m_bus;
    FramePortCounters& m_counters;
    unsigned m_nReplyWindowMs;
    std::shared_ptr<Requester> m_requester;
    Frame m_command{};
    std::deque<Frame> m_outgoing;
    bool m_bClosed = false;
};

}  // namespace

FramePort::FramePort(boost::asio::io_context& io, LibraryWorker& worker, Bus& bus, const Access& access,
                     const boost::asio::ip::tcp::endpoint& endpoint, unsigned nReplyWindowMs)
    : m_io(io),
      m_worker(worker),
      m_bus(bus),
      m_access(access),
      m_acceptor(io),
      m_nReplyWindowMs(nReplyWindowMs) {
    OpenListener(m_acceptor, endpoint);
    Accept();
}

void FramePort::Stop() {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

void FramePort::Accept() {
    m_acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted) return;
        if (!error) {
            boost::system::error_code peerError;
            tcp::endpoint peer = socket.remote_endpoint(peerError);
            if (peerError || !m_access.FrameClientAllowed(peer.address())) {
                ++counters.refused;
                std::cerr << "orvod: COM" << m_bus.Config().nPortNum << ": refused frame client "
                          << (peerError ? std::string("?") : peer.address().to_string())
                          << " (not in --allow)\n";
                socket.close(peerError);
            } else {
                socket.set_option(tcp::no_delay(true), peerError);
                std::string name = "tcp:" + peer.address().to_string() + ":" + std::to_string(peer.port()) +
                                   "#" + std::to_string(m_nNextClient++);
                std::cerr << "orvod: COM" << m_bus.Config().nPortNum << ": " << name << " joined\n";
                std::make_shared<FrameSession>(std::move(socket), m_worker, m_bus, counters, m_nReplyWindowMs,
                                               name)
                    ->Start();
            }
        }
        Accept();
    });
}

}  // namespace orvod
