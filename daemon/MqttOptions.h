// orvod's settings for the broker (options in DaemonOptions.cpp's table), and their checks.
#pragma once

#include <string>

#include "MqttBridge.h"
#include "MqttClient.h"

namespace orvod {

struct MqttCommandLine {
    std::string url;  // empty: no broker
    std::string caFile, certFile, keyFile, credentialsFile, clientId, machine, accept = "read-only";
    double rate = 1.0, heartbeatS = 30.0, retryMaxS = 30.0;
    std::string protocol = "auto";
    int nKeepAliveS = 30, nScanMax = 16;
    int64_t nBacklog = 1000, nPlantMax = 256;
    double plantExpireS = 300;
    bool bPlant = false;
    std::string sparkplugGroup, sparkplugNode, homeAssistantPrefix;

    // Fills both from the options; false with the reason when something is wrong.
    bool Resolve(MqttSettings& settings, MqttOptions& options, std::string& error) const;
};

}  // namespace orvod
