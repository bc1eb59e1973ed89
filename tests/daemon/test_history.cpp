// The history on real SQLite files: what goes in comes back, in buckets and by filter; a killed
// recorder keeps all but its last second; unusable files are set aside; the retention holds; a full
// file or a locked one stops nothing but the recording.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "History.h"

namespace {

using namespace orvod;
using namespace std::chrono_literals;

// This is an upper bound for waits that are expected to succeed. The polling loops leave as soon
// as their condition holds, so a generous value costs time only when something fails.
constexpr auto kDeadline = 20s;

// Owns one fresh directory and deletes it with everything in it. A History or Db using a file in
// it should be closed first, as happens when they are locals of a test and the directory belongs
// to the fixture.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/orvod-history-XXXXXX";
        if (mkdtemp(dir)) m_path = dir;
    }
    ~TempDir() {
        std::error_code ignored;
        // An empty path means that no directory was made and there is nothing to remove. The
        // overload with an error code reports failure without throwing, which a destructor must
        // not do.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Each sample carries a slot for every field, in the order of SampleFields(). Slots not named in
// values stay without a value, which is different from holding 0.
Sample MakeSample(int bus, int module, int64_t timeMs, std::map<std::string, int32_t> values) {
    Sample sample;
    sample.nBus = bus;
    sample.nModule = module;
    sample.timeMs = timeMs;
    sample.values.resize(SampleFields().size());
    for (const auto& [name, value] : values)
        sample.values.at(static_cast<size_t>(SampleFieldIndex(name))) = value;
    return sample;
}

// Result, parameter and the old and new values keep what Event gives them by default. A test that
// needs them sets them on the returned event.
Event MakeEvent(int64_t timeMs, EventKind kind, std::optional<int> bus, std::optional<int> module,
                std::string who, std::string detail = "") {
    Event event;
    event.timeMs = timeMs;
    event.kind = kind;
    event.nBus = bus;
    event.nModule = module;
    event.who = std::move(who);
    event.detail = std::move(detail);
    return event;
}

// A connection of the test's own, to look at the file as any SQLite reader would.
class Db {
  public:
    explicit Db(const std::string& path) {
        // sqlite3_open creates a missing file on first use, which the case with another program's
        // database relies on.
        sqlite3_open(path.c_str(), &m_db);
        sqlite3_busy_timeout(m_db, 10000);  // the recorder's writer may be in a transaction
    }
    ~Db() { sqlite3_close(m_db); }
    // Gives the first column of the first row, or -1 when the statement cannot be prepared or
    // returns no row. A query whose true answer may be -1 cannot be told from a failure.
    int64_t Int(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        // Finalizing a null statement does nothing, so the path where preparing failed needs no
        // branch of its own.
        sqlite3_finalize(stmt);
        return value;
    }
    // Runs several statements separated by semicolons, stops at the first that fails and returns
    // SQLite's result code. A transaction begun here stays open on this connection until a later
    // COMMIT or until the object goes.
    int Exec(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }

  private:
    sqlite3* m_db = nullptr;
};

// Binary mode keeps the bytes unchanged for an exact comparison. A file that cannot be opened
// gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HistoryTest : public ::testing::Test {
  protected:
    // A path set by the caller is kept, which lets a test open a file prepared beforehand;
    // otherwise the file lies in the fixture's directory. The caller owns the History.
    std::unique_ptr<History> OpenHistory(HistoryOptions options = {}) {
        if (options.path.empty()) options.path = dir.File("history.sqlite3");
        // The callback refers to the fixture, so a History must not outlive it. The lock is there
        // because lines may arrive from a thread other than the one that runs the test.
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.push_back(line);
        };
        std::string error;
        auto history = History::Open(options, error);
        // A fatal assertion cannot be used in a function that returns a value, so a failed open is
        // reported here and a null pointer goes back to the caller.
        EXPECT_TRUE(history) << error;
        return history;
    }
    bool Logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex);
        return std::any_of(logLines.begin(), logLines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    // Asking for a single point puts the whole range in one bucket, whose count is then the number
    // of stored samples. A module without samples yields no bucket at all, hence the separate 0.
    // Records still queued are not counted unless Flush ran before.
    int64_t CountSamples(History& history, int bus, int module) {
        SampleSeries series;
        std::string error;
        EXPECT_TRUE(history.QuerySamples({bus, module, {"pos"}, 0, INT64_MAX / 2, 1}, series, error))
            << error;
        return series.buckets.empty() ? 0 : series.buckets[0].count;
    }

    TempDir dir;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    const int64_t base = HistoryNowMs() - 3600 * 1000;  // within any retention
};

