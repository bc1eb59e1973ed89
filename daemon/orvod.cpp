// orvod: owns the buses, shares each on its own TCP port of plain frames and serves the JSON API and
// the dashboard. Logs go to stderr; stdout carries one line per listening port and then "ready", for
// the programs that start it.
#include "Daemon.h"
#include "DaemonOptions.h"
#include "MotionRecord.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    orvod::CommandLine line;
    orvod::DaemonSettings settings;
    int code = orvod::ParseDaemonOptions(argc, argv, line, settings);
    if (code >= 0) return code;
    if (line.bStopRecorded) {
        std::optional<std::string> path = orvod::ResolveMotionRecordPath(
            settings.stateFile, std::getenv("STATE_DIRECTORY"), settings.configFile);
        if (!path) {
            std::cerr << "orvod --stop-recorded: no record of moving modules (--state-file off, or neither "
                         "$STATE_DIRECTORY nor --config names a place for it)\n";
            return 2;
        }
        return orvod::StopRecorded(*path);
    }
    orvod::Daemon daemon(line, std::move(settings));
    orvod::InstallLastResort(daemon);
    code = daemon.Start();
    if (code >= 0) return code;
    return daemon.Run();
}
