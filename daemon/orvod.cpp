// orvod: owns the buses, shares each on its own TCP port of plain frames and serves the JSON API and
// the dashboard. Logs go to stderr; stdout carries one line per listening port and then "ready", for
// the programs that start it.
#include "Daemon.h"
#include "DaemonOptions.h"

int main(int argc, char** argv) {
    orvod::DaemonSettings settings;
    int code = orvod::ParseDaemonOptions(argc, argv, settings);
    if (code >= 0) return code;
    orvod::Daemon daemon(std::move(settings));
    code = daemon.Start();
    if (code >= 0) return code;
    return daemon.Run();
}
