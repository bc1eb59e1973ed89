/*
 * Turns the broker options into MqttSettings and keeps one MQTT connection going on a thread of
 * its own. Start copies the settings, builds a mosquitto client with Create and launches Loop,
 * which connects, drives the network and, after a failure, waits and tries again, going round the
 * broker list. The library calls the static callbacks from inside mosquitto_loop, so onConnected
 * and onMessage run on that thread. Publish and Subscribe may come from other threads; m_mosqMutex
 * keeps them apart from Renew, which replaces the client. Stop wakes the loop, which sends the
 * farewell and disconnects before it ends.
 */
#include "MqttClient.h"

#include "Log.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

namespace orvod {

namespace {

// Five digits at most, so std::stoi cannot overflow: "99999" converts and then fails the range
// check. port is overwritten in that case too.
bool ToPort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port > 0 && port < 65536;
}

void Say(const MqttSettings& settings, const std::string& text) {
    Log(LogLevel::notice, settings.logName + ": " + text);
}

}  // namespace

namespace {

bool ParseOneUrl(const std::string& url, MqttSettings& settings, std::string& error) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        settings.bTls = false;
        settings.nPort = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        settings.bTls = true;
        settings.nPort = 8883;
        rest = url.substr(8);
    } else {
        error = "--mqtt " + url + ": give mqtt://host[:port] or mqtts://host[:port]";
        return false;
    }
    if (rest.find('@') != std::string::npos) {
        // Not echoed: the part before the @ may be a password.
        error =
            "--mqtt: a user or password in the URL would be visible to every user of this machine; "
            "use --mqtt-credentials FILE or ORVO_MQTT_USER and ORVO_MQTT_PASSWORD";
        return false;
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host = rest, port;
    // Kept apart from the port's text, so that "host:" with nothing after the colon is refused
    // instead of quietly getting the default port.
    bool hasPort = false;
    // An IPv6 address has colons of its own, hence the brackets, which are dropped. In
    // "[::1]:1884" close is 4: the host is the 3 characters from 1, the port starts at 6.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "--mqtt " + url + ": unclosed [ in the host";
            return false;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                error = "--mqtt " + url + ": expected :port after the host";
                return false;
            }
            port = rest.substr(close + 2);
            hasPort = true;
        }
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host.empty() || host.find('/') != std::string::npos) {
        error = "--mqtt " + url + ": no host";
        return false;
    }
    if (hasPort && !ToPort(port, settings.nPort)) {
        error = "--mqtt " + url + ": the port is 1 to 65535";
        return false;
    }
    settings.host = host;
    return true;
}

}  // namespace

bool ParseMqttUrl(const std::string& list, MqttSettings& settings, std::string& error) {
    settings.brokers.clear();
    size_t start = 0;
    bool bTls = false;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string url = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!ParseOneUrl(url, settings, error)) return false;
        // One bTls serves the whole list, so each entry is compared with the one before it; the
        // first has none.
        if (!settings.brokers.empty() && settings.bTls != bTls) {
            error = "--mqtt " + url + ": the brokers of a list are all mqtt:// or all mqtts://";
            return false;
        }
        bTls = settings.bTls;
        settings.brokers.push_back({settings.host, settings.nPort});
        if (settings.brokers.size() > 16) {
            error = "--mqtt: at most 16 brokers";
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // ParseOneUrl left the last entry's host and port here; the single fields must name the first
    // broker.
    settings.host = settings.brokers.front().host;
    settings.nPort = settings.brokers.front().nPort;
    return true;
}

// "auto" starts with MQTT 5 and lets Loop fall back to 3.1.1; the other two fix the version.
// protocol is untouched on an error.
bool ParseMqttProtocol(const std::string& text, MqttProtocol& protocol, std::string& error) {
    if (text == "auto") {
        protocol = MqttProtocol::automatic;
    } else if (text == "5") {
        protocol = MqttProtocol::v5;
    } else if (text == "3.1.1") {
        protocol = MqttProtocol::v311;
    } else {
        error = "--mqtt-protocol " + text + ": auto, 5 or 3.1.1";
        return false;
    }
    return true;
}

