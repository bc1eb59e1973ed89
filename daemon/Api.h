// The JSON API's routes: a request (method, path, body) to the exchanges it takes and the reply, the
// same whether it came over HTTP, a WebSocket or MQTT. Everything here runs on the network thread;
// the exchanges themselves run on the library worker, in the bus's turns.
#pragma once

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Access.h"
#include "Bus.h"
#include "FramePort.h"
#include "LibraryWorker.h"

namespace orvod {

struct ApiReply {
    unsigned status = 200;
    nlohmann::json body;
};
using ApiDone = std::function<void(ApiReply)>;
using ResultsDone = std::function<void(std::vector<ExchangeResult>)>;

class WsSession;

class Api {
  public:
    Api(boost::asio::io_context& io, LibraryWorker& worker, std::map<int, Bus*> buses,
        std::map<int, FramePort*> framePorts, const Access& access);

    // method and target as in the request; authorized: the caller showed the token.
    void Dispatch(const std::string& method, const std::string& target, const nlohmann::json& body,
                  bool authorized, ApiDone done);
    bool ReadableWithoutToken() const { return !m_access.bClosedWithoutToken; }
    const Access& AccessRules() const { return m_access; }
    boost::asio::io_context& Io() { return m_io; }

    // Frames one after another, each in its own turn on the bus; done gets one result per frame.
    void RunFrames(int nBus, const std::string& client, std::vector<Frame> frames, ResultsDone done);
    // Called on the worker thread by every bus; hands the record to the WebSocket sessions watching.
    void OnTraffic(const TrafficRecord& record);

    std::set<WsSession*> sessions;
    // Its size, read by the buses' threads: with no session, traffic costs the network thread nothing.
    std::atomic<size_t> sessionCount{0};
    // GET /api/plant: every machine that the broker knows, when orvod follows the plant.
    std::function<nlohmann::json()> plant;

  private:
    ApiReply Error(unsigned status, const std::string& text) const;
    void ModuleRoute(int nBus, int nModule, const std::vector<std::string>& rest, const std::string& method,
                     const nlohmann::json& body, ApiDone done);
    void Parameter(int nBus, int nModule, const std::string& key, const std::string& kind,
                   const std::string& action, const std::string& method, const nlohmann::json& body,
                   ApiDone done);
    void Scan(int nBus, int nMax, bool authorized, ApiDone done);
    void StopAll(ApiDone done);

    boost::asio::io_context& m_io;
    LibraryWorker& m_worker;
    std::map<int, Bus*> m_buses;
    std::map<int, FramePort*> m_framePorts;
    const Access& m_access;
    std::map<int, std::vector<nlohmann::json>> m_scans;  // last scan per bus
};

}  // namespace orvod
