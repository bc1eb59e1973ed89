/*
 * Serves the daemon's HTTP side: the JSON API, the metrics, a fixed set of web files and the
 * upgrade to WebSocket. HttpServer accepts connections within its caps and starts an HttpSession
 * for each, which reads one request, answers it and then reads the next or closes. The pending
 * asynchronous operations hold the session alive; when the last one lets go, its destructor gives
 * the place back through Left. The server itself keeps only weak references, which Stop uses to
 * close what is still open. API requests go to Api::Dispatch, whose reply comes back through a
 * callback.
 */
#include "HttpServer.h"

#include <sys/socket.h>

#include <boost/beast.hpp>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "JsonArgs.h"
#include "Log.h"
#include "Recorder.h"
#include "OrvodWebFiles.h"
#include "WsSession.h"

namespace orvod {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// The type has to be right because Respond sends "nosniff": a browser then refuses a script or
// style sheet served under another type.
std::string ContentType(const std::string& name) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        // The length is compared first, since the unsigned subtraction would wrap for a name
        // shorter than the suffix.
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "application/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    return "text/plain; charset=utf-8";
}

// The only files served: nothing the request names can reach outside the web folder. The list is
// the build's, which also copies and installs them.
const std::set<std::string>& WebFiles() {
    static const std::set<std::string> files = {ORVOD_WEB_FILES};
    return files;
}

// "Bearer abc" gives "abc". A missing header or another scheme gives an empty string, which
// OnRequest takes as no token offered. The prefix is matched case-sensitively.
std::string BearerToken(const std::string& header) {
    const std::string prefix = "Bearer ";
    return header.compare(0, prefix.size(), prefix) == 0 ? header.substr(prefix.size()) : std::string();
}

std::string ErrorJson(const std::string& text) {
    return SafeDump(json{{"error", text}});
}

