/*
 * Puts the daemon together from its settings, runs it on one network loop, and takes it down with
 * the motors stopped first. Start binds the TCP ports, opens the devices and wires each bus to the
 * API, the recorder and MQTT; it must succeed before Run, which serves until a signal leads to
 * Shutdown. Work on the buses normally goes to m_worker, and its results come back through futures
 * or posts to m_io. SIGHUP leads to Reload, which swaps buses by way of RetireBus and AddBus. When
 * the process itself fails, EmergencyStop stops the motors before it ends.
 */
#include "Daemon.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <set>
#include <iostream>
#include <thread>

#include "Log.h"
#include "OrvoMotionApi.h"

namespace orvod {

using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

Daemon* g_daemon = nullptr;

// A fatal signal is handed to a thread of its own, which stops the motors in ordinary context (a
// signal handler may call almost nothing) and then ends the process with the signal's own action.
// How long a process that ends in a hurry waits for its last log lines to go out.
constexpr std::chrono::seconds kLastLinesTime{1};

sem_t g_fatal;
std::atomic<int> g_fatalSignal{0};

// Zero stands for no signal yet, so the exchange lets in only the first: with SIGSEGV (11) stored,
// a later SIGABRT finds 11 and posts nothing. Returning would run the faulting instruction again,
// so the thread waits here while Rescue works.
void OnFatalSignal(int signal) {
    int none = 0;
    if (g_fatalSignal.compare_exchange_strong(none, signal)) sem_post(&g_fatal);
    for (;;) pause();  // the rescue thread ends the process
}

void Rescue() {
    // sem_wait can return early when a signal interrupts it (EINTR); only a return of 0 means a
    // fatal signal was stored.
    while (sem_wait(&g_fatal) != 0) {
    }
    int signal = g_fatalSignal.load();
    alarm(10);  // a rescue that hangs is ended by the alarm
    if (g_daemon) g_daemon->EmergencyStop(std::string("fatal signal ") + strsignal(signal));
    FlushLog(kLastLinesTime);
    ::signal(signal, SIG_DFL);
    // With the default action back, the signal ends the process as if never caught, and the parent
    // sees it as the cause. The exit below is for the case that raise returns; for signal 11 its
    // code would be 139.
    raise(signal);
    std::_Exit(128 + signal);
}

void OnTerminate() {
    std::string what = "internal error";
    // An exception_ptr can be read only by rethrowing it. An exception not derived from
    // std::exception leaves the bare "internal error".
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what += std::string(": ") + e.what();
        } catch (...) {
        }
    }
    alarm(10);
    if (g_daemon) g_daemon->EmergencyStop(what);
    FlushLog(kLastLinesTime);
    std::_Exit(70);
}

}  // namespace

// The order matters: the daemon's pointer and the semaphore must be in place before the thread
// that waits on it starts, and the thread before the handlers that count on it.
void InstallLastResort(Daemon& daemon) {
    g_daemon = &daemon;
    std::set_terminate(OnTerminate);
    sem_init(&g_fatal, 0, 0);
    std::thread(Rescue).detach();
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
    // A client that hangs up must not end the daemon with a write to its socket.
    ::signal(SIGPIPE, SIG_IGN);
}

Daemon::Daemon(CommandLine line, DaemonSettings settings)
    : m_line(std::move(line)), m_settings(std::move(settings)) {}

Daemon::~Daemon() {
    if (g_daemon == this) g_daemon = nullptr;
}

// Called by the rescue thread, by OnTerminate and by Run, just before the process ends. Only the
// first call sends the stops; a later one returns at once.
void Daemon::EmergencyStop(const std::string& why) {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;
    Log(LogLevel::critical, why + ": stopping the motors it moved, then exiting");
    std::vector<Bus*> buses;
    for (auto& [port, bus] : m_buses) buses.push_back(bus.get());
    // On the worker, where the buses' exchanges belong; from here if the worker does not answer
    // (it may be the thread that failed).
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    // The job owns a copy of the bus list and a share of the promise, because it may run after
    // this function has stopped waiting; references to locals would dangle by then.
    m_worker.RunNow([buses, done] {
        for (Bus* bus : buses) bus->StopMovedModules();
        done->set_value();
    });
    // Three seconds here and one for the log lines fit in the ten that the alarm in Rescue and
    // OnTerminate allows, which leaves the rest for stopping from this thread.
    if (stopped.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        Log(LogLevel::critical, "the library worker does not answer: stopping from this thread");
        for (Bus* bus : buses) bus->StopMovedModules();
    }
}

