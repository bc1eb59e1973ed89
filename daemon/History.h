// The daemon's memory: samples of the modules it watches, the events of its buses and clients and,
// for a while, a bus's raw traffic, in one SQLite database. The bus threads hand records over and
// never wait for the disk: they go into a bounded queue in memory, and one writer thread stores them
// in batches (WAL, one transaction per batch, a batch at least every quarter second), trims the
// database by age and by size, and reads nothing back. Queries run on the caller's thread on a
// connection of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace orvod {

// The status values a sample holds, in the order of the parameter table: values[i] of a sample is
// the field SampleFields()[i], which is also StatusFields()[i].
struct SampleField {
    const char* name;
    const char* unit;  // "" where the module gives none
};
const std::vector<SampleField>& SampleFields();
// The index of the named field, or -1.
int SampleFieldIndex(const std::string& name);

struct Sample {
    int64_t timeMs = 0;  // milliseconds since 1970, UTC
    int nBus = 0;
    int nModule = 0;
    int nResult = 100;  // of the status query as a whole
    std::vector<std::optional<int32_t>>
        values;  // one per SampleFields(); empty: a field without a usable reply
};

// clang-format off
#define ORVOD_EVENT_KINDS(X) \
    X(Move, "move", "a move or rotation asked for") \
    X(Stop, "stop", "a stop asked for") \
    X(Home, "home", "a reference search asked for") \
    X(ParameterWrite, "parameter_write", "a parameter written, with its old and new value") \
    X(Store, "store", "parameters stored in the module's memory") \
    X(Timeout, "timeout", "a module did not answer in time") \
    X(BadChecksum, "bad_checksum", "a reply with a wrong checksum") \
    X(BusDown, "bus_down", "a bus stopped answering or its port closed") \
    X(BusUp, "bus_up", "a bus answers again") \
    X(ClientConnect, "client_connect", "a client connected") \
    X(ClientLeave, "client_leave", "a client left") \
    X(DaemonStart, "daemon_start", "the daemon started") \
    X(DaemonStop, "daemon_stop", "the daemon stopped") \
    X(DatabaseReplaced, "database_replaced", "an unusable history file was moved aside") \
    X(RecordingStopped, "recording_stopped", "recording stopped: the disk is full or the file failed") \
    X(RecordingResumed, "recording_resumed", "recording works again after a stop") \
    X(RecordsDropped, "records_dropped", "records lost because the queue in memory was full")
// clang-format on

enum class EventKind {
#define ORVOD_EVENT_KIND_ENUM(id, name, meaning) id,
    ORVOD_EVENT_KINDS(ORVOD_EVENT_KIND_ENUM)
#undef ORVOD_EVENT_KIND_ENUM
};
const char* EventKindName(EventKind kind);
std::optional<EventKind> EventKindFromName(const std::string& name);
std::vector<std::string> EventKindNames();

struct Event {
    int64_t id = 0;  // set when read back
    int64_t timeMs = 0;
    EventKind kind = EventKind::Move;
    std::optional<int> nBus;
    std::optional<int> nModule;
    // Who asked: "peer 10.0.0.7:50122", "websocket 12", "mqtt press-7-hmi", "token"; empty for
    // what the daemon saw by itself.
    std::string who;
    std::optional<int> nResult;
    std::string parameter;  // a parameter write: its name
    std::optional<int64_t> oldValue, newValue;
    std::string detail;
};

struct TrafficFrame {
    int64_t id = 0;
    int64_t timeMs = 0;
    int nBus = 0;
    std::string client;
    std::vector<uint8_t> command;
    std::vector<uint8_t> reply;  // empty: none came
    int nResult = 0;
};

