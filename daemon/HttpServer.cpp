#include "HttpServer.h"

#include <boost/beast.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "WsSession.h"

namespace orvod {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

std::string ContentType(const std::string& name) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "application/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    return "text/plain; charset=utf-8";
}

// The only files served: nothing the request names can reach outside the web folder.
const std::set<std::string>& WebFiles() {
    static const std::set<std::string> files = {"index.html",
                                                "app.js",
                                                "style.css",
                                                "vendor/uPlot.iife.min.js",
                                                "vendor/uPlot.min.css",
                                                "vendor/uPlot.LICENSE",
                                                "plant.html",
                                                "plant.js",
                                                "plant.css"};
    return files;
}

std::string BearerToken(const std::string& header) {
    const std::string prefix = "Bearer ";
    return header.compare(0, prefix.size(), prefix) == 0 ? header.substr(prefix.size()) : std::string();
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, HttpServer& server)
        : m_socket(std::move(socket)), m_server(server), m_api(server.Routes()) {}
    void Start() { Read(); }

  private:
    void Read() {
        m_request = {};
        m_parser.emplace();
        m_parser->body_limit(64 * 1024);
        auto self = shared_from_this();
        http::async_read(m_socket, m_buffer, *m_parser, [self](beast::error_code error, size_t) {
            if (error) return;
            self->m_request = self->m_parser->release();
            self->OnRequest();
        });
    }

    void OnRequest() {
        const std::string target(m_request.target());
        const std::string host(m_request[http::field::host]);
        const std::string origin(m_request[http::field::origin]);
        const std::string offered = BearerToken(std::string(m_request[http::field::authorization]));
        const Access& access = m_api.AccessRules();
        bool authorized = !offered.empty() ? access.TokenOk(offered) : access.token.empty();
        if (!access.HostOk(host)) {
            std::cerr << "orvod: request refused: Host " << host
                      << " is no address of this daemon (--origin lists names)\n";
            return Respond(403, "text/plain",
                           "unknown Host: use this daemon's address, or list the name with --origin\n");
        }

        if (websocket::is_upgrade(m_request)) {
            if (target != "/api/ws") return Respond(404, "text/plain", "no WebSocket here\n");
            if (!access.OriginOk(origin, host)) {
                std::cerr << "orvod: WebSocket refused: Origin " << origin << " is not this daemon\n";
                return Respond(403, "text/plain", "wrong Origin\n");
            }
            std::make_shared<WsSession>(std::move(m_socket), m_api)->Start(std::move(m_request), authorized);
            return;
        }
        if (target.compare(0, 5, "/api/") == 0) {
            if (m_request.method() != http::verb::get && !access.OriginOk(origin, host)) {
                return Respond(403, "application/json", json({{"error", "wrong Origin"}}).dump());
            }
            json body = json::object();
            if (!m_request.body().empty()) {
                body = json::parse(m_request.body(), nullptr, false);
                if (body.is_discarded())
                    return Respond(400, "application/json", json({{"error", "body is not JSON"}}).dump());
            }
            if (!offered.empty() && !authorized)
                return Respond(401, "application/json", json({{"error", "wrong token"}}).dump());
            if (!authorized && !m_api.ReadableWithoutToken()) {
                return Respond(401, "application/json", json({{"error", "token required"}}).dump());
            }
            auto self = shared_from_this();
            m_api.Dispatch(std::string(m_request.method_string()), target, body, authorized,
                           [self](ApiReply reply) {
                               self->Respond(reply.status, "application/json", reply.body.dump());
                           });
            return;
        }
        ServeFile(target);
    }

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

    void Respond(unsigned status, const std::string& type, std::string body) {
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                            m_request.version());
        response->set(http::field::server, "orvod");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Content-Security-Policy",
                      "default-src 'self'; connect-src 'self' ws: wss:; "
                      "frame-ancestors 'none'");
        response->keep_alive(m_request.keep_alive());
        response->body() = std::move(body);
        response->prepare_payload();
        auto self = shared_from_this();
        http::async_write(m_socket, *response, [self, response](beast::error_code error, size_t) {
            if (error || !response->keep_alive()) {
                beast::error_code ignored;
                self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->Read();
        });
    }

    tcp::socket m_socket;
    HttpServer& m_server;
    Api& m_api;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::request<http::string_body> m_request;
};

}  // namespace

HttpServer::HttpServer(boost::asio::io_context& io, Api& api, std::string webRoot)
    : m_io(io), m_api(api), m_webRoot(std::move(webRoot)) {}

void HttpServer::Listen(const tcp::endpoint& endpoint) {
    m_acceptor = std::make_unique<tcp::acceptor>(m_io);
    m_acceptor->open(endpoint.protocol());
    m_acceptor->bind(endpoint);
    m_acceptor->listen();
    Accept();
}

unsigned short HttpServer::LocalPort() const {
    return m_acceptor ? m_acceptor->local_endpoint().port() : 0;
}

void HttpServer::Stop() {
    if (m_acceptor) {
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
    }
}

void HttpServer::Accept() {
    m_acceptor->async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted) return;
        if (!error) std::make_shared<HttpSession>(std::move(socket), *this)->Start();
        Accept();
    });
}

}  // namespace orvod
