// A client of the pseudo-terminal that dies holding it (SIGKILL, SIGPIPE) leaves the terminal's
// exclusive flag (TIOCEXCL) set, because the simulator keeps the slave open: every later open by
// another user then fails with EBUSY. The watch sees each close of the slave and clears a flag
// that no live client's lock stands behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvo::sim {

class ExclusiveWatch {
  public:
    // Watches the slave at path, whose flag is cleared through heldSlaveFd; nullptr where the
    // system cannot tell a close (then nothing is cleared).
    static std::unique_ptr<ExclusiveWatch> start(const std::string& path, int heldSlaveFd);
    virtual ~ExclusiveWatch() = default;

    // The descriptor that becomes readable at each close of the slave.
    virtual int fd() const = 0;
    // Takes the close events; call when fd() is readable.
    virtual void takeEvents(std::int64_t nowUs) = 0;
    // Clears a flag left by a dead client; true when it cleared one. A close is seen a moment
    // before the dying client's lock goes, so a flag still backed by a lock is looked at again
    // until nextCheckUs().
    virtual bool check(std::int64_t nowUs) = 0;
    virtual std::optional<std::int64_t> nextCheckUs() const = 0;
};

}  // namespace orvo::sim
