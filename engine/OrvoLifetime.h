// How the library is being unloaded, as the platform's loader tells it.
#pragma once

namespace orvo {

enum class UnloadMode {
    Normal,        // readers can be stopped and joined (Linux dlclose or exit, Windows before unload)
    LoaderLocked,  // Windows FreeLibrary: joining a thread would wait on the loader lock for ever
    ProcessExit,   // Windows process exit: every other thread is already gone
};

void SetUnloadMode(UnloadMode mode);
UnloadMode GetUnloadMode();

}  // namespace orvo