// Must be owned by a shared_ptr: each handler captures one, and the session ends when no read,
// write, wait or API reply holds it any more. Requests are handled strictly one after the other,
// so the members describe a single request at a time.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, HttpServer& server, std::string peer)
        : m_stream(std::move(socket)), m_server(server), m_api(server.Routes()), m_peer(std::move(peer)) {}
    // Matches the counting done in Accept before the session was made, so each accepted connection
    // is given back exactly once, however it ended.
    ~HttpSession() { m_server.Left(m_peer); }

    void Start() {
        // The server keeps the close function until a later sweep. A shared pointer in it would
        // keep the session alive, and its destructor would never return the place.
        std::weak_ptr<HttpSession> weak = shared_from_this();
        m_server.Joined(shared_from_this(), [weak] {
            if (auto self = weak.lock()) self->Close();
        });
        // A new connection must send its first headers within the shorter wait; the idle time-out
        // applies only after an answer.
        Read(m_server.Limits().headerTimeout);
    }

    void Close() {
        // After an upgrade the socket belongs to the WebSocket session, so closing is passed on.
        // Otherwise closing the socket makes the pending operations fail, and their handlers
        // release this session.
        if (auto ws = m_ws.lock()) return ws->Close();
        beast::error_code ignored;
        m_stream.socket().close(ignored);
    }

  private:
    // timeout: for the whole of the next request; the first one's and every later one's wait.
    void Read(std::chrono::milliseconds timeout) {
        m_request = {};
        // A parser takes a single message, so each request needs a new one. m_buffer is kept,
        // since it may already hold the start of the next request.
        m_parser.emplace();
        m_parser->header_limit(static_cast<uint32_t>(m_server.Limits().nHeaderLimit));
        m_parser->body_limit(m_server.Limits().nBodyLimit);
        auto self = shared_from_this();
        m_stream.expires_after(timeout);
        // An idle connection waits for its next request's first byte as long as the idle time-out,
        // then has the header time-out for the rest.
        http::async_read_header(m_stream, m_buffer, *m_parser, [self](beast::error_code error, size_t) {
            if (error) return self->OnReadError(error);
            // The timer starts afresh once the headers are complete, so a body has a time-out of
            // its own.
            self->m_stream.expires_after(self->m_server.Limits().headerTimeout);
            http::async_read(self->m_stream, self->m_buffer, *self->m_parser,
                             [self](beast::error_code error, size_t) {
                                 if (error) return self->OnReadError(error);
                                 self->m_request = self->m_parser->release();
                                 self->OnRequest();
                             });
        });
    }

    // Apart from the two size limits, every error, including an ordinary close by the client, ends
    // here without an answer. No new operation is started, so the session goes away with the
    // handler.
    void OnReadError(const beast::error_code& error) {
        // Too large: said, then closed, since the rest of the request cannot be skipped safely.
        if (error == http::error::header_limit) return Refuse(431, "headers larger than allowed");
        if (error == http::error::body_limit) return Refuse(413, "body larger than allowed");
        if (error == beast::error::timeout) {
            LogAt(LogLevel::info) << "http:" << m_peer << ": closed, no whole request in time";
        }
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    void Refuse(unsigned status, const std::string& text) {
        LogAt(LogLevel::warning) << "http:" << m_peer << ": " << status << ", " << text;
        // Makes Respond announce the close and go on to Drain instead of reading another request.
        m_bClose = true;
        Respond(status, "application/json", ErrorJson(text));
    }

    // While a request runs, a client that hangs up takes its queued work with it.
    void WatchForHangUp() {
        auto self = shared_from_this();
        // Waits on the socket only for readiness and reads nothing, so no bytes are taken from the
        // next Read.
        m_stream.socket().async_wait(tcp::socket::wait_read, [self](beast::error_code error) {
            if (error || self->m_bResponded) return;
            char byte;
            // Peeking leaves the byte in place for the next request, and MSG_DONTWAIT keeps the
            // network thread from blocking. A result of 0 is the end of the client's stream;
            // EAGAIN only means that nothing is there yet.
            ssize_t n = recv(self->m_stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // Gives up this session's hold on the caller. CallerFor may have handed the same
                // caller to other connections from this address, and then it lives on until they
                // finish too.
                self->m_caller.reset();
                self->m_bClose = true;
            }
            // A pipelined request waits until this one is answered; it is not watched further.
        });
    }

    void OnRequest() {
        const std::string target(m_request.target());
        const std::string host(m_request[http::field::host]);
        const std::string origin(m_request[http::field::origin]);
        const std::string offered = BearerToken(std::string(m_request[http::field::authorization]));
        const Access& access = m_api.AccessRules();
        // An offered token decides alone: a wrong one does not fall back to open access. Without
        // one, the request is authorized only if no token is configured.
        bool authorized = !offered.empty() ? access.TokenOk(offered) : access.token.empty();
        m_bResponded = false;
        // Checked before any routing, so it covers files and metrics as well as the API. It stops
        // a page loaded under a foreign name that resolves to this machine.
        if (!access.HostOk(host)) {
            LogAt(LogLevel::warning) << "request refused: Host " << host
                                     << " is no address of this daemon (--origin lists names)";
            return Respond(403, "text/plain",
                           "unknown Host: use this daemon's address, or list the name with --origin\n");
        }

        if (websocket::is_upgrade(m_request)) {
            if (target != "/api/ws") return Respond(404, "text/plain", "no WebSocket here\n");
            // Browsers do not apply the same-origin policy to WebSocket handshakes, so the check
            // has to be made here.
            if (!access.OriginOk(origin, host)) {
                LogAt(LogLevel::warning) << "WebSocket refused: Origin " << origin << " is not this daemon";
                return Respond(403, "text/plain", "wrong Origin\n");
            }
            // Each WebSocket is a caller of its own.
            auto caller = std::make_shared<Caller>(
                m_api.Worker(), "dashboard#" + std::to_string(++s_nSessions) + ":" + m_peer, !authorized);
            // The stream's timer is switched off before the socket is moved out; from then on
            // m_stream no longer has a connection to watch.
            m_stream.expires_never();
            auto session = std::make_shared<WsSession>(m_stream.release_socket(), m_api, caller);
            // The connection counts against the caps until the session ends.
            session->connection = shared_from_this();
            m_ws = session;
            // A missing or wrong token does not refuse the upgrade here; the session is told
            // whether the request was authorized.
            session->Start(std::move(m_request), authorized);
            return;
        }
        if (target.compare(0, 5, "/api/") == 0) {
            // Only requests that use the bus need a matching Origin; other API requests are let
            // through to the token checks below.
            if (Api::UsesBus(std::string(m_request.method_string()), target) &&
                !access.OriginOk(origin, host)) {
                return Respond(403, "application/json", ErrorJson("wrong Origin"));
            }
            json body = json::object();
            if (!m_request.body().empty()) {
                // The last argument turns exceptions off, so bad JSON comes back as a discarded
                // value. An empty body stays an empty object.
                body = json::parse(m_request.body(), nullptr, false);
                if (body.is_discarded())
                    return Respond(400, "application/json", ErrorJson("body is not JSON"));
            }
            // A wrong token is refused even where reading is open to all, so that the client
            // learns of it instead of being quietly served as a reader.
            if (!offered.empty() && !authorized)
                return Respond(401, "application/json", ErrorJson("wrong token"));
            if (!authorized && !m_api.ReadableWithoutToken()) {
                return Respond(401, "application/json", ErrorJson("token required"));
            }
            ApiRequest request;
            request.method = std::string(m_request.method_string());
            request.target = target;
            request.body = std::move(body);
            request.authorized = authorized;
            m_caller = m_server.CallerFor(m_peer, authorized);
            request.caller = m_caller;
            auto self = shared_from_this();
            // A bus command may take longer than any network time-out, so none runs meanwhile;
            // Respond sets it again for the write.
            m_stream.expires_never();
            WatchForHangUp();
            // The callback holds the session until the reply comes, even if the client has hung
            // up. A reply with a content type is sent as text, and as a download if it names a
            // file; all others are sent as JSON.
            m_api.Dispatch(request, [self](ApiReply reply) {
                self->m_caller.reset();
                if (!reply.contentType.empty()) {
                    std::string disposition;
                    if (!reply.fileName.empty())
                        disposition = "attachment; filename=\"" + reply.fileName + "\"";
                    return self->Respond(reply.status, reply.contentType, std::move(reply.text), disposition);
                }
                self->Respond(reply.status, "application/json", SafeDump(reply.body));
            });
            return;
        }
        // The second form allows a query while keeping out longer paths such as "/metricsx".
        if (target == "/metrics" || target.compare(0, 9, "/metrics?") == 0) {
            // Read like any GET of the API: with the token, or without it where reading is open.
            if (!offered.empty() && !authorized) return Respond(401, "text/plain", "wrong token\n");
            if (!authorized && !m_api.ReadableWithoutToken())
                return Respond(401, "text/plain", "token required\n");
            if (m_request.method() != http::verb::get) return Respond(405, "text/plain", "use GET\n");
            if (!m_api.recorder) return Respond(404, "text/plain", "no metrics\n");
            return Respond(200, "text/plain; version=0.0.4; charset=utf-8",
                           m_api.recorder->Registry().Render());
        }
        ServeFile(target);
    }

    // "/app.js?v=2" is looked up as "app.js", and "/" as "index.html". A listed name whose file
    // cannot be opened gets its own 404 text. The file is read from disk for each request, so a
    // replaced one is served without a restart.
    void ServeFile(std::string target) {
        size_t query = target.find('?');
        if (query != std::string::npos) target.resize(query);
        std::string name = target == "/" ? "index.html" : target.substr(1);
        if (!WebFiles().count(name)) return Respond(404, "text/plain", "not found\n");
        std::ifstream in(m_server.WebRoot() + "/" + name, std::ios::binary);
        if (!in) return Respond(404, "text/plain", "not installed\n");
        std::stringstream content;
        content << in.rdbuf();
        Respond(200, ContentType(name), content.str());
    }

    void Respond(unsigned status, const std::string& type, std::string body,
                 const std::string& disposition = "") {
        m_bResponded = true;
        // The write runs on after this method returns, so the response lives in a shared pointer
        // that the handler also holds.
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(status), m_request.version() ? m_request.version() : 11);
        response->set(http::field::server, "orvod");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Content-Security-Policy",
                      "default-src 'self'; connect-src 'self' ws: wss:; "
                      "frame-ancestors 'none'");
        if (!disposition.empty()) response->set(http::field::content_disposition, disposition);
        // Either side can end the connection: the client by its request, the daemon through
        // m_bClose, which stays set once it is set.
        response->keep_alive(!m_bClose && m_request.keep_alive());
        response->body() = std::move(body);
        // Comes after the body is set, because it works out the Content-Length from it.
        response->prepare_payload();
        auto self = shared_from_this();
        // A client that does not take its answer is not waited for longer than for a request.
        m_stream.expires_after(m_server.Limits().headerTimeout);
        http::async_write(m_stream, *response, [self, response](beast::error_code error, size_t) {
            if (error) return;
            if (!response->keep_alive()) {
                beast::error_code ignored;
                // Only the sending half is shut, so the client sees the end of the answer while
                // Drain can still receive.
                self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->Drain();
            }
            self->Read(self->m_server.Limits().idleTimeout);
        });
    }

    // What the client still sends after the answer that ends the connection is read and dropped
    // for a while, so that closing with unread bytes does not reset the connection before the
    // client has read the answer.
    void Drain() {
        auto self = shared_from_this();
        // Set once and not for each chunk, so a client that keeps sending cannot stretch the drain
        // beyond one time-out. The client's own close ends it earlier.
        if (!m_bDraining) m_stream.expires_after(m_server.Limits().headerTimeout);
        m_bDraining = true;
        m_stream.async_read_some(boost::asio::buffer(m_drain), [self](beast::error_code error, size_t) {
            if (!error) self->Drain();
        });
    }

    static inline uint64_t s_nSessions = 0;
    std::weak_ptr<WsSession> m_ws;  // after the upgrade; the session holds this one, not the reverse

    std::array<char, 4096> m_drain{};
    bool m_bDraining = false;
    beast::tcp_stream m_stream;
    HttpServer& m_server;
    Api& m_api;
    std::string m_peer;
    std::shared_ptr<Caller> m_caller;  // while a request runs
    // Also holds bytes received beyond the current request, which the next Read parses first.
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::request<http::string_body> m_request;
    // True between requests; OnRequest clears it and Respond sets it, so that a hang-up watch
    // firing after the answer does nothing.
    bool m_bResponded = true;
    bool m_bClose = false;
};

}  // namespace