// Checks how the options fit together, so bTls must already be set from the URL. Whether the files
// can be used shows later, in Create.
bool CheckMqttTls(const MqttSettings& settings, std::string& error) {
    if (settings.bTls && settings.caFile.empty()) {
        error = "--mqtt: mqtts:// needs --mqtt-ca FILE, the CA that signed the broker's certificate";
        return false;
    }
    if (!settings.bTls &&
        (!settings.caFile.empty() || !settings.certFile.empty() || !settings.keyFile.empty())) {
        error = "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// URL";
        return false;
    }
    // Unequal means that exactly one of the two was given.
    if (settings.certFile.empty() != settings.keyFile.empty()) {
        error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    return true;
}

// A named file wins: the environment is then not looked at. With neither, the call succeeds and
// leaves settings as they were. From a file, user and password are stored once all checks have
// passed.
bool LoadMqttCredentials(const std::string& file, MqttSettings& settings, std::string& error) {
    if (file.empty()) {
        const char* user = std::getenv("ORVO_MQTT_USER");
        const char* password = std::getenv("ORVO_MQTT_PASSWORD");
        if (user) settings.user = user;
        if (password) settings.password = password;
        if (!settings.password.empty() && settings.user.empty()) {
            error = "ORVO_MQTT_PASSWORD is set without ORVO_MQTT_USER";
            return false;
        }
        return true;
    }
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) {
        error = "--mqtt-credentials " + file + ": cannot be read";
        return false;
    }
    // Any permission for others counts, not just reading: mode 0640 passes, 0644 and 0641 do not.
    if (info.st_mode & S_IRWXO) {
        error = "--mqtt-credentials " + file + ": other users may read it (chmod o-rwx " + file + ")";
        return false;
    }
    std::ifstream in(file);
    std::string user, password;
    std::getline(in, user);
    std::getline(in, password);
    // A file with CRLF line ends would otherwise make the carriage return part of the name or
    // password.
    for (std::string* text : {&user, &password}) {
        if (!text->empty() && text->back() == '\r') text->pop_back();
    }
    // A missing second line ends at end of file and counts as an empty password. A file that would
    // not open has failed without reaching its end, and is refused here.
    if (!in.good() && !in.eof()) {
        error = "--mqtt-credentials " + file + ": cannot be read";
        return false;
    }
    if (user.empty()) {
        error = "--mqtt-credentials " + file +
                ": the user name goes on the first line, the password on the second";
        return false;
    }
    settings.user = user;
    settings.password = password;
    return true;
}

MqttClient::MqttClient() {
    mosquitto_lib_init();
}

// Stop joins the thread first, so the loop cannot use the client after it is destroyed. The empty
// topic means no farewell.
MqttClient::~MqttClient() {
    Stop({}, {});
    if (m_mosq) mosquitto_destroy(m_mosq);
    mosquitto_lib_cleanup();
}

// The first Create runs on the caller's thread, so an unusable password, will topic or TLS file is
// reported here, before any thread exists. True does not mean connected: that is told by
// onConnected.
bool MqttClient::Start(const MqttSettings& settings, std::string& error) {
    m_settings = settings;
    // A single host becomes a list of one, so the rest of the code has one case to handle.
    if (m_settings.brokers.empty()) m_settings.brokers.push_back({settings.host, settings.nPort});
    m_bTryingV5 = settings.protocol != MqttProtocol::v311;
    if (!Create(error)) return false;
    m_nextWaitS = settings.retryMinS;
    m_thread = std::thread([this] { Loop(); });
    return true;
}

