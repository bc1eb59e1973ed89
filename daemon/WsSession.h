// One WebSocket of the dashboard: requests to the API's routes, samples of the modules it watches
// and, when asked, every frame on the buses. Runs on the network thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Api.h"
#include "History.h"
#include "JsonArgs.h"

namespace orvod {

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(boost::asio::ip::tcp::socket socket, Api& api, std::shared_ptr<Caller> caller);

    void Start(boost::beast::http::request<boost::beast::http::string_body> request, bool authorized);
    // droppable: a sample or traffic line, which a page that cannot keep up may lose.
    void Send(const nlohmann::json& message, bool droppable = false);
    bool WantsTraffic() const { return m_bTraffic; }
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
    void Watch(JsonArgs& args);
    void Tick();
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
    boost::asio::steady_timer m_timer;
    int m_watchBus = 0;
    std::vector<int> m_watchModules;
    std::chrono::microseconds m_period{100000};
    std::chrono::steady_clock::time_point m_nextTick;
    bool m_bSampling = false;
};

}  // namespace orvod
