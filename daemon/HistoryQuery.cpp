// Reading the history back: ranges of samples in buckets, events by filter, a bus's capture, and CSV.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "History.h"
#include "HistorySql.h"

namespace orvod {

namespace {

// Lists the known names for the error message, so that a caller who misspelt a field sees the
// choices.
std::string FieldNames() {
    std::string names;
    for (const SampleField& field : SampleFields())
        names += (names.empty() ? "" : ", ") + std::string(field.name);
    return names;
}

}  // namespace

// Works in three steps: resolve the field names to columns, choose a bucket width and the split
// between raw samples and period rows, then let one SQL statement do the grouping. On false, the
// series may already hold its fields and some buckets, so a caller must not use it.
bool History::QuerySamples(const SampleQuery& query, SampleSeries& series, std::string& error) {
    series = SampleSeries();
    std::vector<int> columns;
    if (query.fields.empty()) {
        for (size_t i = 0; i < SampleFields().size(); ++i) columns.push_back(static_cast<int>(i));
    }
    // The index leads back to the table's own name, and that name, not the caller's text, is what
    // goes into the SQL further down.
    for (const std::string& name : query.fields) {
        int index = SampleFieldIndex(name);
        if (index < 0) {
            error = "unknown field " + name + " (" + FieldNames() + ")";
            return false;
        }
        columns.push_back(index);
    }
    // An empty range (both ends equal) is refused too, so the span below is at least 1.
    if (query.toMs <= query.fromMs) {
        error = "the range ends before it starts";
        return false;
    }
    int64_t span = query.toMs - query.fromMs;
    // Zero points count as one, which keeps the divisions below from dividing by zero.
    int64_t points = static_cast<int64_t>(std::max<size_t>(1, query.maxPoints));
    // Rounded up so that the buckets never outnumber the points: 1001 ms over 1000 points gives 2
    // ms, where rounding down would give 1001 buckets of 1 ms.
    series.bucketMs = std::max<int64_t>(1, (span + points - 1) / points);
    // The grid starts at the range; buckets of a second or a minute or more lie on whole periods, so
    // that the periods inside the range come from their rows and only its ends from the samples.
    const RollupTier* tier = nullptr;
    // The last tier that fits wins, so the table has to list shorter periods before longer ones
    // for the coarsest to be chosen.
    for (const RollupTier& candidate : kRollupTiers) {
        if (series.bucketMs >= candidate.periodMs) tier = &candidate;
    }
    // With no tier these values stand: the first part of the query, from fromMs to wholeFrom,
    // covers the whole range, and the other two parts are empty.
    int64_t origin = query.fromMs, wholeFrom = query.toMs, wholeTo = query.toMs;
    // For example, 400 to 600400 with 100 points gives 6000 ms at first and so the one-second
    // tier. The origin becomes 0, the width 6004 and then, rounded up to whole seconds, 7000.
    // Period rows serve 1000 to 600000; the samples serve 400 to 1000 and 600000 to 600400. As
    // origin and width are both multiples of the period, no period row straddles two buckets.
    if (tier) {
        int64_t period = tier->periodMs;
        origin = FloorTo(query.fromMs, period);
        series.bucketMs = (query.toMs - origin + points - 1) / points;
        series.bucketMs = (series.bucketMs + period - 1) / period * period;
        wholeFrom = FloorTo(query.fromMs + period - 1, period);
        wholeTo = FloorTo(query.toMs, period);
        // No whole period fits, as in 400 to 1900 with one point: the samples then answer for
        // everything.
        if (wholeFrom >= wholeTo) wholeFrom = wholeTo = query.toMs;
    } else {
        tier = &kRollupTiers[0];  // its part of the query is then an empty range
    }
    // One GROUP BY over the samples at the range's ends and the minute rows between: each bucket's
    // extremes, so that a peak between two plotted points still shows however far the plot is zoomed out.
    std::string raw = "time_ms AS t, time_ms AS first, time_ms AS last, 1 AS n",
                periods = "start_ms, first_ms, last_ms, count",
                outer = "SELECT (t - ?1) / ?2 AS bucket, MIN(first), MAX(last), SUM(n)";
    // A raw sample gives its value as both lo and hi, so that it lines up with the min and max
    // columns of a period row. The three SELECTs are matched by position, so raw and periods must
    // grow in the same order. MIN and MAX skip NULL, hence a bucket's field is empty only when
    // none of its rows had a value.
    for (int index : columns) {
        const char* name = SampleFields()[static_cast<size_t>(index)].name;
        std::string lo = Quoted(std::string("lo_") + name), hi = Quoted(std::string("hi_") + name);
        series.fields.push_back(name);
        series.units.push_back(SampleFields()[static_cast<size_t>(index)].unit);
        raw += ", " + Quoted(name) + " AS " + lo + ", " + Quoted(name) + " AS " + hi;
        periods += ", " + Quoted(std::string("min_") + name) + ", " + Quoted(std::string("max_") + name);
        outer += ", MIN(" + lo + "), MAX(" + hi + ")";
    }
    std::string sql = outer + " FROM (SELECT " + raw +
                      " FROM samples WHERE bus = ?3 AND module = ?4 AND time_ms >= ?5 AND time_ms < ?6"
                      " UNION ALL SELECT " +
                      raw +
                      " FROM samples WHERE bus = ?3 AND module = ?4 AND time_ms >= ?7 AND time_ms < ?8"
                      " UNION ALL SELECT " +
                      periods + " FROM " + tier->table +
                      " WHERE bus = ?3 AND module = ?4 AND start_ms >= ?6 AND start_ms < ?7)"
                      " GROUP BY bucket ORDER BY bucket";
    // Taken before the statement is made, so that the statement is destroyed while the read
    // connection is still locked.
    std::lock_guard<std::mutex> lock(m_readMutex);
    Statement statement(m_readDb, sql);
    if (!statement.Ok()) {
        error = statement.Error();
        return false;
    }
    statement.Bind(1, origin);
    statement.Bind(2, series.bucketMs);
    statement.Bind(3, query.nBus);
    statement.Bind(4, query.nModule);
    statement.Bind(5, query.fromMs);
    statement.Bind(6, wholeFrom);
    statement.Bind(7, wholeTo);
    statement.Bind(8, query.toMs);
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        SampleBucket bucket;
        // The first bucket may start before the range, since the origin was rounded down; firstMs
        // and lastMs tell where its samples really lie.
        bucket.startMs = origin + statement.Int(0) * series.bucketMs;
        bucket.firstMs = statement.Int(1);
        bucket.lastMs = statement.Int(2);
        bucket.count = statement.Int(3);
        // Four fixed columns come first, then a min and max pair per field: the second field is in
        // columns 6 and 7.
        for (size_t i = 0; i < columns.size(); ++i) {
            bucket.min.push_back(statement.MaybeInt(static_cast<int>(4 + 2 * i)));
            bucket.max.push_back(statement.MaybeInt(static_cast<int>(5 + 2 * i)));
        }
        series.buckets.push_back(std::move(bucket));
    }
    // The loop also ends on a failure, and only this check tells a complete result from one cut
    // short.
    if (rc != SQLITE_DONE) {
        error = statement.Error();
        return false;
    }
    return true;
}

