#include "WsSession.h"

#include "JsonArgs.h"
#include "Log.h"
#include "ModuleFrames.h"
#include "OrvoMotionApi.h"
#include "Recorder.h"

namespace orvod {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// A dashboard's message is a request of a few hundred bytes; anything much larger is no message of
// ours and is not buffered.
constexpr size_t kMaxMessage = 8 * 1024;
// Answers and samples not yet taken by the client: a client that does not read is closed past
// this, rather than the daemon holding what it does not take.
constexpr size_t kMaxUnsent = 512;
constexpr size_t kMaxUnsentBytes = 4 * 1024 * 1024;
// Samples and traffic lines are dropped first, past this many.
constexpr size_t kDroppableFrom = 256;

}  // namespace

WsSession::WsSession(tcp::socket socket, Api& api, std::shared_ptr<Caller> caller)
    : m_ws(std::move(socket)), m_api(api), m_caller(std::move(caller)), m_jogTimer(api.Io()) {}

void WsSession::Start(http::request<http::string_body> request, bool authorized) {
    m_bAuthorized = authorized;
    auto self = shared_from_this();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.read_message_max(kMaxMessage);
    m_ws.async_accept(request, [self](beast::error_code error) {
        if (error) return;
        self->m_api.sessions.insert(self.get());
        self->m_api.sessionCount = self->m_api.sessions.size();
        self->Recorded(EventKind::ClientConnect);
        self->Send({{"type", "hello"}, {"authorized", self->m_bAuthorized}});
        self->Read();
    });
}

void WsSession::Send(const json& message, bool droppable) {
    if (m_bClosed) return;
    // A page that cannot keep up loses samples and traffic lines; a client that takes no answers
    // at all is closed.
    if (droppable && m_outgoing.size() > kDroppableFrom) return;
    if (m_outgoing.size() >= kMaxUnsent || m_nUnsentBytes > kMaxUnsentBytes) {
        LogAt(LogLevel::warning) << m_caller->Name() << ": closed, " << m_outgoing.size()
                                 << " answers unsent (the client does not read)";
        Shut();
        // The write in flight ends with an error; its buffer stays until then.
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).close(ignored);
        return;
    }
    m_outgoing.push_back(SafeDump(message));
    m_nUnsentBytes += m_outgoing.back().size();
    if (m_outgoing.size() == 1) Write();
}

void WsSession::Close() {
    Shut();
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).close(ignored);
}

void WsSession::Read() {
    auto self = shared_from_this();
    m_ws.async_read(m_buffer, [self](beast::error_code error, size_t) {
        if (error) {
            self->Shut();
            return;
        }
        std::string text = beast::buffers_to_string(self->m_buffer.data());
        self->m_buffer.consume(self->m_buffer.size());
        self->OnMessage(text);
        self->Read();
    });
}

void WsSession::Write() {
    auto self = shared_from_this();
    m_ws.async_write(boost::asio::buffer(m_outgoing.front()), [self](beast::error_code error, size_t) {
        if (error) {
            self->Shut();
            return;
        }
        self->m_nUnsentBytes -= self->m_outgoing.front().size();
        self->m_outgoing.pop_front();
        if (!self->m_outgoing.empty()) self->Write();
    });
}

void WsSession::Shut() {
    if (m_bClosed) return;
    m_bClosed = true;
    if (m_api.sessions.erase(this)) Recorded(EventKind::ClientLeave);
    m_api.sessionCount = m_api.sessions.size();
    for (auto& [bus, watch] : m_watches) {
        watch->stopped = true;
        watch->timer.cancel();
    }
    m_watches.clear();
    // What it set moving: its jog stops whatever the policy, the rest as the bus's policy says.
    EndJog("closed");
    m_jogTimer.cancel();
    if (m_caller) m_api.ClientLeft(m_caller->Name());
    // Its queued work goes with it; what is running completes and is thrown away.
    m_caller.reset();
    m_previousCaller.reset();
}

void WsSession::Recorded(EventKind kind) {
    if (!m_api.recorder || !m_caller) return;
    CommandEvent event;
    event.kind = kind;
    event.who = m_caller->Name();
    event.detail = "websocket";
    m_api.recorder->Command(event);
}