TEST_F(HistoryTest, ARangeComesBackInBucketsWithEachFieldsExtremes) {
    auto history = OpenHistory();
    // The -1 sets the rate for the whole bus. A limit of 1000 samples a second is far above the
    // 100 sent for each module, so the rate limit turns none away.
    history->SetSampleRate(1, -1, 1000);
    // Subtracting the remainder rounds down to a full minute. From there 10000 samples 10 ms apart
    // span 100 s, so 100 points give buckets of exactly 1000 ms with 100 samples each.
    const int64_t t0 = base - base % 60000;  // on the minute: the buckets are the grid's seconds
    // 100 s of module 1 at 100 samples/s: pos rising, speed jumping about, current missing for 20 s;
    // module 2 beside it with other values that must not mix in.
    const int n = 10000;
    // The remainder lies in 0 to 200, so speeds run from -100 to 100 in scattered order; i = 1
    // gives 80 - 100 = -20. The extremes of a bucket are therefore not simply its first and last
    // sample.
    auto speedOf = [](int i) { return (i * 7919) % 201 - 100; };
    for (int i = 0; i < n; ++i) {
        Sample sample = MakeSample(1, 1, t0 + i * 10, {{"pos", i}, {"speed", speedOf(i)}});
        // Samples 2000 to 3999 have no current, which is precisely buckets 20 to 39. Elsewhere
        // each bucket of 100 samples runs through 0 to 49 twice, so its extremes are 0 and 49.
        if (i < 2000 || i >= 4000) sample.values[static_cast<size_t>(SampleFieldIndex("current"))] = i % 50;
        ASSERT_TRUE(history->RecordSample(std::move(sample)));
        ASSERT_TRUE(history->RecordSample(MakeSample(1, 2, t0 + i * 10, {{"pos", -i}, {"speed", 1000}})));
    }
    // RecordSample only queues. Without waiting for the flush, the query could miss samples that
    // are not stored yet.
    ASSERT_TRUE(history->Flush(kDeadline));

    SampleSeries series;
    std::string error;
    ASSERT_TRUE(
        history->QuerySamples({1, 1, {"pos", "speed", "current"}, t0, t0 + n * 10, 100}, series, error))
        << error;
    EXPECT_EQ(series.bucketMs, 1000);
    EXPECT_EQ(series.units, (std::vector<std::string>{"steps", "steps/s", "mA"}));
    ASSERT_EQ(series.buckets.size(), 100u);
    for (int b = 0; b < 100; ++b) {
        const SampleBucket& bucket = series.buckets[static_cast<size_t>(b)];
        SCOPED_TRACE("bucket " + std::to_string(b));
        int first = b * 100, last = b * 100 + 99;
        EXPECT_EQ(bucket.startMs, t0 + b * 1000);
        EXPECT_EQ(bucket.firstMs, t0 + first * 10);
        EXPECT_EQ(bucket.lastMs, t0 + last * 10);
        EXPECT_EQ(bucket.count, 100);
        EXPECT_EQ(bucket.min[0], first);
        EXPECT_EQ(bucket.max[0], last);
        // The starting values lie outside the range of speedOf, so the first sample replaces both.
        int lo = 1000, hi = -1000;
        for (int i = first; i <= last; ++i) lo = std::min(lo, speedOf(i)), hi = std::max(hi, speedOf(i));
        EXPECT_EQ(bucket.min[1], lo);
        EXPECT_EQ(bucket.max[1], hi);
        if (b >= 20 && b < 40) {
            // A field absent from a whole bucket has no extremes, not zeros, while count above
            // still includes all 100 samples.
            EXPECT_FALSE(bucket.min[2]);
            EXPECT_FALSE(bucket.max[2]);
        } else {
            EXPECT_EQ(bucket.min[2], 0);
            EXPECT_EQ(bucket.max[2], 49);
        }
    }

    // Fewer samples than points: the samples themselves; the range's start inclusive, its end not.
    ASSERT_TRUE(history->QuerySamples({1, 1, {"pos"}, t0 + 10, t0 + 40, 1000}, series, error)) << error;
    // The samples at t0 + 10, + 20 and + 30 are in the range; the one at + 40 falls on the
    // excluded end.
    ASSERT_EQ(series.buckets.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(series.buckets[static_cast<size_t>(k)].count, 1);
        EXPECT_EQ(series.buckets[static_cast<size_t>(k)].firstMs, t0 + 10 * (k + 1));
        EXPECT_EQ(series.buckets[static_cast<size_t>(k)].min[0], k + 1);
        EXPECT_EQ(series.buckets[static_cast<size_t>(k)].max[0], k + 1);
    }
    // An empty field list stands for all fields, in the order of SampleFields(), which is why the
    // index can be used on the result. One point for the whole range also shows that module 1's
    // rising positions did not leak in.
    ASSERT_TRUE(history->QuerySamples({1, 2, {}, t0, t0 + n * 10, 1}, series, error)) << error;
    ASSERT_EQ(series.buckets.size(), 1u);
    EXPECT_EQ(series.fields.size(), SampleFields().size());
    EXPECT_EQ(series.buckets[0].min[static_cast<size_t>(SampleFieldIndex("pos"))], -(n - 1));

    // One unknown name fails the whole query, although pos beside it is valid.
    EXPECT_FALSE(history->QuerySamples({1, 1, {"pos", "velocity"}, t0, t0 + 1000, 10}, series, error));
    EXPECT_NE(error.find("unknown field velocity"), std::string::npos) << error;
}

