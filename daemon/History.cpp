// The recorder: opening (and, when it must, setting aside) the database, the queue and the writer.
#include "History.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <tuple>

#include "HistorySql.h"

namespace orvod {

namespace {

// "ORVO": tells this program's files from every other SQLite database.
constexpr int64_t kApplicationId = 0x4F52564F;
// Kept in user_version. Classify turns away a file with a higher number, so raising it makes
// builds with the lower number set the newer file aside; an equal or lower one is opened in place.
constexpr int64_t kSchemaVersion = 1;

using SteadyClock = std::chrono::steady_clock;

// A stat that fails for whatever reason counts as no file, and size is then left untouched.
bool FileExists(const std::string& path, off_t* size = nullptr) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    if (size) *size = info.st_size;
    return true;
}

// A missing file counts as 0 bytes, so the database and its "-wal" can be summed whether or not
// the log exists.
uint64_t FileBytes(const std::string& path) {
    off_t size = 0;
    return FileExists(path, &size) ? static_cast<uint64_t>(size) : 0;
}

// Has no colons or spaces, so it can go into a file name. It resolves to one second, which is why
// MoveAside still looks for a free name.
std::string CompactUtcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Usable also covers a file that is absent or empty; each of the other three makes Open move the
// file aside under a tag of its own.
enum class FileVerdict { Usable, NotADatabase, Foreign, Newer };

// Looks at an existing file without changing it: read-only, and only its header and schema.
FileVerdict Classify(const std::string& path, std::string& why) {
    off_t size = 0;
    // SQLite builds a new database in a zero-length file, so there is nothing here to protect.
    if (!FileExists(path, &size) || size == 0) return FileVerdict::Usable;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    FileVerdict verdict = FileVerdict::Usable;
    if (rc != SQLITE_OK) {
        why = sqlite3_errstr(rc);
        verdict = FileVerdict::NotADatabase;
    } else {
        int pragmaRc = SQLITE_OK;
        std::optional<int64_t> applicationId = PragmaInt(db, "application_id", &pragmaRc);
        std::optional<int64_t> version = PragmaInt(db, "user_version");
        std::optional<int64_t> tables = PragmaInt(db, "schema_version");
        if (!applicationId || !version || !tables) {
            why = sqlite3_errmsg(db);
            verdict = FileVerdict::NotADatabase;
        } else if (*applicationId == kApplicationId) {
            // An older version passes, since OpenWriter creates the missing tables and columns and
            // stamps the current number.
            if (*version > kSchemaVersion) {
                why = "its schema version " + std::to_string(*version) + " is newer than this orvod's " +
                      std::to_string(kSchemaVersion);
                verdict = FileVerdict::Newer;
            }
        } else if (*applicationId != 0 || *tables != 0) {
            // An empty SQLite file (no schema yet) is as good as none; anything else is somebody's.
            why = "it is another program's SQLite database";
            verdict = FileVerdict::Foreign;
        }
    }
    // Needed after a failed open too, because SQLite usually hands out a handle even then; closing
    // a null one does nothing.
    sqlite3_close(db);
    return verdict;
}

// Renames the file (and its write-ahead log) to a free name beside it; the name found, or empty.
std::string MoveAside(const std::string& path, const std::string& tag, std::string& error) {
    std::string base = path + "." + tag + "-" + CompactUtcStamp();
    std::string aside = base;
    // The "-wal" name must be free as well, or a log left from another file would end up beside
    // this one and be taken for its own. A taken name gets "-1", then "-2" and so on.
    for (int n = 1; FileExists(aside) || FileExists(aside + "-wal"); ++n)
        aside = base + "-" + std::to_string(n);
    // The main file goes first: if this rename fails, nothing has been touched and the log still
    // lies beside its database.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        error = "cannot rename " + path + " to " + aside + ": " + std::strerror(errno);
        return "";
    }
    // SQLite finds the log by the database's name, and the log may hold commits not yet copied
    // into the main file, so the two must keep matching names.
    if (FileExists(path + "-wal")) std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    // The shared-memory file is just an index of the log, which SQLite rebuilds, so it is removed
    // and not moved.
    std::remove((path + "-shm").c_str());
    return aside;
}

// Starts with a comma because it is appended to a column list. AddMissingColumns and
// RollupUpsertSql build the same min_ and max_ names and must change together with it.
std::string RollupColumnsSql() {
    std::string sql;
    for (const SampleField& field : SampleFields())
        sql += ", " + Quoted(std::string("min_") + field.name) + " INTEGER, " +
               Quoted(std::string("max_") + field.name) + " INTEGER";
    return sql;
}

