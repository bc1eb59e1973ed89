#include "WsSession.h"

#include "ModuleFrames.h"
#include "OrvoMotionApi.h"

namespace orvod {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using nlohmann::json;

WsSession::WsSession(tcp::socket socket, Api& api) : m_ws(std::move(socket)), m_api(api), m_timer(api.Io()) {}

void WsSession::Start(http::request<http::string_body> request, bool authorized) {
    m_bAuthorized = authorized;
    auto self = shared_from_this();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.async_accept(request, [self](beast::error_code error) {
        if (error) return;
        self->m_api.sessions.insert(self.get());
        self->m_api.sessionCount = self->m_api.sessions.size();
        self->Send({{"type", "hello"}, {"authorized", self->m_bAuthorized}});
        self->Read();
    });
}

void WsSession::Send(const json& message, bool droppable) {
    // A page that cannot keep up loses samples and traffic lines, never answers.
    if (droppable && m_outgoing.size() > 256) return;
    m_outgoing.push_back(message.dump());
    if (m_outgoing.size() == 1) Write();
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
        self->m_outgoing.pop_front();
        if (!self->m_outgoing.empty()) self->Write();
    });
}

void WsSession::Shut() {
    if (m_bClosed) return;
    m_bClosed = true;
    m_api.sessions.erase(this);
    m_api.sessionCount = m_api.sessions.size();
    m_timer.cancel();
}

void WsSession::OnMessage(const std::string& text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        Send({{"type", "error"}, {"error", "not a JSON object"}});
        return;
    }
    std::string op = message.value("op", "");
    if (op == "auth") {
        m_bAuthorized = m_api.AccessRules().TokenOk(message.value("token", ""));
        Send({{"type", "auth"}, {"authorized", m_bAuthorized}});
    } else if (!m_bAuthorized && !m_api.ReadableWithoutToken()) {
        Send({{"type", "error"}, {"error", "token required"}});
    } else if (op == "request") {
        auto self = shared_from_this();
        json id = message.value("id", json());
        m_api.Dispatch(
            message.value("method", "GET"), message.value("path", ""), message.value("body", json::object()),
            m_bAuthorized, [self, id](ApiReply reply) {
                self->Send(
                    {{"type", "response"}, {"id", id}, {"status", reply.status}, {"body", reply.body}});
            });
    } else if (op == "watch") {
        Watch(message);
    } else if (op == "traffic") {
        m_bTraffic = message.value("on", true);
    } else {
        Send({{"type", "error"}, {"error", "unknown op"}});
    }
}

// Samples of position and speed at the rate asked, for the modules listed; a round that has not
// finished when the next is due is not doubled up, so a slow bus lowers the rate instead of
// queueing without end.
void WsSession::Watch(const json& message) {
    m_watchBus = message.value("bus", 0);
    m_watchModules.clear();
    if (message.contains("modules") && message["modules"].is_array()) {
        for (const json& id : message["modules"]) {
            if (id.is_number_integer() && id.get<int>() >= 0 && id.get<int>() <= 255)
                m_watchModules.push_back(id.get<int>());
        }
    }
    double rate = message.value("rate", 10.0);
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
        m_api.RunFrames(bus, "dashboard", frames, [self, modules, bus](std::vector<ExchangeResult> results) {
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