int Daemon::BindFailed(const std::string& what, unsigned short port,
                       const boost::system::system_error& e) const {
    if (e.code() == boost::asio::error::address_in_use) {
        LogAt(LogLevel::error) << what << " " << m_settings.listen << ":" << port
                               << " is already in use (another orvod running?); not starting";
    } else {
        LogAt(LogLevel::error) << "cannot listen on " << m_settings.listen << ":" << port << " for " << what
                               << ": " << e.what();
    }
    return 1;
}

// Adds one bus while the daemon runs. The frame port is bound before the device is opened, and the
// maps are filled only at the end, so a failure in either leaves them as they were. bindError
// tells the caller that the failure has already been logged.
bool Daemon::AddBus(const BusConfig& config, std::string& error, bool& bindError) {
    bindError = false;
    auto bus = std::make_unique<Bus>(config);
    bus->m_nTimeoutMs = m_settings.timeoutMs;
    std::unique_ptr<FramePort> framePort;
    if (config.nFramePort >= 0) {
        unsigned short port = static_cast<unsigned short>(config.nFramePort);
        try {
            framePort = std::make_unique<FramePort>(m_io, m_worker, *bus, m_settings.access,
                                                    tcp::endpoint(m_address, port), m_settings.replyWindowMs);
        } catch (const boost::system::system_error& e) {
            bindError = true;
            error = "the frame port of COM" + std::to_string(config.nPortNum);
            BindFailed(error, port, e);
            return false;
        }
    }
    bus->MapDevice();
    std::promise<std::string> opened;
    Bus* raw = bus.get();
    m_worker.RunNow([&opened, raw] {
        std::string openError;
        raw->Open(openError);
        opened.set_value(openError);
    });
    error = opened.get_future().get();
    if (!error.empty()) {
        if (framePort) framePort->Stop();
        return false;
    }
    if (m_api) WireBus(*bus);
    if (framePort) m_framePorts[config.nPortNum] = std::move(framePort);
    m_buses[config.nPortNum] = std::move(bus);
    return true;
}

// False only when a history file was named in the settings and cannot be opened. Otherwise a
// recorder is made, with a null history when nothing is stored, so later code need not check for
// the recorder itself. m_api must exist already.
bool Daemon::OpenHistory() {
    std::optional<std::string> path =
        ResolveHistoryPath(m_settings.history, std::getenv("STATE_DIRECTORY"), m_settings.configFile);
    std::unique_ptr<History> history;
    if (path) {
        HistoryOptions options;
        options.path = *path;
        options.maxAge = m_settings.historyMaxAge;
        options.maxBytes = m_settings.historyMaxBytes;
        options.defaultSampleRate = m_settings.historyRate;
        options.log = [](const std::string& line) { Log(LogLevel::warning, line); };
        std::string error;
        history = History::Open(options, error);
        if (!history) {
            // A file named on purpose is a promise to record: not kept, the daemon does not start.
            if (!m_settings.history.empty()) {
                Log(LogLevel::error, error + "; not starting (--history off records nothing)");
                return false;
            }
            Log(LogLevel::warning, error + "; recording nothing (--history FILE puts it elsewhere)");
        } else {
            LogAt(LogLevel::info) << "history in " << *path;
        }
    }
    m_recorder = std::make_unique<Recorder>(m_io, m_worker, m_metrics, std::move(history));
    m_api->recorder = m_recorder.get();
    return true;
}

// The plant page's trends: queried on their own thread, answered on the network thread.
void Daemon::WirePlantTrends() {
    m_plantTrends = std::make_unique<orvo_plant::PlantTrends>(*m_settings.plantConninfo);
    orvo_plant::PlantTrends* trends = m_plantTrends.get();
    boost::asio::io_context* io = &m_io;
    m_api->plantTrends = [trends, io](const std::string& query, ApiDone done) {
        orvo_plant::TrendQuery trend;
        std::string error;
        if (!orvo_plant::ParseTrendQuery(query, orvo_plant::NowMs(), trend, error))
            return done({400, {{"error", error}}});
        trends->Query(trend, [io, done](unsigned status, nlohmann::json body) {
            boost::asio::post(*io, [done, status, body = std::move(body)]() mutable {
                done({status, std::move(body)});
            });
        });
    };
}

