// The daemon's parts wired together: the buses on the library worker, their frame ports, the API's
// routes and HTTP server, and the MQTT bridge; and its life: start, serve, stop the motors, exit.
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
#include "MqttBridge.h"
#include "MqttClient.h"

namespace orvod {

class Daemon {
  public:
    explicit Daemon(DaemonSettings settings);
    ~Daemon();

    // Binds every listener, opens the buses and connects to the broker; -1 when all went well,
    // else the exit code, said on stderr.
    int Start();
    // Serves until SIGTERM or SIGINT, then stops the motors it moved; the exit code.
    int Run();

  private:
    int BindFailed(const std::string& what, unsigned short port, const boost::system::system_error& e) const;
    void Shutdown();

    DaemonSettings m_settings;
    boost::asio::ip::address m_address;
    boost::asio::io_context m_io;
    LibraryWorker m_worker;
    std::vector<std::unique_ptr<Bus>> m_buses;
    std::vector<std::unique_ptr<FramePort>> m_framePorts;
    std::map<int, Bus*> m_busByPort;
    std::map<int, FramePort*> m_framePortByBus;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<HttpServer> m_http;
    MqttClient m_mqttClient;
    std::unique_ptr<MqttBridge> m_mqtt;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_keepRunning;
};

}  // namespace orvod
