// The busy-poll window of a bus's thread: it opens while commands come within the limit, stays shut
// for a client that polls slowly (no CPU spent looking), never passes the limit, and closes again
// once commands stop coming soon.
#include <gtest/gtest.h>

#include <vector>

#include "BusyPoll.h"

namespace orvotest {
namespace {

using orvod::BusyPoll;
using us = BusyPoll::Duration;

TEST(BusyPollWindow, FollowsHowSoonCommandsCome) {
    struct Case {
        const char* what;
        us limit;
        std::vector<us> waits;  // how long after each exchange the next command came
        us window;              // the window after them
    };
    const us late{5000}, soon{70};
    const std::vector<Case> cases = {
        {"off: never opens", us{0}, {soon, soon, soon, soon, soon, soon}, us{0}},
        {"a slow client: stays shut", us{200}, {late, late, late, late, late, late}, us{0}},
        {"a fast client: opens until the command comes within it",
         us{200},
         {soon, soon, soon, soon, soon, soon},
         us{80}},
        {"never past the limit", us{100}, {us{90}, us{90}, us{90}, us{90}, us{90}, us{95}}, us{100}},
        {"a fast client that stops: closes",
         us{200},
         {soon, soon, soon, soon, late, late, late, late},
         us{0}},
        {"one late command: half", us{200}, {soon, soon, soon, soon, late}, us{40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BusyPoll poll;
        poll.SetLimit(c.limit);
        for (us waited : c.waits) {
            if (c.limit.count() > 0) poll.Record(waited);
            EXPECT_LE(poll.Window(), c.limit);
        }
        EXPECT_EQ(poll.Window().count(), c.window.count());
    }
}

TEST(BusyPollWindow, LoweredLimitShrinksAnOpenWindow) {
    BusyPoll poll;
    poll.SetLimit(us{1000});
    for (int i = 0; i < 10; ++i) poll.Record(us{500});
    EXPECT_GE(poll.Window().count(), 500);
    poll.SetLimit(us{50});
    EXPECT_EQ(poll.Window().count(), 50);
}

}  // namespace
}  // namespace orvotest
