// The HTTP side of the API: the listener, its connections, the Host, Origin and token checks, the
// dashboard's files, and the upgrade of /api/ws to a WebSocket session. Runs on the network thread;
// what a request asks of the buses is the routes' (Api) to do.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Api.h"
#include "Listener.h"

namespace orvod {

struct HttpLimits {
    std::chrono::milliseconds headerTimeout{10000};  // a whole request, from its first byte
    std::chrono::milliseconds idleTimeout{60000};    // between requests on a kept-alive connection
    size_t nMaxConnections = 128;                    // at once on the listener, WebSockets included
    size_t nMaxPerPeer = 32;                         // at once from one address
    size_t nHeaderLimit = 8 * 1024;
    size_t nBodyLimit = 64 * 1024;
};

class HttpServer {
  public:
    HttpServer(boost::asio::io_context& io, Api& api, std::string webRoot, HttpLimits limits);

    // Serves HTTP on the endpoint; throws when it cannot bind.
    void Listen(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short LocalPort() const;
    // Closes the listener and every connection, WebSockets included; their handlers end at the
    // next poll of the event loop.
    void Stop();

    Api& Routes() { return m_api; }
    const std::string& WebRoot() const { return m_webRoot; }
    const HttpLimits& Limits() const { return m_limits; }
    // The caller for requests from this address, with or without the token: one per address, for
    // as long as a connection from it is open.
    std::shared_ptr<Caller> CallerFor(const std::string& address, bool authorized);
    // A connection's end, for the caps.
    void Left(const std::string& address);

    void Joined(const std::shared_ptr<void>& connection, std::function<void()> close);

  private:
    void Accept();

    boost::asio::io_context& m_io;
    Api& m_api;
    std::string m_webRoot;
    HttpLimits m_limits;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    boost::asio::steady_timer m_backOff;
    SpareDescriptor m_spare;
    size_t m_nConnections = 0;
    std::map<std::string, size_t> m_perPeer;
    std::map<std::pair<std::string, bool>, std::weak_ptr<Caller>> m_callers;
    // Every open connection, to close them all at the end.
    std::map<void*, std::pair<std::weak_ptr<void>, std::function<void()>>> m_open;
};

}  // namespace orvod