// Long ranges come from the second or minute rows and their ends from the samples: whatever the path, each
// bucket must hold exactly what the samples in it say. Written in batches that split minutes, so
// that minute rows are merged.
TEST_F(HistoryTest, ALongRangeAgreesWithItsSamplesBucketByBucket) {
    auto history = OpenHistory();
    history->SetSampleRate(1, -1, 1000);
    // That makes 28800 samples, 250 ms apart. They start at base, which is not rounded to a minute
    // here, so the first and last minutes are normally only partly filled.
    const int n = 2 * 3600 * 4;  // two hours at 4 samples/s
    auto timeOf = [&](int i) { return base + int64_t(i) * 250; };
    auto firstAtOrAfter = [&](int64_t t) {  // the first sample at or after t
        // Adding 249 before dividing rounds up: base + 1 gives index 1, and so does base + 250.
        // Times outside the data are clamped to 0 and n, so differences of two results count the
        // samples in a half-open range.
        return t <= base ? 0 : static_cast<int>(std::min<int64_t>(n, (t - base + 249) / 250));
    };
    // Unsigned multiplication wraps without undefined behaviour and scatters the values over
    // -50000 to 49999. A bucket's extremes can then sit on any sample, and a merge that dropped
    // one row would show.
    auto posOf = [](int i) { return static_cast<int32_t>((uint32_t(i) * 2654435761u) % 100000) - 50000; };
    // Load is missing for samples 1000 to 1999 of every 3000. That is 250 s at a stretch, long
    // enough to leave whole minutes without a value.
    auto loadOf = [](int i) {
        return (i / 1000) % 3 == 1 ? std::optional<int32_t>() : std::optional<int32_t>(i % 71);
    };
    for (int i = 0; i < n; ++i) {
        Sample sample = MakeSample(1, 5, timeOf(i), {{"pos", posOf(i)}});
        sample.values[static_cast<size_t>(SampleFieldIndex("load"))] = loadOf(i);
        ASSERT_TRUE(history->RecordSample(std::move(sample)));
        // 997 samples last 249.25 s, which is no whole number of minutes, so the place where a
        // batch ends moves through the minute from one flush to the next.
        if (i % 997 == 0) {
            ASSERT_TRUE(history->Flush(kDeadline));
        }
    }
    ASSERT_TRUE(history->Flush(kDeadline));
    struct Case {
        int64_t fromMs, toMs;
        size_t points;
    };
    // The number of points decides the bucket width: 600000 ms in 200 points is 3 s each, whereas
    // 7180866 ms in 50 points is more than 143 s each. That is what sends the cases to second rows
    // or to minute rows.
    const Case cases[] = {
        {timeOf(0), timeOf(n), 100000},                 // more points than samples: the samples alone
        {timeOf(0) + 12345, timeOf(n) - 6789, 50},      // minutes inside, ragged ends
        {timeOf(0) + 777, timeOf(0) + 600777, 200},     // seconds inside, ragged ends
        {timeOf(0), timeOf(n), 1000},                   // seconds, from the first sample
        {timeOf(0) - 3600000, timeOf(n) + 3600000, 7},  // wider than the data
        {timeOf(100) + 1, timeOf(100) + 90001, 1},      // one bucket across a minute's edge
        {timeOf(100) + 1, timeOf(100) + 1999, 1},       // less than a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromMs - base) + ".." + std::to_string(c.toMs - base) + " at " +
                     std::to_string(c.points));
        SampleSeries series;
        std::string error;
        ASSERT_TRUE(history->QuerySamples({1, 5, {"pos", "load"}, c.fromMs, c.toMs, c.points}, series, error))
            << error;
        ASSERT_FALSE(series.buckets.empty());
        EXPECT_LE(series.buckets.size(), c.points);
        int64_t total = 0;
        for (size_t b = 0; b < series.buckets.size(); ++b) {
            const SampleBucket& bucket = series.buckets[b];
            // Starts are compared by remainder and not by position in the list, because buckets
            // without samples may be left out and neighbours can be several widths apart.
            EXPECT_EQ((bucket.startMs - series.buckets[0].startMs) % series.bucketMs, 0);
            SampleBucket expected;
            // Both ends are clipped to the range asked for: the first and last buckets may reach
            // beyond it, and samples out there must not be counted.
            int end = firstAtOrAfter(std::min(c.toMs, bucket.startMs + series.bucketMs));
            for (int i = firstAtOrAfter(std::max(c.fromMs, bucket.startMs)); i < end; ++i) {
                int64_t t = timeOf(i);
                // The first sample sets the first time and both extremes. Its load may be absent,
                // in which case the extremes of load stay empty until a later sample brings a
                // value.
                if (expected.count++ == 0)
                    expected.firstMs = t, expected.min = {posOf(i), loadOf(i)}, expected.max = expected.min;
                expected.lastMs = t;
                expected.min[0] = std::min<int64_t>(*expected.min[0], posOf(i));
                expected.max[0] = std::max<int64_t>(*expected.max[0], posOf(i));
                if (auto load = loadOf(i)) {
                    // The first load present starts the extreme and later ones only widen it, so a
                    // missing load is never taken for 0.
                    expected.min[1] = expected.min[1] ? std::min<int64_t>(*expected.min[1], *load) : *load;
                    expected.max[1] = expected.max[1] ? std::max<int64_t>(*expected.max[1], *load) : *load;
                }
            }
            ASSERT_GT(expected.count, 0) << "bucket " << b << " holds no sample";
            EXPECT_EQ(bucket.count, expected.count) << "bucket " << b;
            EXPECT_EQ(bucket.firstMs, expected.firstMs) << "bucket " << b;
            EXPECT_EQ(bucket.lastMs, expected.lastMs) << "bucket " << b;
            EXPECT_EQ(bucket.min, expected.min) << "bucket " << b;
            EXPECT_EQ(bucket.max, expected.max) << "bucket " << b;
            total += bucket.count;
        }
        // The checks above look only at buckets that came back. The total reveals samples in a
        // bucket that is missing from the answer.
        EXPECT_EQ(total, firstAtOrAfter(c.toMs) - firstAtOrAfter(c.fromMs));
    }
}

// Three rates are tried on the same stream of polls: that of the bus, one for a single module that
// takes precedence over it, and 0, which records nothing.
TEST_F(HistoryTest, SamplesAreKeptAtTheRateSetPerBusOrModule) {
    auto history = OpenHistory();
    history->SetSampleRate(1, -1, 10);  // the bus
    history->SetSampleRate(1, 2, 50);   // one module of it
    history->SetSampleRate(2, -1, 0);   // a bus not recorded
    int kept[3] = {0, 0, 0};
    // One second polled every 20 ms, with the jitter a real poll has.
    for (int i = 0; i < 50; ++i) {
        // Polls are shifted by 1 ms back and forth, so the gaps alternate between 22 and 18 ms. At
        // 50 samples a second the nominal gap is 20 ms; a strict comparison with the last sample
        // would lose the early ones, yet all 50 must be kept.
        int64_t t = base + i * 20 + (i % 2 ? 1 : -1);
        kept[0] += history->RecordSample(MakeSample(1, 1, t, {{"pos", i}}));
        kept[1] += history->RecordSample(MakeSample(1, 2, t, {{"pos", i}}));
        kept[2] += history->RecordSample(MakeSample(2, 1, t, {{"pos", i}}));
    }
    // At 10 a second every fifth of the 20 ms polls is due, so 50 polls leave 10.
    EXPECT_EQ(kept[0], 10);
    EXPECT_EQ(kept[1], 50);
    EXPECT_EQ(kept[2], 0);
    // Module 3 has no rate of its own and takes that of its bus. The checks after it show that a
    // rate of 0 makes nothing due, while a bus that was never configured does record.
    EXPECT_DOUBLE_EQ(history->SampleRate(1, 3), 10);
    EXPECT_FALSE(history->SampleDue(2, 1, base));
    EXPECT_TRUE(history->SampleDue(3, 1, base));  // the default rate
}

