// orvod's settings, from one table of options that gives both the command line (--reply-window)
// and the configuration file's keys ("reply_window"; "mqtt": {"rate"} for --mqtt-rate). Every
// value is checked the same way whichever way it came; the command line wins over the file; an
// unknown key or a bad value is refused, named.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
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
    unsigned busyPollUs = 0;  // BusyPoll.h
    unsigned jogDeadmanMs = 300;
    std::string stateFile;  // as given: empty for the default, "off" for none
    std::string webRoot;
    HttpLimits httpLimits;
    Access access;
    bool bMqtt = false;
    MqttSettings mqttSettings;
    MqttOptions mqttOptions;
    // The history: "off", a file, or empty for the default place (ResolveHistoryPath).
    std::string history;
    std::chrono::seconds historyMaxAge{30 * 24 * 3600};
    uint64_t historyMaxBytes = uint64_t(1) << 30;
    double historyRate = 10;                   // samples per second and module, where the bus says none
    std::optional<std::string> plantConninfo;  // the plant's trends from PostgreSQL; "": libpq's environment
    std::string configFile;
    nlohmann::json fileValues = nlohmann::json::object();  // the file as read, to tell what a reload changes
};

// The command line as parsed once: the values given there, to lay over the file's at every read.
struct CommandLine {
    std::string configFile;
    bool bStopRecorded = false;  // --stop-recorded: stop what the record holds, then exit
    nlohmann::json given = nlohmann::json::object();  // in the file's form
};

// Parses the command line. Returns -1 when the daemon is to start, else the exit code (0 after
// --help or --version, 2 after a bad option, said on stderr).
int ParseCommandLine(int argc, char** argv, CommandLine& line);
// The settings from the file (if any) with the command line over it; false with the reason.
bool LoadSettings(const CommandLine& line, DaemonSettings& settings, std::string& error);

// Both together, for main: -1 to start, else the exit code.
int ParseDaemonOptions(int argc, char** argv, CommandLine& line, DaemonSettings& settings);

}  // namespace orvod
