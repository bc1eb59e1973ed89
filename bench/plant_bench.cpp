// orvo-plant-bench: a plant on one machine. N orvod daemons, each on its own simulated bus of M
// modules, on one mosquitto; a client of the broker measures commands (publish to reply) and
// status changes (a change on the bus to its status message), against baselines taken in the same
// run: a message through the broker and back, and an exchange through a daemon's frame port.
//
//   orvo-plant-bench [--machines 50] [--modules 4] [--rate 1] [--commands 2000] [--window 10]
//
// Prints rows of the results table (Markdown) on stdout and details on stderr. Not a test.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MqttHarness.h"
#include "SimProcess.h"
#include "TestSupport.h"

using namespace orvotest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int machines = 50;
    int modules = 4;
    double rate = 1.0;
    int commands = 2000;
    double windowS = 10;
};

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t at = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

// CPU seconds a process has used: user and system time from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The measuring client: every message it receives goes to waiters by topic.
class Client {
  public:
    explicit Client(unsigned short port) {
        m_mosq = mosquitto_new("orvo-plant-bench", true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<Client*>(self)->OnMessage(m->topic, std::string(static_cast<const char*>(m->payload),
                                                                        static_cast<size_t>(m->payloadlen)));
        });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
        mosquitto_loop_start(m_mosq);
    }
    ~Client() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    void Subscribe(const std::string& pattern) { mosquitto_subscribe(m_mosq, nullptr, pattern.c_str(), 1); }
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          false);
    }
    // Waits until pred holds for the messages seen so far (under the lock); false at the deadline.
    bool Wait(const std::function<bool()>& pred,
              std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, pred);
    }
    std::function<void(const std::string&, const std::string&, Clock::time_point)> handler;  // under the lock
    std::mutex m_mutex;

  private:
    void OnMessage(const std::string& topic, const std::string& payload) {
        auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (handler) handler(topic, payload, now);
        m_changed.notify_all();
    }
    mosquitto* m_mosq;
    std::condition_variable m_changed;
};

void Row(const std::string& what, const std::string& measured, const std::string& baseline,
         const std::string& ratio, const std::string& note) {
    std::printf("| %s | %s | %s | %s | %s |\n", what.c_str(), measured.c_str(), baseline.c_str(),
                ratio.c_str(), note.c_str());
    std::fflush(stdout);
}

std::string F(double value, const char* unit, int digits = 2) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", digits, value, unit);
    return text;
}

// The plant: one broker, and for each machine a simulated bus and its daemon; the measuring
// client subscribed to every availability, status and reply. The maps are written by the
// client's thread under its lock, so they are declared before it.
struct Plant {
    explicit Plant(const Options& options)
        : o(options), broker("max_queued_messages 100000\nset_tcp_nodelay true\n") {}

    // Starts every machine and waits until each is online with every module's status.
    bool Start();
    // CPU of the broker and of all the daemons together, and messages to the client, each a second,
    // over one measuring window or the run of work.
    struct Cpu {
        double broker = 0, daemons = 0, messages = 0;
    };
    Cpu Measure(const std::function<bool()>& work, bool& ok);
    // A command to every module at once, waiting for every reply.
    bool EveryModule(const std::string& op, int id);

    const Options& o;
    Broker broker;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Daemon>> daemons;
    std::map<std::string, json> lastStatus;  // by topic
    std::map<std::string, Clock::time_point> statusAt;
    std::map<int, Clock::time_point> replyAt;
    std::atomic<uint64_t> received{0};
    int online = 0, echoes = 0;
    std::unique_ptr<Client> client;
};

