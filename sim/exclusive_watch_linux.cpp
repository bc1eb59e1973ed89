// Linux: inotify reports every close of the slave; /proc/locks shows whether a client still holds
// the terminal's flock, as the library and pyserial take it with the flag. A flag with no lock
// behind it belongs to a client that is gone. Reading /proc/locks can take tens of milliseconds on
// a busy machine, which is why this runs beside the line's loop rather than in it.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/exclusive_watch.h"

namespace orvo::sim {

namespace {

// How long after a close a flag still backed by a lock is looked at again, first after 1 ms and
// then twice as long each time: the dying client's lock goes a moment after its close is
// reported, and a live client's lock is not worth reading /proc/locks for all the while.
constexpr int kRecheckSpanMs = 500;
constexpr int kFirstRecheckMs = 1;

class InotifyExclusiveWatch final : public ExclusiveWatch {
  public:
    InotifyExclusiveWatch(int inotifyFd, int stopFd, int stopWriteFd, int slaveFd, dev_t device, ino_t inode)
        : m_fd(inotifyFd),
          m_stopFd(stopFd),
          m_stopWriteFd(stopWriteFd),
          m_slaveFd(slaveFd),
          m_device(device),
          m_inode(inode),
          m_thread([this] { run(); }) {}

    ~InotifyExclusiveWatch() override {
        const char stop = 1;
        [[maybe_unused]] const ssize_t ignored = write(m_stopWriteFd, &stop, 1);
        m_thread.join();
        close(m_fd);
        close(m_stopFd);
        close(m_stopWriteFd);
    }

    std::uint64_t cleared() const override { return m_cleared.load(); }

  private:
    void run() {
        using Clock = std::chrono::steady_clock;
        Clock::time_point until{};
        int recheckAfterMs = kFirstRecheckMs;
        bool checking = false;
        for (;;) {
            int waitMs = -1;
            if (checking) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                waitMs = std::max(0, std::min(recheckAfterMs, static_cast<int>(left.count())));
            }
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(fds, 2, waitMs) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                alignas(inotify_event) char buffer[4096];
                while (read(m_fd, buffer, sizeof buffer) > 0) {
                }
                checking = true;
                until = Clock::now() + std::chrono::milliseconds(kRecheckSpanMs);
                recheckAfterMs = kFirstRecheckMs;
            } else if (checking) {
                recheckAfterMs *= 2;
            }
            if (!checking) continue;
            int exclusive = 0;
            if (ioctl(m_slaveFd, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
                checking = false;
            } else if (!locked()) {
                ioctl(m_slaveFd, TIOCNXCL);
                ++m_cleared;
                checking = false;
            } else if (Clock::now() >= until) {
                checking = false;  // a live client's flag
            }
        }
    }

    // Whether /proc/locks lists a lock held on the slave ("N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE ...",
    // waiters marked "->" hold nothing).
    bool locked() const {
        std::ifstream locks("/proc/locks");
        char wanted[64];
        std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(m_device), minor(m_device),
                      static_cast<unsigned long long>(m_inode));
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string number, kind;
            fields >> number >> kind;
            if (kind == "->") continue;
            std::string mode, access, pid, where;
            fields >> mode >> access >> pid >> where;
            if (where == wanted) return true;
        }
        return false;
    }

    int m_fd;
    int m_stopFd;
    int m_stopWriteFd;
    int m_slaveFd;
    dev_t m_device;
    ino_t m_inode;
    std::atomic<std::uint64_t> m_cleared{0};
    std::thread m_thread;  // last: it starts once everything above is set
};

}  // namespace

std::unique_ptr<ExclusiveWatch> ExclusiveWatch::start(const std::string& path, int heldSlaveFd) {
    struct stat info {};
    if (heldSlaveFd < 0 || fstat(heldSlaveFd, &info) != 0) return nullptr;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    int stop[2];
    if (inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0 ||
        pipe2(stop, O_CLOEXEC) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyExclusiveWatch>(fd, stop[0], stop[1], heldSlaveFd, info.st_dev,
                                                   info.st_ino);
}

}  // namespace orvo::sim
