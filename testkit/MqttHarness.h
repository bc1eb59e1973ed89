// The real parts of the broker tests: Debian's mosquitto on a free port of 127.0.0.1 with a
// configuration written by the test, mosquitto_sub and mosquitto_pub as independent clients, and
// orvod itself, each in its own process.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestFrame.h"
#include "ToolProcess.h"

namespace orvotest {

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string Write(const std::string& name, const std::string& content, unsigned mode = 0600) const;

  private:
    std::string m_path;
};

unsigned short FreePort();

class Broker {
  public:
    // extraConfig is added after a plain anonymous listener on Port().
    explicit Broker(std::string extraConfig = {}, std::vector<unsigned short> extraPorts = {});
    ~Broker();
    bool Running() const { return m_process != nullptr; }
    unsigned short Port() const { return m_port; }
    // Stops the broker (SIGTERM) and waits for it to end; Start brings it back on the same ports.
    void Stop();
    bool Start();
    const TempDir& Dir() const { return m_dir; }
    pid_t Pid() const { return m_process ? m_process->Pid() : -1; }

  private:
    TempDir m_dir;
    unsigned short m_port;
    std::vector<unsigned short> m_extraPorts;
    std::string m_config;
    std::unique_ptr<ToolProcess> m_process;
};

struct Message {
    std::string topic;
    std::string payload;
    // With an MQTT 5 watcher: the properties, as mosquitto_sub prints them (empty when absent).
    std::string correlation, expiry, userProperties, responseTopic;
    nlohmann::json Json() const;  // discarded when the payload is not JSON
};

// mosquitto_sub on a pattern; Ready() waits until it is surely subscribed. With v5, an MQTT 5
// client that also records each message's properties.
class Watcher {
  public:
    Watcher(unsigned short port, const std::string& pattern, bool v5 = false);
    bool Ready();
    // Waits until a message satisfies pred; returns it (topic empty when none came in time).
    Message WaitFor(const std::function<bool(const Message&)>& pred,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Every message so far.
    std::vector<Message> Messages();

  private:
    void Collect();
    unsigned short m_port;
    bool m_v5;
    ToolProcess m_process;
    size_t m_parsed = 0;
    std::vector<Message> m_messages;
};

// mosquitto_pub of one message, QoS 1, repeated as often as asked; true when it was delivered
// to the broker.
bool Publish(unsigned short port, const std::string& topic, const std::string& payload, int repeat = 1);
// The same with MQTT 5 and its properties, each a -D publish NAME VALUE of mosquitto_pub
// (response-topic, correlation-data, message-expiry-interval, user-property).
bool PublishV5(unsigned short port, const std::string& topic, const std::string& payload,
               const std::vector<std::pair<std::string, std::string>>& properties);

// What a sanitizer build of a daemon reported on its stderr, from every daemon that has ended.
std::vector<std::string>& SanitizerReports();

class Daemon {
  public:
    explicit Daemon(const std::vector<std::string>& args);
    ~Daemon();
    // Waits for "ready"; false when the daemon ended or did not get there in time.
    bool Ready();
    unsigned short FramePort(int nBus) const;
    unsigned short HttpPort() const;
    // Waits until the daemon's log holds text count times.
    bool LogSays(const std::string& text, int count = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void Signal(int sig) { m_process.Signal(sig); }
    ToolResult Finish() { return m_process.Finish(); }
    const std::string& Log() const { return m_process.Err(); }
    pid_t Pid() const { return m_process.Pid(); }
    // What the process is doing, thread by thread, for a failure message: its log, and for each
    // thread its name, state and the kernel function it waits in.
    std::string Diagnosis() const;

  private:
    ToolProcess m_process;
};

// A raw frame client of a bus's TCP port.
class FrameClient {
  public:
    explicit FrameClient(unsigned short port);
    ~FrameClient();
    bool Connected() const { return m_fd >= 0; }
    // Sends the frame and waits for its reply; false on a time-out or a closed connection.
    bool Exchange(const std::array<unsigned char, 9>& command, std::array<unsigned char, 9>& reply);

  private:
    int m_fd = -1;
};

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};
// A plain HTTP/1.1 GET on 127.0.0.1, the connection closed after the answer.
HttpAnswer HttpGet(unsigned short port, const std::string& target);

}  // namespace orvotest
