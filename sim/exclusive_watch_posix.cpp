// Systems without inotify and /proc/locks: closes cannot be seen, so no flag is cleared.
#include "sim/exclusive_watch.h"

namespace orvo::sim {

std::unique_ptr<ExclusiveWatch> ExclusiveWatch::start(const std::string&, int) {
    return nullptr;
}

}  // namespace orvo::sim
