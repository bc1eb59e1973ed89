// Unloading the library with ports still open closes them and returns.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <future>

#include "SimProcess.h"

using namespace orvotest;

namespace {

using OpenFn = int (*)(int, int);
using AliveFn = int (*)(int, unsigned char, int*);

TEST(Unload, WithPortsOpenClosesThemAndReturns) {
    SimProcess first, second;
    ASSERT_TRUE(first.Started() && second.Started());
    MapPort(3, first.Device());
    MapPort(4, second.Device());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void* lib = dlopen(ORVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto open = reinterpret_cast<OpenFn>(dlsym(lib, "ORVOTech_QDRV_OpenComm"));
        auto alive = reinterpret_cast<AliveFn>(dlsym(lib, "ORVOTech_QDRV_Sync_IsModuleAlive"));
        ASSERT_TRUE(open && alive);
        // The second round opens the same devices again: the first unload must have let go of them.
        ASSERT_EQ(open(3, 115200), 1);
        ASSERT_EQ(open(4, 115200), 1);
        int value = 0;
        ASSERT_EQ(alive(3, 1, &value), 100);
        ASSERT_EQ(first.Control("burst 1 1000"), "ok");  // frames in flight while it unloads

        auto closing = std::async(std::launch::async, [lib] { return dlclose(lib); });
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "dlclose hangs";
        EXPECT_EQ(closing.get(), 0);
    }
}

}  // namespace