void WsSession::OnMessage(const std::string& text) {
    if (m_bClosed) return;
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        Send({{"type", "error"}, {"error", "not a JSON object"}});
        return;
    }
    JsonArgs args(message, "message");
    std::string op;
    json id;
    args.String("op", op, true, 32, {"auth", "request", "watch", "traffic", "jog", "visibility"});
    args.Any("id", id);
    auto fail = [&] {
        json error = {{"type", "error"}, {"error", args.Error()}};
        if (!id.is_null()) error["id"] = id;
        Send(error);
    };
    if (!args.Ok()) return fail();
    if (op == "auth") {
        std::string token;
        if (!args.String("token", token, true)) return fail();
        bool wasAuthorized = m_bAuthorized;
        m_bAuthorized = m_api.AccessRules().TokenOk(token);
        if (m_bAuthorized != wasAuthorized) {
            // A caller of the other kind from here on; what the old one queued still runs.
            m_previousCaller = m_caller;
            m_caller = std::make_shared<Caller>(m_api.Worker(), m_caller->Name(), !m_bAuthorized);
        }
        Send({{"type", "auth"}, {"authorized", m_bAuthorized}});
    } else if (!m_bAuthorized && !m_api.ReadableWithoutToken()) {
        Send({{"type", "error"}, {"error", "token required"}});
    } else if (op == "request") {
        ApiRequest request;
        request.method = "GET";
        args.String("method", request.method, false, 8, {"GET", "POST", "PUT"});
        args.String("path", request.target, true, 1024);
        args.Object("body", request.body);
        // A request's fault is its response, so that a client waiting for its id gets one.
        if (!args.Ok())
            return Send(
                {{"type", "response"}, {"id", id}, {"status", 400}, {"body", {{"error", args.Error()}}}});
        request.authorized = m_bAuthorized;
        request.caller = m_caller;
        auto self = shared_from_this();
        m_api.Dispatch(request, [self, id](ApiReply reply) {
            self->Send({{"type", "response"}, {"id", id}, {"status", reply.status}, {"body", reply.body}});
        });
    } else if (op == "watch") {
        Watch(args);
    } else if (op == "traffic") {
        bool on = true;
        if (!args.Boolean("on", on)) return fail();
        m_bTraffic = on;
    } else if (op == "jog") {
        Jog(args, id);
    } else if (op == "visibility") {
        bool hidden = false;
        if (!args.Boolean("hidden", hidden, true)) return fail();
        // A page that cannot be seen holds nothing.
        if (hidden) EndJog("hidden");
    }
}

// The first jog message starts the rotation; the same message again renews it, one with another
// speed changes it, speed 0 stops it. No answer to a renewal: only the start and the end are told.
void WsSession::Jog(JsonArgs& args, const json& id) {
    int bus = 0, module = 0;
    int32_t speed = 0;
    args.Integer("bus", 0, INT32_MAX, bus, true);
    args.Integer("module", 0, 255, module, true);
    // The speed travels as a magnitude with the direction in the command: -INT32_MIN has none.
    args.Integer("speed", -INT32_MAX, INT32_MAX, speed, true);
    auto refuse = [&](const std::string& error) {
        json message = {{"type", "error"}, {"op", "jog"}, {"error", error}};
        if (!id.is_null()) message["id"] = id;
        Send(message);
    };
    if (!args.Ok()) return refuse(args.Error());
    if (!m_bAuthorized) return refuse("read-only without the token");
    if (!m_api.HasBus(bus)) return refuse("no such bus");
    const std::pair<int, int> key{bus, module};
    const bool same = m_jog.bActive && m_jog.nBus == bus && m_jog.nModule == module;
    if (speed == 0) {
        m_tripped.erase(key);
        if (same) EndJog("released");
        return;
    }
    if (m_tripped.count(key))
        return refuse("the jog of module " + std::to_string(module) +
                      " was stopped by its deadman: release it (speed 0) before jogging again");
    if (m_jog.bActive && !same) EndJog("another jog");
    m_jog.deadline = std::chrono::steady_clock::now() + m_api.jogDeadman;
    if (same && m_jog.nSpeed == speed) return;  // a renewal
    m_jog.bActive = true;
    m_jog.nBus = bus;
    m_jog.nModule = static_cast<uint8_t>(module);
    m_jog.nSpeed = speed;
    const uint8_t nId = static_cast<uint8_t>(module);
    Frame frame = speed > 0 ? frames::RotateRight(bus, nId, speed) : frames::RotateLeft(bus, nId, -speed);
    auto self = shared_from_this();
    const std::string client = m_caller->Name();
    m_api.RunFrames(
        bus, m_caller, {frame}, [self, bus, module, speed, id, client](std::vector<ExchangeResult> results) {
            const int result = results.empty() ? int{ORVO_TIMEOUT} : results[0].nResult;
            Audit(client + (self->m_bAuthorized ? " (token)" : ""),
                  "jog COM" + std::to_string(bus) + " module " + std::to_string(module) + " speed " +
                      std::to_string(speed),
                  "result " + std::to_string(result));
            const bool held = self->m_jog.bActive && self->m_jog.nBus == bus && self->m_jog.nModule == module;
            const bool current = held && self->m_jog.nSpeed == speed;
            // A jog ended while its rotation waited for its turn: the stop of the end may have gone
            // ahead of it, so the module is stopped once more behind it.
            if (!held && result != kResultRefused && result != kResultBusDown)
                self->m_api.StopModule(bus, static_cast<uint8_t>(module), client);
            json message = {{"type", "jog"},  {"bus", bus},        {"module", module},
                            {"speed", speed}, {"state", "moving"}, {"result", result}};
            if (!id.is_null()) message["id"] = id;
            if (result != ORVO_SUCCESS) {
                // The module may have taken it with its reply lost: stopped all the same.
                message["state"] = "failed";
                self->Send(message);
                if (current) self->EndJog("failed");
                return;
            }
            if (current) self->Send(message);
        });
    WaitForRenewal();
}

