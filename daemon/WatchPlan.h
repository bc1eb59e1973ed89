// What a watch samples and how often: each value of a module (a status value or a parameter, by the
// names of the parameter table) at a rate of its own, so that a page can follow the position fast
// and the rest slowly. The rates asked are clamped to what the bus allows a watch; the plan says
// what it granted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Frame.h"

namespace orvod {

// The fastest a watch samples one value, and the slowest it bothers with (slower: off).
constexpr double kWatchMaxRate = 200.0;
constexpr double kWatchMinRate = 0.1;
// The share of a bus's exchanges that one watch may take: the rest is for commands and the other
// clients.
constexpr double kWatchShareOfBus = 0.6;

// The exchanges a second that a bus at this baud rate carries: a command and its reply, ten bits a
// byte, and half a millisecond for the module to answer.
double BusExchangesPerSecond(int nBaud);

// The frame that reads this value of a module, or none for a name that is no readable value.
std::optional<Frame> WatchFieldFrame(const std::string& name, uint8_t nModuleId);

struct WatchField {
    std::string name;
    double requested = 0;  // as asked, Hz
    double granted = 0;    // as planned, Hz; 0: not sampled
    std::chrono::steady_clock::duration period{};
    std::chrono::steady_clock::time_point due{};
};

// Grants each field a rate within [kWatchMinRate, kWatchMaxRate] such that all the fields of all
// the modules together take at most budget exchanges a second. Slow fields keep what they asked
// while the fast ones share what remains equally: a position at 200 Hz with the rest at 1 Hz loses
// only position samples when the bus is short.
void GrantRates(std::vector<WatchField>& fields, size_t nModules, double budget);

}  // namespace orvod
