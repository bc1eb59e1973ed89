// The HTTP side of the API: the listener, its connections, the Host, Origin and token checks, the
// dashboard's files, and the upgrade of /api/ws to a WebSocket session. Runs on the network thread;
// what a request asks of the buses is the routes' (Api) to do.
#pragma once

#include <boost/asio.hpp>

#include <memory>
#include <string>

#include "Api.h"

namespace orvod {

class HttpServer {
  public:
    HttpServer(boost::asio::io_context& io, Api& api, std::string webRoot);

    // Serves HTTP on the endpoint; throws when it cannot bind.
    void Listen(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short LocalPort() const;
    void Stop();

    Api& Routes() { return m_api; }
    const std::string& WebRoot() const { return m_webRoot; }

  private:
    void Accept();

    boost::asio::io_context& m_io;
    Api& m_api;
    std::string m_webRoot;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
};

}  // namespace orvod