void WsSession::WaitForRenewal() {
    if (m_bJogTimerRunning || !m_jog.bActive) return;
    m_bJogTimerRunning = true;
    auto self = shared_from_this();
    m_jogTimer.expires_at(m_jog.deadline);
    m_jogTimer.async_wait([self](beast::error_code error) {
        self->m_bJogTimerRunning = false;
        if (error || !self->m_jog.bActive) return;
        if (std::chrono::steady_clock::now() < self->m_jog.deadline) return self->WaitForRenewal();
        self->m_tripped.insert({self->m_jog.nBus, self->m_jog.nModule});
        self->EndJog("deadman");
    });
}

void WsSession::EndJog(const std::string& reason) {
    if (!m_jog.bActive) return;
    m_jog.bActive = false;
    const std::string client = m_caller ? m_caller->Name() : std::string("dashboard");
    LogAt(reason == "released" ? LogLevel::debug : LogLevel::notice)
        << client << ": jog of COM" << m_jog.nBus << " module " << int{m_jog.nModule} << " ended (" << reason
        << "); stopping it";
    m_api.StopModule(m_jog.nBus, m_jog.nModule, client);
    Send({{"type", "jog"},
          {"bus", m_jog.nBus},
          {"module", m_jog.nModule},
          {"state", "stopped"},
          {"reason", reason}});
}

