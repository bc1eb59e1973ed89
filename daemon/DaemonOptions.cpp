#include "DaemonOptions.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "MqttOptions.h"
#include "OrvoMotionApi.h"

namespace orvod {

namespace {

// "port=3,device=/dev/ttyUSB0,baud=115200,tcp=4003"
bool ParseBus(const std::string& text, BusConfig& config, std::string& error) {
    std::stringstream stream(text);
    std::string item;
    bool havePort = false;
    while (std::getline(stream, item, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--bus " + text + ": " + item + " is not key=value";
            return false;
        }
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        try {
            if (key == "port") {
                config.nPortNum = std::stoi(value);
                havePort = true;
            } else if (key == "device") {
                config.device = value;
            } else if (key == "baud") {
                config.nBaud = std::stoi(value);
            } else if (key == "tcp") {
                config.nFramePort = std::stoi(value);
            } else {
                error = "--bus " + text + ": unknown key " + key + " (port, device, baud, tcp)";
                return false;
            }
        } catch (const std::exception&) {
            error = "--bus " + text + ": " + key + " needs a number";
            return false;
        }
    }
    if (!havePort || config.nPortNum < 0) {
        error = "--bus " + text + ": port=N is missing";
        return false;
    }
    return true;
}

std::string DefaultWebRoot() {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "web";
    std::string dir(self, static_cast<size_t>(length));
    dir.resize(dir.rfind('/'));
    std::ifstream besides(dir + "/web/index.html");
    if (besides) return dir + "/web";  // the build tree
    return dir + "/../share/orvod/web";
}

bool IsLoopback(const boost::asio::ip::address& address) {
    return address.is_loopback();
}

}  // namespace

int ParseDaemonOptions(int argc, char** argv, DaemonSettings& settings) {
    CLI::App app{"orvod: shares drive-module buses among many programs, with a JSON API and a web dashboard"};
    app.set_version_flag("--version", "orvod " ORVO_VERSION_STRING);
    std::vector<std::string> busTexts;
    std::string configFile, listen = "127.0.0.1", tokenFile, withoutToken = "read-only", webRoot;
    std::vector<std::string> allowTexts, origins;
    int httpPort = 8485;
    unsigned timeoutMs = 100, replyWindowMs = 90;
    app.add_option("--bus", busTexts,
                   "a bus: port=N[,device=PATH][,baud=B][,tcp=TCPPORT] (tcp=0: any free port)");
    app.add_option(
        "--config", configFile,
        "a JSON file: {\"buses\": [{\"port\":3, \"device\":..., \"baud\":..., \"tcp\":...}], ...}");
    app.add_option("--listen", listen, "address of the frame ports and the API (default 127.0.0.1)");
    app.add_option("--http", httpPort, "TCP port of the API and dashboard (0: any free port, -1: none)");
    app.add_option("--allow", allowTexts,
                   "client network allowed on the frame ports besides loopback, e.g. 10.0.0.0/24");
    app.add_option("--token-file", tokenFile, "file holding the API token (else ORVO_DAEMON_TOKEN)");
    app.add_option("--without-token", withoutToken, "what callers without the token get: read-only or closed")
        ->check(CLI::IsMember({"read-only", "closed"}));
    app.add_option("--origin", origins,
                   "another Origin allowed to use the API from a browser, e.g. http://cell3:8485 (also lets "
                   "requests name the daemon as that host)");
    app.add_option("--timeout", timeoutMs, "reply time-out of one exchange on the bus, ms (default 100)");
    app.add_option(
        "--reply-window", replyWindowMs,
        "a frame client's reply is dropped when it comes later than this after its command, ms "
        "(default 90: the library's 100 ms time-out starts before the daemon reads the command; 0: never)");
    app.add_option("--web-root", webRoot, "folder of the dashboard's files");
    MqttCommandLine mqttLine;
    mqttLine.AddTo(app);
    CLI11_PARSE(app, argc, argv);

    std::vector<BusConfig> configs;
    std::string error;
    if (!configFile.empty()) {
        std::ifstream in(configFile);
        nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
        if (!in || config.is_discarded() || !config.is_object()) {
            std::cerr << "orvod: " << configFile << " is not a JSON object\n";
            return 2;
        }
        try {
            for (const auto& bus : config.value("buses", nlohmann::json::array())) {
                BusConfig c;
                c.nPortNum = bus.at("port").get<int>();
                c.device = bus.value("device", "");
                c.nBaud = bus.value("baud", 115200);
                c.nFramePort = bus.value("tcp", -1);
                configs.push_back(c);
            }
            listen = config.value("listen", listen);
            httpPort = config.value("http", httpPort);
            for (const auto& net : config.value("allow", nlohmann::json::array()))
                allowTexts.push_back(net.get<std::string>());
            for (const auto& origin : config.value("origins", nlohmann::json::array()))
                origins.push_back(origin.get<std::string>());
            if (tokenFile.empty()) tokenFile = config.value("token_file", "");
            if (config.contains("mqtt")) mqttLine.FromConfig(config["mqtt"], app);
        } catch (const std::exception& e) {
            std::cerr << "orvod: " << configFile << ": " << e.what() << "\n";
            return 2;
        }
    }
    for (const std::string& text : busTexts) {
        BusConfig c;
        if (!ParseBus(text, c, error)) {
            std::cerr << "orvod: " << error << "\n";
            return 2;
        }
        configs.push_back(c);
    }
    if (configs.empty()) {
        std::cerr << "orvod: no bus given (--bus port=N,... or --config FILE)\n";
        return 2;
    }

    Access& access = settings.access;
    access.origins = origins;
    access.bClosedWithoutToken = withoutToken == "closed";
    for (const std::string& text : allowTexts) {
        Network network;
        if (!ParseNetwork(text, network)) {
            std::cerr << "orvod: --allow " << text
                      << " is not a network (10.0.0.0/24, 192.168.1.7, fd00::/8)\n";
            return 2;
        }
        access.allowed.push_back(network);
    }
    if (!LoadToken(tokenFile, access.token, error)) {
        std::cerr << "orvod: " << error << "\n";
        return 2;
    }
    boost::system::error_code addressError;
    boost::asio::ip::address address = boost::asio::ip::make_address(listen, addressError);
    if (addressError) {
        std::cerr << "orvod: --listen " << listen << " is not an address\n";
        return 2;
    }
    bool anyFramePort = false;
    for (const BusConfig& c : configs) anyFramePort |= c.nFramePort >= 0;
    if (!IsLoopback(address)) {
        // Raw frames carry no credentials: off loopback, who may send them must be said.
        if (anyFramePort && access.allowed.empty()) {
            std::cerr << "orvod: listening on " << listen
                      << " needs --allow with the client networks for the frame ports\n";
            return 2;
        }
        if (httpPort >= 0 && access.token.empty()) {
            std::cerr << "orvod: listening on " << listen
                      << " needs an API token (--token-file or ORVO_DAEMON_TOKEN)\n";
            return 2;
        }
    }
    if (webRoot.empty()) webRoot = DefaultWebRoot();
    settings.bMqtt = !mqttLine.url.empty();
    if (settings.bMqtt && !mqttLine.Resolve(settings.mqttSettings, settings.mqttOptions, error)) {
        std::cerr << "orvod: " << error << "\n";
        return 2;
    }
    settings.buses = configs;
    settings.listen = listen;
    settings.httpPort = httpPort;
    settings.timeoutMs = timeoutMs;
    settings.replyWindowMs = replyWindowMs;
    settings.webRoot = webRoot;
    return -1;
}

}  // namespace orvod