struct HistoryOptions {
    std::string path;
    std::chrono::seconds maxAge{30 * 24 * 3600};
    uint64_t maxBytes = uint64_t(1) << 30;  // rows in use, trimmed oldest samples first
    // The file never grows past this (SQLite's max_page_count); reaching it is taken as a full disk.
    // 0: as large as the disk allows.
    uint64_t hardLimitBytes = 0;
    size_t queueLimit = 200000;  // records in memory; beyond, new ones are dropped and counted
    std::chrono::milliseconds batchInterval{250};
    size_t batchRows = 20000;                            // a batch is written early once this many wait
    std::chrono::milliseconds retentionInterval{60000};  // 0: after every batch
    // How often a stopped recorder looks for room again; it records again once there is some.
    std::chrono::milliseconds resumeInterval{60000};
    uint64_t captureMaxRows = 200000;             // the raw traffic kept, over all buses
    double defaultSampleRate = 10;                // samples per second and module
    std::function<void(const std::string&)> log;  // called from the opener's or the writer's thread
};

struct HistoryStats {
    uint64_t queued = 0;   // waiting in memory
    uint64_t written = 0;  // rows stored since the start
    uint64_t dropped = 0;  // records not kept: queue full, or recording stopped
    uint64_t batches = 0;
    double lagSeconds = 0;  // how long the oldest record waiting, or the last batch's, has waited
    uint64_t databaseBytes = 0;
    bool recording = true;
    std::string stopReason;
    uint64_t resumeAttempts = 0;  // looks for room since the start
};

// Where the database goes for `--history VALUE`: "off" disables it (nullopt); a file name is taken
// as given; empty picks the default: in systemd's state directory ($STATE_DIRECTORY, its first entry),
// else beside the configuration file, else in the working directory.
std::optional<std::string> ResolveHistoryPath(const std::string& option, const char* stateDirectory,
                                              const std::string& configFile);
// The same rule for any of the daemon's state files: "off" none, a name as given, else in the state
// directory, else beside the configuration file, else (when elseWorkingDirectory) in the working
// directory, else none.
std::optional<std::string> ResolveStateFile(const std::string& option, const char* stateDirectory,
                                            const std::string& configFile, const std::string& fileName,
                                            bool elseWorkingDirectory);
constexpr const char* kHistoryFileName = "orvod-history.sqlite3";

struct SampleQuery {
    int nBus = 0;
    int nModule = 0;
    std::vector<std::string> fields;  // empty: all
    int64_t fromMs = 0;               // inclusive
    int64_t toMs = 0;                 // exclusive
    size_t maxPoints = 1000;          // buckets at most
};

// One bucket of a range: its samples in [startMs, startMs + bucketMs) and in the range, with each
// field's least and greatest value (empty when no sample had a value for it). Buckets without samples
// are left out. The grid starts at the range's start; once a bucket spans a second (a minute) or more
// it is a whole number of seconds (minutes) on the second (minute), the first one starting on the
// second (minute) of the range's start, and there may then be fewer buckets than points.
struct SampleBucket {
    int64_t startMs = 0;
    int64_t firstMs = 0, lastMs = 0;  // times of the bucket's first and last sample
    int64_t count = 0;
    std::vector<std::optional<int64_t>> min, max;  // one per field asked for
};

struct SampleSeries {
    std::vector<std::string> fields;
    std::vector<std::string> units;
    int64_t bucketMs = 1;
    std::vector<SampleBucket> buckets;
};

struct EventQuery {
    std::optional<int64_t> fromMs, toMs;
    std::optional<int> nBus, nModule;
    std::vector<std::string> kinds;  // empty: every kind
    std::optional<std::string> who;
    size_t limit = 10000;  // the newest ones when more match, returned oldest first
};

struct TrafficQuery {
    int nBus = 0;
    int64_t fromMs = 0, toMs = INT64_MAX;
    size_t limit = 10000;
};

// RFC 4180: comma-separated, CRLF line ends, a field quoted when it holds a comma, quote, CR or LF,
// quotes doubled. Times as milliseconds and as ISO 8601 UTC.
std::string SamplesCsv(const SampleSeries& series);
std::string EventsCsv(const std::vector<Event>& events);
std::string CsvField(const std::string& text);
std::string IsoTimeUtc(int64_t timeMs);

int64_t HistoryNowMs();

