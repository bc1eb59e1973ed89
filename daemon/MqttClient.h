// orvod's connection to an MQTT broker (libmosquitto): TCP or TLS, credentials from a file or the
// environment, a last will that marks the machine offline, and reconnection with back-off, to the
// next broker of the list when there are several. MQTT 5 when the broker speaks it, 3.1.1 when it
// refuses. The connection runs on its own thread, so a broker that is slow or gone never holds up
// a bus.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace orvod {

struct MqttBrokerAddress {
    std::string host;
    int nPort = 1883;
};

enum class MqttProtocol { automatic, v5, v311 };

// One message from the broker, with what MQTT 5 adds to it (empty or unset on 3.1.1).
struct MqttMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;
    std::string correlation;  // opaque bytes, returned with the answer
    bool bExpiry = false;     // the message expires...
    uint32_t nExpiryS = 0;    // ...this many seconds after it was received
};

struct MqttSettings {
    std::string host;  // the first of brokers
    int nPort = 1883;
    std::vector<MqttBrokerAddress> brokers;  // tried in turn; all TLS or none
    bool bTls = false;
    MqttProtocol protocol = MqttProtocol::automatic;
    // MQTT 5: sent with every message and the last will, to name the sender.
    std::vector<std::pair<std::string, std::string>> userProperties;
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

// mqtt://host[:port] or mqtts://host[:port], or several of them separated by commas, tried in
// turn. Credentials in the URL are refused: a command line is visible to every user of the machine.
bool ParseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);
// "auto" (MQTT 5, 3.1.1 when the broker refuses it), "5" or "3.1.1".
bool ParseMqttProtocol(const std::string& text, MqttProtocol& protocol, std::string& error);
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
    std::function<void(const MqttMessage& message)> onMessage;
    // When set (before Start): the last will's payload, asked afresh before every connection attempt,
    // for a will that names its session. On the connection's thread.
    std::function<std::string()> nextWill;

    // Checks the settings and starts connecting; a broker that is not there yet is retried.
    bool Start(const MqttSettings& settings, std::string& error);
    // Publishes the farewell message (when connected), disconnects cleanly and ends the thread.
    void Stop(const std::string& farewellTopic, const std::string& farewellPayload);

    bool Connected() const { return m_bConnected; }
    // False when not connected: nothing is queued for a broker that is away. On MQTT 5 the
    // correlation data and an expiry (seconds, 0: none) go with it; on 3.1.1 they are left out.
    bool Publish(const std::string& topic, const std::string& payload, int nQos, bool bRetain,
                 const std::string& correlation = {}, uint32_t nExpiryS = 0);
    // bNoLocal (MQTT 5): the broker does not send this client back what it publishes itself.
    bool Subscribe(const std::string& pattern, int nQos, bool bNoLocal = false);
    uint64_t Connections() const { return m_nConnections; }
    // The protocol of the present connection.
    bool V5() const { return m_bV5; }
    // The broker of the present (or the last) connection, host:port.
    std::string Broker() const;

  private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const struct mqtt5__property* props);
    static void OnDisconnect(mosquitto*, void* self, int rc, const struct mqtt5__property* props);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const struct mqtt5__property* props);
    static void OnPublish(mosquitto*, void* self, int mid, int rc, const struct mqtt5__property* props);
    void Loop();
    int Connect();  // to the present broker, in the present protocol
    bool Create(std::string& error);
    void Renew();
    bool SetWill();
    struct mqtt5__property* Properties(const std::string& correlation, uint32_t nExpiryS) const;
    bool WaitBackOff();  // false when stopping
    void SayGoodbye();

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
    size_t m_nBroker = 0;        // on the connection's thread
    bool m_bTryingV5 = false;    // on the connection's thread
    bool m_bGotConnack = false;  // on the connection's thread
    std::atomic<bool> m_bV5{false};
    std::mutex m_mosqMutex;  // m_mosq while another thread publishes; replaced on the connection's thread
    mutable std::mutex m_brokerMutex;
    std::string m_brokerName;  // guarded by m_brokerMutex
    // Used on the connection's thread only: a problem is said once, not again at every retry.
    std::string m_lastProblem;
    bool m_bRefused = false;
    std::string m_lastLibraryError;  // guarded by m_mutex
};

}  // namespace orvod
