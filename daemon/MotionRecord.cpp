/*
 * Keeps a JSON file of the modules moving on each port and, in a separate run, stops them from it.
 * In the daemon the in-memory map is the source: Reset and Update change it under the lock and
 * write it out whole, and neither reads the file back. StopRecorded goes the other way: it loads
 * the file, sends the stops port by port, and writes back the modules that did not confirm.
 */
#include "MotionRecord.h"

#include "History.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "OrvoMotionApi.h"

namespace orvod {

using nlohmann::json;

namespace {

// A stop that finds no reply is sent again: the line may have carried a late reply or noise.
constexpr int kStopTries = 3;
constexpr int kStopTimeoutMs = 300;

}  // namespace

std::optional<std::string> ResolveMotionRecordPath(const std::string& option, const char* stateDirectory,
                                                   const std::string& configFile) {
    // Without a state directory or a configuration there is no place the service would look.
    return ResolveStateFile(option, stateDirectory, configFile, kMotionRecordName, false);
}

// On false, contents may already hold the buses read before the bad entry, so a caller must not
// use it.
bool ReadMotionRecord(const std::string& path, MotionRecordContents& contents, std::string& error) {
    contents.clear();
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // With exceptions off, bad text gives a discarded value. An empty file is therefore an error,
    // unlike a missing one.
    json file = json::parse(in, nullptr, false);
    if (file.is_discarded() || !file.is_object() || !file.contains("buses") || !file["buses"].is_array()) {
        error = path + ": not a record of moving modules";
        return false;
    }
    // A missing port or moving list throws here, as does a value of the wrong type; device and
    // baud may be absent and have defaults.
    try {
        for (const json& bus : file["buses"]) {
            RecordedBus entry;
            entry.device = bus.value("device", "");
            entry.nBaud = bus.value("baud", 115200);
            for (const json& id : bus.at("moving")) entry.moving.insert(id.get<uint8_t>());
            contents[bus.at("port").get<int>()] = entry;
        }
    } catch (const json::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    return true;
}

bool WriteMotionRecord(const std::string& path, const MotionRecordContents& contents, std::string& error) {
    json buses = json::array();
    for (const auto& [port, bus] : contents) {
        buses.push_back(
            {{"port", port}, {"device", bus.device}, {"baud", bus.nBaud}, {"moving", bus.moving}});
    }
    const std::string text = json{{"buses", buses}}.dump() + "\n";
    // Beside the record, so that the rename is within one file system; one name per process.
    const std::string next = path + ".new." + std::to_string(getpid());
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = next + ": " + std::strerror(errno);
        return false;
    }
    // No fsync: the record is for a daemon that dies while its machine runs on; a machine that loses
    // its power stops its motors too.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved at once, because close may change errno before the message is built.
    const int writeErrno = errno;
    ::close(fd);
    // The rename runs only after a complete write, so a short write leaves the previous record in
    // place.
    if (!written || ::rename(next.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(next.c_str());
        return false;
    }
    return true;
}

bool MotionRecord::Reset(std::string& error) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_buses.clear();
    return Write(error);
}

// The given set replaces the port's earlier one and is not merged with it. The lock is held
// through the file write as well: all threads of the process share one temporary name, and writes
// must land in the order of the changes.
void MotionRecord::Update(const BusConfig& config, const std::set<uint8_t>& moving) {
    std::lock_guard<std::mutex> lock(m_lock);
    RecordedBus& bus = m_buses[config.nPortNum];
    bus.device = config.device;
    bus.nBaud = config.nBaud;
    bus.moving = moving;
    std::string error;
    // A failed write is only logged. The map keeps the change, so the next write that succeeds
    // carries it too.
    if (!Write(error)) LogAt(LogLevel::error) << "the record of moving modules: " << error;
}

// The caller holds m_lock; taking it here again would deadlock, since std::mutex is not recursive.
bool MotionRecord::Write(std::string& error) {
    return WriteMotionRecord(m_path, m_buses, error);
}

int StopRecorded(const std::string& path) {
    MotionRecordContents contents;
    std::string error;
    if (!ReadMotionRecord(path, contents, error)) {
        std::cerr << "orvod --stop-recorded: " << error << "\n";
        return 2;
    }
    bool allStopped = true;
    size_t stopped = 0;
    for (auto& [port, bus] : contents) {
        if (bus.moving.empty()) continue;
        // Port 4 sets ORVO_COM4, for example; the final 1 lets the recorded device replace a value
        // inherited from the environment.
        if (!bus.device.empty()) setenv(("ORVO_COM" + std::to_string(port)).c_str(), bus.device.c_str(), 1);
        const std::string name =
            "COM" + std::to_string(port) + (bus.device.empty() ? std::string() : " (" + bus.device + ")");
        if (ORVOTech_QDRV_OpenComm(port, bus.nBaud) != 1) {
            std::cerr << "orvod --stop-recorded: cannot open " << name
                      << ": missing, or held by another program; " << bus.moving.size()
                      << " modules not stopped\n";
            // The bus keeps its full moving set, so these modules stay on record for a later run,
            // and the other ports are still tried.
            allStopped = false;
            continue;
        }
        ORVOTech_QDRV_SetTimeout(port, kStopTimeoutMs);
        std::set<uint8_t> left;
        for (uint8_t id : bus.moving) {
            int result = ORVO_TIMEOUT, value = 0;
            for (int tries = 0; tries < kStopTries && result != ORVO_SUCCESS; ++tries)
                result = ORVOTech_QDRV_Sync_Stop(port, id, value);
            if (result == ORVO_SUCCESS) {
                ++stopped;
                std::cerr << "orvod --stop-recorded: " << name << ": module " << int{id} << " stopped\n";
            } else {
                left.insert(id);
                allStopped = false;
                std::cerr << "orvod --stop-recorded: " << name << ": module " << int{id}
                          << " did not confirm the stop (result " << result << ")\n";
            }
        }
        ORVOTech_QDRV_CloseComm(port);
        // With 1, 3 and 5 on record and only 3 silent, {3} remains and the exit code is 1.
        bus.moving = left;
    }
    // If nothing stopped, the file already matches. A failed write does not alter the exit code;
    // the old list stays, and a later run stops those modules again.
    if (stopped > 0 && !WriteMotionRecord(path, contents, error))
        std::cerr << "orvod --stop-recorded: " << error << "\n";
    return allStopped ? 0 : 1;
}

}  // namespace orvod