bool Plant::Start() {
    if (!broker.Running()) return std::fprintf(stderr, "the broker did not start\n"), false;
    std::string ids;
    for (int id = 1; id <= o.modules; ++id) ids += (id > 1 ? "," : "") + std::to_string(id);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", o.rate);
    for (int m = 0; m < o.machines; ++m) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--ids", ids}));
        if (!sims.back()->Started()) return std::fprintf(stderr, "simulator %d did not start\n", m), false;
        daemons.push_back(std::make_unique<Daemon>(std::vector<std::string>{
            "--bus", "port=1,device=" + sims.back()->Device() + ",tcp=0", "--http", "-1", "--history", "off",
            "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-machine",
            "m" + std::to_string(m), "--mqtt-accept", "all", "--mqtt-rate", rate, "--mqtt-scan",
            std::to_string(o.modules)}));
    }
    for (auto& daemon : daemons) {
        if (!daemon->Ready())
            return std::fprintf(stderr, "a daemon did not start:\n%s\n", daemon->Log().c_str()), false;
    }
    client = std::make_unique<Client>(broker.Port());
    client->handler = [this](const std::string& topic, const std::string& payload, Clock::time_point at) {
        ++received;
        if (topic == "bench/echo") {
            ++echoes;
        } else if (topic.size() > 13 && topic.compare(topic.size() - 13, 13, "/availability") == 0) {
            if (payload == "online") ++online;
        } else if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) {
            lastStatus[topic] = json::parse(payload, nullptr, false);
            statusAt[topic] = at;
        } else if (topic.size() > 6 && topic.compare(topic.size() - 6, 6, "/reply") == 0) {
            json reply = json::parse(payload, nullptr, false);
            if (reply.is_object() && reply["id"].is_number_integer()) replyAt[reply["id"].get<int>()] = at;
        }
    };
    client->Subscribe("orvo/+/availability");
    client->Subscribe("orvo/+/+/+/status");
    client->Subscribe("orvo/+/+/+/reply");
    client->Subscribe("bench/echo");
    const size_t allModules = static_cast<size_t>(o.machines * o.modules);
    if (!client->Wait([&] { return online >= o.machines && lastStatus.size() >= allModules; })) {
        std::fprintf(stderr, "not every machine came online: %d of %d, %zu statuses\n", online, o.machines,
                     lastStatus.size());
        return false;
    }
    std::fprintf(stderr, "%d machines, %d modules each, online\n", o.machines, o.modules);
    return true;
}

Plant::Cpu Plant::Measure(const std::function<bool()>& work, bool& ok) {
    std::vector<double> before(daemons.size());
    const double brokerBefore = CpuSeconds(broker.Pid());
    for (size_t i = 0; i < daemons.size(); ++i) before[i] = CpuSeconds(daemons[i]->Pid());
    const uint64_t messagesBefore = received;
    const auto start = Clock::now();
    ok = work();
    const double length = std::chrono::duration<double>(Clock::now() - start).count();
    Cpu cpu;
    cpu.broker = (CpuSeconds(broker.Pid()) - brokerBefore) / length;
    for (size_t i = 0; i < daemons.size(); ++i)
        cpu.daemons += (CpuSeconds(daemons[i]->Pid()) - before[i]) / length;
    cpu.messages = static_cast<double>(received - messagesBefore) / length;
    return cpu;
}

bool Plant::EveryModule(const std::string& op, int id) {
    int sent = 0;
    for (int m = 0; m < o.machines; ++m) {
        for (int module = 1; module <= o.modules; ++module) {
            json command = {{"id", id + sent++}, {"op", op}};
            if (op == "rotate") command["velocity"] = 2000 + 10 * module;
            client->Publish("orvo/m" + std::to_string(m) + "/1/" + std::to_string(module) + "/cmd",
                            command.dump());
        }
    }
    return client->Wait([&] {
        for (int i = 0; i < sent; ++i) {
            if (!replyAt.count(id + i)) return false;
        }
        return true;
    });
}

// Baseline: a message through the broker and back to its sender.
bool EchoRoundTrips(Plant& plant, std::vector<double>& echo) {
    for (int i = 0; i < 500; ++i) {
        int before;
        {
            std::lock_guard<std::mutex> lock(plant.client->m_mutex);
            before = plant.echoes;
        }
        auto sent = Clock::now();
        plant.client->Publish("bench/echo", "x");
        if (!plant.client->Wait([&] { return plant.echoes > before; })) return false;
        echo.push_back(Ms(Clock::now() - sent));
    }
    return true;
}

// Baseline: the same read of a parameter through a daemon's frame port, bus and all.
bool FramePortExchanges(Plant& plant, std::vector<double>& frame) {
    FrameClient frames(plant.daemons[0]->FramePort(1));
    std::array<unsigned char, 9> reply{};
    for (int i = 0; i < 500; ++i) {
        auto sent = Clock::now();
        if (!frames.Exchange(MakeFrame(1, 6, 4, 0, 0), reply))
            return std::fprintf(stderr, "frame port\n"), false;
        frame.push_back(Ms(Clock::now() - sent));
    }
    return true;
}

