// The library worker's background requesters, on which the daemon polls statuses for its history:
// their jobs wait while any client of the bus has one queued, and then run in their turn.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryWorker.h"

namespace {

using namespace orvod;

TEST(LibraryWorker, BackgroundJobsWaitWhileAnyClientHasOne) {
    LibraryWorker worker;
    RequesterLimits background;
    background.bBackground = true;
    auto poller = worker.AddRequester(1, "history", background);
    auto first = worker.AddRequester(1, "first"), second = worker.AddRequester(1, "second");

    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        return [&mutex, &order, what] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(what);
        };
    };
    // The bus is held by a client's job while everything else is queued behind it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    ASSERT_TRUE(worker.Submit(first, [&holding, released] {
        holding.set_value();
        released.wait();
    }));
    holding.get_future().wait();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker.Submit(poller, note("poll")));
    ASSERT_TRUE(worker.Submit(first, note("first")));
    ASSERT_TRUE(worker.Submit(second, note("second")));
    ASSERT_TRUE(worker.Submit(first, note("first")));
    ASSERT_TRUE(worker.SubmitStop(second, note("stop")));
    std::promise<void> finished;
    release.set_value();
    // Queued last, by a background requester: it runs after every poll before it.
    ASSERT_TRUE(worker.Submit(poller, [&finished] { finished.set_value(); }));
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::vector<std::string> expected = {"stop", "first", "second", "first", "poll", "poll", "poll"};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, expected);
    worker.Finish({});
}

}  // namespace
