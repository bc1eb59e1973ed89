// orvod's command-line options for the broker, and their checks.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "MqttBridge.h"
#include "MqttClient.h"

namespace orvod {

struct MqttCommandLine {
    std::string url;  // empty: no broker
    std::string caFile, certFile, keyFile, credentialsFile, clientId, machine, accept = "read-only";
    double rate = 1.0, heartbeatS = 30.0, retryMaxS = 30.0;
    int nKeepAliveS = 30, nScanMax = 16;
    bool bPlant = false;

    void AddTo(CLI::App& app);
    // The "mqtt" object of the configuration file: its keys are the options' names without
    // "--mqtt-" ("url" for --mqtt); an option given on the command line wins. Throws on a wrong type.
    void FromConfig(const nlohmann::json& config, const CLI::App& app);
    // Fills both from the options; false with the reason when something is wrong.
    bool Resolve(MqttSettings& settings, MqttOptions& options, std::string& error) const;
};

}  // namespace orvod
