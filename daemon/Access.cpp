#include "Access.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvod {

bool ParseNetwork(const std::string& text, Network& network) {
    std::string address = text;
    int prefix = -1;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos || bits.size() > 3)
            return false;
        prefix = std::stoi(bits);
    }
    boost::system::error_code error;
    network.base = boost::asio::ip::make_address(address, error);
    if (error) return false;
    int width = network.base.is_v4() ? 32 : 128;
    if (prefix < 0) prefix = width;
    if (prefix > width) return false;
    network.nPrefix = static_cast<unsigned>(prefix);
    return true;
}

namespace {

template <typename Bytes>
bool SamePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
    for (size_t i = 0; i < a.size() && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

bool InNetwork(const boost::asio::ip::address& given, const Network& network) {
    boost::asio::ip::address address = Unmapped(given);
    if (address.is_v4() != network.base.is_v4()) return false;
    if (address.is_v4())
        return SamePrefix(address.to_v4().to_bytes(), network.base.to_v4().to_bytes(), network.nPrefix);
    return SamePrefix(address.to_v6().to_bytes(), network.base.to_v6().to_bytes(), network.nPrefix);
}

bool Access::FrameClientAllowed(const boost::asio::ip::address& address) const {
    if (Unmapped(address).is_loopback()) return true;
    for (const Network& network : allowed) {
        if (InNetwork(address, network)) return true;
    }
    return false;
}

bool Access::TokenOk(const std::string& offered) const {
    if (token.empty()) return true;
    if (offered.size() != token.size()) return false;
    unsigned char differ = 0;  // compare every byte, so the time taken tells nothing of the token
    for (size_t i = 0; i < token.size(); ++i) differ |= static_cast<unsigned char>(offered[i] ^ token[i]);
    return differ == 0;
}

bool Access::OriginOk(const std::string& origin, const std::string& host) const {
    if (origin.empty()) return true;  // not a browser: browsers always send it on WebSockets
    if (origin == "http://" + host || origin == "https://" + host) return true;
    for (const std::string& allowedOrigin : origins) {
        if (origin == allowedOrigin) return true;
    }
    return false;
}

static std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool LoadToken(const std::string& file, std::string& token, std::string& error) {
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            error = "cannot read the token file " + file;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        token = Trim(text.str());
        if (token.empty()) {
            error = "the token file " + file + " is empty";
            return false;
        }
        return true;
    }
    if (const char* value = std::getenv("ORVO_DAEMON_TOKEN")) token = Trim(value);
    return true;
}

}  // namespace orvod
