/*
 * Starts the daemon as a child process and talks to it the way its clients do: fixed-size frames
 * over TCP, HTTP requests and a WebSocket. Daemon waits for the ready line and learns the port
 * numbers from the output, so clients are made after it, with those ports. FrameClient reports
 * failure through its return values, while Http and WsClient let most Boost errors out as
 * exceptions and block without a deadline of their own.
 */
#include "DaemonClients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "TestSupport.h"

namespace orvotest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

std::string TemporaryFolder() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/orvod-test-XXXXXX";
    return mkdtemp(dir) ? std::string(dir) : std::string();
}

// The caller's own options win. {"--history", "off"} comes back unchanged, {"--history-rate", "5"}
// gains only the file, and a list with neither gains the file and rate 0.
std::vector<std::string> WithHistory(std::vector<std::string> args, const std::string& dir) {
    const bool named = std::find(args.begin(), args.end(), "--history") != args.end();
    if (!named) args.insert(args.end(), {"--history", dir + "/history.sqlite3"});
    const bool rated = std::find(args.begin(), args.end(), "--history-rate") != args.end();
    if (!named && !rated) args.insert(args.end(), {"--history-rate", "0"});
    return args;
}

}  // namespace

// WithHistory reads m_historyDir, so that member must be declared ahead of m_process: members are
// initialised in declaration order.
Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& launcher)
    : m_historyDir(TemporaryFolder()),
      m_process(ORVOD_PATH, WithHistory(args, m_historyDir), false, false, launcher) {
    // Pumping inside the condition is what makes Out() grow. A daemon that exits early is not
    // noticed here; the wait then lasts the full deadline and m_bReady stays false.
    WaitUntil([&] {
        m_process.Pump();
        return m_process.Out().find("ready\n") != std::string::npos;
    });
    m_bReady = m_process.Out().find("ready\n") != std::string::npos;
    // "frame-port 1 5001" sets m_framePorts[1] to 5001 and "http 8080" sets m_httpPort. This is
    // done once, so a port line that arrives later is not picked up.
    for (const std::string& line : Lines(m_process.Out())) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "frame-port") {
            int bus = 0, port = 0;
            words >> bus >> port;
            m_framePorts[bus] = static_cast<unsigned short>(port);
        } else if (what == "http") {
            int port = 0;
            words >> port;
            m_httpPort = static_cast<unsigned short>(port);
        }
    }
}

// Searches all output since the start, so text printed before the call matches at once; it cannot
// tell a repeat from the first time.
bool Daemon::OutSays(const std::string& text, std::chrono::milliseconds deadline) {
    return WaitUntil(
        [&] {
            m_process.Pump();
            return m_process.Out().find(text) != std::string::npos;
        },
        deadline);
}

bool Daemon::ErrSays(const std::string& text, std::chrono::milliseconds deadline) {
    return WaitUntil(
        [&] {
            m_process.Pump();
            return m_process.Err().find(text) != std::string::npos;
        },
        deadline);
}

// The process is ended before its folder is removed, as it may still have the history file open.
// Removal errors are dropped because a destructor must not throw.
Daemon::~Daemon() {
    if (!m_bEnded) Terminate();
    std::error_code ignored;
    if (!m_historyDir.empty()) std::filesystem::remove_all(m_historyDir, ignored);
}

int Daemon::Terminate() {
    // Set first, so the destructor does not signal and wait a second time.
    m_bEnded = true;
    m_process.Signal(SIGTERM);
    return m_process.Finish().exitCode;
}

// For runs expected to end by themselves: after 30 seconds the process is killed and the exit code
// is -1.
ToolResult RunDaemon(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    if (std::find(all.begin(), all.end(), "--history") == all.end())
        all.insert(all.end(), {"--history", "off"});
    ToolProcess process(ORVOD_PATH, all);
    return process.Finish(std::chrono::seconds(30));
}

// A failed connection leaves m_fd at -1. Send then returns false, and Read waits out its deadline
// and gives nothing, since poll ignores a negative descriptor.
FrameClient::FrameClient(unsigned short port, const std::string& address) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    // Sends each small frame at once instead of holding it back until earlier data is
    // acknowledged.
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FrameClient::~FrameClient() {
    if (m_fd >= 0) close(m_fd);
}

bool FrameClient::Send(const Frame& frame) {
    return m_fd >= 0 && write(m_fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

// TCP may split a frame, say 4 bytes and then 5, so reading goes on until all 9 are there. The
// time left is worked out anew on each pass, which keeps the deadline overall and not per piece.
// Bytes of an unfinished frame are dropped at the deadline.
std::optional<Frame> FrameClient::Read(std::chrono::milliseconds deadline) {
    Frame frame{};
    size_t have = 0;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (have < frame.size()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{m_fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(m_fd, frame.data() + have, frame.size() - have);
        if (n <= 0) return std::nullopt;
        have += static_cast<size_t>(n);
    }
    return frame;
}

// Read the expected frames first: a byte still waiting is taken as data, and the answer is false
// even if the peer has closed behind it.
bool FrameClient::ClosedByPeer() {
    char byte;
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(kDeadline.count())) <= 0) return false;
    // A close with our frame unread arrives as a reset rather than an end of file.
    ssize_t n = read(m_fd, &byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Counts bytes and not frames, without taking them: two whole frames waiting give 18.
size_t FrameClient::Pending() {
    int count = 0;
    ioctl(m_fd, FIONREAD, &count);
    return static_cast<size_t>(count);
}

HttpReply Http(unsigned short port, http::verb verb, const std::string& target, const json& body,
               const std::string& token, const std::string& origin, const std::string& host) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    if (!origin.empty()) request.set(http::field::origin, origin);
    // A null body sends no content and no content type; an empty object is still sent, as "{}".
    if (!body.is_null()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body.dump();
    }
    // Sets Content-Length from the body, so it must come after the body is filled in.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    HttpReply reply;
    reply.status = response.result_int();
    // With exceptions off, a reply that is not JSON gives a discarded value instead of throwing;
    // the raw text stays in reply.text.
    reply.body = json::parse(response.body(), nullptr, false);
    reply.text = response.body();
    reply.contentType = std::string(response[http::field::content_type]);
    reply.disposition = std::string(response[http::field::content_disposition]);
    return reply;
}

WsClient::WsClient(unsigned short port, const std::string& origin, const std::string& host) {
    tcp::socket& socket = m_ws.next_layer();
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The decorator edits the upgrade request, so it has to be set before the handshake.
    m_ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    beast::error_code error;
    // A refused handshake only leaves m_bConnected false, so a test can assert the refusal; a
    // failed TCP connect above throws.
    m_ws.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, "/api/ws", error);
    m_bConnected = !error;
}

void WsClient::Send(const json& message) {
    m_ws.write(boost::asio::buffer(message.dump()));
}

json WsClient::Read() {
    beast::flat_buffer buffer;
    m_ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
}

// Messages of other types are read and lost, so ask for types in the order they arrive. A message
// that is not a JSON object makes value() throw.
json WsClient::ReadType(const std::string& type) {
    for (;;) {
        json message = Read();
        if (message.value("type", "") == type) return message;
    }
}

// The id pairs answer and request: while waiting for id 3, a response with id 2 is passed over,
// and so are events that arrive in between. A response without an id reads as -1.
json WsClient::Request(const std::string& method, const std::string& path, const json& body) {
    int id = m_nNextId++;
    Send({{"op", "request"}, {"id", id}, {"method", method}, {"path", path}, {"body", body}});
    for (;;) {
        json message = ReadType("response");
        if (message.value("id", -1) == id) return message;
    }
}

}  // namespace orvotest