// Run at every open, hence IF NOT EXISTS throughout. That leaves an existing table as it is, so a
// new field reaches an old file through AddMissingColumns and not from here.
std::string SchemaSql() {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS samples (time_ms INTEGER NOT NULL, bus INTEGER NOT NULL, module INTEGER "
        "NOT "
        "NULL, result INTEGER";
    // The field columns allow NULL, which stands for a value the sample did not have.
    for (const SampleField& field : SampleFields()) sql += ", " + Quoted(field.name) + " INTEGER";
    // Clustered by module and time: a range of one module is one run of pages, and the key is the
    // index that every query and every trim walks.
    sql +=
        ", PRIMARY KEY (bus, module, time_ms)) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS series (bus INTEGER NOT NULL, module INTEGER NOT NULL, "
        "PRIMARY KEY (bus, module)) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, kind TEXT NOT "
        "NULL, "
        "bus INTEGER, module INTEGER, who TEXT NOT NULL DEFAULT '', result INTEGER, parameter TEXT NOT NULL "
        "DEFAULT '', old_value INTEGER, new_value INTEGER, detail TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX IF NOT EXISTS events_by_time ON events (time_ms);"
        "CREATE INDEX IF NOT EXISTS events_by_module ON events (bus, module, time_ms);"
        "CREATE TABLE IF NOT EXISTS traffic (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, bus INTEGER "
        "NOT "
        "NULL, client TEXT NOT NULL, command BLOB NOT NULL, reply BLOB, result INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS traffic_by_bus ON traffic (bus, time_ms);";
    for (const RollupTier& tier : kRollupTiers) {
        // The primary key is also the conflict target that RollupUpsertSql names, so the two have
        // to agree.
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + tier.table +
               " (bus INTEGER NOT NULL, module INTEGER NOT NULL, start_ms INTEGER NOT NULL, count INTEGER "
               "NOT NULL, "
               "first_ms INTEGER NOT NULL, last_ms INTEGER NOT NULL" +
               RollupColumnsSql() + ", PRIMARY KEY (bus, module, start_ms)) WITHOUT ROWID;";
    }
    // Both numbers live in the file's header and are part of OpenWriter's transaction. Were the
    // tables committed without the id, the next Classify would find a schema with id 0 and call
    // the file foreign.
    sql += "PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
    sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    return sql;
}

// A field added to the parameter table since the file was made becomes a column of its own.
bool AddMissingColumns(sqlite3* db, std::string& error) {
    // Compares by name and just adds: a column whose field has left the parameter table stays,
    // with its old data.
    auto add = [&](const std::string& table, const std::vector<std::string>& wanted) {
        std::set<std::string> have;
        {
            // Column 1 of a table_info row is the column's name. The inner scope ends this query
            // before the table is altered.
            Statement columns(db, "PRAGMA table_info(" + table + ")");
            while (columns.Step() == SQLITE_ROW) have.insert(columns.Text(1));
        }
        for (const std::string& column : wanted) {
            if (have.count(column)) continue;
            // Rows already in the table read as NULL in the new column, the same as a value that
            // was not sampled.
            if (Exec(db, "ALTER TABLE " + table + " ADD COLUMN " + Quoted(column) + " INTEGER", &error) !=
                SQLITE_OK)
                return false;
        }
        return true;
    };
    std::vector<std::string> fields, extremes;
    for (const SampleField& field : SampleFields()) {
        fields.push_back(field.name);
        extremes.push_back(std::string("min_") + field.name);
        extremes.push_back(std::string("max_") + field.name);
    }
    bool ok = add("samples", fields);
    // After the first failure the remaining tables are skipped, so error keeps the message of the
    // one that failed.
    for (const RollupTier& tier : kRollupTiers) ok = ok && add(tier.table, extremes);
    return ok;
}

// On failure the handle stays in db for the caller to close; in Open it is the History's own
// member, which the destructor closes.
bool OpenWriter(const HistoryOptions& options, sqlite3*& db, std::string& error) {
    int rc = sqlite3_open_v2(options.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite leaves db null when it could not even allocate the handle, and then there is no
        // connection to ask for a message.
        error = "cannot open " + options.path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return false;
    }
    // Waits up to a second for another connection's lock before a statement gives SQLITE_BUSY.
    sqlite3_busy_timeout(db, 1000);
    {
        Statement journal(db, "PRAGMA journal_mode = WAL");
        if (journal.Step() != SQLITE_ROW || journal.Text(0) != "wal") {
            error = "cannot use " + options.path + " in WAL mode: " + sqlite3_errmsg(db);
            return false;
        }
    }
    // NORMAL in WAL mode: a commit is in the file as soon as it returns, so a killed daemon loses
    // nothing committed; only a power cut may lose the last commits.
    std::string pragmas = "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864;";
    if (options.hardLimitBytes > 0) {
        int64_t pageSize = PragmaInt(db, "page_size").value_or(4096);
        // The page limit belongs to the connection and is not stored in the file, so it is set at
        // each open. A limit of 1073741824 bytes with 4096-byte pages gives 262144 pages; one
        // smaller than a page gives 1.
        pragmas +=
            "PRAGMA max_page_count = " +
            std::to_string(std::max<int64_t>(1, static_cast<int64_t>(options.hardLimitBytes) / pageSize)) +
            ";";
    }
    if (Exec(db, pragmas, &error) != SQLITE_OK || Exec(db, "BEGIN IMMEDIATE", &error) != SQLITE_OK ||
        Exec(db, SchemaSql(), &error) != SQLITE_OK || !AddMissingColumns(db, error) ||
        Exec(db, "COMMIT", &error) != SQLITE_OK) {
        error = "cannot set up " + options.path + ": " + error;
        return false;
    }
    return true;
}

// What one batch adds to one period of one module. The starting firstMs and lastMs are the far
// ends of the range, so the first sample replaces both.
struct Rollup {
    int64_t count = 0, firstMs = INT64_MAX, lastMs = INT64_MIN;
    std::vector<std::optional<int32_t>> min, max;
    void Add(const Sample& sample) {
        ++count;
        firstMs = std::min(firstMs, sample.timeMs);
        lastMs = std::max(lastMs, sample.timeMs);
        // Has an effect at the first Add alone. Positions follow SampleFields(), as those of
        // sample.values do.
        min.resize(SampleFields().size());
        max.resize(SampleFields().size());
        for (size_t i = 0; i < sample.values.size() && i < min.size(); ++i) {
            const std::optional<int32_t>& value = sample.values[i];
            // A missing value leaves the extremes alone, though the sample is still counted: 5,
            // none, -3 give count 3, min -3 and max 5.
            if (!value) continue;
            if (!min[i] || *value < *min[i]) min[i] = value;
            if (!max[i] || *value > *max[i]) max[i] = value;
        }
    }
};

// A period's row merged with what the batch adds to it; SQLite's two-argument min and max are NULL
// when either is, hence the coalesce.
std::string RollupUpsertSql(const RollupTier& tier) {
    // The parameter order is a contract with WriteBatch: six fixed ones, then min and max of each
    // field in turn, from number 7.
    std::string columns = "bus, module, start_ms, count, first_ms, last_ms", values = "?, ?, ?, ?, ?, ?",
                update;
    for (const SampleField& field : SampleFields()) {
        for (const char* extreme : {"min", "max"}) {
            std::string column = Quoted(std::string(extreme) + "_" + field.name);
            columns += ", " + column;
            values += ", ?";
            // A bare column is the stored row's, excluded the new one's. With NULL stored and 7
            // new, min gives NULL, the stored column is NULL too, and the 7 is taken; with both
            // NULL the result stays NULL.
            update += ", " + column + " = coalesce(" + extreme + "(" + column + ", excluded." + column +
                      "), " + column + ", excluded." + column + ")";
        }
    }
    // The count is added to the stored one, so a batch may be applied once only; WriteBatch keeps
    // to that by committing the rows and their periods together or not at all.
    return std::string("INSERT INTO ") + tier.table + " (" + columns + ") VALUES (" + values +
           ") ON CONFLICT (bus, module, start_ms) DO UPDATE SET count = count + excluded.count, first_ms = "
           "min(first_ms, excluded.first_ms), last_ms = max(last_ms, excluded.last_ms)" +
           update;
}

// Whole minutes only (cutoff on a minute), so that the period rows always agree with the samples.
int DeleteSamplesBefore(sqlite3* db, int64_t bus, int64_t module, int64_t cutoff) {
    // Counts period rows as well as samples, so a result above 0 means that something was deleted,
    // not how many samples went.
    int changes = 0;
    std::vector<std::string> statements = {
        "DELETE FROM samples WHERE bus = ? AND module = ? AND time_ms < ?"};
    for (const RollupTier& tier : kRollupTiers)
        statements.push_back(std::string("DELETE FROM ") + tier.table +
                             " WHERE bus = ? AND module = ? AND start_ms < ?");
    for (const std::string& sql : statements) {
        Statement remove(db, sql);
        remove.Bind(1, bus);
        remove.Bind(2, module);
        remove.Bind(3, cutoff);
        // sqlite3_changes keeps the number of an earlier statement when this one fails, so it is
        // read after success only. A failed delete does not hold back the other tables.
        if (remove.Step() == SQLITE_DONE) changes += sqlite3_changes(db);
    }
    return changes;
}

// WriteBatch binds these ten by position, and StopRecording and TryResume spell out their values
// in the same order, so a change here has to be made in all three.
const char* kEventColumns =
    "time_ms, kind, bus, module, who, result, parameter, old_value, new_value, detail";

}  // namespace