// A new libmosquitto client for each connection after one was lost: the old one would send the
// new broker, as duplicates, the QoS 1 messages that the old one had not acknowledged, and with a
// clean session they belong to no session there (RabbitMQ drops the connection over them).
bool MqttClient::Create(std::string& error) {
    const MqttSettings& settings = m_settings;
    // With a list, each broker after the first has an id of its own: a clustered broker that lost
    // the node holding the session of the first id refuses that id's subscriptions until the node
    // is back (RabbitMQ keeps them in queues on that node).
    std::string id = settings.clientId;
    // With client id "press", the second broker (m_nBroker 1) sees "press-2". An empty id stays
    // empty.
    if (!id.empty() && m_nBroker > 0) id += "-" + std::to_string(m_nBroker + 1);
    // A null id makes the library generate one, which it allows with a clean session (true). The
    // last argument comes back to the callbacks as self.
    m_mosq = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
    if (!m_mosq) {
        error = "MQTT: cannot create the client (client id too long?)";
        return false;
    }
    // Publishing happens on the network thread while this client's loop runs on its own.
    mosquitto_threaded_set(m_mosq, true);
    // A reply is one small packet right after another (the command's acknowledgement): without
    // this, Nagle's algorithm holds it until the broker's delayed ACK comes.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The v5 callbacks serve 3.1.1 connections as well, which then bring no properties.
    mosquitto_connect_v5_callback_set(m_mosq, &MqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttClient::OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, &MqttClient::OnMessage);
    mosquitto_publish_v5_callback_set(m_mosq, &MqttClient::OnPublish);
    mosquitto_log_callback_set(m_mosq, [](mosquitto*, void* self, int level, const char* text) {
        // TLS failures are told only here; keep the last one to say why a connection failed.
        if (level == MOSQ_LOG_ERR) {
            auto* client = static_cast<MqttClient*>(self);
            // The library logs from whichever thread is calling it, and Loop reads this text under
            // the same lock.
            std::lock_guard<std::mutex> lock(client->m_mutex);
            client->m_lastLibraryError = text;
        }
    });
    // Without a user the connection is anonymous. A user without a password is passed on with a
    // null password.
    if (!settings.user.empty() &&
        mosquitto_username_pw_set(m_mosq, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "MQTT: the user name or password is not usable";
        return false;
    }
    // Connect sets the will again before each attempt; doing it here too lets a bad topic be
    // reported while Start can still return the error.
    if (!SetWill()) {
        error = "MQTT: the last will " + settings.willTopic + " is not a usable topic";
        return false;
    }
    if (settings.bTls) {
        int rc = mosquitto_tls_set(m_mosq, settings.caFile.c_str(), nullptr,
                                   settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                                   settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "MQTT: TLS files not usable (" + settings.caFile + "): " + mosquitto_strerror(rc);
            return false;
        }
    }
    return true;
}

void MqttClient::Renew() {
    // Publish and Subscribe wait here rather than use a client being destroyed. Loop calls this
    // between two mosquitto_loop calls, so no callback is running on the old client.
    std::lock_guard<std::mutex> lock(m_mosqMutex);
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    std::string error;
    if (!Create(error)) Say(m_settings, error);  // it worked once with the same settings
}

// The will goes with each CONNECT, in the protocol of that attempt.
bool MqttClient::SetWill() {
    // The version comes before the will, because the library refuses will properties on a client
    // not set to MQTT 5.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         m_bTryingV5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    if (m_settings.willTopic.empty()) return true;
    // Asked before each attempt, so the payload can differ from one connection to the next.
    if (nextWill) m_settings.willPayload = nextWill();
    mosquitto_property* props = m_bTryingV5 ? Properties({}, 0) : nullptr;
    int rc = mosquitto_will_set_v5(m_mosq, m_settings.willTopic.c_str(),
                                   static_cast<int>(m_settings.willPayload.size()),
                                   m_settings.willPayload.data(), 1, m_settings.bWillRetained, props);
    // Taken over by the library when it succeeds.
    if (rc != MOSQ_ERR_SUCCESS) mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

// The caller owns the returned list and frees it unless the library takes it over. Null when there
// is nothing to add; an expiry of 0 adds none.
mosquitto_property* MqttClient::Properties(const std::string& correlation, uint32_t nExpiryS) const {
    mosquitto_property* props = nullptr;
    for (const auto& [name, value] : m_settings.userProperties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
    // The length is a 16-bit field: without the bound, 65536 bytes would be cast to a length of 0.
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(std::min<size_t>(correlation.size(), 65535)));
    if (nExpiryS) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, nExpiryS);
    return props;
}

// Returns a copy, since OnConnect writes the name on the loop's thread. After a loss it still
// names the last broker connected to.
std::string MqttClient::Broker() const {
    std::lock_guard<std::mutex> lock(m_brokerMutex);
    return m_brokerName;
}

// The first call's farewell counts; a later call returns at once, without waiting for the thread.
// Not to be called from a callback, as the thread would join itself.
void MqttClient::Stop(const std::string& farewellTopic, const std::string& farewellPayload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping) return;
        m_bStopping = true;
        m_farewellTopic = farewellTopic;
        m_farewellPayload = farewellPayload;
    }
    // Cuts short a wait between attempts. A loop that is connected notices the flag when its
    // current mosquitto_loop call returns, normally within 250 ms.
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// True means that the library took the message, not that the broker has it. Without a connection
// nothing is stored, so the caller must keep what it cannot lose. Correlation and expiry are left
// out on 3.1.1.
bool MqttClient::Publish(const std::string& topic, const std::string& payload, int nQos, bool bRetain,
                         const std::string& correlation, uint32_t nExpiryS) {
    std::lock_guard<std::mutex> lock(m_mosqMutex);
    if (!m_mosq || !m_bConnected) return false;
    mosquitto_property* props = m_bV5 ? Properties(correlation, nExpiryS) : nullptr;
    int rc = mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), nQos, bRetain, props);
    // The library copies the properties of a publish, so they are freed whether it succeeded or
    // not.
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

