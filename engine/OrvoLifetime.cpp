/*
 * Keeps one process-wide unload mode, which must be set before an engine's destructor reads it.
 */
#include "OrvoLifetime.h"

#include <atomic>

namespace orvo {

namespace {
std::atomic<UnloadMode> g_unloadMode{UnloadMode::Normal};
}

void SetUnloadMode(UnloadMode mode) {
    g_unloadMode = mode;
}

UnloadMode GetUnloadMode() {
    return g_unloadMode;
}

}  // namespace orvo
