// The modules the daemon has set moving, kept in a small file of its state directory so that a stop
// can reach them when the daemon itself is gone (killed, out of memory): the service's
// ExecStopPost runs `orvod --stop-recorded`, which reads the file and stops each module straight
// through the library, with no daemon in between.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Bus.h"

namespace orvod {

constexpr const char* kMotionRecordName = "orvod-moving.json";

// Where the record goes for `--state-file VALUE`: "off" keeps none (nullopt); a file name is taken
// as given; empty picks the default: in systemd's state directory ($STATE_DIRECTORY, its first
// entry), else beside the configuration file, else none (outside a service nothing would read it).
std::optional<std::string> ResolveMotionRecordPath(const std::string& option, const char* stateDirectory,
                                                   const std::string& configFile);

struct RecordedBus {
    std::string device;
    int nBaud = 115200;
    std::set<uint8_t> moving;
};
using MotionRecordContents = std::map<int, RecordedBus>;  // by port number

class MotionRecord {
  public:
    explicit MotionRecord(std::string path) : m_path(std::move(path)) {}
    const std::string& Path() const { return m_path; }
    // Writes the record with nothing moving (what a daemon that starts owns); false with the reason.
    bool Reset(std::string& error);
    // The bus's modules moving now; rewrites the file whole (a new file renamed over the old one,
    // so that a reader never sees half of it). From any bus's thread.
    void Update(const BusConfig& config, const std::set<uint8_t>& moving);

  private:
    bool Write(std::string& error);

    const std::string m_path;
    std::mutex m_lock;
    MotionRecordContents m_buses;
};

// The record as a file holds it; false with the reason. A missing file holds nothing.
bool ReadMotionRecord(const std::string& path, MotionRecordContents& contents, std::string& error);
bool WriteMotionRecord(const std::string& path, const MotionRecordContents& contents, std::string& error);

// `orvod --stop-recorded`: a stop to every module on record, through the library straight to the
// device; what did not answer stays on record. The exit code: 0 all stopped (or nothing to stop),
// 1 some did not answer, 2 no record could be read.
int StopRecorded(const std::string& path);

}  // namespace orvod
