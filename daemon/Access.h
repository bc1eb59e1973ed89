// Who may reach the daemon: the client networks allowed on the frame ports, the API token and the
// Origins a WebSocket may come from.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace orvod {

struct Network {
    boost::asio::ip::address base;
    unsigned nPrefix = 0;
};

// "10.0.0.0/8", "192.168.1.7", "::1/128"; false when the text is no network.
bool ParseNetwork(const std::string& text, Network& network);
bool InNetwork(const boost::asio::ip::address& address, const Network& network);

class Access {
  public:
    std::vector<Network> allowed;  // besides loopback, which is always allowed
    std::string token;             // empty: none set
    bool bClosedWithoutToken = false;
    std::vector<std::string> origins;  // extra Origins allowed for WebSockets and commands

    bool FrameClientAllowed(const boost::asio::ip::address& address) const;
    // Whether an Authorization header (or a WebSocket's auth message) carries the token. With no
    // token set, only a daemon on loopback gets here (start-up refuses the rest), and every
    // caller may command.
    bool TokenOk(const std::string& offered) const;
    // A browser's Origin must name this daemon as the page's Host does, or be listed.
    bool OriginOk(const std::string& origin, const std::string& host) const;
};

// The token from ORVO_DAEMON_TOKEN or from the file named; whitespace at the ends dropped.
bool LoadToken(const std::string& file, std::string& token, std::string& error);

}  // namespace orvod
