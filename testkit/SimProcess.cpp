/*
 * Drives a simulator child process, one line out for each control line in. The constructor takes
 * the first output line as the device name, and an empty name means not started. Query and
 * ReceivedFrames go through Control, which takes the next output line as its answer, so an
 * announced line has to be fetched with NextLine first or it is mistaken for one. The free
 * functions beside the class connect to loopback ports, count frames and folder entries, and map
 * port numbers through the environment.
 */
#include "SimProcess.h"
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <dirent.h>
#include <stdlib.h>

#include <cstdlib>

namespace orvotest {

SimProcess::SimProcess(const std::vector<std::string>& args) : SimProcess(ORVO_SIM_PATH, args) {}

namespace {

ChildOptions SimOptions(const std::string& program, const std::vector<std::string>& args) {
    ChildOptions options;
    options.argv = {program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return options;
}

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args)
    : m_child(SimOptions(program, args)) {
    if (m_child.Started()) m_device = m_child.ReadLine().value_or("");
}

// The end of the control channel ends the simulator: ChildProcess closes it and reaps.
SimProcess::~SimProcess() = default;

// A missing line becomes text starting with "error", so callers of Control see it like a refusal
// and Query turns it into -1.
std::string SimProcess::ReadLine() {
    if (const std::optional<std::string> line = m_child.ReadLine()) return *line;
    return m_child.OutputEnded() ? "error: the simulator closed its output"
                                 : "error: no answer from the simulator";
}

std::string SimProcess::Control(const std::string& line) {
    if (!m_child.Write(line + "\n")) return "error: write";
    return ReadLine();
}

// "ok 42" gives 42; a bare "ok" or an error gives -1, so a real value of -1 cannot be told from a
// failure.
long SimProcess::Query(const std::string& line) {
    const std::string answer = Control(line);
    if (answer.rfind("ok ", 0) != 0) return -1;
    return std::strtol(answer.c_str() + 3, nullptr, 10);
}

std::vector<std::string> SimProcess::ReceivedFrames() {
    const std::string answer = Control("history");
    std::vector<std::string> frames;
    // The first word is the status: "ok A B" gives A and B, a bare "ok" gives no frames.
    std::size_t at = answer.find(' ');
    while (at != std::string::npos) {
        const std::size_t next = answer.find(' ', at + 1);
        frames.push_back(answer.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    return frames;
}

int ConnectLoopback(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CountFrames(const std::vector<std::string>& frames, const std::string& prefix) {
    int count = 0;
    for (const std::string& frame : frames) count += frame.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

void SimProcess::Kill() {
    m_child.Kill();
}

// The count includes "." and "..", and for /proc/self/fd the descriptor opendir holds, so compare
// two counts rather than read one as a total. A folder that cannot be opened gives 0.
int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

void MapPort(int nPortNum, const std::string& device) {
    setenv(("ORVO_COM" + std::to_string(nPortNum)).c_str(), device.c_str(), 1);
}

}  // namespace orvotest