TEST_F(HistoryTest, EventsComeBackByBusModuleKindAndWho) {
    auto history = OpenHistory();
    struct Row {
        EventKind kind;
        std::optional<int> bus, module;
        const char* who;
    };
    const Row rows[] = {
        {EventKind::Move, 1, 1, "peer 127.0.0.1:5000"},
        {EventKind::Stop, 1, 1, "websocket 3"},
        {EventKind::Move, 1, 2, "mqtt press-7-hmi"},
        {EventKind::Timeout, 1, 2, ""},
        {EventKind::Move, 2, 1, "peer 127.0.0.1:5000"},
        {EventKind::BusDown, 2, std::nullopt, ""},
        {EventKind::DaemonStart, std::nullopt, std::nullopt, ""},
    };
    // Rows lie one second apart and carry their index as detail, so the expected lists below can
    // name them and the time range can cut between them.
    for (size_t i = 0; i < std::size(rows); ++i)
        history->RecordEvent(MakeEvent(base + static_cast<int64_t>(i) * 1000, rows[i].kind, rows[i].bus,
                                       rows[i].module, rows[i].who, "row " + std::to_string(i)));
    // This event has no detail, so it appears as the empty string in the expected lists, last
    // because its time is the latest.
    Event write = MakeEvent(base + 10000, EventKind::ParameterWrite, 1, 1, "token");
    write.parameter = "maxspeed";
    write.oldValue = 1000;
    write.newValue = 2000;
    write.nResult = 100;
    history->RecordEvent(write);
    ASSERT_TRUE(history->Flush(kDeadline));

    struct Case {
        const char* name;
        EventQuery query;
        std::vector<std::string> details;  // expected, oldest first
    };
    // Starts from a default query and lets each case set only the filters it is about.
    auto q = [](auto&& set) {
        EventQuery query;
        set(query);
        return query;
    };
    // Filters are combined, so bus 1 with two kinds leaves out the move on bus 2. The end of a
    // time range is exclusive: row 5 at base + 5000 is missing. A limit keeps the newest events,
    // but the answer still runs oldest first.
    const Case cases[] = {
        {"bus 1", q([](EventQuery& e) { e.nBus = 1; }), {"row 0", "row 1", "row 2", "row 3", ""}},
        {"bus 1 module 2", q([](EventQuery& e) { e.nBus = 1, e.nModule = 2; }), {"row 2", "row 3"}},
        {"moves", q([](EventQuery& e) { e.kinds = {"move"}; }), {"row 0", "row 2", "row 4"}},
        {"moves and stops of bus 1",
         q([](EventQuery& e) {
             e.kinds = {"move", "stop"}, e.nBus = 1;
         }),
         {"row 0", "row 1", "row 2"}},
        {"one peer", q([](EventQuery& e) { e.who = "peer 127.0.0.1:5000"; }), {"row 0", "row 4"}},
        {"a time range",
         q([&](EventQuery& e) { e.fromMs = base + 2000, e.toMs = base + 5000; }),
         {"row 2", "row 3", "row 4"}},
        {"the newest two", q([](EventQuery& e) { e.limit = 2; }), {"row 6", ""}},
    };
    for (const Case& c : cases) {
        std::vector<Event> events;
        std::string error;
        ASSERT_TRUE(history->QueryEvents(c.query, events, error)) << c.name << ": " << error;
        std::vector<std::string> details;
        for (const Event& e : events) details.push_back(e.detail);
        EXPECT_EQ(details, c.details) << c.name;
    }
    std::vector<Event> events;
    std::string error;
    ASSERT_TRUE(history->QueryEvents(q([](EventQuery& e) { e.kinds = {"parameter_write"}; }), events, error));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, "maxspeed");
    EXPECT_EQ(events[0].oldValue, 1000);
    EXPECT_EQ(events[0].newValue, 2000);
    EXPECT_EQ(events[0].nResult, 100);
    EXPECT_EQ(events[0].who, "token");
    EXPECT_FALSE(events[0].nBus == std::nullopt);
    // An unknown kind is an error, not an empty result, so a misspelt filter cannot pass for a
    // quiet history.
    EXPECT_FALSE(history->QueryEvents(q([](EventQuery& e) { e.kinds = {"explosion"}; }), events, error));
}

