// orvod's settings, from its command line and its configuration file.
#pragma once

#include <string>
#include <vector>

#include "Access.h"
#include "Bus.h"
#include "HttpServer.h"
#include "MqttBridge.h"
#include "MqttClient.h"

namespace orvod {

struct DaemonSettings {
    std::vector<BusConfig> buses;
    std::string listen = "127.0.0.1";
    int httpPort = 8485;  // -1: no API
    unsigned timeoutMs = 100, replyWindowMs = 90;
    std::string webRoot;
    HttpLimits httpLimits;
    Access access;
    bool bMqtt = false;
    MqttSettings mqttSettings;
    MqttOptions mqttOptions;
};

// Fills settings from the command line and the file it names. Returns -1 when the daemon is to
// start, else the exit code (0 after --help or --version, 2 after a bad option, said on stderr).
int ParseDaemonOptions(int argc, char** argv, DaemonSettings& settings);

}  // namespace orvod
