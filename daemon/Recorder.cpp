/*
 * Turns what happens on the buses into metrics and, when there is a history, into events, status
 * samples and captured traffic. The hooks of a BusRecorder update their counters first and hand
 * records to the history if Recording() allows. With a history, AddBus also starts a timer loop:
 * PollNext arms the timer, its handler calls Poll, and Poll submits status reads to the worker,
 * which records the samples and posts the bookkeeping back to the io context. An alive flag in
 * each poller, cleared by RemoveBus and Close, makes handlers already queued do nothing.
 */
#include "Recorder.h"

#include "HistoryMetrics.h"
#include "ModuleFrames.h"
#include "OrvoMotionApi.h"
#include "StatusFields.h"

namespace orvod {

namespace {

std::string Label(int n) {
    return std::to_string(n);
}

// Each number is byte 1 of a frame built at compile time with zero arguments, so the tests in
// FrameCommandEvent follow the frame builders without a second list of numbers.
constexpr uint8_t kCmdSetAxis = frames::SetAxisParam(0, 0, 0, 0)[1];
constexpr uint8_t kCmdSetGlobal = frames::SetGlobalParam(0, 0, 0, 0)[1];
constexpr uint8_t kCmdStoreAxis = frames::StoreAxisParam(0, 0, 0)[1];
constexpr uint8_t kCmdStoreGlobal = frames::StoreGlobalParam(0, 0, 0)[1];

// The bus's series that read the bus itself, dropped when it is let go.
const MetricId kBusFunctions[] = {MetricId::BusStrayReplies, MetricId::BusLateReplies,
                                  MetricId::BusQueueDepth, MetricId::BusClients, MetricId::BusUp};

}  // namespace

// Takes byte 1 as the command and byte 2 as its type or parameter number, so an axis write with 4
// in byte 2 names its parameter "axis 4". Bus, module, client and result stay unset;
// OnFrameCommand takes them from the record.
std::optional<CommandEvent> FrameCommandEvent(const Frame& command) {
    CommandEvent event;
    const uint8_t cmd = command[1];
    if (cmd == kCmdMove || cmd == kCmdRotateRight || cmd == kCmdRotateLeft) {
        event.kind = EventKind::Move;
        event.newValue = FrameValue(command);
        event.detail = cmd == kCmdMove ? "move frame" : "rotate frame";
    } else if (cmd == kCmdStop) {
        event.kind = EventKind::Stop;
    } else if (cmd == kCmdRefSearch && command[2] == kTypeRefSearchStart) {
        event.kind = EventKind::Home;
    } else if (cmd == kCmdSetAxis || cmd == kCmdSetGlobal) {
        event.kind = EventKind::ParameterWrite;
        event.parameter = std::string(cmd == kCmdSetAxis ? "axis " : "global ") + std::to_string(command[2]);
        event.newValue = FrameValue(command);
    } else if (cmd == kCmdStoreAxis || cmd == kCmdStoreGlobal) {
        event.kind = EventKind::Store;
        event.parameter =
            std::string(cmd == kCmdStoreAxis ? "axis " : "global ") + std::to_string(command[2]);
    } else {
        return std::nullopt;
    }
    return event;
}

// ---- one bus -------------------------------------------------------------------------------------

void BusRecorder::OnExchange(const TrafficRecord& record) {
    const int code = record.result.nResult;
    // These two codes leave before any counting, so the exchange total and the durations leave out
    // requests that ended in a bus down or a refusal.
    if (code == kResultBusDown || code == kResultRefused) return;
    exchanges->Add();
    if (record.seconds > 0) duration->Observe(record.seconds);
    // A version's reply is text without a checksum of its own: it is not counted as a bad one.
    const bool timeout = code == ORVO_TIMEOUT,
               badChecksum = code == ORVO_BAD_CHECKSUM && record.command[1] != frames::kCmdFirmwareVersion;
    if (timeout) timeouts->Add();
    if (badChecksum) badChecksums->Add();
    if (!Recording()) return;
    const int64_t until = captureUntilMs.load(std::memory_order_relaxed);
    // The clock is read only when a record may follow; otherwise now stays 0. One reading serves
    // both records, so a timeout's event and its captured frame carry the same time.
    const int64_t now = (timeout || badChecksum || until > 0) ? HistoryNowMs() : 0;
    if (timeout || badChecksum) {
        Event event;
        event.timeMs = now;
        event.kind = timeout ? EventKind::Timeout : EventKind::BadChecksum;
        event.nBus = nBus;
        event.nModule = record.command[0];
        event.who = record.client;
        event.nResult = code;
        event.detail = "command " + FrameHex(record.command);
        history->RecordEvent(std::move(event));
    }
    // Zero means no capture. A past end time may stay stored, as the comparison ends the capture
    // by itself: with until at 5000, a frame at 5000 is kept and one at 5001 is not.
    if (until > 0 && now <= until) {
        TrafficFrame frame;
        frame.timeMs = now;
        frame.nBus = nBus;
        frame.client = record.client;
        frame.command.assign(record.command.begin(), record.command.end());
        if (record.result.reply) frame.reply.assign(record.result.reply->begin(), record.result.reply->end());
        frame.nResult = code;
        history->RecordTraffic(std::move(frame));
    }
}

void BusRecorder::OnState(BusState state) {
    if (!Recording() || state == BusState::Reopening) return;
    Event event;
    event.timeMs = HistoryNowMs();
    event.kind = state == BusState::Up ? EventKind::BusUp : EventKind::BusDown;
    event.nBus = nBus;
    history->RecordEvent(std::move(event));
}

void BusRecorder::OnClient(const std::string& client, bool joined) {
    // Counted before the history is asked for, because the BusClients series reads this number
    // even with the history off.
    frameClients.fetch_add(joined ? 1 : -1, std::memory_order_relaxed);
    if (!Recording()) return;
    Event event;
    event.timeMs = HistoryNowMs();
    event.kind = joined ? EventKind::ClientConnect : EventKind::ClientLeave;
    event.nBus = nBus;
    event.who = client;
    event.detail = "frame port";
    history->RecordEvent(std::move(event));
}

void BusRecorder::OnFrameCommand(const TrafficRecord& record) {
    if (!Recording()) return;
    std::optional<CommandEvent> command = FrameCommandEvent(record.command);
    if (!command) return;
    Event event;
    event.timeMs = HistoryNowMs();
    event.kind = command->kind;
    event.nBus = nBus;
    event.nModule = record.command[0];
    event.who = record.client;
    event.nResult = record.result.nResult;
    event.parameter = command->parameter;
    event.newValue = command->newValue;
    event.detail = command->detail;
    history->RecordEvent(std::move(event));
}

// ---- the recorder --------------------------------------------------------------------------------

Recorder::Recorder(boost::asio::io_context& io, LibraryWorker& worker, Metrics& metrics,
                   std::unique_ptr<History> history)
    : m_io(io), m_worker(worker), m_metrics(metrics), m_history(std::move(history)) {
    m_metrics.GetGauge(MetricId::Info, {ORVO_VERSION_STRING}).Set(1);
    if (!m_history) return;
    BindHistoryMetrics(m_metrics, *m_history);
    Event start;
    start.timeMs = HistoryNowMs();
    start.kind = EventKind::DaemonStart;
    start.detail = "orvod " ORVO_VERSION_STRING;
    m_history->RecordEvent(std::move(start));
}

// The body runs before the members are destroyed, so what the constructor bound to the history
// leaves the metrics while m_history still exists.
Recorder::~Recorder() {
    if (m_history) UnbindHistoryMetrics(m_metrics);
}

// Makes the bus's record on first use and returns the same one from then on, also after RemoveBus,
// so a bus added again goes on with its counters. Each record is its own heap object, so the
// reference outlives the lock and later insertions.
BusRecorder& Recorder::ForBus(int nBus) {
    std::lock_guard<std::mutex> lock(m_busesMutex);
    auto& bus = m_buses[nBus];
    if (!bus) {
        bus = std::make_unique<BusRecorder>();
        bus->nBus = nBus;
        bus->history = m_history.get();
        bus->closed = &m_bClosed;
        const Metrics::Labels labels = {Label(nBus)};
        bus->exchanges = &m_metrics.GetCounter(MetricId::BusExchanges, labels);
        bus->timeouts = &m_metrics.GetCounter(MetricId::BusTimeouts, labels);
        bus->badChecksums = &m_metrics.GetCounter(MetricId::BusBadChecksums, labels);
        bus->duration = &m_metrics.GetHistogram(MetricId::BusExchangeDuration, labels);
    }
    return *bus;
}

// Registers the series that are computed when read, then, with a history, sets up the poller and
// arms its first tick. Those series hold the bus by raw pointer, so RemoveBus has to run before
// the bus is destroyed.
void Recorder::AddBus(Bus& bus, FramePort* framePort, std::function<std::vector<int>()> knownModules,
                      std::function<size_t()> sessions) {
    (void)framePort;
    const int nBus = bus.Config().nPortNum;
    BusRecorder* own = &ForBus(nBus);
    const Metrics::Labels labels = {Label(nBus)};
    Bus* raw = &bus;
    LibraryWorker* worker = &m_worker;
    m_metrics.SetFunction(MetricId::BusStrayReplies, labels,
                          [raw] { return static_cast<double>(raw->m_nStrayReplies.load()); });
    m_metrics.SetFunction(MetricId::BusLateReplies, labels,
                          [raw] { return static_cast<double>(raw->m_nLateReplies.load()); });
    m_metrics.SetFunction(MetricId::BusQueueDepth, labels,
                          [worker, nBus] { return static_cast<double>(worker->Queued(nBus)); });
    m_metrics.SetFunction(MetricId::BusClients, labels, [own, sessions] {
        return static_cast<double>(own->frameClients.load() + static_cast<int64_t>(sessions()));
    });
    m_metrics.SetFunction(MetricId::BusUp, labels,
                          [raw] { return raw->State() == BusState::Up ? 1.0 : 0.0; });

    if (!m_history) return;
    // The -1 in the module's place addresses the bus's own rate. A negative configured rate leaves
    // the history's value alone.
    if (bus.Config().historyRate >= 0) m_history->SetSampleRate(nBus, -1, bus.Config().historyRate);
    Poller& poller = m_pollers[nBus];
    poller.bus = raw;
    RequesterLimits background;
    background.bBackground = true;
    poller.requester = m_worker.AddRequester(nBus, "history", background);
    poller.timer = std::make_unique<boost::asio::steady_timer>(m_io);
    poller.knownModules = std::move(knownModules);
    // A bus added again may find its old poller here. Jobs of the old one will see their alive
    // flag false and not erase their ids, and an id left in the set would keep that module from
    // being polled.
    poller.inFlight.clear();
    if (poller.alive) *poller.alive = false;
    poller.alive = std::make_shared<bool>(true);
    PollNext(nBus);
}

void Recorder::RemoveBus(int nBus) {
    const Metrics::Labels labels = {Label(nBus)};
    for (MetricId id : kBusFunctions) m_metrics.Remove(id, labels);
    {
        std::lock_guard<std::mutex> lock(m_agesMutex);
        for (auto it = m_statusAges.begin(); it != m_statusAges.end();) {
            if (it->first.first != nBus) {
                ++it;
                continue;
            }
            m_metrics.Remove(MetricId::ModuleLastStatusAge, {Label(nBus), Label(it->first.second)});
            it = m_statusAges.erase(it);
        }
    }
    // There is a poller only with a history. cancel() cannot call back a timer handler already
    // queued without an error, so the handler also checks alive before it uses the poller erased
    // here.
    auto poller = m_pollers.find(nBus);
    if (poller == m_pollers.end()) return;
    *poller->second.alive = false;
    poller->second.timer->cancel();
    m_worker.Close(poller->second.requester);
    m_pollers.erase(poller);
}

void Recorder::SetMqttConnected(std::function<bool()> connected) {
    m_metrics.SetFunction(MetricId::MqttConnected, {}, [connected] { return connected() ? 1.0 : 0.0; });
}

// Arms one tick; the handler polls and calls this again, so the loop runs until the poller is gone
// or the recorder closed. The rate is read anew each time, so a change takes effect when the next
// tick is armed.
void Recorder::PollNext(int nBus) {
    auto found = m_pollers.find(nBus);
    if (found == m_pollers.end() || m_bClosed) return;
    Poller& poller = found->second;
    // A rate of 4 gives a period of 250000 microseconds; a rate of 0 still ticks once a second.
    const double rate = m_history->SampleRate(nBus, -1);
    // Modules of their own rate are looked at as often as the bus's: the history keeps the due ones.
    const auto period = rate > 0 ? std::chrono::microseconds(static_cast<int64_t>(1e6 / rate))
                                 : std::chrono::microseconds(1000000);
    const auto now = std::chrono::steady_clock::now();
    // Counted from the last planned tick, so handling time does not add up. If that moment has
    // passed, as on the first call, the grid restarts from now instead of firing the missed ticks
    // in a burst.
    poller.nextTick += period;
    if (poller.nextTick < now) poller.nextTick = now + period;
    poller.timer->expires_at(poller.nextTick);
    std::shared_ptr<bool> alive = poller.alive;
    poller.timer->async_wait([this, nBus, alive](boost::system::error_code error) {
        if (error || !*alive) return;
        Poll(nBus);
        PollNext(nBus);
    });
}

void Recorder::Poll(int nBus) {
    Poller& poller = m_pollers[nBus];
    if (poller.bus->State() != BusState::Up) return;
    const int64_t now = HistoryNowMs();
    for (int id : poller.knownModules()) {
        // A module whose last read is still under way is passed over, so a slow bus does not pile
        // up jobs for it.
        if (poller.inFlight.count(id) || !m_history->SampleDue(nBus, id, now)) continue;
        Bus* bus = poller.bus;
        History* history = m_history.get();
        std::shared_ptr<bool> alive = poller.alive;
        auto job = [this, bus, history, nBus, id, alive] {
            if (bus->State() == BusState::Up) {
                const int port = bus->Config().nPortNum;
                bus->DrainQueue();
                ORVOTech_QDRV_SetTimeout(port, static_cast<int>(bus->m_nTimeoutMs));
                tagMotorStatus status{};
                const int code = ORVOTech_QDRV_GetAllStatus(port, static_cast<unsigned char>(id), &status);
                Sample sample;
                sample.timeMs = HistoryNowMs();
                sample.nBus = nBus;
                sample.nModule = id;
                sample.nResult = code;
                // Sized before the result is looked at: a failed read is recorded too, with its
                // code and a default value in each status field's place.
                sample.values.resize(StatusFields().size());
                if (code == ORVO_SUCCESS) {
                    for (size_t i = 0; i < StatusFields().size(); ++i)
                        sample.values[i] = status.*(StatusFields()[i].member);
                    StatusSeen(nBus, id);
                }
                if (!m_bClosed) history->RecordSample(std::move(sample));
            }
            // Posted even if the bus was down, so the id is freed either way. alive is checked
            // first because indexing m_pollers for a removed bus would create an empty poller.
            boost::asio::post(m_io, [this, nBus, id, alive] {
                if (*alive) m_pollers[nBus].inFlight.erase(id);
            });
        };
        // A job that the worker does not take leaves no mark, so a later tick tries the module
        // again.
        if (m_worker.Submit(poller.requester, job)) poller.inFlight.insert(id);
    }
}

// Makes the module's gauge on its first status, so a module not read yet has no age series. The
// lock covers the map, which RemoveBus edits too.
void Recorder::StatusSeen(int nBus, int nModule) {
    Gauge* age = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_agesMutex);
        Gauge*& found = m_statusAges[{nBus, nModule}];
        if (!found) found = &m_metrics.GetGauge(MetricId::ModuleLastStatusAge, {Label(nBus), Label(nModule)});
        age = found;
    }
    age->SetAgeFrom(std::chrono::steady_clock::now());
}

