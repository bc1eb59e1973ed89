// The daemon's JSON dispatch under libFuzzer: the API's routes as an HTTP request reaches them, a
// WebSocket session's messages and the MQTT bridge's commands, on a bus whose port is not open (so
// every exchange fails at once). Nothing a caller sends may throw, crash or read out of bounds.
//
// Input: the first byte picks the road (0 HTTP, 1 WebSocket, 2 MQTT); the rest is, for HTTP,
// "METHOD TARGET\n" then the body; for the WebSocket, the message; for MQTT, "TOPIC\n" then the
// payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Api.h"
#include "Bus.h"
#include "Log.h"
#include "MqttBridge.h"
#include "MqttClient.h"
#include "WsSession.h"

namespace {

using namespace orvod;

struct World {
    boost::asio::io_context io;
    LibraryWorker worker;
    Bus bus{BusConfig{3, "", 115200, -1}};
    Access access;
    Api api{io, worker, {{3, &bus}}, {}, access};
    MqttClient client;
    std::unique_ptr<MqttBridge> bridge;
    std::shared_ptr<Caller> caller = std::make_shared<Caller>(worker, "fuzz", false);
    std::shared_ptr<WsSession> session;

    World() {
        SetLogThreshold(LogLevel::critical);
        MqttOptions options;
        options.machine = "m1";
        options.accepted = {"stop", "motion", "parameters"};
        bridge = std::make_unique<MqttBridge>(io, api, std::vector<int>{3}, client, options);
        session = std::make_shared<WsSession>(boost::asio::ip::tcp::socket(io), api, caller);
    }
};

World& TheWorld() {
    static World* world = new World();  // kept for the whole run: its threads outlive every input
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& world = TheWorld();
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t line = text.find('\n');
    std::string head = line == std::string::npos ? text : text.substr(0, line);
    std::string rest = line == std::string::npos ? std::string() : text.substr(line + 1);
    switch (data[0] % 3) {
        case 0: {
            ApiRequest request;
            size_t space = head.find(' ');
            request.method = head.substr(0, space);
            request.target = space == std::string::npos ? "/" : head.substr(space + 1);
            request.body =
                rest.empty() ? nlohmann::json::object() : nlohmann::json::parse(rest, nullptr, false);
            if (request.body.is_discarded()) return 0;  // the HTTP server answers 400 before the routes
            request.authorized = true;
            request.caller = world.caller;
            world.api.Dispatch(request, [](ApiReply reply) { (void)SafeDump(reply.body); });
            break;
        }
        case 1:
            world.session->OnMessage(text);
            break;
        default:
            world.bridge->OnMessage(head, rest);
            break;
    }
    // The answers of what ran before: handlers only, never waiting.
    world.io.poll();
    world.io.restart();
    return 0;
}