HttpServer::HttpServer(boost::asio::io_context& io, Api& api, std::string webRoot, HttpLimits limits)
    : m_io(io), m_api(api), m_webRoot(std::move(webRoot)), m_limits(limits), m_backOff(io) {
    // Half the descriptors at most, and a reserve besides, so that frame clients, the buses and a
    // stop always find one however many connections the API holds.
    constexpr size_t kReserve = 32;
    size_t limit = DescriptorLimit();
    // With 1024 descriptors the share is (1024 - 32) / 2 = 496; with 64 or fewer it is 4. The
    // configured maximum is only ever lowered to the share, not raised.
    size_t share = limit > 2 * kReserve ? (limit - kReserve) / 2 : 4;
    if (m_limits.nMaxConnections > share) m_limits.nMaxConnections = share;
}

void HttpServer::Listen(const tcp::endpoint& endpoint) {
    m_acceptor = std::make_unique<tcp::acceptor>(m_io);
    OpenListener(*m_acceptor, endpoint);
    Accept();
}

unsigned short HttpServer::LocalPort() const {
    // Gives the real port when the endpoint asked for port 0 and the system chose one; 0 before
    // Listen.
    return m_acceptor ? m_acceptor->local_endpoint().port() : 0;
}

void HttpServer::Stop() {
    // Cancelled first so that a waiting back-off does not start accepting again; closing the
    // acceptor then ends the pending accept.
    m_backOff.cancel();
    if (m_acceptor) {
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
    }
    // Moved out first, so that the loop walks a map of its own whatever the close functions set
    // off.
    auto open = std::move(m_open);
    for (auto& [key, entry] : open) {
        if (entry.first.lock()) entry.second();
    }
}