// Commands one after another, machine after machine: publish to reply.
bool CommandsOneAtATime(Plant& plant, std::vector<double>& command) {
    const Options& o = plant.o;
    for (int i = 0; i < o.commands; ++i) {
        int machine = i % o.machines, module = 1 + (i / o.machines) % o.modules;
        std::string topic = "orvo/m" + std::to_string(machine) + "/1/" + std::to_string(module) + "/cmd";
        auto sent = Clock::now();
        plant.client->Publish(topic, json({{"id", i}, {"op", "get"}, {"param", "maxspeed"}}).dump());
        if (!plant.client->Wait([&] { return plant.replyAt.count(i) > 0; }))
            return std::fprintf(stderr, "no reply %d\n", i), false;
        std::lock_guard<std::mutex> lock(plant.client->m_mutex);
        command.push_back(Ms(plant.replyAt[i] - sent));
    }
    return true;
}

// Every machine at once: one command each, all outstanding together.
bool CommandBursts(Plant& plant, std::vector<double>& burst) {
    const Options& o = plant.o;
    for (int round = 0; round < 20; ++round) {
        int base = 1000000 + round * o.machines;
        std::vector<Clock::time_point> sent(static_cast<size_t>(o.machines));
        for (int m = 0; m < o.machines; ++m) {
            sent[static_cast<size_t>(m)] = Clock::now();
            plant.client->Publish("orvo/m" + std::to_string(m) + "/1/1/cmd",
                                  json({{"id", base + m}, {"op", "get"}, {"param", "maxspeed"}}).dump());
        }
        if (!plant.client->Wait([&] {
                for (int m = 0; m < o.machines; ++m) {
                    if (!plant.replyAt.count(base + m)) return false;
                }
                return true;
            }))
            return std::fprintf(stderr, "burst %d incomplete\n", round), false;
        std::lock_guard<std::mutex> lock(plant.client->m_mutex);
        for (int m = 0; m < o.machines; ++m)
            burst.push_back(Ms(plant.replyAt[base + m] - sent[static_cast<size_t>(m)]));
    }
    return true;
}

// A change on the bus, made by another client through a frame port, until its status message.
bool StatusChanges(Plant& plant, std::vector<double>& change) {
    const Options& o = plant.o;
    std::minstd_rand random(12345);
    for (int i = 0; i < 40; ++i) {
        size_t machine = static_cast<size_t>(i % o.machines);
        std::string topic = "orvo/m" + std::to_string(machine) + "/1/1/status";
        int value = 100000 + i;
        FrameClient frames(plant.daemons[machine]->FramePort(1));
        std::array<unsigned char, 9> reply{};
        // At a random point of the sampling period: the daemons started together, so their rounds
        // are in step, and a change made right after one round would always wait a whole period.
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::uniform_real_distribution<double>(0, 1)(random) / o.rate));
        auto sent = Clock::now();
        if (!frames.Exchange(MakeFrame(1, 5, 1, 0, value), reply))
            return std::fprintf(stderr, "frame port\n"), false;
        if (!plant.client->Wait([&] {
                auto it = plant.lastStatus.find(topic);
                return it != plant.lastStatus.end() && it->second.is_object() &&
                       it->second["status"].is_object() && it->second["status"]["pos"] == value;
            }))
            return std::fprintf(stderr, "no status change on %s\n", topic.c_str()), false;
        std::lock_guard<std::mutex> lock(plant.client->m_mutex);
        change.push_back(Ms(plant.statusAt[topic] - sent));
    }
    return true;
}

// A measuring window, nothing done by the client meanwhile.
std::function<bool()> Window(const Options& o) {
    return [&o] {
        std::this_thread::sleep_for(std::chrono::duration<double>(o.windowS));
        return true;
    };
}

void Details(const char* what, const std::vector<double>& ms) {
    std::fprintf(stderr, "%s p10 %.3f p50 %.3f p90 %.3f p99 %.3f max %.3f ms (%zu)\n", what,
                 Percentile(ms, 0.1), Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 0.99),
                 Percentile(ms, 1.0), ms.size());
}