// Built once, from the parameter table. The order of the fields is the order of Sample::values and
// of the bound parameters in WriteBatch.
const std::vector<SampleField>& SampleFields() {
    static const std::vector<SampleField> fields = {
#define ORVO_STATUS_VALUE(name, member, unit, meaning) {#name, unit},
#include "OrvoParameters.h"
#undef ORVO_STATUS_VALUE
    };
    return fields;
}

// The result is also the field's position in Sample::values; -1 stands for a name that is not in
// the table. Case matters.
int SampleFieldIndex(const std::string& name) {
    const auto& fields = SampleFields();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (name == fields[i].name) return static_cast<int>(i);
    }
    return -1;
}

namespace {
struct EventKindRow {
    EventKind kind;
    const char* name;
};
// Events are stored under these names and not under the enum's numbers, so kinds may be reordered,
// but a renamed one is no longer recognised in rows written earlier. StopRecording and TryResume
// write their names as literal SQL instead.
const EventKindRow kEventKinds[] = {
#define ORVOD_EVENT_KIND_ROW(id, name, meaning) {EventKind::id, name},
    ORVOD_EVENT_KINDS(ORVOD_EVENT_KIND_ROW)
#undef ORVOD_EVENT_KIND_ROW
};
}  // namespace

const char* EventKindName(EventKind kind) {
    for (const EventKindRow& row : kEventKinds) {
        if (row.kind == kind) return row.name;
    }
    return "unknown";
}

// Gives nothing for a name that no row has, so a caller can tell a mistyped kind from a real one.
std::optional<EventKind> EventKindFromName(const std::string& name) {
    for (const EventKindRow& row : kEventKinds) {
        if (name == row.name) return row.kind;
    }
    return std::nullopt;
}

std::vector<std::string> EventKindNames() {
    return {
#define ORVOD_EVENT_KIND_NAME(id, name, meaning) name,
        ORVOD_EVENT_KINDS(ORVOD_EVENT_KIND_NAME)
#undef ORVOD_EVENT_KIND_NAME
    };
}