// Hooks a bus's events to the API, the recorder, MQTT and the record of moving modules.
// OpenHistory must have run, since m_recorder is used without a check, and m_record must be
// settled, since its pointer is taken once here. The hooks hold plain pointers to objects the
// daemon owns.
void Daemon::WireBus(Bus& bus) {
    Api* api = m_api.get();
    const int nBus = bus.Config().nPortNum;
    BusRecorder* recorder = &m_recorder->ForBus(nBus);
    bus.onTraffic = [api, recorder](const TrafficRecord& record) {
        api->OnTraffic(record);
        recorder->OnExchange(record);
    };
    bus.onClient = [recorder](const std::string& client, bool joined) { recorder->OnClient(client, joined); };
    bus.onCommand = [recorder](const TrafficRecord& record) { recorder->OnFrameCommand(record); };
    auto fp = m_framePorts.find(nBus);
    // The last function adds the MQTT bridge to the API's sessions: three sessions and a bridge
    // give 4. It looks at m_mqtt when called, as Start makes the bridge only after wiring the
    // buses.
    m_recorder->AddBus(
        bus, fp != m_framePorts.end() ? fp->second.get() : nullptr,
        [api, nBus] { return api->KnownModules(nBus); },
        [this, api] { return api->sessionCount.load() + (m_mqtt ? 1 : 0); });
    bus.onState = [this, recorder](int nPortNum, BusState state) {
        recorder->OnState(state);
        boost::asio::post(m_io, [this, nPortNum, state] {
            if (m_mqtt) m_mqtt->BusState(nPortNum, BusStateName(state));
        });
    };
    MotionRecord* record = m_record.get();
    if (record) {
        bus.onMoving = [record](const BusConfig& config, const std::set<uint8_t>& moving) {
            record->Update(config, moving);
        };
    }
    Bus* raw = &bus;
    // Maintain is what reopens a device that went away; it returns the time at which it wants to
    // be called again.
    m_worker.SetIdleWork(bus.Config().nPortNum, [raw] { return raw->Maintain(); });
}

// Lets a bus go in steps: no more reopening, recording or frame clients, and last a job that stops
// its motors and closes it. The API keeps its pointers to the bus until PublishBuses is called.
void Daemon::RetireBus(int nPort) {
    // A bus let go is not reopened.
    m_worker.SetIdleWork(nPort, {});
    m_recorder->RemoveBus(nPort);
    auto fp = m_framePorts.find(nPort);
    if (fp != m_framePorts.end()) {
        fp->second->Stop();
        m_retiredFramePorts.push_back(std::move(fp->second));
        m_framePorts.erase(fp);
    }
    auto it = m_buses.find(nPort);
    if (it == m_buses.end()) return;
    Bus* bus = it->second.get();
    // In the bus's own turn: the motors this daemon moved there stop before it lets the line go.
    m_worker.Submit(m_worker.AddRequester(nPort, "reload"), [bus] {
        bus->StopMovedModules();
        bus->Close();
    });
    // The job above holds a plain pointer to the bus, so the bus must live on after leaving
    // m_buses.
    m_retiredBuses.push_back(std::move(it->second));
    m_buses.erase(it);
}

// The API gets plain pointers in maps built afresh, which do not follow m_buses: this must be
// called again after each change of it.
void Daemon::PublishBuses() {
    std::map<int, Bus*> buses;
    std::map<int, FramePort*> framePorts;
    for (auto& [port, bus] : m_buses) buses[port] = bus.get();
    for (auto& [port, framePort] : m_framePorts) framePorts[port] = framePort.get();
    m_api->SetBuses(buses, framePorts);
}