void Recorder::Command(const CommandEvent& command) {
    if (!Recording()) return;
    orvod::Event event;
    event.timeMs = HistoryNowMs();
    event.kind = command.kind;
    event.nBus = command.nBus;
    event.nModule = command.nModule;
    event.who = command.who;
    event.nResult = command.nResult;
    event.parameter = command.parameter;
    event.oldValue = command.oldValue;
    event.newValue = command.newValue;
    event.detail = command.detail;
    m_history->RecordEvent(std::move(event));
}

void Recorder::Capture(int nBus, int64_t untilMs) {
    if (!m_history) return;
    m_history->CaptureTraffic(nBus, untilMs);
    ForBus(nBus).captureUntilMs = untilMs;
}

// Ends the polls, sets the flag that stops the hooks, and only then writes the last event,
// straight to the history because Recording() is false by now. A second call returns at the
// exchange, so there is one daemon_stop.
void Recorder::Close() {
    for (auto& [bus, poller] : m_pollers) {
        *poller.alive = false;
        poller.timer->cancel();
        m_worker.Close(poller.requester);
    }
    m_pollers.clear();
    if (!m_history || m_bClosed.exchange(true)) return;
    orvod::Event stop;
    stop.timeMs = HistoryNowMs();
    stop.kind = EventKind::DaemonStop;
    m_history->RecordEvent(std::move(stop));
    m_history->Flush(std::chrono::seconds(5));
}

}  // namespace orvod
