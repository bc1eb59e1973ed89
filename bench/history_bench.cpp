// orvod's history: how fast its writer stores samples, how many bytes a module-hour takes, how long a
// day's range takes to answer at 1,000 points against a minute's in the same file, and at the real
// pace what a caller pays per sample and how far the writer lags.
// orvod-history-bench [--quick] [FOLDER] (default: a fresh folder under /tmp, removed afterwards;
// --quick: the paced run 5 s instead of a minute).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "History.h"

namespace {

using namespace orvod;
using Clock = std::chrono::steady_clock;

// Modules 0 to 31 make two buses of 16 in StatusAt, so together with kRate the load is 32 × 50 =
// 1600 rows a second, the figure the report divides by.
constexpr int kModules = 32;
constexpr int kRate = 50;  // samples per second and module
// Integer division: 50 gives exactly 20 ms. A rate that does not divide 1000 would shift the
// simulated load, as 30 would give 33 ms and so about 30.3 samples a second.
constexpr int64_t kPeriodMs = 1000 / kRate;

// A module's status as a moving axis gives it: the position along a slow sine, the speed its slope.
Sample StatusAt(int module, int64_t timeMs) {
    Sample sample;
    // Bus and module numbers start at 1: module 0 becomes bus 1, module 1, and module 17 becomes
    // bus 2, module 2. The day query below relies on this when it asks for bus 1, module 1.
    sample.nBus = 1 + module / 16;
    sample.nModule = 1 + module % 16;
    sample.timeMs = timeMs;
    // One sine period lasts 600000 ms, and modules are one radian apart so that they do not all
    // store the same values. For module 0 at 150000 ms the phase is a quarter turn: pos is
    // 2000000, and speed truncates to 0, so reached is 1 and moving 0.
    double phase = static_cast<double>(timeMs % 600000) / 600000.0 * 2 * M_PI + module;
    auto set = [&](const char* name, int32_t value) {
        sample.values[static_cast<size_t>(SampleFieldIndex(name))] = value;
    };
    // This must come before the first call of set, which writes by index into values and does not
    // grow it.
    sample.values.resize(SampleFields().size());
    for (const char* name : {"input0", "input1", "input2", "output2", "servo", "home", "right", "left"})
        set(name, 0);
    int32_t speed = static_cast<int32_t>(20000 * std::cos(phase));
    set("pos", static_cast<int32_t>(2000000 * std::sin(phase)));
    set("speed", speed);
    set("moving", speed != 0);
    set("reached", speed == 0);
    set("current", 800 + static_cast<int32_t>(timeMs % 37));
    set("load", static_cast<int32_t>(timeMs % 500));
    return sample;
}

int64_t UsedBytes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto pragma = [&](const char* name) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = 0;
        if (sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    };
    int64_t bytes = (pragma("page_count") - pragma("freelist_count")) * pragma("page_size");
    sqlite3_close(db);
    return bytes;
}

