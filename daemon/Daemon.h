// The daemon's parts wired together: the buses on the library worker, their frame ports, the API's
// routes and HTTP server, and the MQTT bridge; and its life: start, serve, reload, stop the motors,
// exit, also when something fails that should not.
#pragma once

#include <boost/asio.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Api.h"
#include "Bus.h"
#include "DaemonOptions.h"
#include "FramePort.h"
#include "HttpServer.h"
#include "LibraryWorker.h"
#include "Metrics.h"
#include "MqttBridge.h"
#include "MqttClient.h"
#include "HomeAssistant.h"
#include "Sparkplug.h"
#include "MotionRecord.h"
#include "Recorder.h"
#include "PlantDb.h"
#include "PlantTrends.h"

namespace orvod {

class Daemon {
  public:
    Daemon(CommandLine line, DaemonSettings settings);
    ~Daemon();

    // Binds every listener, opens the buses and connects to the broker; -1 when all went well,
    // else the exit code, said on stderr.
    int Start();
    // Serves until SIGTERM, SIGINT or SIGQUIT, then stops the motors it moved; the exit code.
    // SIGHUP reads the configuration file again.
    int Run();

    // The last resort, from any thread, when the daemon cannot go on (an exception out of the event
    // loop, std::terminate, a fatal signal): stops every module it set moving, once, then returns.
    void EmergencyStop(const std::string& why);

  private:
    // The history as the settings have it (none when off); false when an explicit file cannot be used.
    bool OpenHistory();
    int BindFailed(const std::string& what, unsigned short port, const boost::system::system_error& e) const;
    // A bus with its frame port and device opened; false with the reason (nothing kept then).
    bool AddBus(const BusConfig& config, std::string& error, bool& bindError);
    // Its traffic to the API and the recorder, its state to MQTT and the recorder, its reopening to
    // its thread's idle time.
    void WireBus(Bus& bus);
    void WirePlantTrends();
    void RetireBus(int nPort);
    void PublishBuses();
    void Reload();
    void Shutdown();
    void WaitForSignals();

    CommandLine m_line;
    DaemonSettings m_settings;
    boost::asio::ip::address m_address;
    boost::asio::io_context m_io;
    // Before the worker: its last sockets and jobs still report to them as it ends.
    Metrics m_metrics;
    std::unique_ptr<Recorder> m_recorder;
    LibraryWorker m_worker;
    std::map<int, std::unique_ptr<Bus>> m_buses;
    std::map<int, std::unique_ptr<FramePort>> m_framePorts;
    // Buses taken out by a reload: their frame clients may still hold them.
    std::vector<std::unique_ptr<Bus>> m_retiredBuses;
    std::vector<std::unique_ptr<FramePort>> m_retiredFramePorts;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<HttpServer> m_http;
    MqttClient m_mqttClient;
    std::unique_ptr<MqttBridge> m_mqtt;
    std::unique_ptr<MotionRecord> m_record;  // none: --state-file off, or no place for it
    std::unique_ptr<SparkplugNode> m_sparkplug;
    std::unique_ptr<HomeAssistantDiscovery> m_homeAssistant;
    MqttClient m_sparkplugClient;  // the edge node's own connection; ended before the node goes
    std::unique_ptr<orvo_plant::PlantTrends> m_plantTrends;
    std::optional<boost::asio::signal_set> m_signals;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_keepRunning;
    bool m_bStopping = false;
};

// Installs the last-resort handlers (std::terminate, fatal signals) for this daemon.
void InstallLastResort(Daemon& daemon);

}  // namespace orvod
