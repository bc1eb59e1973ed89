// orvod as a Sparkplug B edge node: spBv1.0/GROUP/NBIRTH|NDATA|NDEATH|NCMD/NODE for the daemon,
// and each module a device, DBIRTH|DDATA|DDEATH|DCMD/NODE/B<bus>-M<module>. It has a broker
// connection of its own, whose last will is the NDEATH of its session (bdSeq), beside the JSON
// topics' connection with their availability will. The statuses come from the JSON bridge's samples,
// and a device command becomes the JSON command it stands for, so that both take the same checks.
// Everything here runs on the network thread except the will, which the connection's thread asks for.
#pragma once

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MqttBridge.h"
#include "MqttClient.h"

namespace orvod {

// Sparkplug's data types, as far as the node uses them.
enum class SparkplugType : uint32_t { Int32 = 3, UInt64 = 8, Boolean = 11, String = 12 };

struct SparkplugMetric {
    std::string name;  // empty: known by its alias
    uint64_t alias = 0;
    SparkplugType type = SparkplugType::Int32;
    bool bNull = false;
    int64_t number = 0;  // Int32, UInt64 and Boolean
    std::string text;    // String
    std::string unit;    // not empty: the engUnit property
};

struct SparkplugPayload {
    uint64_t timestamp = 0;
    std::optional<uint64_t> seq;
    std::vector<SparkplugMetric> metrics;
};

// The payload on the wire; Decode is false for bytes that are not one. A decoded metric's number is
// its value whichever integer or boolean field carries it, and the type its declared one.
std::string EncodeSparkplug(const SparkplugPayload& payload);
bool DecodeSparkplug(const std::string& bytes, SparkplugPayload& payload);

// A device's id in the topics: B<bus>-M<module>.
std::string SparkplugDeviceId(int nBus, int nModule);

class SparkplugNode : public MqttBridgeListener {
  public:
    // The client is this node's own; the settings are the JSON connection's, made this node's here.
    SparkplugNode(boost::asio::io_context& io, MqttBridge& bridge, MqttClient& client,
                  std::vector<int> buses);

    // The connection's settings for this node: its client id, and its NDEATH as the last will
    // with a bdSeq that goes up by one at each connection attempt. Then start the client.
    MqttSettings Settings(MqttSettings settings);
    void Start();
    // Stops taking commands; then leaves the broker with the NDEATH said aloud.
    void Stop();
    void Leave();

    void ModuleFound(int nBus, int nModule, const std::string& version) override;
    void ModuleGone(int nBus, int nModule) override;
    void ModuleStatus(int nBus, int nModule, int nResult, const nlohmann::json& fields) override;
    void BusStateChanged(int nBus, const std::string& state) override;
    void BusesChanged(const std::vector<int>& buses) override;

  private:
    struct Device {
        int nBus = 0, nModule = 0;
        std::string version;
        bool bBorn = false;
        // What the host was last told, metric by metric (index of the device table): nullopt for
        // null. Report by exception: a DDATA carries only what differs.
        std::vector<std::optional<int64_t>> last;
        std::string lastCommand;
    };

    void OnConnected();
    void OnMessage(const std::string& topic, const std::string& payload);
    void NodeCommand(const SparkplugPayload& payload);
    void DeviceCommand(Device& device, const SparkplugPayload& payload);
    void Birth();
    void DeviceBirth(Device& device);
    void DeviceDeath(Device& device);
    void DeviceData(Device& device, std::vector<SparkplugMetric> metrics);
    // Published with the next seq; false (and the seq not used) when it could not be sent.
    bool Send(const std::string& kind, const std::string& deviceId, SparkplugPayload payload);
    std::string TopicOf(const std::string& kind, const std::string& deviceId = {}) const;
    uint64_t DeviceAlias(const Device& device, size_t index) const;
    Device* Find(int nBus, int nModule);

    boost::asio::io_context& m_io;
    MqttBridge& m_bridge;
    MqttClient& m_client;
    std::string m_group, m_node;
    std::map<int, std::string> m_busStates;
    std::map<std::pair<int, int>, Device> m_devices;
    std::atomic<uint64_t> m_nextBdSeq{0};
    std::atomic<uint64_t> m_bdSeq{0};  // the will's, of the connection in place
    uint64_t m_seq = 0;
    bool m_bBorn = false;  // NBIRTH sent on this connection
    bool m_bStopped = false;
};

}  // namespace orvod