// Wall-clock time, since stored times must keep their meaning after a restart. It can jump when
// the clock is set, so the writer measures its own intervals with SteadyClock.
int64_t HistoryNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first rule that applies wins: "off" gives no file, then come an explicit path, the state
// directory, the configuration file's folder and, if allowed, the working directory.
std::optional<std::string> ResolveStateFile(const std::string& option, const char* stateDirectory,
                                            const std::string& configFile, const std::string& fileName,
                                            bool elseWorkingDirectory) {
    if (option == "off") return std::nullopt;
    if (!option.empty()) return option;
    if (stateDirectory && *stateDirectory) {
        std::string first(stateDirectory);
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; with no colon the whole text is kept.
        first = first.substr(0, first.find(':'));  // systemd lists one folder per StateDirectory= entry
        return first + "/" + fileName;
    }
    if (!configFile.empty()) {
        size_t slash = configFile.rfind('/');
        // The slash is kept, so "/etc/a/b.conf" gives "/etc/a/" plus the name. A configuration
        // file given without a folder puts the file in the working directory.
        return slash == std::string::npos ? fileName : configFile.substr(0, slash + 1) + fileName;
    }
    if (elseWorkingDirectory) return fileName;
    return std::nullopt;
}

// With the working directory allowed as the last resort, "off" is the one way to get no path.
std::optional<std::string> ResolveHistoryPath(const std::string& option, const char* stateDirectory,
                                              const std::string& configFile) {
    return ResolveStateFile(option, stateDirectory, configFile, kHistoryFileName, true);
}

History::History(const HistoryOptions& options) : m_options(options) {}

// All the setup happens before the writer thread exists. A failed step just returns: the
// destructor copes with null handles and a thread that was never started.
std::unique_ptr<History> History::Open(const HistoryOptions& options, std::string& error) {
    std::unique_ptr<History> history(new History(options));
    std::string why;
    FileVerdict verdict = Classify(options.path, why);
    if (verdict != FileVerdict::Usable) {
        const char* tag = verdict == FileVerdict::NotADatabase ? "damaged"
                          : verdict == FileVerdict::Foreign    ? "foreign"
                                                               : "newer";
        std::string aside = MoveAside(options.path, tag, error);
        if (aside.empty()) {
            // With the old file still in its place, opening would write into something that is not
            // ours, so the history is refused instead.
            error = "history: " + options.path + " is not usable (" + why + ") and " + error;
            return nullptr;
        }
        history->m_notice = "history: " + options.path + " is not an orvod history database (" + why +
                            "); moved it to " + aside + " and started a new one";
        history->Log(history->m_notice);
    }
    if (!OpenWriter(options, history->m_writeDb, error)) {
        error = "history: " + error;
        return nullptr;
    }
    // Comes after OpenWriter because a read-only connection cannot create the file. In WAL mode
    // this second connection can read while the writer is inside a transaction.
    int rc = sqlite3_open_v2(options.path.c_str(), &history->m_readDb, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        error = "history: cannot read " + options.path + ": " + sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_busy_timeout(history->m_readDb, 1000);
    if (!history->m_notice.empty()) {
        Event replaced;
        replaced.timeMs = HistoryNowMs();
        replaced.kind = EventKind::DatabaseReplaced;
        replaced.detail = history->m_notice;
        // Merely queued here; the writer thread stores it in its first round, so the new database
        // tells why it begins where it does.
        history->RecordEvent(replaced);
    }
    // Set here so that Stats has a size before the writer's first round is over.
    history->m_nDatabaseBytes = FileBytes(options.path) + FileBytes(options.path + "-wal");
    // Started last because the loop uses what was set up above. The bare pointer stays valid since
    // the destructor joins the thread before anything else goes away.
    history->m_writer = std::thread([h = history.get()] { h->WriterLoop(); });
    return history;
}

// The flag is set under the mutex so that the writer cannot miss it between its check and its
// wait. The join lets it make its last round, and only then may the connections be closed.
History::~History() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
    sqlite3_close(m_readDb);
    sqlite3_close(m_writeDb);
}

// The callback runs on the writer thread too, and at exit WriterLoop logs with m_mutex held, so it
// must not call back into this History.
void History::Log(const std::string& line) const {
    if (m_options.log) m_options.log(line);
}

// The caller holds m_mutex. The module's own rate wins, then its bus's, kept under module -1, then
// the default. With bus 0 at 2 and its module 3 at 5, module 3 gets 5 and module 4 gets 2.
double History::RateLocked(int nBus, int nModule) const {
    auto module = m_rates.find({nBus, nModule});
    if (module != m_rates.end()) return module->second;
    auto bus = m_rates.find({nBus, -1});
    return bus != m_rates.end() ? bus->second : m_options.defaultSampleRate;
}

// Module -1 sets the rate of the whole bus, and a rate of 0 or less turns sampling off.
void History::SetSampleRate(int nBus, int nModule, double perSecond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rates[{nBus, nModule}] = perSecond;
}

double History::SampleRate(int nBus, int nModule) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return RateLocked(nBus, nModule);
}

namespace {
// A tenth of the interval early still counts, so that a poll whose period jitters around the
// recording interval keeps every sample instead of every other.
bool DueAt(int64_t timeMs, int64_t nextDue, double intervalMs) {
    // At 10 samples a second the interval is 100 ms and the tolerance 10 ms: with the next due at
    // 1000, a sample at 990 counts and one at 989 does not.
    return timeMs + static_cast<int64_t>(intervalMs / 10) >= nextDue;
}
}  // namespace

// Asks without moving the schedule; RecordSample decides again for itself under the lock. A module
// with no sample yet is due at once, and a rate of 0 is turned away before the division.
bool History::SampleDue(int nBus, int nModule, int64_t timeMs) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    double rate = RateLocked(nBus, nModule);
    if (rate <= 0) return false;
    auto next = m_nextDue.find({nBus, nModule});
    return next == m_nextDue.end() || DueAt(timeMs, next->second, 1000.0 / rate);
}