void HttpServer::Joined(const std::shared_ptr<void>& connection, std::function<void()> close) {
    // Ended connections are swept out here, when the next one joins, and not in Left. Until then
    // their entries are harmless: the weak pointer no longer locks, and Stop passes over them.
    for (auto it = m_open.begin(); it != m_open.end();) {
        it = it->second.first.expired() ? m_open.erase(it) : std::next(it);
    }
    m_open[connection.get()] = {connection, std::move(close)};
}

std::shared_ptr<Caller> HttpServer::CallerFor(const std::string& address, bool authorized) {
    // Requests that overlap share one caller per address and authorization. The map holds it
    // weakly, so it ends with the last request that uses it, and the next request gets a new one.
    auto& weak = m_callers[{address, authorized}];
    auto caller = weak.lock();
    if (!caller) {
        caller = std::make_shared<Caller>(m_api.Worker(), "http:" + address, !authorized);
        weak = caller;
    }
    return caller;
}

void HttpServer::Left(const std::string& address) {
    if (m_nConnections) --m_nConnections;
    auto it = m_perPeer.find(address);
    // With the last connection of an address its count and both caller entries go, so the maps do
    // not grow with every address ever seen. Erasing a weak entry does not end a caller still in
    // use.
    if (it != m_perPeer.end() && --it->second == 0) {
        m_perPeer.erase(it);
        m_callers.erase({address, false});
        m_callers.erase({address, true});
    }
}

