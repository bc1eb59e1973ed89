// orvo-historian: follows every machine of a plant on its MQTT broker and writes what the machines
// publish (module statuses, machine and bus availability, command replies) into PostgreSQL, for the
// plant page's trends and for Grafana. Logs go to stderr; stdout carries "ready" once it runs.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "Log.h"
#include "MqttBridge.h"
#include "MqttClient.h"
#include "MqttTopics.h"
#include "OrvoMotionApi.h"
#include "PlantDb.h"
#include "PlantWriter.h"

using nlohmann::json;
using orvod::LogAt;
using orvod::LogLevel;
using orvod::MqttTopic;
using namespace orvo_plant;

namespace {

// What a reply's operation is in orvod's event kinds; the rest are "command".
struct ReplyKind {
    const char* op;
    const char* kind;
};
// An operation missing from this table is recorded as "command", so a new one needs an entry only
// to get a kind of its own.
constexpr ReplyKind kReplyKinds[] = {{"move", "move"}, {"rotate", "move"},         {"stop", "stop"},
                                     {"home", "home"}, {"set", "parameter_write"}, {"store", "store"}};

// The topics followed, from the topic table; each level of the pattern in braces is taken.
constexpr MqttTopic kFollowed[] = {MqttTopic::availability, MqttTopic::busState, MqttTopic::status,
                                   MqttTopic::reply, MqttTopic::busReply};
constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxDetail = 2000;

// Splits a topic at its slashes. getline does not report an empty last level, so it is added by
// hand: "a/b/" gives three levels and cannot pass for "a/b".
std::vector<std::string> Levels(const std::string& topic) {
    std::vector<std::string> levels;
    std::stringstream stream(topic);
    std::string level;
    while (std::getline(stream, level, '/')) levels.push_back(level);
    if (!topic.empty() && topic.back() == '/') levels.emplace_back();
    return levels;
}

// -1 marks a level the topic does not have: a machine's own state has no bus, and a bus reply has
// no module.
struct TopicLevels {
    std::string machine;
    int nBus = -1, nModule = -1;
};

// Takes 0 to 255. The limit of three digits comes first, so that stoi cannot overflow; "007" is
// read as 7 and "256" is refused. The bound of 255 is also what keeps the key in Status unique.
bool LevelNumber(const std::string& text, int& value) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return value <= 255;
}

// Whether the topic is one of the pattern's, with its levels.
bool Match(MqttTopic topic, const std::vector<std::string>& levels, TopicLevels& found) {
    std::vector<std::string> pattern = Levels(orvod::MqttTopicPattern(topic));
    if (pattern.size() != levels.size()) return false;
    // Cleared for each pattern tried, so that numbers from an earlier, partial match do not stay
    // behind.
    found = TopicLevels();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == "{machine}") {
            if (!orvod::MachineNameOk(levels[i])) return false;
            found.machine = levels[i];
        } else if (pattern[i] == "{bus}") {
            if (!LevelNumber(levels[i], found.nBus)) return false;
        } else if (pattern[i] == "{module}") {
            if (!LevelNumber(levels[i], found.nModule)) return false;
        } else if (pattern[i] != levels[i]) {
            return false;
        }
    }
    return true;
}

// Turns the broker's messages into rows. Called on the MQTT client's thread only.
class Follower {
  public:
    explicit Follower(PlantWriter& writer) : m_writer(writer) {}

    void OnMessage(const std::string& topic, const std::string& payload) {
        // Dropped before any parsing, which bounds the work and memory one message can cost; 65536
        // bytes still pass.
        if (payload.size() > kMaxPayload) return;
        std::vector<std::string> levels = Levels(topic);
        TopicLevels at;
        for (MqttTopic kind : kFollowed) {
            // The first pattern that fits decides, and a topic that fits none is ignored without a
            // log line.
            if (!Match(kind, levels, at)) continue;
            switch (kind) {
                case MqttTopic::availability:
                    // Anything but "online" counts as offline, and below anything but "up" counts
                    // as down. The text itself is kept in the row, so an unexpected state can
                    // still be seen.
                    return Availability(at, payload,
                                        payload == "online" ? "machine_online" : "machine_offline");
                case MqttTopic::busState:
                    return Availability(at, payload, payload == "up" ? "bus_up" : "bus_down");
                case MqttTopic::status:
                    return Status(at, payload);
                case MqttTopic::reply:
                case MqttTopic::busReply:
                    return Reply(at, payload);
                default:
                    return;
            }
        }
    }