bool History::RecordSample(Sample sample) {
    std::lock_guard<std::mutex> lock(m_mutex);
    double rate = RateLocked(sample.nBus, sample.nModule);
    if (rate <= 0) return false;
    double intervalMs = 1000.0 / rate;
    // A module's first sample is taken as it comes, and its time becomes the start of the grid.
    auto [next, fresh] = m_nextDue.try_emplace({sample.nBus, sample.nModule}, sample.timeMs);
    if (!fresh && !DueAt(sample.timeMs, next->second, intervalMs)) return false;
    // On the grid while the samples come on time; from this one when they fell behind.
    next->second += static_cast<int64_t>(intervalMs);
    // With an interval of 100 and 1000 due, a sample at 990 makes 1100 the next, so coming early
    // does not shift the grid. One at 1250 would leave 1100, already past, so the grid restarts at
    // 1350.
    if (next->second <= sample.timeMs) next->second = sample.timeMs + static_cast<int64_t>(intervalMs);
    // The schedule has moved on even if the queue refuses the sample. False therefore means either
    // not due or dropped.
    return EnqueueLocked(std::move(sample));
}

bool History::RecordEvent(Event event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return EnqueueLocked(std::move(event));
}

// Replaces an earlier end time, so a time already past ends the capture.
void History::CaptureTraffic(int nBus, int64_t untilMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_captureUntil[nBus] = untilMs;
}

bool History::RecordTraffic(TrafficFrame frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto capture = m_captureUntil.find(frame.nBus);
    // The end time itself is still captured. A frame outside a capture is not wanted, so it is not
    // counted as dropped.
    if (capture == m_captureUntil.end() || frame.timeMs > capture->second) return false;
    return EnqueueLocked(std::move(frame));
}

// The caller holds m_mutex. It does not wait for the disk: a record that cannot be queued is
// refused and counted.
bool History::EnqueueLocked(Record record) {
    if (!m_bRecording.load(std::memory_order_relaxed)) {
        m_nDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (m_queue.size() >= m_options.queueLimit) {
        // Counted apart from the running total because WriterLoop takes this number, sets it back
        // to 0 and reports it as one event.
        ++m_nDroppedFull;
        m_nDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Noted just when the queue stops being empty, so it is the age of the first record waiting;
    // the lag is measured from it.
    if (m_queue.empty()) m_oldestQueued = SteadyClock::now();
    m_queue.push_back(std::move(record));
    ++m_nQueuedSeq;
    // Equality wakes the writer once, as the batch fills, and not again for each record after it.
    // Smaller batches wait for the batch interval.
    if (m_queue.size() == m_options.batchRows) m_wake.notify_one();
    return true;
}

// Waits for the records accepted before the call, not for later ones. True means that they are
// settled: those dropped because recording stopped count as well, so it is no proof that they are
// in the file. False means that the deadline passed first.
bool History::Flush(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    uint64_t target = m_nQueuedSeq;
    m_bFlushAsked = true;
    m_wake.notify_one();
    return m_flushed.wait_for(lock, deadline, [&] { return m_nStoredSeq >= target; });
}

HistoryStats History::Stats() const {
    HistoryStats stats;
    std::lock_guard<std::mutex> lock(m_mutex);
    stats.queued = m_queue.size();
    stats.written = m_nWritten;
    stats.dropped = m_nDropped;
    stats.batches = m_nBatches;
    stats.lagSeconds = m_lastLagSeconds;
    if (!m_queue.empty()) {
        // The last batch's lag is known only once it is stored; the age of the oldest waiting
        // record shows a delay that is still growing.
        stats.lagSeconds = std::max(
            stats.lagSeconds, std::chrono::duration<double>(SteadyClock::now() - m_oldestQueued).count());
    }
    stats.databaseBytes = m_nDatabaseBytes;
    stats.recording = m_bRecording;
    stats.stopReason = m_stopReason;
    stats.resumeAttempts = m_nResumeAttempts;
    return stats;
}

// Each round waits, takes the queue, writes it, trims the file if that is due and then publishes
// how far it got. The lock is held while taking and publishing but not while writing, so callers
// do not wait for the file.
void History::WriterLoop() {
    std::vector<Record> pending;  // taken from the queue, not yet stored (the file was busy)
    SteadyClock::time_point pendingSince{};
    // Swapped with the queue each round, so the queue gets back the room it had and the callers
    // seldom pay for a reallocation.
    std::vector<Record> taken;
    // Applies the age and size limits to an existing file before anything is added.
    EnforceRetention();
    for (;;) {
        uint64_t takenUpTo;
        uint64_t droppedFull;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A timeout goes on like a wake-up, so a round also comes with an empty queue;
            // trimming and resuming depend on that.
            m_wake.wait_for(lock, m_options.batchInterval, [&] {
                return m_bStopping || m_bFlushAsked || m_queue.size() >= m_options.batchRows;
            });
            // Cleared before the queue is taken: a Flush that arrives during the write sets it
            // again and gets a round of its own.
            m_bFlushAsked = false;
            stopping = m_bStopping;
            // Bounded: while the file is busy, what waits stays in the queue, and the queue drops.
            if (pending.size() < m_options.queueLimit) {
                // Left alone when a batch is carried over, so the lag includes the rounds in which
                // the file was busy.
                if (pending.empty()) pendingSince = m_queue.empty() ? SteadyClock::now() : m_oldestQueued;
                taken.swap(m_queue);
            }
            // The number of accepted records that have left the queue. After the swap the queue is
            // empty and this is all of them; with 500 accepted and 120 still waiting it is 380.
            takenUpTo = m_nQueuedSeq - m_queue.size();
            droppedFull = std::exchange(m_nDroppedFull, 0);
        }
        if (droppedFull > 0) {
            Event dropped;
            dropped.timeMs = HistoryNowMs();
            dropped.kind = EventKind::RecordsDropped;
            dropped.detail = std::to_string(droppedFull) + " records dropped: the queue in memory was full";
            Log("history: " + dropped.detail);
            // Goes straight to the batch, since the queue may be full again. It is not part of the
            // sequence numbers, so Flush does not wait for it.
            pending.push_back(std::move(dropped));
        }
        if (pending.empty()) {
            pending.swap(taken);
        } else {
            for (Record& record : taken) pending.push_back(std::move(record));
        }
        taken.clear();
        if (!m_bRecording) {
            // Records that were queued before the stop end here, counted as dropped, and the next
            // attempt to resume waits for its interval.
            m_nDropped += pending.size();
            pending.clear();
            if (SteadyClock::now() - m_stoppedAt >= m_options.resumeInterval) TryResume();
        } else if (!pending.empty()) {
            // On false, a recorder still recording means that the file was busy: the batch stays
            // whole and goes first next round. Otherwise recording has stopped and the batch is
            // given up.
            if (WriteBatch(pending)) {
                m_lastLagSeconds = std::chrono::duration<double>(SteadyClock::now() - pendingSince).count();
                pending.clear();
            } else if (!m_bRecording) {
                m_nDropped += pending.size();
                pending.clear();
            }
        }
        if (m_bRecording && SteadyClock::now() - m_lastRetention >= m_options.retentionInterval)
            EnforceRetention();
        // Fresh commits sit in the log until SQLite copies them into the main file, so both are
        // counted.
        m_nDatabaseBytes = FileBytes(m_options.path) + FileBytes(m_options.path + "-wal");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A batch held back by a busy file keeps the number where it was, and with it the
            // callers waiting in Flush.
            if (pending.empty()) m_nStoredSeq = takenUpTo;
            // Uses the flag as read at the start of the round, so a stop that comes during the
            // write gets one more round for what is still queued.
            if (stopping && m_queue.empty()) {
                if (!pending.empty())
                    Log("history: " + std::to_string(pending.size()) +
                        " records not stored at exit: the file was busy");
                // Releases callers still waiting in Flush, as no further round will do it.
                m_nStoredSeq = m_nQueuedSeq;
                m_flushed.notify_all();
                break;
            }
        }
        m_flushed.notify_all();
    }
}

