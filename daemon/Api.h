// The JSON API's routes: a request (method, path, body) to the exchanges it takes and the reply, the
// same whether it came over HTTP, a WebSocket or MQTT. Everything here runs on the network thread;
// the exchanges themselves run on the library worker, in the bus's turns.
#pragma once

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Access.h"
#include "Bus.h"
#include "BusActivity.h"
#include "FramePort.h"
#include "LibraryWorker.h"

namespace orvod {

struct ApiReply {
    ApiReply() = default;
    ApiReply(unsigned nStatus, nlohmann::json value) : status(nStatus), body(std::move(value)) {}
    unsigned status = 200;
    nlohmann::json body;
    // A reply that is not JSON (a CSV export): its text and type, and the file name offered.
    std::string text;
    std::string contentType;
    std::string fileName;
};
using ApiDone = std::function<void(ApiReply)>;
using ResultsDone = std::function<void(std::vector<ExchangeResult>)>;

// One party that asks the API for work: an HTTP peer address, a WebSocket session or the MQTT
// bridge. It takes its turns on each bus as one client, however many requests it has running, and
// when it goes (the last reference dropped) its queued work is dropped with it.
class Caller {
  public:
    // name: who it is in the log and the traffic view; readOnly: it has not shown the token.
    Caller(LibraryWorker& worker, std::string name, bool readOnly);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    const std::string& Name() const { return m_name; }
    bool ReadOnly() const { return m_bReadOnly; }
    std::shared_ptr<Requester> On(int nBus);

  private:
    LibraryWorker& m_worker;
    std::string m_name;
    bool m_bReadOnly;
    std::map<int, std::shared_ptr<Requester>> m_requesters;
};

struct ApiRequest {
    std::string method;  // GET, POST, PUT
    std::string target;  // path and query
    nlohmann::json body = nlohmann::json::object();
    bool authorized = false;  // the caller showed the token
    std::shared_ptr<Caller> caller;
};

class WsSession;
class Recorder;

// The HTTP status for an exchange's result: 200, 504 for no reply, 503 for a bus that is down.
unsigned HttpStatusFor(int nResult);

class Api {
  public:
    Api(boost::asio::io_context& io, LibraryWorker& worker, std::map<int, Bus*> buses,
        std::map<int, FramePort*> framePorts, const Access& access);

    // The buses after a reload of the configuration.
    void SetBuses(std::map<int, Bus*> buses, std::map<int, FramePort*> framePorts);

    void Dispatch(const ApiRequest& request, ApiDone done);
    // Whether a request with this method and target spends time on a bus: such requests take the
    // Origin check of commands, GETs too.
    static bool UsesBus(const std::string& method, const std::string& target);

    bool ReadableWithoutToken() const { return !m_access.bClosedWithoutToken; }
    const Access& AccessRules() const { return m_access; }
    boost::asio::io_context& Io() { return m_io; }
    LibraryWorker& Worker() { return m_worker; }
    // The baud rate of a bus, or 0 when there is no such bus.
    int BusBaud(int nBus) const {
        auto it = m_buses.find(nBus);
        return it == m_buses.end() ? 0 : it->second->Config().nBaud;
    }

    // Frames one after another, each in its own turn on the bus; done gets one result per frame.
    // Nothing is done, and done not called, once the caller has gone.
    void RunFrames(int nBus, const std::shared_ptr<Caller>& caller, std::vector<Frame> frames,
                   ResultsDone done);
    // A stop to one module ahead of every turn on its bus, sent as client's, whether or not client
    // is still there: the stop of a jog whose renewals ended, or whose session closed.
    void StopModule(int nBus, uint8_t nModuleId, const std::string& client);
    // The client has gone: each bus applies its departed policy to what the client set moving there.
    void ClientLeft(const std::string& client);
    bool HasBus(int nBus) const { return m_buses.count(nBus) != 0; }
    // A jog stops when its renewals stop for longer than this.
    std::chrono::milliseconds jogDeadman{300};

    // Called on the worker thread by every bus; hands the record to the WebSocket sessions watching.
    void OnTraffic(const TrafficRecord& record);

    std::set<WsSession*> sessions;
    // Its size, read by the buses' threads: with no session, traffic costs the network thread nothing.
    std::atomic<size_t> sessionCount{0};
    // GET /api/plant: every machine that the broker knows, when orvod follows the plant.
    std::function<nlohmann::json()> plant;
    // The metrics and the history; none in a daemon that keeps neither.
    Recorder* recorder = nullptr;
    // The modules the last scans of the bus found, absent ones left out.
    std::vector<int> KnownModules(int nBus) const;
    // GET /api/plant/trends?QUERY: a module's trends from the plant's database, when orvod has one.
    std::function<void(const std::string& query, ApiDone done)> plantTrends;

  private:
    ApiReply Error(unsigned status, const std::string& text) const;
    // A bus's state and counters, as /api/stats and the bus's own route give them.
    nlohmann::json BusStats(int port, const Bus& bus) const;
    // The clients connected to a bus, then those seen on it lately.
    nlohmann::json Clients(int nBus) const;
    void Route(const ApiRequest& request, ApiDone done);
    void ModuleRoute(const ApiRequest& request, int nBus, int nModule, const std::vector<std::string>& rest,
                     const nlohmann::json& body, ApiDone done);
    void Parameter(const ApiRequest& request, int nBus, int nModule, const std::string& key,
                   const std::string& kind, const std::string& action, const nlohmann::json& body,
                   ApiDone done);
    void Scan(const std::shared_ptr<Caller>& caller, int nBus, int nMax, ApiDone done);
    // .../parameters/file (ApiParamsFile.cpp): the download, and a load's steps, each a turn on the bus.
    void ParameterFile(const ApiRequest& request, int nBus, int nModule, const std::string& query,
                       ApiDone done);
    void SaveParameterFile(const ApiRequest& request, int nBus, uint8_t id, ApiDone done);
    void WriteParameterChanges(const std::shared_ptr<Caller>& caller, const std::shared_ptr<void>& load,
                               size_t next, ApiDone done);
    void ReadParametersBack(const std::shared_ptr<Caller>& caller, const std::shared_ptr<void>& load,
                            ApiDone done);
    void StopAll(const std::shared_ptr<Caller>& caller, ApiDone done);
    void HistoryRoute(const ApiRequest& request, const std::vector<std::string>& parts,
                      const std::string& query, ApiDone done);
    void CaptureRoute(int nBus, const nlohmann::json& body, ApiDone done);
    // The event of a command that changes a module, to the history.
    void RecordCommand(const ApiRequest& request, const ApiReply& reply);

    boost::asio::io_context& m_io;
    LibraryWorker& m_worker;
    std::map<int, Bus*> m_buses;
    std::map<int, FramePort*> m_framePorts;
    const Access& m_access;
    std::map<int, std::vector<nlohmann::json>> m_scans;  // last scan per bus
    BusActivity m_activity;
};

}  // namespace orvod