  private:
    // A change is a row of the availability table and an event; the same state again (a retained
    // message delivered after a reconnection) is neither.
    void Availability(const TopicLevels& at, const std::string& state, const char* kind) {
        // An empty payload is a retained message being cleared and tells no state; a text over 32
        // bytes is not taken for one either.
        if (state.empty() || state.size() > 32) return;
        // The machine's own state is kept under bus -1, so it never mixes with the state of one of
        // its buses.
        auto key = std::make_pair(at.machine, at.nBus);
        auto known = m_states.find(key);
        // The map starts empty with each run, so the first state heard after a start is always
        // recorded, even if it did not change while the historian was down.
        if (known != m_states.end() && known->second == state) return;
        m_states[key] = state;
        // Read once, so that the availability row and its event carry the same time and can be
        // matched.
        int64_t now = NowMs();
        AvailabilityRow row;
        row.machine = at.machine;
        // Left unset for the machine itself, which becomes NULL in the table.
        if (at.nBus >= 0) row.nBus = at.nBus;
        row.timeMs = now;
        row.state = state;
        m_writer.Add(row);
        EventRow event;
        event.machine = at.machine;
        event.timeMs = now;
        event.kind = kind;
        if (at.nBus >= 0) event.nBus = at.nBus;
        event.detail = state;
        m_writer.Add(event);
    }

    void Status(const TopicLevels& at, const std::string& payload) {
        if (payload.empty()) return;  // a module's retained status cleared: no sample
        // With exceptions turned off, bad JSON gives a discarded value, which is no object, so the
        // next test drops it.
        json message = json::parse(payload, nullptr, false);
        if (!message.is_object() || !message.contains("result") || !message["result"].is_number_integer())
            return;
        SampleRow row;
        row.machine = at.machine;
        row.nBus = at.nBus;
        row.nModule = at.nModule;
        const json& sampled = message.value("sampled", json());
        // The machine's own sampling time is preferred, as it stays the same when a message is
        // delivered again. Without it the time of arrival is used, and a repeated delivery looks
        // like a new sample.
        row.timeMs = sampled.is_number_integer() ? sampled.get<int64_t>() : NowMs();
        // The same status again (retained, after a reconnection) is one sample.
        int64_t& last = m_lastSampled[{at.machine, at.nBus * 256 + at.nModule}];
        // Compared with the module's latest sample only. The key joins bus and module, so bus 2,
        // module 5 is 517. A module not heard before starts at 0, so its first status passes
        // unless its time is 0.
        if (row.timeMs == last) return;
        last = row.timeMs;
        row.nResult = message["result"].get<int>();
        const json& fields = message.value("status", json());
        if (fields.is_object()) {
            // One entry for each plant field, in the table's order, because the writer matches
            // values to columns by position. A field that is missing, is no integer or does not
            // fit 32 bits becomes NULL: 2147483648 is left out, 2147483647 is kept.
            for (const PlantField& field : PlantFields()) {
                auto it = fields.find(field.name);
                std::optional<int32_t> value;
                if (it != fields.end() && it->is_number_integer()) {
                    int64_t number = it->get<int64_t>();
                    if (number >= INT32_MIN && number <= INT32_MAX) value = static_cast<int32_t>(number);
                }
                row.values.push_back(value);
            }
        }
        m_writer.Add(std::move(row));
    }