// One transaction for the whole batch, so a failure leaves nothing of it behind and the same batch
// can be tried again. False means either busy or stopped; m_bRecording tells which.
bool History::WriteBatch(std::vector<Record>& batch) {
    // Bus, module and time are the key, so a second sample for the same millisecond replaces the
    // first instead of failing the batch. Parameters 1 to 4 are fixed, and the fields start at 5.
    std::string sampleSql = "INSERT OR REPLACE INTO samples (time_ms, bus, module, result";
    for (const SampleField& field : SampleFields()) sampleSql += ", " + Quoted(field.name);
    sampleSql += ") VALUES (?, ?, ?, ?";
    for (size_t i = 0; i < SampleFields().size(); ++i) sampleSql += ", ?";
    sampleSql += ")";
    // IMMEDIATE takes the write lock at once, so a busy file is noticed here and not halfway
    // through the batch.
    int rc = Exec(m_writeDb, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
        Statement sample(m_writeDb, sampleSql);
        Statement series(m_writeDb, "INSERT OR IGNORE INTO series (bus, module) VALUES (?, ?)");
        Statement event(m_writeDb, std::string("INSERT INTO events (") + kEventColumns +
                                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Statement traffic(
            m_writeDb,
            "INSERT INTO traffic (time_ms, bus, client, command, reply, result) VALUES (?, ?, ?, ?, ?, ?)");
        std::vector<std::pair<int, int>> newSeries;
        // Gathers the batch's samples so that each period costs one upsert, however many samples
        // fall in it.
        std::map<std::tuple<size_t, int, int, int64_t>, Rollup> periods;  // (tier, bus, module, start)
        for (Record& record : batch) {
            if (rc != SQLITE_OK && rc != SQLITE_DONE) break;
            if (auto* s = std::get_if<Sample>(&record)) {
                // Spares an insert for each sample of a module already listed. Retention and
                // DeleteOldestSamples find the modules through the series table, so a sample must
                // not be stored without its row there.
                if (!m_seriesKnown.count({s->nBus, s->nModule})) {
                    series.Bind(1, s->nBus);
                    series.Bind(2, s->nModule);
                    rc = series.Step();
                    series.Reset();
                    newSeries.emplace_back(s->nBus, s->nModule);
                    if (rc != SQLITE_DONE) break;
                }
                sample.Bind(1, s->timeMs);
                sample.Bind(2, s->nBus);
                sample.Bind(3, s->nModule);
                sample.Bind(4, s->nResult);
                for (size_t i = 0; i < s->values.size() && i < SampleFields().size(); ++i)
                    sample.Bind(static_cast<int>(5 + i), s->values[i]);
                rc = sample.Step();
                sample.Reset();
                for (size_t tier = 0; tier < std::size(kRollupTiers); ++tier)
                    periods[{tier, s->nBus, s->nModule, FloorTo(s->timeMs, kRollupTiers[tier].periodMs)}].Add(
                        *s);
            } else if (auto* e = std::get_if<Event>(&record)) {
                event.Bind(1, e->timeMs);
                event.Bind(2, std::string(EventKindName(e->kind)));
                event.Bind(3, e->nBus);
                event.Bind(4, e->nModule);
                event.Bind(5, e->who);
                event.Bind(6, e->nResult);
                event.Bind(7, e->parameter);
                event.Bind(8, e->oldValue);
                event.Bind(9, e->newValue);
                event.Bind(10, e->detail);
                rc = event.Step();
                event.Reset();
            } else if (auto* t = std::get_if<TrafficFrame>(&record)) {
                traffic.Bind(1, t->timeMs);
                traffic.Bind(2, t->nBus);
                traffic.Bind(3, t->client);
                traffic.BindBlob(4, t->command);
                traffic.BindBlob(5, t->reply);
                traffic.Bind(6, t->nResult);
                rc = traffic.Step();
                traffic.Reset();
            }
        }
        if (rc == SQLITE_DONE || rc == SQLITE_OK) {
            std::vector<std::unique_ptr<Statement>> upserts;
            // One statement for each tier, in the order of kRollupTiers, because the tier number
            // in the key is used as the index.
            for (const RollupTier& tier : kRollupTiers)
                upserts.push_back(std::make_unique<Statement>(m_writeDb, RollupUpsertSql(tier)));
            for (const auto& [key, period] : periods) {
                Statement& rollup = *upserts[std::get<0>(key)];
                rollup.Bind(1, std::get<1>(key));
                rollup.Bind(2, std::get<2>(key));
                rollup.Bind(3, std::get<3>(key));
                rollup.Bind(4, period.count);
                rollup.Bind(5, period.firstMs);
                rollup.Bind(6, period.lastMs);
                for (size_t i = 0; i < period.min.size(); ++i) {
                    // Field 0 takes parameters 7 and 8, field 1 takes 9 and 10, as RollupUpsertSql
                    // lays them out.
                    rollup.Bind(static_cast<int>(7 + 2 * i), period.min[i]);
                    rollup.Bind(static_cast<int>(8 + 2 * i), period.max[i]);
                }
                rc = rollup.Step();
                rollup.Reset();
                if (rc != SQLITE_DONE) break;
            }
        }
        if (rc == SQLITE_DONE || rc == SQLITE_OK) {
            rc = Exec(m_writeDb, "COMMIT");
            if (rc == SQLITE_OK) {
                // Remembered only after the commit: a rollback also removes the series rows, and
                // the next attempt must insert them again.
                for (const auto& key : newSeries) m_seriesKnown[key] = true;
                m_nWritten += batch.size();
                ++m_nBatches;
                return true;
            }
        }
    }
    // Read before the rollback, which would replace the message.
    std::string error = sqlite3_errmsg(m_writeDb);
    // SQLite may have rolled back by itself, or BEGIN may have failed; with no transaction open,
    // ROLLBACK would be an error.
    if (!sqlite3_get_autocommit(m_writeDb)) Exec(m_writeDb, "ROLLBACK");
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;  // another connection holds it: next round
    // SQLite gives the same code for a full disk and for reaching max_page_count, so the text
    // names both.
    StopRecording(rc == SQLITE_FULL ? "the disk is full or the file reached its size limit (" + error + ")"
                                    : error);
    return false;
}

// Reason and flag change under one lock, so Stats does not see one without the other. From then on
// EnqueueLocked refuses records.
void History::StopRecording(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopReason = reason;
        m_bRecording = false;
    }
    m_stoppedAt = SteadyClock::now();
    Log("history: recording stopped: " + reason + "; " + m_options.path + " keeps what it has");
    // One event is worth more than the oldest samples: make room for it when the file is full.
    if (Exec(m_writeDb, "BEGIN IMMEDIATE") == SQLITE_OK) {
        // Deleted pages go to SQLite's free list, where the insert below can use them without the
        // file growing.
        DeleteOldestSamples();
        Exec(m_writeDb, "COMMIT");
    }
    // Inserted directly, because the queue no longer takes records.
    Statement event(m_writeDb,
                    std::string("INSERT INTO events (") + kEventColumns +
                        ") VALUES (?, 'recording_stopped', NULL, NULL, '', NULL, '', NULL, NULL, ?)");
    event.Bind(1, HistoryNowMs());
    event.Bind(2, reason);
    if (event.Step() != SQLITE_DONE) Log(std::string("history: could not record the stop: ") + event.Error());
}

