// Home Assistant's MQTT discovery for the bridge's modules: for each, retained configs under
// PREFIX/<component>/<node>/<object>/config that describe its entities (the position, speed, load
// and current as sensors, the switches as binary sensors, and, where the machine takes such
// commands from the broker, numbers for the targets and speeds and buttons for stop and home),
// reading the JSON status topic and writing the JSON cmd topic. A module that goes away has its
// configs cleared (empty retained messages). On the network thread, through the JSON connection.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MqttBridge.h"
#include "MqttClient.h"

namespace orvod {

// Every config of one module: its topic and its JSON.
std::vector<std::pair<std::string, nlohmann::json>> HomeAssistantConfigs(const MqttOptions& options, int nBus,
                                                                         int nModule,
                                                                         const std::string& version);

class HomeAssistantDiscovery : public MqttBridgeListener {
  public:
    HomeAssistantDiscovery(const MqttOptions& options, MqttClient& client)
        : m_options(options), m_client(client) {}

    void BridgeConnected() override;
    void ModuleFound(int nBus, int nModule, const std::string& version) override;
    void ModuleGone(int nBus, int nModule) override;

  private:
    void PublishConfigs(int nBus, int nModule, const std::string& version);

    const MqttOptions& m_options;
    MqttClient& m_client;
    std::map<std::pair<int, int>, std::string> m_modules;  // and their firmware
};

}  // namespace orvod