// No database is involved: the events and buckets are built by hand, so the exact text of the
// output can be compared.
TEST(HistoryCsv, QuotesAsRfc4180AndWritesExtremesOnlyForBuckets) {
    EXPECT_EQ(CsvField("plain"), "plain");
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(CsvField("two\r\nlines"), "\"two\r\nlines\"");
    EXPECT_EQ(CsvField(""), "");

    Event event;
    event.id = 7;
    event.timeMs = 1767225600123;  // 2026-01-01T00:00:00.123Z
    event.kind = EventKind::ParameterWrite;
    event.nBus = 3;
    event.nModule = 1;
    event.who = "mqtt hmi,left";
    event.nResult = 100;
    event.parameter = "maxspeed";
    event.oldValue = -5;
    event.newValue = 2000;
    // Quotes and a line break inside one field: the quotes must be doubled and the whole field
    // quoted. The break stays a bare \n, whereas the rows themselves end in \r\n.
    event.detail = "said \"go\"\nthen stopped";
    EXPECT_EQ(
        EventsCsv({event}),
        "id,time_ms,time_utc,kind,bus,module,who,result,parameter,old_value,new_value,detail\r\n"
        "7,1767225600123,2026-01-01T00:00:00.123Z,parameter_write,3,1,\"mqtt hmi,left\",100,maxspeed,-5,2000,"
        "\"said \"\"go\"\"\nthen stopped\"\r\n");

    SampleSeries raw;
    raw.fields = {"pos", "current"};
    // The values are start, first and last time, count, then the minima and the maxima by field.
    // With every count at 1 the extremes equal the sample, so one column for each field is enough.
    // A missing value becomes an empty cell.
    raw.buckets = {{1000, 1000, 1000, 1, {5, std::nullopt}, {5, std::nullopt}},
                   {1010, 1010, 1010, 1, {6, 2}, {6, 2}}};
    EXPECT_EQ(SamplesCsv(raw),
              "time_ms,time_utc,samples,pos,current\r\n"
              "1000,1970-01-01T00:00:01.000Z,1,5,\r\n"
              "1010,1970-01-01T00:00:01.010Z,1,6,2\r\n");
    // One bucket with more than one sample changes the header for the whole table. The row that
    // still holds a single sample then repeats its value as minimum and maximum: 5,5.
    SampleSeries bucketed = raw;
    bucketed.buckets[1] = {2000, 2000, 2990, 100, {-3, 1}, {9, 4}};
    EXPECT_EQ(SamplesCsv(bucketed),
              "time_ms,time_utc,samples,pos_min,pos_max,current_min,current_max\r\n"
              "1000,1970-01-01T00:00:01.000Z,1,5,5,,\r\n"
              "2000,1970-01-01T00:00:02.000Z,100,-3,9,1,4\r\n");
}

// The child records one sample every 2 ms and reports each, with its monotonic time, on a pipe; the
// parent kills it without warning. Every sample queued a second or more before the kill is stored.
TEST_F(HistoryTest, AKilledRecorderLosesAtMostItsLastSecond) {
    // A report is 16 bytes, far below the size up to which a pipe write is atomic. The kill
    // therefore cannot leave half a report for the parent to read.
    struct Report {
        int64_t queued;
        int64_t monotonicNs;
    };
    // The steady clock counts from the same origin in both processes, so times taken by the child
    // can be compared with the parent's time of the kill.
    auto monotonicNs = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    std::string path = dir.File("killed.sqlite3");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The fork comes before this test opens a History. A SQLite connection must not be carried
    // into a child, and threads other than the calling one do not exist there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        HistoryOptions options;
        options.path = path;
        std::string error;
        auto history = History::Open(options, error);
        // The child leaves through _exit only, so it never runs the fixture's cleanup, which would
        // delete the directory the parent still needs. Each code marks the step that failed and
        // shows up in the status the parent prints.
        if (!history) _exit(3);
        history->SetSampleRate(1, -1, 1000);
        for (int64_t i = 0;; ++i) {
            // Sample times advance by 1 ms, which matches the rate of 1000 set above, so each one
            // is due even though the loop itself runs slower.
            if (!history->RecordSample(MakeSample(1, 1, base + i, {{"pos", static_cast<int32_t>(i)}})))
                _exit(4);
            // The time is taken after RecordSample returned, so a sample was queued no later than
            // its report says.
            Report report{i + 1, monotonicNs()};
            if (write(fds[1], &report, sizeof report) != sizeof report) _exit(5);
            usleep(2000);
        }
    }
    // Once the parent's copy of the write end is closed, the child's death ends the stream, and
    // reading gives end of file after the last report.
    close(fds[1]);
    std::vector<Report> reports;
    // Reads one report, and returns false on a timeout, at end of file or on an incomplete read.
    auto readReports = [&](int timeoutMs) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) return false;
        Report report;
        ssize_t got = read(fds[0], &report, sizeof report);
        if (got != sizeof report) return false;
        reports.push_back(report);
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // At 2 ms or more a sample, 2000 of them take at least 4 s, so plenty were queued more than a
    // second before the kill.
    while ((reports.empty() || reports.back().queued < 2000) && std::chrono::steady_clock::now() < deadline)
        readReports(1000);
    ASSERT_FALSE(reports.empty()) << "the child reported nothing";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int64_t killedNs = monotonicNs();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    // Reports written before the kill remain in the pipe after the child has gone. They must be
    // drained, because the last one sets the upper bound for what can be stored.
    while (readReports(0)) {
    }
    close(fds[0]);
    int64_t queuedSecondBefore = 0;
    for (const Report& report : reports) {
        // Reports are in order of time, so the last match holds the highest count that was at
        // least a second old.
        if (report.monotonicNs <= killedNs - 1000000000) queuedSecondBefore = report.queued;
    }
    ASSERT_GT(queuedSecondBefore, 0);

    HistoryOptions options;
    options.path = path;
    auto history = OpenHistory(options);
    ASSERT_TRUE(history);
    // A file left behind by a killed recorder must be opened as it is. A notice here would mean
    // that it was taken for damaged and replaced.
    EXPECT_TRUE(history->Notice().empty()) << history->Notice();
    int64_t stored = CountSamples(*history, 1, 1);
    EXPECT_GE(stored, queuedSecondBefore);
    EXPECT_LE(stored, reports.back().queued);
}