// Gives -1 when the daemon is up and Run may follow; 1 when a port cannot be bound, a named
// history cannot be opened or a device fails to open; 2 when an MQTT client does not start.
int Daemon::Start() {
    m_address = boost::asio::ip::make_address(m_settings.listen);
    m_worker.SetBusyPoll(std::chrono::microseconds(m_settings.busyPollUs));
    m_api = std::make_unique<Api>(m_io, m_worker, std::map<int, Bus*>(), std::map<int, FramePort*>(),
                                  m_settings.access);
    m_api->jogDeadman = std::chrono::milliseconds(m_settings.jogDeadmanMs);
    m_http = std::make_unique<HttpServer>(m_io, *m_api, m_settings.webRoot, m_settings.httpLimits);

    // Bind everything before opening a port, so that a second daemon is told about the port it
    // collides on rather than about a busy serial line.
    std::vector<std::pair<BusConfig, std::unique_ptr<FramePort>>> bound;
    std::vector<std::unique_ptr<Bus>> buses;
    for (const BusConfig& c : m_settings.buses) {
        buses.push_back(std::make_unique<Bus>(c));
        buses.back()->m_nTimeoutMs = m_settings.timeoutMs;
        if (c.nFramePort < 0) continue;
        unsigned short port = static_cast<unsigned short>(c.nFramePort);
        try {
            m_framePorts[c.nPortNum] =
                std::make_unique<FramePort>(m_io, m_worker, *buses.back(), m_settings.access,
                                            tcp::endpoint(m_address, port), m_settings.replyWindowMs);
        } catch (const boost::system::system_error& e) {
            return BindFailed("the frame port of COM" + std::to_string(c.nPortNum), port, e);
        }
    }
    // Moving the unique_ptr moves only the pointer: the Bus stays at its address, so the reference
    // each FramePort was built with stays valid.
    for (auto& bus : buses) m_buses[bus->Config().nPortNum] = std::move(bus);
    if (m_settings.httpPort >= 0) {
        try {
            m_http->Listen(tcp::endpoint(m_address, static_cast<unsigned short>(m_settings.httpPort)));
        } catch (const boost::system::system_error& e) {
            return BindFailed("the API", static_cast<unsigned short>(m_settings.httpPort), e);
        }
    }

    if (!OpenHistory()) return 1;

    // The environment is set before any thread of the worker reads it.
    for (auto& [port, bus] : m_buses) bus->MapDevice();
    std::promise<std::string> opened;
    // All devices are opened in one job, which ends at the first failure with its text in
    // openError. The captures by reference hold because this thread waits for the future below.
    m_worker.RunNow([&] {
        std::string openError;
        for (auto& [port, bus] : m_buses) {
            if (!bus->Open(openError)) break;
        }
        opened.set_value(openError);
    });
    std::string error = opened.get_future().get();
    if (!error.empty()) {
        Log(LogLevel::error, error);
        m_worker.Finish([] { ORVOTech_QDRV_CloseComm(-1); });
        return 1;
    }
    if (std::optional<std::string> path = ResolveMotionRecordPath(
            m_settings.stateFile, std::getenv("STATE_DIRECTORY"), m_settings.configFile)) {
        // A daemon that starts owns no motion: what an earlier one left was for its ExecStopPost.
        // Only once its ports are its own, so that a second daemon refused does not touch it.
        m_record = std::make_unique<MotionRecord>(*path);
        std::string error;
        if (m_record->Reset(error)) {
            LogAt(LogLevel::info) << "modules set moving are recorded in " << *path;
        } else {
            LogAt(LogLevel::warning) << "cannot keep the record of moving modules: " << error
                                     << "; a daemon killed will leave its motors to --stop-recorded unseen";
            m_record.reset();
        }
    }
    for (auto& [port, bus] : m_buses) WireBus(*bus);
    PublishBuses();

    if (m_settings.bMqtt) {
        std::vector<int> ports;
        for (auto& [port, bus] : m_buses) ports.push_back(port);
        m_mqtt = std::make_unique<MqttBridge>(m_io, *m_api, ports, m_mqttClient, m_settings.mqttOptions);
        const MqttOptions& options = m_mqtt->Options();
        if (!options.homeAssistantPrefix.empty()) {
            m_homeAssistant = std::make_unique<HomeAssistantDiscovery>(options, m_mqttClient);
            m_mqtt->AddListener(m_homeAssistant.get());
        }
        if (!options.sparkplugGroup.empty()) {
            m_sparkplug = std::make_unique<SparkplugNode>(m_io, *m_mqtt, m_sparkplugClient, ports);
            m_mqtt->AddListener(m_sparkplug.get());
            m_sparkplug->Start();
        }
        m_mqtt->Start();
        m_recorder->SetMqttConnected([this] { return m_mqttClient.Connected(); });
        if (m_settings.mqttOptions.bPlant) {
            MqttBridge* mqtt = m_mqtt.get();
            m_api->plant = [mqtt] { return mqtt->Plant(); };
        }
        if (m_settings.plantConninfo) WirePlantTrends();
        // The clients start last, once the bridge and its listeners are in place to take what
        // arrives. The Sparkplug client is started only if the first one did start.
        if (!m_mqttClient.Start(m_settings.mqttSettings, error) ||
            (m_sparkplug &&
             !m_sparkplugClient.Start(m_sparkplug->Settings(m_settings.mqttSettings), error))) {
            Log(LogLevel::error, error);
            m_worker.Finish([] { ORVOTech_QDRV_CloseComm(-1); });
            return 2;
        }
    }

    const std::string& listen = m_settings.listen;
    for (auto& [port, framePort] : m_framePorts) {
        std::cout << "frame-port " << port << " " << framePort->LocalPort() << "\n";
        LogAt(LogLevel::info) << "COM" << port << " shared on " << listen << ":" << framePort->LocalPort();
    }
    if (m_settings.httpPort >= 0) {
        std::cout << "http " << m_http->LocalPort() << "\n";
        LogAt(LogLevel::info) << "dashboard on http://" << (m_address.is_v6() ? "[" + listen + "]" : listen)
                              << ":" << m_http->LocalPort() << "/"
                              << (m_settings.access.token.empty() ? "" : " (commands need the token)");
    }
    std::cout << "ready" << std::endl;
    return -1;
}

