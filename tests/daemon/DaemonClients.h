// The real orvod in its own process on the real simulator, and the three kinds of client it serves:
// a plain socket speaking 9-byte frames, HTTP and WebSocket (Boost.Beast's blocking clients).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestFrame.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace orvotest {

// orvod with these arguments; waits for its "ready" line and reads the ports it printed. Unless the
// arguments say otherwise, it records its events in a history of its own in a temporary folder,
// and polls no samples (--history-rate 0), so that the bus carries only what the test sends.
class Daemon {
  public:
    // launcher: a program that runs the daemon, such as prlimit with its options.
    explicit Daemon(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {});
    ~Daemon();
    bool Ready() const { return m_bReady; }
    unsigned short FramePort(int nBus) const { return m_framePorts.at(nBus); }
    unsigned short HttpPort() const { return m_httpPort; }
    // SIGTERM and the exit status; the logs stay readable in Err().
    int Terminate();
    const std::string& Err() const { return m_process.Err(); }
    const std::string& Out() const { return m_process.Out(); }
    void Pump() { m_process.Pump(); }
    pid_t Pid() const { return m_process.Pid(); }
    void Signal(int sig) { m_process.Signal(sig); }
    // Waits until stdout (or stderr) holds text; false when the deadline passes first.
    bool OutSays(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    bool ErrSays(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The exit status after a signal that the daemon is to die of (or exit from by itself).
    ToolResult Finish() {
        m_bEnded = true;
        return m_process.Finish();
    }

    // Where the daemon keeps its history unless the arguments name it (--history).
    const std::string& HistoryDir() const { return m_historyDir; }

  private:
    std::string m_historyDir;  // a temporary folder of its own, removed at the end
    ToolProcess m_process;
    bool m_bReady = false;
    bool m_bEnded = false;
    std::map<int, unsigned short> m_framePorts;
    unsigned short m_httpPort = 0;
};

// The daemon's start-up to its end: for arguments that it must refuse.
ToolResult RunDaemon(const std::vector<std::string>& args);

class FrameClient {
  public:
    explicit FrameClient(unsigned short port, const std::string& address = "127.0.0.1");
    ~FrameClient();
    bool Connected() const { return m_fd >= 0; }
    bool Send(const Frame& frame);
    // The next whole frame, or none when the connection ends or the deadline passes (the harness's
    // deadline, scaled in the sanitizer builds: a loaded bus of silent modules takes seconds).
    std::optional<Frame> Read(std::chrono::milliseconds deadline = orvotest::kDeadline);
    // True when the daemon closed the connection (read gives end of file) within the deadline.
    bool ClosedByPeer();
    // Bytes that are there now, without waiting.
    size_t Pending();
    int Fd() const { return m_fd; }

  private:
    int m_fd = -1;
};

struct HttpReply {
    unsigned status = 0;
    nlohmann::json body;  // discarded when the reply is not JSON
    std::string text;
    std::string contentType;
    std::string disposition;  // Content-Disposition
};
HttpReply Http(unsigned short port, boost::beast::http::verb verb, const std::string& target,
               const nlohmann::json& body = nullptr, const std::string& token = "",
               const std::string& origin = "", const std::string& host = "");

class WsClient {
  public:
    // Connects to /api/ws with this Origin (none when empty); Connected() tells whether the
    // daemon accepted the handshake.
    WsClient(unsigned short port, const std::string& origin, const std::string& host = "");
    bool Connected() const { return m_bConnected; }
    void Send(const nlohmann::json& message);
    nlohmann::json Read();
    // The next message of this type, skipping others.
    nlohmann::json ReadType(const std::string& type);
    // A request over the socket and its response (status and body).
    nlohmann::json Request(const std::string& method, const std::string& path,
                           const nlohmann::json& body = {});

  private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> m_ws{m_io};
    bool m_bConnected = false;
    int m_nNextId = 1;
};

}  // namespace orvotest
