#include "MqttClient.h"

#include "Log.h"

#include <mosquitto.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

namespace orvod {

namespace {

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

bool ParseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error) {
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
    bool hasPort = false;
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
    if (settings.certFile.empty() != settings.keyFile.empty()) {
        error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    return true;
}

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
    if (info.st_mode & S_IRWXO) {
        error = "--mqtt-credentials " + file + ": other users may read it (chmod o-rwx " + file + ")";
        return false;
    }
    std::ifstream in(file);
    std::string user, password;
    std::getline(in, user);
    std::getline(in, password);
    for (std::string* text : {&user, &password}) {
        if (!text->empty() && text->back() == '\r') text->pop_back();
    }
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

MqttClient::~MqttClient() {
    Stop({}, {});
    if (m_mosq) mosquitto_destroy(m_mosq);
    mosquitto_lib_cleanup();
}

bool MqttClient::Start(const MqttSettings& settings, std::string& error) {
    m_settings = settings;
    m_mosq = mosquitto_new(settings.clientId.empty() ? nullptr : settings.clientId.c_str(), true, this);
    if (!m_mosq) {
        error = "MQTT: cannot create the client (client id too long?)";
        return false;
    }
    // Publishing happens on the network thread while this client's loop runs on its own.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A reply is one small packet right after another (the command's acknowledgement): without
    // this, Nagle's algorithm holds it until the broker's delayed ACK comes.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::OnMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::OnPublish);
    mosquitto_log_callback_set(m_mosq, [](mosquitto*, void* self, int level, const char* text) {
        // TLS failures are told only here; keep the last one to say why a connection failed.
        if (level == MOSQ_LOG_ERR) {
            auto* client = static_cast<MqttClient*>(self);
            std::lock_guard<std::mutex> lock(client->m_mutex);
            client->m_lastLibraryError = text;
        }
    });
    if (!settings.user.empty() &&
        mosquitto_username_pw_set(m_mosq, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "MQTT: the user name or password is not usable";
        return false;
    }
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
    m_nextWaitS = settings.retryMinS;
    m_thread = std::thread([this] { Loop(); });
    return true;
}

bool MqttClient::SetWill() {
    if (m_settings.willTopic.empty()) return true;
    if (nextWill) m_settings.willPayload = nextWill();
    return mosquitto_will_set(m_mosq, m_settings.willTopic.c_str(),
                              static_cast<int>(m_settings.willPayload.size()), m_settings.willPayload.data(),
                              1, m_settings.bWillRetained) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Stop(const std::string& farewellTopic, const std::string& farewellPayload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping) return;
        m_bStopping = true;
        m_farewellTopic = farewellTopic;
        m_farewellPayload = farewellPayload;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int nQos, bool bRetain) {
    if (!m_mosq || !m_bConnected) return false;
    return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             nQos, bRetain) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const std::string& pattern, int nQos) {
    if (!m_mosq || !m_bConnected) return false;
    return mosquitto_subscribe(m_mosq, nullptr, pattern.c_str(), nQos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    if (rc != 0) {
        std::string problem =
            std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        if (problem != client->m_lastProblem) Say(client->m_settings, problem);
        client->m_lastProblem = problem;
        client->m_bRefused = true;
        return;
    }
    client->m_nextWaitS = client->m_settings.retryMinS;
    client->m_lastProblem.clear();
    client->m_bConnected = true;
    ++client->m_nConnections;
    Say(client->m_settings, "connected to " + client->m_settings.host + ":" +
                                std::to_string(client->m_settings.nPort) +
                                (client->m_settings.bTls ? " (TLS)" : ""));
    if (client->onConnected) client->onConnected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int) {
    static_cast<MqttClient*>(self)->m_bConnected = false;
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MqttClient*>(self);
    if (!client->onMessage || !message->topic) return;
    std::string payload;
    if (message->payload && message->payloadlen > 0)
        payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    client->onMessage(message->topic, payload);
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MqttClient*>(self);
    if (mid == client->m_nFarewellMid) client->m_bFarewellSent = true;
}

// Equal jitter: half the wait fixed, half random, so that the machines of a plant whose broker
// restarts do not all knock at the same instant.
bool MqttClient::WaitBackOff() {
    static thread_local std::minstd_rand random{std::random_device{}()};
    double wait = m_nextWaitS * (0.5 + 0.5 * std::uniform_real_distribution<double>(0, 1)(random));
    m_nextWaitS = std::min(m_nextWaitS * 2, m_settings.retryMaxS);
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::duration<double>(wait), [this] { return m_bStopping; });
}

void MqttClient::Loop() {
    const std::string where = m_settings.host + ":" + std::to_string(m_settings.nPort);
    // Asynchronous: a broker whose address swallows the connection attempt must not hold this
    // thread, and with it the daemon's exit, for the minutes that TCP takes to give up.
    int rc =
        mosquitto_connect_async(m_mosq, m_settings.host.c_str(), m_settings.nPort, m_settings.nKeepAliveS);
    int savedErrno = errno;
    uint64_t connectionsSeen = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopping) break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(m_mosq, 250, 1);
            savedErrno = errno;
        }
        if (rc == MOSQ_ERR_SUCCESS) continue;
        m_bConnected = false;
        bool wasConnected = m_nConnections != connectionsSeen;
        connectionsSeen = m_nConnections;
        std::string problem;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            problem = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(savedErrno)) : mosquitto_strerror(rc);
            if (rc == MOSQ_ERR_TLS && !m_lastLibraryError.empty()) problem += ": " + m_lastLibraryError;
            m_lastLibraryError.clear();
        }
        if (wasConnected) {
            Say(m_settings, "lost the broker " + where + " (" + problem + "); reconnecting");
            m_lastProblem = problem;
        } else if (m_bRefused) {
            m_bRefused = false;  // said when the refusal came
        } else if (problem != m_lastProblem) {
            Say(m_settings, "cannot reach the broker " + where + " (" + problem + "); retrying");
            m_lastProblem = problem;
        }
        if (!WaitBackOff()) break;
        if (nextWill) SetWill();
        rc = mosquitto_reconnect_async(m_mosq);
        savedErrno = errno;
    }
    SayGoodbye();
}

void MqttClient::SayGoodbye() {
    if (!m_bConnected) return;
    using Clock = std::chrono::steady_clock;
    if (!m_farewellTopic.empty()) {
        int mid = -1;
        m_nFarewellMid = -1;
        if (mosquitto_publish(m_mosq, &mid, m_farewellTopic.c_str(),
                              static_cast<int>(m_farewellPayload.size()), m_farewellPayload.data(), 1,
                              m_settings.bWillRetained) == MOSQ_ERR_SUCCESS) {
            m_nFarewellMid = mid;
            // Until the broker has it: a clean disconnect does not fire the last will.
            auto deadline = Clock::now() + std::chrono::seconds(2);
            while (!m_bFarewellSent && Clock::now() < deadline &&
                   mosquitto_loop(m_mosq, 100, 1) == MOSQ_ERR_SUCCESS) {
            }
        }
    }
    mosquitto_disconnect(m_mosq);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (m_bConnected && Clock::now() < deadline && mosquitto_loop(m_mosq, 100, 1) == MOSQ_ERR_SUCCESS) {
    }
    m_bConnected = false;
}

}  // namespace orvod