void HttpServer::Accept() {
    // One accept is pending at a time, and each handler starts the next. The handlers hold a plain
    // pointer, so the server must outlive them.
    m_acceptor->async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted || !m_acceptor->is_open()) return;
        if (error) {
            if (AcceptFailedForResources(error)) {
                // The connection waits in the backlog; turned away with the spare descriptor.
                m_spare.RefuseOne(*m_acceptor);
                LogAt(LogLevel::warning) << "API: cannot accept: " << error.message() << "; refused one";
            }
            // A lasting error would fail again at once, so retrying without a pause would keep the
            // thread busy. The return below leaves the restart to the timer alone.
            m_backOff.expires_after(kAcceptBackOff);
            m_backOff.async_wait([this](boost::system::error_code waited) {
                if (!waited) Accept();
            });
            return;
        }
        boost::system::error_code peerError;
        // A client may be gone before it is looked at, which makes this call fail; all such
        // connections are counted together under "?".
        tcp::endpoint peer = socket.remote_endpoint(peerError);
        std::string address = peerError ? std::string("?") : peer.address().to_string();
        size_t& fromPeer = m_perPeer[address];
        if (m_nConnections >= m_limits.nMaxConnections || fromPeer >= m_limits.nMaxPerPeer) {
            // The lookup above inserted a zero count. It is removed again when the total cap
            // refuses an address that has no connection, since no session will ever call Left for
            // it.
            if (fromPeer == 0) m_perPeer.erase(address);
            // Closed at once: a refused connection costs no descriptor and no time.
            socket.close(peerError);
        } else {
            // Counted before the session exists, because its destructor takes the count down even
            // if it ends at once.
            ++m_nConnections;
            ++fromPeer;
            std::make_shared<HttpSession>(std::move(socket), *this, address)->Start();
        }
        Accept();
    });
}

}  // namespace orvod
