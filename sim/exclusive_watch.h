// A client of the pseudo-terminal that dies holding it (SIGKILL, SIGPIPE) leaves the terminal's
// exclusive flag (TIOCEXCL) set, because the simulator keeps the slave open: every later open by
// another user then fails with EBUSY. The watch sees each close of the slave and clears a flag
// that no live client's lock stands behind. It runs on a thread of its own, so that a slow look
// at the system's locks never holds up the line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvo::sim {

class ExclusiveWatch {
  public:
    // Watches the slave at path, whose flag is cleared through heldSlaveFd; nullptr where the
    // system cannot tell a close (then nothing is cleared).
    static std::unique_ptr<ExclusiveWatch> start(const std::string& path, int heldSlaveFd);
    virtual ~ExclusiveWatch() = default;

    // How many flags of dead clients it cleared so far (read from any thread).
    virtual std::uint64_t cleared() const = 0;
};

}  // namespace orvo::sim
