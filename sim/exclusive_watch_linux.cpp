// Linux: inotify reports every close of the slave; /proc/locks shows whether a client still holds
// the terminal's flock, as the library and pyserial take it with the flag. A flag with no lock
// behind it belongs to a client that is gone.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/exclusive_watch.h"

namespace orvo::sim {

namespace {

// How long after a close a flag still backed by a lock is looked at again, first after 1 ms and
// then twice as long each time: the dying client's lock goes a moment after its close is
// reported, and a live client's lock is not worth reading /proc/locks for all the while.
constexpr std::int64_t kRecheckSpanUs = 500000;
constexpr std::int64_t kFirstRecheckUs = 1000;

class InotifyExclusiveWatch final : public ExclusiveWatch {
  public:
    InotifyExclusiveWatch(int inotifyFd, int slaveFd, dev_t device, ino_t inode)
        : m_fd(inotifyFd), m_slaveFd(slaveFd), m_device(device), m_inode(inode) {}
    ~InotifyExclusiveWatch() override { close(m_fd); }

    int fd() const override { return m_fd; }

    void takeEvents(std::int64_t nowUs) override {
        alignas(inotify_event) char buffer[4096];
        while (read(m_fd, buffer, sizeof buffer) > 0) {
        }
        m_recheckUntilUs = nowUs + kRecheckSpanUs;
        m_recheckAfterUs = kFirstRecheckUs;
        m_nextUs = nowUs;
    }

    bool check(std::int64_t nowUs) override {
        if (!m_nextUs || nowUs < *m_nextUs) return false;
        int exclusive = 0;
        if (ioctl(m_slaveFd, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
            m_nextUs.reset();
            return false;
        }
        if (!locked()) {
            ioctl(m_slaveFd, TIOCNXCL);
            m_nextUs.reset();
            return true;
        }
        // A live client's flag, or a dying one's whose lock is not gone yet.
        m_nextUs = nowUs + m_recheckAfterUs;
        m_recheckAfterUs *= 2;
        if (*m_nextUs > m_recheckUntilUs) m_nextUs.reset();
        return false;
    }

    std::optional<std::int64_t> nextCheckUs() const override { return m_nextUs; }

  private:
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
    int m_slaveFd;
    dev_t m_device;
    ino_t m_inode;
    std::int64_t m_recheckUntilUs = 0;
    std::int64_t m_recheckAfterUs = kFirstRecheckUs;
    std::optional<std::int64_t> m_nextUs;
};

}  // namespace

std::unique_ptr<ExclusiveWatch> ExclusiveWatch::start(const std::string& path, int heldSlaveFd) {
    struct stat info {};
    if (heldSlaveFd < 0 || fstat(heldSlaveFd, &info) != 0) return nullptr;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyExclusiveWatch>(fd, heldSlaveFd, info.st_dev, info.st_ino);
}

}  // namespace orvo::sim