// Each case prepares a file that cannot be used, keeps a copy of its bytes, opens a History on its
// path and checks four things: the reason given, the name of the file set aside, its content, and
// that the new file records.
TEST_F(HistoryTest, AnUnusableFileIsMovedAsideAndReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* tag;     // of the name it is moved to
        const char* reason;  // in the report
    };
    const Case cases[] = {
        {"garbage",
         [](const std::string& path) {
             std::ofstream out(path, std::ios::binary);
             // The pattern is fixed, so each run sees the same bytes, and it begins with a zero
             // byte where a SQLite file has its header text.
             for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 31) & 0xff));
         },
         "damaged", "not a database"},
        {"another program's database",
         [](const std::string& path) {
             Db db(path);
             db.Exec("CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES ('Ada')");
         },
         "foreign", "another program's SQLite database"},
        {"a newer orvod's",
         [this](const std::string& path) {
             {
                 // The inner scope closes the History before the version is raised, so the file is
                 // a complete one of its own kind with nothing but the version changed.
                 HistoryOptions options;
                 options.path = path;
                 auto history = OpenHistory(options);
             }
             Db(path).Exec("PRAGMA user_version = 99");
         },
         "newer", "schema version 99 is newer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a directory for each case, the search below cannot find a file that an earlier case
        // set aside.
        TempDir caseDir;
        std::string path = caseDir.File("history.sqlite3");
        c.make(path);
        // This is read after make has closed its connections, so the copy holds the final state of
        // the file.
        std::string before = ReadFile(path);
        HistoryOptions options;
        options.path = path;
        auto history = OpenHistory(options);
        ASSERT_TRUE(history);
        EXPECT_NE(history->Notice().find(c.reason), std::string::npos) << history->Notice();
        EXPECT_TRUE(Logged("moved it to " + path + "." + c.tag + "-")) << history->Notice();
        std::string aside;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            std::string name = entry.path().filename().string();
            // The end of the new name is not known in advance, so the file is found by its prefix.
            // A write-ahead log moved along with it has the same prefix and must not be taken for
            // the database.
            if (name.rfind(std::string("history.sqlite3.") + c.tag + "-", 0) == 0 &&
                name.substr(name.size() - 4) != "-wal")
                aside = entry.path().string();
        }
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(ReadFile(aside), before) << "the file set aside is not the file that was there";

        history->RecordEvent(MakeEvent(base, EventKind::DaemonStart, std::nullopt, std::nullopt, ""));
        ASSERT_TRUE(history->Flush(kDeadline));
        std::vector<Event> events;
        std::string error;
        ASSERT_TRUE(history->QueryEvents({}, events, error)) << error;
        // Opening the History recorded the replacement itself, so there are two events. The
        // hand-made one carries a time an hour back and therefore sorts first, although it was
        // recorded later.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, EventKind::DatabaseReplaced);  // recorded now, after the start row's time
        EXPECT_EQ(events[1].detail, history->Notice());
        EXPECT_EQ(events[0].kind, EventKind::DaemonStart);
    }

    // An empty file, as `touch` leaves it, is simply used.
    std::string path = dir.File("empty.sqlite3");
    // A file of zero bytes is a valid empty database to SQLite, so nothing needs to be set aside
    // and no notice is due.
    std::ofstream(path).close();
    HistoryOptions options;
    options.path = path;
    auto history = OpenHistory(options);
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->Notice().empty()) << history->Notice();
}

TEST_F(HistoryTest, OldRowsGoByAge) {
    HistoryOptions options;
    // With no pause between retention passes, the old rows are gone by the time the flush below
    // returns, and the test need not wait.
    options.retentionInterval = 0ms;
    options.maxAge = std::chrono::hours(24 * 30);
    auto history = OpenHistory(options);
    history->SetSampleRate(1, -1, 1000);
    int64_t now = HistoryNowMs();
    // The int64_t is needed: 40 days are 3456000000 ms, more than a 32-bit int can hold. With a
    // limit of 30 days, 40 days old must go and one day old must stay.
    int64_t old = now - int64_t(40) * 24 * 3600 * 1000, recent = now - int64_t(24) * 3600 * 1000;
    for (int i = 0; i < 100; ++i) {
        history->RecordSample(MakeSample(1, 1, old + i, {{"pos", 1}}));
        // Module 2 gets old samples only, so it must end up with none, while module 1 keeps its
        // 100 recent ones.
        history->RecordSample(MakeSample(1, 2, old + i, {{"pos", 1}}));
    }
    for (int i = 0; i < 100; ++i) history->RecordSample(MakeSample(1, 1, recent + i, {{"pos", 2}}));
    history->RecordEvent(MakeEvent(old, EventKind::Move, 1, 1, "old"));
    history->RecordEvent(MakeEvent(recent, EventKind::Move, 1, 1, "recent"));
    ASSERT_TRUE(history->Flush(kDeadline));
    EXPECT_EQ(CountSamples(*history, 1, 1), 100);
    EXPECT_EQ(CountSamples(*history, 1, 2), 0);
    std::vector<Event> events;
    std::string error;
    ASSERT_TRUE(history->QueryEvents({}, events, error)) << error;
    // Events are subject to the same age limit as samples: only the one from a day ago is left.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].who, "recent");
}

TEST_F(HistoryTest, TheFileStaysWithinItsSizeKeepingTheNewestSamples) {
    HistoryOptions options;
    options.retentionInterval = 0ms;
    // One mebibyte is far too little for 200000 samples, so trimming has to happen during the run.
    options.maxBytes = 1 << 20;
    auto history = OpenHistory(options);
    history->SetSampleRate(1, -1, 1000);
    const int n = 200000;
    // 20 samples a second of each of four modules: the file holds minutes of them, and a trim cuts
    // whole minutes, so what is left does not hang on where the last trim fell.
    const int64_t stepMs = 50;
    // i % 4 picks the module and i / 4 the time step, so four modules share each time. 50000 steps
    // of 50 ms last 2500 s, which keeps the samples within the hour between base and now.
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(
            history->RecordSample(MakeSample(1, i % 4, base + (i / 4) * stepMs, {{"pos", i}, {"speed", i}})));
        // Flushing every 20000 samples keeps the queue short, since each RecordSample above must
        // be accepted, and lets the retention work on a file that is still growing.
        if (i % 20000 == 19999) {
            ASSERT_TRUE(history->Flush(kDeadline));
        }
    }
    ASSERT_TRUE(history->Flush(kDeadline));
    Db db(history->Path());
    // Deleted rows leave free pages in the file without making it smaller, so the size that counts
    // is the pages in use times the page size.
    int64_t used =
        (db.Int("PRAGMA page_count") - db.Int("PRAGMA freelist_count")) * db.Int("PRAGMA page_size");
    EXPECT_LE(used, int64_t(options.maxBytes));
    int64_t rows = db.Int("SELECT COUNT(*) FROM samples");
    // The lower bound rules out a trim that empties the table, and the upper one proves that
    // something was trimmed.
    EXPECT_GT(rows, 1000);
    EXPECT_LT(rows, n);
    // What is left is the newest run, the same for every module.
    const int64_t newest = base + (n / 4 - 1) * stepMs;
    EXPECT_EQ(db.Int("SELECT MAX(time_ms) FROM samples"), newest);
    int64_t oldest = db.Int("SELECT MIN(time_ms) FROM samples");
    // A run without gaps has one sample per step, both ends included: 60000 ms would be 60000 / 50
    // + 1 = 1201 rows. The oldest time is taken over all modules, so module 3 must reach back as
    // far as the rest.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM samples WHERE module = 3"), (newest - oldest) / stepMs + 1);
}

