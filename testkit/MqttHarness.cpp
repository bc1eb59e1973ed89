/*
 * Runs mosquitto, its command-line clients and orvod as child processes, and lets a test wait for
 * what they do. A Broker counts as up once its ports accept connections; a Watcher turns the lines
 * of mosquitto_sub into Messages; publishing runs one mosquitto_pub per call. Waiting goes through
 * WaitUntil, mostly with a predicate that pumps a process's output and looks again at everything
 * collected. The port lookups of Daemon do not pump, so they see just what earlier calls such as
 * Ready have collected.
 */
#include "MqttHarness.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SimProcess.h"
#include "TestSupport.h"

namespace orvotest {

namespace {

// A connection that succeeds proves the listener is up; it is closed again without sending
// anything.
bool Accepting(unsigned short port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

TempDir::TempDir() {
    // A writable array, because mkdtemp puts the final name in place of the X's. If it fails,
    // m_path stays empty and the destructor removes nothing.
    char name[] = "/tmp/orvo-mqtt-XXXXXX";
    if (mkdtemp(name)) m_path = name;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content, unsigned mode) const {
    std::string path = m_path + "/" + name;
    {
        // The inner scope closes the file, and so flushes it, before the path is handed to a
        // process that reads it.
        std::ofstream out(path, std::ios::trunc);
        out << content;
    }
    // chmod is not subject to the umask, so the file ends up with the mode asked for.
    chmod(path.c_str(), mode);
    return path;
}

unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one; getsockname reads back
    // which. For that reason the answer has to be fetched before the socket is closed.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// With per_listener_settings, options belong to the listener line before them. What extraConfig
// says therefore applies to the plain listener until it opens a listener of its own. The ports of
// such listeners go into extraPorts, so that Start waits for them as well.
Broker::Broker(std::string extraConfig, std::vector<unsigned short> extraPorts)
    : m_port(FreePort()), m_extraPorts(std::move(extraPorts)) {
    // The log goes to a file: a pipe that nobody reads would stop the broker once full.
    m_config = "per_listener_settings true\nlog_dest file " + m_dir.Path() + "/broker.log\n" + "listener " +
               std::to_string(m_port) + " 127.0.0.1\nallow_anonymous true\n" + extraConfig;
    m_dir.Write("mosquitto.conf", m_config);
    Start();
}

Broker::~Broker() {
    Stop();
}

// Does nothing when the broker already runs. The configuration file and the port stay the same
// over a Stop and a Start, so clients can reconnect to the same address.
bool Broker::Start() {
    if (m_process) return true;
    m_process = std::make_unique<ToolProcess>(
        MOSQUITTO_PATH, std::vector<std::string>{"-c", m_dir.Path() + "/mosquitto.conf"});
    bool up = WaitUntil(
        [&] {
            for (unsigned short port : m_extraPorts) {
                if (!Accepting(port)) return false;
            }
            return Accepting(m_port);
        },
        std::chrono::seconds(20));
    // Dropping the process keeps Running() in step with the result: a broker that did not come up
    // in time counts as not running.
    if (!up) m_process.reset();
    return up;
}

void Broker::Stop() {
    if (!m_process) return;
    m_process->Signal(SIGTERM);
    m_process->Finish();
    m_process.reset();
}

nlohmann::json Message::Json() const {
    // The last argument turns exceptions off: bad JSON gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(payload, nullptr, false);
}

namespace {

// Fields of an MQTT 5 watcher's line, apart: a character no topic or test payload holds.
const char kField = '\x1f';

// The order of the fields in the -F format has to match the list in Collect. The payload comes
// last, so it can take the rest of the line. The marker topic is subscribed next to the pattern,
// so that Ready can see its own messages come back.
std::vector<std::string> WatcherArgs(unsigned short port, const std::string& pattern, bool v5) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1"};
    if (v5) {
        std::string f(1, kField);
        args.insert(args.end(),
                    {"-V", "mqttv5", "-F", "%t" + f + "%D" + f + "%E" + f + "%P" + f + "%R" + f + "%p"});
    } else {
        args.push_back("-v");
    }
    args.insert(args.end(), {"-t", pattern, "-t", "orvotest/ready"});
    return args;
}

}  // namespace

Watcher::Watcher(unsigned short port, const std::string& pattern, bool v5)
    : m_port(port), m_v5(v5), m_process(MOSQUITTO_SUB_PATH, WatcherArgs(port, pattern, v5)) {}

// A marker published until it comes back: from then on the subscription surely stands.
bool Watcher::Ready() {
    return WaitUntil(
        [&] {
            // Published anew at each try, since a marker sent before the subscription stood does
            // not arrive.
            Publish(m_port, "orvotest/ready", "1");
            Collect();
            for (const Message& m : m_messages) {
                if (m.topic == "orvotest/ready") return true;
            }
            return false;
        },
        std::chrono::seconds(20));
}

// Parses the whole lines that have arrived since the last call. A line still without its newline
// is left for a later call, with m_parsed at its start. Each line is taken as one message, so a
// test's payload has to stay on one line.
void Watcher::Collect() {
    m_process.Pump(20);
    const std::string& out = m_process.Out();
    for (;;) {
        size_t end = out.find('\n', m_parsed);
        if (end == std::string::npos) break;
        std::string line = out.substr(m_parsed, end - m_parsed);
        m_parsed = end + 1;
        Message message;
        if (m_v5) {
            std::vector<std::string*> fields = {&message.topic,         &message.correlation,
                                                &message.expiry,        &message.userProperties,
                                                &message.responseTopic, &message.payload};
            size_t at = 0;
            // The last field is not searched for a separator and takes all that is left. A line
            // with too few separators fills the leading fields and leaves the others empty.
            for (size_t i = 0; i < fields.size(); ++i) {
                size_t next = i + 1 < fields.size() ? line.find(kField, at) : std::string::npos;
                *fields[i] = line.substr(at, next == std::string::npos ? std::string::npos : next - at);
                if (next == std::string::npos) break;
                at = next + 1;
            }
        } else {
            // The -v output is topic, space, payload: "a/b x y" gives topic "a/b" and payload "x
            // y". Without a space the whole line is the topic.
            size_t space = line.find(' ');
            message.topic = line.substr(0, space);
            if (space != std::string::npos) message.payload = line.substr(space + 1);
        }
        // Ready may send several markers, and a run of them is kept as one. The topics ready,
        // ready, a, ready would be stored as ready, a, ready.
        if (message.topic != "orvotest/ready" || m_messages.empty() ||
            m_messages.back().topic != message.topic)
            m_messages.push_back(message);
    }
}

Message Watcher::WaitFor(const std::function<bool(const Message&)>& pred,
                         std::chrono::milliseconds deadline) {
    // Kept across the polls, so pred sees each message once per call. The search starts at the
    // first message the watcher ever got, so one that came before the call can match too; pred has
    // to tell an old message from a new one.
    size_t seen = 0;
    Message found;
    WaitUntil(
        [&] {
            Collect();
            for (; seen < m_messages.size(); ++seen) {
                if (pred(m_messages[seen])) {
                    found = m_messages[seen];
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

// Returns a copy, which later calls do not change.
std::vector<Message> Watcher::Messages() {
    Collect();
    return m_messages;
}

bool Publish(unsigned short port, const std::string& topic, const std::string& payload, int repeat) {
    std::vector<std::string> args = {"-h",  "127.0.0.1", "-p",   std::to_string(port), "-q", "1", "-t",
                                     topic, "-m",        payload};
    if (repeat > 1) {
        args.push_back("--repeat");
        args.push_back(std::to_string(repeat));
    }
    ToolProcess pub(MOSQUITTO_PUB_PATH, args);
    // At QoS 1 mosquitto_pub waits for the broker's acknowledgement before it ends, so exit code 0
    // stands for delivery to the broker, not to a subscriber.
    return pub.Finish(std::chrono::seconds(20)).exitCode == 0;
}

bool PublishV5(unsigned short port, const std::string& topic, const std::string& payload,
               const std::vector<std::pair<std::string, std::string>>& properties) {
    std::vector<std::string> args = {
        "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-V", "mqttv5", "-t", topic, "-m", payload};
    for (const auto& [name, value] : properties) {
        args.insert(args.end(), {"-D", "publish", name});
        if (name == "user-property") {
            // mosquitto_pub takes a user property as two arguments, so the value is split at its
            // first space: "k v w" becomes "k" and "v w". The value has to hold that space.
            size_t space = value.find(' ');
            args.push_back(value.substr(0, space));
            args.push_back(value.substr(space + 1));
        } else {
            args.push_back(value);
        }
    }
    ToolProcess pub(MOSQUITTO_PUB_PATH, args);
    return pub.Finish(std::chrono::seconds(20)).exitCode == 0;
}

namespace {

// The broker's tests keep no history: without a file named, nothing is written to the working folder.
std::vector<std::string> WithoutHistory(std::vector<std::string> args) {
    // A --history given by the test is left as it is.
    if (std::find(args.begin(), args.end(), "--history") == args.end())
        args.insert(args.end(), {"--history", "off"});
    return args;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& args) : m_process(ORVOD_PATH, WithoutHistory(args)) {}

std::vector<std::string>& SanitizerReports() {
    // Created on first use and shared by all daemons of the test program, so reports outlive the
    // Daemon they came from. Access is not locked.
    static std::vector<std::string> reports;
    return reports;
}

// Sanitizers write as they find, so what is in the log by now is there even if the daemon is
// killed next.
Daemon::~Daemon() {
    // Takes what is already there without waiting; m_process is destroyed after this body, so its
    // output can still be read.
    m_process.Pump(0);
    for (const char* mark :
         {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        // One report per kind of mark, from its first occurrence and cut at 4000 characters.
        size_t at = m_process.Err().find(mark);
        if (at != std::string::npos) SanitizerReports().push_back(m_process.Err().substr(at, 4000));
    }
}

bool Daemon::Ready() {
    if (!m_process.Started()) return false;
    return WaitUntil(
        [&] {
            m_process.Pump(20);
            // The newline is part of the search, so a line that has arrived in part does not
            // count.
            return m_process.Out().find("ready\n") != std::string::npos;
        },
        std::chrono::seconds(30));
}

std::string Daemon::Diagnosis() const {
    std::string text = "pid " + std::to_string(m_process.Pid()) +
                       (m_process.Started() ? "" : " (not started)") + "\nout: " + m_process.Out() +
                       "\nerr: " + m_process.Err() + "\n";
    std::error_code error;
    std::string tasks = "/proc/" + std::to_string(m_process.Pid()) + "/task";
    // With an error code, a process that is already gone gives an empty loop instead of an
    // exception. A file that cannot be read likewise adds an empty text.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        auto read = [&](const char* name) {
            std::ifstream in(task.path() / name);
            std::string line;
            std::getline(in, line);
            return line;
        };
        // In stat the state letter follows the thread's id and its short name, so the first 40
        // characters include it.
        text += read("comm") + ": " + read("stat").substr(0, 40) + " wchan " + read("wchan") + " syscall " +
                read("syscall") + "\n";
    }
    return text;
}

unsigned short Daemon::FramePort(int nBus) const {
    for (const std::string& line : Lines(m_process.Out())) {
        // The space at the end keeps bus 1 from matching the line of bus 12. For bus 1,
        // "frame-port 1 40001" gives 40001; with no such line the result is 0.
        const std::string prefix = "frame-port " + std::to_string(nBus) + " ";
        if (line.rfind(prefix, 0) == 0)
            return static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
    }
    return 0;
}

// Counts over the whole log since the daemon started, not from this call on. To wait for a second
// occurrence, a test passes count 2. Each search goes on one character after the last hit, so
// overlapping hits count too.
bool Daemon::LogSays(const std::string& text, int count, std::chrono::milliseconds deadline) {
    return WaitUntil(
        [&] {
            m_process.Pump(20);
            int seen = 0;
            for (size_t at = m_process.Err().find(text); at != std::string::npos;
                 at = m_process.Err().find(text, at + 1))
                ++seen;
            return seen >= count;
        },
        deadline);
}

FrameClient::FrameClient(unsigned short port) : m_fd(ConnectLoopback(port)) {
    // Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged.
    int one = 1;
    if (m_fd >= 0) setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FrameClient::~FrameClient() {
    if (m_fd >= 0) close(m_fd);
}

bool FrameClient::Exchange(const std::array<unsigned char, 9>& command, std::array<unsigned char, 9>& reply) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error here instead of a
    // SIGPIPE that would end the test program.
    if (m_fd < 0 || send(m_fd, command.data(), command.size(), MSG_NOSIGNAL) != 9) return false;
    size_t have = 0;
    // TCP may deliver the 9 bytes in pieces, so reading goes on until all are there. It asks for
    // no more than is missing, which leaves later bytes for the next call. The 5 seconds apply to
    // each wait, not to the whole reply.
    while (have < reply.size()) {
        pollfd fd{m_fd, POLLIN, 0};
        if (poll(&fd, 1, 5000) <= 0) return false;
        ssize_t n = recv(m_fd, reply.data() + have, reply.size() - have, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

HttpAnswer HttpGet(unsigned short port, const std::string& target) {
    HttpAnswer answer;
    int fd = ConnectLoopback(port);
    if (fd < 0) return answer;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[65536];
    // The request asks for the connection to be closed, so the end of the stream marks the end of
    // the answer and no length header is read. After 10 seconds of silence the loop stops too, and
    // what has arrived is still parsed.
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    size_t space = response.find(' ');
    size_t bodyAt = response.find("\r\n\r\n");
    if (space == std::string::npos || bodyAt == std::string::npos) return answer;
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the number is read from index 9 and
    // gives 200. The body starts after the 4 characters of the blank line; the headers are
    // dropped.
    answer.status = std::atoi(response.c_str() + space + 1);
    answer.body = response.substr(bodyAt + 4);
    return answer;
}

unsigned short Daemon::HttpPort() const {
    for (const std::string& line : Lines(m_process.Out())) {
        // "http 8080" gives 8080: the prefix with its space is 5 characters long.
        if (line.rfind("http ", 0) == 0) return static_cast<unsigned short>(std::stoi(line.substr(5)));
    }
    return 0;
}

}  // namespace orvotest
