#include "Daemon.h"

#include <future>
#include <iostream>

#include "OrvoMotionApi.h"

namespace orvod {

using boost::asio::ip::tcp;

Daemon::Daemon(DaemonSettings settings) : m_settings(std::move(settings)) {}

Daemon::~Daemon() = default;

int Daemon::BindFailed(const std::string& what, unsigned short port,
                       const boost::system::system_error& e) const {
    if (e.code() == boost::asio::error::address_in_use) {
        std::cerr << "orvod: " << what << " " << m_settings.listen << ":" << port
                  << " is already in use (another orvod running?); not starting\n";
    } else {
        std::cerr << "orvod: cannot listen on " << m_settings.listen << ":" << port << " for " << what << ": "
                  << e.what() << "\n";
    }
    return 1;
}

int Daemon::Start() {
    m_address = boost::asio::ip::make_address(m_settings.listen);
    for (const BusConfig& c : m_settings.buses) {
        if (m_busByPort.count(c.nPortNum)) {
            std::cerr << "orvod: COM" << c.nPortNum << " is given twice\n";
            return 2;
        }
        m_buses.push_back(std::make_unique<Bus>(c));
        m_buses.back()->m_nTimeoutMs = m_settings.timeoutMs;
        m_busByPort[c.nPortNum] = m_buses.back().get();
    }

    // Bind everything before opening a port, so that a second daemon is told about the port it
    // collides on rather than about a busy serial line.
    for (auto& bus : m_buses) {
        if (bus->Config().nFramePort < 0) continue;
        unsigned short port = static_cast<unsigned short>(bus->Config().nFramePort);
        try {
            m_framePorts.push_back(std::make_unique<FramePort>(m_io, m_worker, *bus, m_settings.access,
                                                               tcp::endpoint(m_address, port),
                                                               m_settings.replyWindowMs));
        } catch (const boost::system::system_error& e) {
            return BindFailed("the frame port of COM" + std::to_string(bus->Config().nPortNum), port, e);
        }
        m_framePortByBus[bus->Config().nPortNum] = m_framePorts.back().get();
    }
    m_api = std::make_unique<Api>(m_io, m_worker, m_busByPort, m_framePortByBus, m_settings.access);
    m_http = std::make_unique<HttpServer>(m_io, *m_api, m_settings.webRoot, m_settings.httpLimits);
    if (m_settings.httpPort >= 0) {
        try {
            m_http->Listen(tcp::endpoint(m_address, static_cast<unsigned short>(m_settings.httpPort)));
        } catch (const boost::system::system_error& e) {
            return BindFailed("the API", static_cast<unsigned short>(m_settings.httpPort), e);
        }
    }

    std::promise<std::string> opened;
    m_worker.RunNow([&] {
        std::string openError;
        for (auto& bus : m_buses) {
            if (!bus->Open(openError)) break;
        }
        opened.set_value(openError);
    });
    std::string error = opened.get_future().get();
    if (!error.empty()) {
        std::cerr << "orvod: " << error << "\n";
        m_worker.Finish([] { ORVOTech_QDRV_CloseComm(-1); });
        return 1;
    }
    Api* api = m_api.get();
    for (auto& bus : m_buses) bus->onTraffic = [api](const TrafficRecord& record) { api->OnTraffic(record); };

    if (m_settings.bMqtt) {
        std::vector<int> ports;
        for (auto& bus : m_buses) ports.push_back(bus->Config().nPortNum);
        m_mqtt = std::make_unique<MqttBridge>(m_io, *m_api, ports, m_mqttClient, m_settings.mqttOptions);
        m_mqtt->Start();
        if (m_settings.mqttOptions.bPlant) {
            MqttBridge* mqtt = m_mqtt.get();
            m_api->plant = [mqtt] { return mqtt->Plant(); };
        }
        if (!m_mqttClient.Start(m_settings.mqttSettings, error)) {
            std::cerr << "orvod: " << error << "\n";
            m_worker.Finish([] { ORVOTech_QDRV_CloseComm(-1); });
            return 2;
        }
    }

    const std::string& listen = m_settings.listen;
    for (auto& [port, framePort] : m_framePortByBus) {
        std::cout << "frame-port " << port << " " << framePort->LocalPort() << "\n";
        std::cerr << "orvod: COM" << port << " shared on " << listen << ":" << framePort->LocalPort() << "\n";
    }
    if (m_settings.httpPort >= 0) {
        std::cout << "http " << m_http->LocalPort() << "\n";
        std::cerr << "orvod: dashboard on http://" << (m_address.is_v6() ? "[" + listen + "]" : listen) << ":"
                  << m_http->LocalPort() << "/"
                  << (m_settings.access.token.empty() ? "" : " (commands need the token)") << "\n";
    }
    std::cout << "ready" << std::endl;
    return -1;
}

void Daemon::Shutdown() {
    for (auto& framePort : m_framePorts) framePort->Stop();
    m_http->Stop();
    if (m_mqtt) m_mqtt->Stop();
    m_worker.Finish([this] {
        for (auto& bus : m_buses) bus->StopMovedModules();
        ORVOTech_QDRV_CloseComm(-1);
        boost::asio::post(m_io, [this] {
            // The motors first, the farewell to the broker after: it may be slow or away.
            if (m_mqtt) m_mqtt->Leave();
            m_keepRunning.reset();
            m_io.stop();
        });
    });
}

int Daemon::Run() {
    // Held until the worker's last job has stopped the motors: the network may go quiet before that.
    m_keepRunning.emplace(boost::asio::make_work_guard(m_io));
    boost::asio::signal_set signals(m_io, SIGTERM, SIGINT);
    signals.async_wait([this](boost::system::error_code, int signal) {
        std::cerr << "orvod: " << (signal == SIGTERM ? "SIGTERM" : "SIGINT")
                  << ": stopping the motors it moved, then exiting\n";
        Shutdown();
    });
    m_io.run();
    std::cerr << "orvod: stopped\n";
    return 0;
}

}  // namespace orvod