// Sessions are clean, so subscriptions end with the connection and have to be made again from
// onConnected.
bool MqttClient::Subscribe(const std::string& pattern, int nQos, bool bNoLocal) {
    std::lock_guard<std::mutex> lock(m_mosqMutex);
    if (!m_mosq || !m_bConnected) return false;
    // No Local exists in MQTT 5 alone; on 3.1.1 the caller also gets its own messages that match
    // the pattern.
    int options = bNoLocal && m_bV5 ? MQTT_SUB_OPT_NO_LOCAL : 0;
    return mosquitto_subscribe_v5(m_mosq, nullptr, pattern.c_str(), nQos, options, nullptr) ==
           MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* client = static_cast<MqttClient*>(self);
    // Loop falls back to 3.1.1 when no usable answer came. The refusals below that concern the
    // version clear this again, so that they count as no answer.
    client->m_bGotConnack = true;
    if (rc != 0) {
        std::string problem =
            std::string("the broker refused the connection: ") +
            (client->m_bTryingV5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        // The same refusal is logged once, not at each retry.
        if (problem != client->m_lastProblem) Say(client->m_settings, problem);
        client->m_lastProblem = problem;
        client->m_bRefused = true;
        // A 3.1.1 broker answers an MQTT 5 CONNECT with "unacceptable protocol version" (1).
        if (client->m_bTryingV5 && client->m_settings.protocol == MqttProtocol::automatic &&
            (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == MQTT_RC_PROTOCOL_ERROR))
            client->m_bGotConnack = false;
        return;
    }
    client->m_nextWaitS = client->m_settings.retryMinS;
    client->m_lastProblem.clear();
    // Set before m_bConnected: from then on another thread may publish, and it picks the
    // properties by this flag.
    client->m_bV5 = client->m_bTryingV5;
    client->m_bConnected = true;
    // Loop compares this count with the last it saw, and so learns of a connection made and lost
    // between two of its checks.
    ++client->m_nConnections;
    const MqttBrokerAddress& broker = client->m_settings.brokers[client->m_nBroker];
    std::string name = broker.host + ":" + std::to_string(broker.nPort);
    {
        std::lock_guard<std::mutex> lock(client->m_brokerMutex);
        client->m_brokerName = name;
    }
    Say(client->m_settings, "connected to " + name + (client->m_settings.bTls ? " (TLS)" : "") +
                                (client->m_bTryingV5 ? " with MQTT 5" : " with MQTT 3.1.1"));
    // Last, with no lock held, so the handler may call Publish, Subscribe and Broker.
    if (client->onConnected) client->onConnected();
}

// Reconnecting is left to Loop, which sees the error that mosquitto_loop returns. SayGoodbye waits
// for this flag.
void MqttClient::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    static_cast<MqttClient*>(self)->m_bConnected = false;
}