// Reads the settings again and applies what can change in a running daemon. Buses no longer wanted
// are let go before new ones are added, so a bus whose device, baud rate or frame port changed is
// retired and then added afresh under the same port number.
void Daemon::Reload() {
    if (m_line.configFile.empty()) {
        Log(LogLevel::notice, "SIGHUP: no --config file to read again; nothing changed");
        return;
    }
    DaemonSettings next;
    std::string error;
    if (!LoadSettings(m_line, next, error)) {
        Log(LogLevel::error, "SIGHUP: " + error + "; the settings in use are kept");
        return;
    }
    // Who may connect and command changes at once: every reader of the rules runs on this thread.
    static const std::set<std::string> live = {"buses",         "timeout",  "mqtt",
                                               "token_file",    "allow",    "origins",
                                               "without_token", "departed", "jog_deadman_ms"};
    bool accessChanged = m_settings.access.token != next.access.token ||
                         m_settings.access.origins != next.access.origins ||
                         m_settings.access.bClosedWithoutToken != next.access.bClosedWithoutToken ||
                         m_settings.access.allowed.size() != next.access.allowed.size();
    // The loop runs only if the sizes matched above, so i is valid for both lists. Order counts:
    // the same networks in another order are taken as a change.
    for (size_t i = 0; !accessChanged && i < next.access.allowed.size(); ++i) {
        accessChanged = m_settings.access.allowed[i].base != next.access.allowed[i].base ||
                        m_settings.access.allowed[i].nPrefix != next.access.allowed[i].nPrefix;
    }
    if (accessChanged) {
        m_settings.access = next.access;
        Log(LogLevel::notice, "SIGHUP: the token, the allowed networks and Origins as the file has them now");
    }
    // What cannot change while the daemon runs is said, and left as it is.
    auto compare = [&](const json& before, const json& after, const json& given, const std::string& prefix) {
        std::set<std::string> keys;
        for (const auto& item : before.items()) keys.insert(item.key());
        for (const auto& item : after.items()) keys.insert(item.key());
        for (const std::string& key : keys) {
            if (prefix.empty() && live.count(key)) continue;
            if (given.is_object() && given.contains(key)) continue;  // the command line's, unchanged
            json a = before.is_object() && before.contains(key) ? before[key] : json();
            json b = after.is_object() && after.contains(key) ? after[key] : json();
            if (a != b)
                Log(LogLevel::warning,
                    "SIGHUP: " + prefix + key + " cannot change while orvod runs; restart it");
        }
    };
    compare(m_settings.fileValues, next.fileValues, m_line.given, "");
    // mqtt is among the live keys, so the call above passes over it; this one goes through its
    // keys one by one. The live list is not applied here, as the prefix is not empty.
    compare(m_settings.fileValues.value("mqtt", json::object()),
            next.fileValues.value("mqtt", json::object()), m_line.given.value("mqtt", json::object()),
            "mqtt.");

    // The buses: a bus whose settings are the same keeps its device and its frame clients.
    std::map<int, BusConfig> wanted;
    for (const BusConfig& c : next.buses) wanted[c.nPortNum] = c;
    std::vector<int> gone;
    // Collected first and retired later, because RetireBus erases from m_buses, which must not
    // happen during a loop over it. A change of the departed policy or the sample rate alone does
    // not put a bus on this list.
    for (auto& [port, bus] : m_buses) {
        auto it = wanted.find(port);
        const BusConfig& now = bus->Config();
        if (it == wanted.end() || it->second.device != now.device || it->second.nBaud != now.nBaud ||
            it->second.nFramePort != now.nFramePort)
            gone.push_back(port);
    }
    for (auto& [port, bus] : m_buses) {
        auto it = wanted.find(port);
        if (it == wanted.end() || it->second.departed == bus->DepartedPolicy()) continue;
        bus->SetDeparted(it->second.departed);
        LogAt(LogLevel::notice) << "SIGHUP: COM" << port
                                << ": departed clients' motion: " << DepartedName(it->second.departed);
    }
    if (next.jogDeadmanMs != m_settings.jogDeadmanMs) {
        m_settings.jogDeadmanMs = next.jogDeadmanMs;
        m_api->jogDeadman = std::chrono::milliseconds(next.jogDeadmanMs);
        LogAt(LogLevel::notice) << "SIGHUP: jog deadman " << next.jogDeadmanMs << " ms";
    }
    // A bus's own sample rate takes effect at once, its device and clients kept.
    if (History* history = m_recorder->Store()) {
        for (auto& [port, bus] : m_buses) {
            auto it = wanted.find(port);
            if (it == wanted.end() || std::find(gone.begin(), gone.end(), port) != gone.end()) continue;
            // A negative rate means the daemon's own: with -1 here and 10 for the daemon the bus
            // gets 10, while 0 stays 0.
            const double rate = it->second.historyRate >= 0 ? it->second.historyRate : m_settings.historyRate;
            if (history->SampleRate(port, -1) == rate) continue;
            history->SetSampleRate(port, -1, rate);
            LogAt(LogLevel::notice) << "SIGHUP: COM" << port << " recorded at " << rate
                                    << " samples a second";
        }
    }
    for (int port : gone) {
        RetireBus(port);
        LogAt(LogLevel::notice) << "SIGHUP: COM" << port << " let go (its moved motors stopped)";
    }
    if (next.timeoutMs != m_settings.timeoutMs) {
        // Set before buses are added below, so that AddBus gives them the new value. The buses
        // already there get it in their own turn, since the field is a plain one that belongs to
        // the bus's thread.
        m_settings.timeoutMs = next.timeoutMs;
        for (auto& [port, bus] : m_buses) {
            Bus* raw = bus.get();
            unsigned timeoutMs = next.timeoutMs;
            m_worker.Submit(m_worker.AddRequester(port, "reload"),
                            [raw, timeoutMs] { raw->m_nTimeoutMs = timeoutMs; });
        }
        LogAt(LogLevel::notice) << "SIGHUP: reply time-out " << next.timeoutMs << " ms";
    }
    bool changed = !gone.empty();
    for (auto& [port, config] : wanted) {
        // What is left is new or was retired above. A bus that fails to open stays out of m_buses,
        // so the next SIGHUP tries it again.
        if (m_buses.count(port)) continue;
        bool bindError = false;
        if (!AddBus(config, error, bindError)) {
            if (!bindError)
                Log(LogLevel::error, "SIGHUP: " + error + "; COM" + std::to_string(port) + " left out");
            continue;
        }
        changed = true;
        auto fp = m_framePorts.find(port);
        if (fp != m_framePorts.end()) {
            std::cout << "frame-port " << port << " " << fp->second->LocalPort() << std::endl;
            LogAt(LogLevel::notice) << "SIGHUP: COM" << port << " shared on " << m_settings.listen << ":"
                                    << fp->second->LocalPort();
        } else {
            LogAt(LogLevel::notice) << "SIGHUP: COM" << port << " opened";
        }
    }
    if (changed) {
        PublishBuses();
        if (m_mqtt) {
            std::vector<int> ports;
            for (auto& [port, bus] : m_buses) ports.push_back(port);
            m_mqtt->SetBuses(ports);
        }
    }
    // Kept even for keys that did not take effect, so that the next SIGHUP reports only what has
    // changed since this one.
    m_settings.fileValues = next.fileValues;
    std::cout << "reloaded" << std::endl;
}

