#include "MqttOptions.h"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <stdexcept>

namespace orvod {

void MqttCommandLine::AddTo(CLI::App& app) {
    app.add_option("--mqtt", url,
                   "publish to and take commands from an MQTT broker: mqtt://HOST[:PORT] or mqtts://...");
    app.add_option("--mqtt-ca", caFile, "CA file that signed the broker's certificate (mqtts://)");
    app.add_option("--mqtt-cert", certFile, "client certificate, when the broker asks for one (mqtts://)");
    app.add_option("--mqtt-key", keyFile, "the client certificate's key");
    app.add_option(
        "--mqtt-credentials", credentialsFile,
        "file with the broker's user name on line 1 and password on line 2 (else ORVO_MQTT_USER and "
        "ORVO_MQTT_PASSWORD)");
    app.add_option("--mqtt-client-id", clientId, "MQTT client id (default orvod-MACHINE)");
    app.add_option("--mqtt-machine", machine, "this machine's name in the topics (default the host name)");
    app.add_option(
        "--mqtt-accept", accept,
        "commands taken from the broker: read-only (default), or a list of stop, motion, parameters, all");
    app.add_option("--mqtt-rate", rate, "status samples of each module per second (default 1)");
    app.add_option("--mqtt-heartbeat", heartbeatS,
                   "an unchanged status is published again this often, s (default 30)");
    app.add_option("--mqtt-keepalive", nKeepAliveS, "MQTT keep-alive, s (default 30)");
    app.add_option("--mqtt-retry-max", retryMaxS,
                   "longest wait between reconnection attempts, s (default 30)");
    app.add_flag("--mqtt-plant", bPlant,
                 "follow every machine's status on the broker and show them on the dashboard's plant page");
    app.add_option("--mqtt-scan", nScanMax, "module ids 1 to N probed at start (default 16)");
}

void MqttCommandLine::FromConfig(const nlohmann::json& config, const CLI::App& app) {
    if (!config.is_object()) throw std::runtime_error("mqtt: an object of the --mqtt options");
    auto take = [&](const char* key, auto& field) {
        std::string option = std::string(key) == "url" ? "--mqtt" : std::string("--mqtt-") + key;
        if (config.contains(key) && app.count(option) == 0) config.at(key).get_to(field);
    };
    for (const auto& [key, value] : config.items()) {
        static const std::set<std::string> known = {"url",       "ca",        "cert",   "key",  "credentials",
                                                    "client-id", "machine",   "accept", "rate", "heartbeat",
                                                    "keepalive", "retry-max", "scan",   "plant"};
        if (!known.count(key)) throw std::runtime_error("mqtt: unknown key " + key);
    }
    take("url", url);
    take("ca", caFile);
    take("cert", certFile);
    take("key", keyFile);
    take("credentials", credentialsFile);
    take("client-id", clientId);
    take("machine", machine);
    take("accept", accept);
    take("rate", rate);
    take("heartbeat", heartbeatS);
    take("keepalive", nKeepAliveS);
    take("retry-max", retryMaxS);
    take("scan", nScanMax);
    take("plant", bPlant);
}

bool MqttCommandLine::Resolve(MqttSettings& settings, MqttOptions& options, std::string& error) const {
    // Checked here rather than by the command-line parser, so that the configuration file's values
    // are held to the same ranges.
    struct Range {
        const char* option;
        double value, low, high;
    };
    for (const Range& r :
         {Range{"--mqtt-rate", rate, 0.1, 50}, Range{"--mqtt-heartbeat", heartbeatS, 0.1, 86400},
          Range{"--mqtt-keepalive", double(nKeepAliveS), 5, 3600},
          Range{"--mqtt-retry-max", retryMaxS, 0.5, 3600}, Range{"--mqtt-scan", double(nScanMax), 1, 255}}) {
        if (!(r.value >= r.low && r.value <= r.high)) {
            char text[128];
            std::snprintf(text, sizeof text, "%s: %g is outside %g to %g", r.option, r.value, r.low, r.high);
            error = text;
            return false;
        }
    }
    if (!ParseMqttUrl(url, settings, error)) return false;
    if (!LoadMqttCredentials(credentialsFile, settings, error)) return false;
    options.machine = machine;
    if (options.machine.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) options.machine = host;
    }
    if (!MachineNameOk(options.machine)) {
        error = "--mqtt-machine: a name without '/', '+' or '#', at most 64 characters";
        return false;
    }
    if (!ParseAccepted(accept, options.accepted, error)) return false;
    options.rate = rate;
    options.heartbeatS = heartbeatS;
    options.nScanMax = nScanMax;
    options.bPlant = bPlant;
    settings.caFile = caFile;
    settings.certFile = certFile;
    settings.keyFile = keyFile;
    settings.clientId = clientId.empty() ? "orvod-" + options.machine : clientId;
    options.clientId = settings.clientId;
    settings.nKeepAliveS = nKeepAliveS;
    settings.retryMaxS = retryMaxS;
    if (!CheckMqttTls(settings, error)) return false;
    settings.willTopic = "orvo/" + options.machine + "/availability";
    settings.willPayload = "offline";
    return true;
}

}  // namespace orvod
