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
    : m_ws(std::move(socket)), m_api(api), m_caller(std::move(caller)), m_timer(api.Io()) {}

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
    m_timer.cancel();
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
    args.String("op", op, true, 32, {"auth", "request", "watch", "traffic"});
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
    }
}

// Samples of position and speed at the rate asked, for the modules listed; a round that has not
// finished when the next is due is not doubled up, so a slow bus lowers the rate instead of
// queueing without end.
void WsSession::Watch(JsonArgs& args) {
    int bus = 0;
    std::vector<int64_t> modules;
    double rate = 10.0;
    args.Integer("bus", 0, INT32_MAX, bus);
    args.IntegerList("modules", 0, 255, modules, 256);
    args.Number("rate", 0, 1e9, rate);
    if (!args.Ok()) {
        Send({{"type", "error"}, {"error", args.Error()}});
        return;
    }
    m_watchBus = bus;
    m_watchModules.assign(modules.begin(), modules.end());
    if (!(rate >= 1.0)) rate = 1.0;
    if (rate > 100.0) rate = 100.0;
    m_period = std::chrono::microseconds(static_cast<long>(1e6 / rate));
    m_timer.cancel();
    if (m_watchModules.empty()) return;
    m_nextTick = std::chrono::steady_clock::now();
    Tick();
}

void WsSession::Tick() {
    if (m_bClosed || m_watchModules.empty()) return;
    auto self = shared_from_this();
    if (!m_bSampling) {
        m_bSampling = true;
        // Two queries a module, position then speed.
        constexpr size_t kQueries = 2;
        std::vector<Frame> frames;
        for (int id : m_watchModules) {
            const uint8_t nId = static_cast<uint8_t>(id);
            frames.push_back(frames::GetActualPos(m_watchBus, nId));
            frames.push_back(frames::GetActualSpeed(m_watchBus, nId));
        }
        std::vector<int> modules = m_watchModules;
        int bus = m_watchBus;
        m_api.RunFrames(bus, m_caller, frames, [self, modules, bus](std::vector<ExchangeResult> results) {
            self->m_bSampling = false;
            double t =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            auto value = [](const ExchangeResult& result) {
                return result.nResult == ORVO_SUCCESS ? json(FrameValue(*result.reply)) : json();
            };
            for (size_t i = 0; i < modules.size() && kQueries * (i + 1) <= results.size(); ++i) {
                const ExchangeResult* module = &results[kQueries * i];
                json sample = {{"type", "sample"}, {"bus", bus}, {"module", modules[i]}, {"t", t}};
                sample["pos"] = value(module[0]);
                sample["speed"] = value(module[1]);
                self->Send(sample, true);
            }
        });
    }
    m_nextTick += m_period;
    auto now = std::chrono::steady_clock::now();
    if (m_nextTick < now) m_nextTick = now;
    m_timer.expires_at(m_nextTick);
    m_timer.async_wait([self](beast::error_code error) {
        if (!error) self->Tick();
    });
}

}  // namespace orvod