// Ends the daemon in order: first the network side stops, then the worker's last job stops the
// motors and closes the devices, then come the MQTT farewell and the end of the loop. A second
// call does nothing.
void Daemon::Shutdown() {
    if (m_bStopping) return;
    m_bStopping = true;
    if (m_signals) m_signals->cancel();
    for (auto& [port, framePort] : m_framePorts) framePort->Stop();
    m_http->Stop();
    if (m_mqtt) m_mqtt->Stop();
    if (m_sparkplug) m_sparkplug->Stop();
    m_worker.Finish([this] {
        for (auto& [port, bus] : m_buses) bus->StopMovedModules();
        ORVOTech_QDRV_CloseComm(-1);
        // Back to the network thread for the bridges. stop ends run even with handlers still
        // pending; Run takes up the ready ones afterwards.
        boost::asio::post(m_io, [this] {
            // The motors first, the farewell to the broker after: it may be slow or away.
            if (m_mqtt) m_mqtt->Leave();
            if (m_sparkplug) m_sparkplug->Leave();
            m_keepRunning.reset();
            m_io.stop();
        });
    });
}

void Daemon::WaitForSignals() {
    // async_wait reports one signal, so the wait is begun anew after each that does not end the
    // daemon. The cancel in Shutdown arrives here as an error, and no new wait follows.
    m_signals->async_wait([this](boost::system::error_code error, int signal) {
        if (error) return;
        if (signal == SIGHUP) {
            Log(LogLevel::notice,
                "SIGHUP: reading " +
                    (m_line.configFile.empty() ? std::string("nothing") : m_line.configFile) + " again");
            Reload();
        } else if (signal == SIGUSR1 || signal == SIGUSR2) {
            LogAt(LogLevel::notice) << strsignal(signal) << ": ignored";
        } else {
            LogAt(LogLevel::notice) << strsignal(signal) << ": stopping the motors it moved, then exiting";
            Shutdown();
            return;
        }
        WaitForSignals();
    });
}