// Samples of the values asked, each at its own rate, for the modules listed on one bus. A session
// has one watch per bus and name ("watch", default ""); modules [] ends it. Without "rates",
// position and speed at "rate". The watches of a session on one bus share one allowance of the
// bus's exchanges: a new one is granted what the others left. A round
// that has not finished when the next value is due is not doubled up: the values stay due and go
// in the next round, so a slow bus lowers the rates instead of queueing without end.
void WsSession::Watch(JsonArgs& args) {
    int bus = 0;
    std::vector<int64_t> modules;
    double rate = 10.0;
    json rates;
    std::string name;
    args.Integer("bus", 0, INT32_MAX, bus);
    args.String("watch", name, false, 32);
    args.IntegerList("modules", 0, 255, modules, 256);
    args.Number("rate", 0, 1e9, rate);
    args.Object("rates", rates);
    if (!args.Ok()) {
        Send({{"type", "error"}, {"error", args.Error()}});
        return;
    }
    std::vector<WatchField> fields;
    if (rates.is_object()) {
        for (auto& [name, value] : rates.items()) {
            if (!WatchFieldFrame(name, 0) || !value.is_number() || !(value.get<double>() >= 0)) {
                Send({{"type", "error"},
                      {"error", "rates: " + name + ": a value of the parameter table and a rate in Hz"}});
                return;
            }
            WatchField field;
            field.name = name;
            field.requested = std::min(value.get<double>(), kWatchMaxRate);
            fields.push_back(field);
        }
    } else {
        rate = std::max(1.0, std::min(rate, kWatchMaxRate));
        for (const char* name : {"pos", "speed"}) {
            WatchField field;
            field.name = name;
            field.requested = rate;
            fields.push_back(field);
        }
    }
    StopWatch(bus, name);
    if (modules.empty()) return;
    const int baud = m_api.BusBaud(bus);
    if (baud <= 0) {
        Send({{"type", "error"}, {"error", "bus: no such bus"}});
        return;
    }
    auto watch = std::make_shared<Watching>(m_api.Io());
    watch->bus = bus;
    watch->name = name;
    watch->modules.assign(modules.begin(), modules.end());
    double budget = BusExchangesPerSecond(baud) * kWatchShareOfBus;
    for (const auto& [key, other] : m_watches) {
        if (key.first != bus) continue;
        for (const WatchField& field : other->fields)
            budget -= field.granted * static_cast<double>(other->modules.size());
    }
    budget = std::max(0.0, budget);
    GrantRates(fields, watch->modules.size(), budget);
    json requested = json::object(), granted = json::object();
    const auto now = std::chrono::steady_clock::now();
    for (WatchField& field : fields) {
        requested[field.name] = field.requested;
        granted[field.name] = field.granted;
        if (field.granted > 0) {
            field.period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / field.granted));
        }
        field.due = now;
    }
    watch->fields = std::move(fields);
    m_watches[{bus, name}] = watch;
    Send({{"type", "watching"},
          {"bus", bus},
          {"watch", name},
          {"modules", watch->modules},
          {"budget", budget},
          {"requested", requested},
          {"rates", granted}});
    Tick(watch);
}

void WsSession::StopWatch(int bus, const std::string& name) {
    auto it = m_watches.find({bus, name});
    if (it == m_watches.end()) return;
    it->second->stopped = true;
    it->second->timer.cancel();
    m_watches.erase(it);
}

void WsSession::Tick(const std::shared_ptr<Watching>& watch) {
    if (m_bClosed || watch->stopped) return;
    auto self = shared_from_this();
    const auto now = std::chrono::steady_clock::now();
    if (!watch->sampling) {
        // What each frame of the round asks: the module and the value.
        std::vector<std::pair<int, const std::string*>> asked;
        std::vector<Frame> frames;
        std::vector<const WatchField*> due;
        for (WatchField& field : watch->fields) {
            if (field.granted <= 0 || field.due > now) continue;
            due.push_back(&field);
            field.due += field.period;
            if (field.due < now) field.due = now;
        }
        for (int id : watch->modules) {
            for (const WatchField* field : due) {
                frames.push_back(*WatchFieldFrame(field->name, static_cast<uint8_t>(id)));
                asked.push_back({id, &field->name});
            }
        }
        if (!frames.empty()) {
            watch->sampling = true;
            const int bus = watch->bus;
            m_api.RunFrames(
                bus, m_caller, frames, [self, watch, asked, bus](std::vector<ExchangeResult> results) {
                    watch->sampling = false;
                    if (watch->stopped) return;
                    double t =
                        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                            .count();
                    std::map<int, json> samples;
                    for (size_t i = 0; i < asked.size() && i < results.size(); ++i) {
                        json& sample = samples[asked[i].first];
                        if (sample.is_null()) {
                            sample = {{"type", "sample"}, {"bus", bus}, {"module", asked[i].first}, {"t", t}};
                            if (!watch->name.empty()) sample["watch"] = watch->name;
                        }
                        sample[*asked[i].second] =
                            results[i].nResult == ORVO_SUCCESS ? json(FrameValue(*results[i].reply)) : json();
                    }
                    for (int id : watch->modules) {
                        auto sample = samples.find(id);
                        if (sample != samples.end()) self->Send(sample->second, true);
                    }
                    self->Tick(watch);
                });
        }
    }
    if (watch->sampling) return;  // the round's end comes back here
    auto next = std::chrono::steady_clock::time_point::max();
    for (const WatchField& field : watch->fields) {
        if (field.granted > 0) next = std::min(next, field.due);
    }
    if (next == std::chrono::steady_clock::time_point::max()) return;
    watch->timer.expires_at(next);
    watch->timer.async_wait([self, watch](beast::error_code error) {
        if (!error) self->Tick(watch);
    });
}

}  // namespace orvod