bool History::QueryEvents(const EventQuery& query, std::vector<Event>& events, std::string& error) {
    events.clear();
    // The constant condition lets each filter be appended with AND, whether or not another came
    // before it.
    std::string where = " WHERE 1";
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    // Binds numbered by kind: ?1.. the numbers, then the texts, so the SQL is built in one pass.
    std::vector<std::pair<bool, size_t>> binds;  // (is text, index)
    // Placeholders are numbered by their place in the SQL, so each clause must add its bind at the
    // same moment as its text. A start time, a who and one kind give binds (number 0), (text 0),
    // (text 1) for placeholders 1 to 3, and the limit takes 4.
    auto number = [&](const std::string& clause, int64_t value) {
        numbers.push_back(value);
        binds.emplace_back(false, numbers.size() - 1);
        where += " AND " + clause + " ?";
    };
    if (query.fromMs) number("time_ms >=", *query.fromMs);
    if (query.toMs) number("time_ms <", *query.toMs);
    if (query.nBus) number("bus =", *query.nBus);
    if (query.nModule) number("module =", *query.nModule);
    if (query.who) {
        texts.push_back(*query.who);
        binds.emplace_back(true, texts.size() - 1);
        where += " AND who = ?";
    }
    if (!query.kinds.empty()) {
        where += " AND kind IN (";
        for (size_t i = 0; i < query.kinds.size(); ++i) {
            // A misspelt kind is reported instead of quietly matching nothing.
            if (!EventKindFromName(query.kinds[i])) {
                error = "unknown event kind " + query.kinds[i];
                return false;
            }
            texts.push_back(query.kinds[i]);
            binds.emplace_back(true, texts.size() - 1);
            where += i ? ", ?" : "?";
        }
        where += ")";
    }
    // Sorted newest first so that the limit cuts off the oldest; the id settles the order of
    // events within one millisecond.
    std::string sql =
        "SELECT id, time_ms, kind, bus, module, who, result, parameter, old_value, new_value, detail FROM "
        "events" +
        where + " ORDER BY time_ms DESC, id DESC LIMIT ?";
    std::lock_guard<std::mutex> lock(m_readMutex);
    Statement statement(m_readDb, sql);
    if (!statement.Ok()) {
        error = statement.Error();
        return false;
    }
    int n = 1;
    for (const auto& [isText, index] : binds) {
        if (isText) {
            statement.Bind(n++, texts[index]);
        } else {
            statement.Bind(n++, numbers[index]);
        }
    }
    statement.Bind(n, static_cast<int64_t>(query.limit));
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        Event event;
        event.id = statement.Int(0);
        event.timeMs = statement.Int(1);
        event.kind = EventKindFromName(statement.Text(2)).value_or(EventKind::Move);
        // A NULL column leaves the optional unset, which keeps "no bus" apart from bus 0.
        if (auto bus = statement.MaybeInt(3)) event.nBus = static_cast<int>(*bus);
        if (auto module = statement.MaybeInt(4)) event.nModule = static_cast<int>(*module);
        event.who = statement.Text(5);
        if (auto result = statement.MaybeInt(6)) event.nResult = static_cast<int>(*result);
        event.parameter = statement.Text(7);
        event.oldValue = statement.MaybeInt(8);
        event.newValue = statement.MaybeInt(9);
        event.detail = statement.Text(10);
        events.push_back(std::move(event));
    }
    if (rc != SQLITE_DONE) {
        error = statement.Error();
        return false;
    }
    // Back to oldest first: with a limit of 2 and events at 10, 20 and 30, the rows arrive as 30,
    // 20 and are returned as 20, 30.
    std::reverse(events.begin(), events.end());
    return true;
}