// Ends the process when the history cannot be opened, so callers use the result without testing
// it.
std::unique_ptr<History> OpenOrDie(const std::string& path) {
    HistoryOptions options;
    options.path = path;
    // The bulk parts below hand over 960,000 and 4,320,000 samples, both far under this limit.
    options.queueLimit = 50000000;  // the producer here outruns any real bus: nothing may drop
    options.defaultSampleRate = kRate;
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    std::string error;
    auto history = History::Open(options, error);
    if (!history) {
        std::fprintf(stderr, "orvod-history-bench: %s\n", error.c_str());
        std::exit(1);
    }
    return history;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    bool removeAfter = false;
    int64_t sustainedSeconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick") {
            sustainedSeconds = 5;
        } else {
            folder = argv[i];
        }
    }
    // mkdtemp replaces the X's in place, which is why dir is a writable array. Only a folder made
    // here is marked for removal; one named by the caller is kept.
    if (folder.empty()) {
        char dir[] = "/tmp/orvod-history-bench-XXXXXX";
        if (!mkdtemp(dir)) return 1;
        folder = dir;
        removeAfter = true;
    }
    // Read once, because the stored ranges and the later queries are both reckoned back from it; a
    // second reading would shift the query windows against the data.
    const int64_t now = HistoryNowMs();

    // 1. The writer: ten minutes of 32 modules at 50 samples/s, handed over as fast as the caller can.
    std::string path = folder + "/modules.sqlite3";
    const int64_t minutes = 10;
    // 10 × 60 × 50 = 30000 steps of 20 ms, hence 960,000 samples for 32 modules, the last of them
    // stamped 20 ms before now.
    const int64_t steps = minutes * 60 * kRate;
    const int64_t start = now - minutes * 60000;
    uint64_t rows = 0;
    double handOverSeconds, writeSeconds;
    {
        auto history = OpenOrDie(path);
        auto begin = Clock::now();
        for (int64_t step = 0; step < steps; ++step) {
            for (int module = 0; module < kModules; ++module)
                rows += history->RecordSample(StatusAt(module, start + step * kPeriodMs));
        }
        // Taken before Flush, so it covers only the caller's side, including the making of the
        // samples. writeSeconds runs from the same begin and adds the wait until the writer is
        // through.
        handOverSeconds = Seconds(Clock::now() - begin);
        if (!history->Flush(std::chrono::minutes(10))) {
            std::fprintf(stderr, "orvod-history-bench: the writer did not finish\n");
            return 1;
        }
        writeSeconds = Seconds(Clock::now() - begin);
        // A fast run with lost rows would give a false rate, so the writer's count has to equal
        // the sum of what RecordSample returned.
        if (history->Stats().written != rows) {
            std::fprintf(stderr, "orvod-history-bench: %llu of %llu rows stored\n",
                         static_cast<unsigned long long>(history->Stats().written),
                         static_cast<unsigned long long>(rows));
            return 1;
        }
    }
    // Ten minutes of 32 modules are 32 / 6, about 5.33 module-hours, so 53.3 MB in use would come
    // out as about 10 MB. The tables' fixed overhead is spread over the same hours.
    double bytesPerModuleHour =
        static_cast<double>(UsedBytes(path)) / kModules / (static_cast<double>(minutes) / 60.0);
    double rowsPerSecond = static_cast<double>(rows) / writeSeconds;

    // 2. A day of one module at 50 samples/s; its range answered at 1,000 points, a minute's beside it.
    std::string dayPath = folder + "/day.sqlite3";
    const int64_t dayMs = 24 * 3600 * 1000;
    const int64_t dayStart = now - dayMs;
    {
        auto history = OpenOrDie(dayPath);
        // 86,400,000 ms in steps of 20 give 4,320,000 samples. The enclosing block closes this
        // history before the file is opened again for the queries.
        for (int64_t t = dayStart; t < now; t += kPeriodMs) history->RecordSample(StatusAt(0, t));
        history->Flush(std::chrono::minutes(10));
    }
    auto history = OpenOrDie(dayPath);
    // Returns the fastest of five rounds, which keeps a cold first read or a passing disturbance
    // out of the figure. The bucket count is that of the last round, and a failed query ends the
    // process.
    auto timeQuery = [&](int64_t fromMs, int64_t toMs, size_t& buckets) {
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            SampleSeries series;
            std::string error;
            auto begin = Clock::now();
            if (!history->QuerySamples({1, 1, {"pos", "speed"}, fromMs, toMs, 1000}, series, error)) {
                std::fprintf(stderr, "orvod-history-bench: %s\n", error.c_str());
                std::exit(1);
            }
            best = std::min(best, Seconds(Clock::now() - begin));
            buckets = series.buckets.size();
        }
        return best;
    };
    size_t dayBuckets = 0, minuteBuckets = 0, hourBuckets = 0;
    // Spread evenly over 1,000 points, a day puts 4320 samples in a bucket and a minute only 3, so
    // the ratio of the times shows how far the cost grows with the rows covered.
    double daySeconds = timeQuery(dayStart, now, dayBuckets);
    double hourSeconds = timeQuery(now - 3600000, now, hourBuckets);
    double minuteSeconds = timeQuery(now - 60000, now, minuteBuckets);

    // 3. The real pace for a sustained while: how long a caller's hand-over takes and how far the
    // writer falls behind (what a kill would lose), sampled every 20 ms.
    history.reset();
    std::string pacedPath = folder + "/paced.sqlite3";
    std::vector<double> callNs;
    double maxLag = 0;
    {
        auto paced = OpenOrDie(pacedPath);
        auto begin = Clock::now();
        int64_t wallStart = HistoryNowMs();
        for (int64_t step = 0; step < sustainedSeconds * kRate; ++step) {
            // The deadline is reckoned from begin, not from the previous step, so one late step
            // does not delay those after it and the average rate holds.
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(step * kPeriodMs));
            for (int module = 0; module < kModules; ++module) {
                // Built outside the timed span and then moved, so that the figure is
                // RecordSample's own and not the cost of computing sines or copying the values.
                Sample sample = StatusAt(module, wallStart + step * kPeriodMs);
                auto before = Clock::now();
                paced->RecordSample(std::move(sample));
                callNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
            }
            // Read after the step's 32 hand-overs, when the queue has just grown, and outside the
            // timed calls.
            maxLag = std::max(maxLag, paced->Stats().lagSeconds);
        }
        paced->Flush(std::chrono::minutes(1));
    }
    // Both percentile and the later use of back() as the worst call depend on this order.
    std::sort(callNs.begin(), callNs.end());
    auto percentile = [&](double p) {
        // Truncates to an existing element, without interpolation: a full run has 3000 × 32 =
        // 96,000 calls, and 0.99 picks index 95039.
        return callNs[static_cast<size_t>(p * static_cast<double>(callNs.size() - 1))];
    };
    history = OpenOrDie(dayPath);

    std::printf("orvod history, %d modules at %d samples/s each (%d rows/s), SQLite %s\n", kModules, kRate,
                kModules * kRate, sqlite3_libversion());
    std::printf(
        "  writer: %llu rows (%lld simulated minutes) stored in %.2f s: %.0f rows/s, %.0fx the load\n",
        static_cast<unsigned long long>(rows), static_cast<long long>(minutes), writeSeconds, rowsPerSecond,
        rowsPerSecond / (kModules * kRate));
    std::printf("  caller: %.2f us per sample handed over (%.2f s for all)\n", handOverSeconds * 1e6 / rows,
                handOverSeconds);
    // A module-hour holds 3600 × 50 = 180,000 rows, so 9 MB would be 50 bytes a row.
    std::printf("  size: %.1f MB per module-hour at %d samples/s (%.1f bytes per row)\n",
                bytesPerModuleHour / 1e6, kRate, bytesPerModuleHour / (3600.0 * kRate));
    std::printf(
        "  range at 1,000 points (best of 5): a day (%zu buckets) %.3f s, an hour (%zu) %.4f s, a minute "
        "(%zu) %.4f s; day/minute %.1fx, hour/minute %.1fx\n",
        dayBuckets, daySeconds, hourBuckets, hourSeconds, minuteBuckets, minuteSeconds,
        daySeconds / minuteSeconds, hourSeconds / minuteSeconds);
    std::printf(
        "  paced, %lld s at the real rate: a hand-over takes %.2f us (median), %.2f us (99th), %.1f us "
        "(worst); the writer was at most %.3f s behind\n",
        static_cast<long long>(sustainedSeconds), percentile(0.5) / 1000, percentile(0.99) / 1000,
        callNs.back() / 1000, maxLag);
    // Closes the database before its folder is deleted.
    history.reset();
    if (removeAfter) std::filesystem::remove_all(folder);
    return 0;
}
