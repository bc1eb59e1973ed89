/*
 * Turns the broker options into the settings of the connection and those of the bridge, stopping
 * at the first bad value with its reason in error. Plain ranges are tested first, then the URL,
 * protocol and credentials are parsed, and then the machine name is settled, because the client
 * id, the Sparkplug node, the will's topic and the user properties are built from it. A false
 * return can leave both outputs partly filled, so they are usable only after true.
 */
#include "MqttOptions.h"

#include "MqttTopics.h"

#include <unistd.h>

#include <cstdio>

#include "OrvoMotionApi.h"

namespace orvod {

bool MqttCommandLine::Resolve(MqttSettings& settings, MqttOptions& options, std::string& error) const {
    // Checked here rather than by the command-line parser, so that the configuration file's values
    // are held to the same ranges.
    struct Range {
        const char* option;
        double value, low, high;
    };
    // The lower bound of --mqtt-retry-max equals the default retryMinS, which is not changed here,
    // so the longest wait cannot be below the first.
    for (const Range& r :
         {Range{"--mqtt-rate", rate, 0.1, 50}, Range{"--mqtt-heartbeat", heartbeatS, 0.1, 86400},
          Range{"--mqtt-keepalive", double(nKeepAliveS), 5, 3600},
          Range{"--mqtt-retry-max", retryMaxS, 0.5, 3600}, Range{"--mqtt-scan", double(nScanMax), 1, 255}}) {
        // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(r.value >= r.low && r.value <= r.high)) {
            char text[128];
            std::snprintf(text, sizeof text, "%s: %g is outside %g to %g", r.option, r.value, r.low, r.high);
            error = text;
            return false;
        }
    }
    if (!ParseMqttUrl(url, settings, error)) return false;
    if (!ParseMqttProtocol(protocol, settings.protocol, error)) return false;
    if (!LoadMqttCredentials(credentialsFile, settings, error)) return false;
    options.machine = machine;
    if (options.machine.empty()) {
        char host[256] = {};
        // The last byte is held back and stays zero, so a host name cut to fit is still
        // terminated.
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
    options.nBacklog = static_cast<size_t>(nBacklog);
    options.nPlantMax = static_cast<size_t>(nPlantMax);
    options.plantExpireS = plantExpireS;
    settings.caFile = caFile;
    settings.certFile = certFile;
    settings.keyFile = keyFile;
    // With machine "press1" and no id given, this yields "orvod-press1".
    settings.clientId = clientId.empty() ? "orvod-" + options.machine : clientId;
    options.clientId = settings.clientId;
    settings.nKeepAliveS = nKeepAliveS;
    settings.retryMaxS = retryMaxS;
    // Has to follow the URL, which selects TLS, and the copying of the three file names above.
    if (!CheckMqttTls(settings, error)) return false;
    options.sparkplugGroup = sparkplugGroup;
    options.sparkplugNode = sparkplugNode.empty() ? options.machine : sparkplugNode;
    if (!sparkplugGroup.empty() &&
        (!MachineNameOk(sparkplugGroup) || !MachineNameOk(options.sparkplugNode))) {
        error = "--sparkplug-group, --sparkplug-node: one topic level each, without '/', '+' or '#'";
        return false;
    }
    options.homeAssistantPrefix = homeAssistantPrefix;
    // The empty test comes first because front() and back() need at least one character.
    if (!homeAssistantPrefix.empty() &&
        (homeAssistantPrefix.find_first_of("+#") != std::string::npos || homeAssistantPrefix.front() == '/' ||
         homeAssistantPrefix.back() == '/' || homeAssistantPrefix.size() > 64)) {
        error = "--homeassistant-prefix: a topic without '+' or '#', not beginning or ending with '/'";
        return false;
    }
    // For machine "press1" this is orvo/press1/availability.
    settings.willTopic = Topic(MqttTopic::availability, options.machine);
    settings.willPayload = "offline";
    // MQTT 5: every message says which machine and which daemon sent it.
    settings.userProperties = {{"machine", options.machine}, {"daemon", "orvod " ORVO_VERSION_STRING}};
    return true;
}

}  // namespace orvod