// Room enough that the next batches will not stop it again at once (well beyond what the stop made
// for its event): a quarter of the size limit free within it, and 64 MiB on the disk.
bool History::RoomToResume() {
    // Without a slash, npos + 1 wraps to 0 and the folder is empty, which is then read as the
    // working directory.
    std::string folder = m_options.path.substr(0, m_options.path.find_last_of('/') + 1);
    struct statvfs disk {};
    // f_bavail is the space an ordinary user may take. If the call fails, the disk is not held
    // against resuming.
    if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) == 0 &&
        static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < (uint64_t(64) << 20))
        return false;
    if (m_options.hardLimitBytes == 0) return true;
    int64_t pageSize = PragmaInt(m_writeDb, "page_size").value_or(4096);
    // Pages the file may still grow by plus free ones inside it. With a limit of 262144 pages,
    // 250000 in the file and 60000 of them free, that is 72144, above the quarter of 65536; with
    // 20000 free it is 32144, too few.
    int64_t headroom = PragmaInt(m_writeDb, "max_page_count").value_or(0) -
                       PragmaInt(m_writeDb, "page_count").value_or(0) +
                       PragmaInt(m_writeDb, "freelist_count").value_or(0);
    return static_cast<uint64_t>(headroom * pageSize) >= m_options.hardLimitBytes / 4;
}