int Run(const Options& o) {
    mosquitto_lib_init();
    Plant plant(o);
    if (!plant.Start()) return 1;
    std::vector<double> echo, frame, command, burst, change;
    if (!EchoRoundTrips(plant, echo) || !FramePortExchanges(plant, frame)) return 1;
    // Idle plant: statuses sampled at the rate, published only on change and at the heartbeat.
    bool ok = true;
    const Plant::Cpu idle = plant.Measure(Window(o), ok);
    const auto loadStart = Clock::now();
    const Plant::Cpu load = plant.Measure([&] { return CommandsOneAtATime(plant, command); }, ok);
    if (!ok) return 1;
    const double loadS = std::chrono::duration<double>(Clock::now() - loadStart).count();
    if (!CommandBursts(plant, burst) || !StatusChanges(plant, change)) return 1;
    // Every module turning: each sample differs from the last, so every one is published.
    if (!plant.EveryModule("rotate", 2000000)) return std::fprintf(stderr, "rotate: replies missing\n"), 1;
    const Plant::Cpu turning = plant.Measure(Window(o), ok);
    if (!plant.EveryModule("stop", 3000000)) return std::fprintf(stderr, "stop: replies missing\n"), 1;

    const double echoMs = Percentile(echo, 0.5), frameMs = Percentile(frame, 0.5);
    const double commandMs = Percentile(command, 0.5), burstMs = Percentile(burst, 0.5),
                 changeMs = Percentile(change, 0.5);
    const double periodMs = 1000.0 / o.rate;
    Details("echo", echo);
    Details("frame", frame);
    Details("command", command);
    Details("burst", burst);
    Details("change", change);
    for (const auto& [what, cpu] :
         {std::pair<const char*, Plant::Cpu>{"idle", idle}, {"commands", load}, {"turning", turning}})
        std::fprintf(stderr, "%s: broker %.4f CPU, daemons %.4f CPU in all, %.1f messages/s to the client\n",
                     what, cpu.broker, cpu.daemons, cpu.messages);

    std::string size = std::to_string(o.machines) + " x " + std::to_string(o.modules);
    Row("command, publish to reply (" + size + ", one at a time)", F(commandMs, "ms"),
        "broker round trip " + F(echoMs, "ms") + "; frame-port exchange " + F(frameMs, "ms"),
        F(commandMs / echoMs, "x", 1) + " / " + F(commandMs / frameMs, "x", 1),
        "p90 " + F(Percentile(command, 0.9), "ms"));
    Row("command, all " + std::to_string(o.machines) + " machines at once", F(burstMs, "ms"),
        "broker round trip " + F(echoMs, "ms"), F(burstMs / echoMs, "x", 1),
        "p90 " + F(Percentile(burst, 0.9), "ms") + ", max " + F(Percentile(burst, 1.0), "ms"));
    Row("status change on the bus to its message (rate " + F(o.rate, "Hz", 1) + ")", F(changeMs, "ms"),
        "sample period " + F(periodMs, "ms", 0), F(changeMs / periodMs, "x"),
        "p90 " + F(Percentile(change, 0.9), "ms") + ", max " + F(Percentile(change, 1.0), "ms"));
    Row("CPU, idle plant (statuses at the rate)",
        "broker " + F(100 * idle.broker, "%") + ", daemons " + F(100 * idle.daemons / o.machines, "%") +
            " each",
        "one CPU", "—", F(idle.messages, "messages/s", 1) + " to one watcher of every status");
    Row("CPU, every module turning (every sample published)",
        "broker " + F(100 * turning.broker, "%") + ", daemons " + F(100 * turning.daemons / o.machines, "%") +
            " each",
        "one CPU", "—", F(turning.messages, "status messages/s", 0) + " to one watcher of every status");
    Row("CPU, commands one at a time",
        "broker " + F(100 * load.broker, "%") + ", daemons " + F(100 * load.daemons / o.machines, "%") +
            " each",
        "one CPU", "—", F(o.commands / loadS, "commands/s", 0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        double value = std::atof(argv[i + 1]);
        if (arg == "--machines")
            o.machines = static_cast<int>(value);
        else if (arg == "--modules")
            o.modules = static_cast<int>(value);
        else if (arg == "--rate")
            o.rate = value;
        else if (arg == "--commands")
            o.commands = static_cast<int>(value);
        else if (arg == "--window")
            o.windowS = value;
        else
            return std::fprintf(stderr,
                                "usage: orvo-plant-bench [--machines N] [--modules M] [--rate HZ] "
                                "[--commands K] [--window S]\n"),
                   2;
    }
    if (o.machines < 1 || o.modules < 1 || o.modules > 16 || o.rate <= 0 || o.commands < 1) return 2;
    return Run(o);
}