    void Reply(const TopicLevels& at, const std::string& payload) {
        json reply = json::parse(payload, nullptr, false);
        if (!reply.is_object()) return;
        EventRow event;
        event.machine = at.machine;
        event.timeMs = NowMs();
        event.nBus = at.nBus;
        // A bus reply has no module, and its column stays NULL.
        if (at.nModule >= 0) event.nModule = at.nModule;
        std::string op =
            reply.contains("op") && reply["op"].is_string() ? reply["op"].get<std::string>() : "";
        event.kind = "command";
        // For example "rotate" is stored as "move" and "set" as "parameter_write"; without an
        // operation the kind stays "command".
        for (const ReplyKind& kind : kReplyKinds) {
            if (op == kind.op) event.kind = kind.kind;
        }
        // Who asked is not in a reply: the broker's clients are not named to each other.
        event.who = "mqtt";
        if (reply.contains("result") && reply["result"].is_number_integer())
            event.nResult = reply["result"].get<int>();
        if (reply.contains("name") && reply["name"].is_string())
            event.parameter = reply["name"].get<std::string>();
        // Only a "set" changes a parameter, so the value in any other reply is not stored as a new
        // one. It can still be read in the detail.
        if (op == "set" && reply.contains("value") && reply["value"].is_number_integer())
            event.newValue = reply["value"].get<int64_t>();
        event.detail = reply.dump();
        if (event.detail.size() > kMaxDetail) event.detail.resize(kMaxDetail);
        m_writer.Add(std::move(event));
    }

    // A reference, so the writer has to outlive the follower.
    PlantWriter& m_writer;
    // Last state by machine and bus. Neither map has a lock, which holds only as long as one
    // thread delivers the messages.
    std::map<std::pair<std::string, int>, std::string> m_states;
    std::map<std::pair<std::string, int>, int64_t> m_lastSampled;
};

// The defaults are written again in the help texts of the options, so a change here has to be made
// there too.
struct Settings {
    std::string url, caFile, certFile, keyFile, credentialsFile, clientId;
    std::vector<std::string> machines;
    int nKeepAliveS = 30;
    double retryMaxS = 30;
    std::string database = "env";
    size_t bufferRows = 1000000, batchRows = 10000;
    int batchMs = 250;
    double dbRetryMaxS = 30, statsIntervalS = 60, stopTimeoutS = 10;
};

// The rate covers the time since the last line: 15000 rows written now, 3000 before and 60 s
// between give 200/s. No time passed gives 0 instead of a division by zero.
std::string StatsLine(const WriterStats& stats, uint64_t writtenBefore, double seconds) {
    char text[320];
    // snprintf cuts a line that is too long for the buffer, and it still ends in a zero byte.
    std::snprintf(text, sizeof text,
                  "rows: %.0f/s written, %llu in all, %zu buffered, %llu dropped (buffer full), %llu "
                  "refused by the server, lag %.3f s (at most %.3f s), database %s",
                  seconds > 0 ? double(stats.written - writtenBefore) / seconds : 0.0,
                  static_cast<unsigned long long>(stats.written), stats.buffered,
                  static_cast<unsigned long long>(stats.dropped),
                  static_cast<unsigned long long>(stats.rejected), stats.lastLagS, stats.maxLagS,
                  stats.connected ? "connected" : "away");
    return text;
}

}  // namespace