bool History::TryResume() {
    // Set whatever the outcome, so a failed attempt waits a full interval before the next.
    m_stoppedAt = SteadyClock::now();
    ++m_nResumeAttempts;
    // Trimming comes first because it may itself make the room that is checked next.
    EnforceRetention();
    if (!RoomToResume()) return false;
    Statement event(m_writeDb,
                    std::string("INSERT INTO events (") + kEventColumns +
                        ") VALUES (?, 'recording_resumed', NULL, NULL, '', NULL, '', NULL, NULL, '')");
    event.Bind(1, HistoryNowMs());
    // This insert is the real test: recording is turned on again only after a write has worked.
    if (event.Step() != SQLITE_DONE) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopReason.clear();
        m_bRecording = true;
    }
    Log("history: recording again in " + m_options.path);
    return true;
}

// Counts pages in use and not the file's size, because deleting fills the free list without
// shrinking the file; by file size, the loop in EnforceRetention would go on deleting. 1000 pages
// of 4096 bytes with 300 free give 2867200.
uint64_t History::UsedBytes() {
    int64_t pages = PragmaInt(m_writeDb, "page_count").value_or(0);
    int64_t free = PragmaInt(m_writeDb, "freelist_count").value_or(0);
    int64_t pageSize = PragmaInt(m_writeDb, "page_size").value_or(4096);
    return static_cast<uint64_t>(std::max<int64_t>(0, pages - free) * pageSize);
}

// Drops the oldest twentieth of the time the samples span (a minute at least), in every module.
bool History::DeleteOldestSamples() {
    std::vector<std::pair<int, int>> keys;
    {
        Statement series(m_writeDb, "SELECT bus, module FROM series");
        while (series.Step() == SQLITE_ROW)
            keys.emplace_back(static_cast<int>(series.Int(0)), static_cast<int>(series.Int(1)));
    }
    std::optional<int64_t> oldest, newest;
    Statement range(m_writeDb, "SELECT MIN(time_ms), MAX(time_ms) FROM samples WHERE bus = ? AND module = ?");
    for (const auto& [bus, module] : keys) {
        range.Bind(1, bus);
        range.Bind(2, module);
        // The aggregate returns a row even for a module without samples, with NULL in it.
        if (range.Step() == SQLITE_ROW && !range.IsNull(0)) {
            oldest = std::min(oldest.value_or(INT64_MAX), range.Int(0));
            newest = std::max(newest.value_or(INT64_MIN), range.Int(1));
        }
        range.Reset();
    }
    if (!oldest) return false;
    // A span of 20 hours drops its first hour; one of 10 minutes would give 30 seconds, so a
    // minute is used. DeleteSamplesBefore needs the cutoff on a whole minute.
    int64_t cutoff = MinuteOf(*oldest + std::max<int64_t>(kMinuteMs, (*newest - *oldest) / 20));
    int changes = 0;
    // The cutoff is shared, so a module whose samples are all newer loses none.
    for (const auto& [bus, module] : keys) changes += DeleteSamplesBefore(m_writeDb, bus, module, cutoff);
    return changes > 0;
}

void History::EnforceRetention() {
    // Set before the lock is tried, so when the file is busy, trimming waits for the next
    // interval.
    m_lastRetention = SteadyClock::now();
    if (Exec(m_writeDb, "BEGIN IMMEDIATE") != SQLITE_OK) return;
    int64_t cutoff =
        HistoryNowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(m_options.maxAge).count();
    {
        // The inner scope ends these statements before the COMMIT below.
        Statement keys(m_writeDb, "SELECT bus, module FROM series");
        while (keys.Step() == SQLITE_ROW)
            DeleteSamplesBefore(m_writeDb, keys.Int(0), keys.Int(1), MinuteOf(cutoff));
        Statement events(m_writeDb, "DELETE FROM events WHERE time_ms < ?");
        events.Bind(1, cutoff);
        events.Step();
        // Also keeps the capture to its newest rows by id: with 5000 the highest and a limit of
        // 1000, ids up to 4000 go. On an empty table MAX is NULL and nothing matches.
        Statement traffic(m_writeDb,
                          "DELETE FROM traffic WHERE time_ms < ? OR id <= (SELECT MAX(id) FROM traffic) - ?");
        traffic.Bind(1, cutoff);
        traffic.Bind(2, static_cast<int64_t>(m_options.captureMaxRows));
        traffic.Step();
    }
    // By size: the oldest samples first, then the capture, the events last.
    for (int round = 0; round < 100 && UsedBytes() > m_options.maxBytes; ++round) {
        if (DeleteOldestSamples()) continue;
        // Drops the older half of the ids: 101 to 200 gives 101 + 49, so 150 and below go. A
        // single row left goes too.
        Statement traffic(
            m_writeDb,
            "DELETE FROM traffic WHERE id <= (SELECT MIN(id) + (MAX(id) - MIN(id)) / 2 FROM traffic)");
        if (traffic.Step() == SQLITE_DONE && sqlite3_changes(m_writeDb) > 0) continue;
        // Reached once neither samples nor capture gave anything up. Ids 1 to 100 give 1 + 9, so
        // the ten oldest events go in a round.
        Statement events(
            m_writeDb,
            "DELETE FROM events WHERE id <= (SELECT MIN(id) + (MAX(id) - MIN(id)) / 10 FROM events)");
        if (events.Step() != SQLITE_DONE || sqlite3_changes(m_writeDb) == 0) break;
    }
    // A failed commit can leave the transaction open, and the next BEGIN would then fail.
    if (Exec(m_writeDb, "COMMIT") != SQLITE_OK) Exec(m_writeDb, "ROLLBACK");
}

}  // namespace orvod