// Everything is copied, because the library frees the message after the callback. A 3.1.1 message
// has no properties, so the reads below find nothing.
void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                           const mosquitto_property* props) {
    auto* client = static_cast<MqttClient*>(self);
    if (!client->onMessage || !message->topic) return;
    MqttMessage m;
    m.topic = message->topic;
    if (message->payload && message->payloadlen > 0)
        m.payload.assign(static_cast<const char*>(message->payload),
                         static_cast<size_t>(message->payloadlen));
    char* text = nullptr;
    // The property readers allocate what they return, hence the free.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &text, false) && text) {
        m.responseTopic = text;
        free(text);
    }
    void* data = nullptr;
    uint16_t nLength = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &nLength, false) && data) {
        m.correlation.assign(static_cast<const char*>(data), nLength);
        free(data);
    }
    uint32_t nExpiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &nExpiry, false)) {
        // Tells an expiry of 0 seconds from none at all.
        m.bExpiry = true;
        m.nExpiryS = nExpiry;
    }
    client->onMessage(m);
}

// For a QoS 1 message this comes with the broker's acknowledgement, which is what SayGoodbye waits
// for. Other messages' ids are passed over.
void MqttClient::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto* client = static_cast<MqttClient*>(self);
    if (mid == client->m_nFarewellMid) client->m_bFarewellSent = true;
}

// Equal jitter: half the wait fixed, half random, so that the machines of a plant whose broker
// restarts do not all knock at the same instant.
bool MqttClient::WaitBackOff() {
    static thread_local std::minstd_rand random{std::random_device{}()};
    // A wait of 8 s becomes 4 to 8 s. The next one starts from 16 s, or from retryMaxS if that is
    // less.
    double wait = m_nextWaitS * (0.5 + 0.5 * std::uniform_real_distribution<double>(0, 1)(random));
    m_nextWaitS = std::min(m_nextWaitS * 2, m_settings.retryMaxS);
    std::unique_lock<std::mutex> lock(m_mutex);
    // False when Stop was called, true when the time ran out.
    return !m_wake.wait_for(lock, std::chrono::duration<double>(wait), [this] { return m_bStopping; });
}

// Success means that the attempt has begun. Its outcome comes later, through OnConnect or as an
// error from mosquitto_loop.
int MqttClient::Connect() {
    if (!m_mosq) return MOSQ_ERR_INVAL;
    const MqttBrokerAddress& broker = m_settings.brokers[m_nBroker];
    m_bGotConnack = false;
    // Also puts the protocol of this attempt into the client, which the fallback to 3.1.1 relies
    // on.
    SetWill();
    // Asynchronous: a broker whose address swallows the connection attempt must not hold this
    // thread, and with it the daemon's exit, for the minutes that TCP takes to give up.
    return mosquitto_connect_async(m_mosq, broker.host.c_str(), broker.nPort, m_settings.nKeepAliveS);
}