class History {
  public:
    // Opens or creates the database. A file that is not a database, is another program's database or
    // was written by a newer orvod is moved aside (renamed with a time stamp) and a new one started;
    // Notice() and the log say so, and the new file's first event records it. nullptr, with error,
    // when no database can be had there at all (a folder that cannot be written).
    static std::unique_ptr<History> Open(const HistoryOptions& options, std::string& error);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The hot path, for any thread: true when queued. Never waits for the disk.
    bool RecordSample(Sample sample);
    bool RecordEvent(Event event);
    // Kept only while a capture of the bus runs.
    bool RecordTraffic(TrafficFrame frame);

    // Samples per second for one module (nModule >= 0) or as the default of a bus (nModule -1);
    // 0 records none. A sample offered sooner than 1/rate after the last one kept is not kept.
    void SetSampleRate(int nBus, int nModule, double perSecond);
    double SampleRate(int nBus, int nModule) const;
    // Whether a sample of the module would be kept now: for a caller that polls only to record.
    bool SampleDue(int nBus, int nModule, int64_t timeMs) const;
    // Keeps the raw traffic of a bus until untilMs (0: stops the capture).
    void CaptureTraffic(int nBus, int64_t untilMs);

    // Waits until everything queued before the call is stored (or recording stopped); false when
    // the deadline came first.
    bool Flush(std::chrono::milliseconds deadline);
    HistoryStats Stats() const;
    const std::string& Path() const { return m_options.path; }
    const HistoryOptions& Options() const { return m_options; }
    const std::string& Notice() const { return m_notice; }

    // Reading back; false with error for a query that cannot be answered (an unknown field).
    bool QuerySamples(const SampleQuery& query, SampleSeries& series, std::string& error);
    bool QueryEvents(const EventQuery& query, std::vector<Event>& events, std::string& error);
    bool QueryTraffic(const TrafficQuery& query, std::vector<TrafficFrame>& frames, std::string& error);

  private:
    using Record = std::variant<Sample, Event, TrafficFrame>;
    explicit History(const HistoryOptions& options);
    bool EnqueueLocked(Record record);
    double RateLocked(int nBus, int nModule) const;
    void WriterLoop();
    bool WriteBatch(std::vector<Record>& batch);
    void EnforceRetention();
    bool DeleteOldestSamples();
    void StopRecording(const std::string& reason);
    bool TryResume();
    bool RoomToResume();
    uint64_t UsedBytes();
    void Log(const std::string& line) const;

    HistoryOptions m_options;
    std::string m_notice;
    sqlite3* m_writeDb = nullptr;  // the writer thread's alone after Open
    sqlite3* m_readDb = nullptr;   // guarded by m_readMutex
    std::mutex m_readMutex;

    mutable std::mutex m_mutex;  // the queue, the rates, the captures
    std::condition_variable m_wake;
    std::condition_variable m_flushed;
    std::vector<Record> m_queue;
    std::chrono::steady_clock::time_point m_oldestQueued;
    uint64_t m_nQueuedSeq = 0;    // records accepted so far
    uint64_t m_nStoredSeq = 0;    // of those, handled by the writer (stored, or dropped by a stop)
    uint64_t m_nDroppedFull = 0;  // not yet reported as an event
    bool m_bStopping = false;
    bool m_bFlushAsked = false;
    std::map<std::pair<int, int>, double> m_rates;     // (bus, module or -1) -> per second
    std::map<std::pair<int, int>, int64_t> m_nextDue;  // when the next sample of a module is kept
    std::map<int, int64_t> m_captureUntil;

    std::atomic<bool> m_bRecording{true};
    std::atomic<uint64_t> m_nWritten{0}, m_nDropped{0}, m_nBatches{0}, m_nResumeAttempts{0};
    std::atomic<double> m_lastLagSeconds{0};
    std::atomic<uint64_t> m_nDatabaseBytes{0};
    std::string m_stopReason;  // guarded by m_mutex
    std::chrono::steady_clock::time_point m_stoppedAt, m_lastRetention;
    std::map<std::pair<int, int>, bool> m_seriesKnown;  // the writer's
    std::thread m_writer;
};

}  // namespace orvod
