/*
 * Runs a private PostgreSQL cluster through initdb and pg_ctl as child processes. The constructor
 * looks for the programs, picks a launcher, creates the cluster and starts it; the first step that
 * fails leaves its reason in m_problem and ends the work. Each command goes through Run, which
 * puts m_launcher in front, so the root case is settled before initdb. Data, log and socket share
 * m_dir, and m_bRunning tells the destructor whether a server is left to stop.
 */
#include "PgServer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orvotest {

namespace {

constexpr int kSocketPort = 5432;  // names the socket file in the folder: no TCP port is taken

std::string Bin(const char* program) {
    return std::string(PG_BIN_DIR) + "/" + program;
}

}  // namespace

PgServer::PgServer() {
    if (access(Bin("initdb").c_str(), X_OK) != 0 || access(Bin("pg_ctl").c_str(), X_OK) != 0) {
        m_problem = "no PostgreSQL server programs in " PG_BIN_DIR " (Debian's postgresql-15)";
        return;
    }
    if (geteuid() == 0) {
        struct passwd* nobody = getpwnam("nobody");
        // The folder changes hands before initdb, which runs as nobody and must create "data"
        // inside it.
        if (!nobody || access(RUNUSER_PATH, X_OK) != 0 ||
            chown(m_dir.Path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_problem = "running as root, and the server cannot be run as nobody";
            return;
        }
        m_launcher = {RUNUSER_PATH, "-u", "nobody", "--"};
    }
    std::string output;
    if (!Run(Bin("initdb"),
             {"-D", m_dir.Path() + "/data", "-U", "orvo", "--auth=trust", "-E", "UTF8", "--no-sync"},
             output)) {
        m_problem = "initdb failed: " + output;
        return;
    }
    if (!Start()) m_problem = "the server did not start: " + Log();
}

PgServer::~PgServer() {
    if (m_bRunning) {
        std::string output;
        // This body runs before m_dir is destroyed, so the server is stopped while its files still
        // exist.
        Run(Bin("pg_ctl"), {"-D", m_dir.Path() + "/data", "-m", "immediate", "-w", "stop"}, output);
    }
}

bool PgServer::Run(const std::string& program, const std::vector<std::string>& args, std::string& output) {
    ToolProcess process(program, args, false, false, m_launcher);
    ToolResult result = process.Finish(std::chrono::seconds(120));
    output = result.out + result.err;
    return result.exitCode == 0;
}

bool PgServer::Start() {
    std::string output;
    // fsync off: the tests stop the server, they do not pull its power.
    std::string options = "-p " + std::to_string(kSocketPort) + " -k " + m_dir.Path() +
                          " -c listen_addresses= -c fsync=off -c max_connections=20";
    // Without -l the server would inherit pg_ctl's output pipes and keep them open, and Run would
    // wait for their end until its deadline.
    m_bRunning = Run(Bin("pg_ctl"),
                     {"-D", m_dir.Path() + "/data", "-o", options, "-l", m_dir.Path() + "/server.log", "-w",
                      "-t", "120", "start"},
                     output);
    return m_bRunning;
}

bool PgServer::Stop() {
    std::string output;
    bool stopped =
        Run(Bin("pg_ctl"), {"-D", m_dir.Path() + "/data", "-m", "fast", "-w", "-t", "120", "stop"}, output);
    // After a failed stop the flag stays true, so the destructor tries again.
    if (stopped) m_bRunning = false;
    return stopped;
}

std::string PgServer::Conninfo() const {
    // libpq takes a host that starts with a slash as a socket folder; the port then only picks the
    // file in it.
    return "host=" + m_dir.Path() + " port=" + std::to_string(kSocketPort) + " user=orvo dbname=postgres";
}

std::string PgServer::Log() const {
    std::ifstream in(m_dir.Path() + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orvotest