void MqttClient::Loop() {
    auto where = [this] {
        const MqttBrokerAddress& broker = m_settings.brokers[m_nBroker];
        return broker.host + ":" + std::to_string(broker.nPort);
    };
    int rc = Connect();
    // Saved at once, since the locking and logging before it is used could change errno.
    int savedErrno = errno;
    uint64_t connectionsSeen = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopping) break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            // Returns after 250 ms at most when idle, so that m_bStopping is checked. m_mosqMutex
            // is not held: a callback that publishes would deadlock on it.
            rc = mosquitto_loop(m_mosq, 250, 1);
            savedErrno = errno;
        }
        if (rc == MOSQ_ERR_SUCCESS) continue;
        // Publish and Subscribe refuse from here until the next successful CONNACK.
        m_bConnected = false;
        bool wasConnected = m_nConnections != connectionsSeen;
        connectionsSeen = m_nConnections;
        std::string problem;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // MOSQ_ERR_ERRNO says just that a system call failed; the reason is in errno.
            problem = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(savedErrno)) : mosquitto_strerror(rc);
            if (rc == MOSQ_ERR_TLS && !m_lastLibraryError.empty()) problem += ": " + m_lastLibraryError;
            m_lastLibraryError.clear();
        }
        // An MQTT 5 CONNECT that a 3.1.1 broker refused, or that it answered in a form this
        // protocol cannot read, or closed on without an answer: the same broker again at once,
        // in 3.1.1. The next connection tries MQTT 5 first again.
        bool fallBack = !wasConnected && m_bTryingV5 && m_settings.protocol == MqttProtocol::automatic &&
                        !m_bGotConnack && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_TLS && rc != MOSQ_ERR_EAI;
        // System, TLS and name lookup errors are left out, as an older protocol would not cure
        // them. m_bTryingV5 becomes false, so this happens once at most before the normal retry
        // path.
        if (fallBack) {
            Say(m_settings,
                "the broker " + where() + " does not take MQTT 5 (" + problem + "); trying MQTT 3.1.1");
            m_bRefused = false;
            m_bTryingV5 = false;
            rc = Connect();
            savedErrno = errno;
            continue;
        }
        if (wasConnected) {
            Say(m_settings, "lost the broker " + where() + " (" + problem + "); reconnecting");
            // If the first retry fails for the same reason, it is not logged again.
            m_lastProblem = problem;
        } else if (m_bRefused) {
            m_bRefused = false;  // said when the refusal came
        } else if (problem != m_lastProblem) {
            Say(m_settings, "cannot reach the broker " + where() + " (" + problem + "); retrying");
            m_lastProblem = problem;
        }
        m_bTryingV5 = m_settings.protocol != MqttProtocol::v311;
        // With a list, the next broker; the wait grows only once every one of them has failed.
        m_nBroker = (m_nBroker + 1) % m_settings.brokers.size();
        // The same text about another broker is news, so it must not be held back as a repeat.
        if (m_settings.brokers.size() > 1) m_lastProblem.clear();
        // With three brokers down, the steps from the first to the second and on to the third take
        // a short pause; returning to the first takes the full wait. A lost connection takes the
        // full wait wherever it was.
        if (m_nBroker == 0 || wasConnected) {
            if (!WaitBackOff()) break;
        } else {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_for(lock, std::chrono::duration<double>(m_settings.retryMinS / 5),
                                [this] { return m_bStopping; }))
                break;
        }
        // With a list the client is also renewed because its id depends on the broker. A single
        // broker that was never reached keeps its client.
        if (wasConnected || m_settings.brokers.size() > 1) Renew();
        rc = Connect();
        savedErrno = errno;
    }
    SayGoodbye();
}
void MqttClient::SayGoodbye() {
    if (!m_bConnected) return;
    using Clock = std::chrono::steady_clock;
    if (!m_farewellTopic.empty()) {
        int mid = -1;
        // Matches no message id, so OnPublish cannot take another message for the farewell.
        m_nFarewellMid = -1;
        // Sent with the will's retained flag: on the will's topic, a retained farewell replaces
        // the stored status just as the will would.
        if (mosquitto_publish(m_mosq, &mid, m_farewellTopic.c_str(),
                              static_cast<int>(m_farewellPayload.size()), m_farewellPayload.data(), 1,
                              m_settings.bWillRetained) == MOSQ_ERR_SUCCESS) {
            // In time for OnPublish, as the acknowledgement is read by the mosquitto_loop calls
            // below.
            m_nFarewellMid = mid;
            // Until the broker has it: a clean disconnect does not fire the last will.
            auto deadline = Clock::now() + std::chrono::seconds(2);
            // Loop has ended, so the network is driven from here. The acknowledgement, the 2 s or
            // an error ends the wait, whichever comes first.
            while (!m_bFarewellSent && Clock::now() < deadline &&
                   mosquitto_loop(m_mosq, 100, 1) == MOSQ_ERR_SUCCESS) {
            }
        }
    }
    mosquitto_disconnect(m_mosq);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    // Gives the DISCONNECT up to a second to go out; OnDisconnect clears the flag.
    while (m_bConnected && Clock::now() < deadline && mosquitto_loop(m_mosq, 100, 1) == MOSQ_ERR_SUCCESS) {
    }
    // Also when the wait timed out, so that a later Publish returns false.
    m_bConnected = false;
}

}  // namespace orvod