// Unlike the events, frames are read oldest first, so a limit keeps the start of the range and
// drops its end.
bool History::QueryTraffic(const TrafficQuery& query, std::vector<TrafficFrame>& frames, std::string& error) {
    frames.clear();
    std::lock_guard<std::mutex> lock(m_readMutex);
    Statement statement(
        m_readDb,
        "SELECT id, time_ms, bus, client, command, reply, result FROM traffic WHERE bus = ? AND "
        "time_ms >= ? AND time_ms < ? ORDER BY time_ms, id LIMIT ?");
    statement.Bind(1, query.nBus);
    statement.Bind(2, query.fromMs);
    statement.Bind(3, query.toMs);
    statement.Bind(4, static_cast<int64_t>(query.limit));
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        TrafficFrame frame;
        frame.id = statement.Int(0);
        frame.timeMs = statement.Int(1);
        frame.nBus = static_cast<int>(statement.Int(2));
        frame.client = statement.Text(3);
        frame.command = statement.Blob(4);
        frame.reply = statement.Blob(5);
        frame.nResult = static_cast<int>(statement.Int(6));
        frames.push_back(std::move(frame));
    }
    if (rc != SQLITE_DONE) {
        error = statement.Error();
        return false;
    }
    return true;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside is doubled, so say "hi" becomes "say ""hi""".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string IsoTimeUtc(int64_t timeMs) {
    // Rounds towards minus infinity, because plain division would leave negative milliseconds
    // before 1970: -1 gives second -1 and 999 ms, that is 23:59:59.999 on the last day of 1969.
    int64_t seconds = timeMs >= 0 ? timeMs / 1000 : -((-timeMs + 999) / 1000);
    int millis = static_cast<int>(timeMs - seconds * 1000);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // The reentrant form, as callers on several threads would otherwise share gmtime's static
    // buffer.
    gmtime_r(&t, &utc);
    char text[40];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", millis);
    return text;
}

namespace {
// A missing value becomes an empty cell, distinct from a stored 0.
std::string Maybe(const std::optional<int64_t>& value) {
    return value ? std::to_string(*value) : std::string();
}
}  // namespace

// One bucket with several samples switches the whole table to min and max columns, so that every
// row fits the header. Otherwise min equals max in each bucket, and min alone is the sample's
// value.
std::string SamplesCsv(const SampleSeries& series) {
    // The samples themselves when each bucket holds one; else each field's extremes per bucket.
    bool bucketed = std::any_of(series.buckets.begin(), series.buckets.end(),
                                [](const SampleBucket& bucket) { return bucket.count > 1; });
    std::string csv = "time_ms,time_utc,samples";
    for (const std::string& field : series.fields)
        csv += bucketed ? "," + CsvField(field + "_min") + "," + CsvField(field + "_max")
                        : "," + CsvField(field);
    csv += "\r\n";
    for (const SampleBucket& bucket : series.buckets) {
        // The time of the first sample, not the bucket's start, so that a row holding a single
        // sample carries its exact time.
        csv += std::to_string(bucket.firstMs) + "," + IsoTimeUtc(bucket.firstMs) + "," +
               std::to_string(bucket.count);
        for (size_t i = 0; i < series.fields.size(); ++i) {
            csv += "," + Maybe(bucket.min[i]);
            if (bucketed) csv += "," + Maybe(bucket.max[i]);
        }
        csv += "\r\n";
    }
    return csv;
}

// The cells must follow the header's order. Free text goes through CsvField; numbers, times and
// the fixed kind names hold nothing that needs quoting.
std::string EventsCsv(const std::vector<Event>& events) {
    std::string csv =
        "id,time_ms,time_utc,kind,bus,module,who,result,parameter,old_value,new_value,detail\r\n";
    auto small = [](const std::optional<int>& value) {
        return value ? std::to_string(*value) : std::string();
    };
    for (const Event& event : events) {
        csv += std::to_string(event.id) + "," + std::to_string(event.timeMs) + "," +
               IsoTimeUtc(event.timeMs) + "," + EventKindName(event.kind) + "," + small(event.nBus) + "," +
               small(event.nModule) + "," + CsvField(event.who) + "," + small(event.nResult) + "," +
               CsvField(event.parameter) + "," + Maybe(event.oldValue) + "," + Maybe(event.newValue) + "," +
               CsvField(event.detail) + "\r\n";
    }
    return csv;
}

}  // namespace orvod