// Checks all settings before any thread starts, then runs the writer and the MQTT client while
// this thread waits for signals and logs statistics. Exits with 2 for bad settings or a client
// that cannot start, 1 when rows were left unwritten and 0 otherwise.
int main(int argc, char** argv) {
    orvod::SetLogName("orvo-historian");
    Settings s;
    CLI::App app{
        "orvo-historian: writes every machine's statuses, availability and command replies from the "
        "plant's MQTT broker into PostgreSQL"};
    app.set_version_flag("--version", "orvo-historian " ORVO_VERSION_STRING);
    // An option given twice takes its last value, as orvod's do.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--mqtt", s.url, "the plant's broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->required();
    app.add_option("--mqtt-ca", s.caFile, "CA file that signed the broker's certificate (mqtts://)");
    app.add_option("--mqtt-cert", s.certFile, "client certificate, when the broker asks for one (mqtts://)");
    app.add_option("--mqtt-key", s.keyFile, "the client certificate's key");
    app.add_option("--mqtt-credentials", s.credentialsFile,
                   "file with the broker's user name on line 1 and password on line 2 (else ORVO_MQTT_USER "
                   "and ORVO_MQTT_PASSWORD)");
    app.add_option("--mqtt-client-id", s.clientId, "MQTT client id (default orvo-historian-HOST)");
    app.add_option("--mqtt-keepalive", s.nKeepAliveS, "MQTT keep-alive, s (default 30)")
        ->check(CLI::Range(5, 3600));
    app.add_option("--mqtt-retry-max", s.retryMaxS,
                   "longest wait between broker reconnections, s (default 30)")
        ->check(CLI::Range(0.5, 3600.0));
    // TakeAll replaces the take-last rule set above; with that rule a repeated option would follow
    // only the last machine named.
    app.add_option("--machine", s.machines, "follow only this machine (repeatable; default every machine)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--db", s.database,
                   "PostgreSQL: env (default: libpq's PGHOST, PGDATABASE, PGUSER, PGPASSFILE or ~/.pgpass, "
                   "PGSERVICE) or a file holding a conninfo string, readable by its owner only");
    app.add_option("--buffer", s.bufferRows,
                   "rows kept in memory while PostgreSQL is away; beyond, new ones are dropped and counted "
                   "(default 1000000)")
        ->check(CLI::Range(size_t(100), size_t(100000000)));
    app.add_option("--batch-rows", s.batchRows, "a batch is written once this many rows wait (default 10000)")
        ->check(CLI::Range(size_t(1), size_t(1000000)));
    app.add_option("--batch-ms", s.batchMs, "a row waits at most this long for its batch, ms (default 250)")
        ->check(CLI::Range(1, 60000));
    app.add_option("--db-retry-max", s.dbRetryMaxS,
                   "longest wait between PostgreSQL reconnections, s (default 30)")
        ->check(CLI::Range(0.5, 3600.0));
    app.add_option("--stats-interval", s.statsIntervalS,
                   "a line of rows per second, buffer, drops and lag this often, s (0: none; default 60)")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("--stop-timeout", s.stopTimeoutS,
                   "on SIGTERM, how long the rows still buffered may take to be written, s (default 10)")
        ->check(CLI::Range(0.0, 3600.0));
    // Returns from main by itself for --help, --version and arguments it cannot accept.
    CLI11_PARSE(app, argc, argv);

    std::string error;
    orvod::MqttSettings mqtt;
    // The name becomes a level of the topics subscribed to, where '+' and '#' are wildcards and
    // '/' would add a level.
    for (const std::string& machine : s.machines) {
        if (!orvod::MachineNameOk(machine))
            error = "--machine " + machine + ": a name without '/', '+' or '#'";
    }
    std::string conninfo;
    if (error.empty()) {
        // Each step runs only if the one before succeeded, so error holds the reason of the first
        // that failed.
        orvod::ParseMqttUrl(s.url, mqtt, error) &&
            orvod::LoadMqttCredentials(s.credentialsFile, mqtt, error) &&
            LoadConninfo(s.database, "--db", conninfo, error);
    }
    if (error.empty()) {
        mqtt.caFile = s.caFile;
        mqtt.certFile = s.certFile;
        mqtt.keyFile = s.keyFile;
        mqtt.nKeepAliveS = s.nKeepAliveS;
        mqtt.retryMaxS = s.retryMaxS;
        // Zeroed and one byte longer than what gethostname may fill, so the name ends in a zero
        // byte even when it is cut.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        // A broker drops the older connection when a second client comes with the same id. Two
        // historians on one host against the same broker therefore need --mqtt-client-id.
        mqtt.clientId = s.clientId.empty() ? std::string("orvo-historian-") + host : s.clientId;
        orvod::CheckMqttTls(mqtt, error);
    }
    if (!error.empty()) {
        std::cerr << "orvo-historian: " << error << "\n";
        return 2;
    }

    // The signals are taken by this thread alone, with sigtimedwait; the threads started below inherit
    // the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&signals, sig);
    // Has to come before the writer and the client start. In a thread without this mask SIGTERM
    // would take its default action and end the process with rows still buffered.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket the other side has closed then returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    WriterOptions options;
    options.conninfo = conninfo;
    options.bufferRows = s.bufferRows;
    options.batchRows = s.batchRows;
    options.batchInterval = std::chrono::milliseconds(s.batchMs);
    // The least wait stays at 0.5 s, which is also the smallest value the option takes, so the
    // greatest is never below it.
    options.retryMaxS = s.dbRetryMaxS;
    options.log = [](const std::string& line) { orvod::Log(LogLevel::info, line); };
    // Declared before the follower and the client, so it is destroyed after them and their
    // references to it stay valid.
    PlantWriter writer(options);
    // Returns without waiting for PostgreSQL; rows are buffered from the start even if the server
    // is away.
    writer.Start();

    Follower follower(writer);
    orvod::MqttClient client;
    // Never an empty list: without --machine it holds one empty name, so machines[0] in the
    // callback below exists.
    std::vector<std::string> machines = s.machines.empty() ? std::vector<std::string>{""} : s.machines;
    // Both callbacks are set before the client starts, since it may call them from its own thread
    // from then on.
    client.onConnected = [&client, machines] {
        // A clean session: the subscriptions again after every reconnection; the retained statuses and
        // states then come again, and the follower keeps them single.
        for (const std::string& machine : machines) {
            for (MqttTopic topic : kFollowed) client.Subscribe(orvod::Topic(topic, machine), 1);
        }
        LogAt(LogLevel::info) << "MQTT: following "
                              << (machines[0].empty() ? "every machine" : "the machines given");
    };
    client.onMessage = [&follower](const orvod::MqttMessage& message) {
        follower.OnMessage(message.topic, message.payload);
    };
    if (!client.Start(mqtt, error)) {
        std::cerr << "orvo-historian: " << error << "\n";
        writer.Stop(std::chrono::milliseconds(0));
        return 2;
    }
    // endl flushes, so a process reading through a pipe sees the word at once. It does not mean
    // that PostgreSQL has been reached.
    std::cout << "ready" << std::endl;

    auto lastStats = std::chrono::steady_clock::now();
    uint64_t writtenBefore = 0;
    for (;;) {
        // With statistics off the wait still ends once an hour, and the loop simply begins again.
        double wait = s.statsIntervalS > 0 ? s.statsIntervalS : 3600;
        // Whole seconds and the rest in nanoseconds: 1.5 s becomes 1 and 500000000.
        struct timespec timeout {
            static_cast<time_t>(wait), static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)
        };
        // Gives the signal's number, or -1 when the time is up, which is when the statistics are
        // due.
        int sig = sigtimedwait(&signals, nullptr, &timeout);
        if (sig == SIGHUP) continue;  // nothing to read again: the settings are all on the command line
        if (sig > 0) break;
        if (s.statsIntervalS > 0) {
            auto now = std::chrono::steady_clock::now();
            WriterStats stats = writer.Stats();
            // Uses the time really passed, because a SIGHUP starts the wait again and can make the
            // interval longer than the one set.
            LogAt(LogLevel::info) << StatsLine(stats, writtenBefore,
                                               std::chrono::duration<double>(now - lastStats).count());
            writtenBefore = stats.written;
            lastStats = now;
        }
    }
    // The client goes first, so that no new rows arrive while the writer empties its buffer.
    client.Stop("", "");
    size_t left = writer.Stop(std::chrono::milliseconds(static_cast<int64_t>(s.stopTimeoutS * 1000)));
    // Read after the stop, when the thread has ended and the totals no longer change.
    WriterStats stats = writer.Stats();
    LogAt(LogLevel::info) << "stopped; " << stats.written << " row(s) written, " << stats.dropped
                          << " dropped (buffer full), " << left << " not written (PostgreSQL away)";
    // Only rows left in the buffer make the exit status 1; rows dropped or refused earlier appear
    // in the log but do not change it.
    return left == 0 ? 0 : 1;
}
