// orvod's connection to an MQTT broker (libmosquitto): TCP or TLS, credentials from a file or the
// environment, a last will that marks the machine offline, and reconnection with back-off. The
// connection runs on its own thread, so a broker that is slow or gone never holds up a bus.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace orvod {

struct MqttSettings {
    std::string host;
    int nPort = 1883;
    bool bTls = false;
    std::string caFile;    // TLS: the CA that signed the broker's certificate
    std::string certFile;  // TLS: a client certificate, when the broker asks for one
    std::string keyFile;
    std::string user;
    std::string password;
    std::string clientId;
    int nKeepAliveS = 30;
    double retryMinS = 0.5;  // first wait after a failed or lost connection; doubles up to retryMaxS
    double retryMaxS = 30;
    std::string willTopic;  // published retained by the broker when the connection dies unannounced
    std::string willPayload;
    bool bWillRetained = true;     // also the farewell's retain flag
    std::string logName = "MQTT";  // what its log lines begin with
};

// mqtt://host[:port] or mqtts://host[:port]. Credentials in the URL are refused: a command line
// is visible to every user of the machine.
bool ParseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);
// The TLS files go with an mqtts:// URL, and it needs its CA.
bool CheckMqttTls(const MqttSettings& settings, std::string& error);
// The user name on the file's first line and the password on its second; without a file,
// ORVO_MQTT_USER and ORVO_MQTT_PASSWORD. A file that others may read is refused.
bool LoadMqttCredentials(const std::string& file, MqttSettings& settings, std::string& error);

class MqttClient {
  public:
    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Both are called on the connection's thread.
    std::function<void()> onConnected;
    std::function<void(const std::string& topic, const std::string& payload)> onMessage;
    // When set (before Start): the last will's payload, asked afresh before every connection attempt,
    // for a will that names its session. On the connection's thread.
    std::function<std::string()> nextWill;

    // Checks the settings and starts connecting; a broker that is not there yet is retried.
    bool Start(const MqttSettings& settings, std::string& error);
    // Publishes the farewell message (when connected), disconnects cleanly and ends the thread.
    void Stop(const std::string& farewellTopic, const std::string& farewellPayload);

    bool Connected() const { return m_bConnected; }
    // False when not connected: nothing is queued for a broker that is away.
    bool Publish(const std::string& topic, const std::string& payload, int nQos, bool bRetain);
    bool Subscribe(const std::string& pattern, int nQos);
    uint64_t Connections() const { return m_nConnections; }

  private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid);
    void Loop();
    bool WaitBackOff();  // false when stopping
    void SayGoodbye();
    bool SetWill();

    MqttSettings m_settings;
    mosquitto* m_mosq = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStopping = false;  // guarded by m_mutex
    std::string m_farewellTopic, m_farewellPayload;
    std::atomic<bool> m_bConnected{false};
    std::atomic<uint64_t> m_nConnections{0};
    std::atomic<int> m_nFarewellMid{-1};
    std::atomic<bool> m_bFarewellSent{false};
    double m_nextWaitS = 0;
    // Used on the connection's thread only: a problem is said once, not again at every retry.
    std::string m_lastProblem;
    bool m_bRefused = false;
    std::string m_lastLibraryError;  // guarded by m_mutex
};

}  // namespace orvod