// SQLite's page limit makes the file full on demand, as a full disk would.
TEST_F(HistoryTest, AFullFileStopsTheRecordingWithAnEventAndTheCallerGoesOn) {
    HistoryOptions options;
    options.hardLimitBytes = 256 * 1024;
    // An hour between attempts to resume keeps the recorder stopped for the rest of the test.
    options.resumeInterval = std::chrono::hours(1);
    auto history = OpenHistory(options);
    history->SetSampleRate(1, -1, 1000);
    int64_t t = base;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // How many samples fit is not known, so the loop records until the recorder reports that it
    // stopped. The deadline ends it if that never happens.
    while (history->Stats().recording && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000; ++i, ++t)
            history->RecordSample(MakeSample(1, 1, t, {{"pos", 1}, {"speed", 2}}));
        // The result is ignored on purpose: the flush during which the file fills up may fail, and
        // the loop condition decides what comes next.
        history->Flush(kDeadline);
    }
    HistoryStats stats = history->Stats();
    ASSERT_FALSE(stats.recording);
    EXPECT_NE(stats.stopReason.find("full"), std::string::npos) << stats.stopReason;
    EXPECT_TRUE(Logged("history: recording stopped: the disk is full"));

    // Nothing queues any more: every record is turned away at once and counted.
    for (int i = 0; i < 10000; ++i, ++t)
        EXPECT_FALSE(history->RecordSample(MakeSample(1, 1, t, {{"pos", 1}})));
    EXPECT_FALSE(history->RecordEvent(MakeEvent(t, EventKind::Stop, 1, 1, "")));
    HistoryStats after = history->Stats();
    EXPECT_EQ(after.queued, 0u);
    // 10000 samples and one event were turned away since stats was taken. More is allowed, as
    // other drops may be counted too.
    EXPECT_GE(after.dropped, stats.dropped + 10001);

    std::vector<Event> events;
    std::string error;
    EventQuery query;
    query.kinds = {"recording_stopped"};
    // Queries still work while the recording is stopped, and the event that tells of the stop
    // found its way into the full file.
    ASSERT_TRUE(history->QueryEvents(query, events, error)) << error;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, stats.stopReason);
}

// Room made by someone else (an operator trimming the file) lets the recording go on, with an event.
TEST_F(HistoryTest, AStoppedRecorderRecordsAgainOnceThereIsRoom) {
    HistoryOptions options;
    options.hardLimitBytes = 256 * 1024;
    options.resumeInterval = 0ms;  // it looks every round
    auto history = OpenHistory(options);
    // Ten samples a second matches the 100 ms steps of t below, so none is refused for coming too
    // soon and a refusal can only mean that the recorder stopped.
    history->SetSampleRate(1, -1, 10);
    int64_t t = base;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (history->Stats().recording && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000; ++i, t += 100)
            history->RecordSample(MakeSample(1, 1, t, {{"pos", 1}, {"speed", 2}}));
        history->Flush(kDeadline);
    }
    ASSERT_FALSE(history->Stats().recording);
    // The room it made for its own event is not room enough to go on.
    deadline = std::chrono::steady_clock::now() + kDeadline;
    // Waits until three attempts to resume have been made. It also leaves the loop if the
    // recording starts again, which the check after it would then report.
    while (history->Stats().resumeAttempts < 3 && !history->Stats().recording &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(history->Stats().resumeAttempts, 3u);
    EXPECT_FALSE(history->Stats().recording);
    EXPECT_FALSE(history->RecordSample(MakeSample(1, 1, t, {{"pos", 1}})));
    t += 100;

    Db other(history->Path());
    // Deleting the samples and their minute rows through a second connection frees pages inside
    // the file. The file need not shrink for the page limit to leave room again.
    ASSERT_EQ(other.Exec("DELETE FROM samples; DELETE FROM samples_minute"), SQLITE_OK);
    deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!history->Stats().recording && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(history->Stats().recording);
    EXPECT_TRUE(Logged("history: recording again"));
    EXPECT_TRUE(history->RecordSample(MakeSample(1, 1, t, {{"pos", 7}})));
    ASSERT_TRUE(history->Flush(kDeadline));
    // All earlier samples were deleted, so the single one counted is the one recorded after the
    // restart.
    EXPECT_EQ(CountSamples(*history, 1, 1), 1);
    std::vector<Event> events;
    std::string error;
    EventQuery query;
    query.kinds = {"recording_stopped", "recording_resumed"};
    ASSERT_TRUE(history->QueryEvents(query, events, error)) << error;
    // Exactly one stop and one resumption: the attempts that found no room left no events of these
    // kinds behind.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::RecordingStopped);
    EXPECT_EQ(events[1].kind, EventKind::RecordingResumed);
}

