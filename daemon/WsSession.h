// One WebSocket of the dashboard: requests to the API's routes, samples of the modules it watches
// and, when asked, every frame on the buses. Runs on the network thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Api.h"
#include "History.h"
#include "JsonArgs.h"
#include "WatchPlan.h"

namespace orvod {

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(boost::asio::ip::tcp::socket socket, Api& api, std::shared_ptr<Caller> caller);

    void Start(boost::beast::http::request<boost::beast::http::string_body> request, bool authorized);
    // droppable: a sample or traffic line, which a page that cannot keep up may lose.
    void Send(const nlohmann::json& message, bool droppable = false);
    bool WantsTraffic() const { return m_bTraffic; }
    // Who it is in the log and the traffic view; empty once it has ended.
    std::string Name() const { return m_caller ? m_caller->Name() : std::string(); }
    // Ends the session and closes its connection.
    void Close();
    // One message as the client sent it.
    void OnMessage(const std::string& text);
    // The HTTP connection it came from, held so that it counts against the caps until the end.
    std::shared_ptr<void> connection;

  private:
    void Read();
    void Write();
    void Shut();
    // One bus's watch: its modules, its values and their rates, and its timer.
    struct Watching {
        explicit Watching(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;
        int bus = 0;
        std::string name;  // a session's watches on one bus are told apart by name
        std::vector<int> modules;
        std::vector<WatchField> fields;
        bool sampling = false;  // a round is on the bus
        bool stopped = false;   // replaced or ended: its timer and round come to nothing
    };
    void Watch(JsonArgs& args);
    void Tick(const std::shared_ptr<Watching>& watch);
    void StopWatch(int bus, const std::string& name);
    void Jog(JsonArgs& args, const nlohmann::json& id);
    // Ends the jog running, if any, with a stop to its module; reason goes to the page.
    void EndJog(const std::string& reason);
    void WaitForRenewal();
    // A client's coming or going, to the history.
    void Recorded(EventKind kind);

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> m_ws;
    Api& m_api;
    boost::beast::flat_buffer m_buffer;
    std::shared_ptr<Caller> m_caller;          // reset when the session ends
    std::shared_ptr<Caller> m_previousCaller;  // before the token was shown or changed
    std::deque<std::string> m_outgoing;
    size_t m_nUnsentBytes = 0;
    bool m_bAuthorized = false;
    bool m_bClosed = false;
    bool m_bTraffic = false;
    std::map<std::pair<int, std::string>, std::shared_ptr<Watching>> m_watches;  // by bus and name

    // Hold-to-jog: a rotation that lasts while its renewals come. One jog at a time per session.
    struct JogState {
        bool bActive = false;
        int nBus = 0;
        uint8_t nModule = 0;
        int32_t nSpeed = 0;
        std::chrono::steady_clock::time_point deadline;  // of the next renewal
    };
    JogState m_jog;
    boost::asio::steady_timer m_jogTimer;
    bool m_bJogTimerRunning = false;
    // Modules whose jog the deadman ended: a renewal still on its way must not start them again;
    // a release (speed 0) clears it.
    std::set<std::pair<int, int>> m_tripped;
};

}  // namespace orvod