int Daemon::Run() {
    // Held until the worker's last job has stopped the motors: the network may go quiet before that.
    m_keepRunning.emplace(boost::asio::make_work_guard(m_io));
    m_signals.emplace(m_io, SIGTERM, SIGINT, SIGQUIT);
    m_signals->add(SIGHUP);
    // The default action of SIGUSR1 and SIGUSR2 would end the process with its motors running;
    // taken here, they are only logged.
    m_signals->add(SIGUSR1);
    m_signals->add(SIGUSR2);
    WaitForSignals();
    try {
        m_io.run();
    } catch (const std::exception& e) {
        // An exception out of a handler leaves the loop with motors perhaps moving, so they are
        // stopped before the process ends, without unwinding, with code 70.
        EmergencyStop(std::string("internal error: ") + e.what());
        FlushLog(kLastLinesTime);
        std::_Exit(70);
    }
    // The API's connections end here, while what their handlers hold (the server, the worker)
    // is still there: closed, their handlers are ready at once.
    m_http->Stop();
    // A stopped io_context runs nothing until restart is called. poll then runs what is ready
    // without waiting, and the loop goes on until a round runs none, since a handler may make
    // others ready.
    m_io.restart();
    while (m_io.poll() > 0) {
    }
    // Closed after the last handlers, which may still reach the recorder through the API.
    m_recorder->Close();
    Log(LogLevel::info, "stopped");
    return 0;
}

}  // namespace orvod