// Another program holding the file's write lock stalls the writer, never the caller: records queue up
// to the limit, the rest are counted, and all that was queued is stored once the lock goes.
TEST_F(HistoryTest, ALockedFileNeverHoldsUpTheCaller) {
    HistoryOptions options;
    options.queueLimit = 1000;
    auto history = OpenHistory(options);
    history->SetSampleRate(1, -1, 1000);
    Db other(history->Path());
    // The lock belongs to the connection of other and lasts until its COMMIT below, so the
    // recorder's writer cannot store anything in between.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // The writer is stuck on the lock before the caller records.
    ASSERT_TRUE(history->RecordSample(MakeSample(1, 1, base - 1, {{"pos", -1}})));
    // This flush is meant to fail. The 300 ms give the writer time to take the first sample and
    // get stuck with it.
    EXPECT_FALSE(history->Flush(300ms));
    const int n = 5000;
    int accepted = 0;
    for (int i = 0; i < n; ++i) accepted += history->RecordSample(MakeSample(1, 1, base + i, {{"pos", i}}));
    // With the first: the queue's limit at least, and at most one more queue's worth that the writer holds.
    EXPECT_GE(accepted + 1, 1000);
    // At most 1000 records are with the writer and 1000 more wait in the queue, which makes 2000.
    // The added 1 is the sample recorded before the loop.
    EXPECT_LE(accepted + 1, 2000);
    // Every refused record is counted, so accepted and dropped together make up the 5000 of the
    // loop.
    EXPECT_EQ(history->Stats().dropped, uint64_t(n - accepted));
    EXPECT_FALSE(history->Flush(100ms));  // the point: it cannot be stored while the lock is held
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    ASSERT_TRUE(history->Flush(kDeadline));
    ASSERT_TRUE(history->Flush(kDeadline));  // the drop's own event, written after the batch
    // A lock held by another program is only a delay. Unlike a full file, it must not stop the
    // recording.
    EXPECT_TRUE(history->Stats().recording);
    EXPECT_EQ(CountSamples(*history, 1, 1), accepted + 1);
    std::vector<Event> events;
    std::string error;
    EventQuery query;
    query.kinds = {"records_dropped"};
    ASSERT_TRUE(history->QueryEvents(query, events, error)) << error;
    ASSERT_FALSE(events.empty());
    // The event's text has to begin with the exact number of records refused in the loop.
    EXPECT_EQ(events[0].detail.rfind(std::to_string(n - accepted) + " records dropped", 0), 0u)
        << events[0].detail;
}

TEST_F(HistoryTest, TrafficIsKeptWhileACaptureRunsAndBounded) {
    HistoryOptions options;
    // The capture below takes 200 frames, four times this limit, so older rows must go to make
    // room for newer ones.
    options.captureMaxRows = 50;
    options.retentionInterval = 0ms;
    auto history = OpenHistory(options);
    TrafficFrame frame;
    frame.nBus = 1;
    frame.client = "peer 127.0.0.1:4000";
    frame.command = {1, 6, 1, 0, 0, 0, 0, 0, 8};
    frame.reply = {2, 1, 100, 6, 0, 0, 0, 5, 110};
    frame.nResult = 100;
    frame.timeMs = base;
    EXPECT_FALSE(history->RecordTraffic(frame));  // no capture yet
    // The end time is inclusive: the frame at base + 199 is still taken and the one at base + 200
    // is refused, which gives i < 200 in the loop.
    history->CaptureTraffic(1, base + 199);
    for (int i = 0; i < 300; ++i) {
        frame.timeMs = base + i;
        EXPECT_EQ(history->RecordTraffic(frame), i < 200) << i;
    }
    ASSERT_TRUE(history->Flush(kDeadline));
    std::vector<TrafficFrame> frames;
    std::string error;
    ASSERT_TRUE(history->QueryTraffic({1, 0, INT64_MAX, 1000}, frames, error)) << error;
    // The query would allow 1000 rows, so the 50 come from the limit on stored rows. They are the
    // newest of the 200 taken, base + 150 to base + 199.
    ASSERT_EQ(frames.size(), 50u);
    EXPECT_EQ(frames.front().timeMs, base + 150);
    EXPECT_EQ(frames.back().timeMs, base + 199);
    EXPECT_EQ(frames.back().command, frame.command);
    EXPECT_EQ(frames.back().reply, frame.reply);
    EXPECT_EQ(frames.back().client, frame.client);
}

TEST(HistoryPath, FollowsTheOptionThenTheStateDirectoryThenTheConfig) {
    struct Case {
        const char* option;
        const char* stateDirectory;
        const char* config;
        // An empty optional means that there is no history file, as with the option "off".
        std::optional<std::string> expected;
    };
    // Each row settles one step of precedence. The option wins over both directories; of a state
    // directory list with colons the first entry counts; an empty one is treated like an unset
    // one; and then the file goes beside the config, relative if the config's path is, or under
    // its bare name if there is no directory.
    const Case cases[] = {
        {"off", "/var/lib/orvod", "/etc/orvod/orvod.json", std::nullopt},
        {"/data/h.db", "/var/lib/orvod", "/etc/orvod/orvod.json", "/data/h.db"},
        {"", "/var/lib/orvod", "/etc/orvod/orvod.json", "/var/lib/orvod/orvod-history.sqlite3"},
        {"", "/var/lib/orvod:/var/lib/other", "", "/var/lib/orvod/orvod-history.sqlite3"},
        {"", nullptr, "/etc/orvod/orvod.json", "/etc/orvod/orvod-history.sqlite3"},
        {"", "", "conf/orvod.json", "conf/orvod-history.sqlite3"},
        {"", nullptr, "orvod.json", "orvod-history.sqlite3"},
        {"", nullptr, "", "orvod-history.sqlite3"},
    };
    for (const Case& c : cases) {
        // The state directory may be a null pointer here, which must not be streamed as text, so
        // the message prints a placeholder for it.
        EXPECT_EQ(ResolveHistoryPath(c.option, c.stateDirectory, c.config), c.expected)
            << c.option << " / " << (c.stateDirectory ? c.stateDirectory : "(unset)") << " / " << c.config;
    }
}

}  // namespace
